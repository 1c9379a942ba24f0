#pragma once
// The one scale of the tests' waits. A test that talks to a controller or a simulator waits
// for a state, never for a time; the time-out of such a wait is what an idle run needs, times
// kWaitScale, so that the tests hold on a busy machine (the sanitizers, tests in parallel,
// other work: twice as many CPU-bound processes as CPUs). A time-out only ends a test that
// has failed already, so a generous one costs nothing; speed goals live in bench/.
// Header-only and free of the test framework, like the fixtures that use it.
#include <string>

namespace rktest {

inline constexpr double kWaitScale = 10;

// The time-out of a wait that an idle run gets through within idleSeconds.
constexpr double scaled(double idleSeconds) { return idleSeconds * kWaitScale; }

// The whole instrument's start-up under the sanitizers (the stage controller library alone
// waits 4 s after its INIT), and one command's reply.
inline constexpr double kStartSeconds = scaled(24);
inline constexpr double kReplySeconds = scaled(6);

// The read time-out of a simulated USB device that is meant to answer (ms): a simulator
// answers within milliseconds on an idle machine, and a time-out on a loaded one would be a
// fault no test injected.
inline constexpr int kUsbTimeoutMs = static_cast<int>(scaled(0.2) * 1000);
// Its "{GUID} Timeout" value in [USB Devices], as an INI text has it after the GUID.
inline std::string usbTimeout() { return " Timeout = " + std::to_string(kUsbTimeoutMs) + "\n"; }

}  // namespace rktest
