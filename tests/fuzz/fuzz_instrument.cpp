// links: rk_ctl rk_sim -Wl,--wrap=_Z18CAM_iPrimeExposureidi -Wl,--wrap=_Z18iCamReadoutControliii
// Every command of the table against a started instrument: the demo instrument's devices
// (emulated stage, wheels, lens, turret and illuminator motors, emulated camera pair, and
// camera 3 on the simulated PVCAM library) with the IO board, light engine, laser module,
// mirror unit, focus board, keypad and joystick served by the instrument simulator in a
// thread of this process. Every clock is scripted, so no command sleeps in real time. An
// input is a short sequence of commands split at ";"; each goes through the dispatcher as
// the command input passes it, its reply to a connected client. A command may start with
// "@close ", "@reset ", "@xclose " or "@x ": the client then leaves while it runs, or before
// its reply when it ends first (a plain close, a reset, or an "X" and a close, so that an
// unread byte waits before the end of the stream), or sends its "X" while it runs; and with
// "@fail FUNCTION " (after those): the calls of that PVCAM library function fail while it runs
// ("@fail FUNCTION:N ": only its n-th call).
//
// Each input starts from the same instrument: the one start-up and the lasers' warm-up left
// (shutters, lasers, cameras, filter sets, stored points, focus board, motors and their
// travel, the root folder's files, the status report's flags and messages), restored after
// every input and compared with it. Then the input's set-up changes what its commands find and
// how its client behaves (see "the input's set-up" below): whether its console answers
// nothing until the harness's "X" or the end of the input (else its input has ended), the
// camera of every camera command and a camera library failure (of every call of its function,
// or of its n-th call) armed for every command, when
// and how the client leaves (or sends "X") during one of its commands, where the stage axes,
// the filter wheels and the illuminator's motors stand (where start-up left them, or near
// either end of their travel), the shutter mask of the scans and the active light source (the
// lamp or the light engine). An input that begins with a set-up line whose check is that of
// the rest of the input ("@set-up FIELD=VALUE ... check=XXXXXXXX;") runs with that set-up, the
// fields it leaves out as start-up left them; every other input draws its set-up from its
// bytes, so that a mutation of an input also varies what it runs with, and a finding replays
// with the same set-up. tests/fuzz/form_seeds.py writes the checks.
//
// What is a finding, besides a sanitizer report:
// - a reply that is not one frame closed by its only backslash within 1023 bytes as the
//   client receives it, anything but whole images, markers and progress before it;
// - a command still running 5 scripted seconds after its "X" (sent when its set-up says, or
//   when it has used up its budget of scripted time) or after its client left, and the
//   exposure of the camera it uses, or 8 real seconds after it started;
// - a shutter or an emission of the simulated IO board, laser module or light engine that
//   was off before a command and is on after it, however the command ended, unless its
//   success is that light ("OSH", "OI", "OC", ...), the client asked for continuous
//   illumination, or the controller has that laser on;
// - a value that the simulated devices or the motors' wire guard cannot take, or a stage axis
//   the controller reports beyond the travel the configuration file gives it (a stage search
//   that was stopped may leave the axes it searched past the end each searched toward, where
//   they may stand until they come back inside, no further out);
// - a command that answered success although a camera library call it made failed and it did
//   not retry it to success, and a read of the camera's image that answered success after its
//   exposure failed so;
// - what an input leaves behind, looked at after its last command and before the harness
//   writes anything back: a motor's speeds, ramps, base velocity or limits that are not those
//   of the start (the records', and with the real stage also the stage controller's own ramps,
//   base velocity, limit types and travel limits), unless a command of the input sets them as
//   docs/commands.md says ("SET_VELOCITY", "SET_ACCELERATION", "SET_BASEVEL",
//   "ADJUST_MOTOR_SPEED", "ROT", the timed move "RXYZT" whose ramps come back once it has
//   stopped, "WAL", "WAR", "WLL", "WLR", "MAXx", "MINx", "FI_SET_MOTOR_INFO", "TAVIMOR"'s
//   raw text); a filter wheel's or the lens's recorded stop that it does not stand on (where
//   the stage controller counts it, or the record where it is emulated; -1, unknown, is always
//   true), and with the real stage the turret's; with the real stage, a motor still moving
//   once the input's last reply has come, unless the input ran with the sync mode off, an
//   asynchronous "AS1"/"RS1", "RXYZT" or "TAVIMOR" ("SET_FILTER" and "TAVIMOR" also move
//   stops or motors behind the records). A checked-in input that
//   tests/fuzz/fuzz_instrument.known_left_behind names (a fault known and not yet mended) has
//   its leftovers named instead;
// - an instrument that does not come back to its start after an input, or a start-up that
//   logged a failure to set a device up or queued a message for the client.
// Each finding names its command and leaves the input in crash-inputs-<pid> of the working
// folder (also shortly before libFuzzer's time-out); it replays alone
// (replay_fuzz_instrument, as ctest runs the corpus).
//
// RK_FUZZ_CAMERA_MODEL=1 starts the instrument with DIO triggering ("Camera Control Model" 1),
// each trigger returning once the simulated card's interrupt for its frame is in.
// RK_FUZZ_STAGE=1 starts it with its stage as deployed: the stage, wheels, lens, illuminator
// motors and mirror turret go through the stage controller library and the USB transport to
// the simulator's stage motor controller (the demo's mechanics of demo/qvsim.requests, moving
// on the scripted clock), not emulated. Its wire is then checked by the simulated controller
// (a value no controller should be sent is a finding, the stage limit search's coarse move
// excepted), the axes' positions as it counts them
// against the configured travel, and the positions it reports are read back when the
// instrument is restored and compared with the start.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_dispatch.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/net.h"
#include "controller/net_internal.h"
#include "illumination/lamp.h"
#include "illumination/laser.h"
#include "illumination/lcle.h"
#include "illumination/pcidio.h"
#include "illumination/pwx2.h"
#include "illumination/fi_motors.h"
#include "illumination/flt_filter.h"
#include "illumination/mt_mirror.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/pk_events.h"
#include "imaging/sfio.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pvcam.h"
#include "sim/sim_device.h"
#include "sim/sim_pwx2.h"
#include "sim/sim_registry.h"
#include "sim/sim_tm32.h"
#include "sim/simulator.h"
#include "stage/pt_points.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"

namespace {

namespace fs = std::filesystem;

// At most this many commands per input: a sequence long enough to set up what the next
// command works on, short enough to keep the run fast.
constexpr int kMaxCommands = 8;

// A command's budget of scripted time: a test or monitor that runs until the client ends it
// gets its "X" then, as it would from the imaging client. A loop that only reads the clock
// gets it after so many reads instead (each moves the clock by a millisecond only).
constexpr int64_t kBudget = 600 * 1000000LL;
constexpr long kClockReadBudget = 50000;
// After its "X", or after its client left, a command ends within this much scripted time.
constexpr int64_t kGrace = 5 * 1000000LL;
// A command's "@close", "@reset", "@xclose" or "@x" comes this far into it when it reads the
// clock (else when it ends).
constexpr int64_t kLeaveAfter = 50000;
// A command that loops without reading the clock sees its client leave (or gets its "X") after
// this much real time instead (and its console ends after twice that), and one that runs on in
// real time without ending is a finding.
constexpr auto kRealTimeAbort = std::chrono::seconds(1);
// How long the OAI test scan may go on after an "X" it does not look for.
constexpr int64_t kOaiTestScanSeconds = 15;
// The scripted time one exchange with the simulated stage motor controller takes.
constexpr int64_t kStageExchangeUs = 10000;
constexpr auto kRealTimeLimit = std::chrono::seconds(8);

}  // namespace

// The harness's own tests build it with commands of their own that misbehave as a faulty
// controller would (true: the command was one of them, its dispatcher's result in result); the
// fuzz target serves the controller's command table alone.
bool FUZZ_bServeOwnCommand(CommandRecord* r, int* result) __attribute__((weak));

namespace {

std::thread::id s_mainThread;
std::string s_line;  // the command running or last run, for the findings
// The folder the run was started in: the findings' recordings go there, whereas the process
// works in its temporary root, so that what a command writes into the folder it runs in stays
// there.
std::string s_origin = ".";
std::string s_setUpText;  // the running input's set-up, for the findings

void writeInputs();

// A finding: what went wrong and the command that did it, and the inputs that led there.
[[noreturn]] void finding(const std::string& what) {
  fprintf(stderr, "fuzz_instrument: %s: %.200s\n", what.c_str(), s_line.c_str());
  if (!s_setUpText.empty()) fprintf(stderr, "fuzz_instrument: the input's set-up: %s\n", s_setUpText.c_str());
  writeInputs();
  __builtin_trap();
}

// ---- the inputs since start-up ----

// The input running, for a finding or a libFuzzer time-out: "# fuzz_instrument inputs" and a
// line, then per input its length, a newline, its bytes and a newline. Each input starts from
// the same instrument, so the one that failed replays alone; older recordings of several
// inputs replay in turn.
constexpr const char* kInputsHeader = "# fuzz_instrument inputs\n";
constexpr size_t kMaxRecorded = 256u << 20;
std::mutex s_inputsLock;
std::string s_inputs;
bool s_recording = false;
bool s_recordingCut = false;

void recordInput(const uint8_t* data, size_t size) {
  if (!s_recording) return;
  std::lock_guard<std::mutex> lock(s_inputsLock);
  s_inputs.clear();
  if (size + 32 > kMaxRecorded) {
    s_recordingCut = true;
    return;
  }
  s_inputs += std::to_string(size) + "\n";
  s_inputs.append(reinterpret_cast<const char*>(data), size);
  s_inputs += "\n";
}

// Where the recording of the inputs goes: crash-inputs-<pid> in the folder the run started in.
std::string recordingPath() { return s_origin + "/crash-inputs-" + std::to_string(static_cast<int>(getpid())); }

// Also from the sanitizers' death callback: plain writes, and no waiting on a lock a
// crashing thread may hold.
void writeInputs() {
  if (!s_recording) return;
  bool locked = s_inputsLock.try_lock();
  const std::string path = recordingPath();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    std::string head = std::string(kInputsHeader) +
                       (s_recordingCut ? "# cut short: later inputs are missing\n" : "# complete\n");
    bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    size_t at = 0;
    while (ok && at < s_inputs.size()) {
      ssize_t n = write(fd, s_inputs.data() + at, s_inputs.size() - at);
      ok = n > 0;
      if (ok) at += static_cast<size_t>(n);
    }
    close(fd);
    fprintf(stderr, "fuzz_instrument: the inputs since start-up are in %s\n", path.c_str());
  }
  if (locked) s_inputsLock.unlock();
}

// ---- the command running ----

// How the client leaves a command: not at all, by a close, a reset, or an "X" and a close; or it
// stays and sends "X" (kAbort).
enum class Leave { kStay, kClose, kReset, kAbortAndClose, kAbort };

// Main thread only (the clock hooks act on the main thread's reads and sleeps).
struct Running {
  bool on = false;
  int64_t startedAt = 0;
  long reads = 0;
  Leave leave = Leave::kStay;
  int64_t leaveAfter = kLeaveAfter;  // scripted time into the command; -1: when it ends
  bool leaveDone = false;            // the client left, or sent its "X", as planned
  bool left = false;
  bool leftAfterEnd = false;  // the client left only once the command had ended
  bool abortSent = false;
  int64_t stoppedAt = -1;  // scripted time of its "X" or its client leaving; -1 neither
  const char* stoppedBy = "";
  int64_t grace = kGrace;  // how long it may go on after either
  unsigned cameras = 0;    // the cameras it uses, a bit each (bit 0: camera 1)
  bool cameraFault = false;  // a camera library failure is armed for it
};
Running s_run;
using RealClock = std::chrono::steady_clock;
std::atomic<RealClock::rep> s_realStart{0};
std::atomic<bool> s_realRunning{false};
std::atomic<bool> s_realAbortSent{false};  // by the client's thread
std::atomic<bool> s_realLeft{false};       // the client's thread made the client leave
std::atomic<bool> s_dispatching{false};    // the command runs: the client's thread may act on it
// The leave the running command plans (a Leave) and whether the main thread or the client's
// thread (in real time) has taken it: only one of them acts on it.
std::atomic<int> s_plannedLeave{0};
std::atomic<bool> s_leaveTaken{false};
std::atomic<bool> s_choresRunning{false};

void sendAbort();
void endConsole();
void leaveClient(Leave how);
void dropClientLocked(Leave how);
bool sendX(int fd);

// ---- the scripted clock ----

// Microseconds, wide enough for any sleep the controller asks for: additions saturate. Every
// read moves it on by a millisecond, so that a loop that waits for a time to pass without
// sleeping still comes to its end; every sleep moves it by its whole length.
constexpr int64_t kClockMax = INT64_MAX / 2;
std::atomic<int64_t> s_now{1000 * 1000000LL};

int64_t advance(int64_t us) {
  int64_t was = s_now.load();
  int64_t next;
  do {
    next = us >= kClockMax - was ? kClockMax : was + us;
  } while (!s_now.compare_exchange_weak(was, next));
  return next;
}

// The wait for an exposure hears no "X": an image under way when it came is waited for, as
// long as the exposure the running command's camera is set to (a scan's own, not the
// set-up's); another camera's exposure keeps nothing waiting. A camera whose status cannot be
// read (a failure armed) keeps the wait for 5 s past the exposure, where it gives up.
int64_t exposureUnderWay() {
  double longest = 0;
  for (int c = 1; c <= CAM_MAX_CAMERAS; ++c) {
    if (!(s_run.cameras & (1u << (c - 1)))) continue;
    const QVCamInfo* info = g_CamAvailable[c - 1] ? QVCamGetInfoPtr(c) : nullptr;
    if (info && std::isfinite(info->exposure) && info->exposure > longest) longest = info->exposure;
  }
  if (s_run.cameras != 0 && s_run.cameraFault) longest += 5;
  return static_cast<int64_t>(std::min(longest, 3600.0) * 1e6);
}

// What the running command's time has come to: the client leaves, the budget's "X", and a
// command that goes on too long after either. A sleep from `before` to `after` passes each
// of these moments on its way, and the command only looks again after it.
void clockMoved(int64_t before, int64_t after, bool read) {
  if (!s_run.on || std::this_thread::get_id() != s_mainThread) return;
  if (read) ++s_run.reads;
  const int64_t start = s_run.startedAt;
  if (s_run.leave != Leave::kStay && !s_run.leaveDone && s_run.leaveAfter >= 0 &&
      after - start >= s_run.leaveAfter && !s_leaveTaken.exchange(true)) {
    s_run.leaveDone = true;
    if (s_run.leave == Leave::kAbort) sendAbort();
    else leaveClient(s_run.leave);
    if (s_run.stoppedAt < 0) {
      s_run.stoppedAt = std::max(before, start + s_run.leaveAfter);
      s_run.stoppedBy = s_run.leave == Leave::kAbort ? "ignores X" : "ignores the client leaving";
    }
  }
  if (s_run.stoppedAt < 0 && s_realAbortSent) {
    s_run.stoppedAt = before;
    s_run.stoppedBy = "ignores X";
  }
  if (s_run.stoppedAt < 0 && s_realLeft) {
    s_run.stoppedAt = before;
    s_run.stoppedBy = "ignores the client leaving";
  }
  if (s_run.stoppedAt < 0 && (after - start > kBudget || s_run.reads > kClockReadBudget)) {
    sendAbort();
    s_run.stoppedAt = after - start > kBudget ? std::max(before, start + kBudget) : after;
    s_run.stoppedBy = "ignores X";
  }
  // The cameras are looked at only once the plain grace has passed: this runs at every clock read.
  if (s_run.stoppedAt >= 0 && after - s_run.stoppedAt > s_run.grace &&
      after - s_run.stoppedAt > s_run.grace + exposureUnderWay())
    finding(s_run.stoppedBy);
}

double seconds(int64_t us) { return static_cast<double>(us) * 1e-6; }

double scriptedNow() {
  int64_t after = advance(1000);
  clockMoved(after - 1000, after, true);
  return seconds(after);
}

