// Filter-set dialog: which optional sets are fitted, the number of extra sets and, when
// the operator agrees, the filter tables of every wheel from the built-in sets, laid out by
// the illumination source, the solid-state light type and the multiplex hardware.
#include "configtool/qvc_filtersets.h"

#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_prompt.h"

namespace {

// The three wheel sections that place number 0 writes its sets into; the extra sets go to numbered
// sections built by CT_sExtraExSet, CT_sExtraEmSet and CT_sExtraEpSet instead.
constexpr const char* kWheels = "Filter Wheel Configuration";
constexpr const char* kExWheel = "Excitation Filter Wheel";
constexpr const char* kEmWheel = "Emission Filter Wheel";
constexpr const char* kEpWheel = "Eyepiece Filter Wheel";

// The filters of a set, position by position. The texts are written as they stand, blanks
// and tabs included: the controller splits them itself.
struct FilterTable {
  // Written as given and not counted from the names: kEmSsiLive lists nine names under "6", and
  // CT_iWriteEmSsiLiveSet raises it to "8" for the high-speed option.
  const char* count;
  const char* names;
  const char* values1;  // excitation or emission wavelength, nm
  const char* values2;  // bandwidth, nm
  const char* positions;
};

// What a set carries besides its filters. idKey: "Motor Number" or "MIC ID" (nullptr
// none); lightSource: excitation sets only; lightSourceFirst: the multiplex extras name
// their light source before their motor.
struct SetHead {
  // Both this and idKey land in the written keys as they stand, so a nullptr here is passed
  // through to CT_vWriteKeys as the value.
  const char* name;
  const char* idKey;
  const char* idValue;
  const char* lightSource;
  bool lightSourceFirst;
  // Set to "0" or "1" only by the solid-state and Alexa excitation writers; every other set passes
  // nullptr.
  const char* ssiProtocol;
};

// The operator asked for the built-in tables: every key of the set is decided.
void writeSet(CT_Tool& t, const std::string& section, const SetHead& head, const FilterTable& table) {
  // The order of keys follows the head: the light source comes before the motor key when
  // lightSourceFirst is set, otherwise after the filter count.
  std::vector<CT_KeyValue> keys = {{"Filter Set Name", head.name, CT_kDecided}};
  if (head.lightSourceFirst) keys.push_back({"Light Source Type", head.lightSource, CT_kDecided});
  keys.push_back({head.idKey, head.idValue, CT_kDecided});
  keys.push_back({"Number of Filters", table.count, CT_kDecided});
  if (!head.lightSourceFirst) keys.push_back({"Light Source Type", head.lightSource, CT_kDecided});
  keys.insert(keys.end(), {{"Filter Names", table.names, CT_kDecided},
                           {"Filter Values 1", table.values1, CT_kDecided},
                           {"Filter Values 2", table.values2, CT_kDecided},
                           // The old table's third values and groups would not match the new
                           // filters: the controller reads a shorter list as no table at all.
                           {"Filter Values 3", CT_kRemove},
                           {"Group", CT_kRemove},
                           {"Filter Pos", table.positions, CT_kDecided},
                           {"Home Position Offset", "0.00", CT_kDecided},
                           {"SSI Protocol", head.ssiProtocol, CT_kDecided}});
  // One call writes the whole key list for the section.
  CT_vWriteKeys(t.ini(), section.c_str(), keys, false);
}

// A head with only a set name, used by the emission writers, which carry no motor, MIC ID, light
// source or protocol.
SetHead named(const char* name) { return {name, nullptr, nullptr, nullptr, false, nullptr}; }
// Eyepiece sets name their wheel by "MIC ID" rather than "Motor Number"; micId is the text
// written.
SetHead eyepiece(const char* name, const char* micId) { return {name, "MIC ID", micId, nullptr, false, nullptr}; }

// Set names written as "Filter Set Name"; the solid-state writers use "Fixed" in place of
// kFourDyes for a set that is not the wheel's own section.
constexpr const char* kFourDyes = "DAPI-FITC-TRITC-Cy5";
constexpr const char* kLiveCell = "CFP-YFP-mCh";
constexpr const char* kAlexa = "DAPI-FITC-mCh-Cy5";
constexpr const char* kExtraA = "GFP-mCherry";
constexpr const char* kExtraB = "CFP-YFP";

// Excitation sets.
constexpr FilterTable kExArc = {"6", "   BLANK  DAPI   FITC   TRITC  CY-5   BLANK2",
                                "0.0    360.0  490.0  555.0  645.0  0.0",
                                "0.0    40.0   20.0   25.0   30.0   0.0",
                                "     0.00   1.00   2.00   3.00   4.00   5.00"};
// The live-cell wheel's excitation filters take positions 5 to 9, after the arc-lamp filters at 0
// to 4.
constexpr FilterTable kExLiveWheel = {"6", "   BLANK  BLANK2 CFP    YFP    GFP    mCherry",
                                      "0.0    0.0    430.0  500.0  470.0  572.0",
                                      "0.0    0.0    24.0   20.0   40.0   35.0",
                                      "     0.00   5.00   6.00   7.00   8.00   9.00"};
// The two multiplex extra sets each list two dyes and a blank; their position texts reuse
// positions of kExLiveWheel.
constexpr FilterTable kExExtraA = {"3", "   GFP    mCherry  BLANK",
                                   "470.0  572.0    0.0",
                                   "40.0   35.0     0.0",
                                   "     8.00   8.00     0.00"};
constexpr FilterTable kExExtraB = {"3", "   CFP    YFP    BLANK",
                                   "430.0  500.0  0.0",
                                   "24.0   20.0   0.0",
                                   "     6.00   6.00   0.00"};
// [1]: the Spectra III (light type 6), whose channels differ.
constexpr FilterTable kExSsiFixed[2] = {
    {"5", "   DAPI  FITC  TRITC CY-5  POL", "390.0 475.0 542.0 632.0 475.0", "18.0  28.0  27.0  22.0  28.0",
     "     3.00  2.00  1.00  0.00  2.00"},
    {"5", "   DAPI  FITC  TRITC CY-5  POL", "390.0 475.0 542.0 631.0 475.0", "22.0  28.0  33.0  28.0  28.0",
     "     3.00  2.00  1.00  0.00  2.00"},
};
// Indexed the same way as kExSsiFixed, but by the lightType argument of CT_iWriteExSsiLiveSet
// rather than by spectraIII.
constexpr FilterTable kExSsiLive[2] = {
    {"5", "   CFP   YFP   GFP    mCherry POL", "438.0 513.0 475.0  575.0   475.0", "24.0  17.0  28.0   25.0    28.0",
     "     3.00  0.00  2.00   1.00    2.00"},
    {"5", "   CFP   YFP   GFP    mCherry POL", "438.0 511.0 475.0  576.0   475.0", "29.0  16.0  28.0   23.0    28.0",
     "     3.00  0.00  2.00   1.00    2.00"},
};
// Indexed by spectraIII; the second entry puts mCherry at position 4 where the first has 1.
constexpr FilterTable kExAlexa[2] = {
    {"5", "   DAPI  FITC  mCherry  CY-5  POL", "390.0 475.0 575.0    632.0 475.0", "18.0  28.0  25.0     22.0  28.0",
     "     3.00  2.00  1.00     0.00  2.00"},
    {"5", "   DAPI  FITC  mCherry  CY-5  POL", "390.0 475.0 576.0    631.0 475.0", "22.0  28.0  23.0     28.0  28.0",
     "     3.00  2.00  4.00     0.00  2.00"},
};

// Emission sets.
constexpr FilterTable kEmArc = {"6", "   BLANK  DAPI   FITC   TRITC  CY-5   POL",
                                "0.0    455.0  525.0  605.0  705.0  0.0",
                                "0.0    50.0   36.0   52.0   72.0   0.0",
                                "     0.00   1.00   2.00   3.00   4.00   5.00"};
// The emission tables keep the dyes in the same order as the excitation table they pair with.
constexpr FilterTable kEmLiveWheel = {"6", "   BLANK CFP    YFP    GFP    mCherry  POL",
                                      "0.0   470.0  535.0  525.0  632.0    0.0",
                                      "0.0   24.0   30.0   50.0   60.0     0.0",
                                      "     0.00  1.00   2.00   3.00   4.00     5.00"};
// Emission extras keep POL last at position 5, as in kEmLiveWheel.
constexpr FilterTable kEmExtraA = {"3", "   GFP    mCherry  POL",
                                   "525.0  632.0\t  0.0",
                                   "50.0   60.0\t  0.0",
                                   "     0.00   0.00\t  5.00"};
constexpr FilterTable kEmExtraB = {"3", "   CFP    YFP    POL",
                                   "470.0  535.0  0.0",
                                   "24.0   30.0   0.0",
                                   "     0.00   0.00\t5.00"};
// CT_iWriteEmSsiFixedSet uses this as the default and copies it before any change.
constexpr FilterTable kEmSsiFixed = {"6", "   BLANK  DAPI   FITC   TRITC  CY-5   POL",
                                     "0.0    435.0  525.0  597.0  679.0  0.0",
                                     "0.0    48.0   48.0   45.0   34.0   0.0",
                                     "     0.00  1.00   2.00   3.00   4.00     5.00"};
// Replaces only the positions of kEmSsiFixed when the emission wheel type is 5; names and
// wavelengths stay.
constexpr const char* kEmSsiFixedPositionsIx71 = "     0.00   6.00   5.00   7.00   8.00   9.00";
// With the Alexa sets on a six-position wheel (types 3 and 4): five filters, no blank.
constexpr FilterTable kEmSsiFixedAlexa = {"5", "   DAPI   FITC   TRITC  CY-5   POL",
                                          "435.0  525.0  597.0  679.0  0.0",
                                          "48.0   48.0   45.0   34.0   0.0",
                                          "     1.00   2.00   3.00   4.00   5.00"};
// Nine filters are listed, but the count of 6 covers only the first six unless the high-speed
// option is on.
constexpr FilterTable kEmSsiLive = {"6", "   BLANK CFP    YFP    GFP    mCherry  POL  hsCFP  hsYFP  hsCherry",
                                    "0.0   475.0  548.0  525.0  625.0    0.0  475.0  543.0  632.0",
                                    "0.0   24.0   22.0   48.0   45.0     0.0  24.0   13.0   60.0",
                                    "     0.00  1.00   2.00   3.00   4.00     5.00 0.00   0.00   0.00"};
// Positions used with emission wheel type 5 when the high-speed option is off.
constexpr const char* kEmSsiLivePositionsIx71 = "     0.00  2.00   3.00   5.00   4.00     9.00 0.00   0.00   0.00";
// For wheel type 5 with the high-speed option: the BLANK entry is dropped and eight filters
// remain.
constexpr FilterTable kEmSsiLiveIx71HighSpeed = {"8", "   CFP    YFP    GFP    mCherry  POL  hsCFP  hsYFP  hsCherry",
                                                 "475.0  548.0  525.0  625.0    0.0  475.0  543.0  632.0",
                                                 "24.0   22.0   48.0   45.0     0.0  24.0   13.0   60.0",
                                                 "     2.00   3.00   5.00   4.00     9.00 0.00   0.00   0.00"};
// Used for every emission wheel type other than 5, with or without the high-speed option.
constexpr FilterTable kEmAlexa = {"5", "   DAPI   FITC   mCherry  CY-5   POL",
                                  "435.0  525.0  625.0    679.0  0.0",
                                  "48.0   48.0   45.0     34.0   0.0",
                                  "     1.00   2.00   0.00     4.00   5.00"};
// Wheel type 5 without the high-speed option: a BLANK at position 0 is added before the five dyes.
constexpr FilterTable kEmAlexaIx71 = {"6", "   BLANK DAPI   FITC   mCherry  CY-5   POL",
                                      "0.0   435.0  525.0  625.0    679.0  0.0",
                                      "0.0   48.0   48.0   45.0     34.0   0.0",
                                      "     0.00  6.00   5.00   4.00     8.00   9.00"};
// Wheel type 5 with the high-speed option: the two high-speed filters both sit at position 1.
constexpr FilterTable kEmAlexaIx71HighSpeed = {"7", "   DAPI   FITC   mCherry  CY-5   POL  hsGFP  hsCherry",
                                               "435.0  525.0  625.0    679.0  0.0  522.0  632.0",
                                               "48.0   48.0   45.0     34.0   0.0  44.0   60.0",
                                               "     6.00   5.00   4.00     8.00   9.00 1.00   1.00"};

// Eyepiece sets.
constexpr FilterTable kEpArc = {"6", "   POL   DAPI   FITC   TRITC  BLANK2  BLANK",
                                "0.0   457.0  528.0  617.0  0.0     0.0",
                                "0.0   50.0   38.0   73.0   0.0     0.0",
                                "     0.00  1.00   2.00   3.00   4.00    5.00"};
// Also reused unchanged by both multiplex extra eyepiece sets, which differ from this only in
// their set names.
constexpr FilterTable kEpLiveWheel = {"6", "   POL    CFP    YFP    GFP    mCherry  BLANK",
                                      "0.0    470.0  535.0  525.0  632.0    0.0",
                                      "0.0    24.0   30.0   50.0   60.0     0.0",
                                      "     0.00   1.00   2.00   3.00   4.00     5.00"};
constexpr FilterTable kEpSsiFixed = {"6", "   POL   DAPI   FITC   TRITC  BLANK2  BLANK",
                                     "0.0   435.0  525.0  597.0  0.0     0.0",
                                     "0.0   48.0   48.0   45.0   0.0     0.0",
                                     "     0.00  1.00   2.00   3.00   4.00    5.00"};
constexpr FilterTable kEpSsiLive = {"6", "   POL    CFP    YFP    GFP    mCherry  BLANK",
                                    "0.0    475.0  548.0  525.0  625.0    0.0",
                                    "0.0    24.0   22.0   48.0   45.0     0.0",
                                    "     0.00   1.00   2.00   3.00   4.00     5.00"};
constexpr FilterTable kEpAlexa = {"6", "   POL   DAPI   FITC   TRITC  mCherry   BLANK",
                                  "0.0   435.0  525.0  597.0  625.0     0.0",
                                  "0.0   48.0   48.0   45.0   45.0      0.0",
                                  "     0.00  1.00   2.00   3.00   4.00      5.00"};
// The 7-position MIC sensor's wheel: the fixed-cell and live-cell sets differ in one name.
constexpr const char* kEpSevenValues1 = "0.0    435.0 597.0 525.0 625.0   475.0  548.0";
// Shared by the fixed-cell and live-cell seven-position sets; changing them changes both.
constexpr const char* kEpSevenValues2 = "0.0    48.0  45.0  48.0  45.0    24.0   22.0";
// Seven positions, 0 to 6, against six in the other eyepiece tables.
constexpr const char* kEpSevenPositions = "     0.00   1.00  2.00  3.00  4.00    5.00   6.00";
// Picked instead of kEpSsiFixed when the eyepiece motor type equals kSevenPositionSensor.
constexpr FilterTable kEpSsiFixedSeven = {"7", "   POL    DAPI  TRITC FITC  mCherry CFP    YFP",
                                          kEpSevenValues1,
                                          kEpSevenValues2,
                                          kEpSevenPositions};
constexpr FilterTable kEpSsiLiveSeven = {"7", "   POL    DAPI  TRITC GFP   mCherry CFP    YFP",
                                         kEpSevenValues1,
                                         kEpSevenValues2,
                                         kEpSevenPositions};
// Same wavelengths as kEpSevenValues1 and kEpSevenValues2, kept as its own strings.
constexpr FilterTable kEpAlexaSeven = {"7", "   POL    DAPI  TRITC FITC  mCherry  CFP    YFP",
                                       "0.0    435.0 597.0 525.0 625.0    475.0  548.0",
                                       "0.0    48.0  45.0  48.0  45.0     24.0   22.0",
                                       "     0.00   1.00  2.00  3.00  4.00     5.00   6.00"};

// Compared with CT_State::eyepieceMotorType; a match selects the seven-position tables and MIC ID
// "5".
constexpr int kSevenPositionSensor = 14004;

// The bool result indexes the two-entry tables: false picks [0], true picks [1].
bool spectraIII(const CT_Tool& t) { return t.st.ssiType == 6; }

}  // namespace

