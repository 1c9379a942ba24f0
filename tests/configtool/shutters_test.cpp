// The shutter dialogs: illumination shutters in their fixed order, the multiplex dialog and
// the emission shutter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_shutters.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;

// Heading of the section that holds the shutter counts. The cases expect "Number of Illumination
// Shutters" to match how many illumination sections end up filled: 2 for EX and TRANS in the
// parallel MIC case, 4 once LASER and PK are added, and 3 when the fourth shutter is left out
// because the IO board has no channel for it.
constexpr const char* SC = "Shutter Configuration";
// First illumination section, the excitation shutter in most cases. Its times follow the lamp
// shutter type. Pressing Enter on the stored standard type keeps open 30, close 20, full voltage
// 24 and hold voltage 0.00. Typing 2 writes open 5, close 0, full voltage 10 and hold voltage 10.
// In the dual source case it becomes a fixed type-100 shutter with times 25/25, and EX moves to
// the second section.
constexpr const char* S1 = "Illumination Shutter 1";
// Second section, TRANS in the single-source cases. Its Light Source Type is the answer to the
// trans illumination question. The parallel MIC case types 102 over the offered default 103. The
// case with source 101 is offered 102 and takes it with Enter. The multiplex case presses Enter on
// that question and gets 103.
constexpr const char* S2 = "Illumination Shutter 2";
constexpr const char* S3 = "Illumination Shutter 3";
// Fourth section, filled only in some cases. It is PK with hold voltage 10 when chassis 3 is set,
// and LASER on channel 4 after multiplex with MIC model 2. In the IO-board case it is left with no
// Shutter Name. When the file had no such section, the case expects the "Adding [Illumination
// Shutter 4] section to" message.
constexpr const char* S4 = "Illumination Shutter 4";
// Section written by the emission dialog. The offered default is 1 when the section exists without
// a stored count, and 0 when the count is 0. An answer of 2 is refused with "Please enter 0 or 1".
// Choosing 1 writes channel 1, light source type 110 and a Controller Type equal to the MIC model
// in both adding cases (4 and 1). Choosing 0 sets the count to 0 and removes the section's Shutter
// Name.
constexpr const char* EM = "Emission Shutter 1";

// A standard lamp shutter on the USB IO board, its times set by hand, beside the LED.
constexpr const char* kStandardArcShutter =
    "[MIC]\nMinimum Intensity = 40\nMaximum Intensity = 1530\n[Illumination Shutter 1]\nShutter Name = EX\n"
    "Channel = 1\nController Type = 4\nLight Source Type = 100\nShutter Control Type = 2\nOpen Time = 30\n"
    "Close Time = 20\nFull Voltage Time = 24\nHold Voltage = 0.00\n[Illumination Shutter 2]\nShutter Name = TRANS\n"
    "Channel = 2\nController Type = 4\nLight Source Type = 102\n";

// Sets the four CT_State fields the illumination cases vary, in the order MIC model, illumination
// source, laser chassis type and light path type. For example, state(s, 2, 100, 2, 2) is the
// multiplex case, where the extra EX2 shutter pushes LASER to the fourth section. Fields it does
// not set keep the fixture's starting values.
void state(CT_State& s, int mic, int source, int chassis, int lightPath) {
  s.micModel = mic;
  s.illuminationSource = source;
  s.laserChassisType = chassis;
  s.lightPathType = lightPath;
}