// The time as the simulated devices see it: no read of theirs moves it.
double simulatorNow() { return seconds(s_now.load()); }

void scriptedSleep(double secondsAsked) {
  if (!(secondsAsked > 0)) return;
  const double us = secondsAsked * 1e6;
  int64_t before = s_now.load();
  int64_t after = advance(us >= static_cast<double>(kClockMax) ? kClockMax : static_cast<int64_t>(us));
  clockMoved(before, after, false);
}

int scriptedLampNow() { return static_cast<int>(std::min<double>(scriptedNow(), INT_MAX)); }
void scriptedLampSleep(int secondsAsked) { scriptedSleep(secondsAsked); }

// ---- the client ----

int s_port = 0;
int s_client = -1;
std::mutex s_receivedLock;
std::string s_received;

// libFuzzer's time-out for one input (its -timeout, 0 for none): the recording of the input
// goes out shortly before it, as a finding's does, since libFuzzer's end leaves none of ours.
std::atomic<double> s_timeOutSeconds{0};
std::atomic<RealClock::rep> s_inputStart{0};
std::atomic<bool> s_inputRunning{false};
std::atomic<bool> s_timeOutRecorded{false};

void recordBeforeTimeOut() {
  if (!s_inputRunning || s_timeOutRecorded || !(s_timeOutSeconds > 0)) return;
  const auto ran = RealClock::now() - RealClock::time_point(RealClock::duration(s_inputStart.load()));
  if (std::chrono::duration<double>(ran).count() < 0.8 * s_timeOutSeconds) return;
  s_timeOutRecorded = true;
  fprintf(stderr, "fuzz_instrument: the input nears libFuzzer's time-out: %.200s\n", s_line.c_str());
  writeInputs();
}

// Drains the client socket all the time, so that a handler's sends never wait for the
// harness, and stops the run when a command goes on in real time.
void readClient() {
  for (;;) {
    const auto ran = RealClock::now() - RealClock::time_point(RealClock::duration(s_realStart.load()));
    if ((s_realRunning || s_choresRunning) && ran > kRealTimeLimit) finding("runs on in real time");
    int fd;
    {
      std::lock_guard<std::mutex> lock(s_receivedLock);
      fd = s_client;
      if (fd >= 0 && s_dispatching && ran > kRealTimeAbort && !s_realAbortSent && !s_realLeft) {
        // A command that has not come to its client's planned leave in scripted time: the
        // client leaves now, in real time, as planned (the console stays as it is); any other
        // gets its "X" (the console ends with it).
        const Leave planned = static_cast<Leave>(s_plannedLeave.load());
        const bool leaves = planned != Leave::kStay && planned != Leave::kAbort;
        if (leaves && !s_leaveTaken.exchange(true)) {
          dropClientLocked(planned);
          s_realLeft = true;
          fd = -1;
        } else if (!leaves && sendX(fd)) {
          s_leaveTaken = true;
          s_realAbortSent = true;
          endConsole();
        }
      }
      // A command the client has left that still waits, without reading the clock, waits at
      // the console (whose prompts hear nobody else): the operator types nothing more. One that
      // goes on after that runs on in real time.
      if (s_dispatching && s_realLeft && ran > 2 * kRealTimeAbort) endConsole();
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 5);
    // One buffer at a time under the lock: a scan that streams without a pause must not keep
    // the main thread's "X" and the real-time checks above waiting for the whole stream.
    static char buffer[65536];
    for (int chunk = 0; chunk < 64; ++chunk) {
      std::lock_guard<std::mutex> lock(s_receivedLock);
      if (fd != s_client) break;
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      s_received.append(buffer, static_cast<size_t>(n));
    }
    recordBeforeTimeOut();
  }
}

