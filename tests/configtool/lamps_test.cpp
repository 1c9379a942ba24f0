// The lamps, photosensor, keypad and joystick dialogs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;

// Holds the section name under which these dialogs write their counts and types: Number of Lamps,
// Photosensor Type and Keypad Type all go here.
constexpr const char* MC = "Microscope Configuration";
// The keypad dialog also writes this section's Type, so one keypad answer decides two keys:
// answering 3 stores Keypad Type 0 and joystick Type 3, not the 3 that was typed.
constexpr const char* JC = "Joystick Configuration";

// Sets only the state's illumination source, before the dialog runs. The lamp cases pass 100, 200
// and 101, and the dialog's behaviour changes with it. With 101, no answer is given, Number of
// Lamps becomes 0, and both lamp sections keep their names untouched.
void source(CT_State& s, int illumination) { s.illuminationSource = illumination; }

// Adds these cases to the shared Dialog suite, named by caseName. In
// three_lamps_refused_and_second_lamp_added, Enter takes the stored 3 and is refused, so the
// answers that follow are read until 2 is accepted. Lamp 2 then gets channel 14, one past Lamp 1's
// 13. In photosensor_asked_without_a_mic, the 3 is refused because only 0, 4 and 5 are listed, and
// the next answer, 5, is stored. In the MIC cases, micModel alone settles the photosensor type,
// with no answer read.
INSTANTIATE_TEST_SUITE_P(
    Lamps, Dialog,
    ::testing::Values(
        DialogCase{"old_lamp_section_becomes_lamp_1",
                   CT_iConfigureLamps,
                   "[Microscope Configuration]\nNumber of Lamps = 1\n[Lamp]\nName = Xe\nTavimor Channel = 7\n"
                   "Bulb Age = 3600\n",
                   [](CT_State& s) { source(s, 100); },
                   "\n",
                   // The lamp keeps its name and its hours; its channel is the tool's.
                   {{"Lamp 1", "Name", "Xe"},
                    {"Lamp 1", "Interface", "Tavimor"},
                    {"Lamp 1", "Tavimor Channel", "13"},
                    {"Lamp 1", "Bulb Age", "3600"},
                    {"Lamp", "Name", nullptr},
                    {MC, "Number of Lamps", "1"}},
                   {"\nNumber Tavimor Controlled Lamps [1]:\nSelection [1]? "},
                   {},
                   nullptr},
        DialogCase{"three_lamps_refused_and_second_lamp_added",
                   CT_iConfigureLamps,
                   "[Microscope Configuration]\nNumber of Lamps = 3\n",
                   [](CT_State& s) { source(s, 200); },
                   "\n-1\n2\n",
                   {{MC, "Number of Lamps", "2"},
                    {"Lamp 1", "Tavimor Channel", "13"},
                    {"Lamp 2", "Name", "Xe Lamp 2"},
                    {"Lamp 2", "Tavimor Channel", "14"}},
                   {"Selection [3]? RK200 currently only supports up to two tavimor controlled lamps. Try again.\n"},
                   {"Adding [Lamp 2] section..\nAdding [Lamp 2] section to "},
                   nullptr},
        DialogCase{"light_engine_alone_has_no_lamps",
                   CT_iConfigureLamps,
                   "[Microscope Configuration]\nNumber of Lamps = 2\n[Lamp 1]\nName = Xe Lamp 1\n[Lamp 2]\n"
                   "Name = Xe Lamp 2\n",
                   [](CT_State& s) { source(s, 101); },
                   "",
                   {{MC, "Number of Lamps", "0"}, {"Lamp 1", "Name", "Xe Lamp 1"}, {"Lamp 2", "Name", "Xe Lamp 2"}},
                   {},
                   {},
                   nullptr},
        DialogCase{"usb_mic_photosensor_without_a_question", CT_iConfigurePhotosensor,
                   "[Microscope Configuration]\nPhotosensor Type = 0\n", [](CT_State& s) { s.micModel = 4; }, "",
                   {{MC, "Photosensor Type", "5"}}, {"\nUpdating Photosensor type to USB MIC type 5.\n"}, {}, nullptr},
        DialogCase{"parallel_mic_photosensor_without_a_question", CT_iConfigurePhotosensor, "",
                   [](CT_State& s) { s.micModel = 3; }, "", {{MC, "Photosensor Type", "4"}},
                   {"\nUpdating Photosensor type to parallel MIC type 4.\n"}, {}, nullptr},
        DialogCase{"photosensor_asked_without_a_mic", CT_iConfigurePhotosensor,
                   "[Microscope Configuration]\nPhotosensor Type = 4\n", nullptr, "3\n5\n",
                   {{MC, "Photosensor Type", "5"}},
                   {"\nPhotosensor Types: \n    0. None\n    4. VXA MIC (QV4)\n    5. VXA USB MIC\nSelection [4]? "
                    "Invalid photosensor type. Try again.\n"},
                   {}, nullptr},
        DialogCase{"resident_keypad_writes_keypad_0_and_joystick_3",
                   CT_iConfigureKeypad,
                   "[Microscope Configuration]\nKeypad Type = 4\n[Joystick Configuration]\nType = 4\n",
                   nullptr,
                   "3\n",
                   {{MC, "Keypad Type", "0"}, {JC, "Type", "3"}},
                   {"\nKeypad Types: \n    0. None\n    3. VXL USB Keypad (resident)\n    4. VXL USB Keypad (QUILL)\n"
                    "Selection [4]? "},
                   {},
                   nullptr},
        DialogCase{"quill_keypad_with_its_joystick", CT_iConfigureKeypad, "", nullptr, "\n",
                   {{MC, "Keypad Type", "4"}, {JC, "Type", "4"}}, {"Selection [4]? "}, {}, nullptr},
        DialogCase{"no_keypad_asks_for_the_joystick",
                   CT_iConfigureKeypad,
                   "[Microscope Configuration]\nPhotosensor Type = 5\n",
                   nullptr,
                   "0\n2\n3\n",
                   {{MC, "Keypad Type", nullptr}, {JC, "Type", "3"}},
                   {"\nJoystick Types: \n    0. None\n    3. VXA USB Joystick (resident)\n"
                    "    4. VXA USB Joystick (QUILL)\nSelection [0]? Invalid answer. Try again.\n"},
                   {},
                   nullptr},
        // What the resident keypad left behind: the defaults keep it.
        DialogCase{"resident_keypad_kept_by_the_defaults",
                   CT_iConfigureKeypad,
                   "[Microscope Configuration]\nKeypad Type = 0\n[Joystick Configuration]\nType = 3\n",
                   nullptr,
                   "\n\n",
                   {{MC, "Keypad Type", "0"}, {JC, "Type", "3"}},
                   {"    4. VXL USB Keypad (QUILL)\nSelection [0]? ", "    4. VXA USB Joystick (QUILL)\nSelection [3]? "},
                   {},
                   nullptr},
        DialogCase{"no_keypad_clears_a_stored_one", CT_iConfigureKeypad,
                   "[Microscope Configuration]\nKeypad Type = 4\n", nullptr, "0\n\n",
                   {{MC, "Keypad Type", "0"}, {JC, "Type", "0"}}, {}, {}, nullptr}),
    qvctest::caseName);

}  // namespace
