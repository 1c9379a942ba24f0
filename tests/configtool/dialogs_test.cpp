// The dialogs run in-process: (file, tool state, answers) -> written keys, questions and
// messages. This file runs the cases of every dialog and holds those of the early ones.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;
using qvctest::Key;

// Presets the channels the serial motor system dialog gives the stage (X 6, Y 5, Z 4, as
// serial_from_migrated_default checks) and puts the eyepiece on 6, so later dialogs run without
// the motor system dialog; the eyepiece's Motor Number 6 in the microscope case comes from here.
void serialChannels(CT_State& s) {
  s.eyepieceChannel = "6";
  s.stageXChannel = "6";
  s.stageYChannel = "5";
  s.stageZChannel = "4";
}

// Each case runs one dialog step on a Run built from its INI and answers, with an optional setup
// before and an optional check after, and compares written keys and printed texts.
TEST_P(Dialog, WritesTheAnswers) {
  const DialogCase& c = GetParam();
  qvctest::Run r(c.ini, c.answers);
  // setup may be null; when present it changes the state the step reads, such as a preset MIC
  // model or motor channels.
  if (c.setup) c.setup(r.tool.st);
  c.step(r.tool);
  qvctest::expectKeys(r, c.keys);
  for (const char* text : c.output) EXPECT_NE(r.out.str().find(text), std::string::npos) << text << "\n" << r.out.str();
  for (const char* text : c.errors) EXPECT_NE(r.err.str().find(text), std::string::npos) << text << "\n" << r.err.str();
  // check may be null; when present it inspects the state the step left.
  if (c.check) c.check(r.tool.st);
  // Every answer was used: nothing is left for a question that was not asked.
  EXPECT_EQ(r.in.peek(), std::char_traits<char>::eof());
}

// Section names shared by the cases below.
constexpr const char* MC = "Microscope Configuration";
constexpr const char* EP = "Eyepiece Filter Wheel";
constexpr const char* FW = "Filter Wheel Configuration";
constexpr const char* SSI = "Solid State Illumination";

// In serial_from_migrated_default the stored 101 is not offered; the state's default 102 is, and
// Enter keeps it. Enter at the port takes [0], which is refused, so 3 picks COM3, and the serial
// baud and predelay are written. In emulator_asks_no_port, 101 is refused and 0 picks the
// emulator, so the port key is removed and the stage channels become 7, 8 and 1. The timeout cases
// ask nothing: a value below 10 becomes 14400.0, as a missing one does, and 600 is kept with one
// decimal.
INSTANTIATE_TEST_SUITE_P(
    MotorSystem, Dialog,
    ::testing::Values(
        DialogCase{"serial_from_migrated_default",
                   CT_iConfigureMotorSystem,
                   "[Microscope Configuration]\nTavimor System = 101\n",
                   [](CT_State& s) { s.motorSystemDefault = 102; },
                   "\n\n3\n",
                   {{MC, "Tavimor System", "102"},
                    {MC, "Tavimor Comm Port", "3"},
                    {MC, "Tavimor Comm Baud", "57600"},
                    {MC, "Tavimor Comm Predelay", "20000"}},
                   {"\nTavimor Type:\n      0.   Emulator\n    102.   Serial\n    103.   USB\nSelection [102]? ",
                    "\nSerial Tavimor Communication Port:\n     1. COM1\n", "     6. COM6\nSelection (factory: 1) [0]: ",
                    "Invalid answer. Try again.\n"},
                   {},
                   [](const CT_State& s) {
                     EXPECT_EQ(s.stageXChannel, "6");
                     EXPECT_EQ(s.stageYChannel, "5");
                     EXPECT_EQ(s.stageZChannel, "4");
                     // The serial system puts the emission, excitation and ND wheels on 3, 1 and
                     // 2; the emulator case below expects 2, 4 and 3.
                     EXPECT_EQ(s.emissionWheelChannel, 3);
                     EXPECT_EQ(s.excitationWheelChannel, 1);
                     EXPECT_EQ(s.ndWheelChannel, 2);
                   }},
        DialogCase{"emulator_asks_no_port",
                   CT_iConfigureMotorSystem,
                   "[Microscope Configuration]\nTavimor System = 103\n",
                   [](CT_State& s) { s.motorSystemDefault = 103; },
                   "101\n0\n",
                   {{MC, "Tavimor System", "0"}, {MC, "Tavimor Comm Port", nullptr}},
                   {"Invalid answer. Try again.\n"},
                   {},
                   [](const CT_State& s) {
                     EXPECT_EQ(s.eyepieceChannel, "6");
                     EXPECT_EQ(s.stageXChannel, "7");
                     EXPECT_EQ(s.stageYChannel, "8");
                     EXPECT_EQ(s.stageZChannel, "1");
                     EXPECT_EQ(s.emissionWheelChannel, 2);
                     EXPECT_EQ(s.excitationWheelChannel, 4);
                     EXPECT_EQ(s.ndWheelChannel, 3);
                   }},
        DialogCase{"timeout_below_10_is_reset", CT_iConfigureInactivityTimeout,
                   "[Microscope Configuration]\nInactivity Timeout = 5\n", nullptr, "",
                   {{MC, "Inactivity Timeout", "14400.0"}}, {}, {}, nullptr},
        DialogCase{"timeout_kept_with_one_decimal", CT_iConfigureInactivityTimeout,
                   "[Microscope Configuration]\nInactivity Timeout = 600\n", nullptr, "",
                   {{MC, "Inactivity Timeout", "600.0"}}, {}, {}, nullptr},
        DialogCase{"timeout_missing", CT_iConfigureInactivityTimeout, "[Microscope Configuration]\n", nullptr, "",
                   {{MC, "Inactivity Timeout", "14400.0"}}, {}, {}, nullptr}),
    qvctest::caseName);

