/*
 * Exercises how QVCamOpen maps a per-slot list of driver types onto global camera numbers. It uses
 * the emulator, a type-1 driver built on it that can be made to fail, and a driver whose status
 * follows a script. ScopedType1Driver installs a type-1 factory for one test and puts the previous
 * one back. Each test closes every camera so that the next QVCamOpen starts with no drivers. The
 * tests cover refused camera numbers, local-to-global numbering, driver sharing, driver deletion
 * on the last close and the polling of the default Wait.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_emulator.h"
#include "tests/qvcam/qvcam_fixture.h"

namespace {

using qvtest::closeAll;
using qvtest::EmulatorCameras;

// Stands in for a hardware driver: behaves as the emulator, or fails to open.
bool g_fakeFails = false;
// Open fails with 1 while g_fakeFails is set. Otherwise it opens as the emulator and so finds the
// emulator's two cameras.
class FakeHardwareDriver : public EmulatorDriver {
 public:
  int Open(int* count) override {
    if (g_fakeFails) return 1;
    return EmulatorDriver::Open(count);
  }
};
// It matches QVCamDriverFactory, so QVCamSetDriverFactory can install it for type 1.
std::unique_ptr<QVCamDriver> makeFake() { return std::make_unique<FakeHardwareDriver>(); }

// Installs (or removes) a driver of type 1 for one test.
class ScopedType1Driver {
 public:
  // QVCamSetDriverFactory returns the factory it replaces. The destructor puts that factory back
  // even when an ASSERT ends the test early.
  explicit ScopedType1Driver(QVCamDriverFactory factory)
      : previous_(QVCamSetDriverFactory(QVCAM_DRIVER_PVCAM, factory)) {}
  ~ScopedType1Driver() { QVCamSetDriverFactory(QVCAM_DRIVER_PVCAM, previous_); }

 private:
  QVCamDriverFactory previous_;
};

TEST_F(EmulatorCameras, OpenReportsTheTwoEmulatedCameras) {
  EXPECT_EQ(count, 2);
  EXPECT_EQ(QVCamGetNumCams(), 2);
  QVCamInfo info;
  ASSERT_EQ(QVCamGetCamInfo(1, &info), 0);
  EXPECT_STREQ(info.typeName, "Emulator");
  EXPECT_EQ(info.maxUsableCols, 1600);
  EXPECT_EQ(info.maxUsableRows, 1400);
  EXPECT_EQ(info.nx, 1600);
  EXPECT_EQ(info.ny, 1400);
  EXPECT_EQ(info.bits, 14);
  EXPECT_EQ(info.bytesPerPixel, 2);
  ASSERT_EQ(info.numSpeeds, 3);
  EXPECT_EQ(info.speeds[0], 1000);
  EXPECT_EQ(info.speeds[1], 5000);
  EXPECT_EQ(info.speeds[2], 20000);
  EXPECT_EQ(info.tempMin, -60);
  EXPECT_EQ(info.tempMax, 60);

  int gains = 0;
  ASSERT_EQ(QVCamGetNumGains(1, &gains), 0);
  ASSERT_EQ(gains, 3);
  const float expected[] = {1.0f, 4.0f, 0.5f};
  for (int n = 1; n <= 3; ++n) {
    float factor = 0;
    EXPECT_EQ(QVCamGetGain(1, n, &factor), 0);
    EXPECT_EQ(factor, expected[n - 1]) << "gain " << n;
  }
  float shortest = 0, longest = 0;
  EXPECT_EQ(QVCamGetExpRange(1, &shortest, &longest), 0);
  EXPECT_FLOAT_EQ(shortest, 0.001f);
  EXPECT_FLOAT_EQ(longest, 120.0f);
  EXPECT_EQ(QVCamGetVersion(1), "4.00, Build: 25, Type: Emulator 2.00");

  // The second camera differs in its noise figures only.
  QVCamInfo second;
  // The second emulated camera carries typeNum 1 and its own read noise and well depth.
  ASSERT_EQ(QVCamGetCamInfo(2, &second), 0);
  EXPECT_EQ(second.typeNum, 1);
  EXPECT_EQ(second.readNoise, 11);
  EXPECT_EQ(second.wellDepth, 327680);
  // Local emulator camera 2 is global camera 2 because the first two slots are both type 3.
  EXPECT_EQ(QVCamGetCamNumber(QVCAM_DRIVER_EMULATOR, 2), 2);
}

struct OpenCase {
  const char* name;
  int types[QVCAM_MAX_CAMERAS];
  // A null factory leaves type 1 without a driver, so its slot cannot open.
  QVCamDriverFactory type1;  // driver of type 1, null when the build has none
  bool type1Fails;
  int result;
  int count;
  const char* message;  // expected on the error output, "" for none
};

class OpenMapping : public ::testing::TestWithParam<OpenCase> {
 protected:
  // g_fakeFails is global, so it is cleared here so that later tests see the fake open normally.
  void TearDown() override {
    closeAll();
    g_fakeFails = false;
  }
};

TEST_P(OpenMapping, UsesTheRunOfMappedCameras) {
  const OpenCase& c = GetParam();
  // The factory has to be in place before QVCamOpen runs, and it is restored when the test body
  // ends.
  ScopedType1Driver driver(c.type1);
  g_fakeFails = c.type1Fails;
  int count = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamOpen(&count, c.types), c.result);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count, c.count);
  if (*c.message) {
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  } else {
    EXPECT_EQ(err, "");
  }
  // Every usable number reaches a camera; the first one past them answers 1 and no
  // driver is reached.
  for (int camera = 1; camera <= c.count; ++camera) {
    EXPECT_EQ(QVCamGetStatus(camera), QVCAM_STATUS_COMPLETE) << camera;
    EXPECT_NE(QVCamGetInfoPtr(camera), nullptr) << camera;
  }
  // The first number past the run reaches no camera: the info pointer is null, the getters return
  // 1 and leave their outputs as they were, and the version is empty.
  EXPECT_EQ(QVCamGetInfoPtr(c.count + 1), nullptr);
  float seconds = -1;
  EXPECT_EQ(QVCamGetExp(c.count + 1, &seconds), 1);
  EXPECT_EQ(seconds, -1);
  EXPECT_EQ(QVCamSetGain(c.count + 1, 2), 1);
  EXPECT_EQ(QVCamGetVersion(c.count + 1), "");
}

// Each case expects the count to be the run of leading slots whose type has an open driver, and a
// count of 0 makes QVCamOpen return 1. In two_drivers the fake and the emulator open two cameras
// each, but only three slots are mapped, so the message names camera 4 and the count is 3. In
// driver_not_built slot 1 cannot open, so the emulated cameras in slots 2 and 3 are never used.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenMapping,
    ::testing::Values(
        OpenCase{"two_emulated", {3, 3, 0, 0, 0, 0, 0, 0}, nullptr, false, 0, 2, ""},
        OpenCase{"one_section_two_found",
                 {3, 0, 0, 0, 0, 0, 0, 0},
                 nullptr,
                 false,
                 0,
                 1,
                 "QVCamOpen: camera 2 has no open driver; using 1 camera(s).\n"},
        OpenCase{"driver_not_built",
                 {1, 3, 3, 0, 0, 0, 0, 0},
                 nullptr,
                 false,
                 1,
                 0,
                 "QVCamOpen: camera 1 has no open driver; using 0 camera(s).\n"},
        OpenCase{"driver_fails",
                 {1, 3, 3, 0, 0, 0, 0, 0},
                 &makeFake,
                 true,
                 1,
                 0,
                 "QVCamOpen: camera 1 has no open driver; using 0 camera(s).\n"},
        OpenCase{"two_drivers",
                 {1, 3, 3, 0, 0, 0, 0, 0},
                 &makeFake,
                 false,
                 0,
                 3,
                 "QVCamOpen: camera 4 has no open driver; using 3 camera(s).\n"},
        OpenCase{"nothing_configured", {0, 0, 0, 0, 0, 0, 0, 0}, nullptr, false, 1, 0, ""},
        OpenCase{"invalid_type",
                 {3, 3, 9, 0, 0, 0, 0, 0},
                 nullptr,
                 false,
                 0,
                 2,
                 "QVCamOpen: camera 3 has the invalid driver type 9.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// QVCamGetCamNumber takes a type and that type's 1-based local index and returns the global
// number. The second emulator slot is global camera 3. Type 0 counts too: its fifth slot is 8. A
// type that is in no slot gives 1 here.
TEST(QVCamNumbers, LocalIndexesCountEachTypeInOrder) {
  ScopedType1Driver driver(&makeFake);
  const int types[QVCAM_MAX_CAMERAS] = {1, 3, 3, 0, 0, 0, 0, 0};
  int count = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamOpen(&count, types), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(QVCamGetCamNumber(QVCAM_DRIVER_PVCAM, 1), 1);
  EXPECT_EQ(QVCamGetCamNumber(QVCAM_DRIVER_EMULATOR, 1), 2);
  EXPECT_EQ(QVCamGetCamNumber(QVCAM_DRIVER_EMULATOR, 2), 3);
  EXPECT_EQ(QVCamGetCamNumber(QVCAM_DRIVER_NONE, 5), 8);
  EXPECT_EQ(QVCamGetCamNumber(QVCAM_DRIVER_PCO_EDGE, 1), 1);  // matches nothing
  // Cameras 2 and 3 share one driver object, which differs from camera 1's. Numbers outside 1 to 3
  // get null.
  EXPECT_EQ(QVCamGetDriver(1), QVCamGetDriver(1));
  EXPECT_NE(QVCamGetDriver(1), QVCamGetDriver(2));
  EXPECT_EQ(QVCamGetDriver(2), QVCamGetDriver(3));
  EXPECT_EQ(QVCamGetDriver(4), nullptr);
  EXPECT_EQ(QVCamGetDriver(0), nullptr);
  EXPECT_EQ(QVCamGetDriver(9), nullptr);
  closeAll();
}

TEST_F(EmulatorCameras, CameraNumberOutsideTheOpenCamerasIsRefused) {
  // With two cameras open, only 1 and 2 pass the check; 0, −1 and 3 are refused with the caller's
  // name in the message.
  for (int camera : {0, -1, 3}) {
    QVCamInfo* info = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(QVCamCheckCamNum(camera, &info, "CAM_TEST"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CAM_TEST: camera number is " + std::to_string(camera) + ", but must be >0 and <2,\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamGetNX(3), 1);
  int nx = -7;
  // A refused call leaves its outputs alone, so nx keeps −7.
  EXPECT_EQ(QVCamGetSizes(0, &nx, nullptr, nullptr, nullptr), QVCAM_ERR_CAMERA);
  QVCamInfo copy;
  EXPECT_EQ(QVCamGetCamInfo(3, &copy), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QVCamGetNX: camera number is 3, but must be >0 and <2,\n"
            "QVCamGetSizes: camera number is 0, but must be >0 and <2,\n"
            "QVCamGetCamInfo: camera number is 3, but must be >0 and <2,\n");
  EXPECT_EQ(nx, -7);
  QVCamInfo* info = nullptr;
  EXPECT_EQ(QVCamCheckCamNum(2, &info, "CAM_TEST"), 0);
  EXPECT_EQ(info, QVCamGetInfoPtr(2));
}

TEST_F(EmulatorCameras, ClosingTheLastCameraDeletesTheDrivers) {
  // The gain is changed first so that the reopen below can show the record is rebuilt with gain 1.
  EXPECT_EQ(QVCamSetGain(1, 2), 0);
  EXPECT_EQ(QVCamClose(2), 0);
  EXPECT_EQ(QVCamClose(2), 1);  // closed already: the count stays
  EXPECT_EQ(QVCamGetNumCams(), 1);
  EXPECT_NE(QVCamGetDriver(1), nullptr);
  EXPECT_EQ(QVCamGetInfoPtr(2), nullptr);
  EXPECT_EQ(QVCamGetStatus(2), 1);

  // Closing camera 2 left camera 1's driver alive. The drivers are deleted only when the last open
  // camera closes.
  EXPECT_EQ(QVCamClose(1), 0);
  EXPECT_EQ(QVCamGetNumCams(), 0);
  EXPECT_EQ(QVCamGetDriver(1), nullptr);
  EXPECT_EQ(QVCamGetStatus(1), 1);

  // A new open starts from fresh drivers and records.
  const int types[QVCAM_MAX_CAMERAS] = {3, 3, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(QVCamOpen(&count, types), 0);
  EXPECT_EQ(count, 2);
  QVCamInfo info;
  ASSERT_EQ(QVCamGetCamInfo(1, &info), 0);
  EXPECT_EQ(info.gain, 1);
}

TEST(QVCamClose, CamerasNoNumberReachesDoNotKeepTheDriversAlive) {
  // One section, but the emulator always opens two cameras: the second is unreachable.
  const int types[QVCAM_MAX_CAMERAS] = {3, 0, 0, 0, 0, 0, 0, 0};
  int count = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(QVCamOpen(&count, types), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(count, 1);
  // QVCamGetNumCams counts both emulated cameras although only one got a number. Closing camera 1
  // still frees the drivers and drops the count to 0.
  EXPECT_EQ(QVCamGetNumCams(), 2);
  EXPECT_EQ(QVCamClose(1), 0);
  EXPECT_EQ(QVCamGetDriver(1), nullptr);
  EXPECT_EQ(QVCamGetNumCams(), 0);
}

TEST_F(EmulatorCameras, MillisecondDelaysAndFlags) {
  int ms = -1;
  EXPECT_EQ(QVCamSetShutterOpenDelayMs(1, 250), 0);
  EXPECT_EQ(QVCamGetShutterOpenDelayMs(1, &ms), 0);
  EXPECT_EQ(ms, 0);  // the emulator has no shutter: its delays stay 0
  ms = -1;
  // Camera 7 is not open: the call returns 1 and ms keeps −1.
  EXPECT_EQ(QVCamGetShutterCloseDelayMs(7, &ms), 1);
  EXPECT_EQ(ms, -1);

  // The test expects the saturation check on and verbose output off.
  EXPECT_EQ(QVCamGetSatCheck(), 1);
  EXPECT_EQ(QVCamGetVerbose(), 0);
}

// A driver whose status follows a script, to watch the default Wait.
class ScriptedStatusDriver : public EmulatorDriver {
 public:
  // Every poll is counted. Once the script is used up it answers COMPLETE, so a Wait on an empty
  // script ends at the first poll.
  int GetStatus(int) override {
    ++polls;
    return next < script.size() ? script[next++] : QVCAM_STATUS_COMPLETE;
  }
  // Calls the base class so that the default polling Wait runs against the scripted GetStatus.
  int Wait(int camera, int mode) override { return QVCamDriver::Wait(camera, mode); }
  std::vector<int> script;
  size_t next = 0;
  int polls = 0;
};
// Holds the last driver the factory made; the test checks that it is camera 1's driver before
// using it.
ScriptedStatusDriver* g_scripted = nullptr;
std::unique_ptr<QVCamDriver> makeScripted() {
  auto d = std::make_unique<ScriptedStatusDriver>();
  g_scripted = d.get();
  return d;
}

TEST(QVCamWait, DefaultWaitPollsUntilTheModeIsReached) {
  ScopedType1Driver driver(&makeScripted);
  const int types[QVCAM_MAX_CAMERAS] = {1, 1, 0, 0, 0, 0, 0, 0};
  int count = 0;
  ASSERT_EQ(QVCamOpen(&count, types), 0);
  QVCamDriver* d = QVCamGetDriver(1);
  ASSERT_EQ(d, g_scripted);

  // Mode 0 returns without a single poll. Mode 1 stops at READOUT_BEGUN on the second poll. Mode 2
  // needs COMPLETE, the third poll.
  EXPECT_EQ(d->Wait(1, 0), 0);
  EXPECT_EQ(g_scripted->polls, 0);

  g_scripted->script = {QVCAM_STATUS_EXPOSING, QVCAM_STATUS_READOUT_BEGUN};
  EXPECT_EQ(d->Wait(1, 1), 0);
  EXPECT_EQ(g_scripted->polls, 2);

  g_scripted->script = {QVCAM_STATUS_EXPOSING, QVCAM_STATUS_READING, QVCAM_STATUS_COMPLETE};
  // The cursor and counter go back to zero so that the poll count covers this Wait only.
  g_scripted->next = 0;
  g_scripted->polls = 0;
  EXPECT_EQ(d->Wait(1, 2), 0);
  EXPECT_EQ(g_scripted->polls, 3);
  closeAll();
}

}  // namespace
