// The light engine in this process: its frames on a pseudo-terminal played by the test,
// the configuration reader, open, close and reset, and (with qvsim's IO board) the channel
// selection and trigger link.
#include "illumination/lcle.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "controller/tty.h"
#include "illumination/mic.h"
#include "tests/illumination/qvio_fixture.h"
#include "tests/support/ini_root.h"
#include "tests/support/pty_pair.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Strings = std::vector<std::string>;

// Builds a byte string from integer values, each cast to char, so frames can be written as lists
// and compared byte for byte with what the pseudo-terminal read returns.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// An open sends kInit and then the all-off frame; a close sends the all-off frame and then kClose;
// a reset sends both in close-then-open order, as the reset test below expects.
const std::string kInit = bytes({0x57, 0x02, 0xFF, 0x50, 0x57, 0x03, 0xAB, 0x50});
const std::string kClose = bytes({0x4F, 0x7F, 0x50, 0x57, 0x02, 0x55, 0x50, 0x57, 0x03, 0x55, 0x50});

// Control Channel 1 ties the engine to COM1, which the tests map to the pty. ttlPort defaults to
// 0; the board fixture passes 1, which the open on that board rewrites to 0.
std::string engineSection(int type, int ttlPort = 0) {
  return "[Solid State Illumination]\nType = " + std::to_string(type) +
         "\nControl Channel = 1\nTTL Port = " + std::to_string(ttlPort) + "\nOpen Delay = 0\n";
}

// The engine on COM1, a pseudo-terminal; no IO board.
class LightEngine : public ::testing::Test {
 protected:
  // Reads an empty ini after resetting the ports, so both readers return 0 and the next test
  // starts with no engine available, as the empty-section reader case shows.
  void TearDown() override {
    TTY_iInit();
    rktest::writeProcessIni("");
    EXPECT_EQ(MIC_iReadConfig(), 0);
    EXPECT_EQ(LCLE_iReadConfig(), 0);
  }
  // Reads the section and opens the engine: the open's result (its frames are taken).
  int open(const std::string& section) {
    // COM1 is mapped to the pty's slave path, so every frame the engine writes arrives on the side
    // that received() reads.
    rktest::writeProcessIni("[Serial Ports]\nCOM1 = " + pty.slavePath() + "\n" + section);
    EXPECT_EQ(MIC_iReadConfig(), 0);
    TTY_iInit();
    CaptureStdout();
    // A failing reader's code is returned and the open is never tried; otherwise the open's own
    // result is returned.
    int r = LCLE_iReadConfig();
    r = r != 0 ? r : LCLE_iOpen();
    // The captured log of read and open is kept in out for tests that check its lines, such as the
    // not-available message.
    out = GetCapturedStdout();
    // Drains the open's frames, so a test's next received() holds only frames caused by its own
    // calls.
    received();
    return r;
  }
  // What the engine has received since the last look.
  std::string received(int timeoutMs = 200) { return pty.read(4096, timeoutMs); }

  rktest::PtyPair pty;
  std::string out;
};