// Quorvane Model 5156 offers 5 as the microscope; Enter keeps it, and 14003, a MIC sensor, is
// taken although the note says it is not offered without a MIC model. In
// no_model_offers_2_and_no_sensor there is no model, so 2 is offered; with micModel 1 the sensors
// are listed, 13999 does not stand, and the final Enter takes 14000, which writes motor 0,
// position not known and no EP wheel. Answer 3 in axiovert_takes_its_fixed_wheel picks the
// Axiovert 100 and sets type 14002 with no wheel question.
INSTANTIATE_TEST_SUITE_P(
    Microscope, Dialog,
    ::testing::Values(
        DialogCase{"model_digit_is_the_default_and_mic_sensor_accepted_unlisted",
                   CT_iConfigureMicroscope,
                   "[Microscope Configuration]\nQuorvane Model = 5156\n",
                   serialChannels,
                   "\n14003\n",
                   {{EP, "Motor Type", "14003"},
                    {EP, "Motor Number", "6"},
                    {EP, "Motion Source", "manual"},
                    {EP, "Position Known", "true"},
                    {FW, "Number of EP Filter Wheels", "1"},
                    {EP, "Velocity Table", "1.0 8.0 0.0 0.0"},
                    {EP, "Acceleration Table", "4.0 8.0 0.0 0.0"}},
                   {"    5. Olympus IX71\nSelection [5]? ",
                    "NOTE: the MIC position sensor is not available because a MIC model was not configured.\n"
                    "Selection [14000]? "},
                   {},
                   [](const CT_State& s) {
                     // The state holds the answers as well as the file.
                     EXPECT_EQ(s.microscopeType, 5);
                     EXPECT_EQ(s.eyepieceMotorType, 14003);
                   }},
        DialogCase{"no_model_offers_2_and_no_sensor",
                   CT_iConfigureMicroscope,
                   "[Eyepiece Filter Wheel]\nMotor Number = 6\nPosition Known = true\n",
                   [](CT_State& s) {
                     serialChannels(s);
                     // With a MIC model set, the sensor types 14003 and 14004 appear in the list.
                     s.micModel = 1;
                   },
                   "\n13999\n\n",
                   {{EP, "Motor Type", "14000"},
                    {EP, "Motor Number", "0"},
                    {EP, "Position Known", "false"},
                    {FW, "Number of EP Filter Wheels", "0"}},
                   {"Selection [2]? ", "    14003. 6 position MIC sensor\n    14004. 7 position MIC sensor\n"},
                   {},
                   nullptr},
        DialogCase{"axiovert_takes_its_fixed_wheel",
                   CT_iConfigureMicroscope,
                   "[Eyepiece Filter Wheel]\nMotor Type = 14000\n",
                   serialChannels,
                   "3\n",
                   {{EP, "Motor Type", "14002"}, {EP, "Position Known", "true"}, {FW, "Number of EP Filter Wheels", "1"}},
                   {"Updating eyepiece filter wheel information for an Axiovert 100...\n"},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.eyepieceMotorType, 14002); }}),
    qvctest::caseName);

// 9 is refused, 4 picks the USB MIC and the Port Address key is removed; the parallel model 2 gets
// Port Address 888. Without a [MIC] section the offered model is 0.
INSTANTIATE_TEST_SUITE_P(
    Mic, Dialog,
    ::testing::Values(
        DialogCase{"usb_mic_drops_the_parallel_port", CT_iConfigureMic, "[MIC]\nChassis Model = 3\nPort Address = 888\n",
                   nullptr, "9\n4\n", {{"MIC", "Chassis Model", "4"}, {"MIC", "Port Address", nullptr}},
                   {"    4. RK/MIC with USBIO.\nSelection [3]? ", "Unrecognized answer. Try again.\n"}, {},
                   [](const CT_State& s) { EXPECT_EQ(s.micModel, 4); }},
        DialogCase{"parallel_mic_gets_the_port", CT_iConfigureMic, "[Microscope Configuration]\n", nullptr, "2\n",
                   {{"MIC", "Chassis Model", "2"}, {"MIC", "Port Address", "888"}}, {"Selection [0]? "}, {}, nullptr}),
    qvctest::caseName);

