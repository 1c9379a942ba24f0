// What a run keeps of an instrument's settings: a stored value a question cannot take is never
// written back by pressing Enter (the factory value is offered, or the question comes again),
// calibrations in the coordinate conversion slots survive, and the emission shutter stays on a
// shutter channel the IO board has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_shutters.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;

constexpr const char* SC = "Stage Configuration";
constexpr const char* ZA = "Z Axis Motor";
constexpr const char* L1 = "Laser 1";
constexpr const char* MC = "Microscope Configuration";
constexpr const char* CC1 = "Coordinate Conversion 1";
constexpr const char* CC2 = "Coordinate Conversion 2";
constexpr const char* EM = "Emission Shutter 1";

void usbChannels(CT_State& s) {
  s.stageXChannel = "6";
  s.stageYChannel = "5";
  s.stageZChannel = "4";
}

// A tilt stage's axes as the tool writes them, with nothing saying which type it is but the
// Z motor gain of a Stage3.
constexpr const char* kStage3ByGain =
    "[Stage Configuration]\nNumber of X Motors = 1\nNumber of Z Motors = 1\n"
    "[X Axis Motor]\nDistance Per Revolution = 500.00\n[Y Axis Motor]\nDistance Per Revolution = -500.00\n"
    "[Z Axis Motor]\nMotor Gain = 0.26795\nDistance Per Revolution = 265.00\nHome Position Offset = 750.00\n";

// Two calibrations: the gauge scan's in slot 1, another in slot 2.
constexpr const char* kCalibrated =
    "[Coordinate Conversion 1]\nTransform Type = 2\nCamera Stage Angle = 0.5\nSize Scale X = 1.01\n"
    "[Coordinate Conversion 2]\nTransform Type = 1\nSize Scale X = 0.98\n";

void focusBoardOn(CT_State& s, int stageType) {
  s.stageType = stageType;
  s.laserChassisType = 0;
}

// The USB IO board with an arc lamp: the lamp's shutter on channel 1, the LED (no shutter
// channel) for transmitted light.
constexpr const char* kBoardShutters =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 2\n"
    "[Illumination Shutter 1]\nShutter Name = EX\nChannel = 1\nController Type = 4\nLight Source Type = 100\n"
    "[Illumination Shutter 2]\nShutter Name = TRANS\nChannel = 2\nController Type = 4\nLight Source Type = 102\n";