// Each DialogCase gives, in order: a name, the dialog to run, the starting INI text, a state setup
// (or nullptr), and the typed answers, where each bare "\n" takes the bracketed default. Next come
// the expected keys, where a null value expects the key to be gone, as with the stored Opening
// Current of the parallel MIC case. Then come the text fragments to find, a second fragment list
// holding the section-adding messages, and an optional check on the final state.
INSTANTIATE_TEST_SUITE_P(
    Shutters, Dialog,
    ::testing::Values(
        // The lamp's shutter type is offered as the file holds it (a standard shutter is held
        // at no voltage): Enter keeps it and its times; the other type brings its own.
        DialogCase{"stored_standard_arc_shutter_is_offered_and_keeps_its_times",
                   CT_iConfigureIlluminationShutters,
                   kStandardArcShutter,
                   [](CT_State& s) { state(s, 4, 100, 0, 0); },
                   "\n\n",
                   {{S1, "Open Time", "30"},
                    {S1, "Close Time", "20"},
                    {S1, "Full Voltage Time", "24"},
                    {S1, "Hold Voltage", "0.00"},
                    {"MIC", "Minimum Intensity", "40"}},
                   {"\nArc Lamp Shutter Type: \n    1. Standard\n    2. Fast\nSelection [1]? "},
                   {},
                   nullptr},
        DialogCase{"arc_shutter_of_the_other_type_gets_its_defaults",
                   CT_iConfigureIlluminationShutters,
                   kStandardArcShutter,
                   [](CT_State& s) { state(s, 4, 100, 0, 0); },
                   "2\n\n\n",
                   {{S1, "Open Time", "5"},
                    {S1, "Close Time", "0"},
                    {S1, "Full Voltage Time", "10"},
                    {S1, "Hold Voltage", "10"}},
                   {"Selection [1]? \nMultiplex hardware installed? "},
                   {},
                   nullptr},
        DialogCase{"parallel_mic_fast_arc_shutter_and_led",
                   CT_iConfigureIlluminationShutters,
                   "[Illumination Shutter 1]\nShutter Name = EX\nOpening Current = 2\n[MIC]\nND Intensity Levels = 3\n",
                   [](CT_State& s) { state(s, 2, 100, 0, 0); },
                   "\n\n102\n",
                   {{S1, "Shutter Name", "EX"},
                    {S1, "Channel", "1"},
                    {S1, "Controller Type", "1"},
                    {S1, "Light Source Type", "100"},
                    {S1, "Shutter Control Type", "2"},
                    {S1, "Open Time", "5"},
                    {S1, "Close Time", "0"},
                    {S1, "Holding Current", "10"},
                    {S1, "Full Voltage Time", "10"},
                    {S1, "Hold Voltage", "10"},
                    {S1, "Opening Current", nullptr},
                    {S2, "Shutter Name", "TRANS"},
                    {S2, "Channel", "2"},
                    {S2, "Controller Type", "1"},
                    {S2, "Light Source Type", "102"},
                    {S2, "Open Time", "0"},
                    {S2, "Close Time", "0"},
                    {"MIC", "Minimum Intensity", "133"},
                    {"MIC", "Maximum Intensity", "196"},
                    {"MIC", "ND Intensity Levels", nullptr},
                    {SC, "Number of Illumination Shutters", "2"},
                    {SC, "Number of Emission Shutters", nullptr}},
                   {"\nArc Lamp Shutter Type: \n    1. Standard\n    2. Fast\nSelection [2]? ",
                    "\nMultiplex hardware installed? \n    0. No Multiplex hardware present\n"
                    "    1. Multiplex hardware installed\nSelection [0]? ",
                    "\nTrans Illumination Type? \n    102. LED illumination\n    103. Oly bulb illumination\n"
                    "Selection [103]? "},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.multiplex, 0); }},
        DialogCase{"usb_mic_light_engine_usb_lasers_and_pk",
                   CT_iConfigureIlluminationShutters,
                   "[MIC]\nMaximum Intensity = 1530\n[Illumination Shutter 3]\nHolding Current = 4.31\n",
                   [](CT_State& s) { state(s, 4, 101, 3, 4); },
                   "\n",
                   {{S1, "Shutter Name", "EX"},
                    {S1, "Controller Type", "2"},
                    {S1, "Light Source Type", "101"},
                    {S1, "Open Time", "5"},
                    {S2, "Shutter Name", "TRANS"},
                    {S2, "Controller Type", "4"},
                    {S2, "Light Source Type", "102"},
                    {S3, "Shutter Name", "LASER"},
                    {S3, "Controller Type", "3"},
                    {S3, "Channel", "1"},
                    {S3, "Light Source Type", "104"},
                    {S3, "Hold Voltage", "4.31"},
                    {S3, "Holding Current", nullptr},
                    {S4, "Shutter Name", "PK"},
                    {S4, "Controller Type", "4"},
                    {S4, "Channel", "1"},
                    {S4, "Hold Voltage", "10"},
                    {S4, "Holding Current", nullptr},
                    {"MIC", "Minimum Intensity", "30"},
                    {"MIC", "Maximum Intensity", "1530"},
                    {SC, "Number of Illumination Shutters", "4"}},
                   {"Selection [102]? "},
                   {"Adding [Illumination Shutter 4] section to "},
                   nullptr},
        DialogCase{"dual_source_standard_shutter_and_bulb",
                   CT_iConfigureIlluminationShutters,
                   "[MIC]\nMaximum Intensity = 0.05\n",
                   [](CT_State& s) { state(s, 2, 200, 0, 0); },
                   "3\n\n1\n101\n\n",
                   {{S1, "Light Source Type", "100"},
                    {S1, "Open Time", "25"},
                    {S1, "Close Time", "25"},
                    {S1, "Holding Current", "0.00"},
                    {S1, "Hold Voltage", "0.00"},
                    {S2, "Shutter Name", "EX"},
                    {S2, "Light Source Type", "101"},
                    {S3, "Shutter Name", "TRANS"},
                    {S3, "Light Source Type", "103"},
                    {S3, "Open Time", "25"},
                    {S3, "Full Voltage Time", "25"},
                    {S3, "Holding Current", "0.00"},
                    {"MIC", "Maximum Intensity", "0"},
                    {"MIC", "Minimum Intensity", nullptr},
                    {SC, "Number of Illumination Shutters", "3"}},
                   {"Selection [2]? Invalid shutter type. Try again.\n",
                    "Selection [3]? Invalid shutter type. Try again.\n"},
                   {},
                   nullptr},
        DialogCase{"multiplex_adds_the_second_excitation_shutter",
                   CT_iConfigureIlluminationShutters,
                   "[Shutter Configuration]\nNumber of Emission Shutters = 1\n",
                   [](CT_State& s) { state(s, 2, 100, 2, 2); },
                   "2\n1\n\n",
                   {{S1, "Controller Type", "1"},
                    {S1, "Holding Current", "10"},
                    {S2, "Shutter Name", "TRANS"},
                    {S2, "Light Source Type", "103"},
                    {S2, "Holding Current", "0.00"},
                    {S3, "Shutter Name", "EX2"},
                    {S3, "Channel", "3"},
                    {S3, "Light Source Type", "100"},
                    {S3, "Holding Current", "10"},
                    {S4, "Shutter Name", "LASER"},
                    {S4, "Controller Type", "1"},
                    {S4, "Channel", "4"},
                    {SC, "Number of Emission Shutters", "0"},
                    {SC, "Number of Illumination Shutters", "4"}},
                   {},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.multiplex, 1); }},
        // The USB IO board has two shutter channels: the second excitation shutter takes the one
        // the LED leaves, and the PWX chassis' shutter finds none and is left out.
        DialogCase{"usb_board_gives_no_channel_twice",
                   CT_iConfigureIlluminationShutters,
                   "[Shutter Configuration]\nNumber of Emission Shutters = 1\n",
                   [](CT_State& s) { state(s, 4, 100, 2, 2); },
                   "2\n1\n102\n",
                   {{S1, "Channel", "1"},
                    {S2, "Shutter Name", "TRANS"},
                    {S2, "Light Source Type", "102"},
                    {S3, "Shutter Name", "EX2"},
                    {S3, "Channel", "2"},
                    {S4, "Shutter Name", nullptr},
                    {SC, "Number of Illumination Shutters", "3"}},
                   {"\n[Illumination Shutter 3] cannot have shutter channel 3 of the IO board (the board has no such "
                    "output): it takes 2 instead.\n",
                    "\n[Illumination Shutter 4] cannot have shutter channel 2 of the IO board ([Illumination Shutter "
                    "3] uses it) and no other is free: it is left out.\n"},
                   {},
                   nullptr},
        DialogCase{"parallel_pwx_laser_and_pk_shutters",
                   CT_iConfigureIlluminationShutters,
                   "[Illumination Shutter 3]\nShutter Name = LASER\n[Illumination Shutter 4]\nShutter Name = PK\n",
                   [](CT_State& s) { state(s, 3, 100, 2, 4); },
                   "2\n103\n",
                   {{S3, "Controller Type", "1"},
                    {S3, "Channel", "4"},
                    {S3, "Holding Current", "4.31"},
                    {S4, "Controller Type", "1"},
                    {S4, "Channel", "3"},
                    {S4, "Holding Current", "10"},
                    {SC, "Number of Illumination Shutters", "4"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"emission_shutter_installed",
                   CT_iConfigureEmissionShutter,
                   "[Emission Shutter 1]\nShutter Name = EM\nHolding Current = 0.00\n",
                   [](CT_State& s) { s.micModel = 4; },
                   "2\n\n",
                   {{SC, "Number of Emission Shutters", "1"},
                    {EM, "Shutter Name", "EM"},
                    {EM, "Channel", "1"},
                    {EM, "Controller Type", "4"},
                    {EM, "Light Source Type", "110"},
                    {EM, "Open Time", "25"},
                    {EM, "Full Voltage Time", "25"},
                    {EM, "Hold Voltage", "0.00"},
                    {EM, "Holding Current", nullptr}},
                   {"\nEmission shutter installed? \n    0. No shutter installed\n    1. Emission shutter installed\n"
                    "Selection [1]? Please enter 0 or 1. Try again.\n"},
                   {},
                   nullptr},
        DialogCase{"emission_shutter_removed",
                   CT_iConfigureEmissionShutter,
                   "[Emission Shutter 1]\nShutter Name = EM\n"
                   "[Shutter Configuration]\nNumber of Emission Shutters = 1\n",
                   nullptr,
                   "0\n",
                   {{SC, "Number of Emission Shutters", "0"}, {EM, "Shutter Name", nullptr}},
                   {},
                   {},
                   nullptr},
        DialogCase{"emission_shutter_added",
                   CT_iConfigureEmissionShutter,
                   "[Shutter Configuration]\nNumber of Emission Shutters = 0\n",
                   [](CT_State& s) { s.micModel = 1; },
                   "1\n",
                   {{SC, "Number of Emission Shutters", "1"},
                    {EM, "Controller Type", "1"},
                    {EM, "Holding Current", "0.00"}},
                   {"Selection [0]? "},
                   {"Adding [Emission Shutter 1] section to "},
                   nullptr}),
    qvctest::caseName);