// The client's "X", from the main thread: on the loopback it waits in the controller's
// socket before send returns, so the command's next abort check sees it.
// The client's "X" (libFuzzer's timer signal may interrupt the send).
bool sendX(int fd) {
  ssize_t n;
  while ((n = send(fd, "X", 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// The console of an input that runs with one: it answers nothing until the harness's "X" or
// the end of the input, and then ends (the writing end of its pipe closes).
std::atomic<int> s_consoleWriter{-1};
int s_consoleReader = -1;

void endConsole() {
  int fd = s_consoleWriter.exchange(-1);
  if (fd >= 0) close(fd);
}

// A new console for the next input: a waiting one, or one whose input has ended.
void newConsole(bool waiting) {
  endConsole();
  int keys[2];
  if (pipe(keys) != 0) __builtin_trap();
  KP_vSetInputFd(keys[0]);
  if (s_consoleReader >= 0) close(s_consoleReader);
  s_consoleReader = keys[0];
  if (waiting) s_consoleWriter = keys[1];
  else close(keys[1]);
}

void sendAbort() {
  endConsole();
  std::lock_guard<std::mutex> lock(s_receivedLock);
  if (s_client >= 0 && sendX(s_client)) s_run.abortSent = true;
}

// The client's end of the connection goes, under s_receivedLock: a close, a reset, or an "X"
// and a close.
void dropClientLocked(Leave how) {
  if (s_client < 0) return;
  if (how == Leave::kReset) {
    linger l = {1, 0};
    setsockopt(s_client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (how == Leave::kAbortAndClose) {
    sendX(s_client);
  }
  close(s_client);
  s_client = -1;
  s_received.clear();
  // The scripted clock runs far ahead of the loopback: wait (in real time, bounded) until the
  // controller's end of the connection shows the close, so that the grace counts from a
  // leaving the controller can see rather than from one still on its way.
  const int server = netdetail::clientFd();
  for (int i = 0; server >= 0 && i < 200; ++i) {
    pollfd p = {server, POLLRDHUP, 0};
    if (poll(&p, 1, 10) > 0) break;
  }
}

void leaveClient(Leave how) {
  std::lock_guard<std::mutex> lock(s_receivedLock);
  s_run.left = true;
  dropClientLocked(how);
}

// A free port for the command server.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    __builtin_trap();
  close(fd);
  return ntohs(addr.sin_port);
}

int localPort(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return r == 0 ? ntohs(addr.sin_port) : -1;
}

// Connects a new client and lets the server accept it in place of the one before ("DISC"
// closes the listener too).
void connectClient() {
  if (NET_iOpen() != 0) finding("the command server does not listen again");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s_port));
  int fd = -1;
  int error = 0;
  // libFuzzer's timer signal may interrupt the connect: the connection then completes on its
  // own, and is waited for (in real time, bounded).
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) __builtin_trap();
    bool made = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    error = made ? 0 : errno;
    if (!made && (error == EINTR || error == EINPROGRESS)) {
      pollfd p = {fd, POLLOUT, 0};
      for (int i = 0; i < 500 && poll(&p, 1, 10) <= 0; ++i) {
      }
      socklen_t len = sizeof error;
      made = (p.revents & POLLOUT) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    if (!made) {
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (fd < 0) finding(std::string("the command server takes no connection: ") + strerror(error));
  {
    std::lock_guard<std::mutex> lock(s_receivedLock);
    if (s_client >= 0) close(s_client);
    s_client = fd;
    s_received.clear();
  }
  const int mine = localPort(fd, false);
  auto served = [mine] { return NET_iIsConnected() && localPort(netdetail::clientFd(), true) == mine; };
  // Up to 5 s: a loaded machine may take a while to complete the connection.
  for (int i = 0; i < 5000 && !served(); ++i) {
    int received = 0;
    NET_iPoll(&received);
    if (!served()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!served()) finding("the next client is not served");
}

// Everything the client has received since the last call, once the server has nothing left
// on its way.
std::string takeReceived() {
  if (s_run.left) return "";  // whatever the server sends now goes nowhere
  for (const auto t0 = RealClock::now();;) {
    if (RealClock::now() - t0 > kRealTimeLimit) finding("the reply does not reach the client");
    int server = netdetail::clientFd();
    int unsent = 0;
    if (server >= 0 && ioctl(server, SIOCOUTQ, &unsent) != 0) unsent = 0;
    std::lock_guard<std::mutex> lock(s_receivedLock);
    int waiting = 0;
    if (s_client >= 0 && ioctl(s_client, FIONREAD, &waiting) != 0) waiting = 0;
    if (unsent == 0 && waiting == 0) {
      std::string out;
      out.swap(s_received);
      return out;
    }
  }
}

// ---- start-up ----

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) __builtin_trap();
  text.replace(at, from.size(), to);
}

// The demo's configuration with the server on the given port, and the camera control model.
std::string demoIni(int port, int cameraModel) {
  std::string ini = readText(fs::path(RK_SOURCE_DIR) / "demo/config/rk200_qv.ini");
  if (ini.empty()) __builtin_trap();
  replaceOnce(ini, "Network Port = 7100", "Network Port = " + std::to_string(port));
  replaceOnce(ini, "Camera Control Model = 0", "Camera Control Model = " + std::to_string(cameraModel));
  return ini;
}

Simulator* s_sim = nullptr;
std::string s_root;

// The temporary root goes with the process (unless it crashes: then it is evidence).
void removeRoot() {
  std::error_code ignored;
  fs::remove_all(s_root, ignored);
}

// ---- what reaches the devices ----

std::mutex s_wireLock;
std::string s_wireFault;  // the first value a simulated device could not take

// On the simulator's thread, while the main thread's command waits for the device's answer:
// the command checks it when it ends.
void simulatorWireCheck(const std::string& device, const std::string& command, const std::string& why) {
  std::lock_guard<std::mutex> lock(s_wireLock);
  if (s_wireFault.empty()) s_wireFault = device + " took \"" + command + "\": " + why;
}

// The stage on the simulated stage motor controller (RK_FUZZ_STAGE=1), and the violations it
// had counted when the last check passed.
bool s_realStage = false;
long s_stageViolations = 0;

std::vector<std::string> simulatorRequest(const std::string& request);
std::string readText(const fs::path& path);

long stageViolations() {
  const std::vector<std::string> lines = simulatorRequest("tm32.violations");
  return lines.empty() ? 0 : atol(lines[0].c_str());
}

// The simulated stage controller's notes of its violations (its transcript's "#violation"
// lines), the last count of them.
std::vector<std::string> lastStageViolations(long count) {
  std::istringstream transcript(readText(fs::path(s_root) / "sim/tm32.transcript"));
  std::vector<std::string> notes;
  for (std::string l; std::getline(transcript, l);)
    if (l.rfind("#violation", 0) == 0) notes.push_back(l);
  if (count < static_cast<long>(notes.size())) notes.erase(notes.begin(), notes.end() - count);
  return notes;
}

bool isCoarseLimitMove(const std::string& note);

// Checks what reached the simulated devices; a pass-through command's text goes to its
// device as the client wrote it, and the device's refusal is its answer.
void checkWire(bool passThrough = false) {
  std::string fault;
  {
    std::lock_guard<std::mutex> lock(s_wireLock);
    fault.swap(s_wireFault);
  }
  if (!fault.empty() && !passThrough) finding("a wild value on the wire: " + fault);
  if (!s_realStage) return;
  const long violations = stageViolations();
  if (violations > s_stageViolations && !passThrough)
    for (const std::string& note : lastStageViolations(violations - s_stageViolations))
      if (!isCoarseLimitMove(note)) finding("a wild value on the wire: the stage motor controller took " + note);
  s_stageViolations = violations;
}

// "QT" (to the laser module), "QVIO_CMD" (to the IO board) and "TAVIMOR" (to the stage
// motor controller).
bool isPassThrough(const char* word) {
  return strcasecmp(word, "QT") == 0 || strcasecmp(word, "QVIO_CMD") == 0 || strcasecmp(word, "TAVIMOR") == 0;
}

void motorWireCheck(const char* motor, double target) {
  char text[160];
  snprintf(text, sizeof text, "a wild value on the wire: motor %s sent to %.17g", motor ? motor : "?", target);
  finding(text);
}

}  // namespace

// Present in a build with a sanitizer: it runs the callback before the process dies.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

void startSimulator(const fs::path& folder) {
  s_sim = new Simulator(folder);
  std::string error;
  for (const SimDeviceKind& k : SIM_DeviceKinds()) {
    // The demo's lasers take 50 mW at most.
    std::string description = k.kind == std::string("pwx2") ? "pwx2,maxpower=50" : k.kind;
    if (k.inDefaultSet && !s_sim->addDevice(description, error)) __builtin_trap();
  }
  if (!s_sim->addDevice("xkeys", error) || !s_sim->addDevice("joystick", error)) __builtin_trap();
  // The laser module's emission comes on after its delay on the scripted clock, as the
  // controller waits for it.
  auto* lasers = dynamic_cast<SimPwx2*>(s_sim->device("pwx2"));
  if (!lasers) __builtin_trap();
  lasers->setClock(simulatorNow);
  // The stage's motors move on it too, and each exchange with the stage controller takes
  // 10 ms of it (a USB round trip takes a few): a wait that polls the motor's status without
  // reading a clock still sees the move end, and a slow motor's long move costs few polls.
  auto* stage = dynamic_cast<SimTm32*>(s_sim->device("tm32"));
  if (!stage) __builtin_trap();
  stage->setClock([] { return seconds(advance(kStageExchangeUs)); });

  SimDevice::setWireCheck(simulatorWireCheck);
  if (!s_sim->start(error)) {
    fprintf(stderr, "fuzz_instrument: simulator: %s\n", error.c_str());
    __builtin_trap();
  }
  std::thread([] { s_sim->run(); }).detach();
}

// ---- the light ----

// A request to the simulator's control socket, served on its own thread; its answer lines
// without the closing "ok".
int s_control = -1;

std::vector<std::string> simulatorRequest(const std::string& request) {
  if (s_control < 0) {
    s_control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (fs::path(s_root) / "sim/control").string();
    if (s_control < 0 || path.size() >= sizeof addr.sun_path) __builtin_trap();
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(s_control, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) __builtin_trap();
  }
  // libFuzzer's timer signal interrupts the calls now and then.
  std::string line = request + "\n";
  ssize_t sent;
  while ((sent = send(s_control, line.data(), line.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(line.size())) finding("the simulator's control socket takes no request");
  std::vector<std::string> lines;
  std::string pending;
  for (;;) {
    char buffer[4096];
    ssize_t n = recv(s_control, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) finding("the simulator's control socket does not answer");
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string l = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (l == "ok") return lines;
      if (l.compare(0, 6, "error ") == 0) finding("the simulator refuses \"" + request + "\": " + l);
      lines.push_back(l);
    }
  }
}

// The value of "key=" among a state line's words ("" when absent).
std::string word(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// Every light the simulated devices report on: the IO board's shutters and transmitted
// light, the laser module's shutters and emission, the light engine's channels.
std::set<std::string> lightOn() {
  std::set<std::string> on;
  for (const std::string& line : simulatorRequest("state")) {
    const std::string device = line.substr(0, line.find(' '));
    if (device == "qvio") {
      for (const char* r : {"r4", "r5"})
        if (atoll(word(line, r).c_str()) & 1) on.insert(std::string("IO board shutter ") + (r[1] == '4' ? "1" : "2"));
      if (atoi(word(line, "tls").c_str()) != 0) on.insert("IO board transmitted light");
    } else if (device == "pwx2") {
      long shutters = atol(word(line, "shutters").c_str());
      for (int c = 0; c < SimPwx2::kMaxChannels; ++c)
        if (shutters & (1L << c)) on.insert("laser shutter " + std::to_string(c + 1));
      std::string emission = word(line, "emission");
      for (size_t c = 0; c < emission.size(); c += 2)
        if (emission[c] == '1') on.insert("laser " + std::to_string(c / 2 + 1) + " emission");
    } else if (device == "lcle") {
      std::string channels = word(line, "on");
      size_t at = 0;
      while (at < channels.size()) {
        size_t end = channels.find(',', at);
        if (end == std::string::npos) end = channels.size();
        on.insert("light engine channel " + channels.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  return on;
}

std::set<std::string> s_lightBefore;

// ---- the instrument each input starts from ----

// What the seeds expect: the instrument as start-up and the lasers' warm-up left it. Each
// input starts from it again, whatever the input before changed, so that a finding needs its
// own input only and a seed never depends on the one before it.
struct Baseline {
  int shutterCount = 0;
  std::vector<int> shutterActive;
  std::vector<LaserRecord> lasers;
  int activeLaser = 0;
  CamSetup cameras[CAM_MAX_CAMERAS];
  int byteSwap = 0;
  int chunkSize = 0;
  int filterSets[3] = {0, 0, 0};
  SfioSettings sfio;
  bool sfioOpen = false;
  std::map<int, SfioPoint> sfioPoints;
  int sfioPoint = 0;
  std::vector<MotorRecord> motors;
  std::map<int, int32_t> illuminatorMotors;  // steps, by FI motor type
  std::map<int, std::pair<double, double>> illuminatorLimits;
  std::map<int, int> illuminatorStates;  // their move states
  int mirrorTurret = -1;
  std::map<int, std::string> stageSettings;  // by channel, with the stage controller
  std::map<std::string, std::string> files;  // config/ and data/ of the root, by relative path
  int lightSource = 0;
  // The status report's flags and messages (not compared: a command's report is its own).
  StatusChannel channels[3];
  StatusQueue queues[3];
  std::string state;
};
Baseline s_base;

// The files a command may write: the configuration and the data folder.
std::map<std::string, std::string> rootFiles() {
  std::map<std::string, std::string> files;
  for (const char* folder : {"config", "data"}) {
    std::error_code e;
    for (fs::recursive_directory_iterator it(fs::path(s_root) / folder, e), end; !e && it != end; it.increment(e))
      if (it->is_regular_file(e)) files[fs::relative(it->path(), s_root).string()] = readText(it->path());
  }
  return files;
}

// The illuminator's motors (field stop, Kohler/critical and CVF switches...) where the
// controller has them, in steps, by their type.
std::map<int, int32_t> illuminatorMotors() {
  std::map<int, int32_t> at;
  for (int type = 1; g_FI && type <= FI_MOTOR_TYPES; ++type)
    if (const FullStepMotor* m = g_FI->findMotor(type)) at[type] = m->position;
  return at;
}

// The simulated stage controller's channels that carry the demo's motors (wheels, stage,
// illuminator motors, lens), and where it counts one of them (its "position=", to a
// hundredth).
constexpr int kStageChannels = 10;

// Its state line of a channel.
std::string stageChannelLine(int ch) {
  const std::vector<std::string> lines = simulatorRequest("tm32.channel " + std::to_string(ch));
  return lines.empty() ? "" : lines[0];
}

std::string stageChannel(int ch) {
  const std::string at = word(" " + stageChannelLine(ch), "position");
  char text[64];
  snprintf(text, sizeof text, "%.2f", atof(at.c_str()) + 0.0);
  return text;
}

// Their configured limits, by type.
std::map<int, std::pair<double, double>> illuminatorLimits() {
  std::map<int, std::pair<double, double>> limits;
  for (int type = 1; g_FI && type <= FI_MOTOR_TYPES; ++type)
    if (const FullStepMotorConfig* c = g_FI->findConfig(type)) limits[type] = {c->minPosition, c->maxPosition};
  return limits;
}

// A position as the check compares it: what the stage controller reads back is the target
// within its counts' rounding, and -0 is the same place as 0.
std::string positionText(double x) {
  char text[64];
  snprintf(text, sizeof text, "%.3f", x + 0.0);
  return strcmp(text, "-0.000") == 0 ? "0.000" : text;
}

bool samePosition(double a, double b) { return positionText(a) == positionText(b); }

// The settings the simulated stage controller keeps for a channel (speeds, currents, limit
// types, encoder, soft limits...): its state line without where it stands and how.
std::string stageSettings(int ch) {
  std::istringstream fields(stageChannelLine(ch));
  std::string kept;
  for (std::string f; fields >> f;)
    if (f.rfind("position=", 0) != 0 && f.rfind("status=", 0) != 0) kept += " " + f;
  return kept;
}

// Everything of the instrument the check compares, a line each: the records the commands
// change and what the simulated devices report.
std::string instrumentState() {
  std::ostringstream o;
  o << "run state " << g_RunState << "\nshutters " << g_ShutterCount << "\nlight source " << g_ActiveLightSource << "\n";
  for (int i = 0; i < g_ShutterCountSaved && g_Shutters; ++i)
    o << "shutter " << g_Shutters[i].name << " active " << g_Shutters[i].active << " open " << g_Shutters[i].open << "\n";
  for (int n = 0; n < g_LaserCount && g_Lasers; ++n)
    o << "laser " << n + 1 << " power " << g_Lasers[n].powerPct << " powered " << g_Lasers[n].powered << " status "
      << g_Lasers[n].status << " active " << g_Lasers[n].active << "\n";
  o << "active laser " << LASER_iGetActiveLaser() << "\n";
  for (int c = 0; c < CAM_MAX_CAMERAS; ++c) {
    const CamSetup& k = g_CamSetup[c];
    o << "camera " << c + 1 << " " << k.imageCols << "x" << k.imageRows << " bin " << k.binX << "," << k.binY << " sw "
      << k.swFactorX << "," << k.swFactorY << " exposure " << k.exposure << " buffer " << k.bufferSizeMb << " offset "
      << k.offset << " skip " << k.skipCols << "," << k.skipRows << " method " << k.binningMethod << "," << k.swBinMethod
      << " roi " << k.roiLocation << " transform " << k.readoutTransform << " pixel " << k.pixelCode << "\n";
  }
  o << "byte swap " << g_ImageByteSwap << " chunk " << g_ImageChunkSize << "\n";
  o << "filter sets " << g_ActiveFilterSetIds[0] << "," << g_ActiveFilterSetIds[1] << "," << g_ActiveFilterSetIds[2] << "\n";
  o << "points " << PT_iGetPointCount() << "\n";
  for (int l = 0; l < PK_LIST_COUNT; ++l) o << "pk list " << l << " " << g_PKEventLists[l].count << "\n";
  o << "focus board " << (g_SfioDevice ? "open" : "closed") << " points " << g_SfioPoints.size() << " current "
    << g_SfioCurrentPoint << "\n";
  for (int m = 0; m < g_AllMotorCount; ++m) {
    const MotorRecord* r = g_AllMotorList[m];
    o << "motor " << r->name << " at " << positionText(r->position) << " travel " << r->minPosition << ".." << r->maxPosition
      << " boundaries " << r->minBoundary << ".." << r->maxBoundary << " known " << r->positionKnown << " stop "
      << r->currentStop << " speeds " << r->baseVelocity << "," << r->accelRamp[0] << "," << r->velocityRamp[0]
      << " lmc " << r->lmcEnable << "," << r->lmcValue << "\n";
  }
  for (const auto& m : illuminatorMotors())
    o << "illuminator motor " << m.first << " at step " << m.second << " move state "
      << g_FI->findMotor(m.first)->moveState << "\n";
  for (const auto& l : illuminatorLimits())
    o << "illuminator motor " << l.first << " limits " << l.second.first << ".." << l.second.second << "\n";
  o << "mirror turret at " << MT_iGetPosition() << "\n";
  // What the stage motor controller counts: where each channel stands, read back from it.
  if (s_realStage)
    for (int ch = 1; ch <= kStageChannels; ++ch)
      o << "stage controller channel " << ch << " at " << stageChannel(ch) << stageSettings(ch) << "\n";
  for (const std::string& l : lightOn()) o << "on: " << l << "\n";
  for (const auto& f : rootFiles()) o << "file " << f.first << " " << f.second.size() << "\n";
  return o.str();
}

void takeBaseline() {
  s_base.shutterCount = g_ShutterCount;
  for (int i = 0; i < g_ShutterCount; ++i) s_base.shutterActive.push_back(g_Shutters[i].active);
  s_base.lasers.assign(g_Lasers, g_Lasers + g_LaserCount);
  s_base.activeLaser = LASER_iGetActiveLaser();
  memcpy(s_base.cameras, g_CamSetup, sizeof s_base.cameras);
  s_base.byteSwap = g_ImageByteSwap;
  s_base.chunkSize = g_ImageChunkSize;
  memcpy(s_base.filterSets, g_ActiveFilterSetIds, sizeof s_base.filterSets);
  s_base.sfio = g_SfioSettings;
  s_base.sfioOpen = g_SfioDevice != nullptr;
  s_base.sfioPoints = g_SfioPoints;
  s_base.sfioPoint = g_SfioCurrentPoint;
  for (int m = 0; m < g_AllMotorCount; ++m) s_base.motors.push_back(*g_AllMotorList[m]);
  s_base.illuminatorMotors = illuminatorMotors();
  s_base.illuminatorLimits = illuminatorLimits();
  for (const auto& m : s_base.illuminatorMotors) s_base.illuminatorStates[m.first] = g_FI->findMotor(m.first)->moveState;
  s_base.mirrorTurret = MT_iGetPosition();
  if (s_realStage)
    for (int ch = 1; ch <= kStageChannels; ++ch) s_base.stageSettings[ch] = stageSettings(ch);
  s_base.files = rootFiles();
  s_base.lightSource = g_ActiveLightSource;
  for (int i = 0; i < 3; ++i) s_base.channels[i] = *g_StatusChannels[i];
  memcpy(s_base.queues, g_StatusQueues, sizeof s_base.queues);
  s_base.state = instrumentState();
}

// ---- what an input leaves behind ----

// Before anything is written back, what the input left is compared with the start: the
// motors' speeds and limits, the recorded stops of the wheels, the lens and the turret against
// where they stand, and motors still moving. What a command of the input may leave so (as
// docs/commands.md gives it) is licensed here, per input.
struct LeftBehindLicence {
  bool speeds = false;  // a speed or ramp set by the client, or ramps that come back later
  bool limits = false;  // a software or controller limit set by the client
  bool moving = false;  // a move answered before its motion ended
  bool stops = false;   // a stop table changed, or the motors driven behind the records
};
LeftBehindLicence s_licence;

bool wordIn(const char* word, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (strcasecmp(word, w) == 0) return true;
  return false;
}

// What the command (as the dispatcher took it) licenses the input to leave.
void licenceOf(const CommandRecord* r) {
  const char* w = r->word;
  // "TAVIMOR" hands the stage controller the client's own text: anything may follow.
  const bool raw = strcasecmp(w, "TAVIMOR") == 0;
  // "RXYZT" runs on ramps of its own, which come back once the stage stops, and answers before
  // the motion ends; "ROT" speeds the wheels up until the next home search.
  s_licence.speeds = s_licence.speeds || raw ||
                     wordIn(w, {"SET_VELOCITY", "SET_ACCELERATION", "SET_BASEVEL", "ADJUST_MOTOR_SPEED", "ROT", "RXYZT"});
  s_licence.limits = s_licence.limits || raw ||
                     wordIn(w, {"WAL", "WAR", "WLL", "WLR", "MAXX", "MAXY", "MAXZ", "MINX", "MINY", "MINZ",
                                "FI_SET_MOTOR_INFO"});
  // With the sync mode off moves answer at once; "AS1"/"RS1" with asynchronous 0 likewise.
  int async = -1;
  const bool asyncCombined = wordIn(w, {"AS1", "RS1"}) &&
                             COM_iGetArgument(r, 8, COM_ARG_INT, &async, nullptr, nullptr, 0) == 0 && async == 0;
  s_licence.moving = s_licence.moving || raw || g_SyncMode == 0 || asyncCombined || strcasecmp(w, "RXYZT") == 0;
  // "SET_FILTER" moves a stop of a table, not the wheel standing on it.
  s_licence.stops = s_licence.stops || raw || strcasecmp(w, "SET_FILTER") == 0;
}

// The detents of the turret's ring.
constexpr double kTurretDetents = 6;

// The channel of the mirror turret's power output, from the configuration file (0: none).
int turretChannel() {
  static int channel = -1;
  if (channel >= 0) return channel;
  channel = 0;
  std::istringstream in(readText(fs::path(s_root) / "config/rk200_qv.ini"));
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind('[', 0) == 0) inSection = line == "[Mirror Turret Motor]";
    else if (inSection) sscanf(line.c_str(), "Motor Number = %d", &channel);
  }
  return channel;
}

// The name of the motor on a channel of the stage controller.
std::string channelName(int ch) {
  for (int m = 0; m < g_AllMotorCount; ++m)
    if (g_AllMotorList[m]->channel == ch) return g_AllMotorList[m]->name;
  for (int type = 1; g_FI && type <= FI_MOTOR_TYPES; ++type)
    if (const FullStepMotor* f = g_FI->findMotor(type); f && static_cast<int>(f->channel) == ch) return f->name;
  if (ch == turretChannel()) return "mirror turret";
  return "channel " + std::to_string(ch);
}

// A field of a state line of the simulated stage controller, as a number.
double stageField(const std::string& line, const char* key) { return atof(word(" " + line, key).c_str()); }

// Whether the recorded stop of a wheel or the lens is where it stands, or unknown (-1, or the
// "NoDetent" entry past its stops): within one motor unit, whole turns apart for a wheel.
bool stopIsTrue(const MotorRecord* r, double at, bool wheel) {
  const int stop = r->currentStop;
  if (stop < 0 || stop >= r->stopCount || static_cast<size_t>(stop) >= r->stopPositions.size()) return true;
  double d = r->stopPositions[static_cast<size_t>(stop)] - at;
  if (wheel && r->fullTravel > 0 && std::isfinite(d)) d -= std::round(d / r->fullTravel) * r->fullTravel;
  return std::fabs(d) <= std::max(std::fabs(r->gain), 1e-9) * (1 + 1e-6);
}

// Checked-in inputs whose leftovers are a fault known and still to be mended: the names of
// their corpus files, one a line, in tests/fuzz/fuzz_instrument.known_left_behind. An input
// with the bytes of one of them names what it leaves behind, and says so when it leaves
// nothing any more, without a finding; its mutations are findings as any other input.
std::map<std::string, std::string> s_knownLeftBehind;  // the input's bytes, its file's name
std::string s_inputBytes;

void loadKnownLeftBehind() {
  const fs::path tests = fs::path(RK_SOURCE_DIR) / "tests/fuzz";
  std::istringstream names(readText(tests / "fuzz_instrument.known_left_behind"));
  for (std::string name; std::getline(names, name);) {
    if (name.empty() || name[0] == '#') continue;
    const fs::path file = tests / "corpus/fuzz_instrument" / name;
    if (!fs::is_regular_file(file)) finding("a known leftover names no corpus input: " + name);
    s_knownLeftBehind[readText(file)] = name;
  }
}

void checkLeftBehind() {
  s_line = "(what the input left behind) after " + s_line;
  std::string differs;
  auto differ = [&](const std::string& what) { differs += " [" + what + "]"; };
  auto text = [](double v) {
    char t[32];
    snprintf(t, sizeof t, "%g", v);
    return std::string(t);
  };
  auto compare = [&](const std::string& what, double is, double was) {
    if (!(is == was) && !(std::isnan(is) && std::isnan(was))) differ(what + " " + text(is) + ", was " + text(was));
  };
  // The records, in every variant.
  for (int m = 0; m < g_AllMotorCount && static_cast<size_t>(m) < s_base.motors.size(); ++m) {
    const MotorRecord* r = g_AllMotorList[m];
    const MotorRecord& b = s_base.motors[static_cast<size_t>(m)];
    const std::string name = std::string("motor ") + r->name;
    if (!s_licence.speeds) {
      compare(name + " base velocity", r->baseVelocity, b.baseVelocity);
      for (int n = 0; n < 4; ++n) {
        compare(name + " velocity " + std::to_string(n + 1), r->velocityRamp[n], b.velocityRamp[n]);
        compare(name + " acceleration " + std::to_string(n + 1), r->accelRamp[n], b.accelRamp[n]);
      }
    }
    if (!s_licence.limits) {
      compare(name + " minimum", r->minPosition, b.minPosition);
      compare(name + " maximum", r->maxPosition, b.maxPosition);
      compare(name + " minimum boundary", r->minBoundary, b.minBoundary);
      compare(name + " maximum boundary", r->maxBoundary, b.maxBoundary);
    }
  }
  // The stage controller itself: what it runs the motors at and where it stops them.
  std::set<int> moving;
  if (s_realStage) {
    for (int ch = 1; ch <= kStageChannels; ++ch) {
      const std::string line = stageChannelLine(ch);
      const std::string& was = s_base.stageSettings[ch];
      const std::string name = channelName(ch);
      if (strtol(word(" " + line, "status").c_str(), nullptr, 16) & TM_STATUS_BUSY) moving.insert(ch);
      if (!s_licence.speeds) {
        for (const char* key : {"bvel", "vel1", "vel2", "vel3", "vel4", "accel1", "accel2", "accel3", "accel4"})
          compare(name + " (stage controller) " + key, stageField(line, key), stageField(was, key));
      }
      if (!s_licence.limits) {
        for (const char* key : {"lime", "absleft", "absright"})
          compare(name + " (stage controller) " + key, stageField(line, key), stageField(was, key));
      }
    }
    if (const int ch = turretChannel(); ch > 0) {
      const std::string line = stageChannelLine(ch);
      if (stageField(line, "power") != 0 || word(" " + line, "homing") == "1") moving.insert(ch);
    }
    if (!s_licence.moving)
      for (int ch : moving) differ(channelName(ch) + " still moving");
  }
  // The recorded stops: where the motor stands as the stage controller counts it, or as the
  // record has it when the motor is emulated.
  if (!s_licence.stops) {
    std::vector<std::pair<const MotorRecord*, bool>> stopped;
    // With the light engine's channels active, its channel is the excitation's filter and the
    // density's is its intensity: those wheels' stops say nothing of where the wheels stand.
    const bool engine = LCLE_iIsChannelActive();
    for (int i = 0; i < g_FilterMotorCount; ++i) {
      const MotorRecord* w = g_FilterMotorList[i];
      if (engine && (w == g_MotorTable.ex || w == g_MotorTable.nd)) continue;
      stopped.push_back({w, true});
    }
    if (g_MotorTable.lens && g_MotorTable.lens->stopCount > 0) stopped.push_back({g_MotorTable.lens, false});
    for (const auto& [r, wheel] : stopped) {
      const bool live = s_realStage && r->channel != 0 && !r->emulated;
      if (live && moving.count(r->channel)) continue;
      const double at = live ? stageField(stageChannelLine(r->channel), "position") * r->gain : r->position;
      if (!stopIsTrue(r, at, wheel))
        differ(std::string(r->name) + " recorded on stop " + std::to_string(r->currentStop) + " (at " +
               text(r->stopPositions[static_cast<size_t>(r->currentStop)]) + ") but stands at " + text(at));
    }
    // The turret's recorded detent is the one it stands nearest: the simulated ring turns on a
    // little after the power is cut on a detent, where a real one settles into it.
    const int turret = turretChannel();
    const int p = MT_iGetPosition();
    if (s_realStage && turret > 0 && p >= 0 && !moving.count(turret)) {
      const std::string line = stageChannelLine(turret);
      const std::string detent = word(" " + line, "detent");
      double d = std::fabs(stageField(line, "detent") - p);
      d = std::fmin(d, std::fabs(kTurretDetents - d));
      if (!detent.empty() && !(d < 0.5))
        differ("mirror turret recorded at " + std::to_string(p) + " but stands at detent " + detent);
    }
  }
  if (auto known = s_knownLeftBehind.find(s_inputBytes); known != s_knownLeftBehind.end()) {
    const char* name = known->second.c_str();
    if (differs.empty())
      fprintf(stderr, "fuzz_instrument: %s leaves nothing behind any more: take it off the known leftovers\n", name);
    else
      fprintf(stderr, "fuzz_instrument: %s leaves behind what it changed, as known:%s\n", name, differs.c_str());
    return;
  }
  if (!differs.empty()) finding("the input leaves behind what it changed:" + differs);
}

// A command of the restore, run as a client's would be but answered to nobody.
void restoreBy(const std::string& line) {
  CommandRecord* r = g_pCommand;
  snprintf(r->line, COM_LINE_LEN, "%s", line.c_str());
  COM_vResetResponse();
  COM_iParseCommand(r->line);
  (void)COM_iDispatchCommand(r, COM_PORT_NETWORK);
  if (g_Response.status != 0) finding("the restore's \"" + line + "\" answers " + g_Response.text);
  COM_vResetResponse();
}

// What failed in the restore is a finding of the input before, which left the instrument so.
void restoreStep(int status, const char* what) {
  if (status != 0) finding(std::string("the instrument cannot be restored: ") + what);
}

void restoreInstrument() {
  s_line = "(restoring the instrument) after " + s_line;
  g_RunState = 1;
  if (g_ShutterCount != s_base.shutterCount) restoreBy("SET_CONT_ILL,0");
  // The light source first: a change of it disarms the shutters of the one before.
  if (g_ActiveLightSource != s_base.lightSource)
    restoreStep(SH_iSetActiveLightSource(s_base.lightSource), "the active light source");
  for (int i = 0; i < s_base.shutterCount; ++i)
    if (g_Shutters[i].active != s_base.shutterActive[static_cast<size_t>(i)])
      restoreStep(SH_iSetShutterActive(i, s_base.shutterActive[static_cast<size_t>(i)]), "a shutter's arming");
  restoreStep(SH_iEnableCameraTriggers(), "the camera triggers");
  restoreStep(SH_iCloseAll(), "closing the shutters");
  for (int n = 0; n < g_LaserCount; ++n) {
    const LaserRecord& b = s_base.lasers[static_cast<size_t>(n)];
    if (!b.powered && g_Lasers[n].powered) {
      // Back on standby, as a laser left unused goes: emission off, its record as it was.
      restoreStep(PWX2_EnableEmission(g_Lasers[n].channel, 0), "a laser's standby");
      g_Lasers[n] = b;
    } else if (g_Lasers[n].powerPct != b.powerPct || g_Lasers[n].powered != b.powered) {
      restoreStep(LASER_iSetPower(n, b.powerPct), "a laser's power");
    }
  }
  // The scripted clock runs on from input to input: a laser is as freshly used as at the
  // start, not one that goes on standby in the next input's first command.
  for (int n = 0; n < g_LaserCount; ++n)
    if (g_Lasers[n].powered) (void)LASER_iResetUseTimer(n);  // fails only for a laser that is not there
  if (LASER_iGetActiveLaser() != s_base.activeLaser)
    restoreStep(LASER_iSetActiveLaser(s_base.activeLaser - 1) < 0 ? -1 : 0, "the active laser");  // 0-based
  // A laser switched on again warms up in the loop's chores.
  for (int round = 0; round < 40; ++round) {
    bool ready = true;
    for (int n = 0; n < g_LaserCount; ++n) ready = ready && g_Lasers[n].status == s_base.lasers[static_cast<size_t>(n)].status;
    if (ready) break;
    scriptedSleep(10);
    UTL_vPeriodicTasks();
  }
  for (int c = 0; c < g_CamCount && c < CAM_MAX_CAMERAS; ++c) {
    if (memcmp(&g_CamSetup[c], &s_base.cameras[c], sizeof(CamSetup)) == 0) continue;
    g_CamSetup[c] = s_base.cameras[c];
    if (g_CamAvailable[c]) restoreStep(CAM_iConfigureFromSetup(c + 1), "a camera's set-up");
  }
  // A camera whose last exposure failed would refuse the next input's read of it.
  CAM_vForgetFailedExposures();
  g_ImageByteSwap = s_base.byteSwap;
  g_ImageChunkSize = s_base.chunkSize;
  if (memcmp(g_ActiveFilterSetIds, s_base.filterSets, sizeof s_base.filterSets) != 0)
    restoreBy("SET_ACTV_FILT_SET," + std::to_string(s_base.filterSets[0]) + "," + std::to_string(s_base.filterSets[1]) +
              "," + std::to_string(s_base.filterSets[2]));
  if (PT_iGetPointCount() > 0) {
    (void)PT_iDeletePoints(1, 0);  // a list that is there is emptied; the reply goes nowhere
    COM_vResetResponse();
  }
  PK_vFreeEventLists();
  PK_vInitialize();
  if ((g_SfioDevice != nullptr) != s_base.sfioOpen) restoreBy(s_base.sfioOpen ? "SFIO_OPEN" : "SFIO_CLOSE");
  g_SfioSettings = s_base.sfio;
  g_SfioPoints = s_base.sfioPoints;
  g_SfioCurrentPoint = s_base.sfioPoint;
  // The positions as the stage controller reports them, not as the records remember them: a
  // text passed through to it, or a wait cut short, may have moved a motor behind them.
  if (s_realStage) restoreStep(TM_iReadEveryPosition(g_AllMotorList, g_AllMotorCount), "reading the motors' positions");
  bool wheelsLost = false;
  for (int i = 0; i < g_FilterMotorCount; ++i) wheelsLost = wheelsLost || !g_FilterMotorList[i]->positionKnown;
  // A filter wheel search that did not end leaves the wheels unknown until the next one.
  if (wheelsLost) restoreBy("REHOME,1,0");
  // Speeds and the LMC stroke as the configuration gives them, in the records and, where a
  // command changed them, in the stage controller.
  bool settingsChanged = false;
  for (int ch = 1; s_realStage && ch <= kStageChannels; ++ch)
    settingsChanged = settingsChanged || stageSettings(ch) != s_base.stageSettings[ch];
  for (int m = 0; m < g_AllMotorCount; ++m) {
    MotorRecord* r = g_AllMotorList[m];
    const MotorRecord& b = s_base.motors[static_cast<size_t>(m)];
    const bool speeds = r->baseVelocity != b.baseVelocity || memcmp(r->accelRamp, b.accelRamp, sizeof b.accelRamp) != 0 ||
                        memcmp(r->velocityRamp, b.velocityRamp, sizeof b.velocityRamp) != 0;
    const bool lmc = r->lmcValue != b.lmcValue || r->lmcEnable != b.lmcEnable;
    r->baseVelocity = b.baseVelocity;
    memcpy(r->accelRamp, b.accelRamp, sizeof b.accelRamp);
    memcpy(r->velocityRamp, b.velocityRamp, sizeof b.velocityRamp);
    r->lmcValue = b.lmcValue;
    r->lmcEnable = b.lmcEnable;
    if (speeds || settingsChanged) restoreStep(TM_iRestoreSpeeds(&r, 1), "a motor's speeds");
    if (lmc || settingsChanged) restoreStep(TM_iApplyLmc(&r, 1), "a motor's LMC stroke");
    // The controller's own travel limits ("WAL", "WAR") as they were.
    if (r->minPosition != b.minPosition) restoreStep(TM_iWriteAbsLeft(&r, 1, b.minPosition), "a motor's minimum");
    if (r->maxPosition != b.maxPosition) restoreStep(TM_iWriteAbsRight(&r, 1, b.maxPosition), "a motor's maximum");
    r->minPosition = b.minPosition;
    r->maxPosition = b.maxPosition;
    r->minBoundary = b.minBoundary;
    r->maxBoundary = b.maxBoundary;
    if (!samePosition(r->position, b.position))
      restoreStep(TM_iMoveAbsolute(&r, 1, b.position, 1, 0), "a motor's position");
    // The stop table as the configuration file (written back below) holds it: a filter moved
    // by the input would otherwise stay moved in the records, and the next input would start on
    // a table the start never had.
    r->stopCount = b.stopCount;
    r->stopNames = b.stopNames;
    r->stopPositions = b.stopPositions;
    r->stopValues1 = b.stopValues1;
    r->stopValues2 = b.stopValues2;
    r->stopValues3 = b.stopValues3;
    memcpy(r->groupMembers, b.groupMembers, sizeof b.groupMembers);
    memcpy(r->stopGroups, b.stopGroups, sizeof b.stopGroups);
    // Back where it stood, on the filter it stood on.
    if (samePosition(r->position, b.position)) r->currentStop = b.currentStop;
  }
  if (s_realStage) restoreStep(TM_iReadEveryPosition(g_AllMotorList, g_AllMotorCount), "reading the motors' positions");
  for (const auto& l : s_base.illuminatorLimits) {
    FullStepMotorConfig* c = g_FI->findConfig(l.first);
    if (c->minPosition == l.second.first && c->maxPosition == l.second.second) continue;
    c->minPosition = l.second.first;
    c->maxPosition = l.second.second;
    restoreStep(g_FI->setSoftLimits(l.first, true), "an illuminator motor's limits");
  }
  for (const auto& m : s_base.illuminatorMotors) {
    // A motor that stalled against its hard stop (a limit moved beyond it) keeps its encoder
    // error, and every later move fails, until it is homed again.
    FullStepMotor* f = g_FI->findMotor(m.first);
    const int stalled = FullStepMotor::kMoveEncoderError;
    if ((f->moveState & stalled) && !(s_base.illuminatorStates[m.first] & stalled))
      restoreStep(g_FI->homeMotor(m.first), "homing an illuminator motor");
    if (s_realStage) {
      // As the stage controller counts it (in whole steps, as the motor rounds a read).
      double steps = 0;
      restoreStep(f->tmReadPosition(&steps), "reading an illuminator motor's position");
      if (std::isfinite(steps) && std::fabs(steps) < 2e9) f->position = static_cast<int32_t>(std::ceil(steps - 1e-6));
    }
    if (f->position == m.second) continue;
    int moved = 1;
    try {
      f->moveAbsolute(f->stepsToUnits(m.second));
      f->waitForMove();
      moved = f->position == m.second ? 0 : 1;
    } catch (const std::exception&) {
      // a move error: the motor cannot be brought back
    }
    restoreStep(moved, "an illuminator motor's position");
  }
  if (MT_iGetPosition() != s_base.mirrorTurret) restoreStep(MT_iSetPosition(s_base.mirrorTurret), "the mirror turret");
  const std::map<std::string, std::string> files = rootFiles();
  if (files != s_base.files) {
    for (const auto& f : files)
      if (!s_base.files.count(f.first)) fs::remove(fs::path(s_root) / f.first);
    for (const auto& f : s_base.files) {
      auto now = files.find(f.first);
      if (now == files.end() || now->second != f.second) writeText(fs::path(s_root) / f.first, f.second);
    }
  }
  const std::string state = instrumentState();
  if (state != s_base.state) {
    std::string differs;
    std::istringstream was(s_base.state), is(state);
    std::set<std::string> a, b;
    for (std::string l; std::getline(was, l);) a.insert(l);
    for (std::string l; std::getline(is, l);) b.insert(l);
    for (const std::string& l : a)
      if (!b.count(l)) differs += " [was] " + l;
    for (const std::string& l : b)
      if (!a.count(l)) differs += " [is] " + l;
    finding("the instrument does not come back to its start:" + differs);
  }
}

// The status report as start-up left it: its flags and messages, and the stage position it
// reported last, which a report answered to nobody takes while the stage stands where it
// started. So an input's "?" answers what its own commands changed, whatever came before.
void resetStatusReport() {
  s_line = "(resetting the status report) after " + s_line;
  restoreBy("?");
  for (int i = 0; i < 3; ++i) *g_StatusChannels[i] = s_base.channels[i];
  memcpy(g_StatusQueues, s_base.queues, sizeof s_base.queues);
}

// ---- the checks ----

// The longest frame the client may receive: 1022 bytes of text and its backslash.
constexpr size_t kMaxFrame = COM_REPLY_LEN - 1;

// One frame at the start of s: its length with the closing backslash, 0 when s holds no
// whole frame (no backslash, or one beyond the longest frame).
size_t frameAt(const std::string& s, size_t at) {
  size_t end = s.find('\\', at);
  if (end == std::string::npos || end - at + 1 > kMaxFrame) return 0;
  return end - at + 1;
}

// The image stream before a reply: images ("1", a 128-byte header, cols x rows pixels of two
// bytes, perhaps "2"), scan and exposure markers, progress frames and the abort's
// acknowledgement. An image must carry as many pixel bytes as its header announces (in
// the byte order set up), and be followed by a marker or the reply. What is left must be the
// reply frame where the command sent its own, else nothing.
enum AfterStream { kNoFrame, kOneFrame, kAnyFrames };

// A file the client asked for ("GETINI"): its size, a backslash and its bytes, all there is
// before the reply.
bool isFile(const std::string& s) {
  size_t digits = 0;
  while (digits < s.size() && digits < 19 && isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
  if (digits == 0 || digits >= s.size() || s[digits] != '\\') return false;
  return strtoull(s.c_str(), nullptr, 10) == s.size() - digits - 1;
}

// Whether what follows an image at `at` may follow one: the end, a marker, the abort's
// acknowledgement, progress or a frame.
bool fitsNext(const std::string& s, size_t at) {
  if (at >= s.size()) return at == s.size();
  const unsigned char c = static_cast<unsigned char>(s[at]);
  return c == '1' || c == '2' || c == 'E' || c == 'A' || c == 'B' || c == 0xFF || c == 'P' ||
         frameAt(s, at) == s.size() - at;
}

void checkStream(const std::string& s, AfterStream after, bool sendsFile) {
  if (after == kNoFrame && sendsFile && isFile(s)) return;
  size_t at = 0;
  bool afterImage = false;
  while (at < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == '1') {
      if (at + 1 + 128 > s.size()) finding("an image header cut short");
      const unsigned char* h = reinterpret_cast<const unsigned char*>(s.data() + at + 1);
      size_t little = static_cast<size_t>(h[0] | h[1] << 8) * static_cast<size_t>(h[2] | h[3] << 8) * 2;
      size_t big = static_cast<size_t>(h[0] << 8 | h[1]) * static_cast<size_t>(h[2] << 8 | h[3]) * 2;
      size_t rest = s.size() - at - 129;
      // The header's byte order is the one set up ("CAM_SETUP"'s swap) when the image went
      // out; the other order is taken only when it alone fits what follows, so that a stream
      // of several small images is not cut at a wrong length.
      const bool swapped = g_ImageByteSwap != 0;
      size_t pixels = swapped ? big : little;
      const size_t other = swapped ? little : big;
      if (!(pixels <= rest && fitsNext(s, at + 129 + pixels)) && other <= rest && fitsNext(s, at + 129 + other))
        pixels = other;
      if (pixels > rest) finding("fewer pixels than the image header announces");
      at += 129 + pixels;
      afterImage = true;
      continue;
    }
    if (c == '2' || c == 'E' || c == 'A' || c == 'B') {
      ++at;
    } else if (c == '\\' && at + 1 < s.size() && s[at + 1] == 'S') {
      at += 2;
    } else if (c == 0xFF && at + 8 <= s.size()) {
      at += 8;
    } else if (c == 'P' && s.compare(at, 3, "PC,") == 0) {
      size_t end = s.find(';', at);
      if (end == std::string::npos) finding("a progress message without its end");
      at = end + 1;
    } else {
      if (afterImage) finding("more pixels than the image header announces");
      if (after == kAnyFrames) return;
      size_t frame = frameAt(s, at);
      if (after == kNoFrame) finding("a frame before the reply");
      if (frame == 0) finding("a reply without its backslash within 1023 bytes");
      if (at + frame != s.size()) finding("a frame before the reply");
      return;
    }
    afterImage = false;
  }
}

// Commands skipped:
// - "SLT": the shutter life test ends the controller by design when it is over or cannot start.
//   (The other commands that end it by design are undone instead: "QUIT" only ends the main
//   loop, whose run state the harness sets back after each command, and "DISC" only drops the
//   client, which the harness connects again.)
// - "SHUTTER_SWITCH_TEST": it times a fixed 20000 switches of the active shutters on the IO
//   board and takes no number from the client; against the simulator that is 7-10 s of real
//   time per run, the time-out of tools/run-fuzzers.
bool skipped(const char* word) {
  return strcasecmp(word, "SLT") == 0 || strcasecmp(word, "SHUTTER_SWITCH_TEST") == 0;
}

// Replaying the seeds: each command of a seed must be one the controller takes and answers
// without any error, from the instrument every input starts from.
bool s_checkSeeds = false;
int s_refusedSeeds = 0;

bool answeredError(int result) {
  return result != COM_NO_REPLY && g_Response.status != 0 && g_Response.status != COM_STATUS_SILENT;
}

// Commands whose answer is the empty error however they went ("!" alone).
bool answersEmptyError(const char* word) {
  static const char* const kWords[] = {"EPC", "JOYCAL", "JOYMON", "LDBG", "PSMON", "PSTEST", "RELOAD_COORD_CAL",
                                       "SET_FILTER", "SHTEST", "STG_LIFETEST", "SYSTEST", "QVIO_DBG"};
  for (const char* w : kWords)
    if (strcasecmp(word, w) == 0) return true;
  return false;
}

void checkSeed(const CommandRecord* r, int result) {
  // A command the harness stopped or left answers as it must then.
  if (!s_checkSeeds || s_run.abortSent || s_realAbortSent || s_run.left || s_realLeft) return;
  const bool emptyError = g_Response.status == -1 && g_Response.text[0] == '\0' && answersEmptyError(r->word);
  if (result == 1 || (answeredError(result) && !emptyError)) {
    fprintf(stderr, "fuzz_instrument: a seed the controller refuses: %.200s -> %.200s\n", s_line.c_str(), g_Response.text);
    ++s_refusedSeeds;
  }
}

// ---- the DIO card's triggered frames ----

// The simulated card raises the interrupt of a triggered frame from a thread of its own, in
// real time, while the controller's wait for that frame reads the scripted clock, which each
// read moves on: the frame would end at whatever scripted moment that thread came to run, up
// to the camera's time-out (its exposure and 5 s), a length no exposure explains (a scan's
// first triggered image then timed out, or ran past the grace after an "X"). The trigger
// returns once the card's interrupt is in, so that a triggered frame takes no longer than an
// untriggered one of the simulated camera.
int triggerAndWaitForInterrupt(int milliseconds) {
  const int status = PCIDIO_Trigger(milliseconds);
  static void (*join)() = nullptr;
  if (!join)
    if (void* card = dlopen(DIOSIM_LIB, RTLD_NOW | RTLD_NOLOAD))
      join = reinterpret_cast<void (*)()>(dlsym(card, "diosim_join"));
  if (join) join();
  return status;
}

const PVCamDioOps kDioWaitingForInterrupt = {&triggerAndWaitForInterrupt, &PCIDIO_InstallIRQ, &PCIDIO_iRemoveIRQ,
                                             &PCIDIO_iGetIrqFlag, &PCIDIO_iSetIrqFlag};

// ---- the stage's travel, as the configuration gives it ----

// Minimum and maximum position of each stage axis, read from the configuration file itself
// (not through the controller's records or its guard): no command may leave an axis beyond it.
struct Travel {
  const char* section;
  MotorRecord** record;
  double lo = 0, hi = 0;
  bool known = false;
  // The stage controller's channel, its motor units per stage unit (500 over "Distance Per
  // Revolution"), the play a move to an end may overshoot it by ("LMC Value"), and the axis's
  // "Full Travel".
  int channel = 0;
  double gain = 0;
  double lmc = 0;
  double fullTravel = 0;
};
Travel s_travel[] = {{"[X Axis Motor]", &g_MotorTable.x}, {"[Y Axis Motor]", &g_MotorTable.y}, {"[Z Axis Motor]", &g_MotorTable.z}};

void readTravel(const std::string& ini) {
  std::istringstream in(ini);
  Travel* in_section = nullptr;
  bool lo = false, hi = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind('[', 0) == 0) {
      in_section = nullptr;
      for (Travel& t : s_travel)
        if (line == t.section) in_section = &t;
      lo = hi = false;
      continue;
    }
    if (!in_section) continue;
    double v = 0;
    if (sscanf(line.c_str(), "Minimum Position = %lf", &v) == 1) in_section->lo = v, lo = true;
    if (sscanf(line.c_str(), "Maximum Position = %lf", &v) == 1) in_section->hi = v, hi = true;
    if (sscanf(line.c_str(), "Motor Number = %lf", &v) == 1) in_section->channel = static_cast<int>(v);
    if (sscanf(line.c_str(), "Distance Per Revolution = %lf", &v) == 1 && v != 0) in_section->gain = 500 / v;
    if (sscanf(line.c_str(), "LMC Value = %lf", &v) == 1) in_section->lmc = std::fabs(v);
    if (sscanf(line.c_str(), "Full Travel = %lf", &v) == 1) in_section->fullTravel = std::fabs(v);
    if (lo && hi) in_section->known = true;
  }
}

// The stage limit search's coarse move, which the stage controller counts as outside the
// travel: a relative move of an axis by ten times its full travel into the end it searches
// ("MR,channel,distance"). The controller makes it on purpose, at start-up and in "REHOME" of
// the stage; anything else beyond the travel is a wild value.
constexpr double kCoarseTravels = 10;

bool isCoarseLimitMove(const std::string& note) {
  static const char kMove[] = "#violation outside the travel: MR,";
  if (note.rfind(kMove, 0) != 0) return false;
  int channel = 0;
  double distance = 0;
  if (sscanf(note.c_str() + sizeof kMove - 1, "%d,%lf", &channel, &distance) != 2) return false;
  for (const Travel& t : s_travel)
    if (t.channel == channel && std::fabs(std::fabs(distance) - kCoarseTravels * t.fullTravel * std::fabs(t.gain)) < 1)
      return true;
  return false;
}

// The stage axes a limit search cut short may have left past their travel (a bit each: X, Y,
// Z): a "REHOME" of the stage ("REHOME" with 8 in its mask) searches the axes whose motors
// search their limits, each toward the end its "Initialization Direction" gives ("INIT" searches
// nothing).
unsigned searchedAxes(const CommandRecord* r) {
  int mask = 0;
  if (strcasecmp(r->word, "REHOME") != 0 || COM_iGetArgument(r, 0, COM_ARG_INT, &mask, nullptr, nullptr, 0) != 0 ||
      !(mask & 8))
    return 0;
  unsigned axes = 0;
  for (int a = 0; a < 3; ++a)
    if (const MotorRecord* m = *s_travel[a].record; m && (m->motorType & TM_TYPE_LIMIT_SEARCH)) axes |= 1u << a;
  return axes;
}

// An axis that a stopped limit search left past the end it searched toward may stand there
// until it comes back inside its travel: toward that end only, and no further out than the
// stop left it (where the controller records it or the stage controller counts it, whichever
// is further out). The next input starts from a restored stage.
struct LeftPast {
  int end = 0;  // -1: past its low end, +1: past its high end, 0: no leftover
  double furthest = 0;
};
LeftPast s_leftPast[std::size(s_travel)];

// Where the controller reports each axis, and on the simulated stage controller where that
// counts it: within the configured travel (with room for a step's rounding, and on the
// controller for the play a move to an end overshoots by). A text passed through to the
// stage controller moves it where the client said. An axis of `searched` may stand past the
// end its search went toward: a search cut short stops where its coarse move had driven it.
void checkTravel(bool passThrough, unsigned searched = 0) {
  for (size_t a = 0; a < std::size(s_travel); ++a) {
    const Travel& t = s_travel[a];
    const MotorRecord* r = *t.record;
    if (!t.known || !r) continue;
    const double lo0 = std::min(t.lo, t.hi), hi0 = std::max(t.lo, t.hi);
    double lo = lo0, hi = hi0;
    const double slack = 1e-6 * (hi - lo) + 0.01;
    LeftPast& left = s_leftPast[a];
    const bool searchedNow = (searched & (1u << a)) != 0;
    if (searchedNow) {
      if (r->initDirection < 0) lo = -HUGE_VAL;
      else hi = HUGE_VAL;
    } else if (left.end < 0) {
      lo = std::min(lo, left.furthest);
    } else if (left.end > 0) {
      hi = std::max(hi, left.furthest);
    }
    char text[240];
    if (!(r->position >= lo - slack && r->position <= hi + slack)) {
      snprintf(text, sizeof text, "a wild value on the wire: motor %s stands at %.17g, beyond its configured travel %g..%g",
               r->name, r->position, lo0, hi0);
      finding(text);
    }
    const bool counts = s_realStage && !passThrough && t.channel >= 1 && t.gain != 0;
    const double counted = counts ? atof(stageChannel(t.channel).c_str()) / t.gain : r->position;
    if (counts && !(counted >= lo - slack - t.lmc && counted <= hi + slack + t.lmc)) {
      snprintf(text, sizeof text,
               "a wild value on the wire: the stage motor controller counts axis %s at %.17g, beyond its configured "
               "travel %g..%g",
               r->name, counted, lo0, hi0);
      finding(text);
    }
    const int end = searchedNow ? (r->initDirection < 0 ? -1 : 1) : left.end;
    if (end == 0) continue;
    const double out = end < 0 ? std::min(r->position, counted) : std::max(r->position, counted);
    // Inside as the checks above count it: the record within the travel, the stage controller
    // within the play besides.
    const auto within = [&](double at, double play) {
      return end < 0 ? at >= lo0 - slack - play : at <= hi0 + slack + play;
    };
    const bool inside = within(r->position, 0) && (!counts || within(counted, t.lmc));
    if (inside) left = LeftPast{};
    else if (searchedNow) left = LeftPast{end, out};
  }
}

// ---- the simulated camera library's failures ----

// "@fail FUNCTION " before a command: the calls of that function of the simulated PVCAM library
// (camera 3) fail while the command runs; "@fail FUNCTION:N " only its n-th call during the
// command. A command that answered success after a failed call that it did not retry to success
// (the library's next call the same function, before a frame was made) has reported its
// camera's failure as a success.
using PvcamsimFail = void (*)(const char*, int);
using PvcamsimCount = int (*)(const char*);
PvcamsimFail s_pvcamFail = nullptr;
PvcamsimFail s_pvcamFailCall = nullptr;
PvcamsimCount s_pvcamInjected = nullptr;
PvcamsimCount s_pvcamRetried = nullptr;
PvcamsimCount s_pvcamCalls = nullptr;

// Every call of the function fails while the command runs: a driver's retries cannot bring
// it back, so the camera has failed once the call was made.
constexpr int kFailForGood = 1 << 30;
// The most calls a failure of one call is drawn among (the most a set-up line names). A scan
// calls on its camera for every image, and sets it up again for every channel or wave, so that
// its later images are tens or hundreds of calls in.
constexpr int kFailCalls = 999;

// The calls whose failure leaves a command without its exposure, image or set-up.
const char* const kCameraFaults[] = {"pl_exp_check_status", "pl_exp_setup_cont", "pl_exp_start_cont",
                                     "pl_exp_get_latest_frame", "pl_cam_open", "pl_exp_setup_seq",
                                     "pl_exp_start_seq"};

void loadCameraKnobs() {
  void* lib = dlopen(PVCAMSIM_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return;  // the camera library was not loaded: no PVCAM camera to fail
  s_pvcamFail = reinterpret_cast<PvcamsimFail>(dlsym(lib, "pvcamsim_fail"));
  s_pvcamFailCall = reinterpret_cast<PvcamsimFail>(dlsym(lib, "pvcamsim_fail_call"));
  s_pvcamInjected = reinterpret_cast<PvcamsimCount>(dlsym(lib, "pvcamsim_injected"));
  s_pvcamRetried = reinterpret_cast<PvcamsimCount>(dlsym(lib, "pvcamsim_retried"));
  s_pvcamCalls = reinterpret_cast<PvcamsimCount>(dlsym(lib, "pvcamsim_calls"));
  if (!s_pvcamFail || !s_pvcamFailCall || !s_pvcamInjected || !s_pvcamRetried || !s_pvcamCalls) s_pvcamFail = nullptr;
}

// The fault a command runs with: its function (null for none), the one call of it that fails
// (0: every call), and the library's count of failures made and retried before.
struct CameraFault {
  const char* function = nullptr;
  int call = 0;
  int injectedBefore = 0;
  int retriedBefore = 0;
};

// The calls of function fail from now on, or only its call-th one (none when the camera
// library was not loaded).
CameraFault armCameraFault(const char* function, int call) {
  CameraFault f;
  if (!s_pvcamFail) return f;
  f.function = function;
  f.call = call;
  f.injectedBefore = s_pvcamInjected(function);
  f.retriedBefore = s_pvcamRetried(function);
  if (call > 0) s_pvcamFailCall(function, call);
  else s_pvcamFail(function, kFailForGood);
  return f;
}

// "FUNCTION" or "FUNCTION:N" of a known function; false for anything else.
bool cameraFaultNamed(const std::string& text, const char** function, int* call) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  int n = 0;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    n = atoi(digits.c_str());
    if (n < 1) return false;
  }
  for (const char* known : kCameraFaults)
    if (name == known) {
      *function = known;
      *call = n;
      return true;
    }
  return false;
}

// A command's own prefix ("@close ", "@fail ", ...): taken off its text when it is there.
bool takePrefix(const char*& text, size_t& length, const char* prefix) {
  const size_t n = strlen(prefix);
  if (length < n || memcmp(text, prefix, n) != 0) return false;
  text += n;
  length -= n;
  return true;
}

CameraFault cameraFaultOf(const char*& text, size_t& length) {
  if (!takePrefix(text, length, "@fail ")) return CameraFault{};
  size_t word = 0;
  while (word < length && text[word] != ' ' && text[word] != ';') ++word;
  const char* function = nullptr;
  int call = 0;
  const bool known = cameraFaultNamed(std::string(text, word), &function, &call);
  text += word;
  length -= word;
  if (length > 0 && text[0] == ' ') ++text, --length;
  return known ? armCameraFault(function, call) : CameraFault{};
}

// Calls whose camera failures are only logged, and whose result stands without them: the
// failures of the armed function made inside them, and those retried there, are the command's
// to ignore. The link wraps them (see the first line) so that they are counted here.
// - The scans' priming exposure, which is thrown away.
// - The readout set-up that "AUTOFOCUS" selects for its sweeps (its clearing before each
//   exposure): a camera that kept its configured clearing still gives the sweeps their images,
//   of the size and exposure the sweeps set up themselves, and the focus found on them stands.
//   What the set-up changed is put back at the end.
const char* s_loggedWatched = nullptr;
int s_loggedInjected = 0, s_loggedRetried = 0;

template <typename Call>
int countLogged(Call call) {
  const char* f = s_loggedWatched;
  const int injected = f ? s_pvcamInjected(f) : 0, retried = f ? s_pvcamRetried(f) : 0;
  const int rc = call();
  if (f) {
    s_loggedInjected += s_pvcamInjected(f) - injected;
    s_loggedRetried += s_pvcamRetried(f) - retried;
  }
  return rc;
}

}  // namespace

extern "C" int __real__Z18CAM_iPrimeExposureidi(int camera, double seconds, int moveZ);
extern "C" int __wrap__Z18CAM_iPrimeExposureidi(int camera, double seconds, int moveZ) {
  return countLogged([&] { return __real__Z18CAM_iPrimeExposureidi(camera, seconds, moveZ); });
}

// Actions 1 and 2 save and select the readout set-up; 0 and 3 put one back, which a command
// that cannot do so tells the client.
extern "C" int __real__Z18iCamReadoutControliii(int camera, int action, int kind);
extern "C" int __wrap__Z18iCamReadoutControliii(int camera, int action, int kind) {
  const bool logged = (action == 1 || action == 2) && g_pCommand && strcasecmp(g_pCommand->word, "AUTOFOCUS") == 0;
  if (!logged) return __real__Z18iCamReadoutControliii(camera, action, kind);
  return countLogged([&] { return __real__Z18iCamReadoutControliii(camera, action, kind); });
}

namespace {

// Whether the last exposure of the simulated PVCAM camera (3) in this input failed by an armed
// failure: a read that answers success after it serves pixels that are not its image.
bool s_exposureFailed = false;

// Commands where one failed image is only logged: the bias measurements throw their two
// priming images away, and the camera test loops answer success when any of their exposures
// gave an image. A failure of every call fails them too, and is still judged.
bool oneFailedImageIsLogged(const char* word) {
  for (const char* w : {"CAM_FINDBIAS", "CAM_SETBIAS", "CAM_TEST_RESPONSE", "CAM_TESTLOOP"})
    if (strcasecmp(word, w) == 0) return true;
  return false;
}

// Whether the command queued a camera error for the client since the queue stood as before: a
// camera that could not be configured back after a scan's images went out is told that way, not
// in the scan's reply.
bool queuedCameraError(const StatusQueue& before) {
  const StatusQueue& q = g_StatusQueues[COM_CHANNEL_NETWORK];
  for (int i = 0; i < std::min(q.count, COM_QUEUE_LEN); ++i) {
    const bool old = i < before.count && before.code[i] == q.code[i] && before.kind[i] == q.kind[i] &&
                     strcmp(before.text[i], q.text[i]) == 0;
    if (!old && q.kind[i] == 3 && q.code[i] >= 600 && q.code[i] < 700) return true;
  }
  return false;
}

// After the command: the failure disarmed, and a success that followed it, without the failure
// told in the status queue, is a finding.
void checkCameraFault(const CameraFault& f, const CommandRecord* r, bool succeeded, bool told) {
  int camera = 0;
  const bool onCamera3 = COM_iGetArgument(r, 0, COM_ARG_INT, &camera, nullptr, nullptr, 0) == 0 && camera == 3;
  const bool exposure = strncasecmp(r->word, "CAM_EXP", 7) == 0 && onCamera3;
  const bool read = (strcasecmp(r->word, "CAM_READ") == 0 || strcasecmp(r->word, "CAM_READ2") == 0) && onCamera3;
  if (read && succeeded && s_exposureFailed) finding("served an image after its exposure failed");
  if (!f.function) {
    if (exposure && succeeded) s_exposureFailed = false;
    return;
  }
  s_pvcamFail(f.function, 0);
  const int failed = s_pvcamInjected(f.function) - f.injectedBefore - s_loggedInjected;
  const int retried = s_pvcamRetried(f.function) - f.retriedBefore - s_loggedRetried;
  s_loggedWatched = nullptr;
  const bool failedCall = failed > retried;
  if (failedCall && succeeded && !told && !(f.call > 0 && oneFailedImageIsLogged(r->word)))
    finding(std::string("answered success after its camera failed (") + f.function +
            (f.call > 0 ? ", call " + std::to_string(f.call) : std::string()) + ")");
  if (exposure && (failedCall || succeeded)) s_exposureFailed = failedCall;
}

// ---- light after a command ----

// The continuous illumination a client asked for ("SET_CONT_ILL" with a state other than 0):
// what it switched on may stay on until the client ends it.
std::set<std::string> s_continuous;

// Commands whose success is switching light on (or handing the devices a text of the
// client's that may): what they switch on may stay on.
bool switchesLightOn(const char* word) {
  static const char* const kWords[] = {"OSH", "OI", "OC", "SET_CONT_ILL", "LLE_PWR", "LLE_TRIGGER", "QT", "QVIO_CMD",
                                       "SH_SET_INTENSITY", "TTL", "TTLOUT"};
  for (const char* w : kWords)
    if (strcasecmp(word, w) == 0) return true;
  return false;
}

// Whether the running command was stopped: its "X" (planned, of the budget or in real time), or
// its client leaving while it ran. A client that leaves after the command's end did not stop it.
bool commandStopped() {
  return s_run.stoppedAt >= 0 || s_run.abortSent || s_realAbortSent || (s_run.left && !s_run.leftAfterEnd);
}

// However a command ended (success, error, its "X", its client leaving), a light that was off
// before it is off after it, unless the command's success is that light, the client asked for
// continuous illumination, or a laser's emission that the controller has switched on ("LASERSHUT"
// opens its shutter only while it runs).
void checkLight(const CommandRecord* r, bool failed) {
  // What a command that was not stopped switched on, it switched on by its success.
  const bool stopped = commandStopped();
  const bool succeeded = !stopped && !failed;
  const std::set<std::string> on = lightOn();
  if (succeeded && strcasecmp(r->word, "SET_CONT_ILL") == 0) {
    int state = 0;
    s_continuous.clear();
    if (COM_iGetArgument(r, 0, COM_ARG_INT, &state, nullptr, nullptr, 0) == 0 && state != 0) s_continuous = on;
  }
  auto leftOn = [&](const std::set<std::string>& now) -> std::string {
    for (const std::string& l : now) {
      if (s_lightBefore.count(l) || s_continuous.count(l)) continue;
      if (succeeded && switchesLightOn(r->word)) continue;
      int laser = 0;
      char tail[16] = "";
      if (sscanf(l.c_str(), "laser %d %15s", &laser, tail) == 2 && strcmp(tail, "emission") == 0 && laser >= 1 &&
          laser <= g_LaserCount && g_Lasers[laser - 1].powered)
        continue;
      return l;
    }
    return "";
  };
  std::string l = leftOn(on);
  // The light engine answers nothing: its last frames may still be on their way through the
  // serial line when the command ends. A light is left on only if it stays on a moment.
  for (int wait = 0; !l.empty() && wait < 50; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    l = leftOn(lightOn());
  }
  if (!l.empty())
    finding(l + (stopped ? " left on after the command was stopped" : succeeded ? " left on after the command's success"
                                                                     : " left on after the command's error"));
}

// Between two commands the client takes a moment, and the main loop runs its chores: the
// lasers' warm-up and settling end there, motors are supervised, idle mode comes and goes.
constexpr double kIdleSeconds = 2.0;

void idlePass() {
  s_line = "(idle chores) after " + s_line;
  s_realStart = RealClock::now().time_since_epoch().count();
  s_choresRunning = true;
  UTL_vPeriodicTasks();
  // The loop's idle waits, each until the next chore is due, for that moment of the client.
  for (double waited = 0; waited < kIdleSeconds;) {
    double wait = std::clamp(MAIN_dIdleWaitSeconds(), 0.01, kIdleSeconds - waited);
    scriptedSleep(wait);
    waited += wait;
    UTL_vPeriodicTasks();
  }
  s_choresRunning = false;
  checkWire();
  s_lightBefore = lightOn();
}

// ---- the input's set-up ----

// Where a motor group stands when the input starts: where start-up left it, or near the low or
// the high end of its travel.
enum class Place { kStart, kLow, kHigh };
const char* const kPlaceNames[] = {"start", "low", "high"};

// How far inside the end of its travel "near" is: 0.2 % of a stage axis's travel (50 um on the
// demo's X and Y), 1 % of an illuminator motor's; a filter wheel stands on its filter in the
// lowest or the highest whole turn of its window of -14 to +15 turns, where a home search
// must still find its flag.
constexpr double kStageNear = 0.002;
constexpr double kIlluminatorNear = 0.01;
constexpr double kWheelLowTurns = -14, kWheelHighTurns = 14;

// The client's leaves a set-up may plan, by their names, and the points of a command where
// the client leaves: so far into it in scripted time, or when it ends (-1).
const struct {
  const char* name;
  Leave leave;
} kLeaveNames[] = {{"close", Leave::kClose}, {"reset", Leave::kReset}, {"xclose", Leave::kAbortAndClose},
                   {"x", Leave::kAbort}};
constexpr int64_t kLeavePoints[] = {0, 1000, kLeaveAfter, 1000000, 30000000, -1};
// Shutter masks a scan may run with instead of its own: bits 0-3 the illumination shutters as
// GET_ILL_SHUTTERS numbers them, bits 4-7 the emission shutters.
constexpr int kShutterMasks[] = {1, 2, 4, 5, 16, 17, 21, 23};

struct SetUp {
  bool consoleWaits = false;    // else the console's input has ended
  int camera = 0;               // every camera command's camera (1-4); 0: each command's own
  const char* fault = nullptr;  // armed for every command without an "@fail" of its own
  int faultCall = 0;            // the one call of it that fails (from 1); 0: every call
  bool callDrawn = false;       // instead, one call drawn among those each command makes
  uint64_t callSeed = 0;        // what draws it
  Leave leave = Leave::kStay;   // during (or at the end of) command leaveCommand, from 0
  int leaveCommand = 0;
  int64_t leaveAfter = kLeaveAfter;
  Place axes[3] = {Place::kStart, Place::kStart, Place::kStart};  // X, Y, Z
  Place wheels = Place::kStart;
  Place illuminator = Place::kStart;
  int shutters = -1;         // every scan's shutter masks; -1: each its own
  bool lightEngine = false;  // the light engine the active light source, else the lamp
};
SetUp s_setUp;

const char* leaveName(Leave leave) {
  for (const auto& l : kLeaveNames)
    if (l.leave == leave) return l.name;
  return "stay";
}

// The set-up as its line is written (without the check): the findings name it, and it is
// what an input that replays the finding with its set-up written out begins with.
std::string setUpText(const SetUp& u) {
  std::string t = "@set-up";
  if (u.consoleWaits) t += " console=waiting";
  if (u.camera != 0) t += " camera=" + std::to_string(u.camera);
  if (u.fault) t += std::string(" fail=") + u.fault + (u.faultCall > 0 ? ":" + std::to_string(u.faultCall) : "");
  if (u.leave != Leave::kStay)
    t += std::string(" leave=") + leaveName(u.leave) + ":" + std::to_string(u.leaveCommand) + ":" +
         (u.leaveAfter < 0 ? std::string("end") : std::to_string(u.leaveAfter));
  static const char* const kAxes[] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a)
    if (u.axes[a] != Place::kStart) t += std::string(" ") + kAxes[a] + "=" + kPlaceNames[static_cast<int>(u.axes[a])];
  if (u.wheels != Place::kStart) t += std::string(" wheels=") + kPlaceNames[static_cast<int>(u.wheels)];
  if (u.illuminator != Place::kStart) t += std::string(" illuminator=") + kPlaceNames[static_cast<int>(u.illuminator)];
  if (u.shutters >= 0) t += " shutters=" + std::to_string(u.shutters);
  if (u.lightEngine) t += " source=engine";
  return t;
}

// FNV-1a over bytes: the set-up line's check (32 bits, as tests/fuzz/form_seeds.py computes
// it) and the seed of a drawn set-up (64 bits).
uint32_t check32(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

uint64_t hash64(const uint8_t* data, size_t size) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Choices from a seed (splitmix64).
struct Draw {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool oneIn(int n) { return below(n) == 0; }
  // From 1 to most, each doubling (1, 2-3, 4-7, ...) as likely as the others: a small number as
  // often as a large one, in whole numbers alone, so that every build draws the same.
  int doublings(int most) {
    int ranges = 1;
    while ((1 << ranges) <= most) ++ranges;
    const int low = 1 << below(ranges);
    return low + below(std::min(2 * low - 1, most) - low + 1);
  }
};

template <typename T, size_t N>
constexpr int countOf(const T (&)[N]) {
  return static_cast<int>(N);
}

// A set-up drawn from the input's bytes, each choice independent of the others: a third of
// the inputs run with a console that waits; half arm a camera failure (and then run their
// camera commands on camera 3, the one on the camera library that can fail), half of those of
// one call only (drawn for each command among the calls it makes, see oneCallOf), the others
// half the time on a camera of their own choice; half plan a leave of the client; half place the
// stage axes, the wheels, the illuminator's motors each; half give the scans a shutter mask;
// a quarter light with the light engine. A seed pinned to its set-up by its set-up line keeps
// its command when a mutation hits the line (the most of its bytes), and draws all of these.
SetUp drawSetUp(uint64_t seed, int commands) {
  Draw d{seed};
  SetUp u;
  u.consoleWaits = d.oneIn(3);
  if (d.oneIn(2)) u.fault = kCameraFaults[d.below(countOf(kCameraFaults))];
  u.camera = u.fault ? 3 : d.oneIn(2) ? 0 : 1 + d.below(CAM_MAX_CAMERAS);
  if (d.oneIn(2)) {
    u.leave = kLeaveNames[d.below(countOf(kLeaveNames))].leave;
    u.leaveCommand = d.below(std::max(commands, 1));
    u.leaveAfter = kLeavePoints[d.below(countOf(kLeavePoints))];
  }
  if (d.oneIn(2))
    for (Place& p : u.axes) p = static_cast<Place>(d.below(3));
  if (d.oneIn(2)) u.wheels = d.oneIn(2) ? Place::kLow : Place::kHigh;
  if (d.oneIn(2)) u.illuminator = d.oneIn(2) ? Place::kLow : Place::kHigh;
  if (d.oneIn(2)) u.shutters = kShutterMasks[d.below(countOf(kShutterMasks))];
  u.lightEngine = d.oneIn(4);
  // Drawn last, so that every choice above stays what it was for the inputs drawn before.
  if (u.fault && d.oneIn(2)) {
    u.callDrawn = true;
    u.callSeed = d.next();
  }
  return u;
}

bool placeNamed(const std::string& value, Place* out) {
  for (int p = 0; p < 3; ++p)
    if (value == kPlaceNames[p]) {
      *out = static_cast<Place>(p);
      return true;
    }
  return false;
}

// One "FIELD=VALUE" of a set-up line; what it cannot read leaves the field as start-up left it.
void readField(const std::string& field, SetUp* u) {
  const size_t eq = field.find('=');
  if (eq == std::string::npos) return;
  const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
  const int number = atoi(value.c_str());
  if (key == "console") {
    u->consoleWaits = value == "waiting";
  } else if (key == "camera") {
    if (number >= 1 && number <= CAM_MAX_CAMERAS) u->camera = number;
  } else if (key == "fail") {
    (void)cameraFaultNamed(value, &u->fault, &u->faultCall);  // an unknown function arms none
  } else if (key == "leave") {
    // KIND:COMMAND:AFTER, AFTER in microseconds or "end".
    const size_t a = value.find(':'), b = a == std::string::npos ? a : value.find(':', a + 1);
    if (b == std::string::npos) return;
    for (const auto& l : kLeaveNames)
      if (value.compare(0, a, l.name) == 0 && strlen(l.name) == a) u->leave = l.leave;
    u->leaveCommand = std::max(0, atoi(value.c_str() + a + 1));
    u->leaveAfter = value.compare(b + 1, std::string::npos, "end") == 0 ? -1 : std::max(0LL, atoll(value.c_str() + b + 1));
  } else if (key == "x" || key == "y" || key == "z") {
    (void)placeNamed(value, &u->axes[key[0] - 'x']);  // an unknown place leaves the axis where it is
  } else if (key == "wheels") {
    (void)placeNamed(value, &u->wheels);  // as above
  } else if (key == "illuminator") {
    (void)placeNamed(value, &u->illuminator);  // as above
  } else if (key == "shutters") {
    if (number >= 0 && number <= 255) u->shutters = number;
  } else if (key == "source") {
    u->lightEngine = value == "engine";
  }
}

// The input's set-up, and where its commands begin: a set-up line at its head ("@set-up",
// fields, ";") whose "check=" is the check of everything after the line gives the set-up; with
// none, or one whose check does not fit, the set-up is drawn from all the input's bytes.
SetUp readSetUp(const uint8_t* data, size_t size, size_t* commandsAt) {
  static const char kHead[] = "@set-up";
  const size_t head = sizeof kHead - 1;
  *commandsAt = 0;
  std::string line;
  if (size >= head && memcmp(data, kHead, head) == 0 && (size == head || data[head] == ' ' || data[head] == ';')) {
    const void* semicolon = memchr(data, ';', size);
    *commandsAt = semicolon ? static_cast<size_t>(static_cast<const uint8_t*>(semicolon) - data) + 1 : size;
    line.assign(reinterpret_cast<const char*>(data) + head, *commandsAt - head - (semicolon ? 1 : 0));
  }
  int commands = 0;
  for (size_t at = *commandsAt; at < size && commands < kMaxCommands; ++commands) {
    const void* semicolon = memchr(data + at, ';', size - at);
    at = semicolon ? static_cast<size_t>(static_cast<const uint8_t*>(semicolon) - data) + 1 : size;
  }
  char check[16];
  snprintf(check, sizeof check, "check=%08x", check32(data + *commandsAt, size - *commandsAt));
  std::istringstream fields(line);
  std::vector<std::string> words;
  bool checked = false;
  for (std::string w; fields >> w;) {
    words.push_back(w);
    checked = checked || w == check;
  }
  if (!checked) return drawSetUp(hash64(data, size), commands);
  SetUp u;
  for (const std::string& w : words) readField(w, &u);
  return u;
}

// A step of the set-up that failed: the instrument the input should start from cannot be had.
void setUpStep(int status, const char* what) {
  if (status != 0) finding(std::string("the input's set-up cannot be made: ") + what);
}

double nearEnd(Place place, double lo, double hi, double near) {
  return place == Place::kLow ? std::min(lo, hi) + near : std::max(lo, hi) - near;
}

// The stage axes, the filter wheels and the illuminator's motors where the set-up puts them.
void placeMotors(const SetUp& u) {
  MotorRecord* axes[3] = {g_MotorTable.x, g_MotorTable.y, g_MotorTable.z};
  bool stageMoved = false;
  for (int a = 0; a < 3; ++a) {
    MotorRecord* r = axes[a];
    if (u.axes[a] == Place::kStart || !r) continue;
    const double near = kStageNear * std::fabs(r->maxPosition - r->minPosition);
    setUpStep(TM_iMoveAbsolute(&r, 1, nearEnd(u.axes[a], r->minPosition, r->maxPosition, near), 1, 0), "a stage axis");
    stageMoved = true;
  }
  if (stageMoved) setUpStep(ST_vUpdatePositions(), "the stage position");
  for (int i = 0; u.wheels != Place::kStart && i < g_FilterMotorCount; ++i) {
    MotorRecord* w = g_FilterMotorList[i];
    if (w->channel == 0 || !(w->fullTravel > 0) || !w->positionKnown) continue;
    const double turns = u.wheels == Place::kLow ? kWheelLowTurns : kWheelHighTurns;
    // Whole turns: the wheel stays on its filter.
    setUpStep(TM_iMoveAbsolute(&w, 1, w->position + turns * w->fullTravel, 1, 0), "a filter wheel");
  }
  // The illuminator's motors in the terms of its commands: the field stop and the wave plates
  // in percent of their range (5 or 95), the Kohler/critical and CVF switches in their two
  // states (their ends), the others in their section's units.
  for (int type = 1; u.illuminator != Place::kStart && g_FI && type <= FI_MOTOR_TYPES; ++type) {
    const FullStepMotorConfig* c = g_FI->findConfig(type);
    // A type the illuminator does not have keeps a motor on no channel that nothing moves.
    if (!g_FI->findMotor(type) || !c || c->channel <= 0) continue;
    const bool low = u.illuminator == Place::kLow;
    double x = 0;
    if (type == FI_FIELD_STOP || type == FI_WAVE_1 || type == FI_WAVE_2) x = low ? 5 : 95;
    else if (type == FI_KOHLER || type == FI_CVF) x = low ? 0 : 1;
    else x = nearEnd(u.illuminator, c->minPosition, c->maxPosition, kIlluminatorNear * std::fabs(c->maxPosition - c->minPosition));
    setUpStep(g_FI->moveMotor(type, x, true), "an illuminator motor");
  }
}

void applySetUp(const SetUp& u) {
  s_line = "(setting up the input)";
  newConsole(u.consoleWaits);
  if (u.lightEngine) setUpStep(SH_iSetActiveLightSource(SH_LIGHT_ENGINE), "the light engine as the light source");
  placeMotors(u);
  checkWire();
  checkTravel(false);
}

// Where a camera command names its camera and a scan its shutter masks, as argument slots: the
// first argument of a camera command, and fields of each wave of the OAI and ZWT scans, each
// reporter channel of SAMR. Slots beyond what the command gave are left out.
struct ScanFields {
  std::vector<int> cameras, shutters;
};

void addWaves(const CommandRecord* r, int countAt, int first, int stride, int field, std::vector<int>* out) {
  const int n = atoi(r->args[countAt]);
  for (int w = 0; countAt < r->argCount && w < n && first + w * stride + field < r->argCount; ++w)
    out->push_back(first + w * stride + field);
}

ScanFields scanFields(const CommandRecord* r) {
  ScanFields f;
  const char* w = r->word;
  auto is = [w](const char* word) { return strcasecmp(w, word) == 0; };
  if (is("CAM_SCANOAI") || is("CAM_SCANZWT") || is("CAM_SCANOAI2")) {
    const int countAt = is("CAM_SCANOAI2") ? 3 : 7;
    addWaves(r, countAt, countAt + 1, 7, 4, &f.cameras);
    addWaves(r, countAt, countAt + 1, 7, 6, &f.shutters);
  } else if (strncasecmp(w, "CAM_", 4) == 0 || is("AUTOFOCUS") || is("GET_Z_STEP_TIME")) {
    if (!is("CAM_GETNUM") && !is("CAM_SET_BTCS")) f.cameras.push_back(0);
    if (is("CAM_SCANPK") || is("CAM_FASTPK") || is("CAM_MEASURE_BLEACH")) f.shutters.push_back(2);
    if (is("CAM_SCANDSSI")) f.shutters.push_back(14);
    if (is("CAM_SCANSAMR")) {
      f.shutters.push_back(9);
      addWaves(r, 10, 11, 6, 4, &f.shutters);
    }
  }
  auto given = [r](std::vector<int>& slots) {
    slots.erase(std::remove_if(slots.begin(), slots.end(), [r](int i) { return i >= r->argCount; }), slots.end());
  };
  given(f.cameras);
  given(f.shutters);
  return f;
}

// The set-up's camera and shutter mask in the command's slots; the command as it runs, for
// the findings.
std::string applyToCommand(const SetUp& u, CommandRecord* r) {
  const ScanFields f = scanFields(r);
  bool changed = false;
  auto put = [&](const std::vector<int>& slots, int value) {
    for (int i : slots) {
      snprintf(r->args[i], COM_ARG_LEN, "%d", value);
      changed = true;
    }
  };
  if (u.camera != 0) put(f.cameras, u.camera);
  if (u.shutters >= 0) put(f.shutters, u.shutters);
  if (!changed) return r->line;
  std::string line = r->word;
  for (int i = 0; i < r->argCount; ++i) line += std::string(",") + r->args[i];
  return line + ";";
}

// The cameras a command uses, a bit each: those its slots name, camera 1 for a camera command
// that names none (the optional camera's default).
unsigned camerasOf(const CommandRecord* r) {
  const ScanFields f = scanFields(r);
  unsigned cameras = 0;
  for (int i : f.cameras) {
    const int c = atoi(r->args[i]);
    if (c >= 1 && c <= CAM_MAX_CAMERAS) cameras |= 1u << (c - 1);
  }
  const bool cameraCommand = strncasecmp(r->word, "CAM_", 4) == 0 || strcasecmp(r->word, "AUTOFOCUS") == 0 ||
                             strcasecmp(r->word, "GET_Z_STEP_TIME") == 0;
  if (cameras == 0 && cameraCommand && f.cameras.empty()) cameras = 1;
  return cameras;
}

// "@close ", "@reset ", "@xclose " or "@x " before a command: how its client leaves.
Leave leaveOf(const char*& text, size_t& length) {
  static const struct {
    const char* prefix;
    Leave leave;
  } kLeaves[] = {{"@close ", Leave::kClose},
                 {"@reset ", Leave::kReset},
                 {"@xclose ", Leave::kAbortAndClose},
                 {"@x ", Leave::kAbort}};
  for (const auto& l : kLeaves)
    if (takePrefix(text, length, l.prefix)) return l.leave;
  return Leave::kStay;
}

// The input's run that counts, for a failure of one drawn call, the calls each command makes of
// each camera function without it (s_callsMade, by command index), so that the failure is
// drawn among the calls the command makes: a scan's later images fail as often as its set-up,
// whether it takes three images or three hundred, and a draw is not spent on a function the
// command never calls (a triggered scan reads its frames, a single exposure does not).
constexpr int kCameraFaultCount = static_cast<int>(sizeof kCameraFaults / sizeof kCameraFaults[0]);
bool s_counting = false;
int s_callsMade[kMaxCommands][kCameraFaultCount] = {};

struct OneCall {
  const char* function;
  int call;
};

// The one call that fails in command index: the set-up line's, or one drawn among the calls
// the command made, its function first, then the call, each doubling (1, 2-3, 4-7, ...) as
// likely. A command that made none keeps the set-up's function.
OneCall oneCallOf(int index) {
  if (!s_setUp.callDrawn) return {s_setUp.fault, s_setUp.faultCall};
  Draw d{s_setUp.callSeed + static_cast<uint64_t>(index)};
  int called[kCameraFaultCount];
  int count = 0;
  for (int f = 0; f < kCameraFaultCount; ++f)
    if (s_callsMade[index][f] > 0) called[count++] = f;
  if (count == 0) return {s_setUp.fault, 1};
  const int f = called[d.below(count)];
  return {kCameraFaults[f], d.doublings(std::min(s_callsMade[index][f], kFailCalls))};
}

// Command index of the input (from 0): its own prefixes first, then the input's set-up.
void runCommand(const char* text, size_t length, int index) {
  Leave leave = leaveOf(text, length);
  int64_t leaveAfter = kLeaveAfter;
  if (leave == Leave::kStay && s_setUp.leave != Leave::kStay && index == s_setUp.leaveCommand) {
    leave = s_setUp.leave;
    leaveAfter = s_setUp.leaveAfter;
  }
  CameraFault fault = cameraFaultOf(text, length);
  if (!fault.function && s_setUp.fault && !s_counting) {
    const OneCall one = oneCallOf(index);
    if (s_setUp.callDrawn) {
      SetUp named = s_setUp;
      named.fault = one.function;
      named.faultCall = one.call;
      s_setUpText = setUpText(named);
    }
    fault = armCameraFault(one.function, one.call);
  }
  int callsBefore[kCameraFaultCount] = {};
  for (int f = 0; s_counting && s_pvcamFail && f < kCameraFaultCount; ++f) callsBefore[f] = s_pvcamCalls(kCameraFaults[f]);
  CommandRecord* r = g_pCommand;
  if (length > COM_LINE_LEN - 1) length = COM_LINE_LEN - 1;
  memcpy(r->line, text, length);
  r->line[length] = '\0';
  s_line = r->line;
  COM_vResetResponse();
  COM_iParseCommand(r->line);
  if (r->line[0] == '\0' || skipped(r->word)) {
    if (fault.function) s_pvcamFail(fault.function, 0);
    return;
  }
  s_line = applyToCommand(s_setUp, r);
  s_run = Running{};
  s_run.startedAt = s_now.load();
  s_run.leave = leave;
  s_run.leaveAfter = leaveAfter;
  s_leaveTaken = false;
  s_realLeft = false;
  // Taken in real time too when the command does not come to it in scripted time.
  s_plannedLeave = static_cast<int>(leaveAfter >= 0 ? leave : Leave::kStay);
  // A laser whose power a command changed settles for its power-change delay before the
  // command goes on, and hears no "X" meanwhile.
  double settle = 0;
  for (int n = 0; n < g_LaserCount; ++n) settle = std::max(settle, g_Lasers[n].powerChangeDelay);
  if (settle > 0 && settle < 600) s_run.grace += static_cast<int64_t>(settle * 1e6);
  s_run.cameras = camerasOf(r);
  s_run.cameraFault = fault.function != nullptr;
  // The OAI test scan's thirty sweeps of 0.4 s look for no "X" (their steps are paced to the
  // millisecond); they end within 12 s, moves included.
  if (strcasecmp(r->word, "OAI_TEST_SCAN") == 0) s_run.grace += kOaiTestScanSeconds * 1000000LL;
  s_realStart = RealClock::now().time_since_epoch().count();
  s_realAbortSent = false;
  s_realRunning = true;
  s_dispatching = true;
  s_run.on = true;
  const StatusQueue queuedBefore = g_StatusQueues[COM_CHANNEL_NETWORK];
  s_loggedWatched = fault.function;
  s_loggedInjected = s_loggedRetried = 0;
  int result = 0;
  if (!(FUZZ_bServeOwnCommand && FUZZ_bServeOwnCommand(r, &result))) result = COM_iDispatchCommand(r, COM_PORT_NETWORK);
  s_run.on = false;
  licenceOf(r);
  {
    // The client's thread leaves this command, or sends it "X", no more.
    std::lock_guard<std::mutex> lock(s_receivedLock);
    s_dispatching = false;
  }
  s_plannedLeave = static_cast<int>(Leave::kStay);
  if (s_realLeft) s_run.left = s_run.leaveDone = true;
  // As the command input does: an "X" that came while the command ran and that it did not
  // read belongs to it, acknowledged before its reply.
  COM_vTakeLateAbort();
  // The reply of an interrupted command is its error, as it goes out.
  if (result != COM_NO_REPLY && g_Response.status != COM_STATUS_SILENT) COM_vSettleResponse();
  checkSeed(r, result);
  const bool failed = answeredError(result);
  for (int f = 0; s_counting && s_pvcamFail && f < kCameraFaultCount; ++f)
    s_callsMade[index][f] = s_pvcamCalls(kCameraFaults[f]) - callsBefore[f];
  checkCameraFault(fault, r, !failed && !s_run.abortSent && !s_realAbortSent && !s_run.left,
                   queuedCameraError(queuedBefore));
  // To write a seed: what each command answers.
  if (getenv("RK_FUZZ_SHOW"))
    fprintf(stderr, "fuzz_instrument: %.200s -> %.300s (%.3f s%s%s%s)\n", s_line.c_str(), g_Response.text,
            seconds(s_now.load() - s_run.startedAt), s_run.abortSent ? ", X" : "", s_realAbortSent ? ", X in real time" : "",
            s_realLeft ? ", the client left in real time" : s_run.left ? ", the client left" : "");
  if (getenv("RK_FUZZ_SLOW")) {
    // Which commands keep the run slow: those over 50 ms of real time.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  RealClock::now() - RealClock::time_point(RealClock::duration(s_realStart.load())))
                  .count();
    if (ms > 50) fprintf(stderr, "fuzz_instrument: %lld ms: %.60s\n", static_cast<long long>(ms), r->line);
  }
  std::string frame;
  if (result != COM_NO_REPLY && g_Response.status != COM_STATUS_SILENT) {
    char built[COM_REPLY_LEN + 1];
    int n = NET_iBuildFrame(g_Response.status, g_Response.kind, g_Response.text, built);
    frame.assign(built, static_cast<size_t>(n));
  }
  // A command that ended before its client's moment to leave came: the client leaves now,
  // before the reply reaches it (an "X" that would come after the end is no part of it).
  if (s_run.leave != Leave::kStay && s_run.leave != Leave::kAbort && !s_run.leaveDone) {
    s_run.leftAfterEnd = s_run.leaveDone = true;
    leaveClient(s_run.leave);
  }
  bool connected = NET_iIsConnected() && !s_run.left;
  if (result != COM_NO_REPLY) COM_iRespond(COM_PORT_NETWORK);
  {
    // No "X" of the client's thread after the drain below.
    std::lock_guard<std::mutex> lock(s_receivedLock);
    s_realRunning = false;
  }
  std::string received = takeReceived();
  if (connected && NET_iIsConnected() && !frame.empty()) {
    // The reply comes last, after whole images: one frame, closed by its only backslash,
    // within 1023 bytes as the client receives it.
    if (received.size() < frame.size() || received.compare(received.size() - frame.size(), frame.size(), frame) != 0)
      finding("the reply is not the last thing the client receives");
    if (frame.size() > kMaxFrame || memchr(frame.data(), '\\', frame.size() - 1)) finding("a reply of more than one frame");
    received.resize(received.size() - frame.size());
  }
  // A server that dropped the client ("DISC") said goodbye with a frame of its own.
  // "TESTSPEED" sends its 128-byte test pattern before the reply.
  const bool testSpeed = strcasecmp(r->word, "TESTSPEED") == 0;
  // Only the file commands send a size and a backslash of their own ("0\\" is a reply too).
  const bool sendsFile = strcasecmp(r->word, "GETINI") == 0 || strcasecmp(r->word, "GETBACKUP") == 0;
  // An "X" that came while the command ran and that it did not read is acknowledged at its end:
  // after a file or the test pattern, before the reply; or after a reply the command sent
  // itself.
  static const std::string kAbortAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);
  if ((s_run.abortSent || s_realAbortSent) && (sendsFile || testSpeed || frame.empty()) &&
      received.size() >= kAbortAck.size() &&
      received.compare(received.size() - kAbortAck.size(), kAbortAck.size(), kAbortAck) == 0)
    received.resize(received.size() - kAbortAck.size());
  const bool pattern = testSpeed && received.size() <= 128;
  if (!s_run.left && !pattern)
    checkStream(received, frame.empty() ? kOneFrame : NET_iIsConnected() ? kNoFrame : kAnyFrames, sendsFile);
  checkWire(isPassThrough(r->word));
  // A limit search cut short (the client's "X", its leaving) stops the stage where its
  // coarse move had driven it: past the configured travel, toward the end it searched for.
  checkTravel(isPassThrough(r->word), commandStopped() ? searchedAxes(r) : 0);
  if ((s_run.abortSent || s_realAbortSent) && !s_run.left) {
    // An "X" the command did not read is no part of the next one.
    char rest[64];
    while (NET_iRead(rest, sizeof rest) > 0) {
    }
  }
  checkLight(r, failed);
  g_RunState = 1;
  if (s_run.left || !NET_iIsConnected()) connectClient();
  idlePass();
}

}  // namespace

namespace {

// A start-up that logged a failure to set a device up ("ERROR: Unable to find the stage
// limits.", "ERROR: during XY stage positioning...") or queued a message for the client left
// an instrument that is not the one the inputs are meant for: every input after it would
// start from a broken instrument. The limit search's notes of an end it did not find ("ERROR:
// no X fine limit found. Continuing...") are no failure: the emulated stage has no ends to
// find, and the search goes on as it should.
void checkStartUp() {
  std::istringstream log(readText(fs::path(s_root) / "log/rk200_qv.log"));
  for (std::string l; std::getline(log, l);) {
    const size_t text = l.find_first_not_of(' ');
    static const std::string kGoesOn = "Continuing...";
    const bool continues = l.size() >= kGoesOn.size() && l.compare(l.size() - kGoesOn.size(), kGoesOn.size(), kGoesOn) == 0;
    if (text != std::string::npos && l.compare(text, 6, "ERROR:") == 0 && !continues)
      finding("the start-up logged \"" + l.substr(text) + "\"");
  }
  const StatusQueue& q = g_StatusQueues[COM_CHANNEL_NETWORK];
  if (q.count > 0) finding(std::string("the start-up queued \"") + q.text[0] + "\"");
}

}  // namespace

// For the replay program: seeds are checked to be commands the controller takes.
void FUZZ_vCheckSeeds(bool on) { s_checkSeeds = on; }
int FUZZ_iRefusedSeeds() { return s_refusedSeeds; }
// For the replay program: a recorded file of inputs (see writeInputs) runs input by input.
bool FUZZ_bIsRecording(const std::string& text) { return text.compare(0, strlen(kInputsHeader), kInputsHeader) == 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

void FUZZ_vReplayRecording(const std::string& text) {
  size_t at = text.find('\n', text.find('\n') + 1) + 1;  // after the two header lines
  while (at > 0 && at < text.size()) {
    char* end = nullptr;
    unsigned long long n = strtoull(text.c_str() + at, &end, 10);
    if (end == text.c_str() + at || *end != '\n') __builtin_trap();
    at = static_cast<size_t>(end - text.c_str()) + 1;
    if (n > text.size() - at) __builtin_trap();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data() + at), static_cast<size_t>(n));
    at += static_cast<size_t>(n) + 1;
  }
}

