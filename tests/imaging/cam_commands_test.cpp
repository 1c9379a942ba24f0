// The camera start-up and the camera commands in-process, on the two emulated cameras:
// what each command stores and configures, and what each refusal answers and leaves alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_emulator.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"

namespace {

// Two emulated cameras of type 99. Only the first section has an offset and a bias key, yet
// start-up gives both cameras an offset of 50 and a bias floor of 50; camera 1's level 1 keeps its
// key's 100.
const char* kTwoCameras =
    "[Microscope Configuration]\nTavimor System = 0\nNetwork Port = 0\n"
    "[Camera]\nCamera Type = 99\nOffset = 50\nBias Level 1 1 = 100\n[Camera 2]\nCamera Type = 99\n";

// SetUp opens both emulated cameras from the INI and TearDown closes them, so no camera state or
// configured window carries over between tests.
class Cameras : public ::testing::Test {
 protected:
  void SetUp() override { open(kTwoCameras); }
  void TearDown() override { (void)CAM_iClose(); }  // the next test opens the cameras afresh

  // Reopens the cameras from the given INI text and keeps CAM_iOpen's result for the test to
  // check: 0 when the cameras open, 1 when start-up is refused.
  void open(const std::string& ini) {
    (void)CAM_iClose();  // whatever was open before goes first
    rktest::writeProcessIni(ini);
    // Byte swap, chunk size and camera 1's pixel code are globals that outlive a test. Resetting
    // them before each open stops a swap flag from a setup, or a CAM_SET_BTCS chunk size, from
    // leaking into the next test.
    g_ImageByteSwap = 0;
    g_ImageChunkSize = 32768;
    g_CamSetup[0].pixelCode = 1;
    openResult = CAM_iOpen(nullptr);
  }
  // The reply as the client would read it: "!" for an error, then the text.
  static std::string reply(const std::string& command) {
    // runCommand leaves the answer in g_Response, and a status of 0 marks success.
    rktest::runCommand(command);
    return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
  }
  // If the driver fails, the current test fails, but the zeroed struct is still returned, so the
  // caller's comparisons fail as well.
  static QVCamInfo info(int camera) {
    QVCamInfo i{};
    EXPECT_EQ(QVCamGetCamInfo(camera, &i), 0);
    return i;
  }

