// The camera dialog and the per-camera defaults: camera sections, PVCAM.INI, buffer size
// and camera control model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Key;

// One run of the camera dialog: the INI and PVCAM.INI texts it starts from, the MIC model preset
// in the state, the answer lines fed in order, and what must follow. types is compared whole with
// the state's camera list; output and errors are texts that must each appear somewhere in the
// output and error streams, in any order.
struct CameraCase {
  const char* name;
  const char* ini;
  const char* pvcam;
  int micModel;
  // Each line is one answer; an empty line is Enter and takes the default shown in brackets.
  const char* answers;
  std::vector<int> types;
  std::vector<Key> keys;
  // Keys of PVCAM.INI, whose sections Camera_1, Camera_2 and so on carry Name, Type, Driver and
  // Port per camera.
  std::vector<Key> pvcamKeys;
  // Prompts with their bracketed defaults: the count in controller [2]? comes from the camera
  // types the file holds, 15 and 105 in single_edge_camera_empties_pvcam.
  std::vector<const char*> output;
  std::vector<const char*> errors;
  // An empty string, as in single_edge_camera_empties_pvcam, requires the file to end up empty.
  const char* pvcamText;  // nullptr: not compared whole
};

class Cameras : public ::testing::TestWithParam<CameraCase> {};

TEST_P(Cameras, WriteSectionsAndPvcam) {
  const CameraCase& c = GetParam();
  qvctest::Run r(c.ini, c.answers, c.pvcam);
  // Set after the Run is built and before the dialog, which is handed the whole tool, state
  // included.
  r.tool.st.micModel = c.micModel;
  CT_iConfigureCameras(r.tool);
  EXPECT_EQ(r.tool.st.cameraTypes, c.types);
  qvctest::expectKeys(r, c.keys);
  qvctest::expectPvcamKeys(r, c.pvcamKeys);
  // A substring search, so each text may sit anywhere in the stream; a miss prints the text sought
  // and the whole stream.
  for (const char* text : c.output) EXPECT_NE(r.out.str().find(text), std::string::npos) << text << "\n" << r.out.str();
  for (const char* text : c.errors) EXPECT_NE(r.err.str().find(text), std::string::npos) << text << "\n" << r.err.str();
  if (c.pvcamText) {
    EXPECT_EQ(r.pvcamText(), c.pvcamText);
  }
  // Reaching end of input means every answer line was read: a case with a spare answer, or a
  // dialog asking one question fewer, fails here.
  EXPECT_EQ(r.in.peek(), std::char_traits<char>::eof());
}

constexpr const char* MC = "Microscope Configuration";

