// The PCO edge driver's files: "qvcam.ini", the hot-pixel list, the pixel offset map and
// the bad-pixel lists in <root>/data/ and in the simulated camera.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/pco/pco_driver_fixture.h"

namespace {

using pcotest::camGet;
using pcotest::camRequests;
using pcotest::DriverTest;

// Request code counted by the simulated camera each time the driver clears a bad-pixel list.
constexpr uint16_t kClearBadPixels = 0x2211;

// ---- qvcam.ini ----

class QVCamIni : public testing::Test {
 protected:
  // Gives the record the usable sensor size of 2560 × 2160, against which hot-pixel indices are
  // checked.
  void SetUp() override {
    pcoedge::vResetState();
    record.maxUsableCols = 2560;
    record.maxUsableRows = 2160;
  }
  // Verbose is reset too, because the Verbose key changes it globally.
  void TearDown() override {
    pcoedge::vResetState();
    QVCamSetVerbose(0);
  }
  // Writes the text as <root>/config/qvcam.ini and parses it for camera 1.
  void load(const std::string& text) {
    root.write("config/qvcam.ini", text);
    pcoedge::iLoadQVCamIni(&record, 1);
  }
  rktest::TempDir root;
  // Makes the temporary directory the root against which config/ and data/ are resolved.
  rktest::RootFolder rootFolder{root.path()};
  QVCamInfo record{};
};

// One ini line, a reader for the field or global it sets, and the value expected there.
struct KeyCase {
  const char* line;
  std::function<double(const QVCamInfo&)> value;
  double expected;
};

TEST_F(QVCamIni, EveryKeyOfTheCamerasSection) {
  using pcoedge::S;
  // A key that fills several fields is checked through their sum: Max Bin=4 sets maxBin, maxBinX
  // and maxBinY to 4 each for 12, Clocks Per Row = 2700 fills both entries for 5400, and Hot
  // Pixels is checked by its count.
  const KeyCase cases[] = {
      {"Type = 3", [](const QVCamInfo& r) { return r.typeNum; }, 3},
      {"Average Bias = 98.5", [](const QVCamInfo&) { return S().gfAverageBias[0]; }, 98.5},
      {"Readout Mode = 512", [](const QVCamInfo&) { return S().giReadoutMode; }, 512},
      {"Read Noise = 1.5", [](const QVCamInfo& r) { return r.readNoise; }, 1.5},
      {"Min Exp = 0.25", [](const QVCamInfo& r) { return r.expMin; }, 0.25},
      {"Max Exp = 20", [](const QVCamInfo& r) { return r.expMax; }, 20},
      {"Max Bin=4", [](const QVCamInfo& r) { return r.maxBin + r.maxBinX + r.maxBinY; }, 12},
      {"Num Dark Frames = 3", [](const QVCamInfo&) { return S().giNumDarkFrames; }, 3},
      {"Trigger Signal Index = 1", [](const QVCamInfo&) { return S().giTriggerSignal[0]; }, 1},
      {"Shutter Signal Index = 0", [](const QVCamInfo&) { return S().giShutterSignal[0]; }, 0},
      {"Clocks Per Row = 2700",
       [](const QVCamInfo&) { return S().giClocksPerRow[0][0] + S().giClocksPerRow[0][1]; }, 5400},
      {"exp timing method = 2", [](const QVCamInfo&) { return S().giExpTimingMethod; }, 2},
      {"Save Last Image = 1", [](const QVCamInfo&) { return S().giSaveLastImage; }, 1},
      {"Hot Pixels = 5, 17 300", [](const QVCamInfo&) { return S().gpiHotPixels[0].size(); }, 3},
      {"ROI Method = 0", [](const QVCamInfo&) { return S().giRoiMethod; }, 0},
      {"OpenDelaySecs = 0.002", [](const QVCamInfo& r) { return r.openDelay; }, 0.002f},
      {"CloseDelaySecs = 0.003", [](const QVCamInfo& r) { return r.closeDelay; }, 0.003f},
      {"Time Stamp Mode = 2", [](const QVCamInfo&) { return S().giTimeStampMode; }, 2},
      {"Noise Filter Mode = 0", [](const QVCamInfo&) { return S().giNoiseFilterMode; }, 0},
      {"Hot Pixel Mode = 0", [](const QVCamInfo&) { return S().giHotPixelMode; }, 0},
      {"Verbose = 2", [](const QVCamInfo&) { return QVCamGetVerbose(); }, 2},
  };
  // SetUp and TearDown are called by hand for each case, so every key is read into a fresh state.
  for (const KeyCase& c : cases) {
    SetUp();
    testing::internal::CaptureStdout();
    // CRLF endings, trailing spaces and a comment line must all be tolerated, and Type = 9 under
    // [Camera 2] must not reach camera 1.
    load(std::string("# driver settings\r\n[Camera 1]\r\n") + c.line + "   \r\n[Camera 2]\r\nType = 9\r\n");
    testing::internal::GetCapturedStdout();
    // Compared as floats, because some fields are floats and 0.002f in the table is a widened
    // float.
    EXPECT_FLOAT_EQ(static_cast<float>(c.value(record)), static_cast<float>(c.expected)) << c.line;
    TearDown();
  }
}

TEST_F(QVCamIni, OnlyTheExactSectionHeaderCounts) {
  // Keys under the lower-case header are ignored, so the defaults after vResetState remain (timing
  // method 1, ROI method 1); under the exact header, a key with an empty value or no '=' changes
  // nothing.
  load("[camera 1]\nexp timing method = 2\nMax Bin=4\n[Camera 1]\nMax Bin = \nROI Method\n");
  EXPECT_EQ(pcoedge::S().giExpTimingMethod, 1);
  EXPECT_EQ(record.maxBinX, 0);  // untouched
  EXPECT_EQ(pcoedge::S().giRoiMethod, 1);
}

TEST_F(QVCamIni, TheWorkingFolderComesFirst) {
  rktest::TempDir cwd;
  // The working folder's Max Bin = 2 wins over the root's 4.
  cwd.write("qvcam.ini", "[Camera 1]\nMax Bin = 2\n");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  load("[Camera 1]\nMax Bin = 4\n");
  // The working folder is restored before the checks, so a failure cannot leave the process in the
  // temporary directory.
  std::filesystem::current_path(previous);
  EXPECT_EQ(record.maxBinX, 2);
}

// A hot-pixel list, the 0-based indices it must store, and a stderr fragment, where empty means
// stderr must stay empty.
struct HotCase {
  const char* text;
  std::vector<int> stored;
  const char* message;
};

void PrintTo(const HotCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class HotPixels : public QVCamIni, public testing::WithParamInterface<HotCase> {};

TEST_P(HotPixels, AreOneBasedPixelNumbersOfTheUsableSensor) {
  testing::internal::CaptureStderr();
  // List entries are 1-based and stored 0-based, minus one.
  pcoedge::vParseHotPixList(&record, 1, GetParam().text);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pcoedge::S().gpiHotPixels[0], GetParam().stored);
  if (*GetParam().message)
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  else
    EXPECT_EQ(err, "");
}

// Stored indices must have a neighbour on each side, from 1 to 5529598 of the 2560 × 2160 =
// 5529600 pixels: entry 1 (stored 0) and entry 5529600 (stored 5529599) are replaced by 1; a list
// with a non-number stores nothing and prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Lists, HotPixels,
    testing::Values(HotCase{"5, 17 300", {4, 16, 299}, ""}, HotCase{"5, x", {}, ""},
                    HotCase{"1", {1}, "0 is an invalid hot pixel index. Valid range: 1-5529598. Setting to 1...\n"},
                    HotCase{"5529600", {1}, "5529599 is an invalid hot pixel index."},
                    HotCase{"5529599", {5529598}, ""}));