// Section names for extra sets, e.g. number 2 gives "Extra Excitation Filter Set 2".
std::string CT_sExtraExSet(int number) { return CT_sFormat("%s %d", "Extra Excitation Filter Set", number); }
std::string CT_sExtraEmSet(int number) { return CT_sFormat("%s %d", "Extra Emission Filter Set", number); }
std::string CT_sExtraEpSet(int number) { return CT_sFormat("%s %d", "Extra Eyepiece Filter Set", number); }

int CT_iWriteExArcLampSet(CT_Tool& t, const std::string& section) {
  // The arc-lamp excitation set has no motor or MIC key and names light source "100".
  writeSet(t, section, {kFourDyes, nullptr, nullptr, "100", false, nullptr}, kExArc);
  return 0;
}

int CT_iWriteExLiveWheelSet(CT_Tool& t, const std::string& section) {
  writeSet(t, section, {kLiveCell, "Motor Number", "1", "100", false, nullptr}, kExLiveWheel);
  return 0;
}

int CT_iWriteExLiveWheelExtraSets(CT_Tool& t, int firstSet) {
  // Fills two consecutive extra sets, firstSet and firstSet + 1, each on motor "1", light source
  // before motor.
  writeSet(t, CT_sExtraExSet(firstSet), {kExtraA, "Motor Number", "1", "100", true, nullptr}, kExExtraA);
  writeSet(t, CT_sExtraExSet(firstSet + 1), {kExtraB, "Motor Number", "1", "100", true, nullptr}, kExExtraB);
  return 0;
}

