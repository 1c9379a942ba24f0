// The lasers dialog: chassis, number of lasers, models and channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;

// Chassis-wide keys are written here: the chassis type, the number of lasers, expander positions
// and input triggers.
constexpr const char* LC = "Laser Configuration";
// Each laser has its own numbered section, holding its type, channel and the model's keys.
constexpr const char* L1 = "Laser 1";
constexpr const char* L2 = "Laser 2";
constexpr const char* L3 = "Laser 3";

// In pwx_chassis_with_three_lasers, Enter keeps chassis 2. The answer 4 is refused against the
// range 1-3, and 3 is taken. Models 3, 4 and 1 follow, each channel taken with Enter at its
// factory value: 1, 3 and 1. In model_of_the_other_chassis_and_stored_channel, Enter does not keep
// the stored Type 2 on chassis 3, so 19 is picked instead. The channel offers the stored 3; the
// answer 5 is refused, and Enter then keeps 3.
INSTANTIATE_TEST_SUITE_P(
    Lasers, Dialog,
    ::testing::Values(
        DialogCase{"pwx_chassis_with_three_lasers",
                   CT_iConfigureLasers,
                   "[Laser Configuration]\nChassis Type = 2\nNumber Of Lasers = 1\n",
                   [](CT_State& s) { s.cameraTypes = {15}; },
                   "\n4\n3\n3\n\n4\n\n1\n\n",
                   {{LC, "Chassis Type", "2"},
                    {LC, "Number Of Lasers", "3"},
                    {LC, "Number of Expander Positions", "4"},
                    {LC, "Input Triggers", nullptr},
                    {L1, "Type", "3"},
                    {L1, "Channel", "1"},
                    {L1, "Control Method", "Strobed"},
                    {L1, "Strobe Polarity", "0"},
                    {L1, "Strobe Time", ".1"},
                    {L2, "Type", "4"},
                    {L2, "Channel", "3"},
                    {L2, "Maximum Power (mw)", "21"},
                    {L2, "Strobe Time", nullptr},
                    {L3, "Type", "1"},
                    {L3, "Channel", "1"},
                    {L3, "Name", "406 nm"},
                    {L3, "Min MilliVolts", "4095"},
                    {L3, "Max Dormant Time", "1800."}},
                   {"\nLaser Chassis Type: \n    0. None\n    2. PWX Chassis\n    3. X4 Chassis (USB)\nSelection [2]? ",
                    "\nNumber of Lasers (1-3) [1]? Invalid number of lasers. Try again.\n"
                    "\nNumber of Lasers (1-3) [1]? ",
                    "\nLaser Number 1: \n    1. Point Source iFLEX 2000 405/10, 406 nm\n",
                    "    5. OZ Optics OZ-1000, 410 nm (rare)\nSelection? ",
                    "\nLaser 2 Channel (factory: 3) [3]: ", "\nLaser 3 Channel (factory: 1) [1]: "},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.laserChassisType, 2); }},
        DialogCase{"model_of_the_other_chassis_and_stored_channel",
                   CT_iConfigureLasers,
                   "[Laser Configuration]\nChassis Type = 2\nNumber Of Lasers = 1\n[Laser 1]\nType = 2\nChannel = 3\n",
                   nullptr,
                   "3\n\n\n19\n5\n\n",
                   {{LC, "Chassis Type", "3"},
                    {LC, "Number of Expander Positions", "1"},
                    {LC, "Input Triggers", "0"},
                    {L1, "Type", "19"},
                    {L1, "Channel", "3"},
                    {L1, "Description", "Coherent Sapphire 568 LP 150 mW, 568 nm"},
                    {L1, "Maximum Power (mw)", "150"}},
                   {"   19. Coherent Sapphire 568 LP 150 mW, 568 nm\nSelection? \nLaser Number 1: \n",
                    "\nLaser 1 Channel (factory: 1) [3]: Invalid laser channel. Try again.\n"},
                   {},
                   nullptr},
        DialogCase{"none_leaves_the_laser_sections",
                   CT_iConfigureLasers,
                   "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 2\n[Laser 2]\nType = 6\n",
                   nullptr,
                   "1\n0\n",
                   {{LC, "Chassis Type", "0"}, {LC, "Number Of Lasers", "0"}, {L2, "Type", "6"}},
                   {"Selection [3]? Invalid answer. Try again.\n"},
                   {},
                   [](const CT_State& s) { EXPECT_EQ(s.laserChassisType, 0); }}),
    qvctest::caseName);