  // Stays -1 until open runs; tests that reopen with other INI text check it again.
  int openResult = -1;
};

// Start-up gives each camera a 32 x 32 centred window and a stored exposure of 1 s, while the
// driver keeps the 0.01 s priming exposure.
TEST_F(Cameras, StartUpConfiguresBothCamerasSmallAndCentred) {
  EXPECT_EQ(openResult, 0);
  ASSERT_EQ(g_CamCount, 2);
  for (int camera : {1, 2}) {
    const CamSetup& s = g_CamSetup[camera - 1];
    EXPECT_EQ(g_CamAvailable[camera - 1], 99);
    EXPECT_EQ(s.imageCols, 32);
    EXPECT_EQ(s.binnedRows, 32);
    EXPECT_EQ(s.exposure, 1.0);
    EXPECT_EQ(s.offset, 50);
    EXPECT_EQ(info(camera).nx, 32);
    // On the emulator's 1600 columns, a centred 32-column window runs from (1600 - 32) / 2 + 1 =
    // 785 to 816, and the two ends add to 1601.
    EXPECT_EQ(info(camera).roiX1 + info(camera).roiX2, 1 + info(camera).maxCols);  // centred
    // The priming exposure stays in the driver.
    float seconds = 0;
    ASSERT_EQ(QVCamGetExp(camera, &seconds), 0);
    EXPECT_FLOAT_EQ(seconds, 0.01f);
  }
  // Only camera 1's pixel code was set before opening; start-up leaves camera 2's at 0.
  EXPECT_EQ(g_CamSetup[1].pixelCode, 0);
  EXPECT_NE(g_CamImageBuffer, nullptr);
  EXPECT_EQ(CAM_fGetBiasLevel(1, 1), 100);
  EXPECT_EQ(CAM_fGetBiasLevel(2, 1), 50);  // no key: the offset floor
}

// Close clears the count and the image buffer pointer, and a second close still returns 0.
// Afterwards CAM_GETNUM answers 0 and camera 1 counts as an invalid number.
TEST_F(Cameras, CloseForgetsTheCamerasAndMayRunTwice) {
  EXPECT_EQ(CAM_iClose(), 0);
  EXPECT_EQ(g_CamCount, 0);
  EXPECT_EQ(g_CamImageBuffer, nullptr);
  EXPECT_EQ(CAM_iClose(), 0);
  EXPECT_EQ(reply("CAM_GETNUM;"), "0");
  EXPECT_EQ(reply("CAM_GETINFO,1,1;"), "!CAM_GETINFO: invalid camera number.\n");
}

// Without a camera section, start-up returns 1 with no cameras, and camera commands refuse camera
// 1 as invalid.
TEST_F(Cameras, NoCameraSectionOpensNothing) {
  open("[Microscope Configuration]\nNetwork Port = 0\n");
  EXPECT_EQ(openResult, 1);
  EXPECT_EQ(g_CamCount, 0);
  EXPECT_EQ(reply("CAM_STATUS,1;"), "!CAM_STATUS: invalid camera number.\n");
}

// Control model 1 needs the trigger card, and without it the whole start-up fails with no camera
// counted. The model is restored right after open so no later test starts with it.
TEST_F(Cameras, FastCameraControlNeedsTheTriggerCard) {
  int saved = g_CameraControlModel;
  g_CameraControlModel = 1;
  open(kTwoCameras);
  g_CameraControlModel = saved;
  EXPECT_EQ(openResult, 1);
  EXPECT_EQ(g_CamCount, 0);
}

// An emulator whose second camera delivers one byte per pixel.
class NarrowEmulator : public EmulatorDriver {
 public:
  // The emulator's own Open runs first so the camera info exists; camera 2 is then marked as one
  // byte per pixel before start-up checks it.
  int Open(int* count) override {
    int result = EmulatorDriver::Open(count);
    if (auto* r = GetCamInfo(2)) r->bytesPerPixel = 1;
    return result;
  }
};

// The factory is swapped only around the open and restored at once, so the narrow camera never
// reaches later tests. stderr is captured to find the refusal message.
TEST_F(Cameras, CameraOfOtherThanTwoBytesPerPixelIsUnavailable) {
  QVCamDriverFactory saved =
      QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, [] { return std::unique_ptr<QVCamDriver>(new NarrowEmulator); });
  testing::internal::CaptureStderr();
  open(kTwoCameras);
  std::string err = testing::internal::GetCapturedStderr();
  QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, saved);
  EXPECT_NE(err.find("CAM_iOpen: camera 2 delivers 1 bytes per pixel; only 2 are supported."), std::string::npos);
  // Camera 2 is still counted but marked unavailable, so its commands are refused while camera 1
  // still answers.
  EXPECT_EQ(g_CamCount, 2);
  EXPECT_EQ(g_CamAvailable[1], 0);
  EXPECT_EQ(reply("CAM_READ,2;"), "!No available cameras.\n");
  EXPECT_EQ(reply("CAM_EXP,2;"), "!CAM_EXP: camera number num 2 is invalid.\n");
  EXPECT_EQ(reply("CAM_GETOFFSET,1;"), "50.0");
}

// A refused command and the full reply expected for it, error marker included.
struct Refusal {
  const char* command;
  const char* reply;
};

class Refusals : public Cameras, public ::testing::WithParamInterface<Refusal> {};

// Every refusal answers its text and changes no setting.
TEST_P(Refusals, AnswerTheirTextAndChangeNothing) {
  ASSERT_EQ(reply("CAM_SETUP,1,0.05,64,64,1,1;"), "");
  CamSetup before[CAM_MAX_CAMERAS];
  memcpy(before, g_CamSetup, sizeof before);
  const int chunk = g_ImageChunkSize, swap = g_ImageByteSwap;
  EXPECT_EQ(reply(GetParam().command), GetParam().reply);
  EXPECT_EQ(memcmp(before, g_CamSetup, sizeof before), 0);
  EXPECT_EQ(g_ImageChunkSize, chunk);
  EXPECT_EQ(g_ImageByteSwap, swap);
  EXPECT_EQ(info(1).nx, 64);
}