// As the wheel's own set it gets the four-dye name and motor "0"; as an extra set it is named
// "Fixed" and the motor value is nullptr.
int CT_iWriteExSsiFixedSet(CT_Tool& t, const std::string& section, bool mainSet) {
  writeSet(t, section, {mainSet ? kFourDyes : "Fixed", "Motor Number", mainSet ? "0" : nullptr, "101", false, "0"},
           kExSsiFixed[spectraIII(t)]);
  return 0;
}

// writePlace passes t.st.ssiType as lightType, so the table choice matches spectraIII in that
// call.
int CT_iWriteExSsiLiveSet(CT_Tool& t, const std::string& section, bool mainSet, int lightType) {
  writeSet(t, section, {kLiveCell, "Motor Number", mainSet ? "0" : nullptr, "101", false, "1"},
           kExSsiLive[lightType == 6]);
  return 0;
}

int CT_iWriteExAlexaSet(CT_Tool& t, const std::string& section) {
  writeSet(t, section, {kAlexa, nullptr, nullptr, "101", false, "1"}, kExAlexa[spectraIII(t)]);
  return 0;
}

int CT_iWriteEmArcLampSet(CT_Tool& t, const std::string& section) {
  writeSet(t, section, named(kFourDyes), kEmArc);
  return 0;
}