// ---- pixel offset map ----

// A map file of 2560 values per line; `values` in all, all 0 but those given.
std::string offsetFile(int values, const std::vector<std::pair<int, int>>& set) {
  std::vector<int> v(static_cast<size_t>(values), 0);
  for (auto [index, value] : set) v[static_cast<size_t>(index)] = value;
  std::string text;
  text.reserve(static_cast<size_t>(values) * 2 + 4096);
  // Values are separated by tabs, with a newline after every 2560th, one sensor row per line.
  for (int i = 0; i < values; ++i) {
    text += std::to_string(v[static_cast<size_t>(i)]);
    text += (i % 2560 == 2559) ? '\n' : '\t';
  }
  return text;
}

TEST_F(DriverTest, ACompleteOffsetMapIsSubtractedFromTheCentre) {
  // A readout of 640 x 512 takes the map from column 960, row 824.
  const int corner = 824 * 2560 + 1024;  // image pixel (0, 0)
  // Sensor row 824 + 200 and column 1024 + 6.
  const int small = 1024 * 2560 + 1030;  // image pixel (6, 200): the camera sends 6
  // One value short of 2560 × 2160: the load reports the map disabled and returns 1, while
  // giOffsetsEnabled stays 0.
  root.write("data/pixel_offset_list.txt", offsetFile(2560 * 2160 - 1, {{corner, 300}, {small, 20}}));
  QVCamSetVerbose(3);
  testing::internal::CaptureStdout();
  // A full sensor-sized buffer that is only needed for the call.
  const int enabled = pcoedge::iLoadPixelOffsets(1, pcoedge::sDataPath("pixel_offset_list.txt").c_str(),
                                                 std::vector<int16_t>(2560 * 2160).data());
  QVCamSetVerbose(0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Pixel offset subtraction: disabled.\n"), std::string::npos);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(pcoedge::S().giOffsetsEnabled, 0);

  root.write("data/pixel_offset_list.txt", offsetFile(2560 * 2160, {{corner, 300}, {small, 20}}));
  // Open loads the complete map and enables the subtraction.
  ASSERT_TRUE(open());
  EXPECT_EQ(pcoedge::S().giOffsetsEnabled, 1);
  ASSERT_TRUE(config(512, 512));
  const std::vector<uint16_t> image = exposeAndRead();
  EXPECT_EQ(image[0], pcosim_pixel(1024, 824, 5) - 300);
  // Where the map holds 0 the pixel is unchanged.
  EXPECT_EQ(image[1], pcosim_pixel(1025, 824, 5));
  EXPECT_EQ(image[200 * 512 + 6], 65522);  // 6 - 20 wraps around
}

TEST_F(DriverTest, HotPixelsTakeTheMeanOfTheirNeighboursInsideTheFrame) {
  // Frame 640 x 512: image pixel (256, 0) is frame pixel 320 of row 0, sensor column 1280,
  // which the camera sends as row << 8 | 0; its neighbours end in 255 and 1.
  root.write("config/qvcam.ini", "[Camera 1]\nHot Pixels = 321, 257, 5000000\n");
  ASSERT_TRUE(open());
  ASSERT_TRUE(config(512, 512));
  // 5000000 lies on the sensor but beyond this frame: left alone.
  std::vector<uint16_t> image = exposeAndRead();
  // The two neighbours differ only in their low bytes, 0xFF and 0x01, so their mean keeps the row
  // byte (824 & 0xFF) and has 128 as its low byte.
  EXPECT_EQ(image[256], (824 & 0xFF) << 8 | 128);
  // The neighbours themselves keep the camera's values.
  EXPECT_EQ(image[255], pcosim_pixel(1279, 824, 5));
  EXPECT_EQ(image[192], pcosim_pixel(1216, 824, 5));  // frame pixel 256, between 0xBF and 0xC1

  // The whole sensor is read straight into the image; the hot pixels are mended there.
  ASSERT_TRUE(config(2560, 2160));
  image = exposeAndRead();
  // In the full frame, image and sensor indices coincide.
  EXPECT_EQ(image[256], 128);
  EXPECT_EQ(image[320], pcosim_pixel(320, 0, 5));
}

// ---- bad-pixel lists ----

std::string listFile(const std::string& entries) { return "#pco.edge defective pixel list\n" + entries; }

TEST(BadPixelFiles, BackupNamesCarryTheUtcTime) {
  // 2024-03-05 07:08:09 UTC.
  EXPECT_EQ(pcoedge::sBackupName(1709622489), "bad_pixel_list_03052024_07089.txt");
}

TEST(BadPixelFiles, ReadingSkipsWhatNamesNoPixel) {
  rktest::TempDir dir;
  const std::string path =
      dir.write("list.txt", listFile("7;2;1\n7;2\n\n# note\nabc;1;1\n0x10;010;1  \r\n3;4;0\n65537;9;1\n"));
  std::vector<PcoBadPixel> top;
  // The 100 is the limit on entries; only 7;2;1, 0x10;010;1 and 65537;9;1 are kept, because 7;2
  // has no list number, abc names no pixel and 3;4;0 belongs to list 0.
  ASSERT_EQ(pcoedge::iReadBadPixelListFile(1, path.c_str(), &top, 100), 0);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].x, 7);
  // 0x10 and 010 are read as hexadecimal 16 and octal 8, and trailing spaces and \r are accepted.
  EXPECT_EQ(top[1].x, 16);
  EXPECT_EQ(top[1].y, 8);
  EXPECT_EQ(top[2].x, 1);  // kept as 16 bits
  testing::internal::CaptureStdout();
  // With a limit of 2 the three entries make the whole file refused, and the output vector is left
  // empty.
  EXPECT_EQ(pcoedge::iReadBadPixelListFile(1, path.c_str(), &top, 2), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("holds more than 2 entries of list 1; the file is refused.\n"),
            std::string::npos);
  EXPECT_TRUE(top.empty());
  testing::internal::CaptureStdout();
  EXPECT_EQ(pcoedge::iReadBadPixelListFile(1, (dir.str() + "/none.txt").c_str(), &top, 2), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Unable to open " + dir.str() + "/none.txt file!\n"),
            std::string::npos);
}

