/*
 * Opens simulated cameras through the PvcamTest fixture and checks what the driver makes of them.
 * This covers the fields filled into each QVCamInfo, the centred first window and the settings
 * sent to the simulated library. An EMCCD camera becomes two records, the EM camera and a
 * conventional view that shares its handle, and EM records are moved ahead of or behind others
 * with their regions and handles. Failure cases inject errors into named library calls and require
 * that a failed open shuts the library down. Later tests cover the verbose dump, the close order
 * and cameras read from a configuration file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/pvcam/pvcam_support.h"
#include "tests/support/temp_dir.h"

namespace {

using pvtest::PvcamTest;

// True when any captured transcript line equals the given text exactly.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(PvcamTest, CoolSnapOpensWithItsModelSettings) {
  ASSERT_EQ(open(pvtest::kCoolSnap), 1);
  const QVCamInfo& r = info(1);
  EXPECT_STREQ(r.typeName, "CoolSNAP HQ2");
  EXPECT_STREQ(r.ccdName, "ICX285");
  EXPECT_EQ(r.typeNum, 12);
  EXPECT_EQ(r.architecture, 2);
  EXPECT_EQ(r.maxCols, 1392);
  EXPECT_EQ(r.maxRows, 1040);
  EXPECT_EQ(r.maxBinX, 4);
  EXPECT_EQ(r.bits, 12);
  EXPECT_EQ(r.bytesPerPixel, 2);
  ASSERT_EQ(r.numSpeeds, 2);
  EXPECT_EQ(r.speeds[0], 20000);
  EXPECT_EQ(r.speeds[1], 10000);
  // The selected speed equals the speed count here and in the next test.
  EXPECT_EQ(r.speed, 2);
  ASSERT_EQ(r.numGains, 3);
  EXPECT_EQ(r.gains[0], 0.5f);
  EXPECT_EQ(r.gains[1], 1.0f);
  EXPECT_EQ(r.gains[2], 4.0f);
  EXPECT_EQ(r.maxGainValue, 3);
  EXPECT_EQ(r.gain, 2);  // the gain whose factor is 1
  EXPECT_FLOAT_EQ(r.pixelSizeX, 6.45f);
  EXPECT_FLOAT_EQ(r.expMin, 0.001f);
  EXPECT_FLOAT_EQ(r.expMax, 30);
  EXPECT_FLOAT_EQ(r.tempMin, -80);
  EXPECT_FLOAT_EQ(r.tempMax, 25);
  EXPECT_EQ(r.tempSetPoint, -30);
  EXPECT_EQ(r.tempAdjustable, 1);
  EXPECT_EQ(r.wellDepth, 18000);
  EXPECT_EQ(r.readNoise, -1);
  // The first window is the largest power of two within (1040 - 4) / 4, centred, after a
  // skip of one pixel.
  EXPECT_EQ(r.nx, 256);
  // The 256-pixel window is centred on the 1392 by 1040 sensor. Columns run from 1392 / 2 - 128 =
  // 568 to 568 + 256 = 824, and rows from 520 - 128 = 392 to 648.
  const PvRegion g = driver().Region(1);
  EXPECT_EQ(g.s1, 568);
  EXPECT_EQ(g.s2, 824);
  EXPECT_EQ(g.p1, 392);
  EXPECT_EQ(g.p2, 648);
  // The device driver got twice its retries and time-out.
  EXPECT_EQ(SIM(pvcamsim_get)(0, "retries"), 200);
  EXPECT_EQ(SIM(pvcamsim_get)(0, "timeout"), 2000);
  EXPECT_EQ(SIM(pvcamsim_get)(0, "spd_gain"), 2);
  // The version joins the driver version, build, driver name and the firmware the simulator
  // reports.
  EXPECT_EQ(QVCamGetVersion(1), "4.00, Build: 1, Type: QVCAM_PVCAM 4.00, Firmware: 01.02");
}

// Thirteen speed values are configured. The open warns that the maximum is exceeded and that entry
// 0 has no pixel time, yet still succeeds with 12 speeds.
TEST_F(PvcamTest, SpeedTableEdges) {
  const std::string config =
      "[camera]\nname = MicroMAX\nsize = 100 100\nspeeds = 0 100 1 2 3 4 5 6 7 8 9 10 11\n";
  testing::internal::CaptureStderr();
  ASSERT_EQ(open(config), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Open: maximum number of speeds settings exceeded.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Open: speed entry 0 reports no pixel time.\n"), std::string::npos) << err;
  const QVCamInfo& r = info(1);
  EXPECT_EQ(r.numSpeeds, 12);
  EXPECT_EQ(r.speed, 12);
  EXPECT_EQ(r.speeds[0], 0);
  EXPECT_EQ(r.speeds[1], 10000);
  EXPECT_EQ(r.speeds[11], 100000);
}

TEST_F(PvcamTest, PixelSizeFallsBackToTheSizesThenToSixPointSeven) {
  // Pixel size is given in nanometres: 6450 becomes 6.45 for X, and the zero Y takes the X value.
  const std::string config = "[camera]\nname = MicroMAX\nsize = 100 100\npixel = 6450 0\n";
  ASSERT_EQ(open(config), 1);
  EXPECT_FLOAT_EQ(info(1).pixelSizeX, 6.45f);
  EXPECT_FLOAT_EQ(info(1).pixelSizeY, 6.45f);
  pvtest::closeAll();

  testing::internal::CaptureStderr();
  // With both sizes zero the open warns and uses 6.7.
  ASSERT_EQ(open("[camera]\nname = MicroMAX\nsize = 100 100\npixel = 0 0\n"), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Open: warning, camera 1 reported an invalid pixel size.\n"
                                                        "           Setting pixel size to 6.7um...\n"),
            std::string::npos);
  EXPECT_FLOAT_EQ(info(1).pixelSizeX, 6.7f);
}

TEST_F(PvcamTest, EmccdCameraIsTwoViews) {
  // Asking for two cameras from one EMCCD yields the EM record (model 20) and its conventional
  // view (model 21).
  ASSERT_EQ(open(pvtest::kCascade, 2), 2);
  const QVCamInfo& em = info(1);
  const QVCamInfo& view = info(2);
  EXPECT_STREQ(em.typeName, "Cascade 512B EMCCD");
  EXPECT_STREQ(view.typeName, "Cascade 512B Conv.");
  EXPECT_EQ(em.typeNum, 20);
  EXPECT_EQ(view.typeNum, 21);
  EXPECT_EQ(em.virtualCam, 0);
  EXPECT_EQ(view.virtualCam, 1);
  EXPECT_EQ(driver().Handle(2), driver().Handle(1));
  EXPECT_EQ(em.emGainTable, 1);
  EXPECT_EQ(em.numGains, 32);
  EXPECT_EQ(em.maxGainValue, 4095);
  EXPECT_EQ(em.emGainMax, 1000);
  EXPECT_EQ(em.maxBin, 6);
  EXPECT_EQ(em.tempSetPoint, -30);
  EXPECT_EQ(view.numGains, 2);
  EXPECT_EQ(view.gains[1], 2.0f);
  // The curve table in 32-bit steps: 0.1 below 5, 0.5 below 10, then 2, 5 and 10.
  const struct {
    int n;
    float factor;
  } curve[] = {{1, 4.0f}, {2, 4.3f}, {3, 4.6f}, {9, 8.5f}, {11, 12.0f}, {17, 35.0f}, {22, 95.0f}, {31, 990.0f},
               {32, 1000.0f}};
  for (const auto& c : curve) {
    float factor = 0;
    // A return of 0 means the factor was written. Exact equality holds for these table values.
    EXPECT_EQ(QVCamGetGain(1, c.n, &factor), 0);
    EXPECT_EQ(factor, c.factor) << "gain " << c.n;
  }
  // Both ports' speed tables were read; the standard port was left selected.
  EXPECT_EQ(view.numSpeeds, 2);
  EXPECT_EQ(view.speeds[0], 10000);
  EXPECT_EQ(SIM(pvcamsim_get)(0, "port"), 1);
}

TEST_F(PvcamTest, EmccdFoundFirstBecomesCameraTwoWithItsHandle) {
  // Handles start at 5, so the Cascade, found first, gets 5 and the CoolSNAP gets 6. The Cascade
  // is still moved to camera 2, its view to camera 3, and the CoolSNAP to camera 1.
  ASSERT_EQ(open(std::string("first_handle = 5\n") + pvtest::kCascade + pvtest::kCoolSnap, 3), 3);
  EXPECT_STREQ(info(1).typeName, "CoolSNAP HQ2");
  EXPECT_STREQ(info(2).typeName, "Cascade 512B EMCCD");
  EXPECT_STREQ(info(3).typeName, "Cascade 512B Conv.");
  EXPECT_EQ(driver().Handle(1), 6);
  EXPECT_EQ(driver().Handle(2), 5);
  EXPECT_EQ(driver().Handle(3), 5);
  EXPECT_EQ(QVCamSetGain(1, 3), 0);
  // Camera 1's gain goes to handle 6, which shows the handle moved with the record.
  EXPECT_EQ(lines(), std::vector<std::string>{"pl_spdtab_set_gain 6 3"});
  // The regions moved with the records: camera 1 sets up the CoolSNAP's window.
  clearTranscript();
  void* buffer = nullptr;
  EXPECT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, 0, 0.01f), 0);
  // A 256 by 256 window binned by 2 spans 512 sensor pixels. Columns run from 696 - 256 = 440 to
  // 951 and rows from 520 - 256 = 264 to 775, and the 0.01 exposure is sent as 10.
  EXPECT_TRUE(contains(lines(), "pl_exp_setup_seq 6 1 1 440 951 2 264 775 2 0 10")) << transcript();
}

TEST_F(PvcamTest, TwoEmccdCamerasEachResetTheirOwnView) {
  // A second Cascade with its own name, so its view's name can be told apart.
  const std::string second = std::string(pvtest::kCascade) + "name = Cascade 512B two\n";
  ASSERT_EQ(open(std::string(pvtest::kCascade) + second, 4), 4);
  // Exchanged: camera 1 is the second EMCCD (handle 1), camera 4 its view.
  EXPECT_EQ(driver().Handle(1), 1);
  EXPECT_EQ(driver().Handle(2), 0);
  EXPECT_EQ(driver().Handle(3), 0);
  EXPECT_EQ(driver().Handle(4), 1);
  EXPECT_STREQ(info(4).typeName, "Cascade 512B two Conv.");

  // The view at a low standard-port gain; the camera's next EM gain first puts that
  // view's port back to the high gain, on its own handle.
  EXPECT_EQ(QVCamSetGain(4, 1), 0);
  clearTranscript();
  EXPECT_EQ(QVCamSetGain(1, 31), 0);
  // Setting 31 is sent as 4094 and setting 1 below as 2113, matching the linear table in the model
  // tests.
  EXPECT_EQ(lines(), (std::vector<std::string>{"pl_set_param 1 0x090200F7 1", "pl_spdtab_set_gain 1 3",
                                               "pl_set_param 1 0x090200F7 0", "pl_set_param 1 0x06020219 4094"}));
  // Reset once: the next change goes straight to the EM port.
  clearTranscript();
  EXPECT_EQ(QVCamSetGain(1, 1), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"pl_set_param 1 0x090200F7 0", "pl_set_param 1 0x06020219 2113"}));
}

// A missing library fails the open with -1, the message starts at the first character, and no
// camera is counted.
TEST_F(PvcamTest, MissingLibraryFailsTheOpen) {
  setenv(PVCAM_LIB_ENV, "/no/such/libpvcam64.so", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(pvtest::kCoolSnap), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Open: unable to load the camera library /no/such/libpvcam64.so: ", 0), 0u) << err;
  EXPECT_EQ(QVCamGetNumCams(), 0);

  // A library without the camera functions (the stage controller's) is refused too.
  const std::string other = RK_BIN_DIR "/libtm32usb.so";
  setenv(PVCAM_LIB_ENV, other.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(pvtest::kCoolSnap), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Open: unable to load the camera library " + other +
                                                        ": symbol pl_pvcam_init missing.\n"),
            std::string::npos);
}

// One injected failure: the library function to fail, how many times, whether verbose output is
// on, whether the open should still succeed, and a stderr fragment to find. An empty fragment is
// found in any output.
struct OpenFailure {
  const char* function;
  int count;
  bool verbose;
  bool opens;
  const char* message;
};

class OpenFailures : public PvcamTest, public ::testing::WithParamInterface<OpenFailure> {};

// Each case that fails must call pl_pvcam_uninit once, leave no device open and count no cameras.
TEST_P(OpenFailures, FailedOpenShutsTheLibraryDown) {
  const OpenFailure& f = GetParam();
  QVCamSetVerbose(f.verbose ? 1 : 0);
  ASSERT_EQ(SIM(pvcamsim_configure)(pvtest::kCoolSnap), 0);
  SIM(pvcamsim_fail)(f.function, f.count);
  // Asks for one camera only.
  const int types[QVCAM_MAX_CAMERAS] = {1, 0, 0, 0, 0, 0, 0, 0};
  int count = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int result = QVCamOpen(&count, types);
  const std::string err = testing::internal::GetCapturedStderr();
  // Stdout is captured so verbose output stays out of the test log; its text is not checked.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result == 0, f.opens) << err;
  EXPECT_NE(err.find(f.message), std::string::npos) << err;
  if (!f.opens) {
    EXPECT_EQ(SIM(pvcamsim_calls)("pl_pvcam_uninit"), 1);
    EXPECT_EQ(SIM(pvcamsim_get)(0, "open"), 0);
    EXPECT_EQ(QVCamGetNumCams(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    ::testing::Values(
        OpenFailure{"pl_cam_get_name", 1, false, false,
                    "Open: unable to get name for pvcam 1.\nOpen: injected failure (C107).\n"},
        OpenFailure{"pl_cam_open", 1, false, false, "Open: unable to open camera 1, CoolSNAP HQ2\n"},
        OpenFailure{"pl_spdtab_get_bits", 1, false, false, "Open: injected failure (C107).\n"},
        OpenFailure{"pl_ccd_get_tmp_range", 1, false, false, "Open: injected failure (C107).\n"},
        OpenFailure{"pl_ccd_set_clear_mode", 1, false, false, "Open: unable to set the camera clear mode.\n"},
        OpenFailure{"pl_exp_setup_seq", 1, false, false, "Open: unable to setup the camera.\n"},
        // Reading the shutter delays is a verbose extra: it fails the open only then.
        OpenFailure{"pl_shtr_get_open_dly", 1, true, false, ""},
        OpenFailure{"pl_shtr_get_open_dly", 1, false, true, ""},
        // A camera that takes neither gain still opens.
        OpenFailure{"pl_spdtab_set_gain", 2, true, true, "Open: error injected failure (C107) while setting gain.\n"}),
    [](const auto& info) {
      // The function name, the verbose flag and the index keep names unique, since
      // pl_shtr_get_open_dly appears twice.
      return std::string(info.param.function) + (info.param.verbose ? "_verbose" : "") + "_" +
             std::to_string(info.index);
    });

TEST_F(PvcamTest, VerboseOpenDumpsWhatTheLibraryOffers) {
  QVCamSetVerbose(1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(open(pvtest::kCoolSnap), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Open: initial shutter open delay=10 msec, close delay=20 msec\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pl_get_param(PARAM_CAM_FW_VERSION): 1, 258 (I16/6)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pl_ccd_get_chip_name:    1, Name: ICX285\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pl_ccd_get_fwell_capacity: 1, 18000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Open: s1,s2,sbin,p1,p2,pbin=568,824,1,392,648,1\n"), std::string::npos) << out;
  pvtest::closeAll();

  // An older library without the diagnostics-only functions opens the same; the dump
  // says what it cannot ask.
  setenv(PVCAM_LIB_ENV, PVCAMSIM_NODIAG_LIB, 1);
  // The configure call is looked up in the library without diagnostics, so the simulator it
  // configures is the one the driver will load.
  auto configure = reinterpret_cast<decltype(&pvcamsim_configure)>(
      dlsym(pvtest::simLibrary(PVCAMSIM_NODIAG_LIB), "pvcamsim_configure"));
  ASSERT_NE(configure, nullptr);
  ASSERT_EQ(configure(pvtest::kCoolSnap), 0);
  const int types[QVCAM_MAX_CAMERAS] = {1, 0, 0, 0, 0, 0, 0, 0};
  int count = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(QVCamOpen(&count, types), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("pl_cam_check:            n/a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pl_dd_get_info:          n/a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pl_ccd_get_tmp:          1, Temp: 2000\n"), std::string::npos) << out;
}

TEST_F(PvcamTest, CloseOfTheLastCameraShutsTheLibraryDown) {
  ASSERT_EQ(open(std::string(pvtest::kCascade) + pvtest::kCoolSnap, 3), 3);
  // Closing the view leaves the shared device open. Closing camera 2 closes the device, but the
  // library stays up until camera 1, the last, is closed.
  EXPECT_EQ(QVCamClose(3), 0);  // the view closes nothing
  EXPECT_EQ(SIM(pvcamsim_get)(0, "open"), 1);
  EXPECT_EQ(QVCamClose(2), 0);
  EXPECT_EQ(SIM(pvcamsim_get)(0, "open"), 0);
  EXPECT_EQ(SIM(pvcamsim_calls)("pl_pvcam_uninit"), 0);
  EXPECT_EQ(QVCamClose(1), 0);
  EXPECT_EQ(SIM(pvcamsim_calls)("pl_pvcam_uninit"), 1);
  EXPECT_EQ(QVCamGetNumCams(), 0);

  // A fresh driver with nothing open returns 1 from Close. It reports both that no cameras are
  // open and the negative count, which it resets so the count reads back as 0.
  PVCamDriver idle;
  testing::internal::CaptureStderr();
  EXPECT_EQ(idle.Close(1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Close: no cameras appear to be open. Continuing...\n"
            "Close: number of cameras is negative (-1). Fixing...\n");
  int n = -1;
  EXPECT_EQ(idle.GetNumCams(&n), 0);
  EXPECT_EQ(n, 0);
}

}  // namespace

namespace {

TEST_F(PvcamTest, ControllerRunReadsTheCameraFile) {
  // The demo's file: a CoolSNAP, then an EMCCD camera with its view.
  setenv("PVCAMSIM_CONFIG", RK_SOURCE_DIR "/demo/pvcamsim.conf", 1);
  const int types[QVCAM_MAX_CAMERAS] = {1, 1, 1, 0, 0, 0, 0, 0};
  int count = 0;
  ASSERT_EQ(QVCamOpen(&count, types), 0);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(info(1).typeName, "CoolSNAP HQ2");
  EXPECT_STREQ(info(2).typeName, "Cascade 512B EMCCD");
  EXPECT_STREQ(info(3).typeName, "Cascade 512B Conv.");
  pvtest::closeAll();

  // A file the library cannot use fails its start, naming the line.
  rktest::TempDir dir("pvcamsim-");
  const std::string bad = (dir.path() / "bad.conf").string();
  rktest::writeFile(bad, "[camera]\nname = X\nsize = 10\n");
  setenv("PVCAMSIM_CONFIG", bad.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_NE(QVCamOpen(&count, types), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("pvcamsim: " + bad + ": bad line 3"), std::string::npos) << err;
  EXPECT_NE(err.find("Open: unable to initialize pvcam SW library.\nOpen: bad configuration (C109).\n"),
            std::string::npos)
      << err;
  // Unset so later tests use their own configuration.
  unsetenv("PVCAMSIM_CONFIG");
}

}  // namespace
