// The DIO trigger card over the simulated card library, and without a library.
#include "illumination/pcidio.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "tests/controller/core_fixture.h"
#include "tests/diosim/diosim.h"
#include "tests/support/wait_scale.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using Strings = std::vector<std::string>;

// A control function of the simulated library, found in the library the module loads.
template <class F>
F simFunction(const char* name) {
  // These tests drive the PCI DIO module through initialisation, trigger pulses, interrupt
  // installation and removal and close, plus the PCIDIO_TEST and PCIDIO_TRIGGER commands, with the
  // module loading the simulated card library named by RK200_DIO_LIB. The test opens the same
  // library with dlopen and calls its diosim_ functions to reset it, configure boards, inject a
  // failing status, fire interrupts and read a transcript with one line per driver call. DioCard
  // points the variable at the library and resets the simulation around each test; DioCommands
  // wires the trigger output to the interrupt input so a pulse raises an interrupt. The handle is
  // static, so the library is opened once and reused for every lookup.
  static void* library = dlopen(DIOSIM_LIB, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error(std::string("cannot load ") + DIOSIM_LIB);
  void* p = dlsym(library, name);
  if (!p) throw std::runtime_error(std::string("missing ") + name);
  return reinterpret_cast<F>(p);
}
// decltype(&name) takes the function pointer type from the declaration in diosim.h, and #name
// gives the symbol to look up.
#define SIM(name) (simFunction<decltype(&name)>(#name))

Strings transcript() {
  // A first call with no buffer returns the transcript length; one more byte leaves room for the
  // terminator.
  std::string text(SIM(diosim_transcript)(nullptr, 0) + 1, '\0');
  SIM(diosim_transcript)(text.data(), text.size());
  Strings lines;
  // Splits on '\n'; anything after the last newline, such as the terminator, is not a line.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

// The default simulated card gives these calls: driver init, info for board 0, port 3 set to
// output, port 2 configured, then two event callbacks.
const Strings kInitialized{"dio_driver_init",
                           "dio_get_card_info 0",
                           "dio_config_port 0 3 1",
                           "dio_config_port 0 2 0",
                           "dio_set_event_callback 0 5 1 0",
                           "dio_set_event_callback 0 9 2 0"};

class DioCard : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RK200_DIO_LIB", DIOSIM_LIB, 1);
    SIM(diosim_reset)();
    // The interrupt flag lives in the module and outlasts a test, so it is cleared each time.
    PCIDIO_iSetIrqFlag(0);
  }
  void TearDown() override {
    SIM(diosim_reset)();
    unsetenv("RK200_DIO_LIB");
  }
  // Calls f with the console output captured into out.
  template <class F>
  int printed(F f) {
    CaptureStdout();
    int r = f();
    out = GetCapturedStdout();
    return r;
  }
  std::string out;
};