// micModel 2 asks nothing: the source becomes 100 and the SSI Type becomes 0 over the stored 4.
// With micModel 4 the answers 101, Enter, Enter pick the dual source and keep SSI type 4 and
// control channel 3, writing TTL Port 0. With micModel 3 the offered source is 100 and 200 is
// typed; 7 does not stand, 6 becomes the SSI type, then 2 is the control channel and 1 the trigger
// port.
INSTANTIATE_TEST_SUITE_P(
    Illumination, Dialog,
    ::testing::Values(
        DialogCase{"parallel_mic_is_arc_lamp_without_a_question",
                   CT_iConfigureIllumination,
                   "[Solid State Illumination]\nType = 4\n",
                   [](CT_State& s) { s.micModel = 2; },
                   "",
                   {{SSI, "Type", "0"}},
                   {},
                   {},
                   [](const CT_State& s) {
                     EXPECT_EQ(s.illuminationSource, 100);
                     EXPECT_EQ(s.ssiType, 0);
                     EXPECT_EQ(s.ssiFilterSetCount, 1);
                   }},
        DialogCase{"usb_mic_offers_dual_source_and_sets_ttl_port",
                   CT_iConfigureIllumination,
                   "[Microscope Configuration]\nNumber of Lamps = 1\n[Solid State Illumination]\nType = 4\n",
                   [](CT_State& s) { s.micModel = 4; },
                   "101\n\n\n",
                   {{SSI, "Type", "4"}, {SSI, "Control Channel", "3"}, {SSI, "TTL Port", "0"}},
                   {"Dual Source (Arc Lamp and SSI).\nSelection [200]? ",
                    "     6. Lumencor Spectra III (7 channel)\nSelection [4]? ", "     6. COM6\nSelection [3]? "},
                   {},
                   [](const CT_State& s) {
                     EXPECT_EQ(s.illuminationSource, 101);
                     EXPECT_EQ(s.numberOfLamps, 1);
                     EXPECT_EQ(s.ssiFilterSetCount, 1);
                   }},
        DialogCase{"ttl_mic_adds_the_section_and_asks_the_trigger_port",
                   CT_iConfigureIllumination,
                   "[Microscope Configuration]\nNumber of Lamps = 0\n",
                   [](CT_State& s) { s.micModel = 3; },
                   "200\n7\n6\n2\n1\n",
                   {{SSI, "Type", "6"}, {SSI, "Control Channel", "2"}, {SSI, "TTL Port", "1"}},
                   {"Selection [100]? ", "     1.  Port 2 (labeled \"8-14\")\nSelection [0]? "},
                   {},
                   [](const CT_State& s) {
                     EXPECT_EQ(s.illuminationSource, 200);
                     // SSI type 6 gives three filter sets here, where types 0 and 4 above give
                     // one.
                     EXPECT_EQ(s.ssiFilterSetCount, 3);
                   }}),
    qvctest::caseName);

constexpr const char* SC = "Stage Configuration";

