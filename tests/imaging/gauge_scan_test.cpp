// The gauge and rotation scans in-process against a scene: an emulated camera whose images
// show a gauge slide (spots 500 um apart) as the emulated stage sees it, turned and scaled by
// known amounts. The scans must find those amounts again, and stop on the console's keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "imaging/coord_list.h"
#include "imaging/gauge.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_emulator.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

constexpr double kRad = 3.141592654 / 180;
constexpr double kPixel = 0.645;  // um at binning 1: the 10x objective's stop value 2

// What the camera looks at: a slide with a spot every 500 um, seen through optics that turn
// the image by `angle` and magnify it by `gain` more than the objective's pixel size says.
struct Scene {
  double angle = 0;
  double gain = 1;
};
Scene g_scene;

// The emulated camera with the scene in place of its image files. A slide point P appears at
// pixel c + R(angle) (S - P) gain / D, S the stage position and D the binned pixel size: the
// spots move with the stage, as the calibrations expect.
class SceneCamera : public EmulatorDriver {
 public:
  int Expose(int camera, void** buffer, int) override {
    if (!buffer || !*buffer) return 1;
    const QVCamInfo* r = GetCamInfo(camera);
    const int nx = r->nx, ny = r->ny;
    auto* image = static_cast<uint16_t*>(*buffer);
    std::fill(image, image + static_cast<size_t>(nx) * static_cast<size_t>(ny), uint16_t{100});
    const double d = r->bx * kPixel / g_scene.gain;
    const double c = cos(g_scene.angle), s = sin(g_scene.angle);
    const double sx = g_MotorTable.x->position, sy = g_MotorTable.y->position;
    const int reach = static_cast<int>(std::max(nx, ny) * d / 500) + 2;
    const int m0 = static_cast<int>(std::floor(sx / 500)), n0 = static_cast<int>(std::floor(sy / 500));
    for (int m = m0 - reach; m <= m0 + reach; ++m)
      for (int n = n0 - reach; n <= n0 + reach; ++n) {
        const double dx = sx - 500.0 * m, dy = sy - 500.0 * n;
        spot(image, nx, ny, nx / 2.0 + (dx * c - dy * s) / d, ny / 2.0 + (dx * s + dy * c) / d);
      }
    return 0;
  }

 private:
  static void spot(uint16_t* image, int nx, int ny, double px, double py) {
    constexpr double kSigma = 1.6;
    const int x0 = static_cast<int>(px) - 6, y0 = static_cast<int>(py) - 6;
    for (int y = std::max(y0, 0); y <= std::min(y0 + 13, ny - 1); ++y)
      for (int x = std::max(x0, 0); x <= std::min(x0 + 13, nx - 1); ++x) {
        const double r2 = (x - px) * (x - px) + (y - py) * (y - py);
        uint16_t& v = image[static_cast<size_t>(y) * static_cast<size_t>(nx) + static_cast<size_t>(x)];
        v = static_cast<uint16_t>(std::min(65535.0, v + 3000 * exp(-r2 / (2 * kSigma * kSigma))));
      }
  }
};

class GaugeScan : public rktest::ConsolePipe {
 protected:
  void SetUp() override {
    rktest::ConsolePipe::SetUp();
    g_LogLevel = 0;
    root_ = rktest::processRoot();
    fs::remove_all(root_ / "log");
    fs::create_directories(root_ / "log");
    rktest::writeProcessIni(
        "[Microscope Configuration]\nTavimor System = 0\nNetwork Port = 0\n"
        "[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n");
    saved_ = QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, [] { return std::unique_ptr<QVCamDriver>(new SceneCamera); });
    ASSERT_EQ(CAM_iOpen(nullptr), 0);
    ASSERT_EQ(reply("CAM_SETUP,1,0.05,64,64,1,1;"), "");

    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
    MotorRecord** axes[3] = {g_MotorTable.xArray, g_MotorTable.yArray, g_MotorTable.zArray};
    const double start[3] = {1000, -500, 20};
    for (int a = 0; a < 3; ++a) {
      MotorRecord* r = axes[a][0];
      *r = MotorRecord{};
      r->motionSource = 1;
      r->position = start[a];
      r->coordOffset = 7 + a;
      g_StageMotorList[a] = g_AllMotorList[a] = r;
    }
    g_XMotorCount = g_YMotorCount = g_ZMotorCount = 1;
    g_StageMotorCount = g_AllMotorCount = 3;
    g_XyMotorList[0] = g_MotorTable.x;
    g_XyMotorList[1] = g_MotorTable.y;
    g_XyMotorCount = 2;