TEST_F(DioCard, WithoutADriverLibraryTheCardIsAbsent) {
  // Covers both an empty library path and one that does not load.
  for (const char* path : {"", "/nonexistent/libdio.so"}) {
    setenv("RK200_DIO_LIB", path, 1);
    EXPECT_EQ(printed(PCIDIO_Initialize), 1) << path;
    const std::string error = "Driver Initialization Error !!! PIO Card Error: 1";
    size_t at = out.find(error);
    EXPECT_NE(at, std::string::npos) << out;
    // The error is the last thing printed on a failed initialisation.
    EXPECT_EQ(out.size(), at + error.size()) << "nothing follows: " << out;
    // A library that was named and did not load is named too.
    EXPECT_EQ(out.find("unable to load the DIO card library /nonexistent/libdio.so") != std::string::npos, *path != 0);
    // Closing with no library loaded returns 0 and prints nothing.
    EXPECT_EQ(printed(PCIDIO_iClose), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(printed([] { return PCIDIO_Trigger(0); }), 1);
    EXPECT_EQ(out, "PCIDIO_Trigger: Failed to set output high.\n");
    EXPECT_EQ(printed([] { return PCIDIO_InstallIRQ(0); }), 1);
    EXPECT_EQ(out, "PCIDIO_InstallIRQ: Failed to install irq (status=1)!\n");
    EXPECT_EQ(printed(PCIDIO_iRemoveIRQ), 1);
    EXPECT_EQ(out, "PCIDIO_InstallIRQ: Failed remove irq (status=1)!\n");
  }
  // No call reached the simulated driver in either case.
  EXPECT_EQ(transcript(), Strings{});
}

TEST_F(DioCard, InitialisationSetsThePortsAndTheCallbacks) {
  EXPECT_EQ(printed(PCIDIO_Initialize), 0);
  EXPECT_EQ(out, "Initializing PCI-DIO....(PCI-DIO48 (sim))\n");
  EXPECT_EQ(transcript(), kInitialized);

  struct Case {
    int boards;
    int portField;
    const char* name;
    const char* printedName;
    Strings calls;
  };
  const Case cases[] = {
      // No port field: straight to the callbacks; the last board's name is printed.
      {2, 0, "PIO-D24", "PIO-D24",
       {"dio_driver_init", "dio_get_card_info 0", "dio_get_card_info 1", "dio_set_event_callback 0 5 1 0",
        "dio_set_event_callback 0 9 2 0"}},
      // A name that fills its field has no terminator of its own.
      {1, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRST", kInitialized},
      // No boards: the default name and no port field to read.
      {0, 1, "x", "Unknown Device",
       {"dio_driver_init", "dio_set_event_callback 0 5 1 0", "dio_set_event_callback 0 9 2 0"}},
  };
  for (const Case& c : cases) {
    SIM(diosim_reset)();
    SIM(diosim_configure)(c.boards, c.portField, c.name);
    EXPECT_EQ(printed(PCIDIO_Initialize), 0) << c.name;
    EXPECT_EQ(out, std::string("Initializing PCI-DIO....(") + c.printedName + ")\n");
    EXPECT_EQ(transcript(), c.calls) << c.name;
  }
}

TEST_F(DioCard, ADriverReportingMoreBoardsThanTheRecordsHoldIsHeldTo32) {
  SIM(diosim_configure)(40, 1, "PIO-D96");
  EXPECT_EQ(printed(PCIDIO_Initialize), 0);
  Strings calls = transcript();
  // One init, 32 board info calls and four setup calls; index 32 is the last info call, for board
  // 31.
  ASSERT_EQ(calls.size(), 1u + 32 + 4);
  EXPECT_EQ(calls[32], "dio_get_card_info 31");
}

TEST_F(DioCard, InitialisationStopsAtTheFirstFailure) {
  struct Case {
    const char* function;
    const char* message;
    size_t calls;
  };
  // Initialisation returns the failing status 7, and the call counts show where it stopped: the
  // first call, the first port setting (third call) and the first callback (fifth call).
  const Case cases[] = {
      {"dio_driver_init", "Driver Initialization Error !!! PIO Card Error: 7", 1},
      {"dio_config_port", "PCIDIO_Initialize: failed to set DIO port 3 mode to output.", 3},
      {"dio_set_event_callback", "Initializing PCI-DIO....(PCI-DIO48 (sim))\n"
                                 "PCIDIO_InstallIRQ: Failed to set event callback (status=7)!\n",
       5},
  };
  for (const Case& c : cases) {
    SIM(diosim_reset)();
    SIM(diosim_fail)(c.function, 7);
    EXPECT_EQ(printed(PCIDIO_Initialize), 7) << c.function;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(transcript().size(), c.calls) << c.function;
  }
}

TEST_F(DioCard, APulseWritesHighThenLow) {
  ASSERT_EQ(printed(PCIDIO_Initialize), 0);
  // Restarts the transcript so only the pulses are listed.
  SIM(diosim_reset)();
  EXPECT_EQ(PCIDIO_Trigger(0), 0);
  EXPECT_EQ(PCIDIO_Trigger(2), 0);
  // Triggers 0 and 2 both pulse port 3.
  EXPECT_EQ(transcript(), (Strings{"dio_write_port 0 3 1", "dio_write_port 0 3 0", "dio_write_port 0 3 1",
                                   "dio_write_port 0 3 0"}));
  // A failed high write ends the pulse.
  SIM(diosim_reset)();
  SIM(diosim_fail)("dio_write_port", 3);
  EXPECT_EQ(printed([] { return PCIDIO_Trigger(0); }), 1);
  EXPECT_EQ(out, "PCIDIO_Trigger: Failed to set output high.\n");
  EXPECT_EQ(transcript().size(), 1u);
  // The injected failure affects one call only, so the next pulse succeeds.
  EXPECT_EQ(PCIDIO_Trigger(0), 0);
}

TEST_F(DioCard, InterruptsSetTheFlagFromTheDriversThread) {
  ASSERT_EQ(printed(PCIDIO_Initialize), 0);
  // With no interrupt installed, firing reaches no handler.
  EXPECT_EQ(SIM(diosim_fire)(), 0);  // nothing installed yet
  EXPECT_EQ(PCIDIO_InstallIRQ(0), 0);
  EXPECT_EQ(PCIDIO_InstallIRQ(5), 0);
  // The transcript below shows 0 installing source 2 and 5 installing source 1.
  EXPECT_EQ(PCIDIO_InstallIRQ(0), 0);
  EXPECT_EQ(PCIDIO_iGetIrqFlag(), 0);
  ASSERT_EQ(SIM(diosim_fire)(), 1);
  auto t0 = std::chrono::steady_clock::now();
  // The callback runs on the simulated driver's thread, so the flag is polled for up to a scaled
  // two seconds.
  while (PCIDIO_iGetIrqFlag() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(rktest::scaled(2)))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(PCIDIO_iGetIrqFlag(), 1);
  // Waits for the driver's thread to end before the flag is changed here.
  SIM(diosim_join)();
  EXPECT_EQ(PCIDIO_iSetIrqFlag(0), 0);
  EXPECT_EQ(PCIDIO_iSetIrqFlag(7), 1);
  // A flag set to 7 reads back as 1.
  EXPECT_EQ(PCIDIO_iGetIrqFlag(), 1);
  EXPECT_EQ(PCIDIO_iRemoveIRQ(), 0);
  EXPECT_EQ(SIM(diosim_fire)(), 0);
  Strings calls = transcript();
  // The first six calls are those of initialisation.
  EXPECT_EQ(Strings(calls.begin() + 6, calls.end()),
            (Strings{"dio_install_irq 0 2", "dio_install_irq 0 1", "dio_install_irq 0 2", "dio_remove_irq 0"}));

  SIM(diosim_fail)("dio_install_irq", 4);
  EXPECT_EQ(printed([] { return PCIDIO_InstallIRQ(1); }), 4);
  EXPECT_EQ(out, "PCIDIO_InstallIRQ: Failed to install irq (status=4)!\n");
  SIM(diosim_fail)("dio_remove_irq", 5);
  EXPECT_EQ(printed(PCIDIO_iRemoveIRQ), 5);
  EXPECT_EQ(out, "PCIDIO_InstallIRQ: Failed remove irq (status=5)!\n");
}

TEST_F(DioCard, CloseReleasesTheBoardAndClosesTheDriver) {
  // Also when the card was never initialised.
  EXPECT_EQ(PCIDIO_iClose(), 0);
  // Board 0 is released and the driver closed even without an initialisation.
  EXPECT_EQ(transcript(), (Strings{"dio_release_board 0 0", "dio_driver_close"}));
  SIM(diosim_fail)("dio_driver_close", 6);
  // Close returns the driver's failing status.
  EXPECT_EQ(PCIDIO_iClose(), 6);
}

// The service commands over the card, its trigger output wired to its interrupt input.
class DioCommands : public DioCard {
 protected:
  void SetUp() override {
    DioCard::SetUp();
    SIM(diosim_wire)(1);
    ASSERT_EQ(printed(PCIDIO_Initialize), 0);
    // Marks where the transcript stood after initialisation, so calls() lists only what each
    // command did.
    start_ = transcript().size();
  }
  // The reply as the client reads it, and the driver calls it made.
  std::string reply(const std::string& command) {
    rktest::runCommand(command);
    SIM(diosim_join)();
    // A "!" before the text marks an error status.
    return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
  }
  Strings calls() {
    Strings all = transcript();
    Strings since(all.begin() + static_cast<long>(start_), all.end());
    // The next calls() starts where this one ended.
    start_ = all.size();
    return since;
  }

 private:
  size_t start_ = 0;
};

TEST_F(DioCommands, TestSeesThePulsesInterruptAndRemovesIt) {
  EXPECT_EQ(reply("PCIDIO_TEST,1;"), "Interrupt flag: 1\n");
  // The test installs the interrupt, pulses the output, reports the flag and removes the
  // interrupt.
  EXPECT_EQ(calls(), (Strings{"dio_install_irq 0 1", "dio_write_port 0 3 1", "dio_write_port 0 3 0", "dio_remove_irq 0"}));
  // The flag reads 0 once the test command is done.
  EXPECT_EQ(PCIDIO_iGetIrqFlag(), 0);
  // Without the wire nothing interrupts; interrupt 2 is source 2.
  SIM(diosim_wire)(0);
  EXPECT_EQ(reply("PCIDIO_TEST,2;"), "Interrupt flag: 0\n");
  EXPECT_EQ(calls(), (Strings{"dio_install_irq 0 2", "dio_write_port 0 3 1", "dio_write_port 0 3 0", "dio_remove_irq 0"}));
}

TEST_F(DioCommands, RefusalsAndFailures) {
  EXPECT_EQ(reply("PCIDIO_TEST;"), "!SNYTAX ERROR: use PCIDIO_TEST,interrupt num\n");
  EXPECT_EQ(reply("PCIDIO_TEST,3;"), "!PCIDIO_TEST: 3 is an invalid interrupt (use 1 or 2).\n");
  // Trigger numbers run from 0 to 60000.
  EXPECT_EQ(reply("PCIDIO_TRIGGER,60001;"), "!PCIDIO_TRIGGER: 60001 is an invalid (use 0-60000).\n");
  // None of the refusals reached the driver.
  EXPECT_EQ(calls(), Strings{});
  SIM(diosim_fail)("dio_install_irq", 5);
  EXPECT_EQ(reply("PCIDIO_TEST,1;"), "!PCIDIO_TEST: Failed to install irq 1.\n");
  EXPECT_EQ(calls(), Strings{"dio_install_irq 0 1"});
  // A pulse that fails leaves the interrupt installed.
  SIM(diosim_fail)("dio_write_port", 3);
  EXPECT_EQ(reply("PCIDIO_TEST,2;"), "!PCIDIO_TEST: Failed to send pulse.\n");
  // The pulse stops after the failed high write and no removal follows.
  EXPECT_EQ(calls(), (Strings{"dio_install_irq 0 2", "dio_write_port 0 3 1"}));
  EXPECT_EQ(reply("PCIDIO_TRIGGER,0;"), "");
  EXPECT_EQ(calls(), (Strings{"dio_write_port 0 3 1", "dio_write_port 0 3 0"}));
  SIM(diosim_fail)("dio_write_port", 3);
  // A failed trigger returns the error status with empty text.
  EXPECT_EQ(reply("PCIDIO_TRIGGER,5;"), "!");
}

}  // namespace