// Camera 3 lies past the two opened cameras and camera 0 below them. Some commands answer a value
// that does not read with their usage text, others with their own error text.
INSTANTIATE_TEST_SUITE_P(
    Commands, Refusals,
    ::testing::Values(
        Refusal{"CAM_STATUS;", "!SYNTAX ERROR: use \"CAM_STATUS, m\"\n"},
        Refusal{"CAM_STATUS,x;", "!SNYTAX ERROR: provide a camera number for the CAM_STATUS command.\n"},
        Refusal{"CAM_STATUS,3;", "!CAM_STATUS: invalid camera number.\n"},
        Refusal{"CAM_GETINFO,1;", "!SYNTAX ERROR: use \"CAM_GETINFO, m, response_format\"\n"},
        Refusal{"CAM_GETINFO,1,x;", "!SNYTAX ERROR: provide a response format for the CAM_GETINFO command.\n"},
        Refusal{"CAM_GETTEMP,1,2;", "!SYNTAX ERROR: use \"CAM_GETTEMP, m\"\n"},
        Refusal{"CAM_GETOFFSET,0;", "!CAM_GETOFFSET: invalid camera number.\n"},
        Refusal{"CAM_SETUP,1,0.05,64,64,1;",
                "!SYNTAX ERROR: use \"CAM_SETUP,m,exposure,size_x,size_y,bin_x,bin_y[,swap,binning_mode,sw_binning_"
                "mode]\"\n"},
        Refusal{"CAM_SETUP,x,0.05,64,64,1,1;", "!SNYTAX ERROR: provide a camera number for the CAM_SETUP command.\n"},
        Refusal{"CAM_SETUP,1,x,64,64,1,1;", "!CAM_SETUP: argument 2.\n"},
        Refusal{"CAM_SETUP,1,0.05,64,y,1,1,1;", "!CAM_SETUP: argument 4.\n"},
        Refusal{"CAM_SETUP,1,0.05,64,64,1,b,1;", "!CAM_SETUP: argument 6.\n"},
        Refusal{"CAM_SETUP,1,500,32,32,1,1,1;", "!CAM_SETUP: exposure too long.\n"},
        Refusal{"CAM_SETUP,1,0.5,2000,2000,1,1,1,1,0;", "!CAM_SETUP: invalid image size or binning.\n"},
        // A software factor whose image size does not fit an int.
        Refusal{"CAM_SETUP,1,0.5,2,2,1073741824,1,1,1;", "!CAM_SETUP: invalid image size or binning.\n"},
        Refusal{"CAM_EXP;", "!SYNTAX ERROR: use \"CAM_EXP,CAM_NUM[,SECS] [,OPEN_SHUTTER]\"\n"},
        Refusal{"CAM_EXP,x;", "!SNYTAX ERROR: provide a camera number for the CAM_EXP command.\n"},
        Refusal{"CAM_EXP,5;", "!CAM_EXP: camera number num 5 is invalid.\n"},
        Refusal{"CAM_EXP,3;", "!CAM_EXP: camera number num 3 is invalid.\n"},
        Refusal{"CAM_EXP,1,500;", "!GET_EXP: exposure too long.\n"},
        Refusal{"CAM_READ;", "!SYNTAX ERROR: use \"CAM_READ,m\"\n"},
        Refusal{"CAM_READ2,3;", "!CAM_READ: invalid camera number.\n"},
        Refusal{"CAM_SETGAIN,1;", "!SYNTAX ERROR: use \"CAM_SETGAIN,m,gain_num\"\n"},
        Refusal{"CAM_SETGAIN,1,4;", "!CAM_SETGAIN: invalid gain number (4) for camera 1.\n"},
        Refusal{"CAM_SETGAIN,1,x;", "!SNYTAX ERROR: provide a gain number for the CAM_SETGAIN command.\n"},
        Refusal{"CAM_SETSPEED,2,0;", "!CAM_SETSPEED: invalid speed number (0) for camera 2.\n"},
        Refusal{"CAM_SETTEMP,1;", "!SYNTAX ERROR: use \"CAM_SETTEMP, m,temperature\"\n"},
        Refusal{"CAM_SETTEMP,1,x;", "!SNYTAX ERROR: provide a temperature for the CAM_SETTEMP command.\n"},
        Refusal{"CAM_SETREADMODE,1;", "!SYNTAX ERROR: use \"CAM_SETREADMODE, m[,readout_mode]\"\n"},
        Refusal{"CAM_SETBINMETHOD,1,1,1;", "!SYNTAX ERROR: use \"CAM_SETBINMETHOD,m[,method,sw_method,tx_method]\"\n"},
        Refusal{"CAM_SET_HTM,1,1,0,0.1;",
                "!SYNTAX ERROR: use \"CAM_SET_HTM,cam num,trigger mode,overlap mode,exposure,num images\"\n"},
        Refusal{"CAM_SET_HTM,x,1,0,0.1,1;", "!SYNTAX ERROR: provide camera number for the CAM_SET_HTM command.\n"},
        Refusal{"CAM_SET_HTM,3,1,0,0.1,1;", "!CAM_SET_HTM: invalid camera number.\n"},
        Refusal{"CAM_SET_HTM,1,1,0,t,1;", "!SNYTAX ERROR: provide exposure time for the CAM_SET_HTM command.\n"},
        // Exposures the camera cannot take: each wait of the measurement would last for ever.
        Refusal{"CAM_SET_HTM,1,1,0,500,1;", "!SNYTAX ERROR: provide exposure time for the CAM_SET_HTM command.\n"},
        Refusal{"CAM_SET_HTM,1,2,0,nan,1;", "!SNYTAX ERROR: provide exposure time for the CAM_SET_HTM command.\n"},
        Refusal{"CAM_SET_HTM,1,1,0,-1,1;", "!SNYTAX ERROR: provide exposure time for the CAM_SET_HTM command.\n"},
        Refusal{"CAM_SET_FAN,1;", "!SYNTAX ERROR: use \"CAM_SET_FAN,cam num,mode,value(default=35)\"\n"},
        Refusal{"CAM_SET_POWERDOWNMODE,1,1,1;",
                "!SYNTAX ERROR: use \"CAM_SET_POWERDOWNMODE,cam num,power down mode\"\n"},
        Refusal{"CAM_SET_BADPIXCORMODE,1,x;",
                "!SNYTAX ERROR: use 0=off  1=on  256=text for the CAM_SET_BADPIXCORMODE command.\n"},
        Refusal{"CAM_SAVE_BADPIXLIST,1,2;", "!SYNTAX ERROR: use \"CAM_SAVE_BADPIXLIST,cam num\"\n"},
        Refusal{"CAM_UPDATE_BADPIXLIST,1,x;",
                "!SNYTAX ERROR: enter 0=rewrite  1=append  2=remove for the CAM_UPDATE_BADPIXLIST command.\n"},
        Refusal{"CAM_GET_FANSTATUS,3;", "!CAM_GET_FANSTATUS: invalid camera number.\n"},
        // A factor that does not read: the error reply without a text.
        Refusal{"CAM_SETCONTRASTFACTORS,1,x,2;", "!"},
        Refusal{"CAM_SETCONTRASTFACTORS,3,1,2;", "!CAM_SETCONTRASTFACTORS: invalid camera number.\n"},
        Refusal{"CAM_SET_OAIMODE;", "!SYNTAX ERROR: use \"CAM_SET_OAIMODE,m,enable_flag\"\n"},
        Refusal{"CAM_SET_BTCS;", "!SYNTAX ERROR: use \"CAM_SET_BTCS,chunksize\"\n"},
        Refusal{"CAM_SET_BTCS,0;", "!SYNTAX ERROR: use \"CAM_SET_BTCS,chunksize\"\n"},
        Refusal{"CAM_SET_BTCS,x;", "!SNYTAX ERROR: provide a chunk size value for the CAM_SET_BTCS command.\n"}));