    MotorRecord* lens = g_MotorTable.lens;
    *lens = MotorRecord{};
    lens->stopCount = 2;
    lens->stopNames = {"10x", "20x", "NoDetent"};
    lens->stopValues1 = {10, 20, 0};
    lens->stopValues2 = {kPixel, kPixel / 2, 0};
    g_scene = Scene{};
  }
  void TearDown() override {
    (void)CAM_iClose();  // clean-up between tests: the next one opens the cameras afresh
    QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, saved_);
    *g_MotorTable.lens = MotorRecord{};
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
    g_StageMotorCount = g_AllMotorCount = g_XyMotorCount = 0;
    g_XMotorCount = g_YMotorCount = g_ZMotorCount = 0;
    rktest::ConsolePipe::TearDown();
  }

  static std::string reply(const std::string& command) {
    rktest::runCommand(command);
    return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
  }
  // Runs the command with its console output in out_ and its error output in err_.
  std::string run(const std::string& command) {
    CaptureStdout();
    CaptureStderr();
    std::string r = reply(command);
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    return r;
  }
  void expectStageBack() const {
    EXPECT_EQ(g_MotorTable.x->position, 1000);
    EXPECT_EQ(g_MotorTable.y->position, -500);
    EXPECT_EQ(g_MotorTable.z->position, 20);
  }
  std::vector<fs::path> coordFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(CAM_sGaugeCoordFolder(), ec), end; !ec && it != end; it.increment(ec))
      files.push_back(it->path());
    return files;
  }
  bool gaugeLogExists() const { return fs::exists(root_ / "log" / "rk200_qv_gauge.log"); }
  // The number after the last occurrence of label in the console output.
  double lastValue(const std::string& label) const {
    size_t at = out_.rfind(label);
    return at == std::string::npos ? NAN : atof(out_.c_str() + at + label.size());
  }

  fs::path root_;
  QVCamDriverFactory saved_ = nullptr;
  std::string out_, err_;
};

TEST_F(GaugeScan, RotationScanMeasuresTheTurnedCamera) {
  g_scene.angle = 0.8 * kRad;
  g_scene.gain = 1.015;
  type("\x1b");  // read after the first continuous pass
  EXPECT_EQ(run("CAM_SCANROT;"), "");
  EXPECT_NE(out_.find("Beginning continuous rotation measurements..."), std::string::npos) << out_ << err_;
  EXPECT_NEAR(lastValue("Camera rotation = "), -0.8, 0.05) << out_;
  EXPECT_NEAR(lastValue("current rot="), -0.8, 0.05) << out_;
  EXPECT_NEAR(lastValue("SX="), 1.015, 0.002) << out_;
  EXPECT_EQ(out_.find("  2: initial rot="), std::string::npos);
  expectStageBack();
  QVCamInfo info{};
  ASSERT_EQ(QVCamGetCamInfo(1, &info), 0);
  EXPECT_EQ(info.nx, 64);
}

TEST_F(GaugeScan, GridScanRecoversRotationAndScale) {
  g_scene.angle = 0.8 * kRad;
  g_scene.gain = 1.015;
  rktest::writeProcessIni(
      "[Microscope Configuration]\nTavimor System = 0\nNetwork Port = 0\n"
      "[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n"
      "[Coordinate Conversion 1]\nTransform Type = 1\n\n[Coordinate Conversion 2]\nTransform Type = 1\n");
  EXPECT_EQ(run("CAM_SCANGAUGE,1,1,2;"), "");
  EXPECT_NE(out_.find("Scanning gauge slide (4x3, ROI: 78x78, 24 points, 192 steps)..."), std::string::npos) << out_;
  EXPECT_NE(out_.find("Scan complete. 24 out of 24 measurements."), std::string::npos) << out_ << err_;
  const CoordConversion* c = g_CoordConversions[1];
  ASSERT_NE(c, nullptr) << err_;
  EXPECT_EQ(c->type, 2);
  EXPECT_NEAR(c->cameraAngle / kRad, 0.8, 0.02);
  EXPECT_NEAR(c->xyAngle / kRad, 0, 0.02);
  EXPECT_NEAR(c->scale[0], 1.015, 0.001);
  EXPECT_NEAR(c->scale[1], 1.015, 0.001);
  EXPECT_EQ(c->scale[2], 1);
  EXPECT_EQ(c->offset[0], 0);
  EXPECT_EQ(c->offset2[0], 7);  // the motors' absolute-position offsets
  EXPECT_EQ(c->offset2[2], 9);
  // The motor and optical shares multiply to the fitted scale (no neighbours: half each).
  EXPECT_NEAR(c->aux1[0] * c->aux2[0], c->scale[0], 1e-9);
  expectStageBack();

  // Saved: the section in the INI file, the next section untouched.
  std::ifstream in(root_ / "config" / "rk200_qv.ini");
  std::stringstream ini;
  ini << in.rdbuf();
  EXPECT_NE(ini.str().find("[Coordinate Conversion 1]\nTransform Type = 2\nCamera Stage Angle = +0."),
            std::string::npos)
      << ini.str();
  double angle = 0;
  CFG_iReadField((root_ / "config" / "rk200_qv.ini").c_str(), "Coordinate Conversion 1", "Camera Stage Angle",
                 nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, &angle, 0);
  EXPECT_NEAR(angle, 0.8, 0.02);
  EXPECT_NE(ini.str().find("Size Scale Z =  1.000000\nOffset X = +0.000000\n"), std::string::npos);
  EXPECT_NE(ini.str().find("[Coordinate Conversion 2]\nTransform Type = 1\n"), std::string::npos);
  EXPECT_TRUE(gaugeLogExists());
  ASSERT_EQ(coordFiles().size(), 1u);
}

