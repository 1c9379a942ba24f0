// The calibrations in-process: the dark-image statistics against their definition, the
// window and exposure series, and the commands on the two emulated cameras: what they store
// and write, what a refusal, a failing camera or a failing INI write leaves, and that the
// camera is configured as the client set it up afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_emulator.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/client_link.h"
#include "tests/support/ini_root.h"
#include "tests/support/temp_dir.h"

namespace {

using camdetail::DarkStats;

// The statistics exactly as defined, in doubles: the reference for the integer passes.
DarkStats definedStats(const std::vector<uint16_t>& p) {
  DarkStats s;
  const size_t n = p.size();
  auto counts = [&](size_t i) { return int(p[i]) - p[i - 1] < 50 && int(p[i]) - p[i + 1] < 50; };
  double sum = 0;
  size_t k = 0;
  for (size_t i = 1; i + 1 < n; ++i)
    if (counts(i)) sum += p[i], ++k;
  if (k == 0 || n <= 2) {
    s.excluded = n > 2 ? int(n - 2) : 0;
    return s;
  }
  s.mean = sum / double(k);
  double sq = 0, abs = 0;
  for (size_t i = 1; i + 1 < n; ++i)
    if (counts(i)) sq += (p[i] - s.mean) * (p[i] - s.mean), abs += std::fabs(p[i] - s.mean);
  s.sd = k >= 2 ? std::sqrt(sq / double(k - 1)) : 0;
  s.meanAbsDev = abs / double(k);
  s.excluded = int(n - k - 2);
  return s;
}

struct StatsCase {
  const char* name;
  std::vector<uint16_t> pixels;
  double mean, sd, meanAbsDev;
  int excluded;
};

class DarkImageStats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(DarkImageStats, FollowTheHotPixelRule) {
  const StatsCase& c = GetParam();
  const DarkStats s = camdetail::darkImageStats(c.pixels.data(), c.pixels.size());
  EXPECT_DOUBLE_EQ(s.mean, c.mean);
  EXPECT_NEAR(s.sd, c.sd, 1e-9);
  EXPECT_NEAR(s.meanAbsDev, c.meanAbsDev, 1e-9);
  EXPECT_EQ(s.excluded, c.excluded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DarkImageStats,
    ::testing::Values(
        StatsCase{"Empty", {}, 0, 0, 0, 0}, StatsCase{"OnePixel", {70}, 0, 0, 0, 0},
        StatsCase{"TwoPixels", {70, 80}, 0, 0, 0, 0},
        // Only the pixels between the first and the last take part.
        StatsCase{"ThreePixels", {1000, 70, 90}, 70, 0, 0, 0},
        StatsCase{"Flat", {20, 20, 20, 20, 20, 20}, 20, 0, 0, 0},
        // 49 above both neighbours counts; 50 above one of them is hot.
        StatsCase{"FortyNineAbove", {10, 59, 10, 10}, 34.5, std::sqrt(2 * 24.5 * 24.5), 24.5, 0},
        StatsCase{"FiftyAboveLeft", {10, 60, 20, 20}, 20, 0, 0, 1},
        StatsCase{"FiftyAboveRight", {20, 60, 10, 10}, 10, 0, 0, 1},
        // A pixel below its neighbours counts; its bright neighbour is then hot.
        StatsCase{"DarkPixel", {100, 0, 100, 100}, 0, 0, 0, 1},
        // One bright pixel 60 counts up: one more excluded, the same mean.
        StatsCase{"BrightPixel", {20, 20, 20, 80, 20, 20, 20}, 20, 0, 0, 1},
        StatsCase{"AlternatingHot", {0, 60, 0, 60, 0}, 0, 0, 0, 2},
        StatsCase{"FullScale", {65535, 65535, 65535, 65535}, 65535, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

// Each vector width this processor has, and none, give what the definition gives.
void expectDefined(const std::vector<uint16_t>& p, const std::string& what) {
  const DarkStats want = definedStats(p);
  const int widest = camdetail::darkStatsLanes();
  for (int lanes : {16, 8, 0}) {
    if (camdetail::darkStatsLanes(lanes) != lanes) continue;
    const DarkStats got = camdetail::darkImageStats(p.data(), p.size());
    EXPECT_NEAR(got.mean, want.mean, 1e-9 * want.mean) << what << ", " << lanes << " lanes";
    EXPECT_NEAR(got.sd, want.sd, 1e-7 * (want.sd + 1)) << what << ", " << lanes << " lanes";
    EXPECT_NEAR(got.meanAbsDev, want.meanAbsDev, 1e-7 * (want.meanAbsDev + 1)) << what << ", " << lanes << " lanes";
    EXPECT_EQ(got.excluded, want.excluded) << what << ", " << lanes << " lanes";
  }
  camdetail::darkStatsLanes(widest);
}

// Random dark frames with hot pixels, across the passes' blocks and vector tails: the
// integer passes give what the definition gives.
TEST(DarkImageStatsReference, MatchTheDefinitionOnNoisyFrames) {
  std::mt19937 rng(7);
  for (size_t n : {3u, 17u, 32769u, 70001u, 1600u * 1400u}) {
    std::vector<uint16_t> p(n);
    std::uniform_int_distribution<int> noise(32, 95), spot(0, 999), hot(100, 65535);
    for (auto& v : p) v = static_cast<uint16_t>(spot(rng) == 0 ? hot(rng) : noise(rng));
    expectDefined(p, "noise of " + std::to_string(n));
  }
}

// Levels spread over the whole range (every pixel counts, the differences from the mean
// reach 32767 and beyond) take the exact path and still match.
TEST(DarkImageStatsReference, MatchTheDefinitionOnWideRanges) {
  std::vector<uint16_t> ramp(70001);
  for (size_t i = 0; i < ramp.size(); ++i) {
    const size_t phase = i % 3276;  // up by 40 to 65480, then down again
    ramp[i] = static_cast<uint16_t>(40 * (phase < 1638 ? phase : 3276 - phase));
  }
  expectDefined(ramp, "ramp");
  // A flat frame with one smooth peak to 20000: small differences in every block but one.
  std::vector<uint16_t> peak(100000, 100);
  for (size_t i = 0; i < 500; ++i) peak[40000 + i] = peak[41000 - i] = static_cast<uint16_t>(100 + 40 * i);
  peak[40500] = 20100;
  expectDefined(peak, "peak");
}

TEST(BiasSquare, AboutAQuarterOfTheSensor) {
  const struct {
    int cols, rows, size;
  } cases[] = {{1024, 1024, 256}, {512, 512, 128}, {1600, 1400, 512}, {8, 1000, 2}, {2048, 64, 16}, {0, 0, 2}};
  for (const auto& c : cases) EXPECT_EQ(camdetail::biasSquareSize(c.cols, c.rows), c.size) << c.cols << "x" << c.rows;
}

TEST(ResponseSeries, FromTheArgumentsAndTheExposureRange) {
  const double nan = NAN;
  struct Case {
    const char* name;
    float e1, e2;
    const double *s, *l, *d;
    double shortest, longest, step, count;
  };
  const double s5 = 5, l2 = 2, s01 = 0.1, l1 = 1.0, tiny = 1e-12, big = 1000, fine = 1e-6, below = 0.0001;
  const double e1 = static_cast<double>(0.001f);
  const Case cases[] = {
      {"camera only", 0.001f, 30, nullptr, nullptr, nullptr, e1, 10 * e1, 9 * e1 / 11, 13},
      {"longest at or below the shortest", 0.001f, 30, &s5, &l2, nullptr, 5, 5.5, e1, 501},
      {"0.1 to 1", 0.001f, 30, &s01, &l1, nullptr, 0.1, 1.0, 0.9 / 11, 13},
      {"shortest below the camera's", 0.001f, 30, &below, &l1, nullptr, e1, 1.0, (1.0 - e1) / 11, 13},
      {"longest above the camera's", 0.001f, 30, &s01, &big, nullptr, 0.1, 30, 29.9 / 11, 13},
      {"tiny step", 0.001f, 30, &s01, &l1, &tiny, 0.1, 1.0, e1, 901},
      {"fine step: too many", 0.001f, 30, &s01, &l1, &fine, 0.1, 1.0, 1e-6, 900002},
      {"not a number", 0.001f, 30, &nan, &nan, &nan, e1, 30, e1, 30000},
  };
  for (const Case& c : cases) {
    const camdetail::ResponseSeries r = camdetail::responseSeries(c.e1, c.e2, c.s, c.l, c.d);
    EXPECT_DOUBLE_EQ(r.shortest, c.shortest) << c.name;
    EXPECT_DOUBLE_EQ(r.longest, c.longest) << c.name;
    EXPECT_NEAR(r.step, c.step, 1e-15) << c.name;
    EXPECT_EQ(r.count, c.count) << c.name;
  }
}

TEST(DcSeries, ShortestExposureToEightSecondsInNineSteps) {
  float e[camdetail::kDcImages];
  camdetail::dcExposureSeries(0.01f, e);
  EXPECT_FLOAT_EQ(e[0], 0.01f);
  for (int k = 1; k < camdetail::kDcImages; ++k) EXPECT_NEAR(e[k] - e[k - 1], 7.99 / 9, 1e-5) << k;
  EXPECT_EQ(e[9], 8.0f);
}

// ---- Commands on the emulated cameras -----------------------------------------------------

const char* kTwoCameras =
    "[Microscope Configuration]\nTavimor System = 0\nNetwork Port = 0\n"
    "[Camera]\nCamera Type = 99\nOffset = 50\n[Camera 2]\nCamera Type = 99\n";

// An emulator whose dark exposures fail once a given number have been taken, and whose
// exposure time can be made to refuse every change.
class FailingDarks : public EmulatorDriver {
 public:
  static inline int left = -1;  // -1: never fails
  static inline bool refuseExposureTime = false;
  int Dark(int camera, void** buffer, float seconds, int mode) override {
    if (left == 0) return 1;
    if (left > 0) --left;
    return EmulatorDriver::Dark(camera, buffer, seconds, mode);
  }
  int SetExp(int camera, void** buffer, float seconds, int mode) override {
    if (refuseExposureTime) return 1;
    return EmulatorDriver::SetExp(camera, buffer, seconds, mode);
  }
};

class Calibrations : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, [] { return std::unique_ptr<QVCamDriver>(new FailingDarks); });
    FailingDarks::left = -1;
    FailingDarks::refuseExposureTime = false;
    rktest::writeProcessIni(kTwoCameras);
    std::filesystem::create_directories(rktest::processRoot() / "log");
    g_CamSetup[0].pixelCode = 1;
    ASSERT_EQ(CAM_iOpen(nullptr), 0);
    ASSERT_EQ(reply("CAM_SETUP,1,0.05,40,30,2,2;"), "");
    COM_iResetStatusQueue(1, 0);
  }
  void TearDown() override {
    std::filesystem::remove_all(lockPath());
    (void)CAM_iClose();  // clean-up between tests: the next one opens the cameras afresh
    QVCamSetDriverFactory(QVCAM_DRIVER_EMULATOR, saved_);
  }

  static std::string reply(const std::string& command) {
    rktest::runCommand(command);
    return (g_Response.status == 0 ? "" : "!") + std::string(g_Response.text);
  }
  static std::string ini() { return rktest::readFile(CFG_sGetConfigFileName()); }
  static std::filesystem::path lockPath() { return std::string(CFG_sGetConfigFileName()) + ".lock"; }
  // Every later write of the INI file fails, leaving it as it was.
  static void failIniWrites() {
    std::filesystem::remove(lockPath());
    std::filesystem::create_directory(lockPath());
  }
  static int posted() { return g_StatusQueues[COM_CHANNEL_NETWORK].count; }
  static float bias(int level, int gain = 1, int speed = 1) { return g_CamBiasTable[0][level - 1][gain - 1][speed - 1]; }
  static QVCamInfo& info() { return *g_CamInfoPtrs[0]; }
  // The camera is configured as "CAM_SETUP" left it, exposure included.
  static void expectClientConfiguration(const std::string& after) {
    QVCamInfo i{};
    ASSERT_EQ(QVCamGetCamInfo(1, &i), 0);
    EXPECT_EQ(i.nx, 40) << after;
    EXPECT_EQ(i.ny, 30) << after;
    EXPECT_EQ(i.bx, 2) << after;
    EXPECT_EQ(i.by, 2) << after;
    float seconds = 0;
    ASSERT_EQ(QVCamGetExp(1, &seconds), 0);
    EXPECT_FLOAT_EQ(seconds, 0.05f) << after;
  }

 private:
  QVCamDriverFactory saved_ = nullptr;
};

TEST_F(Calibrations, EveryMeasurementLeavesTheClientsConfiguration) {
  for (const char* command : {"CAM_FINDBIAS,1,2;", "CAM_SETBIAS,1,3;", "CAM_MEASUREDC,1,1;", "CAM_STABILITY,1,0,0;",
                              "CAM_TEST_RESPONSE,1,0.01,0.02;", "CAM_TESTLOOP,1,3;", "CAM_FINDBIAS,1,17;"}) {
    reply(command);
    expectClientConfiguration(command);
  }
  EXPECT_EQ(g_CamSetup[0].imageCols, 40);
}

// A test whose camera does not take the client's exposure time back answers that as its
// error, whatever its exposures gave: the next exposure would be of the test's length.
TEST_F(Calibrations, ATestWhoseExposureTimeDoesNotComeBackAnswersItsError) {
  FailingDarks::refuseExposureTime = true;
  const std::pair<const char*, const char*> cases[] = {
      {"CAM_TESTLOOP,1,0;", "!CAM_TESTLOOP: camera 1 did not take its exposure time back.\n"},
      {"CAM_TESTLOOP,1,2;", "!CAM_TESTLOOP: camera 1 did not take its exposure time back.\n"},
      {"CAM_TEST_RESPONSE,1,0.01,0.02;", "!CAM_TEST_RESPONSE: camera 1 did not take its exposure time back.\n"},
  };
  for (const auto& [command, answer] : cases) {
    COM_iResetStatusQueue(1, 0);
    EXPECT_EQ(reply(command), answer) << command;
    EXPECT_EQ(posted(), 1) << command;
  }
  FailingDarks::refuseExposureTime = false;
  EXPECT_EQ(reply("CAM_TESTLOOP,1,2;"), "");
}

// The response series ends between its exposures on the client's "X" (acknowledged), as the
// test loop does, with the client's configuration given back.
TEST_F(Calibrations, TheResponseSeriesEndsOnTheClientsAbort) {
  rktest::LoopbackClient link;
  ASSERT_TRUE(link.connected);
  ASSERT_TRUE(link.send("X"));
  const std::string answer = reply("CAM_TEST_RESPONSE,1,0.01,0.02;");
  EXPECT_EQ(answer.rfind("!CAM_TEST_RESPONSE: ended after 0 of ", 0), 0u) << answer;
  EXPECT_EQ(link.client.readExactly(8, 5), std::string("\xff\xff\x01\x01\xfe\xfe\x02\x02", 8));
  expectClientConfiguration("CAM_TEST_RESPONSE");
}

TEST_F(Calibrations, FindBiasWritesTheLevelsOfTheCurrentGainAndSpeed) {
  ASSERT_EQ(reply("CAM_SETGAIN,1,2;"), "");
  const std::string list = reply("CAM_FINDBIAS,1,3,1;");
  ASSERT_EQ(list.size(), 3 * strlen(" 63.500000")) << list;
  for (int level = 1; level <= 3; ++level) EXPECT_NEAR(bias(level, 2), 63.5, 1) << level;
  EXPECT_EQ(bias(4, 2), 50);
  EXPECT_EQ(bias(1, 1), 50);
  EXPECT_NE(ini().find("[Camera]\nCamera Type = 99\nOffset = 50\nBias Level 2 1 = " + list + "\n"), std::string::npos)
      << ini();
  EXPECT_EQ(posted(), 1);
  EXPECT_EQ(g_StatusQueues[COM_CHANNEL_NETWORK].code[0], 620);
  EXPECT_STREQ(g_StatusQueues[COM_CHANNEL_NETWORK].text[0], "Measured camera bias level(s).");

  // Camera 2 writes into its own section.
  ASSERT_NE(reply("CAM_FINDBIAS,2,1,1;").find(' '), std::string::npos);
  EXPECT_NE(ini().find("[Camera 2]\nCamera Type = 99\nBias Level 1 1 = "), std::string::npos) << ini();
}

TEST_F(Calibrations, FindBiasOverAllGainsAndSpeedsKeepsTheClientsGainAndSpeed) {
  ASSERT_EQ(reply("CAM_SETGAIN,1,2;"), "");
  ASSERT_EQ(reply("CAM_SETSPEED,1,3;"), "");
  const std::string list = reply("CAM_FINDBIAS,1,1,1,1;");
  EXPECT_EQ(list.size(), strlen(" 63.500000")) << list;
  for (int speed = 1; speed <= 3; ++speed)
    for (int gain = 1; gain <= 3; ++gain) {
      EXPECT_NEAR(bias(1, gain, speed), 63.5, 1) << gain << " " << speed;
      EXPECT_NE(ini().find("Bias Level " + std::to_string(gain) + " " + std::to_string(speed) + " = "),
                std::string::npos);
    }
  EXPECT_EQ(info().gain, 2);
  EXPECT_EQ(info().speed, 3);
  EXPECT_EQ(posted(), 1);
}

TEST_F(Calibrations, SetBiasMeasuresOneLevelAndAnswersAll) {
  const std::string list = reply("CAM_SETBIAS,1,2,1;");
  ASSERT_EQ(list.size(), 16 * strlen(" 50.000000")) << list;
  EXPECT_EQ(bias(1), 50);
  EXPECT_NEAR(bias(2), 63.5, 1);
  EXPECT_NE(ini().find("Bias Level 1 1 = " + list + "\n"), std::string::npos) << ini();
  EXPECT_EQ(posted(), 0);
}

TEST_F(Calibrations, GetBiasIsHeldToTheCameraAndTheTable) {
  g_CamBiasTable[0][15][2][2] = 77;
  g_CamBiasTable[0][1][0][0] = 66;
  EXPECT_EQ(reply("CAM_GETBIAS,1,99,99,99;"), "77.000000");
  EXPECT_EQ(reply("CAM_GETBIAS,1,-5,0,1;"), "50.000000");
  // Binning defaults to the camera's current one (2 x 2 here).
  EXPECT_EQ(reply("CAM_GETBIAS,1;"), "66.000000");
  // A camera at a gain beyond the table's is held to it.
  info().gain = 9;
  EXPECT_EQ(reply("CAM_GETBIAS,1,16,x,3;"), "77.000000");
  info().gain = 1;
}

TEST_F(Calibrations, GainBeyondTheTableIsNotCalibrated) {
  info().gain = 9;
  EXPECT_EQ(reply("CAM_FINDBIAS,1,1,1;"),
            "!CAM_FINDBIAS: camera 1 is at gain 9, speed 1; the bias table holds gains 1..8 and speeds 1..8.\n");
  EXPECT_EQ(reply("CAM_SETBIAS,1,1,1;").substr(0, 24), "!CAM_SETBIAS: camera 1 i");
  info().gain = 1;
  EXPECT_EQ(bias(1), 50);
  EXPECT_EQ(ini().find("Bias Level"), std::string::npos);
  EXPECT_EQ(posted(), 0);
}

TEST_F(Calibrations, RefusedMeasurementsChangeNothing) {
  g_CamDcRateTable[0][0] = 5;
  const std::string before = ini();
  const std::pair<const char*, const char*> cases[] = {
      {"CAM_FINDBIAS,1,17,1;", "!CAM_FINDBIAS: invalid number of binning levels.\n"},
      {"CAM_FINDBIAS,1,0,1,1;", "!CAM_FINDBIAS: invalid number of binning levels.\n"},
      {"CAM_SETBIAS,1,0,1;", "!CAM_SETBIAS: invalid binning level.\n"},
      {"CAM_MEASUREDC,1,17,1;", "!Invalid number of binning levels.\n"},
      {"CAM_MEASUREDC,1,0,1;", "!Invalid number of binning levels.\n"},
  };
  for (const auto& [command, answer] : cases) EXPECT_EQ(reply(command), answer) << command;
  EXPECT_EQ(ini(), before);
  EXPECT_EQ(bias(1), 50);
  EXPECT_EQ(g_CamDcRateTable[0][0], 5);
  EXPECT_EQ(posted(), 0);
}

// A camera that fails part-way: the levels measured before keep their new values, the level
// being measured its old one; the reply is the failure, nothing is posted or written.
TEST_F(Calibrations, CameraFailurePartWayKeepsTheEarlierValues) {
  const std::string before = ini();
  FailingDarks::left = 2 + 2 + 1;  // settling images, level 1, one image of level 2
  EXPECT_EQ(reply("CAM_FINDBIAS,1,2,1;"), "!Error collecting dark current image(s)...\n");
  EXPECT_NEAR(bias(1), 63.5, 1);
  EXPECT_EQ(bias(2), 50);

  g_CamDcRateTable[0][0] = 5;
  g_CamDcRateTable[0][1] = 7;
  FailingDarks::left = 2 + 10 + 3;  // settling images, level 1, three images of level 2
  EXPECT_EQ(reply("CAM_MEASUREDC,1,2,1;"), "!Error collecting dark current image(s)...\n");
  EXPECT_NE(g_CamDcRateTable[0][0], 5);
  EXPECT_LT(std::fabs(g_CamDcRateTable[0][0]), 0.05);
  EXPECT_EQ(g_CamDcRateTable[0][1], 7);

  FailingDarks::left = 0;
  EXPECT_EQ(reply("CAM_SETBIAS,1,2,1;"), "!Error collecting dark current image(s)...\n");
  EXPECT_EQ(bias(2), 50);
  EXPECT_EQ(reply("CAM_STABILITY,1,1,0;"), "!");
  EXPECT_EQ(ini(), before);
  EXPECT_EQ(posted(), 0);
  expectClientConfiguration("after the failures");
}

TEST_F(Calibrations, FailedIniWrite) {
  const std::string before = ini();
  failIniWrites();
  // The bias stands in the table and is answered; the file stays as it was.
  const std::string list = reply("CAM_FINDBIAS,1,1,1;");
  EXPECT_EQ(list.size(), strlen(" 63.500000")) << list;
  EXPECT_NEAR(bias(1), 63.5, 1);
  EXPECT_EQ(posted(), 1);
  // The dark-current rate is measured but not saved, and the client is told so.
  EXPECT_EQ(reply("CAM_MEASUREDC,1,1,1;"), "!Unable to modify camera 1 DC.\n");
  EXPECT_EQ(posted(), 1);
  EXPECT_EQ(ini(), before);
}

TEST_F(Calibrations, DarkCurrentSavedListReloads) {
  g_CamDcRateTable[0][2] = 3;
  const std::string list = reply("CAM_MEASUREDC,1,2,1;");
  ASSERT_EQ(list.substr(0, 1), " ") << list;
  EXPECT_NE(ini().find("DC Rate = " + list + "\n"), std::string::npos) << ini();
  // Levels above those measured are left as they were.
  EXPECT_EQ(g_CamDcRateTable[0][2], 3);
  EXPECT_EQ(posted(), 1);
  EXPECT_STREQ(g_StatusQueues[COM_CHANNEL_NETWORK].text[0], "Measured camera DC.");
}

TEST_F(Calibrations, StabilityRecordCopiedAsideAboveFiveMebibytes) {
  const std::filesystem::path record = rktest::processRoot() / "log" / "bias_stability_record.txt";
  const std::string big(5 * 1024 * 1024 + 1, 'x');
  rktest::writeFile(record, big);
  EXPECT_EQ(reply("CAM_STABILITY,1,0,0;"), "");
  EXPECT_EQ(rktest::readFile(record.string() + ".prev"), big);
  const std::string text = rktest::readFile(record);
  ASSERT_GT(text.size(), big.size());
  // Two heading lines and an empty one, no measurement.
  const std::string added = text.substr(big.size());
  EXPECT_EQ(added.substr(0, 70), std::string(69, '-') + "\n");
  EXPECT_EQ(added.size(), 70u + 25u + 1u) << added;
  std::filesystem::remove(record);
  std::filesystem::remove(record.string() + ".prev");
}

TEST_F(Calibrations, CameraWithoutTypeIsRefusedWithEachCommandsText) {
  const int saved = g_CamAvailable[1];
  g_CamAvailable[1] = 0;
  const std::pair<const char*, const char*> cases[] = {
      {"CAM_FINDBIAS,2;", "!No available cameras.\n"},
      {"CAM_SETBIAS,2;", "!No available cameras.\n"},
      {"CAM_GETBIAS,2;", "!No available cameras.\n"},
      {"CAM_STABILITY,2;", "!CAM_STABILITY: camera 2 not available.\n"},
      {"CAM_MEASUREDC,2;", "!CAM_MEASUREDC: camera 2 not available.\n"},
      {"CAM_TEST_RESPONSE,2;", "!CAM_TEST_RESPONSE: camera 2 not available.\n"},
      {"CAM_TESTLOOP,2;", "!No available cameras.\n"},
  };
  for (const auto& [command, answer] : cases) EXPECT_EQ(reply(command), answer) << command;
  g_CamAvailable[1] = saved;
}

TEST_F(Calibrations, TriggerCardTestsWithoutTheCard) {
  EXPECT_EQ(reply("PCIDIO_TEST,x;"), "!SNYTAX ERROR: use PCIDIO_TEST,interrupt num\n");
  EXPECT_EQ(reply("PCIDIO_TEST,0;"), "!PCIDIO_TEST: 0 is an invalid interrupt (use 1 or 2).\n");
  EXPECT_EQ(reply("PCIDIO_TEST,2;"), "!PCIDIO_TEST: Failed to install irq 2.\n");
  EXPECT_EQ(reply("PCIDIO_TRIGGER,60000;"), "!");
}

}  // namespace
