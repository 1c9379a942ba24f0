// The mirror turret dialog: turret type, Olympus port and the mirror units by part number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_mirrors.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;

// Short names for the two sections whose keys the cases check.
constexpr const char* OCU = "Olympus Control Unit";
constexpr const char* MTM = "Mirror Turret Motor";

// The line of a part number taken with defaults.
std::string defaultLine(int index, const char* part) {
  // The line written for a part taken with defaults; the index starts at zero, so Mirror2 uses 1.
  // For example, defaultLine(1, "X-CUSTOM 1") gives "1   Name        X-CUSTOM 1   ReflectionBands
  // TransmissionBands".
  return CT_sFormat("%d   Name        %s   ReflectionBands         TransmissionBands", index, part);
}

// Each answer line is used in turn. First case: Enter keeps Olympus, 7 is refused because the port
// list stops at COM6, 2 sets the channel and n skips part numbers, and the motor number falls to
// 0. Second case: listed mirrors without a motor default to 0 and are kept. Third case: the
// default is 3 even though [Other] holds 4 filters. Fourth case: 7 mirrors is refused, the first
// unknown part is declined with n, and the second is taken with "yes".
INSTANTIATE_TEST_SUITE_P(
    MirrorTurret, Dialog,
    ::testing::Values(
        DialogCase{"olympus_unit_offered_and_its_port_asked",
                   CT_iConfigureMirrorTurret,
                   "[Olympus Control Unit]\nMotorized Mirror Unit = 1\n[Mirror Turret Motor]\nMotor Number = 14\n",
                   nullptr,
                   "\n7\n2\nn\n",
                   {{OCU, "Motorized Mirror Unit", "1"},
                    {OCU, "Olympus Control Channel", "2"},
                    {MTM, "Motor Number", "0"}},
                   {"\nMirror Turret Type: \n     0. Non-Motorized\n     1. Olympus Controller\n"
                    "     2. Tavimor Control\n     3. Remove mirror info\nSelection [1]? ",
                    "\nOlympus Mirror Turret Communication Port:\n     1. COM1\n",
                    "     6. COM6\nSelection [5]? Invalid answer. Try again.\n",
                    "\nSelect mirrors by part number and overwrite current configuration? (y/n) [n]: "},
                   {},
                   nullptr},
        DialogCase{"listed_mirrors_without_a_motor_offer_non_motorized",
                   CT_iConfigureMirrorTurret,
                   "[Mirror Turret Motor]\nNumber of Filters = 6\nMirror1 = 0 DAPI\n",
                   nullptr,
                   "\n\n",
                   {{MTM, "Number of Filters", "6"}, {MTM, "Mirror1", "0 DAPI"}, {MTM, "Motor Number", nullptr},
                    {OCU, "Motorized Mirror Unit", nullptr}},
                   {"Selection [0]? "},
                   {},
                   nullptr},
        DialogCase{"remove_mirror_info_asks_for_no_mirrors",
                   CT_iConfigureMirrorTurret,
                   "[Olympus Control Unit]\nMotorized Mirror Unit = 0\n[Mirror Turret Motor]\nNumber of Filters = 0\n"
                   "Motor Number = 0\n[Other]\nNumber of Filters = 4\n",
                   nullptr,
                   "\n",
                   {{MTM, "Number of Filters", "0"}, {MTM, "Motor Number", "0"}, {OCU, "Motorized Mirror Unit", "0"}},
                   {"Selection [3]? "},
                   {},
                   nullptr},
        DialogCase{"motor_turret_with_a_seventh_mirror_refused",
                   CT_iConfigureMirrorTurret,
                   "[Olympus Control Unit]\nMotorized Mirror Unit = 1\n",
                   nullptr,
                   "2\ny\n7\n1\nU-MWIBA3\nn\nU-MNIBA3\nyes\n",
                   {{OCU, "Motorized Mirror Unit", "0"},
                    {MTM, "Motor Number", "14"},
                    {MTM, "Axis Name", "MIRROR"},
                    {MTM, "Steps per Revolution", "6"},
                    {MTM, "Number of Filters", "1"},
                    {MTM, "Mirror1", "0   Name        U-MNIBA3   ReflectionBands         TransmissionBands"}},
                   {"\nNumber of mirrors (1-6) [0]? Invalid number of mirrors. Try again.\n"
                    "\nNumber of mirrors (1-6) [0]? ",
                    "\nMirror Number 1: \nEnter part#: Unrecognized part number, do you want to use it with defaults? "
                    "[n] Enter part#: "},
                   {},
                   nullptr}),
    qvctest::caseName);