int CT_iWriteEmLiveWheelSet(CT_Tool& t, const std::string& section) {
  writeSet(t, section, named(kLiveCell), kEmLiveWheel);
  return 0;
}

int CT_iWriteEmLiveWheelExtraSets(CT_Tool& t, int firstSet) {
  // Emission extras sit on motor "3" and carry no light source.
  writeSet(t, CT_sExtraEmSet(firstSet), {kExtraA, "Motor Number", "3", nullptr, false, nullptr}, kEmExtraA);
  writeSet(t, CT_sExtraEmSet(firstSet + 1), {kExtraB, "Motor Number", "3", nullptr, false, nullptr}, kEmExtraB);
  return 0;
}

// Example: Alexa with wheel type 4 gives the five-filter kEmSsiFixedAlexa; Alexa with wheel type 5
// fails the first test and gets kEmSsiFixed with the wheel-5 positions.
int CT_iWriteEmSsiFixedSet(CT_Tool& t, const std::string& section, bool mainSet, bool alexa) {
  int wheel = t.st.emissionWheelType;
  // A copy, so replacing positions below leaves the shared constant unchanged.
  FilterTable table = kEmSsiFixed;
  if (alexa && (wheel == 3 || wheel == 4)) table = kEmSsiFixedAlexa;
  else if (wheel == 5) table.positions = kEmSsiFixedPositionsIx71;
  writeSet(t, section, named(mainSet ? kFourDyes : "Fixed"), table);
  return 0;
}