// Answering 0 removes the EX2 section, whose lowercase "ex2" name is still matched and is reported
// upper-cased. The LASER section then moves up under the Illumination Shutter 3 heading with its
// own channel 4, and the EX2 section's Channel 3 line goes with it. Here the prompt offers 1 as
// its default.
TEST(MultiplexDialog, NoMultiplexMovesTheFourthShutterIntoTheThirdsPlace) {
  // The fixture takes the starting INI text and the typed answers; the single "0" answers the only
  // question asked.
  qvctest::Run r(
      "[Illumination Shutter 2]\nShutter Name = TRANS\n[Illumination Shutter 3]\nShutter Name = ex2\nChannel = 3\n"
      "[Illumination Shutter 4]\nShutter Name = LASER\nChannel = 4\n",
      "0\n");
  // Calls the multiplex dialog on its own, outside the illumination shutter dialog that asks the
  // same question in the cases above.
  CT_iConfigureMultiplex(r.tool);
  // Searched rather than compared whole, so only the prompt's default and the removal message are
  // pinned, not the question text before them.
  EXPECT_NE(r.out.str().find("Selection [1]? Removing EX2 section...\n"), std::string::npos) << r.out.str();
  // Exact comparison: the fourth heading must be gone entirely and the second section left
  // untouched.
  EXPECT_EQ(r.iniText(),
            "[Illumination Shutter 2]\nShutter Name = TRANS\n[Illumination Shutter 3]\nShutter Name = LASER\n"
            "Channel = 4\n");
  // The answer must also reach the tool's state, not only the file.
  EXPECT_EQ(r.tool.st.multiplex, 0);
}

}  // namespace