// Answers: Tavimor (2), overwrite (y), three mirrors. A lowercase part matches DAPI, an unknown
// part is taken with defaults, and an exact part matches FITC-TRITC. Only three mirrors are
// written, so the old Mirror4 stays, and the mirror-count prompt offers the file's 6 as its
// default.
TEST(MirrorTurretDialog, CatalogueUnitsAndAPartTakenWithDefaults) {
  const std::vector<CT_MirrorUnit> catalogue = {
      {"DAPI", "U-MNUA2-DAPI1", "350-400", "420-480"},
      {"FITC-TRITC", "U-M61002-XL01", "470-490:545-565", "500-530:580-630"},
  };
  qvctest::Run r("[Mirror Turret Motor]\nNumber of Filters = 6\nMirror4 = 3 OLD\n",
                 "2\ny\n3\nu-mnua2-dapi1\nX-CUSTOM 1\ny\nU-M61002-XL01\n");
  CT_iConfigureMirrorTurret(r.tool, catalogue);
  qvctest::expectKeys(r, {{MTM, "Number of Filters", "3"},
                          {MTM, "Mirror1", "0   DAPI        U-MNUA2-DAPI1   350-400                 420-480"},
                          {MTM, "Mirror2", defaultLine(1, "X-CUSTOM 1").c_str()},
                          {MTM, "Mirror3",
                           "2   FITC-TRITC  U-M61002-XL01   470-490:545-565         500-530:580-630"},
                          {MTM, "Mirror4", "3 OLD"}});
  EXPECT_NE(r.out.str().find("\nNumber of mirrors (1-6) [6]? "), std::string::npos);
  // Reaching end of input shows that the script held no unused answers.
  EXPECT_EQ(r.in.peek(), std::char_traits<char>::eof());
}

// An answer at "Enter part#: " is cut to a part number's 13 characters, the rest of its line
// dropped: the next line answers the next question.
TEST(MirrorTurretDialog, ALongPartNumberIsCutToAPartNumbersLength) {
  // The part is 15 characters, so the 13-character cut leaves "U-LONGPART-12". After it come 100
  // KiB of X that must not reach the file or answer the next question.
  const std::string part = "U-LONGPART-1234";
  qvctest::Run r("[Mirror Turret Motor]\nNumber of Filters = 1\n",
                 "\ny\n\n" + part + std::string(100 * 1024, 'X') + "\ny\n");
  CT_iConfigureMirrorTurret(r.tool, {});
  qvctest::expectKeys(r, {{MTM, "Mirror1", defaultLine(0, part.substr(0, 13).c_str()).c_str()}});
  // A file under 200 bytes shows that none of the long tail was written.
  EXPECT_LT(r.iniText().size(), 200u) << r.iniText().substr(0, 300);
  EXPECT_EQ(r.in.peek(), std::char_traits<char>::eof());
}

// Lookup ignores case but needs the whole part number, so a one-character-short prefix fails. The
// built-in CT_kMirrorCatalogue does not hold this part.
TEST(MirrorTurretDialog, PartNumbersAreFoundInAnyCase) {
  const std::vector<CT_MirrorUnit> catalogue = {{"GFP", "U-MGFPHQ-ABCD", "460-480", "495-540"}};
  for (const char* typed : {"U-MGFPHQ-ABCD", "u-mgfphq-abcd", "U-mGfPhQ-aBcD"})
    EXPECT_NE(CT_pFindMirrorUnit(catalogue, typed), nullptr) << typed;
  EXPECT_EQ(CT_pFindMirrorUnit(catalogue, "U-MGFPHQ-ABC"), nullptr);
  EXPECT_EQ(CT_pFindMirrorUnit(CT_kMirrorCatalogue, "U-MGFPHQ-ABCD"), nullptr);
}

}  // namespace
