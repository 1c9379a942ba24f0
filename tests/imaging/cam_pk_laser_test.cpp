// A PK scan with a ready laser of the laser module (qvsim's, on the lasers' scripted clock, so
// that the warm-up has passed at once) and a client over loopback: an abort that comes during
// the pulse ends the scan there, and a pulse that fails ends it with its error.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "controller/com_reply.h"
#include "illumination/laser.h"
#include "illumination/pwx2.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/cam_pk.h"
#include "imaging/pk_events.h"
#include "stage/tm_motor.h"
#include "tests/support/client_link.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kInstrument =
    "[Camera]\nCamera Type = 99\n"
    "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
    "[Illumination Shutter 1]\nShutter Name = LASER\nController Type = 3\nLight Source Type = 104\n"
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 1\n"
    "[Laser 1]\nName = 488\nChannel = 1\nWavelength = 488\nMaximum Power (mw) = 50\n";

// A wheel of one filter whose moves only update its recorded position.
MotorRecord oneFilterWheel() {
  MotorRecord w;
  w.stopCount = 1;
  w.stopNames = {"Open", "NoDetent"};
  w.stopPositions = {0, 1};
  w.stopValues1 = w.stopValues2 = w.stopValues3 = {0, 0};
  return w;
}

class PkWithReadyLaser : public rktest::ClientLink {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<rktest::TempDir>();
    sim_ = std::make_unique<rktest::QvsimProcess>(dir_->path() / "sim", std::vector<std::string>{"pwx2"});
  }
  static void TearDownTestSuite() {
    sim_.reset();
    dir_.reset();
  }
  void SetUp() override {
    rktest::ClientLink::SetUp();
    s_now = 1000;
    LASER_vSetClock([] { return s_now; }, [](double s) { s_now += s; });
    rktest::writeProcessIni(kInstrument + "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_PWX2) + " Timeout = 2000\n");
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
    sim_->ask("pwx2.delay 0");
    PWX2_vSetAvailable(1);
    std::string out;
    rktest::captureOutput(&out, [] {
      EXPECT_EQ(IN_iReadShutterConfig(), 0);
      EXPECT_EQ(LASER_iReadConfig(), 0);
      EXPECT_EQ(LASER_iInitialize(), 0);
      // Past the controller's warm-up, switched on and settled.
      s_now += 61;
      LASER_vCheckChassis();
      EXPECT_EQ(LASER_iSetPower(0, 20), 0);
      s_now += 1;
      LASER_vCheckChassis();
      PK_vInitialize();
      return CAM_iOpen(nullptr);
    });
    ASSERT_EQ(LASER_iLaserReady(0), 1) << out;
    ASSERT_EQ(g_CamCount, 1) << out;
    saved_ = g_MotorTable;
    g_MotorTable.ex = &ex_;
    g_MotorTable.em = &em_;
    g_MotorTable.nd = &nd_;
  }
  void TearDown() override {
    g_MotorTable = saved_;
    (void)CAM_iClose();  // clean-up between tests: the next one opens the cameras afresh
    PK_vFreeEventLists();
    (void)LASER_iClose(1);  // clean-up between tests: the module may be gone
    g_LasersReady = g_LaserChassisOn = g_LaserChassis = 0;
    SH_vFreeShutterList();
    g_ShuttersReady = 0;
    (void)PWX2_iClose();  // clean-up between tests: the module may be gone
    PWX2_vSetAvailable(0);
    LASER_vSetClock(nullptr, nullptr);
    unsetenv("RK200_USB_SIM_DIR");
    rktest::ClientLink::TearDown();
  }

  static inline double s_now = 0;

 public:
  rktest::ControllerClient& link() { return client; }

 private:
  static inline std::unique_ptr<rktest::TempDir> dir_;
  static inline std::unique_ptr<rktest::QvsimProcess> sim_;
  MotorTable saved_{};
  MotorRecord ex_ = oneFilterWheel(), em_ = oneFilterWheel(), nd_ = oneFilterWheel();
};

// Runs a scan with the client's "X" already waiting; expects the start marker, the abort's
// acknowledgement and the end marker, with no image between them; the console output.
std::string scanEndedByTheWaitingAbort(PkWithReadyLaser& test, const char* command) {
  EXPECT_TRUE(test.link().send("X"));
  EXPECT_TRUE(rktest::ClientLink::waitForClientBytes());
  std::string out;
  rktest::captureOutput(&out, [command] { return rktest::runCommand(command); });
  EXPECT_EQ(g_Response.status, 0) << g_Response.text;
  EXPECT_EQ(test.link().readExactly(2, 10), "\\S");
  EXPECT_EQ(test.link().readExactly(8, 10), std::string("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8));
  EXPECT_EQ(test.link().readExactly(1, 10), "E") << "no image after the abort";
  EXPECT_NE(out.find("CAM_SCANPK: 0 images acquired"), std::string::npos) << out;
  return out;
}

TEST_F(PkWithReadyLaser, AnAbortDuringThePulseEndsTheScanThere) {
  // No pre-event image: the first look for an abort is the pulse's own.
  const std::string out =
      scanEndedByTheWaitingAbort(*this, "CAM_SCANPK,1,0.01,0,1,-1,0,0,0,0,1,0,5,0,3,1,0,3,0.6,0,5,0,0,1,0;");
  EXPECT_TRUE(client.expectSilence(0.1));
  EXPECT_NE(out.find("LASER_iPulse: requested pulse command aborted by client."), std::string::npos) << out;
}

// A pulse that fails (laser 0 is none) puts no light on the sample: the scan ends there with
// its error after the pre-event images, the laser's shutter closed, however many cycles or
// images after the pulse were asked for.
TEST_F(PkWithReadyLaser, AFailedPulseEndsTheScanWithItsError) {
  struct Case {
    const char* command;
    size_t images;  // the pre-event images before the pulse
  };
  for (const Case& c : {Case{"CAM_SCANPK,1,0.01,0,1,-1,0,0,0,0,0,0,5,0,3,1,0,0,0.6,0,5,0,0,2147483647,0;", 0},
                        Case{"CAM_SCANPK,1,0.01,0,1,-1,0,0,0,0,0,0,5,0,3,1,1,3,0.6,0,5,0,0,3,0;", 1},
                        Case{"CAM_FASTPK,1,0.01,0,0,-1,0,0,0,0,0,0,5,0,3,1,1,3,0.6,0,5,0,0,1,0;", 1}}) {
    const std::string command = c.command;
    SCOPED_TRACE(command);
    std::string out;
    rktest::captureOutput(&out, [&command] { return rktest::runCommand(command); });
    EXPECT_EQ(g_Response.status, -1);
    EXPECT_EQ(std::string(g_Response.text), command.substr(0, command.find(',')) + ": the pulse of laser 0 failed.\n")
        << out;
    EXPECT_EQ(client.readExactly(2, 10), "\\S");
    size_t images = 0;
    std::string marker = client.readExactly(1, 10);
    for (; marker == "1"; marker = client.readExactly(1, 10)) {
      rktest::StreamedImage image;
      std::string why;
      ASSERT_TRUE(rktest::readImageBody(client, &image, false, true, &why, 10)) << why;
      ++images;
    }
    EXPECT_EQ(marker, "E");
    EXPECT_EQ(images, c.images);
    EXPECT_TRUE(client.expectSilence(0.1));
    EXPECT_EQ(g_Shutters[0].open, 0) << "the laser shutter left open";
  }
}

}  // namespace
