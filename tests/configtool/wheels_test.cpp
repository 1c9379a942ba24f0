// The filter wheel dialogs: the stored wheel recognised, the type asked and the wheel's motor
// table written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_wheels.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;

// Heading that holds one count per wheel kind, for example "Number of EM Filter Wheels", which the
// recognised emission case sets to 1.
constexpr const char* FW = "Filter Wheel Configuration";
constexpr const char* EMW = "Emission Filter Wheel";
// Excitation section. When its dialog is run on channel 4 and the answer is 0, only its count
// changes to 0: the stored Motor Number 4 stays and no Base Velocity is written. The answer 5
// before it is refused with "Unrecognized answer" at the offered default 2.
constexpr const char* EXW = "Excitation Filter Wheel";
constexpr const char* NDW = "Neutral Density Filter Wheel";

// Adapts the two-argument emission dialog to the one-argument form DialogCase takes, fixing
// channel 3, which the recognised case writes back as Motor Number 3.
int emissionOnChannel3(CT_Tool& t) { return CT_iConfigureEmissionWheel(t, 3); }

// Sets the source and the wheel channels, emission 3, excitation 1 and ND 2. In the dual source
// case, channels 1 and 2 become the EX and ND Motor Numbers. With source 101, both are written as
// motor 0 instead.
void serialWheels(CT_State& s, int source) {
  s.illuminationSource = source;
  s.emissionWheelChannel = 3;
  s.excitationWheelChannel = 1;
  s.ndWheelChannel = 2;
}