TEST_F(Cameras, SetupStoresExposureGeometryAndBinning) {
  // Below the shortest exposure (1 ms): the shortest plus 0.1 ms.
  EXPECT_EQ(reply("CAM_SETUP,1,0.0001,512,512,2,2;"), "");
  const CamSetup& s = g_CamSetup[0];
  // 0.001 + 0.0001 = 0.0011 s.
  EXPECT_DOUBLE_EQ(s.exposure, 0.0011);
  EXPECT_EQ(info(1).nx, 512);
  EXPECT_EQ(info(1).bx, 2);

  // Software binning: the camera reads unbinned, the client gets the binned size.
  EXPECT_EQ(reply("CAM_SETUP,1,1,256,256,4,4,0,1,1;"), "");
  // Binning mode 1 moves the 4 x 4 factor to software. The camera reads 256 x 4 = 1024 columns at
  // hardware factor 1, and binnedCols keeps the 256 the client receives.
  EXPECT_EQ(s.imageCols, 1024);
  EXPECT_EQ(s.binnedCols, 256);
  EXPECT_EQ(s.binX, 1);
  EXPECT_EQ(s.swFactorY, 4);
  EXPECT_EQ(s.swBinMethod, 1);
  EXPECT_EQ(info(1).nx, 1024);
  EXPECT_EQ(info(1).bx, 1);

  // Out-of-range modes: 7 is hardware binning, 9 is method 2.
  EXPECT_EQ(reply("CAM_SETUP,1,1,256,256,4,4,0,7,9;"), "");
  // Mode 7 falls back to hardware binning (method 0), so the window returns to 256 columns at
  // hardware factor 4 with software factor 1; software method 9 is held to 2.
  EXPECT_EQ(s.binningMethod, 0);
  EXPECT_EQ(s.swBinMethod, 2);
  EXPECT_EQ(s.imageCols, 256);
  EXPECT_EQ(s.swFactorX, 1);
  EXPECT_EQ(info(1).bx, 4);

  // Zero exposure keeps the stored one; the swap flag stays until given again.
  EXPECT_EQ(reply("CAM_SETUP,1,0,64,64,1,1,1;"), "");
  // The 1 s exposure kept here comes from the setup above. The swap flag given in this call
  // survives the next setup, which leaves it out.
  EXPECT_DOUBLE_EQ(s.exposure, 1.0);
  EXPECT_EQ(g_ImageByteSwap, 1);
  EXPECT_EQ(reply("CAM_SETUP,1,0,64,64,1,1;"), "");
  EXPECT_EQ(g_ImageByteSwap, 1);
}