int CT_iWriteEmSsiLiveSet(CT_Tool& t, const std::string& section, int emissionWheelType, bool highSpeed) {
  FilterTable table = kEmSsiLive;
  // Wheel type 5 with high speed takes the eight-filter table whole; other combinations adjust a
  // copy of kEmSsiLive.
  if (emissionWheelType == 5 && highSpeed) {
    table = kEmSsiLiveIx71HighSpeed;
  } else {
    // The count grows to 8 over the same nine listed names, positions unchanged unless wheel type
    // 5 also applies.
    if (highSpeed) table.count = "8";
    if (emissionWheelType == 5) table.positions = kEmSsiLivePositionsIx71;
  }
  writeSet(t, section, named(kLiveCell), table);
  return 0;
}

int CT_iWriteEmAlexaSet(CT_Tool& t, const std::string& section, bool highSpeed) {
  const FilterTable* table = &kEmAlexa;
  // Only wheel type 5 looks at highSpeed; every other wheel type writes kEmAlexa.
  if (t.st.emissionWheelType == 5) table = highSpeed ? &kEmAlexaIx71HighSpeed : &kEmAlexaIx71;
  writeSet(t, section, named(kAlexa), *table);
  return 0;
}

int CT_iWriteEpArcLampSet(CT_Tool& t, const std::string& section, bool fixedName) {
  // fixedName is set by writePlace when the multiplex hardware is fitted; the eyepiece arc set is
  // always on MIC ID "0".
  writeSet(t, section, eyepiece(fixedName ? "Fixed" : kFourDyes, "0"), kEpArc);
  return 0;
}