INSTANTIATE_TEST_SUITE_P(
    Stage, Dialog,
    ::testing::Values(
        DialogCase{"type_inferred_from_the_z_gain",
                   CT_iConfigureStage,
                   "[Microscope Configuration]\nQuorvane Model = 5156\n[Stage Configuration]\nNumber of X Motors = 1\n"
                   "Number of Z Motors = 1\n[Z Axis Motor]\nMotor Gain = 0.26795\n",
                   nullptr,
                   "0\n",
                   {{SC, "Stage Type", nullptr}},
                   {"    8. Microtiter Stage\nSelection [4]? "},
                   {"Inconsistent stage types within INI file.\n"},
                   [](const CT_State& s) { EXPECT_EQ(s.stageType, 0); }},
        DialogCase{"type_above_8_offered_as_6", CT_iConfigureStage, "[Stage Configuration]\nStage Type = 9\n", nullptr,
                   "0\n", {{SC, "Stage Type", "9"}}, {"Selection [6]? "}, {}, nullptr},
        DialogCase{"unknown_type_has_no_default", CT_iConfigureStage, "[Stage Configuration]\nNumber of Z Motors = 0\n",
                   nullptr, "\n5\n0\n", {}, {"Selection? Invalid answer. Try again.\n"}, {}, nullptr},
        // A type the menu does not offer is its default, and refused like a typed one.
        DialogCase{"type_not_in_the_menu_is_refused", CT_iConfigureStage, "[Stage Configuration]\nStage Type = 1\n",
                   nullptr, "\n0\n", {{"Stage Configuration", "Stage Type", "1"}},
                   {"Selection [1]? Invalid answer. Try again.\n"}, {},
                   [](const CT_State& st) { EXPECT_EQ(st.stageType, 0); }},
        DialogCase{"microtiter_keeps_the_xy_limits_on_no",
                   CT_iConfigureStage,
                   "[Stage Configuration]\nStage Type = 8\n[X Axis Motor]\nMinimum Position = -1\nMaximum Position = 1\n"
                   "Distance Per Revolution = 500\n[Y Axis Motor]\nDistance Per Revolution = -500\n",
                   serialChannels,
                   "\n\n\n\n\nn\n",
                   {{"X Axis Motor", "Minimum Position", "-1"},
                    {"X Axis Motor", "Maximum Position", "1"},
                    {"Y Axis Motor", "Minimum Position", nullptr},
                    {"Z Axis Motor", "Minimum Position", "-783"},
                    {"X Axis Motor", "Full Travel", "106000"},
                    {"Y Axis Motor", "Home Position Offset", "500"},
                    {"X Axis Motor", "Initialization Direction", "+1"}},
                   {"Use factory X/Y motor configuration (y/n)? [n]: "},
                   {},
                   nullptr},
        DialogCase{"microtiter_resets_the_xy_limits_on_yes",
                   CT_iConfigureStage,
                   "[Stage Configuration]\nStage Type = 8\n[X Axis Motor]\nMinimum Position = -1\nMaximum Position = 1\n"
                   "Distance Per Revolution = 500\n[Y Axis Motor]\nDistance Per Revolution = -500\n",
                   serialChannels,
                   "\n\n\n\n\nyes\n",
                   {{"X Axis Motor", "Minimum Position", "-53000"},
                    {"X Axis Motor", "Maximum Position", "53000"},
                    {"Y Axis Motor", "Minimum Position", "-35500"},
                    {"Y Axis Motor", "Maximum Position", "35500"}},
                   {},
                   {},
                   nullptr}),
    qvctest::caseName);

// Answering 0 leaves the file byte for byte as it was, although type 6 was stored, and the state's
// stage type becomes 0.
TEST(StageDialog, NoneWritesNothing) {
  const char* ini = "[Stage Configuration]\nStage Type = 6\n[Z Axis Motor]\nMotor Gain = 0.4\n";
  qvctest::Run r(ini, "0\n");
  CT_iConfigureStage(r.tool);
  EXPECT_EQ(r.iniText(), ini);
  EXPECT_EQ(r.tool.st.stageType, 0);
}

// Enter keeps type 6 and the factory Z gain and offset, 265 and 750; after the refused Enter, 500
// is typed for the X gain and a last Enter takes the next preset. The whole file must then equal
// the golden type 6 file.
TEST(StageDialog, FactoryAnswersWriteTheTiltStageTable) {
  // An X gain of -500 (the preset) is outside 485..515: the empty answer is refused.
  qvctest::Run r("[Stage Configuration]\nStage Type = 6\n[Z Axis Motor]\nMotor Gain = 0.4\n", "\n\n\n\n500\n\n");
  serialChannels(r.tool.st);
  CT_iConfigureStage(r.tool);
  EXPECT_NE(r.out.str().find("\nStage Z Gain (factory: 265.0) [265.00]: "), std::string::npos);
  EXPECT_NE(r.out.str().find("\nStage Z Offset (factory: 750.0) [750.00]: "), std::string::npos);
  EXPECT_NE(r.out.str().find("\nStage X Gain [-500.00]: Invalid entry. Provide a value between 485.00 and 515.00.\n"
                             "\nStage X Gain [-500.00]: "),
            std::string::npos);
  EXPECT_EQ(r.iniText(), rktest::readFile(std::string(RK_SOURCE_DIR) + "/tests/configtool/golden/stage_type6.ini"));
}

// Built from the microscope type, the first camera type and the stage type: 5, 15 and 6 give 5156,
// replacing the stored 2000; the second camera type, 105, plays no part.
TEST(QuorvaneModel, IsMicroscopeFirstCameraAndStage) {
  qvctest::Run r("[Microscope Configuration]\nQuorvane Model = 2000\n", "");
  r.tool.st.microscopeType = 5;
  r.tool.st.cameraTypes = {15, 105};
  r.tool.st.stageType = 6;
  CT_iWriteQuorvaneModel(r.tool);
  EXPECT_EQ(r.value(MC, "Quorvane Model"), "5156");
}

}  // namespace
