// The fluorescence illuminator dialog: illuminator type, focus board, laser light path,
// beam concentrator and the motor tables of the light path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_illuminator.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;

// Section names for the expected keys. The first case shows that a file spelling the section
// "Fluorescense" is rewritten under FI.
constexpr const char* FI = "Fluorescence Illuminator";
constexpr const char* SAF = "Sharpwell Auto Focus";
constexpr const char* CC1 = "Coordinate Conversion 1";
constexpr const char* FS = "Field Stop Motor";
constexpr const char* KC = "Kohler Critical Motor";
constexpr const char* CVF = "Broadband CVF Motor";
constexpr const char* TM = "Tirf Motor";
constexpr const char* TZ = "Tirf Z Motor";
constexpr const char* HW1 = "Tirf Half Wave 1 Motor";
constexpr const char* HW2 = "Tirf Half Wave 2 Motor";
constexpr const char* BC = "Beam Concentrator";

// Shared setup for the TIRF cases, which all start from kTirfIni. With chassis type 2 and these
// motors, the path prompt offers 4 as its default.
void tiltStageWithPwx(CT_State& s) {
  s.stageType = 6;
  s.laserChassisType = 2;
}

// A file of an aligned TIRF system with the focus board and a calibrated stage.
constexpr const char* kTirfIni =
    "[Laser Configuration]\nNumber of Expander Positions = 4\n"
    "[Tirf Motor]\nMotor Number = 10\nMaximum Position = 5200\n"
    "[Tirf Half Wave 1 Motor]\nMotor Number = 11\nHoming Position = 300\n"
    "[Tirf Half Wave 2 Motor]\nMotor Number = 12\nHoming Position = 310\n"
    "[Coordinate Conversion 1]\nTransform Type = 2\n";