// Does the read and open by hand rather than through open(), so the frames the open itself sends
// can still be checked.
TEST_F(LightEngine, OpensOn9600N1AndTakesRemoteControl) {
  rktest::writeProcessIni("[Serial Ports]\nCOM1 = " + pty.slavePath() + "\n" + engineSection(3));
  TTY_iInit();
  CaptureStdout();
  ASSERT_EQ(LCLE_iReadConfig(), 0);
  ASSERT_EQ(LCLE_iOpen(), 0);
  std::string text = GetCapturedStdout();
  // No channel is switched on by the open, so after kInit only the all-off frame arrives.
  EXPECT_EQ(received(), kInit + bytes({0x4F, 0x7F, 0x50}));
  // The line settings read back from the pty confirm the 9600 baud, one stop bit and no xon/xoff
  // that the log reports as 9600N1N.
  SimLineSettings line = pty.settings();
  EXPECT_EQ(line.baud, 9600u);
  EXPECT_EQ(line.stopBits, 1);
  EXPECT_FALSE(line.xonxoff);
  for (const char* expected :
       {"Reading Lumencor Solid State Illumination configuration...\n", " - Comm port 1 (9600N1N)\n",
        "Initializing Lumencor Solid State Illumination...\n", " - opened serial port.\n",
        " - issued remote device control commands.\n", " - Completed Lumencor Solid State Illumination (0).\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << text;
  EXPECT_EQ(LCLE_iIsAvailable(), 1);
  // The reader leaves activeChannel at -1, so right after the open no channel is active.
  EXPECT_EQ(LCLE_iIsChannelActive(), 0);

  // Closing: all off, the close frames, the port closed (a second close sends nothing).
  EXPECT_EQ(LCLE_iClose(), 0);
  EXPECT_EQ(received(), bytes({0x4F, 0x7F, 0x50}) + kClose);
  // The second close's log is captured and dropped; only its 0 result and the empty read are
  // checked.
  CaptureStderr();
  EXPECT_EQ(LCLE_iClose(), 0);
  GetCapturedStderr();
  EXPECT_EQ(received(), "");
}

// Each case opens a fresh engine of its type and compares the exact frames sent by one call. For
// -1 (all channels), type 3 sends two frames and type 1 sends one. Intensity 1.5 carries the same
// level bytes as 1.0, and -3 the same as 0.005, so values outside 0 to 1 are clamped. Type 6
// enabling channel 4 sends a different frame from type 3.
TEST_F(LightEngine, FramesForEachModel) {
  struct Case {
    const char* what;
    int type;
    std::function<int()> call;
    std::string frames;
  };
  const Case cases[] = {
      {"0.005 to all", 3, [] { return LCLE_iSetChannelIntensity(-1, 0.005); },
       bytes({0x53, 0x18, 0x03, 0x0F, 0xFF, 0xF0, 0x50, 0x53, 0x1A, 0x03, 0x03, 0xFF, 0xF0, 0x50})},
      {"0.5 to channel 2", 3, [] { return LCLE_iSetChannelIntensity(2, 0.5); },
       bytes({0x53, 0x18, 0x03, 0x02, 0xF7, 0xF0, 0x50})},
      {"1.0 to channel 5", 3, [] { return LCLE_iSetChannelIntensity(5, 1.0); },
       bytes({0x53, 0x1A, 0x03, 0x02, 0xF0, 0x00, 0x50})},
      {"1.5 is full brightness", 3, [] { return LCLE_iSetChannelIntensity(-1, 1.5); },
       bytes({0x53, 0x18, 0x03, 0x0F, 0xF0, 0x00, 0x50, 0x53, 0x1A, 0x03, 0x03, 0xF0, 0x00, 0x50})},
      {"below zero is darkest", 3, [] { return LCLE_iSetChannelIntensity(0, -3); },
       bytes({0x53, 0x18, 0x03, 0x08, 0xFF, 0xF0, 0x50})},
      {"four channels: one frame for all", 1, [] { return LCLE_iSetChannelIntensity(-1, 0.5); },
       bytes({0x53, 0x18, 0x03, 0x0F, 0xF7, 0xF0, 0x50})},
      {"channel 2 on", 3, [] { return LCLE_iEnableChannel(2); }, bytes({0x4F, 0x7B, 0x50})},
      {"channel 4 on", 3, [] { return LCLE_iEnableChannel(4); }, bytes({0x4F, 0x6F, 0x50})},
      {"type 6 channel 4 on", 6, [] { return LCLE_iEnableChannel(4); }, bytes({0x4F, 0x6D, 0x50})},
      {"four channels: channel 3 on", 1, [] { return LCLE_iEnableChannel(3); }, bytes({0x4F, 0x57, 0x50})},
      {"four channels: all off", 1, [] { return LCLE_iAllOff(); }, bytes({0x4F, 0x5F, 0x50})},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(open(engineSection(c.type)), 0) << c.what;
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(received(), c.frames) << c.what;
    // Resets the ports after each case, so the next open() in the loop starts on a closed port.
    TTY_iInit();
  }
}

// Each refused call must return 1 and log its error. The checks after the loop prove that no frame
// went out and that the engine is not on.
TEST_F(LightEngine, RefusesWhatItCannotSendAndSendsNothing) {
  ASSERT_EQ(open(engineSection(3)), 0);
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The "(7)" in the messages matches the seven channels the reader gives type 3, so 7 is refused.
  // -2 is refused for intensity while -1 means all channels there; EnableChannel refuses -1.
  // Shutter(1) with no channel selected returns -1, which its lambda maps to 1 to fit the loop's
  // check.
  const Case cases[] = {
      {"intensity channel 7", [] { return LCLE_iSetChannelIntensity(7, 0.5); },
       "LCLE_iSetChannelIntensity: Requested channel 7 is invalid (7).\n"},
      {"intensity channel -2", [] { return LCLE_iSetChannelIntensity(-2, 0.5); },
       "LCLE_iSetChannelIntensity: Requested channel -2 is invalid (7).\n"},
      {"intensity NaN", [nan] { return LCLE_iSetChannelIntensity(1, nan); }, "is not a number"},
      {"intensity infinite", [inf] { return LCLE_iSetChannelIntensity(-1, inf); }, "is not a number"},
      {"channel 7 on", [] { return LCLE_iEnableChannel(7); },
       "LCLE_iEnableChannel: requested channel 7 is invalid (7).\n"},
      {"channel -1 on", [] { return LCLE_iEnableChannel(-1); }, "requested channel -1 is invalid"},
      {"no channel selected to open", [] { return LCLE_iShutter(1) == -1 ? 1 : 0; }, "requested channel -1 is invalid"},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    EXPECT_EQ(c.call(), 1) << c.what;
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
  }
  EXPECT_EQ(received(), "");
  EXPECT_EQ(LCLE_iIsOn(), 0);
}

// open("") writes only the serial ports section, so no engine is configured; the read and open
// still complete with 0.
TEST_F(LightEngine, WithoutAnEngineNothingGoesToThePort) {
  // COM1 is open for someone else; the engine must not write into it.
  ASSERT_EQ(open(""), 0);
  EXPECT_NE(out.find("Lumencor light engine is not available...[OK]\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" - Completed Lumencor Solid State Illumination (0).\n"), std::string::npos) << out;
  // Opening port 0 through the TTY layer stands for another user of COM1, so any stray engine
  // write would show up in received().
  ASSERT_EQ(TTY_iOpenPort(0, 9600, 8, TTY_PARITY_NONE, 1, 0), 0);
  CaptureStderr();
  // Every refused call has its own return value. AllOff gives 1, Shutter -1 and the intensity call
  // 1. Close, ResetComm and stepping down as light source give 0, while becoming the light source
  // gives -1.
  EXPECT_EQ(LCLE_iAllOff(), 1);
  EXPECT_EQ(LCLE_iShutter(0), -1);
  EXPECT_EQ(LCLE_iSetChannelIntensity(-1, 0.5), 1);
  EXPECT_EQ(LCLE_iClose(), 0);
  EXPECT_EQ(LCLE_iResetComm(), 0);
  EXPECT_EQ(LCLE_iSetActiveLightSource(0), 0);
  EXPECT_EQ(LCLE_iSetActiveLightSource(1), -1);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("The Lumencor Light Engine has not been configured on this system.\n"), std::string::npos);
  EXPECT_NE(err.find("LCLE_iSetActiveLightSource: error, SSI not currently available!\n"), std::string::npos);
  EXPECT_EQ(received(), "");
}

// A reset on type 3 sends the close and open sequences and leaves the engine off, even though
// channel 1 was on before.
TEST_F(LightEngine, ResetClosesAndOpensAgainAndType6GetsItsIntensityBack) {
  ASSERT_EQ(open(engineSection(3)), 0);
  EXPECT_EQ(LCLE_iEnableChannel(1), 0);
  received();
  CaptureStdout();
  EXPECT_EQ(LCLE_iResetComm(), 0);
  GetCapturedStdout();
  const std::string off = bytes({0x4F, 0x7F, 0x50});
  EXPECT_EQ(received(), off + kClose + kInit + off);
  EXPECT_EQ(LCLE_iIsOn(), 0);
  TTY_iInit();

  ASSERT_EQ(open(engineSection(6)), 0);
  EXPECT_EQ(LCLE_iSetChannelIntensity(3, 0.5), 0);
  received();
  CaptureStdout();
  EXPECT_EQ(LCLE_iResetComm(), 0);
  GetCapturedStdout();
  // On type 6 the 0.5 set on channel 3 comes back after the reset as the two all-channel frames.
  // Their level bytes match the type 1 all-channel 0.5 frame.
  EXPECT_EQ(received(),
            off + kClose + kInit + off +
                bytes({0x53, 0x18, 0x03, 0x0F, 0xF7, 0xF0, 0x50, 0x53, 0x1A, 0x03, 0x03, 0xF7, 0xF0, 0x50}));
  TTY_iInit();  // the port is gone: reopening fails
  // COM1 now points at a path that does not exist, so the reset's reopen fails and returns -1 with
  // its error.
  rktest::writeProcessIni("[Serial Ports]\nCOM1 = /nonexistent/tty\n" + engineSection(3));
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(LCLE_iResetComm(), -1);
  GetCapturedStdout();
  EXPECT_NE(GetCapturedStderr().find("LCLE_iResetComm: Unable to reopen SSI device.\n"), std::string::npos);
}

// Reads each section with no fixture. channels -1 means the count is not checked; types 3 and 5
// get 7 and type 2 gets 4. A missing Control Channel or TTL Port, or TTL Port 2, makes the read
// return 1 while the engine still counts as available. Each read leaves activeChannel at -1.
TEST(LightEngineReader, ChecksTheSection) {
  struct Case {
    std::string section;
    int result;
    int available;
    int channels;
    const char* logged;
  };
  const Case cases[] = {
      {"", 0, 0, -1, "Lumencor light engine is not available...[OK]\n"},
      {"[Solid State Illumination]\nType = 0\n", 0, 0, -1, "Lumencor light engine is not configured...[OK]\n"},
      {"[Solid State Illumination]\nType = 5\nControl Channel = 3\nTTL Port = 1\n", 0, 1, 7,
       " - Comm port 3 (9600N1N)\n"},
      {"[Solid State Illumination]\nType = 2\nControl Channel = 2\nTTL Port = 0\n", 0, 1, 4,
       " - Comm port 2 (9600N1N)\n"},
      {"[Solid State Illumination]\nType = 3\nTTL Port = 0\n", 1, 1, 7,
       " - Unable to determine Lumencor unit communication channel.\n"},
      {"[Solid State Illumination]\nType = 3\nControl Channel = 1\n", 1, 1, 7,
       " - Unable to determine RK/MIC TTL connection port.\n"},
      {"[Solid State Illumination]\nType = 3\nControl Channel = 1\nTTL Port = 2\n", 1, 1, 7,
       " - Requested light engine TTL connection port 2 is not valid.\n"},
  };
  for (const Case& c : cases) {
    rktest::writeProcessIni(c.section);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(LCLE_iReadConfig(), c.result) << c.section;
    std::string text = GetCapturedStdout() + GetCapturedStderr();
    EXPECT_NE(text.find(c.logged), std::string::npos) << c.section << text;
    EXPECT_EQ(LCLE_iIsAvailable(), c.available) << c.section;
    if (c.channels > 0) {
      EXPECT_EQ(g_LightEngineConfig.channelCount, c.channels) << c.section;
    }
    EXPECT_EQ(g_LightEngineConfig.activeChannel, -1);
  }
  // This test has no TearDown, so it reads an empty ini itself to leave no engine configured.
  rktest::writeProcessIni("");
  EXPECT_EQ(LCLE_iReadConfig(), 0);
}

// ---- with the IO board ----

class LightEngineOnBoard : public rktest::QvioBoardTest {
 protected:
  void SetUp() override {
    // The board runs with Chassis Model 4 and the engine with TTL Port 1, the value the open
    // corrects.
    openBoard("[MIC]\nChassis Model = 4\n[Serial Ports]\nCOM1 = " + pty.slavePath() + "\n" + engineSection(3, 1));
    ASSERT_EQ(MIC_iReadConfig(), 0);
    TTY_iInit();
    CaptureStdout();
    ASSERT_EQ(LCLE_iReadConfig(), 0);
    ASSERT_EQ(LCLE_iOpen(), 0);
    out = GetCapturedStdout();
    // The open's frames are drained, and mark() makes the next sent() list only board commands
    // from the test's own calls.
    pty.read(4096, 200);
    mark();
  }
  void TearDown() override {
    // Same reset as the serial fixture, done before the board fixture's own TearDown runs.
    TTY_iInit();
    rktest::writeProcessIni("");
    EXPECT_EQ(MIC_iReadConfig(), 0);
    EXPECT_EQ(LCLE_iReadConfig(), 0);
    QvioBoardTest::TearDown();
  }
  std::string received() { return pty.read(4096, 200); }

  rktest::PtyPair pty;
  std::string out;
};

TEST_F(LightEngineOnBoard, TheBoardCorrectsTheTtlPort) {
  EXPECT_NE(out.find("LCLE_iOpen: WARNING - correcting invalid SSI TTL port for USB IO.\n"), std::string::npos) << out;
  // The warning is logged during SetUp's open, which is why it is looked for in out.
  EXPECT_EQ(g_LightEngineConfig.ttlPort, 0);
}

TEST_F(LightEngineOnBoard, BecomingTheLightSourceSelectsAChannelAndItsTtlLine) {
  LCLE_vSetTtlSelect(1);
  CaptureStdout();
  EXPECT_EQ(LCLE_iSetActiveLightSource(1), 0);
  EXPECT_NE(GetCapturedStdout().find("  - Setting SSI active.\n"), std::string::npos);
  EXPECT_EQ(LCLE_iIsChannelActive(), 1);
  EXPECT_EQ(g_LightEngineConfig.activeChannel, 0);
  // Becoming the light source selects channel 0 and sends exactly one board command; sent() counts
  // from the previous call onward.
  EXPECT_EQ(sent(), Strings{"wrb(2,4,0)"});

  // Following the triggers: every SSI line released, the selected one linked; a channel
  // that is on moves to the new one.
  EXPECT_EQ(LCLE_iShutter(1), 0);
  // Opening the shutter sends one frame for the selected channel 0.
  EXPECT_EQ(received(), bytes({0x4F, 0x7E, 0x50}));
  EXPECT_EQ(LCLE_iEnableAutoTrigger(), 0);
  Strings link;
  // Enabling auto trigger writes 1 to registers 43 through 49, seven writes matching the engine's
  // seven channels, then links channel 0. The engine gets the all-off frame and channel 0's frame
  // again.
  for (int r = 43; r <= 49; ++r) link.push_back("wreg(" + std::to_string(r) + ",1)");
  link.push_back("ssi(0, 7)");
  EXPECT_EQ(sent(), link);
  EXPECT_EQ(received(), bytes({0x4F, 0x7F, 0x50, 0x4F, 0x7E, 0x50}));
  EXPECT_EQ(LCLE_iSetActiveChannel(3), 0);
  // Moving to channel 3 repeats the seven release writes and links 3 instead. Because a channel
  // was on, the serial side shows all-off and then channel 3's frame.
  link.back() = "ssi(3, 7)";
  EXPECT_EQ(sent(), link);
  EXPECT_EQ(received(), bytes({0x4F, 0x7F, 0x50, 0x4F, 0x77, 0x50}));
  CaptureStderr();
  // Channel 7 is outside the seven channels, so the call returns -1 and activeChannel stays 3.
  EXPECT_EQ(LCLE_iSetActiveChannel(7), -1);
  EXPECT_NE(GetCapturedStderr().find("requested channel 7 is not valid"), std::string::npos);
  EXPECT_EQ(g_LightEngineConfig.activeChannel, 3);

  // Stepping down: no channel, the lines released.
  CaptureStdout();
  EXPECT_EQ(LCLE_iSetActiveLightSource(0), 0);
  GetCapturedStdout();
  EXPECT_EQ(LCLE_iIsChannelActive(), 0);
  EXPECT_EQ(g_LightEngineConfig.autoTrigger, 0);
  // Stepping down sends the seven release writes with no link after them, and autoTrigger drops to
  // 0.
  link.pop_back();
  EXPECT_EQ(sent(), link);
  // The TTL select set at the start is put back to 0.
  LCLE_vSetTtlSelect(0);
}

TEST_F(LightEngineOnBoard, ATriggerLinkTheBoardRefusesFails) {
  EXPECT_EQ(LCLE_iSetActiveChannel(2), 0);
  // The simulator now fails commands beginning "ssi(", so the link step fails. EnableAutoTrigger
  // returns 1, logs the MIC error and leaves autoTrigger at 0.
  sim().ask("qvio.fail ssi(");
  CaptureStderr();
  EXPECT_EQ(LCLE_iEnableAutoTrigger(), 1);
  EXPECT_NE(GetCapturedStderr().find("LCLE_iEnableAutoTrigger: error encountered communicating with RK/MIC.\n"),
            std::string::npos);
  EXPECT_EQ(g_LightEngineConfig.autoTrigger, 0);
}

}  // namespace
