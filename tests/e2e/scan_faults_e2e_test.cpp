// Scans on the demo's cameras when a device fails, end to end: camera 3 on the simulated PVCAM
// library and camera 4, the PCO edge on the simulated Camera Link libraries, beside the two
// emulated cameras; the stage, the wheels, the IO board and the laser module on qvsim. A camera
// that gives no image ends every scan through its error end, with no image for it; with DIO
// triggering the scans stream all their images; a shutter the end cannot close is the scan's error.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/usbctl.h"
#include "tests/support/e2e_harness.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/scan_stream.h"
#include "tests/support/stage_sim.h"

namespace {

using rktest::ControllerClient;
using rktest::ScanStream;
using Strings = std::vector<std::string>;

const std::string kDemo = std::string(RK_SOURCE_DIR) + "/demo/";

// The lamp and the camera shutter on the IO board, the laser shutter of the laser module.
const char kShutters[] =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 2\nNumber of Emission Shutters = 1\n"
    "[Illumination Shutter 1]\nShutter Name = LAMP\nController Type = 4\nLight Source Type = 100\nChannel = 2\n"
    "[Illumination Shutter 2]\nShutter Name = LASER\nController Type = 3\nLight Source Type = 104\n"
    "[Emission Shutter 1]\nShutter Name = CAM\nController Type = 4\nLight Source Type = 110\nChannel = 1\n";

const char kLasers[] =
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 2\n"
    "[Laser 1]\nName = 488\nChannel = 1\nWavelength = 488\nBandpass = 4\nMaximum Power (mw) = 50\n"
    "[Laser 2]\nName = 561\nChannel = 2\nWavelength = 561\nBandpass = 4\nMaximum Power (mw) = 50\n";

// The demo's cameras: 1 and 2 emulated, 3 a PVCAM CoolSNAP HQ2, 4 a PCO edge 5.5.
const char kCameras[] =
    "Photosensor Type = 0\n[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n"
    "[Camera 3]\nCamera Type = 15\n[Camera 4]\nCamera Type = 200\n";

std::string withCamera(const char* pattern, int camera) {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    if (*p == '#')
      out += std::to_string(camera);
    else
      out += *p;
  }
  return out;
}

using rktest::openFlags;

class ScanFaults : public rktest::ControllerTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<rktest::QvsimProcess>(root.path() / "sim", Strings{"tm32", "qvio", "pwx2"});
    setenv("RK200_USB_SIM_DIR", sim->folder().c_str(), 1);
    setenv("RK200_LASER_WARMUP_SECONDS", "0", 1);
  }
  void TearDown() override {
    for (const char* name : {"RK200_USB_SIM_DIR", "RK200_LASER_WARMUP_SECONDS", "RK200_PVCAM_LIB", "PVCAMSIM_CONFIG",
                             "RK200_CLSER_LIB", "RK200_FGLIB_LIB", "PCOSIM_CONFIG", "RK200_DIO_LIB"})
      unsetenv(name);
  }

  // The instrument with the demo's camera libraries; pvcam and pco: lines added to the demo's
  // simulated-library settings (the faults), more: INI text.
  ControllerClient startInstrument(const std::string& pvcam = "", const std::string& pco = "",
                                   const std::string& more = "") {
    rktest::writeFile(root.path() / "pvcamsim.conf", pvcam + rktest::readFile(kDemo + "pvcamsim-demo.conf"));
    rktest::writeFile(root.path() / "pcosim.conf", rktest::readFile(kDemo + "pcosim.conf") + pco);
    setenv("RK200_PVCAM_LIB", RK_BIN_DIR "/libpvcamsim.so", 1);
    setenv("PVCAMSIM_CONFIG", (root.path() / "pvcamsim.conf").c_str(), 1);
    setenv("RK200_CLSER_LIB", PCOSIM_CLSER_LIB, 1);
    setenv("RK200_FGLIB_LIB", PCOSIM_FG_LIB, 1);
    setenv("PCOSIM_CONFIG", (root.path() / "pcosim.conf").c_str(), 1);
    setenv("RK200_DIO_LIB", DIOSIM_LIB, 1);
    rktest::writeEmulatorImage(root.path(), 64, 64, 1000);
    rktest::writeEmulatorImage(root.path(), 32, 32, 2000);
    port = rktest::freeTcpPort();
    launch({}, "[Microscope Configuration]\nQuorvane Model = 5156\nTavimor System = 2\nNetwork Port = " +
                   std::to_string(port) + "\nKeypad Type = 0\n" + more + kCameras + rktest::kScanFilterWheels +
                   rktest::stageAxesIni() + "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_TM32) +
                   rktest::usbTimeout() + USBCTL_sGuidText(USBCTL_GUID_PWX2) + rktest::usbTimeout() +
                   "[MIC]\nChassis Model = 4\n" + kLasers + kShutters);
    ControllerClient client = connect();
    EXPECT_EQ(client.request("INIT,XYZ;", rktest::kStartSeconds), "\\");
    for (int camera = 1; camera <= 4; ++camera)
      EXPECT_EQ(client.request("CAM_SETUP," + std::to_string(camera) + ",0.02,64,64,1,1;", kTimeout), "\\")
          << camera;
    client.request("?;");  // what the start-up posted
    // The laser module is on once the controller's idle check has seen it (the active laser
    // is then no longer -2); before that no laser shutter opens.
    EXPECT_TRUE(rktest::eventually([&] {
      const std::string active = client.request("GET_ACTIVE_LASER;");
      return !active.empty() && active[0] != '-' && active[0] != '!';
    }, kTimeout));
    return client;
  }
  // Switches laser n on and waits until it is ready (a short pulse is then taken).
  bool laserReady(ControllerClient& client, int n) {
    const std::string number = std::to_string(n);
    EXPECT_EQ(client.request("SET_LASER_POWER," + number + ",20;"), "\\");
    return rktest::eventually([&] {
      std::string reply = client.request("LASERSHUT," + number + ",0.001;");
      return !reply.empty() && reply[0] != '!' && reply.back() == '\\';
    }, kTimeout);
  }

  std::unique_ptr<rktest::QvsimProcess> sim;
};