// Binned by 2, a 1600 x 1400 window would span 3200 sensor columns, more than the emulator's 1600.
// The earlier 64 x 64 setup stays in the store and in the driver, exposure included, and the swap
// flag sent with the refused call is not taken.
TEST_F(Cameras, RefusedSetupConfiguresTheCameraBack) {
  ASSERT_EQ(reply("CAM_SETUP,1,0.05,64,64,1,1;"), "");
  EXPECT_EQ(reply("CAM_SETUP,1,0.5,1600,1400,2,2,1;"), "!CAM_SETUP: invalid image size or binning.\n");
  EXPECT_EQ(g_CamSetup[0].imageCols, 64);
  EXPECT_DOUBLE_EQ(g_CamSetup[0].exposure, 0.05);
  EXPECT_EQ(g_ImageByteSwap, 0);
  EXPECT_EQ(info(1).nx, 64);
  EXPECT_EQ(info(1).bx, 1);
  float seconds = 0;
  ASSERT_EQ(QVCamGetExp(1, &seconds), 0);
  EXPECT_FLOAT_EQ(seconds, 0.05f);
}

// Method 1 turns the 2 x 2 hardware binning into software binning. The camera reads 696 x 2 = 1392
// by 520 x 2 = 1040 at hardware factor 1, and the pixel code becomes 2.
TEST_F(Cameras, BinningMethodSwitchesBetweenHardwareAndSoftware) {
  ASSERT_EQ(reply("CAM_SETUP,1,0.1,696,520,2,2;"), "");
  EXPECT_EQ(reply("CAM_SETBINMETHOD,1,1,1,2;"), "");
  const CamSetup& s = g_CamSetup[0];
  EXPECT_EQ(s.imageCols, 1392);
  EXPECT_EQ(s.imageRows, 1040);
  EXPECT_EQ(s.binX, 1);
  EXPECT_EQ(s.swFactorX, 2);
  EXPECT_EQ(s.pixelCode, 2);
  EXPECT_EQ(info(1).nx, 1392);
  EXPECT_EQ(info(1).bx, 1);

  // Method 0 returns to hardware binning at 696 columns and factor 2; software method 5 is held to
  // 2, and the pixel code goes back to 1.
  EXPECT_EQ(reply("CAM_SETBINMETHOD,1,0,5,3;"), "");
  EXPECT_EQ(s.imageCols, 696);
  EXPECT_EQ(s.binY, 2);
  EXPECT_EQ(s.swFactorY, 1);
  EXPECT_EQ(s.swBinMethod, 2);
  EXPECT_EQ(s.pixelCode, 1);
  EXPECT_EQ(info(1).nx, 696);
  EXPECT_EQ(info(1).bx, 2);

  // Values that do not read keep the stored ones.
  EXPECT_EQ(reply("CAM_SETBINMETHOD,1,x,0,y;"), "");
  // The middle 0 reads and is taken as the software method, while the method and the pixel code
  // keep their values.
  EXPECT_EQ(s.binningMethod, 0);
  EXPECT_EQ(s.swBinMethod, 0);
  EXPECT_EQ(s.pixelCode, 1);
}