// snap_and_emccd answers in this order: 2 cameras; Enter keeps type 15; 1 picks PCI; Enter takes
// port 0; 105 for the second camera; 2 picks PCIe; 0 is refused because port 0 is taken; Enter
// takes the offered 1; 1 picks the Fast control model. Type 105 fills [Camera 2] and [Camera 3],
// so the old [Camera 4] and [Camera 5] go, and every section gets the 64 MB buffer of [Camera]. In
// emccd_refused_as_first_of_two the default 105 is refused as first camera, 6 is invalid and 100
// is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cameras,
    ::testing::Values(
        CameraCase{"snap_and_emccd",
                   "[Microscope Configuration]\nCamera Control Model = 0\n[Camera]\nCamera Type = 15\n"
                   "Buffer Size Mb = 64\n[Camera 4]\nCamera Type = 4\n[Camera 5]\nCamera Type = 4\n[MIC]\n"
                   "Chassis Model = 4\n",
                   "",
                   4,
                   "2\n\n1\n\n105\n2\n0\n\n1\n",
                   {15, 105},
                   {{"Camera", "Camera Type", "15"},
                    {"Camera 2", "Camera Type", "0"},
                    {"Camera 3", "Skip Rows", "0"},
                    {"Camera", "Buffer Size Mb", "64"},
                    {"Camera 2", "Buffer Size Mb", "64"},
                    {"Camera 3", "Buffer Size Mb", "64"},
                    {"Camera 4", "Camera Type", nullptr},
                    {"Camera 5", "Camera Type", nullptr},
                    {MC, "Camera Control Model", "1"},
                    {"MIC", "Camera Trigger Control", "2 2 -2 -2"}},
                   {{"Camera_1", "Name", "CoolSNAP_HQ2"},
                    {"Camera_1", "Type", "0"},
                    {"Camera_1", "Driver", "pmwdm2k.sys"},
                    {"Camera_1", "Port", "0"},
                    {"Camera_2", "Name", "Cascade2_512"},
                    {"Camera_2", "Driver", "pmpcie.sys"},
                    {"Camera_2", "Port", "1"}},
                   {"\nNumber of cameras physically attached to the controller [1]? ",
                    "\nCamera 1 Type:\n    0. None\n    4. \"Quantix\"\n",
                    "   12. \"CoolSNAP_HQ_VXA\" (HQ for VXA, May 2004)\n", "   15. \"CoolSNAP_HQ2\" (2007)\n",
                    "  200. \"EDGE_sCMOS\"\nSelection [15]? ",
                    "\nCamera controller card interface type:\n    1. PCI.\n    2. PCIe.\nSelection [1]? ",
                    "\nWhich port is this camera on? [0]: ",
                    "Invalid camera port entry, port 0 has already been configured!\n"
                    "\nWhich port is this camera on? [1]: ",
                    "\nCamera Control Model Types:\n    0. Conventional\n    1. Fast\nSelection [0]? "},
                   {"Adding [Camera 2] section to ", "Adding [Camera 3] section to ",
                    "Adding [Camera_1] section for CoolSNAP_HQ2.\n", "Adding [Camera_2] section for Cascade2_512.\n"},
                   nullptr},
        CameraCase{"emccd_refused_as_first_of_two",
                   "[Camera]\nCamera Type = 105\n[Camera 2]\nCamera Type = 105\n[Camera 3]\nCamera Type = 15\n",
                   "[Camera_1]\nName = Cascade2_512\nPort = 1\n[Camera_2]\nName = CoolSNAP_HQ2\nPort = 0\n",
                   2,
                   "\n\n6\n100\n\n\n200\n",
                   {100, 200},
                   {{"Camera 3", "Camera Type", "15"}, {MC, "Camera Control Model", "0"},
                    {"MIC", "Camera Trigger Control", "2 2 2 -1"}},
                   {{"Camera_1", "Name", "Cascade_512"}, {"Camera_1", "Port", "1"}, {"Camera_2", "Name", nullptr}},
                   {"controller [2]? ",
                    "Selection [105]? An EMCCD camera can not be the first camera in a dual camera system. Try "
                    "again.\n",
                    "Selection [105]? Invalid answer. Try again.\n", "Which port is this camera on? [1]: "},
                   {},
                   nullptr},
        CameraCase{"single_edge_camera_empties_pvcam",
                   "[Camera]\nCamera Type = 15\n[Camera 2]\nCamera Type = 105\n",
                   "[Camera_1]\nName = CoolSNAP_HQ2\n",
                   0,
                   "1\n200\n",
                   {200},
                   {{"Camera 2", "Camera Type", nullptr}, {MC, "Camera Control Model", nullptr}},
                   {},
                   {"controller [2]? "},
                   {},
                   ""},
        CameraCase{"unlisted_interline_camera_and_port_range",
                   "[Camera]\nCamera Type = 0\n",
                   "",
                   0,
                   "1\n9\n3\n1\n2\n1\n",
                   {9},
                   {{"Camera", "Camera Type", "0"}},
                   {{"Camera_1", "Name", "Micromax_Interline"}, {"Camera_1", "Type", "1"}, {"Camera_1", "Port", "1"},
                    {"Camera_2", "Name", nullptr}},
                   {"Unrecognized answer. Try again.\n", "Invalid camera port entry, value must be either 0 or 1!\n"},
                   {},
                   nullptr},
        CameraCase{"buffer_size_out_of_range_left_alone",
                   "[Camera]\nCamera Type = 200\nBuffer Size Mb = 2048\n",
                   "",
                   0,
                   "\n\n",
                   {200},
                   {{"Camera", "Buffer Size Mb", "2048"}},
                   {},
                   {"Invalid camera buffer size 2048 (max allowed=1024). Using boundary condition.\n"},
                   {},
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// With the camera list preset and no answers, only the defaults writer runs. Type 105 is written
// across [Camera 2] and [Camera 3], which get the same temperature but readout transforms 0 and 2;
// the stored Bias Level 1 0 and 2 0 keys of [Camera] stay, while the plain Bias Level key is
// written as eight zeros in both [Camera] and [Camera 3], replacing the latter's 7.
TEST(CameraDefaults, FollowTheTypeTableAndKeepCalibratedBiasLevels) {
  qvctest::Run r(
      "[Camera]\nCamera Type = 15\nBias Level 1 0 = 101.5\nBias Level 2 0 = 99.0\n[Camera 2]\nCamera Type = 105\n"
      "[Camera 3]\nCamera Type = 105\nBias Level = 7.\n",
      "");
  // Set directly, as the camera dialog would leave it, so this test covers the defaults writer
  // alone.
  r.tool.st.cameraTypes = {15, 105};
  CT_iWriteCameraDefaults(r.tool);
  const std::vector<Key> keys = {
      {"Camera", "Camera Type", "15"},         {"Camera", "Offset", "50"},
      {"Camera", "Binning Method", "HW"},      {"Camera", "Temperature", "-25.00"},
      {"Camera", "Readout Transform", "2"},    {"Camera", "Skip Columns", "0"},
      {"Camera", "Skip Rows", "0"},            {"Camera", "Bias Level", "0. 0. 0. 0. 0. 0. 0. 0."},
      {"Camera", "Bias Level 1 0", "101.5"},   {"Camera", "Bias Level 2 0", "99.0"},
      {"Camera 2", "Camera Type", "105"},      {"Camera 2", "Temperature", "-70.00"},
      {"Camera 2", "Readout Transform", "0"},  {"Camera 3", "Temperature", "-70.00"},
      {"Camera 3", "Readout Transform", "2"},  {"Camera 3", "Bias Level", "0. 0. 0. 0. 0. 0. 0. 0."},
  };
  qvctest::expectKeys(r, keys);
}

// Each row runs one camera type followed by type 4. A row with a second transform is a type spread
// over two sections, so type 4 lands in [Camera 3]; with nullptr the type takes one section and
// type 4 lands in [Camera 2]. Type 1 is the one row here that skips two columns.
TEST(CameraDefaults, TwoSectionTypesSplitTheReadoutTransform) {
  struct Row {
    int type;
    const char* temperature;
    const char* first;
    const char* second;
    const char* skip;
  };
  for (const Row& row : {Row{108, "-85.00", "5", "6", "0"}, Row{107, "-30.00", "0", "0", "0"},
                         Row{100, "-30.00", "0", "2", "0"}, Row{1, "-40.00", "2", nullptr, "2"},
                         Row{13, "0.00", "2", nullptr, "0"}, Row{200, "5.00", "2", nullptr, "0"}}) {
    // A fresh run per row, from a file with only an empty [Camera] section, so the writer adds
    // every later section and no row sees another row's keys.
    qvctest::Run r("[Camera]\n", "");
    r.tool.st.cameraTypes = {row.type, 4};
    CT_iWriteCameraDefaults(r.tool);
    EXPECT_EQ(r.value("Camera", "Temperature"), row.temperature) << row.type;
    EXPECT_EQ(r.value("Camera", "Readout Transform"), row.first) << row.type;
    EXPECT_EQ(r.value("Camera", "Skip Columns"), row.skip) << row.type;
    const char* next = row.second ? "Camera 2" : "Camera 3";
    if (row.second) {
      EXPECT_EQ(r.value(next, "Readout Transform"), row.second) << row.type;
    }
    // The camera after it starts on the next free section.
    const char* quantix = row.second ? "Camera 3" : "Camera 2";
    EXPECT_EQ(r.value(quantix, "Camera Type"), "4") << row.type;
    // Type 4 gets -30.00 whichever section it lands in.
    EXPECT_EQ(r.value(quantix, "Temperature"), "-30.00") << row.type;
  }
}

// The emulated pair takes the controller's cameras 1 and 2: the next camera is its camera 3. A
// camera section removed takes no comment of the section after it, nor a buffer-size message
// where the file has no size to correct.
TEST(CameraSections, ControllerNumbersAndTheNextSectionsComment) {
  // [Camera] and [Camera 2] hold one camera of type 99 and [Camera 3] holds the second camera;
  // [Camera 4] is surplus and its trailing blank line goes with it, while the comment line belongs
  // to [Shutter Lifetest] and stays.
  const char* ini =
      "[Camera]\nCamera Type = 99\n[Camera 2]\nCamera Type = 99\n[Camera 3]\nCamera Type = 200\n"
      "[Camera 4]\nCamera Type = 4\n\n# The shutter life test.\n[Shutter Lifetest]\nTotal Cycles = 0\n";
  // 2 cameras, then two Enters keep 99 and 200.
  qvctest::Run r(ini, "2\n\n\n");
  CT_iConfigureCameras(r.tool);
  // 99 counts once although it fills two sections.
  EXPECT_EQ(r.tool.st.cameraTypes, (std::vector<int>{99, 200}));
  EXPECT_NE(r.out.str().find("\nCamera 3 Type:\n"), std::string::npos) << r.out.str();
  // No prompt names Camera 2: the second camera is asked as Camera 3, after the pair's two
  // sections.
  EXPECT_EQ(r.out.str().find("\nCamera 2 Type:\n"), std::string::npos) << r.out.str();
  // No camera section here holds a Buffer Size Mb key, so no size message is printed.
  EXPECT_EQ(r.out.str().find("Invalid camera buffer size"), std::string::npos) << r.out.str();
  EXPECT_EQ(r.value("Camera 4", "Camera Type"), "<missing>");
  EXPECT_NE(r.iniText().find("Camera Type = 200\n# The shutter life test.\n[Shutter Lifetest]\n"), std::string::npos)
      << r.iniText();
}

// A camera section the file lacks is added as the tool writes every section: one key a line,
// no blank lines between them.
TEST(CameraSections, AnAddedSectionHoldsOneKeyALine) {
  // 2 cameras; Enter keeps 15, two more Enters take the card and port defaults as in
  // snap_and_emccd, and 200 is the second camera.
  qvctest::Run r("[Camera]\nCamera Type = 15\n", "2\n\n\n\n200\n");
  CT_iConfigureCameras(r.tool);
  EXPECT_EQ(r.tool.st.cameraTypes, (std::vector<int>{15, 200}));
  const std::string text = r.iniText();
  // The new section is compared through the end of the text, so it must be the file's last
  // section.
  const size_t added = text.find("[Camera 2]");
  ASSERT_NE(added, std::string::npos) << text;
  // Camera Type is 0 in the dialog's section although the state holds 200, as [Camera 2] is in
  // snap_and_emccd; Buffer Size Mb is 32 here, where the file had no size, while snap_and_emccd's
  // 64 came from [Camera].
  EXPECT_EQ(text.substr(added),
            "[Camera 2]\nCamera Type = 0\nBinning Method = 0\nBias Level = 0. 0. 0. 0. 0. 0. 0. 0.\nOffset = 50.\n"
            "Temperature = -15.\nReadout Transform = 2\nSkip Columns = 0\nSkip Rows = 0\nBuffer Size Mb = 32\n");
}

// Without a PVCAM camera the library's file is emptied; one that cannot be (here a folder in
// its place) still lists its cameras, which is said. It is no change of the INI file.
TEST(CameraSections, APvcamFileThatCannotBeEmptiedIsSaid) {
  // One camera of type 200, so no PVCAM camera remains and the library's file would be emptied.
  qvctest::Run r("[Camera]\nCamera Type = 15\n", "1\n200\n");
  // Replacing the file by a folder of the same name makes the emptying fail.
  std::filesystem::remove(r.tool.pvcamPath);
  std::filesystem::create_directory(r.tool.pvcamPath);
  // Clears the count of unwritten changes first, so the zero checked below concerns this dialog
  // only.
  CT_vResetUnwritten();
  CT_iConfigureCameras(r.tool);
  EXPECT_EQ(r.tool.st.cameraTypes, (std::vector<int>{200}));
  EXPECT_NE(r.err.str().find("Unable to empty " + r.tool.pvcamPath + ": it still lists the cameras it held.\n"),
            std::string::npos)
      << r.err.str();
  // The PVCAM file that could not be emptied is not counted as an unwritten change.
  EXPECT_EQ(CT_iUnwrittenCount(), 0);
}

}  // namespace