// Compares the whole file text, so the order of keys, the blank lines before each new section and
// every value a model writes must all match exactly.
TEST(LasersDialog, UsbChassisWritesTheModelKeysInOrder) {
  // The answers are chassis 3, two lasers, model 6 with Enter on its channel, then model 9 with
  // Enter on its channel.
  qvctest::Run r("[Microscope Configuration]\nNumber of Lamps = 0\n", "3\n2\n6\n\n9\n\n");
  r.tool.st.cameraTypes = {15, 105};
  // This run pairs two cameras with control model 1, while the next test has three cameras and
  // leaves the model unset; both expect Input Triggers = 3.
  r.tool.st.cameraControlModel = 1;
  // The dialog is called directly on the run's tool, and its output and the written file are then
  // read from r.
  CT_iConfigureLasers(r.tool);
  // Model 6 as laser 2 would offer 2: the factory channel of these models is the laser's number.
  EXPECT_NE(r.out.str().find("\nLaser 2 Channel (factory: 2) [2]: "), std::string::npos);
  // The listing must show model 6's entry directly followed by entry 7.
  EXPECT_NE(r.out.str().find("    6. Coherent Cube 405-50E, 405 nm\n    7. "), std::string::npos);
  // The existing section stays first and the new sections follow it. Number Of Lasers comes before
  // Chassis Type, and each laser's Channel equals its number, 1 and 2.
  EXPECT_EQ(r.iniText(),
            "[Microscope Configuration]\nNumber of Lamps = 0\n"
            "\n\n\n[Laser Configuration]\n"
            "Number Of Lasers = 2\nChassis Type = 3\nNumber of Expander Positions = 1\nInput Triggers = 3\n"
            "\n\n\n[Laser 1]\n"
            "Type = 6\nChannel = 1\nName = 405\nDescription = Coherent Cube 405-50E, 405 nm\nWavelength = 405\n"
            "Bandpass = 10.0\nMaximum Power (mw) = 100\nMinimum Power (pct) = 10.0\nMaximum Power (pct) = 100.0\n"
            "Power Change Delay = 3.0\nMax Dormant Time = 1800.\nControl Method = Continuous\n"
            "Min MilliVolts = 0.0\nMax MilliVolts = 0.0\n"
            "\n\n\n[Laser 2]\n"
            "Type = 9\nChannel = 2\nName = 561\nDescription = Coherent Sapphire 561 LP, 561 nm\nWavelength = 561\n"
            "Bandpass = 4\nMaximum Power (mw) = 50\nMinimum Power (pct) = 10.0\nMaximum Power (pct) = 100.0\n"
            "Power Change Delay = 3.0\nMax Dormant Time = 1800.\nControl Method = Continuous\n"
            "Min MilliVolts = 0.0\nMax MilliVolts = 0.0\n");
}

TEST(LasersDialog, ConventionalCameraControlCountsTheCameras) {
  // The answers start from an empty file: chassis 3, one laser, model 7, then Enter on the
  // channel.
  qvctest::Run r("", "3\n1\n7\n\n");
  r.tool.st.cameraTypes = {15, 105, 4};
  CT_iConfigureLasers(r.tool);
  // With three camera types and no control model set, the count written is 3, one trigger per
  // camera.
  EXPECT_EQ(r.value(LC, "Input Triggers"), "3");
  // The model number 8 is no model: neither listed nor taken.
  EXPECT_EQ(r.out.str().find("    8. "), std::string::npos);
}

}  // namespace