// A software binning whose unbinned image does not fit the image buffer puts the set-up back,
// and the client hears it: the images keep coming as before, not as asked.
TEST_F(Cameras, BinningMethodThatCannotBeSetIsRefusedAndPutBack) {
  ASSERT_EQ(reply("CAM_SETUP,1,0.1,696,520,2,2;"), "");
  const size_t pixels = g_CamImageBufferPixels;
  // 696 x 520 = 361,920 pixels fit in 1,000,000, but 1392 x 1040 = 1,447,680 do not. The real size
  // is restored right after the command so later tests get the full buffer.
  g_CamImageBufferPixels = 1000000;  // holds 696 x 520, not 1392 x 1040
  EXPECT_EQ(reply("CAM_SETBINMETHOD,1,1,1,2;"), "!CAM_SETBINMETHOD: invalid image size or binning.\n");
  g_CamImageBufferPixels = pixels;
  const CamSetup& s = g_CamSetup[0];
  // Every value is as the 696 x 520 hardware setup left it, both in the store and in the driver.
  EXPECT_EQ(s.binningMethod, 0);
  EXPECT_EQ(s.imageCols, 696);
  EXPECT_EQ(s.binX, 2);
  EXPECT_EQ(s.pixelCode, 1);
  EXPECT_EQ(info(1).nx, 696);
  EXPECT_EQ(info(1).bx, 2);
}

// After trigger modes 1, 2 and 0, the driver is back on the client's 64 x 48 window and PCI DIO
// triggers are still off; only mode 7 switches them on.
TEST_F(Cameras, HyperTriggerMeasurementLeavesTheClientsReadout) {
  ASSERT_EQ(reply("CAM_SETUP,1,0.05,64,48,1,1;"), "");
  for (const char* command : {"CAM_SET_HTM,1,1,0,0.01,3;", "CAM_SET_HTM,1,2,1,0.001,1;", "CAM_SET_HTM,1,0,0,0.01,1;"}) {
    EXPECT_EQ(reply(command), "") << command;
    EXPECT_EQ(info(1).nx, 64) << command;
    EXPECT_EQ(info(1).ny, 48) << command;
  }
  EXPECT_EQ(g_UsePciDioTriggers, 0);
  EXPECT_EQ(reply("CAM_SET_HTM,1,7,0,0.01,1;"), "");
  EXPECT_EQ(g_UsePciDioTriggers, 1);
}

TEST_F(Cameras, ExposureArgument) {
  auto driverExposure = [] {
    float seconds = 0;
    EXPECT_EQ(QVCamGetExp(1, &seconds), 0);
    return seconds;
  };
  // Below the shortest plus 1 ms: that, in whole milliseconds.
  EXPECT_EQ(reply("CAM_EXP,1,0.0004;"), "");
  // The shortest exposure is 1 ms, so 0.0004 s becomes 0.001 + 0.001 = 0.002 s in both the store
  // and the driver.
  EXPECT_DOUBLE_EQ(g_CamSetup[0].exposure, 0.002);
  EXPECT_FLOAT_EQ(driverExposure(), 0.002f);
  // A negative exposure keeps the stored one; 0 is taken.
  EXPECT_EQ(reply("CAM_EXP,1,-3;"), "");
  EXPECT_DOUBLE_EQ(g_CamSetup[0].exposure, 0.002);
  EXPECT_EQ(reply("CAM_EXP,1,0;"), "");
  EXPECT_DOUBLE_EQ(g_CamSetup[0].exposure, 0);
  EXPECT_FLOAT_EQ(driverExposure(), 0);
  EXPECT_EQ(reply("CAM_EXP2,1,0.25,0;"), "");
  EXPECT_FLOAT_EQ(driverExposure(), 0.25f);
}