int CT_iWriteEpLiveWheelSet(CT_Tool& t, const std::string& section) {
  writeSet(t, section, eyepiece(kLiveCell, "1"), kEpLiveWheel);
  return 0;
}

int CT_iWriteEpLiveWheelExtraSets(CT_Tool& t, int firstSet) {
  // Both extras write the full live-cell eyepiece table; only the set name differs.
  writeSet(t, CT_sExtraEpSet(firstSet), eyepiece(kExtraA, "1"), kEpLiveWheel);
  writeSet(t, CT_sExtraEpSet(firstSet + 1), eyepiece(kExtraB, "1"), kEpLiveWheel);
  return 0;
}

int CT_iWriteEpSsiFixedSet(CT_Tool& t, const std::string& section, bool mainSet, int eyepieceMotorType) {
  const char* name = mainSet ? kFourDyes : "Fixed";
  // The seven-position sensor uses MIC ID "5"; other eyepiece motors use "3".
  if (eyepieceMotorType == kSevenPositionSensor) writeSet(t, section, eyepiece(name, "5"), kEpSsiFixedSeven);
  else writeSet(t, section, eyepiece(name, "3"), kEpSsiFixed);
  return 0;
}

int CT_iWriteEpSsiLiveSet(CT_Tool& t, const std::string& section, int eyepieceMotorType) {
  // Unlike the fixed-cell and Alexa sets, the ordinary live-cell eyepiece set uses MIC ID "4".
  if (eyepieceMotorType == kSevenPositionSensor) writeSet(t, section, eyepiece(kLiveCell, "5"), kEpSsiLiveSeven);
  else writeSet(t, section, eyepiece(kLiveCell, "4"), kEpSsiLive);
  return 0;
}

int CT_iWriteEpAlexaSet(CT_Tool& t, const std::string& section, int eyepieceMotorType) {
  if (eyepieceMotorType == kSevenPositionSensor) writeSet(t, section, eyepiece(kAlexa, "5"), kEpAlexaSeven);
  else writeSet(t, section, eyepiece(kAlexa, "3"), kEpAlexa);
  return 0;
}

int CT_iWriteNdFilterTable(CT_Tool& t, bool arcLamp) {
  // The filter count comes from the state, while the names, values and positions always list ten
  // filters.
  const std::string count = std::to_string(t.st.ndFilterCount);
  // The arc-lamp table ends at 0.1% (value 3.000) where the other has 5% and 2%; positions run 5
  // down to 0, then 6 to 9 for the blocking filters.
  CT_vWriteKeys(
      t.ini(), "Neutral Density Filter Wheel",
      {{"Number of Filters", count.c_str(), CT_kDecided},
       {"Filter Names",
        arcLamp ? "   100%  50%   32%   10%   1%    0.1%  BLOCK  BLOCK7 BLOCK8 BLOCK9"
                : "   100%  50%   32%   10%   5%    2%    BLOCK  BLOCK7 BLOCK8 BLOCK9",
        CT_kDecided},
       {"Filter Values 1",
        arcLamp ? "0.000 0.300 0.500 1.000 2.000 3.000 4.000  4.000  4.000  4.000"
                : "0.000 0.300 0.500 1.000 1.300 1.700 4.000  4.000  4.000  4.000",
        CT_kDecided},
       {"Filter Values 2", "0.00  0.000 0.000 0.000 0.000 0.000 0.000  0.000  0.000  0.000", CT_kDecided},
       {"Filter Values 3", CT_kRemove},
       {"Filter Pos", "     5.00  4.00  3.00  2.00  1.00  0.00  6.00   7.00   8.00   9.00", CT_kDecided}},
      false);
  return 0;
}