// A fitted conversion the INI file does not take is no calibration: the command answers its
// error, and the controller keeps the conversion the file still holds (here none).
TEST_F(GaugeScan, AConversionTheFileDoesNotTakeIsAnErrorAndNotKept) {
  g_scene.angle = 0.8 * kRad;
  g_scene.gain = 1.015;
  const std::string ini =
      "[Microscope Configuration]\nTavimor System = 0\nNetwork Port = 0\n"
      "[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n"
      "[Coordinate Conversion 1]\nTransform Type = 1\n";
  rktest::writeProcessIni(ini);
  // The file's write lock cannot be taken: a folder stands where the lock file goes.
  const fs::path lock = root_ / "config" / "rk200_qv.ini.lock";
  fs::remove(lock);
  ASSERT_TRUE(fs::create_directory(lock));
  const std::string reply = run("CAM_SCANGAUGE,1,1,2;");
  fs::remove(lock);
  EXPECT_EQ(reply, "!CAM_SCANGAUGE: unable to save coordinate conversion 1.\n") << out_ << err_;
  EXPECT_NE(out_.find("Scan complete. 24 out of 24 measurements."), std::string::npos) << out_ << err_;
  EXPECT_EQ(g_CoordConversions[1], nullptr);
  std::ifstream in(root_ / "config" / "rk200_qv.ini");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), ini);
  expectStageBack();
}

TEST_F(GaugeScan, EscapeDuringTheFirstXRunWritesNothing) {
  type("\x1b");
  EXPECT_EQ(run("CAM_SCANGAUGE,1,1,2;"), "");
  EXPECT_NE(out_.find("Scanning spot (  1,  1), points=0, steps=0..."), std::string::npos) << out_;
  EXPECT_NE(out_.find("X  1 "), std::string::npos);
  EXPECT_EQ(out_.find("X  2 "), std::string::npos);
  EXPECT_EQ(out_.find("Scan complete"), std::string::npos);
  EXPECT_TRUE(coordFiles().empty());
  EXPECT_FALSE(gaugeLogExists());
  EXPECT_EQ(g_CoordConversions[1], nullptr);
  expectStageBack();
}

TEST_F(GaugeScan, F1StopsAndAnalysesWhatWasMeasured) {
  type("\x1bOP");
  EXPECT_EQ(run("CAM_SCANGAUGE,1,1,2;"), "");
  EXPECT_NE(out_.find("Scan complete. 1 out of 24 measurements."), std::string::npos) << out_;
  EXPECT_NE(err_.find("Insufficient number of points for coordinate transform best-fit. Min=51"), std::string::npos);
  ASSERT_EQ(coordFiles().size(), 1u);
  EXPECT_FALSE(gaugeLogExists());
  EXPECT_EQ(g_CoordConversions[1], nullptr);
  expectStageBack();
}

TEST_F(GaugeScan, RefusalsLeaveTheStageAndCamera) {
  *g_MotorTable.lens = MotorRecord{};
  EXPECT_EQ(run("CAM_SCANGAUGE,1;"), "!");
  EXPECT_NE(err_.find("Lens and pixel size information is missing. Unable to continue with measurement.\n"),
            std::string::npos);
  g_CamAvailable[1] = 0;
  EXPECT_EQ(run("CAM_SCANROT,2;"), "!Requested camera (2) is unavailable.\n");
  EXPECT_EQ(run("CAM_SCANGAUGE,2;"), "!Requested camera (2) is unavailable.\n");
  EXPECT_NE(err_.find("Requested camera (2) is unavailable.\n"), std::string::npos);
  expectStageBack();
}

}  // namespace