namespace {

// libFuzzer reads its arguments once this returns, and finds its corpus folders and writes its
// artifacts (crash-..., timeout-...) relative to the working folder: the paths it is given
// are made absolute against the folder the run started in, and its artifacts go there unless
// it was told otherwise.
void keepArgumentPaths(int* argc, char*** argv) {
  if (!argc || !argv || !*argv) return;
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  auto absolute = [](const std::string& path) { return path.empty() || path[0] == '/' ? path : s_origin + "/" + path; };
  bool prefixGiven = false;
  for (int i = 0; i < *argc; ++i) {
    std::string a = (*argv)[i];
    if (i > 0 && !a.empty() && a[0] != '-') {
      a = absolute(a);
    } else {
      for (const char* flag : {"-dict=", "-artifact_prefix=", "-exact_artifact_path="}) {
        const size_t n = strlen(flag);
        if (a.compare(0, n, flag) == 0) a = flag + absolute(a.substr(n));
      }
      prefixGiven = prefixGiven || a.rfind("-artifact_prefix=", 0) == 0;
    }
    texts.push_back(a);
  }
  if (!prefixGiven) texts.push_back("-artifact_prefix=" + s_origin + "/");
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(texts.size());
  *argv = pointers.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* fuzzArgc, char*** fuzzArgv) {
  // Information messages would only slow the run down; errors stay on stderr.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  signal(SIGPIPE, SIG_IGN);
  s_mainThread = std::this_thread::get_id();
  const char* model = getenv("RK_FUZZ_CAMERA_MODEL");
  const int cameraModel = model && strcmp(model, "1") == 0 ? 1 : 0;
  char pattern[] = "/tmp/rk-fuzz-instrument-XXXXXX";
  if (!mkdtemp(pattern)) __builtin_trap();
  const fs::path root = pattern;
  s_root = pattern;
  atexit(removeRoot);
  for (const char* folder : {"config", "data", "log", "temp"}) fs::create_directories(root / folder);
  // What a command writes into the folder it runs in (a focus sweep's raw trace) goes into the
  // root, as in the replay program's own folder, not into the folder the run started in.
  std::error_code unknown;
  s_origin = fs::current_path(unknown).string();
  if (unknown) __builtin_trap();
  keepArgumentPaths(fuzzArgc, fuzzArgv);
  fs::current_path(root);
  s_port = freePort();
  const std::string ini = demoIni(s_port, cameraModel);
  writeText(root / "config/rk200_qv.ini", ini);
  readTravel(ini);
  for (const char* calibration : {"joycal_usb_rm.dat", "joycal_usb_quill.dat"})
    fs::copy_file(fs::path(RK_SOURCE_DIR) / "demo/config" / calibration, root / "config" / calibration);
  setenv("rk200_qv", root.c_str(), 1);
  setenv("RK200_USB_SIM_DIR", (root / "sim").c_str(), 1);
  // DIO triggering runs on the simulated DIO card library.
  if (cameraModel == 1) setenv("RK200_DIO_LIB", DIOSIM_LIB, 1);
  // Camera 3 is the demo's PVCAM camera on the simulated PVCAM library.
  setenv("RK200_PVCAM_LIB", PVCAMSIM_LIB, 1);
  setenv("PVCAMSIM_CONFIG", RK_SOURCE_DIR "/demo/pvcamsim-demo.conf", 1);
  startSimulator(root / "sim");
  s_realStage = getenv("RK_FUZZ_STAGE") && strcmp(getenv("RK_FUZZ_STAGE"), "1") == 0;
  if (s_realStage) {
    // The demo's mechanics behind the stage controller's channels, as tools/demo gives them.
    std::istringstream requests(readText(fs::path(RK_SOURCE_DIR) / "demo/qvsim.requests"));
    for (std::string line; std::getline(requests, line);)
      if (!line.empty() && line[0] != '#') simulatorRequest(line);  // a refusal is a finding
  }

  // Console input has ended: a pipe whose writing end is closed.
  newConsole(false);
  for (int i = 1; fuzzArgc && fuzzArgv && i < *fuzzArgc; ++i)
    if (strncmp((*fuzzArgv)[i], "-timeout=", 9) == 0) s_timeOutSeconds = atof((*fuzzArgv)[i] + 9);

  UTL_vSetClock(scriptedNow, scriptedSleep);
  MAIN_vSetClock(scriptedNow);
  LASER_vSetClock(scriptedNow, scriptedSleep);
  LAMP_vSetClock(scriptedLampNow, scriptedLampSleep);
  PWX2_vSetSleep(scriptedSleep);
  if (cameraModel == 1) PVCamSetDioOps(&kDioWaitingForInterrupt);
  // A target that reaches a motor's wire although no number or beyond its travel.
  TM_vSetWireViolationHook(motorWireCheck);

  // -nq: the stage initialises without the console's question, which input that has ended
  // would answer "no".
  char program[] = "rk200_qv_tavi102", emulate[] = "-e", noPause[] = "-nopw", noQuestions[] = "-nq";
  char* argv[] = {program, noPause, noQuestions, emulate, nullptr};
  // Without -e the stage goes through the stage controller library to the simulator.
  const int argCount = s_realStage ? 3 : 4;
  int exitCode = 0;
  s_line = "(start-up)";
  if (UTL_iOpenLog() != 0 || IN_iParseOptions(argCount, argv, &exitCode) != 0 || IN_iReadConfiguration() != 0 ||
      IN_iInitializeComponents() != 0) {
    fprintf(stderr, "fuzz_instrument: the instrument did not start\n");
    __builtin_trap();
  }
  IN_vStampStartTime();
  loadCameraKnobs();
  // The start-up's searches for the travel ends drive past them on purpose (their coarse
  // moves); anything else it sends beyond the travel is a finding, and so is a device it
  // could not set up.
  checkWire();
  checkStartUp();
  std::thread(readClient).detach();
  connectClient();
  // The lasers are on and their warm-up is over, as the seeds expect them.
  for (int n = 0; n < g_LaserCount; ++n)
    if (LASER_iSetPower(n, g_Lasers[n].powerPct) != 0) fprintf(stderr, "fuzz_instrument: laser %d does not switch on\n", n + 1);
  scriptedSleep(120);
  for (int round = 0; round < 100; ++round) {
    bool ready = true;
    for (int n = 0; n < g_LaserCount; ++n) ready = ready && g_Lasers[n].status == LASER_READY;
    if (ready) break;
    scriptedSleep(5);
    UTL_vPeriodicTasks();
  }
  idlePass();
  takeBaseline();
  loadKnownLeftBehind();
  resetStatusReport();
  g_LogLevel = 0;
  // A libFuzzer run keeps every input for its findings; a replay has them in its files.
  s_recording = !getenv("RK_FUZZ_REPLAY");
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(writeInputs);
  return 0;
}

namespace {

// The input's commands from at, with its set-up, from the instrument every input starts from
// and back to it.
void runInput(const uint8_t* data, size_t size, size_t at, const std::string& setUp) {
  s_setUpText = setUp;
  if (getenv("RK_FUZZ_SHOW")) fprintf(stderr, "fuzz_instrument: the input's set-up: %s\n", s_setUpText.c_str());
  s_continuous.clear();
  s_licence = LeftBehindLicence{};
  s_licence.moving = g_SyncMode == 0;
  s_exposureFailed = false;
  for (LeftPast& left : s_leftPast) left = LeftPast{};
  applySetUp(s_setUp);
  const char* text = reinterpret_cast<const char*>(data);
  for (int n = 0; n < kMaxCommands && at < size; ++n) {
    const void* semicolon = memchr(text + at, ';', size - at);
    size_t end = semicolon ? static_cast<size_t>(static_cast<const char*>(semicolon) - text) + 1 : size;
    runCommand(text + at, end - at, n);
    at = end;
  }
  endConsole();
  checkLeftBehind();
  // The next input starts from the instrument this one started from.
  restoreInstrument();
  resetStatusReport();
  s_setUpText.clear();
  s_lightBefore = lightOn();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  recordInput(data, size);
  s_inputBytes.assign(reinterpret_cast<const char*>(data), size);
  s_inputStart = RealClock::now().time_since_epoch().count();
  s_timeOutRecorded = false;
  s_inputRunning = true;
  // The set-up follows the input's bytes, so that a replay makes the same one.
  size_t at = 0;
  s_setUp = readSetUp(data, size, &at);
  // A failure of one drawn call: the input runs first without it, counting the calls each
  // command makes of its function; a finding there names the set-up it ran with.
  if (s_setUp.callDrawn && s_pvcamFail) {
    SetUp without = s_setUp;
    without.fault = nullptr;
    memset(s_callsMade, 0, sizeof s_callsMade);
    s_counting = true;
    runInput(data, size, at, setUpText(without));
    s_counting = false;
  }
  runInput(data, size, at, setUpText(s_setUp));
  s_inputRunning = false;
  if (s_timeOutRecorded) {
    // It ended after all: the recording made for a time-out is no finding.
    unlink(recordingPath().c_str());
  }
  return 0;
}