namespace {

// What one place of the layout (the wheels' own sections, or the extra sets of one number)
// holds; the multiplex extras take two numbers.
enum class SetKind { kArcLamp, kLiveWheel, kSsiFixed, kSsiLive, kAlexa, kMultiplexExtras };

// Number n writes the sections built from n; a multiplex-extras place also writes number n + 1.
struct Place {
  int number;  // 0: the wheels' own sections
  SetKind kind;
};

// Filled from the operator's answers in CT_iConfigureFilterSets and read by layout and writePlace.
struct Options {
  bool alexa = false;
  bool liveCellWheels = false;
  bool highSpeed = false;
};

// Example: source 200 with ssiType 3 and the Alexa option gives arc lamp at 0, fixed-cell at 1,
// live-cell at 2 and Alexa at 3.
std::vector<Place> layout(const CT_State& st, const Options& o) {
  bool liveCellEngine = st.ssiType == 1 || st.ssiType == 4;
  bool sevenChannel = st.ssiType == 3 || st.ssiType == 6;
  // Every branch below pushes at least one place, so places.back() further down always has an
  // element.
  std::vector<Place> places;
  if (st.illuminationSource == 101) {
    places.push_back({0, liveCellEngine ? SetKind::kSsiLive : SetKind::kSsiFixed});
    if (sevenChannel) places.push_back({1, SetKind::kSsiLive});
  } else if (st.illuminationSource == 200) {
    places.push_back({0, SetKind::kArcLamp});
    places.push_back({1, liveCellEngine ? SetKind::kSsiLive : SetKind::kSsiFixed});
    if (sevenChannel) places.push_back({2, SetKind::kSsiLive});
  } else {
    places.push_back({0, SetKind::kArcLamp});
    if (o.liveCellWheels) places.push_back({1, SetKind::kLiveWheel});
    if (st.multiplex) places.push_back({2, SetKind::kMultiplexExtras});
  }
  // The Alexa sets follow the built-in ones.
  if (o.alexa) places.push_back({places.back().number + 1, SetKind::kAlexa});
  return places;
}

// Place 0 writes the wheels' own sections; any other number writes the three extra sections of
// that number.
void writePlace(CT_Tool& t, const Place& p, const Options& o) {
  const CT_State& st = t.st;
  bool main = p.number == 0;
  std::string ex = main ? kExWheel : CT_sExtraExSet(p.number);
  std::string em = main ? kEmWheel : CT_sExtraEmSet(p.number);
  std::string ep = main ? kEpWheel : CT_sExtraEpSet(p.number);
  // Each kind writes its excitation, emission and eyepiece sets, in that order.
  switch (p.kind) {
    case SetKind::kArcLamp:
      CT_iWriteExArcLampSet(t, ex);
      CT_iWriteEmArcLampSet(t, em);
      CT_iWriteEpArcLampSet(t, ep, st.multiplex != 0);
      break;
    case SetKind::kLiveWheel:
      CT_iWriteExLiveWheelSet(t, ex);
      CT_iWriteEmLiveWheelSet(t, em);
      CT_iWriteEpLiveWheelSet(t, ep);
      break;
    case SetKind::kSsiFixed:
      CT_iWriteExSsiFixedSet(t, ex, main);
      CT_iWriteEmSsiFixedSet(t, em, main, o.alexa);
      CT_iWriteEpSsiFixedSet(t, ep, main, st.eyepieceMotorType);
      break;
    case SetKind::kSsiLive:
      CT_iWriteExSsiLiveSet(t, ex, main, st.ssiType);
      CT_iWriteEmSsiLiveSet(t, em, st.emissionWheelType, o.highSpeed);
      CT_iWriteEpSsiLiveSet(t, ep, st.eyepieceMotorType);
      break;
    case SetKind::kAlexa:
      CT_iWriteExAlexaSet(t, ex);
      CT_iWriteEmAlexaSet(t, em, o.highSpeed);
      CT_iWriteEpAlexaSet(t, ep, st.eyepieceMotorType);
      break;
    case SetKind::kMultiplexExtras:
      CT_iWriteExLiveWheelExtraSets(t, p.number);
      CT_iWriteEmLiveWheelExtraSets(t, p.number);
      CT_iWriteEpLiveWheelExtraSets(t, p.number);
      break;
  }
}

// Prints the question before reading the answer through CT_bAskYes.
bool askYes(CT_Tool& t, const char* question) {
  t.con.print("%s", question);
  return CT_bAskYes(t.con);
}

}  // namespace