// The typed answers go, in order, to: illuminator selection, autofocus type, then (on the laser
// path) path type, beam concentrator channel and the factory question, with the last answer going
// to the CVF question. In the first case Enter takes default 1, which is stored as Type 2 with
// light path 2. Answer 1 turns on the focus board with its default wait, window, LMC and velocity.
// The Field Stop, Kohler and CVF motors get numbers 7, 8 and 9, while the TIRF sections stay
// absent.
INSTANTIATE_TEST_SUITE_P(
    Illuminator, Dialog,
    ::testing::Values(
        DialogCase{"misspelt_section_renamed_and_focus_board_installed",
                   CT_iConfigureIlluminator,
                   "[Fluorescense Illuminator]\nType = 3\n[Coordinate Conversion 1]\nTransform Type = 2\n",
                   [](CT_State& s) { s.stageType = 6; },
                   "\n1\nn\n",
                   {{FI, "Type", "2"},
                    {SAF, "Type", "1"},
                    {SAF, "Max Sample Wait", "500"},
                    {SAF, "Window Fraction", "0.28"},
                    {SAF, "Z LMC", "2.0"},
                    {SAF, "Velocity", "30"},
                    {CC1, "Transform Type", "2"},
                    {FS, "Motor Number", "7"},
                    {FS, "Minimum Position", "-91"},
                    {FS, "Homing Move", "150"},
                    {KC, "Motor Number", "8"},
                    {KC, "Minimum Position", "-50"},
                    {CVF, "Motor Number", "9"},
                    {CVF, "Distance Per Revolution", "100"},
                    {CVF, "Homing Move", "-150"},
                    {TM, "Motor Number", nullptr},
                    {TZ, "Motor Number", nullptr},
                    {BC, "Motor Number", "-1"},
                    {BC, "Delay", "3000"}},
                   {"    1. Automated (formerly VXAFI)\nSelection [1]? ",
                    "\nAutofocus type: 0\n    0. None\n    1. \"SharpwellFocus (tm)\"\nSelection [0]? ",
                    "\nShould Broadband CVF Motor be disabled? (y/n) [n]: "},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.lightPathType, 2); }},
        DialogCase{"calibrated_field_stop_limit_stays_and_cvf_disabled",
                   CT_iConfigureIlluminator,
                   "[Fluorescence Illuminator]\nType = 0\n[Field Stop Motor]\nMinimum Position = -80\n"
                   "[Sharpwell Auto Focus]\nType = 1\n",
                   nullptr,
                   "1\n\nyes\n",
                   {{FS, "Minimum Position", "-80"}, {FS, "Maximum Position", "0"}, {CVF, "Motor Number", "0"}},
                   {"Selection [0]? ", "\nAutofocus type: 1\n"},
                   {},
                   nullptr},
        DialogCase{"traditional_switches_the_focus_board_off",
                   CT_iConfigureIlluminator,
                   "[Sharpwell Auto Focus]\nType = 1\nVelocity = 25\n[Coordinate Conversion 1]\nTilt Range = 1\n",
                   nullptr,
                   "\n",
                   {{FI, "Type", "0"}, {SAF, "Type", "0"}, {SAF, "Velocity", "25"}, {CC1, "Tilt Range", nullptr},
                    {FS, "Motor Number", nullptr}, {BC, "Motor Number", nullptr}},
                   {},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.lightPathType, 0); }},
        DialogCase{"tirf_with_pk_factory_configuration",
                   CT_iConfigureIlluminator,
                   kTirfIni,
                   tiltStageWithPwx,
                   "1\n0\n\n13\ny\n\n",
                   {{"Laser Configuration", "Number of Expander Positions", "1"},
                    {FI, "Type", "4"},
                    {TM, "Distance Per Revolution", "-500"},
                    {TM, "Homing Position", "5500"},
                    {TM, "Maximum Position", "5500"},
                    {TM, "Minimum TIRF Position", "1000"},
                    {TM, "Maximum TIRF Position", "2000"},
                    {TZ, "Motor Number", "15"},
                    {TZ, "Encoder Counts per Revolution", "0"},
                    {TZ, "Homing Position", "-1764"},
                    {TZ, "LMC Value", "100"},
                    {HW1, "Homing Position", "320"},
                    {HW2, "Motor Number", "12"},
                    {HW2, "Homing Position", "320"},
                    {HW2, "LMC Value", "30"},
                    {BC, "Motor Number", "13"},
                    {CC1, "Transform Type", "2"}},
                   {"\nLaser Source Path Type: \n    2. PK Only\n    3. Tirf Only\n    4. Tirf with PK\n"
                    "Selection [4]? ",
                    "\nBeam Concentrator channel [-1]: \n    -1. Not Installed\n    0. Emulator\n    13. Factory "
                    "Default\nSelection? ",
                    "\nWarning: TIRF has been configured for this system.  If the TIRF motors\n"
                    "  have already been aligned you may not want to use factory offsets.\n"
                    "\nUse factory TIRF motor configuration (y/n)? [n]: "},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.lightPathType, 4); }},
        DialogCase{"aligned_tirf_motors_keep_their_positions",
                   CT_iConfigureIlluminator,
                   kTirfIni,
                   tiltStageWithPwx,
                   "1\n0\n4\n-1\nn\n\n",
                   {{TM, "Maximum Position", "5200"},
                    {TM, "Minimum TIRF Position", nullptr},
                    {HW1, "Homing Position", "300"},
                    {HW2, "Homing Position", "310"},
                    {HW1, "Homing Move", "13500"},
                    {BC, "Motor Number", "-1"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"pk_only_switches_the_tirf_motors_off_where_configured",
                   CT_iConfigureIlluminator,
                   kTirfIni,
                   tiltStageWithPwx,
                   "1\n0\n2\n0\n\n",
                   {{FI, "Type", "2"},
                    {TM, "Motor Number", "0"},
                    {TM, "Maximum Position", "5200"},
                    {HW1, "Motor Number", "0"},
                    {HW2, "Motor Number", "0"},
                    {TZ, "Motor Number", nullptr},
                    {BC, "Motor Number", "0"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"tirf_only_switches_the_half_wave_plates_off",
                   CT_iConfigureIlluminator,
                   kTirfIni,
                   tiltStageWithPwx,
                   "1\n0\n3\n7\n13\n1\n\n",
                   {{FI, "Type", "3"},
                    {TM, "Motor Number", "10"},
                    {TM, "Minimum TIRF Position", "1000"},
                    {TZ, "Motor Number", "15"},
                    {HW1, "Motor Number", "0"},
                    {HW1, "Homing Position", "300"},
                    {HW2, "Motor Number", "0"}},
                   {"Selection? Invalid answer. Try again.\n"},
                   {},
                   nullptr}),
    qvctest::caseName);

// On stage type 8 the tilt range is rewritten from -20.5 to -22.110000, printed with six decimals,
// while Transform Type and Scale keep their text.
TEST(IlluminatorDialog, FocusBoardOnAMicrotiterStageWritesTheTiltBesideTheCalibration) {
  qvctest::Run r("[Coordinate Conversion 1]\nTransform Type = 2\nTilt Range = -20.5\nScale = 1.01\n", "");
  r.tool.st.stageType = 8;
  CT_iWriteAutofocus(r.tool, 1);
  qvctest::expectKeys(r, {{CC1, "Transform Type", "2"}, {CC1, "Tilt Range", "-22.110000"}, {CC1, "Scale", "1.01"},
                          {SAF, "Type", "1"}});
}

// With the focus board off and no Sharpwell section present, the file text must come back
// unchanged, byte for byte.
TEST(IlluminatorDialog, NoFocusBoardAddsNothingToAFileWithoutOne) {
  const char* ini = "[Microscope Configuration]\nQuorvane Model = 5156\n";
  qvctest::Run r(ini, "");
  CT_iWriteAutofocus(r.tool, 0);
  EXPECT_EQ(r.iniText(), ini);
}

// The path comes from both the chassis type and the TIRF motors in the file. Chassis 0 gives 2
// even with all motors set; chassis 3 gives 4 with all of them or 3 with only the TIRF motor.
// Motors numbered 0 count as absent, so chassis 2 then gives 2.
TEST(IlluminatorDialog, LightPathFollowsTheConfiguredMotors) {
  struct Row {
    int chassis;
    const char* ini;
    int path;
  };
  for (const Row& row : {Row{0, kTirfIni, 2}, Row{3, kTirfIni, 4}, Row{3, "[Tirf Motor]\nMotor Number = 10\n", 3},
                         Row{2, "[Tirf Half Wave 1 Motor]\nMotor Number = 0\n[Tirf Motor]\nMotor Number = 0\n", 2}}) {
    qvctest::Run r(row.ini, "");
    r.tool.st.laserChassisType = row.chassis;
    // The row's file text is streamed into the failure message, so a failure shows which row
    // broke.
    EXPECT_EQ(CT_iGetLightPathType(r.tool), row.path) << row.ini;
  }
}

}  // namespace