// A client pixel list and the converted list expected after the header, with a message fragment
// that must appear in stdout.
struct ConvertCase {
  const char* name;
  bool edge42;
  const char* client;
  const char* converted;  // file text after the header; null: refused
  const char* message;
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class Convert : public testing::TestWithParam<ConvertCase> {
 protected:
  void TearDown() override { pcoedge::vResetState(); }
  rktest::TempDir root;
  rktest::RootFolder rootFolder{root.path()};
};

TEST_P(Convert, ClientPixelsTurnAndCentreOnTheSensor) {
  const ConvertCase& c = GetParam();
  // Set directly, because the conversion depends on this flag for camera 1 rather than on an open
  // camera.
  pcoedge::S().gbEdge42[0] = c.edge42 ? 1 : 0;
  root.write("data/bad_pixel_client_list.txt", c.client);
  testing::internal::CaptureStdout();
  // The client list's last line is the image size (512 × 512 here); the other lines are pixels,
  // converted into the top list 1 or the bottom list 0, with a blank line separating the two
  // lists.
  const int result = pcoedge::iConvertFromImageToCcdCoordinate();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
  if (!c.converted) {
    EXPECT_EQ(result, 1);
    return;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(root.read("data/bad_pixel_converted_list.txt"), listFile(c.converted));
}

// A pixel beyond the sensor is skipped with a message while the rest still convert; a list holding
// only the size line, or nothing at all, is refused, as is an image 2561 wide.
INSTANTIATE_TEST_SUITE_P(
    Cases, Convert,
    testing::Values(
        ConvertCase{"edge55_top", false, "10;20;10\n512;512;10\n", "1526;843;1\n\n", ""},
        ConvertCase{"edge55_bottom", false, "10;400;10\n512;512;10\n", "\n1526;143;0\n", ""},
        ConvertCase{"edge42_shifted", true, "10;20;10\n512;512;10\n", "1282;787;1\n\n", ""},
        ConvertCase{"off_the_sensor", false, "1600;20;10\n10;20;10\n512;512;10\n", "1526;843;1\n\n",
                    "iConvertFromImageToCcdCoordinate: pixel (1600,20) lies outside the sensor, skipped.\n"},
        ConvertCase{"size_only", false, "512;512;10\n", nullptr, "the client list holds no pixels.\n"},
        ConvertCase{"image_too_wide", false, "1;1;10\n2561;512;10\n", nullptr,
                    "iConvertFromImageToCcdCoordinate: Invalid image size read from file.\n"},
        ConvertCase{"empty_file", false, "", nullptr, "the client list holds no pixels.\n"}),
    [](const testing::TestParamInfo<ConvertCase>& i) { return std::string(i.param.name); });

class BadPixelLists : public DriverTest {
 protected:
  // Every test here starts with the camera open.
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_TRUE(open());
  }
  std::string working() { return root.read("data/bad_pixel_list.txt"); }
  void setWorking(const std::string& entries) { root.write("data/bad_pixel_list.txt", listFile(entries)); }
  // Runs the update with stdout captured into out, so tests can look for the driver's messages.
  int update(int type) {
    testing::internal::CaptureStdout();
    const int result = QVCamUpdateBadPixelList(1, type);
    out = testing::internal::GetCapturedStdout();
    return result;
  }
  std::string out;
};

TEST_F(BadPixelLists, UpdateSortsRemovesDuplicatesAndWritesTheCamera) {
  // The duplicate 5;9;1 is dropped, and the list is sorted by row, then column, which puts 7;2
  // first.
  setWorking("5;9;1\n3;9;1\n5;9;1\n7;2;1\n");
  ASSERT_EQ(update(0), 0);
  EXPECT_EQ(working(), listFile("7;2;1\n3;9;1\n5;9;1\n\n"));
  // The message about an empty list is printed, yet the update still succeeds, because list 1 has
  // three entries; no clear request is sent.
  EXPECT_NE(out.find("iWriteBadPixelListToCamera: No bad pixels found on the list!\n"), std::string::npos);
  EXPECT_EQ(camRequests(kClearBadPixels), 0);
  EXPECT_EQ(camGet("bad_pixels_1"), 3);
  EXPECT_EQ(camGet("recording"), 1);
}

TEST_F(BadPixelLists, ClientPixelsAreAddedAndRemoved) {
  setWorking("5;9;1\n\n4;4;0\n");
  // Type 1 converts the client pixel to 1526;843 in list 1 and adds it after 5;9, since row 9
  // comes before row 843.
  root.write("data/bad_pixel_client_list.txt", "10;20;10\n512;512;10\n");
  ASSERT_EQ(update(1), 0);
  EXPECT_EQ(working(), listFile("5;9;1\n1526;843;1\n\n4;4;0\n"));
  // Two clear requests, one for each list, precede the write.
  EXPECT_EQ(camRequests(kClearBadPixels), 2);
  EXPECT_EQ(camGet("bad_pixels_1"), 2);
  EXPECT_EQ(camGet("bad_pixels_0"), 1);

  // The last entry of the list goes too.
  ASSERT_EQ(update(2), 0);
  EXPECT_EQ(working(), listFile("5;9;1\n\n4;4;0\n"));
  EXPECT_EQ(camGet("bad_pixels_1"), 1);
}

TEST_F(BadPixelLists, FailuresNameTheirStep) {
  struct Failure {
    const char* working;  // null: no working file
    const char* client;   // null: no client file
    int type;
    const char* message;
  };
  std::string longList;
  // 4097 entries, one over the 4096 the list file may hold.
  for (int i = 0; i < 4097; ++i) longList += std::to_string(i) + ";1;1\n";
  std::string overCamera;
  // 1001 entries fit the file but exceed the 1000 the camera accepts.
  for (int i = 0; i < 1001; ++i) overCamera += std::to_string(i) + ";1;1\n";
  // With no working file the sort fails first; type 1 without a client file fails at conversion; a
  // client file without a working list fails at the append for type 1 and at the removal for type
  // 2; a list with only list-0 entries fails on writing.
  const Failure failures[] = {
      {nullptr, nullptr, 0, "UpdateBadPixelList: Failed to sort bad pixel list!\n"},
      {"5;9;1\n", nullptr, 1, "UpdateBadPixelList: Failed to convert image coordinates to ccd coordinates!\n"},
      {nullptr, "10;20;10\n512;512;10\n", 1,
       "UpdateBadPixelList: Failed to append additional bad pixels to existing pixel list!\n"},
      {nullptr, "10;20;10\n512;512;10\n", 2,
       "UpdateBadPixelList: Failed to remove additional bad pixels to existing pixel list!\n"},
      {longList.c_str(), nullptr, 0, "holds more than 4096 entries of list 1"},
      {overCamera.c_str(), nullptr, 0, "Number of bad pixels on the list (1001)exceeds the maximum allowed(1000)!\n"},
      {"\n4;4;0\n", nullptr, 0, "iWriteBadPixelListToCamera: No bad pixels found on the list!\n"},
  };
  for (const Failure& f : failures) {
    // Both files are removed before each case, so no case sees the files of the one before.
    std::filesystem::remove(root.path() / "data/bad_pixel_list.txt");
    std::filesystem::remove(root.path() / "data/bad_pixel_client_list.txt");
    if (f.working) setWorking(f.working);
    if (f.client) root.write("data/bad_pixel_client_list.txt", f.client);
    EXPECT_EQ(update(f.type), 1) << f.message;
    EXPECT_NE(out.find(f.message), std::string::npos) << out;
  }
  // No failing case wrote pixels to the camera's top list.
  EXPECT_EQ(camGet("bad_pixels_1"), 0);
}

TEST_F(BadPixelLists, BackupsAreDatedAndTheFirstIsKeptAsTheFactoryList) {
  const uint16_t top[] = {1, 2, 3, 4}, bottom[] = {5, 6};
  // Two top pixels, (1,2) and (3,4), and one bottom pixel, (5,6).
  SIM_CL(pcosim_cam_bad_pixels)(0, 1, top, 2);
  SIM_CL(pcosim_cam_bad_pixels)(0, 0, bottom, 1);
  // Creates the data folder for the backup to go into.
  root.write("data/.keep", "");
  // The backup's name depends on the second it was written, so every second between before and
  // after is tried.
  const int64_t before = time(nullptr);
  ASSERT_EQ(QVCamBackupBadPixelList(1), 0);
  const int64_t after = time(nullptr);
  std::string name;
  for (int64_t t = before; t <= after; ++t)
    if (std::filesystem::exists(root.path() / "data" / pcoedge::sBackupName(t))) name = pcoedge::sBackupName(t);
  ASSERT_FALSE(name.empty());
  const std::string expected = listFile("1;2;1\n3;4;1\n\n5;6;0\n");
  EXPECT_EQ(root.read("data/" + name), expected);
  // The first backup is also saved as the factory list.
  EXPECT_EQ(root.read("data/bad_pixel_factory_list.txt"), expected);
  EXPECT_EQ(camGet("recording"), 1);

  root.write("data/bad_pixel_factory_list.txt", "kept");
  SIM_CL(pcosim_cam_bad_pixels)(0, 1, top, 1);
  // A second backup leaves the existing factory list alone.
  ASSERT_EQ(QVCamBackupBadPixelList(1), 0);
  EXPECT_EQ(root.read("data/bad_pixel_factory_list.txt"), "kept");

  testing::internal::CaptureStdout();
  EXPECT_EQ(QVCamGetBadPixelListInfo(1), 0);
  const std::string info = testing::internal::GetCapturedStdout();
  EXPECT_NE(info.find("     Number of pixels Top: 1    Max allowed: 1000\n"), std::string::npos);
  // One top and one bottom pixel, 2 in total.
  EXPECT_NE(info.find("   Total number of pixels: 2\n"), std::string::npos);
}

}  // namespace