int CT_iConfigureFilterSets(CT_Tool& t) {
  const CT_State& st = t.st;
  const char* ini = t.ini();
  Options o;
  // sets counts the built-in sets including the wheels' own, so the number of extra sets is sets -
  // 1.
  int sets = st.ssiFilterSetCount;
  // The Alexa question is asked only for ssiType 2, 3, 5 and 6, the same group the layout gives an
  // Alexa place to.
  if (st.ssiType == 2 || st.ssiType == 3 || st.ssiType == 5 || st.ssiType == 6) {
    o.alexa = askYes(t, "\nShould the Alexa filter set option be configured? (y/n) [n]: ");
    if (o.alexa) ++sets;
  }
  if (st.illuminationSource == 100) {
    if (st.multiplex) {
      // With the multiplex hardware the total is fixed at 4, replacing any count built above,
      // including the Alexa increment.
      sets = 4;
      o.liveCellWheels = true;
    } else if (askYes(t, "\nAre live cell filter wheels available? (y/n) [n]: ")) {
      ++sets;
      o.liveCellWheels = true;
    }
  }

  // If the key is missing the fallback -1 is below sets - 1 whenever sets is at least 1, so the
  // built-in count is used.
  int extra = CT_iReadInt(ini, kWheels, "Number of Extra EX Filter Sets", -1);
  // Example: sets 2 and a file count of 3 asks the question; Enter keeps 3, "n" gives 1.
  if (extra > sets - 1) {
    // The file holds sets beyond the built-in ones: the user's, which Enter keeps; "n" drops
    // them.
    t.con.print("\nIs an extra user filter wheel set present? (y/n) [y]: ");
    std::string answer;
    int unused = 0;
    CT_iGetSelection(t.con, answer, 0, 0, 0, &unused);
    // An empty answer keeps the count read from the file; only a non-empty answer that CT_bIsYes
    // rejects resets it.
    if (!answer.empty() && !CT_bIsYes(answer)) extra = sets - 1;
  } else {
    extra = sets - 1;
  }
  // Counts of 4 or more are cut to 3 with a message; smaller counts, including any negative ones,
  // pass unchanged.
  if (extra >= 4) {
    t.con.print("ERROR: Too many filter sets configured using maximum!\n");
    extra = 3;
  }
  // All three wheels get the same number of extra sets, written before the overwrite question so
  // they stand even if the tables are kept.
  for (const char* key :
       {"Number of Extra EX Filter Sets", "Number of Extra EM Filter Sets", "Number of Extra EP Filter Sets"})
    CT_iWriteDecidedInt(ini, kWheels, key, extra);

  // Declining leaves every filter table and the neutral-density table as they are in the file.
  if (!askYes(t, "\nOverwrite the current filter information tables? (y/n) [n]: ")) return 0;
  // The high-speed question is asked only for ssiType 1, 3, 4 and 6.
  if (st.ssiType == 1 || st.ssiType == 3 || st.ssiType == 4 || st.ssiType == 6)
    o.highSpeed = askYes(t, "\nShould the live cell high speed option be configured? (y/n) [n]: ");

  // Sources 101 and 200 get the non-arc neutral-density table; every other source gets the
  // arc-lamp one.
  bool lightEngine = st.illuminationSource == 101 || st.illuminationSource == 200;
  CT_iWriteNdFilterTable(t, !lightEngine);
  // Places are written in layout order, so a later place writing the same section overwrites an
  // earlier one.
  for (const Place& p : layout(st, o)) writePlace(t, p, o);
  return 0;
}