// The stored emission wheel sets the offered default. Full Travel 6 with Distance Per Revolution
// 4.6153845 offers 4 and drops Motor Gain. Motor Gain 0.0028 offers 3 and writes Distance Per
// Revolution +1.4. Motor Type 10001 with Full Travel 10 offers 1 and writes no encoder count. An
// unknown Motor Gain 0.02 offers 0, and Enter on it is refused. The answer 5 then writes Motor
// Type 10004, keeps the gain and drops Min Limit Switch.
INSTANTIATE_TEST_SUITE_P(
    Wheels, Dialog,
    ::testing::Values(
        DialogCase{"peanut_shaped_emission_wheel_recognised",
                   emissionOnChannel3,
                   "[Emission Filter Wheel]\nFull Travel = 6\nDistance Per Revolution = +4.6153845\nMotor Gain = 0.1\n",
                   nullptr,
                   "\n",
                   {{FW, "Number of EM Filter Wheels", "1"},
                    {EMW, "Motor Number", "3"},
                    {EMW, "Base Velocity", "0.1"},
                    {EMW, "Velocity Table", "800 0 0 0"},
                    {EMW, "Acceleration Table", "200 0 0 0"},
                    {EMW, "Motor Type", "10003"},
                    {EMW, "Steps per Revolution", "200"},
                    {EMW, "Encoder Counts per Revolution", "1600"},
                    {EMW, "Stepping Current", "0.9"},
                    {EMW, "Holding Current", "0.5"},
                    {EMW, "LMC Value", "0"},
                    {EMW, "Min Limit Switch", "1"},
                    {EMW, "Max Limit Switch", "0"},
                    {EMW, "Extended Backporch Distance", "0"},
                    {EMW, "Full Travel", "6"},
                    {EMW, "Maximum Position", "6"},
                    {EMW, "Minimum Position", "0"},
                    {EMW, "Motor Gain", nullptr}},
                   {"\nEmission Filter Wheel Types:\n    1. 10 Position - separate from camera (very old).\n",
                    "    5. 10 Position IX71\nSelection [4]? "},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.emissionWheelType, 4); }},
        DialogCase{"emission_wheel_from_its_motor_gain",
                   emissionOnChannel3,
                   "[Emission Filter Wheel]\nFull Travel = 6\nMotor Gain = 0.0028\n",
                   nullptr,
                   "\n",
                   {{EMW, "Distance Per Revolution", "+1.4"}, {EMW, "Velocity Table", "50 0 0 0"}},
                   {"Selection [3]? "},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.emissionWheelType, 3); }},
        DialogCase{"unknown_emission_wheel_must_be_chosen",
                   emissionOnChannel3,
                   "[Emission Filter Wheel]\nMotor Gain = 0.02\n",
                   nullptr,
                   "\n0\n5\n",
                   {{EMW, "Motor Type", "10004"},
                    {EMW, "Motor Gain", "0.02"},
                    {EMW, "Distance Per Revolution", "10.0"},
                    {EMW, "Base Velocity", ".5"},
                    {EMW, "Min Limit Switch", nullptr}},
                   {"Selection [0]? Unrecognized answer. Try again.\n"},
                   {},
                   nullptr},
        DialogCase{"oldest_emission_wheel_has_no_encoder",
                   emissionOnChannel3,
                   "[Emission Filter Wheel]\nFull Travel = 10\nMotor Type = 10001\n",
                   nullptr,
                   "\n",
                   {{EMW, "Encoder Counts per Revolution", nullptr},
                    {EMW, "Extended Backporch Distance", "10"},
                    {EMW, "Velocity Table", "15 25 0 0"}},
                   {"Selection [1]? "},
                   {},
                   nullptr},
        DialogCase{"light_engine_alone_fixes_both_illumination_wheels",
                   CT_iConfigureFilterWheels,
                   "[Emission Filter Wheel]\nFull Travel = 8\n[Excitation Filter Wheel]\nMotor Number = 1\n"
                   "Full Travel = 6\nBase Velocity = 0.1\n",
                   [](CT_State& s) {
                     // With source 101 no excitation or ND question is answered, so the single
                     // "\n" only takes the emission default. Full Travel 8 gives emission type 2
                     // and Motor Type 10002. Both illumination wheels are written with motor 0 and
                     // full travel 10, replacing the stored 6, while the stored Base Velocity 0.1
                     // is kept.
                     serialWheels(s, 101);
                     s.ndFilterCount = 6;
                   },
                   "\n",
                   {{EMW, "Motor Type", "10002"},
                    {FW, "Number of EX Filter Wheels", "1"},
                    {FW, "Number of ND Filter Wheels", "1"},
                    {EXW, "Motor Number", "0"},
                    {EXW, "Full Travel", "10"},
                    {EXW, "Minimum Position", "0"},
                    {EXW, "Maximum Position", "10"},
                    {EXW, "Home Position Offset", "0.00"},
                    {EXW, "Base Velocity", "0.1"},
                    {NDW, "Motor Number", "0"},
                    {NDW, "Full Travel", "10"}},
                   {},
                   {},
                   [](const CT_State& s) {
                     // The ND filter count rises from 6 to 7 in this case but stays 6 in the dual
                     // source case, where the ND wheel is asked for.
                     EXPECT_EQ(s.emissionWheelType, 2);
                     EXPECT_EQ(s.ndFilterCount, 7);
                   }},
        DialogCase{"dual_source_asks_for_both_illumination_wheels",
                   CT_iConfigureFilterWheels,
                   "[Excitation Filter Wheel]\nFull Travel = 10\nDistance Per Revolution = 2.777777778\n"
                   "[Neutral Density Filter Wheel]\nFull Travel = 10\nDistance Per Revolution = -10.0\n"
                   "Motor Gain = 1\n",
                   [](CT_State& s) { serialWheels(s, 200); },
                   "2\n\n4\n2\n",
                   {{FW, "Number of EX Filter Wheels", "1"},
                    {EXW, "Motor Number", "1"},
                    {EXW, "Velocity Table", "15 0 0 0"},
                    {EXW, "Initialization Direction", "-1"},
                    {FW, "Number of ND Filter Wheels", "1"},
                    {NDW, "Motor Number", "2"},
                    {NDW, "Base Velocity", "0.1"},
                    {NDW, "Distance Per Revolution", "+4.6153845"},
                    {NDW, "Min Limit Switch", "1"},
                    {NDW, "Motor Gain", nullptr}},
                   {"\nExcitation Filter Wheel Types:\n    0. None.\n    1. 10 Position.\n"
                    "    2. 6 Position (IX71 Series 5).\n    3. 10 Position (QV Core).\nSelection [3]? ",
                    "    3. 10 Position (QV core).\nSelection [1]? Invalid answer. Try again.\n"},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.ndFilterCount, 6); }},
        DialogCase{"no_excitation_wheel_changes_only_the_count",
                   [](CT_Tool& t) { return CT_iConfigureExcitationWheel(t, 4); },
                   "[Excitation Filter Wheel]\nMotor Number = 4\nFull Travel = 6\n",
                   [](CT_State& s) { s.illuminationSource = 100; },
                   "5\n0\n",
                   {{FW, "Number of EX Filter Wheels", "0"},
                    {EXW, "Motor Number", "4"},
                    {EXW, "Base Velocity", nullptr}},
                   {"Selection [2]? Unrecognized answer. Try again.\n"},
                   {},
                   nullptr}),
    qvctest::caseName);

}  // namespace