// ---- a camera that gives no image ----

struct CameraFault {
  const char* name;
  int camera;
  const char* pvcam;
  const char* pco;
};

class CameraGivesNoImage : public ScanFaults, public ::testing::WithParamInterface<CameraFault> {};

// Each scan on the failing camera ('#'): the start marker, no image at all (neither leftover
// pixels nor a header), "E", then the error naming the camera; 604 posted; every shutter closed.
TEST_P(CameraGivesNoImage, EveryScanEndsThroughItsErrorEnd) {
  const CameraFault& f = GetParam();
  ControllerClient client = startInstrument(f.pvcam, f.pco);
  ASSERT_TRUE(laserReady(client, 1));
  ASSERT_TRUE(laserReady(client, 2));
  struct Row {
    const char* scan;
    const char* reply;  // how the error begins
  };
  const Row rows[] = {
      {"CAM_SCANOAI,0,0,0,4,0.5,0,0,1,0,0,0,0.02,#,-1,0,1,0;", "!CAM_SCANOAI: camera #"},
      {"CAM_SCANOAI,0,0,0,4,0.5,0,0,2,0,0,0,0.02,#,-1,0,1,1,1,0.02,#,-1,0,1,0;", "!CAM_SCANOAI: camera #"},
      {"CAM_SCANOAI2,2,0,0,1,0,0,0,0.02,#,-1,0,1,0;", "!CAM_SCANOAI2: camera #"},
      {"CAM_SCANZWT,0,0,1,3,0.5,1,1,2,0,0,0,0.02,#,-1,0,1,1,1,0.02,#,-1,0,1,0;", "!CAM_SCANZWT: camera #"},
      {"CAM_SCANPK,#,0.02,0,1,-1,0,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;", "!CAM_SCANPK: camera #"},
      {"CAM_FASTPK,#,0.02,0,0,-1,0,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;", "!CAM_FASTPK: camera #"},
      // The photo-activation scans keep their own texts ("... camera time-out during image
      // exposure (s,k,i)" or the read's "camera n failed ...").
      {"CAM_SCANSAMR,#,0,1,0.05,5,2,1,0,0.01,1,1,2,1,1,0.02,1,2;", "!SCANSAMR: camera "},
      {"CAM_SCANDSSI,#,-1,0,0,1,50,0,1,0.05,5,4,0,0,0.01,2,0,2,1,5,50,0.01,2;", "!SCANDSSI: camera "},
  };
  for (const Row& row : rows) {
    const std::string command = withCamera(row.scan, f.camera);
    SCOPED_TRACE(command);
    ScanStream s = rktest::readScan(client, command, [] {}, 0, 4 * kTimeout);
    EXPECT_TRUE(s.why.empty()) << s.why;
    EXPECT_TRUE(s.started);
    EXPECT_TRUE(s.images.empty()) << s.images.size() << " images";
    EXPECT_TRUE(s.ended);
    EXPECT_FALSE(s.aborted);
    EXPECT_EQ(s.reply.rfind(withCamera(row.reply, f.camera), 0), 0u) << s.reply;
    EXPECT_EQ(s.reply.back(), '\\');
    const std::string report = client.request("?;");
    EXPECT_NE(report.find(",604,3,"), std::string::npos) << report;
    EXPECT_EQ(openFlags(client.request("GET_ILL_SHUTTERS;")), "LAMP=0 LASER=0");
    EXPECT_EQ(openFlags(client.request("GET_CAM_SHUTTERS;")), "CAM=0");
  }
  // The frame-rate measurement answers the camera's error instead of a rate.
  const std::string htm = client.request(withCamera("CAM_SET_HTM,#,1,0,0.02,3;", f.camera), 4 * kTimeout);
  EXPECT_EQ(htm.rfind(withCamera("!CAM_SET_HTM: camera # timed-out during", f.camera), 0), 0u) << htm;
  EXPECT_EQ(client.request(withCamera("CAM_SET_HTM,#,0,0,0.02,1;", f.camera)), "\\");
  // The other cameras serve on.
  ScanStream s = rktest::readScan(client, "CAM_SCANZWT,0,0,1,2,0.5,1,1,1,0,0,0,0.02,1,-1,0,1,0;", [] {}, 0, kTimeout);
  EXPECT_EQ(s.images.size(), 2u);
  EXPECT_EQ(s.reply, "\\");
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, CameraGivesNoImage,
    ::testing::Values(CameraFault{"pvcam_exposure_never_completes", 3, "never_complete = 1\n", ""},
                      CameraFault{"pco_grabber_fails", 4, "", "fg_fail = Fg_getLastPicNumberBlockingEx 1000000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- DIO triggering ----

// "Camera Control Model" 1: the IO board's event sequencer times the images through the DIO
// card, whose trigger pulse the camera ('#', 3 and 4) takes: each scan streams all its images.
// The ZWT takes two waves by three planes in either order; the PK scans and SAMR select their
// readout set-up and exposure after the trigger mode, before the camera's grab starts.
TEST_F(ScanFaults, ScansWithDioTriggeringStreamEveryImage) {
  ControllerClient client = startInstrument("", "", "Camera Control Model = 1\n");
  ASSERT_TRUE(laserReady(client, 1));
  struct Row {
    const char* scan;
    size_t images;
  };
  const Row rows[] = {
      {"CAM_SCANZWT,0,0,1,3,0.5,1,1,2,0,0,0,0.02,#,-1,0,1,1,1,0.03,#,-1,0,1,0;", 6},
      {"CAM_SCANZWT,0,0,2,3,0.5,1,1,2,0,0,0,0.02,#,-1,0,1,1,1,0.03,#,-1,0,1,0;", 6},
      {"CAM_FASTPK,#,0.02,0,0,-1,0,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;", 5},
      {"CAM_SCANPK,#,0.02,0,1,-1,0,0,0,0,1,0,0.01,0,3,1,2,3,0.6,0,5,0,0,1,0;", 5},
      {"CAM_SCANSAMR,#,0,1,0.05,2,2,1,0,0.01,1,1,2,1,1,0.02,1,2;", 4},
  };
  for (const Row& row : rows) {
    for (int camera : {3, 4}) {
      const std::string command = withCamera(row.scan, camera);
      SCOPED_TRACE(command);
      ScanStream s = rktest::readScan(client, command, [] {}, 0, 4 * kTimeout);
      ASSERT_TRUE(s.why.empty()) << s.why;
      EXPECT_TRUE(s.started);
      ASSERT_EQ(s.images.size(), row.images) << s.reply;
      for (const rktest::StreamedImage& image : s.images) {
        EXPECT_EQ(image.header.cols, 64);
        EXPECT_EQ(image.header.rows, 64);
      }
      EXPECT_TRUE(s.ended);
      EXPECT_EQ(s.reply, "\\");
    }
  }
  // A scan whose program the sequencer refuses (two thousand million images) after the camera
  // took its trigger mode leaves the camera on single exposures.
  for (int camera : {3, 4}) {
    SCOPED_TRACE(camera);
    EXPECT_EQ(client.request(withCamera("CAM_SCANSAMR,#,0,1,0.05,2,1,1,0,0.01,1,1,2,1,1,0.02,1,2000000000;", camera),
                             kTimeout),
              "!SCANSAMR: unable to program the event sequencer.\n\\");
    ASSERT_EQ(client.request(withCamera("CAM_EXP,#;", camera), 4 * kTimeout), "A\\");
    rktest::ImageExchange x = rktest::requestImage(client, withCamera("CAM_READ,#;", camera), false, kTimeout);
    ASSERT_TRUE(x.streamed && x.complete) << x.why << x.reply;
    EXPECT_EQ(x.image.header.cols, 64);
    EXPECT_EQ(x.reply, "\\");
  }
}

// ---- shutters that do not close ----

// Once the shutter is open, the device refuses every close of it: the end tries it twice,
// answers the error naming it, and the shutter list shows it open. The fault is armed on the
// device's open of the shutter, so that it is in place however fast or slow the scan runs. A
// refused close is owed: once the device takes commands again the controller closes the
// shutter by itself.
struct StuckShutter {
  const char* name;
  const char* scan;
  const char* reply;
  const char* flags;   // "GET_ILL_SHUTTERS;" afterwards
  const char* device;  // where the close was refused
  const char* open;    // the device's command that opens the shutter
  const char* close;   // the refused command
};

class ShutterStaysOpen : public ScanFaults, public ::testing::WithParamInterface<StuckShutter> {};

TEST_P(ShutterStaysOpen, TheScanAnswersTheErrorNamingIt) {
  const StuckShutter& c = GetParam();
  ControllerClient client = startInstrument();
  sim->ask(std::string(c.device) + ".fail " + c.close + " after " + c.open);
  ASSERT_TRUE(client.send(c.scan));
  ScanStream s = rktest::readScanStream(client, [] {}, 0, 4 * kTimeout);
  EXPECT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.started);
  EXPECT_FALSE(s.images.empty());
  EXPECT_TRUE(s.ended);
  // On a wrong end, what the device heard and what the controller logged (read only then).
  EXPECT_EQ(s.reply, c.reply) << c.device << " heard " << ::testing::PrintToString(sim->transcript(c.device))
                              << "\ncontroller log:\n" << root.logText();
  int refused = 0;
  for (const std::string& line : sim->transcript(c.device))
    if (line.rfind(c.close, 0) == 0) ++refused;
  EXPECT_GE(refused, 2) << "tried once more";
  EXPECT_EQ(openFlags(client.request("GET_ILL_SHUTTERS;")), c.flags);
  sim->ask(std::string(c.device) + ".clear");
  EXPECT_TRUE(rktest::eventually(
      [&] { return openFlags(client.request("GET_ILL_SHUTTERS;")) == "LAMP=0 LASER=0"; }, kTimeout));
  // The client's closes find them closed.
  EXPECT_EQ(client.request("CI,1;"), "\\");
  EXPECT_EQ(client.request("CI,2;"), "\\");
  EXPECT_EQ(openFlags(client.request("GET_ILL_SHUTTERS;")), "LAMP=0 LASER=0");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ShutterStaysOpen,
    ::testing::Values(
        // Shutter type 3: the lamp open through the scan, 3 planes at 2 time points.
        StuckShutter{"zwt_lamp", "CAM_SCANZWT,0,3,1,3,0.5,0,0,1,0,0,0,0.02,1,-1,1,2,0;",
                     "!CAM_SCANZWT: unable to close the LAMP shutter.\n\\", "LAMP=1 LASER=0", "qvio", "wrb(5,0,1)", "wrb(5,0,0)"},
        StuckShutter{"zwt_laser", "CAM_SCANZWT,0,3,1,3,0.5,0,0,1,0,0,0,0.02,1,-1,2,2,0;",
                     "!CAM_SCANZWT: unable to close the LASER shutter.\n\\", "LAMP=0 LASER=1", "pwx2", "wss,1", "wss,0"},
        // The fast PK scan holds the lamp open for its images before the event.
        StuckShutter{"fastpk_lamp", "CAM_FASTPK,1,0.02,1,0,-1,0,0,0,0,1,0,0.01,0,3,1,5,3,0.6,0,5,0,0,1,0;",
                     "!CAM_FASTPK: unable to close the LAMP shutter.\n\\", "LAMP=1 LASER=0", "qvio", "wrb(5,0,1)", "wrb(5,0,0)"},
        // The reporter channel opens the lamp for its images.
        StuckShutter{"samr_lamp", "CAM_SCANSAMR,1,0,1,0.05,5,1,1,0,0.01,0,1,2,1,1,0.05,1,3;",
                     "!SCANSAMR: unable to close the LAMP shutter.\n\\", "LAMP=1 LASER=0", "qvio", "wrb(5,0,1)", "wrb(5,0,0)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