INSTANTIATE_TEST_SUITE_P(
    KeepsSettings, Dialog,
    ::testing::Values(
        // The type-6 values in the file are outside a Stage3's ranges: Enter takes the factory
        // values, not 265 and 750.
        DialogCase{"stage3_offers_its_factory_values_for_another_types_gain_and_offset",
                   CT_iConfigureStage,
                   kStage3ByGain,
                   usbChannels,
                   "\n\n\n\n\n",
                   {{SC, "Stage Type", "4"},
                    {ZA, "Distance Per Revolution", "134.00"},
                    {ZA, "Home Position Offset", "3120.00"},
                    {ZA, "Full Travel", "4000"}},
                   {"Selection [4]? ", "\nStage Z Gain (factory: 134.0) [134.00]: \nStage Z Offset (factory: 3120.0) "
                                       "[3120.00]: \nStage X Gain [500.00]: \nStage Y Gain [-500.00]: "},
                   {},
                   nullptr},
        // Without stored values the presets are offered, and refused where out of range.
        DialogCase{"stage3_refuses_an_empty_answer_for_a_preset_out_of_range",
                   CT_iConfigureStage,
                   "[Stage Configuration]\nStage Type = 4\n[X Axis Motor]\nDistance Per Revolution = 500\n"
                   "[Y Axis Motor]\nDistance Per Revolution = -500\n",
                   usbChannels,
                   "\n\n120\n\n3000\n\n\n",
                   {{ZA, "Distance Per Revolution", "120.00"}, {ZA, "Home Position Offset", "3000.00"}},
                   {"\nStage Z Gain (factory: 134.0) [265.00]: Invalid entry. Provide a value between 105.00 and "
                    "160.00.\n\nStage Z Gain (factory: 134.0) [265.00]: ",
                    "Invalid entry. Provide a value between 2500.00 and 4000.00.\n"},
                   {},
                   nullptr},
        DialogCase{"unknown_stage_type_asks_until_one_is_chosen",
                   CT_iConfigureStage,
                   "[Microscope Configuration]\nQuorvane Model = 5156\n[Stage Configuration]\nNumber of Z Motors = 1\n"
                   "[Z Axis Motor]\nMotor Gain = 0.1\n",
                   usbChannels,
                   "\n\n0\n",
                   {{SC, "Stage Type", nullptr}, {ZA, "Motor Gain", "0.1"}},
                   {"    8. Microtiter Stage\nSelection? Invalid answer. Try again.\n\nStage Types:\n"},
                   {"Inconsistent stage types within INI file.\n"},
                   [](const CT_State& s) { EXPECT_EQ(s.stageType, 0); }},
        // The PWX chassis' 488 nm laser in an X4 chassis: Enter does not keep it, and no other
        // model takes its place unasked.
        DialogCase{"laser_of_another_chassis_is_asked_for_again",
                   CT_iConfigureLasers,
                   "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 1\n[Laser 1]\nType = 2\nChannel = 2\n"
                   "Wavelength = 488\n",
                   nullptr,
                   "\n\n\n\n9\n\n",
                   {{L1, "Type", "9"}, {L1, "Wavelength", "561"}, {L1, "Channel", "2"}},
                   {"Selection? \nLaser Number 1: \n    6. "},
                   {},
                   nullptr},
        DialogCase{"laser_channel_the_chassis_lacks_offers_the_factory_channel",
                   CT_iConfigureLasers,
                   "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 1\n[Laser 1]\nType = 9\nChannel = 7\n",
                   nullptr,
                   "\n\n\n\n",
                   {{L1, "Type", "9"}, {L1, "Channel", "1"}},
                   {"\nLaser 1 Channel (factory: 1) [1]: "},
                   {},
                   nullptr},
        DialogCase{"stored_serial_port_out_of_range_offers_the_factory_port",
                   CT_iConfigureMotorSystem,
                   "[Microscope Configuration]\nTavimor System = 102\nTavimor Comm Port = 9\n",
                   [](CT_State& s) { s.motorSystemDefault = 102; },
                   "\n\n",
                   {{MC, "Tavimor Comm Port", "1"}},
                   {"Selection (factory: 1) [1]: "},
                   {},
                   nullptr},
        // Calibrations: never removed, whatever the focus board and the stage.
        DialogCase{"no_focus_board_keeps_the_calibrations",
                   CT_iConfigureIlluminator,
                   kCalibrated,
                   nullptr,
                   "0\n",
                   {{CC1, "Transform Type", "2"},
                    {CC1, "Camera Stage Angle", "0.5"},
                    {CC2, "Transform Type", "1"},
                    {CC2, "Size Scale X", "0.98"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"focus_board_on_a_tilt_stage_keeps_the_calibrations",
                   CT_iConfigureIlluminator,
                   kCalibrated,
                   [](CT_State& s) { focusBoardOn(s, 6); },
                   "1\n1\n\n",
                   {{CC1, "Transform Type", "2"}, {CC1, "Size Scale X", "1.01"}, {CC2, "Size Scale X", "0.98"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"focus_board_on_a_microtiter_stage_adds_only_the_tilt",
                   CT_iConfigureIlluminator,
                   kCalibrated,
                   [](CT_State& s) { focusBoardOn(s, 8); },
                   "1\n1\n\n",
                   {{CC1, "Transform Type", "2"},
                    {CC1, "Camera Stage Angle", "0.5"},
                    {CC1, "Tilt Range", "-22.110000"},
                    {CC2, "Transform Type", "1"}},
                   {},
                   {},
                   nullptr},
        // The board's own entry alone in slot 1 goes with the board, but not where it would
        // hide slot 2.
        DialogCase{"focus_board_entry_before_a_calibration_stays",
                   CT_iConfigureIlluminator,
                   "[Coordinate Conversion 1]\nTransform Type = 0\nTilt Range = -22.110000\n"
                   "[Coordinate Conversion 2]\nTransform Type = 1\n",
                   nullptr,
                   "0\n",
                   {{CC1, "Transform Type", "0"}, {CC2, "Transform Type", "1"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"focus_board_entry_alone_goes_with_the_board",
                   CT_iConfigureIlluminator,
                   "[Coordinate Conversion 1]\nTransform Type = 0\nTilt Range = -22.110000\n",
                   nullptr,
                   "0\n",
                   {{CC1, "Transform Type", nullptr}, {CC1, "Tilt Range", nullptr}},
                   {},
                   {},
                   nullptr},
        // The emission shutter on the USB IO board: a channel the board has is kept, another
        // one moves to the board's first free shutter channel.
        DialogCase{"emission_shutter_keeps_a_board_channel",
                   CT_iConfigureEmissionShutter,
                   "[Emission Shutter 1]\nShutter Name = CAM\nChannel = 1\n",
                   [](CT_State& s) { s.micModel = 4; },
                   "\n",
                   {{EM, "Channel", "1"}, {EM, "Controller Type", "4"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"emission_shutter_off_the_board_takes_its_free_channel",
                   CT_iConfigureEmissionShutter,
                   "[Emission Shutter 1]\nShutter Name = EM\nChannel = 3\n[MIC]\nChassis Model = 4\n",
                   [](CT_State& s) { s.micModel = 4; },
                   "\n",
                   {{EM, "Channel", "1"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"emission_shutter_beside_the_lamp_shutter_takes_the_other_channel",
                   CT_iConfigureEmissionShutter,
                   kBoardShutters,
                   [](CT_State& s) { s.micModel = 4; },
                   "1\n",
                   {{EM, "Channel", "2"}, {EM, "Controller Type", "4"}},
                   {"Selection [0]? "},
                   {"Adding [Emission Shutter 1] section to "},
                   nullptr},
        DialogCase{"emission_shutter_on_the_parallel_mic_keeps_channel_3",
                   CT_iConfigureEmissionShutter,
                   "[Emission Shutter 1]\nChannel = 2\n",
                   [](CT_State& s) { s.micModel = 2; },
                   "\n",
                   {{EM, "Channel", "3"}, {EM, "Controller Type", "1"}},
                   {},
                   {},
                   nullptr}),
    qvctest::caseName);

}  // namespace
