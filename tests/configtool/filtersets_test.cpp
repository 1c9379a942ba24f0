// The filter-set dialog: extra-set counts, and the filter tables laid out by illumination
// source, light-engine type and multiplex hardware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_filtersets.h"
#include "tests/configtool/qvc_test_util.h"

namespace {

using qvctest::Dialog;
using qvctest::DialogCase;

// Section names used as the first part of every expected key; the Filter Wheel Configuration
// section holds only the three extra-set counts, while each wheel and each extra set gets a
// section of its own.
constexpr const char* FW = "Filter Wheel Configuration";
constexpr const char* EXW = "Excitation Filter Wheel";
constexpr const char* EMW = "Emission Filter Wheel";
constexpr const char* EPW = "Eyepiece Filter Wheel";
constexpr const char* NDW = "Neutral Density Filter Wheel";
// The extra sets go up to 3 in these cases; when the file asks for more, the too-many case expects
// every count to end at 3.
constexpr const char* EX1 = "Extra Excitation Filter Set 1";
constexpr const char* EM1 = "Extra Emission Filter Set 1";
constexpr const char* EP1 = "Extra Eyepiece Filter Set 1";
constexpr const char* EX2 = "Extra Excitation Filter Set 2";
constexpr const char* EM2 = "Extra Emission Filter Set 2";
constexpr const char* EP2 = "Extra Eyepiece Filter Set 2";
constexpr const char* EX3 = "Extra Excitation Filter Set 3";
constexpr const char* EM3 = "Extra Emission Filter Set 3";
constexpr const char* EP3 = "Extra Eyepiece Filter Set 3";

// Sets the fields that pick the light-engine layout. The emission wheel type and eyepiece motor
// type stay fixed at 4 and 14003, so only the source, type and set count differ between the
// light-engine cases. The writer cases below show 14003 giving an eyepiece MIC ID of 3.
void lightEngine(CT_State& s, int source, int type, int count) {
  s.illuminationSource = source;
  s.ssiType = type;
  s.ssiFilterSetCount = count;
  s.emissionWheelType = 4;
  s.eyepieceMotorType = 14003;
}

// The dialog is expected to write one shared value to the EX, EM and EP counts, so every case
// checks all three together.
std::vector<qvctest::Key> counts(const char* value) {
  return {{FW, "Number of Extra EX Filter Sets", value},
          {FW, "Number of Extra EM Filter Sets", value},
          {FW, "Number of Extra EP Filter Sets", value}};
}

// Takes the first list by value, so callers can pass a temporary from counts() and append the
// table keys without changing a shared vector.
std::vector<qvctest::Key> with(std::vector<qvctest::Key> a, const std::vector<qvctest::Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case gives a name, the dialog function, the starting file text, a state setup, the typed
// answers, the expected keys (nullptr marks a key the case expects to be absent), fragments the
// output must contain, and a final state check or nullptr. In the first case both "y" answers
// confirm the live cell and overwrite questions. The count goes from 0 to 1, so only set 1 is
// written and set 2 has no name.
INSTANTIATE_TEST_SUITE_P(
    FilterSets, Dialog,
    ::testing::Values(
        DialogCase{"arc_lamp_with_live_cell_wheels",
                   CT_iConfigureFilterSets,
                   "[Filter Wheel Configuration]\nNumber of Extra EX Filter Sets = 0\n",
                   [](CT_State& s) { s.illuminationSource = 100; },
                   "y\ny\n",
                   with(counts("1"), {{EXW, "Filter Set Name", "DAPI-FITC-TRITC-Cy5"},
                                      {EXW, "Light Source Type", "100"},
                                      {EMW, "Filter Set Name", "DAPI-FITC-TRITC-Cy5"},
                                      {EPW, "Filter Set Name", "DAPI-FITC-TRITC-Cy5"},
                                      {EPW, "MIC ID", "0"},
                                      {EX1, "Filter Set Name", "CFP-YFP-mCh"},
                                      {EX1, "Motor Number", "1"},
                                      {EM1, "Filter Names", "BLANK CFP    YFP    GFP    mCherry  POL"},
                                      {EP1, "MIC ID", "1"},
                                      {EX2, "Filter Set Name", nullptr},
                                      {NDW, "Number of Filters", "7"},
                                      {NDW, "Filter Values 1",
                                       "0.000 0.300 0.500 1.000 2.000 3.000 4.000  4.000  4.000  4.000"}}),
                   {"\nAre live cell filter wheels available? (y/n) [n]: ",
                    "\nOverwrite the current filter information tables? (y/n) [n]: "},
                   {},
                   nullptr},
        DialogCase{"no_overwrite_writes_only_the_counts",
                   CT_iConfigureFilterSets,
                   "[Excitation Filter Wheel]\nFilter Set Name = Mine\n",
                   [](CT_State& s) { lightEngine(s, 101, 4, 1); },
                   "Y\n",
                   with(counts("0"), {{EXW, "Filter Set Name", "Mine"}, {NDW, "Filter Names", nullptr}}),
                   {},
                   {},
                   nullptr},
        DialogCase{"user_set_kept_on_yes",
                   CT_iConfigureFilterSets,
                   "[Filter Wheel Configuration]\nNumber of Extra EX Filter Sets = 2\n",
                   [](CT_State& s) { s.illuminationSource = 100; },
                   "y\ny\nn\n",
                   counts("2"),
                   {"\nIs an extra user filter wheel set present? (y/n) [y]: "},
                   {},
                   nullptr},
        DialogCase{"user_set_dropped_on_no",
                   CT_iConfigureFilterSets,
                   "[Filter Wheel Configuration]\nNumber of Extra EX Filter Sets = 2\n",
                   [](CT_State& s) { s.illuminationSource = 100; },
                   "y\nn\nn\n",
                   counts("1"),
                   {},
                   {},
                   nullptr},
        // Enter keeps the user's sets, also where fewer built-in sets are fitted than before.
        DialogCase{"user_sets_kept_on_enter",
                   CT_iConfigureFilterSets,
                   "[Filter Wheel Configuration]\nNumber of Extra EX Filter Sets = 2\n",
                   [](CT_State& s) { s.illuminationSource = 100; },
                   "\n\n\n",
                   counts("2"),
                   {},
                   {},
                   nullptr},
        DialogCase{"spectra_iii_dual_source_with_alexa",
                   CT_iConfigureFilterSets,
                   "[Filter Wheel Configuration]\nNumber of Extra EX Filter Sets = 1\n",
                   [](CT_State& s) { lightEngine(s, 200, 6, 3); },
                   "y\ny\nn\n",
                   with(counts("3"), {{EXW, "Filter Set Name", "DAPI-FITC-TRITC-Cy5"},
                                      {EXW, "Light Source Type", "100"},
                                      {EX1, "Filter Set Name", "Fixed"},
                                      {EX1, "Motor Number", nullptr},
                                      {EX1, "Filter Values 1", "390.0 475.0 542.0 631.0 475.0"},
                                      {EX1, "SSI Protocol", "0"},
                                      {EM1, "Filter Set Name", "Fixed"},
                                      {EP1, "MIC ID", "3"},
                                      {EX2, "Filter Set Name", "CFP-YFP-mCh"},
                                      {EX2, "Filter Values 2", "29.0  16.0  28.0   23.0    28.0"},
                                      {EX2, "SSI Protocol", "1"},
                                      {EM2, "Number of Filters", "6"},
                                      {EP2, "MIC ID", "4"},
                                      {EX3, "Filter Set Name", "DAPI-FITC-mCh-Cy5"},
                                      {EX3, "Filter Pos", "3.00  2.00  4.00     0.00  2.00"},
                                      {EM3, "Filter Names", "DAPI   FITC   mCherry  CY-5   POL"},
                                      {EP3, "Filter Set Name", "DAPI-FITC-mCh-Cy5"},
                                      {NDW, "Filter Names",
                                       "100%  50%   32%   10%   5%    2%    BLOCK  BLOCK7 BLOCK8 BLOCK9"}}),
                   {"\nShould the Alexa filter set option be configured? (y/n) [n]: ",
                    "\nShould the live cell high speed option be configured? (y/n) [n]: "},
                   {},
                   nullptr},
        DialogCase{"too_many_sets_take_the_maximum",
                   CT_iConfigureFilterSets,
                   "[Filter Wheel Configuration]\nNumber of Extra EX Filter Sets = 9\n",
                   [](CT_State& s) { lightEngine(s, 200, 3, 3); },
                   "y\ny\nn\n",
                   counts("3"),
                   {"ERROR: Too many filter sets configured using maximum!\n"},
                   {},
                   nullptr},
        DialogCase{"light_engine_fixed_cell_with_alexa_on_a_six_position_wheel",
                   CT_iConfigureFilterSets,
                   "",
                   [](CT_State& s) { lightEngine(s, 101, 5, 1); },
                   "y\ny\n",
                   with(counts("1"), {{EXW, "Filter Set Name", "DAPI-FITC-TRITC-Cy5"},
                                      {EXW, "Motor Number", "0"},
                                      {EXW, "Light Source Type", "101"},
                                      {EXW, "Filter Values 1", "390.0 475.0 542.0 632.0 475.0"},
                                      {EMW, "Number of Filters", "5"},
                                      {EMW, "Filter Pos", "1.00   2.00   3.00   4.00   5.00"},
                                      {EPW, "MIC ID", "3"},
                                      {EX1, "Filter Set Name", "DAPI-FITC-mCh-Cy5"},
                                      {EX1, "Filter Values 1", "390.0 475.0 575.0    632.0 475.0"},
                                      {EM1, "Filter Pos", "1.00   2.00   0.00     4.00   5.00"},
                                      {NDW, "Filter Values 1",
                                       "0.000 0.300 0.500 1.000 1.300 1.700 4.000  4.000  4.000  4.000"}}),
                   {},
                   {},
                   nullptr}),
    qvctest::caseName);

// The starting file uses CRLF line ends, and the whole written text is compared to a golden file.
// Any change in spacing, tabs or line ends inside the tables fails this test. The single "y" is
// enough because the multiplex setting removes the live cell question, which the last check
// confirms.
TEST(FilterSets, MultiplexTablesAreWrittenByteForByte) {
  qvctest::Run r("[Filter Wheel Configuration]\r\nNumber of Extra EX Filter Sets = 0\r\n", "y\n");
  r.tool.st.illuminationSource = 100;
  r.tool.st.multiplex = 1;
  r.tool.st.ndFilterCount = 6;
  CT_iConfigureFilterSets(r.tool);
  // Blanks and tabs inside the values as they stand, "%" once, the file's CRLF line ends.
  EXPECT_EQ(r.iniText(),
            rktest::readFile(std::string(RK_SOURCE_DIR) + "/tests/configtool/golden/filtersets_multiplex.ini"));
  // The multiplex hardware implies the live-cell wheels: no question about them.
  EXPECT_EQ(r.out.str().find("live cell"), std::string::npos);
}

// One writer call checked on its own: the emission wheel type is set in the state before the call,
// because the emission writers lay out their Filter Pos column by it. The captureless lambdas in
// the cases convert to the plain function pointer.
struct WriterCase {
  const char* name;
  int emissionWheelType;
  int (*write)(CT_Tool&);
  std::vector<qvctest::Key> keys;
};

// Parameterised fixture whose cases are instantiated in Variants below.
class SetWriter : public ::testing::TestWithParam<WriterCase> {};

// An empty file and no typed input, so every checked key comes from the one writer call; its int
// result is not checked.
TEST_P(SetWriter, WritesItsColumn) {
  const WriterCase& c = GetParam();
  // An empty file and no typed input, so every key comes from the writer.
  qvctest::Run r("", "");
  r.tool.st.emissionWheelType = c.emissionWheelType;
  c.write(r.tool);
  qvctest::expectKeys(r, c.keys);
}

// All writer cases write into this one section, so the keys differ only by name and value.
constexpr const char* SEC = "Set";

// With emission wheel type 5, high speed gives 8 filters with no BLANK, and without it gives 6
// filters with BLANK at position 0.00. Wheel type 4 shifts the positions to 0.00 through 5.00.
// With type 3 the Alexa writer gives 5 filters whatever the high-speed flag. For the eyepiece
// writers, motor type 14004 gives MIC ID 5 and 7 filters, and 14003 gives MIC ID 3 and 6 filters.
// Each test takes its name from the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Variants, SetWriter,
    ::testing::Values(
        WriterCase{"em_live_ix71_high_speed", 5,
                   [](CT_Tool& t) { return CT_iWriteEmSsiLiveSet(t, SEC, 5, true); },
                   {{SEC, "Number of Filters", "8"},
                    {SEC, "Filter Names", "CFP    YFP    GFP    mCherry  POL  hsCFP  hsYFP  hsCherry"},
                    {SEC, "Filter Values 1", "475.0  548.0  525.0  625.0    0.0  475.0  543.0  632.0"},
                    {SEC, "Filter Pos", "2.00   3.00   5.00   4.00     9.00 0.00   0.00   0.00"}}},
        WriterCase{"em_live_ix71", 5, [](CT_Tool& t) { return CT_iWriteEmSsiLiveSet(t, SEC, 5, false); },
                   {{SEC, "Number of Filters", "6"},
                    {SEC, "Filter Names", "BLANK CFP    YFP    GFP    mCherry  POL  hsCFP  hsYFP  hsCherry"},
                    {SEC, "Filter Pos", "0.00  2.00   3.00   5.00   4.00     9.00 0.00   0.00   0.00"}}},
        WriterCase{"em_live_high_speed", 4, [](CT_Tool& t) { return CT_iWriteEmSsiLiveSet(t, SEC, 4, true); },
                   {{SEC, "Number of Filters", "8"},
                    {SEC, "Filter Values 2", "0.0   24.0   22.0   48.0   45.0     0.0  24.0   13.0   60.0"},
                    {SEC, "Filter Pos", "0.00  1.00   2.00   3.00   4.00     5.00 0.00   0.00   0.00"}}},
        WriterCase{"em_fixed_ix71", 5, [](CT_Tool& t) { return CT_iWriteEmSsiFixedSet(t, SEC, true, true); },
                   {{SEC, "Filter Set Name", "DAPI-FITC-TRITC-Cy5"},
                    {SEC, "Number of Filters", "6"},
                    {SEC, "Filter Pos", "0.00   6.00   5.00   7.00   8.00   9.00"}}},
        WriterCase{"em_alexa_ix71_high_speed", 5, [](CT_Tool& t) { return CT_iWriteEmAlexaSet(t, SEC, true); },
                   {{SEC, "Number of Filters", "7"},
                    {SEC, "Filter Names", "DAPI   FITC   mCherry  CY-5   POL  hsGFP  hsCherry"},
                    {SEC, "Filter Pos", "6.00   5.00   4.00     8.00   9.00 1.00   1.00"}}},
        WriterCase{"em_alexa_ix71", 5, [](CT_Tool& t) { return CT_iWriteEmAlexaSet(t, SEC, false); },
                   {{SEC, "Number of Filters", "6"}, {SEC, "Filter Pos", "0.00  6.00   5.00   4.00     8.00   9.00"}}},
        WriterCase{"em_alexa_ignores_high_speed_elsewhere", 3,
                   [](CT_Tool& t) { return CT_iWriteEmAlexaSet(t, SEC, true); },
                   {{SEC, "Number of Filters", "5"}, {SEC, "Filter Pos", "1.00   2.00   0.00     4.00   5.00"}}},
        WriterCase{"ex_live_main_spectra_iii", 0,
                   [](CT_Tool& t) { return CT_iWriteExSsiLiveSet(t, SEC, true, 6); },
                   {{SEC, "Motor Number", "0"},
                    {SEC, "Light Source Type", "101"},
                    {SEC, "Filter Values 1", "438.0 511.0 475.0  576.0   475.0"},
                    {SEC, "SSI Protocol", "1"}}},
        WriterCase{"ep_fixed_seven_positions", 0,
                   [](CT_Tool& t) { return CT_iWriteEpSsiFixedSet(t, SEC, false, 14004); },
                   {{SEC, "Filter Set Name", "Fixed"},
                    {SEC, "MIC ID", "5"},
                    {SEC, "Number of Filters", "7"},
                    {SEC, "Filter Names", "POL    DAPI  TRITC FITC  mCherry CFP    YFP"}}},
        WriterCase{"ep_live_seven_positions", 0, [](CT_Tool& t) { return CT_iWriteEpSsiLiveSet(t, SEC, 14004); },
                   {{SEC, "MIC ID", "5"},
                    {SEC, "Number of Filters", "7"},
                    {SEC, "Filter Names", "POL    DAPI  TRITC GFP   mCherry CFP    YFP"}}},
        WriterCase{"ep_alexa_seven_positions", 0, [](CT_Tool& t) { return CT_iWriteEpAlexaSet(t, SEC, 14004); },
                   {{SEC, "MIC ID", "5"},
                    {SEC, "Number of Filters", "7"},
                    {SEC, "Filter Values 1", "0.0    435.0 597.0 525.0 625.0    475.0  548.0"}}},
        WriterCase{"ep_alexa", 0, [](CT_Tool& t) { return CT_iWriteEpAlexaSet(t, SEC, 14003); },
                   {{SEC, "MIC ID", "3"}, {SEC, "Number of Filters", "6"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
