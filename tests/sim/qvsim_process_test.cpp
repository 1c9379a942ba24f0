// qvsim as a process: what it creates, its control socket, how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "sim/sim_scripted.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/seqpacket_peer.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A USB scripted device plus a serial scripted device named unit on COM3. Each test here starts
// qvsim with these two.
const std::vector<std::string> kDevices = {"scripted", "scripted-serial:unit,port=COM3"};

// The USB endpoint path is "usb/", then the scripted device's GUID text, then "-" and index 0.
std::string usbEndpoint() { return "usb/" + USBCTL_sGuidText(SimScriptedUsb::kGuid) + "-0"; }

class QvsimProcess : public ::testing::Test {
 protected:
  rktest::TempDir dir;
  fs::path folder() const { return dir.path() / "sim"; }

  // symlink_status does not follow links, so a socket or a COM3 link to a pseudo-terminal counts
  // as present even if its target is gone.
  void expectEndpoints(bool present) {
    EXPECT_EQ(fs::exists(fs::symlink_status(folder() / usbEndpoint())), present);
    EXPECT_EQ(fs::exists(fs::symlink_status(folder() / "COM3")), present);
    EXPECT_EQ(fs::exists(fs::symlink_status(folder() / "control")), present);
    EXPECT_EQ(fs::exists(folder() / "usb"), present);
  }
};

// After quit the endpoints, the control socket and the usb folder are gone. The transcript files,
// one per device name, remain.
TEST_F(QvsimProcess, CreatesTheEndpointsAndRemovesThemOnQuit) {
  rktest::QvsimProcess sim(folder(), kDevices);
  expectEndpoints(true);
  EXPECT_TRUE(fs::is_socket(folder() / usbEndpoint()));
  EXPECT_EQ(fs::read_symlink(folder() / "COM3").string().rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(sim.quit(), 0);
  expectEndpoints(false);
  EXPECT_TRUE(fs::exists(folder() / "scripted.transcript"));
  EXPECT_TRUE(fs::exists(folder() / "unit.transcript"));
}

TEST_F(QvsimProcess, EndsInOrderOnSigtermAndSigint) {
  // Each signal gets a fresh simulator. An exit status of 0 and removed endpoints show an orderly
  // shutdown.
  for (int sig : {SIGTERM, SIGINT}) {
    rktest::QvsimProcess sim(folder(), kDevices);
    EXPECT_EQ(sim.signal(sig), 0) << sig;
    expectEndpoints(false);
  }
}

TEST_F(QvsimProcess, AnswersControlRequests) {
  rktest::QvsimProcess sim(folder(), kDevices);
  // request returns every reply line, including the final "ok" status line.
  EXPECT_EQ(sim.request("ping"), (std::vector<std::string>{"pong", "ok"}));
  EXPECT_EQ(sim.ask("devices"),
            (std::vector<std::string>{"scripted scripted " + usbEndpoint(), "unit scripted-serial COM3"}));
  std::vector<std::string> state = sim.ask("state");
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state[0].rfind("scripted kind=scripted commands=0 silence=0 lost=0", 0), 0u) << state[0];
  // Each error names what failed: an unknown top-level request, an unknown device, an unknown verb
  // for a device, or a bad argument.
  EXPECT_EQ(sim.request("nonsense").back(), "error unknown request \"nonsense\"");
  EXPECT_EQ(sim.request("nobody.state").back(), "error no device \"nobody\"");
  EXPECT_EQ(sim.request("scripted.fly").back(), "error unknown request \"fly\" for scripted");
  EXPECT_EQ(sim.request("scripted.short x").back(), "error short needs a byte count");
  sim.ask("unit.silence 2");
  EXPECT_NE(sim.ask("unit.state").at(0).find(" silence=2 "), std::string::npos);
}

// Fakes what a killed run leaves: stale control and USB sockets, and a COM3 link to a
// pseudo-terminal that does not exist. A new run must replace all three and serve.
TEST_F(QvsimProcess, ReplacesWhatAKilledRunLeftBehind) {
  rktest::leaveStaleSocket(folder() / "control", SOCK_STREAM);
  rktest::leaveStaleSocket(folder() / usbEndpoint(), SOCK_SEQPACKET);
  fs::create_symlink("/dev/pts/999999", folder() / "COM3");
  rktest::QvsimProcess sim(folder(), kDevices);
  EXPECT_EQ(sim.request("ping").front(), "pong");
  EXPECT_NE(fs::read_symlink(folder() / "COM3"), "/dev/pts/999999");
}

// The second run exits with 1 and reports the folder "is in use". The first run keeps answering
// and keeps its USB endpoint.
TEST_F(QvsimProcess, ASecondRunOnTheSameFolderIsRefused) {
  rktest::QvsimProcess sim(folder(), kDevices);
  EXPECT_EQ(rktest::runQvsim({"-d", "scripted", folder().string()}, dir.path() / "second.out"), 1);
  EXPECT_NE(rktest::readFile(dir.path() / "second.out").find("is in use"), std::string::npos);
  EXPECT_EQ(sim.request("ping").front(), "pong");
  EXPECT_TRUE(fs::is_socket(folder() / usbEndpoint()));
}

// Command-line and device-description errors exit with 2. A serial device without port=COMn exits
// with 1. No case leaves a control socket behind.
TEST_F(QvsimProcess, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::string f = folder().string();
  const Case cases[] = {
      {{"-d", "teapot", f}, 2, "unknown device kind \"teapot\""},
      {{"-d", "scripted,index=x", f}, 2, "bad index \"x\""},
      {{"-d", "scripted,colour=red", f}, 2, "unknown option \"colour\" for scripted"},
      {{"-d", "scripted,guid", f}, 2, "is not key=value"},
      {{"-d", "scripted:a.b", f}, 2, "bad device name \"a.b\""},
      {{"-d", "scripted", "-d", "scripted", f}, 2, "two devices named \"scripted\""},
      {{"-d", "scripted-serial", f}, 1, "needs port=COMn"},
      {{"-d", "scripted"}, 2, "usage: qvsim"},
  };
  for (const Case& c : cases) {
    fs::path out = dir.path() / "out.txt";
    fs::remove(out);
    EXPECT_EQ(rktest::runQvsim(c.args, out), c.status) << c.message;
    EXPECT_NE(rktest::readFile(out).find(c.message), std::string::npos) << rktest::readFile(out);
  }
  EXPECT_FALSE(fs::exists(folder() / "control"));
}

TEST_F(QvsimProcess, ListsTheDeviceKinds) {
  fs::path out = dir.path() / "kinds.txt";
  // -l lists the device kinds and exits with 0.
  EXPECT_EQ(rktest::runQvsim({"-l"}, out), 0);
  EXPECT_NE(rktest::readFile(out).find("scripted-serial "), std::string::npos);
}

}  // namespace