TEST_F(Cameras, TemperatureAndSmallSettings) {
  EXPECT_EQ(reply("CAM_SETTEMP,1,-20;"), "");
  EXPECT_EQ(reply("CAM_GETTEMP,1;"), "-20.000000 -20.000000");
  // The driver refuses: logged, the reply is a success, the set point stays.
  EXPECT_EQ(reply("CAM_SETTEMP,1,70;"), "");
  EXPECT_EQ(g_CamSetup[0].temperature, -20);

  // The first factor goes to contrastFactorFL and the second to contrastFactorTX, both in camera
  // 2's setup entry.
  EXPECT_EQ(reply("CAM_SETCONTRASTFACTORS,2,0.5,0.75;"), "");
  EXPECT_EQ(g_CamSetup[1].contrastFactorFL, 0.5);
  EXPECT_EQ(g_CamSetup[1].contrastFactorTX, 0.75);
  EXPECT_EQ(reply("CAM_SET_BTCS,65536;"), "");
  EXPECT_EQ(g_ImageChunkSize, 65536);
  // Camera 9 is not refused by this command; the reply is a success.
  EXPECT_EQ(reply("CAM_SET_OAIMODE,9,1;"), "");
  EXPECT_EQ(reply("CAM_SET_FAN,1;"), "!SYNTAX ERROR: use \"CAM_SET_FAN,cam num,mode,value(default=35)\"\n");
  EXPECT_EQ(reply("CAM_SET_FAN,1,0;"), "");
  EXPECT_EQ(reply("CAM_SETREADMODE,1,2;"), "");
  EXPECT_EQ(reply("CAM_SETGAIN,1,2;"), "");
  EXPECT_EQ(info(1).gain, 2);
  EXPECT_EQ(reply("CAM_SETSPEED,1,3;"), "");
  EXPECT_EQ(info(1).speed, 3);
  int bits = 0;
  double top = 0;
  // 14 bits give a full scale of 2^14 - 1 = 16383; camera 3 is not open and returns 1.
  EXPECT_EQ(CAM_iGetBitDepth(1, &bits, &top), 0);
  EXPECT_EQ(bits, 14);
  EXPECT_EQ(top, 16383);
  EXPECT_EQ(CAM_iGetBitDepth(3, &bits, &top), 1);
}

TEST_F(Cameras, GetInfoFormats) {
  // Format 1 answers seven comma-separated values. Format 2 starts with its own number and then
  // adds seven more numbers and two quoted strings.
  EXPECT_EQ(reply("CAM_GETINFO,1,1;"), "1600,1400,16,16,2,14,2");
  EXPECT_EQ(reply("CAM_GETINFO,2,2;"),
            "2,1600,1400,16,16,2,14,2,6.800000,6.800000,0.001000,120.000000,-60.000000,60.000000,\"Emulator\","
            "\"Emulator\"");
  // An unknown format is answered in format 3.
  EXPECT_EQ(reply("CAM_GETINFO,1,7;").rfind("3,1600,1400,", 0), 0u);
}

TEST_F(Cameras, IdleCoolingAndReadoutControl) {
  // Emulated cameras have no cooling to switch off, but idle mode is entered once.
  EXPECT_EQ(CAM_iShutdownCooling(), 0);
  // Shutdown returns 0 only when idle mode is entered and 1 when it is already idle; restart
  // likewise returns 0 once, then 1.
  EXPECT_EQ(CAM_iShutdownCooling(), 1);
  EXPECT_EQ(CAM_iRestartCooling(), 0);
  EXPECT_EQ(CAM_iRestartCooling(), 1);
  EXPECT_EQ(CAM_iCheckTemperature(), 0);

  EXPECT_EQ(iCamReadoutControl(1, 3, 0), 0);  // nothing saved yet: nothing restored
  EXPECT_EQ(iCamReadoutControl(1, 1, 0), 0);
  EXPECT_EQ(iCamReadoutControl(1, 2, 4), 0);
  EXPECT_EQ(iCamReadoutControl(1, 3, 0), 0);
  // An unknown mode, 9, and the unopened camera 5 both return 1.
  EXPECT_EQ(iCamReadoutControl(1, 9, 0), 1);
  EXPECT_EQ(iCamReadoutControl(5, 0, 0), 1);
  EXPECT_EQ(CAM_iPrimeExposure(1, 0.01, 1), 0);
}

// Every channel's flags are cleared first, so the two requests must raise both flags on all status
// channels.
TEST_F(Cameras, KeypadRequestsRaiseTheStatusFlags) {
  for (StatusChannel* c : g_StatusChannels) c->acquireRequest = c->saveRequest = 0;
  CAM_iRequestAcquisition();
  CAM_iRequestImageSave();
  for (StatusChannel* c : g_StatusChannels) {
    EXPECT_EQ(c->acquireRequest, 1);
    EXPECT_EQ(c->saveRequest, 1);
  }
}

}  // namespace
