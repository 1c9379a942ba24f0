/*
 * Runs the whole configuration tool in-process for the layout tests and holds the instrument
 * layouts they share. ToolRun builds a temporary software folder with the given INI and an empty
 * PVCAM.INI, sends the config library's error prints to a sink, and runs the tool's main on that
 * folder through a console over string streams. The tool's input is an Answers buffer that reads
 * the tool's own output stream to choose each reply, so out must exist before answers, and in
 * before con, as the member order provides. The config library's cache and error print are
 * process-wide: the constructor sets both and the destructor resets them for the next run.
 */
#include "tests/configtool/demo_layouts.h"

#include <cstdlib>

#include "common/cfg.h"
#include "configtool/qvc_tool.h"

namespace qvctest {

namespace fs = std::filesystem;

// Called when the current answer line is used up. A refill takes the output written since the
// previous refill, from seen_ to the end, and uses the answer of the first pair, in list order,
// whose question text occurs in that slice; with no match the line is Enter. For example, if the
// slice holds Camera 3 Type followed by its menu and the pairs hold Camera 3 Type with 11, the
// line becomes 11 and a newline; the next refill looks only past this point, so that question gets
// 11 again only if it is printed again.
Answers::int_type Answers::underflow() {
  // Characters of the current line are still unread: the next one is handed back without being
  // consumed, as underflow must.
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Each refill supplies one answered line, so the refill after the 1000th reports end of input;
  // seen_ is not moved in that case.
  if (++lines_ > kLimit) return traits_type::eof();
  const std::string text = out_.str();
  // std::min keeps substr from throwing if the output text is ever shorter than the part already
  // seen.
  const std::string asked = text.substr(std::min(seen_, text.size()));
  seen_ = text.size();
  // The line is held in a member because the get area points into it until the next refill.
  line_ = "\n";
  // The first match wins, so pair order decides when one slice holds several questions.
  for (const auto& [question, answer] : byQuestion_)
    if (asked.find(question) != std::string::npos) {
      line_ = answer + "\n";
      break;
    }
  // The whole answer, newline included, becomes the readable area, which the reader then takes
  // character by character.
  setg(line_.data(), line_.data(), line_.data() + line_.size());
  return traits_type::to_int_type(*gptr());
}

namespace {

// Handed to CFG_vSetErrorPrint so the config library's error messages go nowhere during a run.
void dropErrorPrint(const char*) {}

// Puts the confirmation pair first so it wins over any other pair whose question appears in the
// same slice; the by-value parameter is changed and returned.
QuestionAnswers confirmedFirst(QuestionAnswers byQuestion) {
  byQuestion.insert(byQuestion.begin(), {"Are you sure that you want to continue", "y"});
  return byQuestion;
}

}  // namespace

// Members are built in declaration order: answers keeps a reference to out and reads it on every
// refill, in reads from answers, and con uses in, out and err.
ToolRun::ToolRun(const std::string& ini, QuestionAnswers byQuestion, const fs::path& base)
    : dir("rk200_qv-test-", base), answers(out, confirmedFirst(std::move(byQuestion))), in(&answers),
      con(in, out, err) {
  CFG_vSetErrorPrint(dropErrorPrint);
  // Clears the config library's cache before the files are written, so the run starts with none.
  CFG_vDropCache();
  dir.write("rk200_qv/config/rk200_qv.ini", ini);
  // Each run starts with PVCAM.INI present but empty.
  dir.write("rk200_qv/bin/PVCAM.INI", "");
}

// Undoes the constructor's process-wide settings: the cache is dropped again and the error print
// cleared.
ToolRun::~ToolRun() {
  CFG_vDropCache();
  CFG_vSetErrorPrint(nullptr);
}

// Runs the tool's main with -d and the temporary folder; the tool reads answers and writes to out
// and err through con, and its return value is passed back unchanged.
int ToolRun::run() { return CT_iMain({"-d", dir.str()}, con); }

// value gives the text <missing> for an absent key, which becomes preset; any other text goes
// through atoi, so 1312.5 reads as 1312 and a non-number as 0.
int ToolRun::number(const char* section, const char* key, int preset) const {
  std::string v = value(section, key);
  return v == "<missing>" ? preset : atoi(v.c_str());
}

// Keeps the last 3000 characters: a 5000-character output yields the characters from position 2000
// on, and a shorter one is returned whole.
std::string ToolRun::outTail() const {
  const std::string text = out.str();
  return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

// Reads the demo INI from the source tree, so every layout starts from the same file.
std::string demoIni() { return rktest::readFile(fs::path(RK_SOURCE_DIR) / "demo/config/rk200_qv.ini"); }

// Edits apply in order, each to the text the earlier ones left, and only to the first match: in
// laser_chassis_2_with_two_lasers the chassis edit rewrites Chassis Type = 3 together with its
// following lasers line, then the two laser type edits follow. A missing text fails the test, but
// the remaining edits still run.
std::string edited(std::string ini, const QuestionAnswers& edits) {
  for (const auto& [from, to] : edits) {
    size_t at = ini.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) ini.replace(at, from.size(), to);
  }
  return ini;
}

namespace {

// The question and answer used by overwritten_filter_tables.
constexpr const char* kYes = "y";
constexpr const char* kOverwrite = "Overwrite the current filter information tables?";

}  // namespace

// Built once on the first call and then shared by reference with every caller. Each layout gives
// its edits of the demo INI, the answers keyed by question text, the keys the written file must
// hold, the keys that must read as before the run, the texts the run must print, and
// startController.
const std::vector<Layout>& demoLayouts() {
  // Among the layouts that keep the demo's chassis model 4 and write an emission shutter channel,
  // each expects 2, while mic_model_2 and mic_model_3_with_laser_chassis_2 expect 3.
  // unasked_settings_kept changes only values no question asks about, each inside a text long
  // enough for edited to find just once; changed_types_get_their_defaults changes the same camera
  // Offset and X motor Home Position Offset but then answers a new Camera 3 type and stage type,
  // so those values go back to 50 and 1250.
  static const std::vector<Layout> layouts = {
      // The PWX chassis' shutter takes the IO board's channel 2, the emission shutter's: with
      // the lamp's shutter on channel 1 no channel is left for the emission shutter.
      Layout{"laser_chassis_2_with_two_lasers",
             {{"Chassis Type = 3\nNumber Of Lasers = 2", "Chassis Type = 2\nNumber Of Lasers = 2"},
              {"[Laser 1]\nType = 7", "[Laser 1]\nType = 2"},
              {"[Laser 2]\nType = 9", "[Laser 2]\nType = 4"}},
             {},
             {{"Illumination Shutter 4", "Shutter Name", "LASER"},
              {"Illumination Shutter 4", "Channel", "2"},
              {"Shutter Configuration", "Number of Emission Shutters", "0"},
              {"Emission Shutter 1", "Channel", nullptr}},
             {},
             {"[Emission Shutter 1] cannot have shutter channel 2 of the IO board ([Illumination Shutter 4] uses "
              "it) and no other is free: it is left out.\n"},
             false},
      Layout{"laser_chassis_3_with_one_laser",
             {{"Number Of Lasers = 2", "Number Of Lasers = 1"}},
             {},
             {{"Laser Configuration", "Number Of Lasers", "1"}, {"Emission Shutter 1", "Channel", "2"}},
             {{"Laser 1", "Type"}, {"Emission Shutter 1", "Open Time"}},
             {},
             false},
      // A stored channel the board lacks: the board's free one, not the lamp shutter's.
      Layout{"emission_shutter_stored_on_channel_3",
             {{"Shutter Name = EM\nChannel = 2", "Shutter Name = EM\nChannel = 3"}},
             {},
             {{"Emission Shutter 1", "Channel", "2"}},
             {},
             {},
             false},
      // Lamp 2's power output 14 drives the mirror turret: lamp 2 takes a free one.
      Layout{"two_lamps_beside_the_mirror_turret",
             {{"Number of Lamps = 1", "Number of Lamps = 2"}},
             {},
             {{"Microscope Configuration", "Number of Lamps", "2"},
              {"Lamp 1", "Tavimor Channel", "13"},
              {"Lamp 2", "Tavimor Channel", "15"},
              {"Mirror Turret Motor", "Motor Number", "14"}},
             {},
             {"[Lamp 2] cannot have power output 14 of the stage motor controller ([Mirror Turret Motor] uses "
              "it): it takes 15 instead.\n"},
             true},
      Layout{"one_lamp_and_no_mirror_turret_motor",
             {{"Motor Number = 14\nSteps per Revolution = 6", "Motor Number = 0\nSteps per Revolution = 6"}},
             {{"Mirror Turret Type", "0"}},
             {{"Lamp 1", "Tavimor Channel", "13"}, {"Mirror Turret Motor", "Motor Number", "0"}},
             {{"Mirror Turret Motor", "Mirror2"}},
             {},
             false},
      // The TIRF path's motors around the lens changer (10), the lamp (13) and the turret (14).
      Layout{"light_path_tirf_with_pk",
             {},
             {{"Laser Source Path Type", "4"}},
             {{"Fluorescence Illuminator", "Type", "4"},
              {"Tirf Motor", "Motor Number", "11"},
              {"Tirf Z Motor", "Motor Number", "15"},
              {"Tirf Half Wave 1 Motor", "Motor Number", "12"},
              {"Tirf Half Wave 2 Motor", "Motor Number", "0"},
              {"Lens Motor", "Motor Number", "10"},
              {"Illumination Shutter 5", "Shutter Name", "PK"},
              {"Illumination Shutter 5", "Channel", "2"}},
             {},
             {},
             false},
      Layout{"light_path_tirf_only",
             {},
             {{"Laser Source Path Type", "3"}},
             {{"Fluorescence Illuminator", "Type", "3"},
              {"Tirf Motor", "Motor Number", "11"},
              {"Tirf Z Motor", "Motor Number", "15"},
              {"Emission Shutter 1", "Channel", "2"}},
             {},
             {},
             false},
      // The parallel MIC: no source question (an arc lamp), the shutters on the MIC, and the
      // stored extra filter sets kept by Enter although fewer built-in sets are fitted.
      Layout{"mic_model_2",
             {{"Chassis Model = 4", "Chassis Model = 2"}},
             {},
             {{"Illumination Shutter 1", "Controller Type", "1"},
              {"Illumination Shutter 2", "Shutter Name", "TRANS"},
              {"Illumination Shutter 2", "Channel", "2"},
              {"Emission Shutter 1", "Channel", "3"},
              {"Emission Shutter 1", "Controller Type", "1"},
              {"Filter Wheel Configuration", "Number of Extra EX Filter Sets", "2"},
              {"Filter Wheel Configuration", "Number of Extra EM Filter Sets", "2"}},
             {{"Extra Excitation Filter Set 2", "Filter Names"}},
             {},
             false},
      Layout{"mic_model_3_with_laser_chassis_2",
             {{"Chassis Model = 4", "Chassis Model = 3"},
              {"Chassis Type = 3\nNumber Of Lasers = 2", "Chassis Type = 2\nNumber Of Lasers = 1"},
              {"[Laser 1]\nType = 7", "[Laser 1]\nType = 2"}},
             {},
             {{"Illumination Shutter 4", "Shutter Name", "LASER"},
              {"Illumination Shutter 4", "Channel", "4"},
              {"Emission Shutter 1", "Channel", "3"}},
             {},
             {},
             false},
      Layout{"mic_model_1",
             {{"Chassis Model = 4", "Chassis Model = 1"}},
             {},
             {{"MIC", "Chassis Model", "1"}, {"Emission Shutter 1", "Controller Type", "1"}},
             {},
             {},
             false},
      // The emulator's channels are names only: the stage on 7, 8 and 1 beside the illuminator's
      // 7 and 8, as the motor system gives them.
      Layout{"emulated_motor_system",
             {{"Tavimor System = 103", "Tavimor System = 0"}},
             {},
             {{"X Axis Motor", "Motor Number", "7"},
              {"Field Stop Motor", "Motor Number", "7"},
              {"Kohler Critical Motor", "Motor Number", "8"},
              {"Lamp 1", "Tavimor Channel", "13"}},
             {},
             {},
             false},
      // The overwritten tables replace the old ones whole: no third values of the old table.
      Layout{"overwritten_filter_tables",
             {},
             {{kOverwrite, kYes}},
             {{"Neutral Density Filter Wheel", "Filter Values 3", nullptr},
              {"Neutral Density Filter Wheel", "Number of Filters", "6"},
              {"Excitation Filter Wheel", "Filter Values 3", nullptr},
              {"Emission Filter Wheel", "Filter Values 3", nullptr},
              {"Extra Emission Filter Set 2", "Filter Values 3", nullptr},
              {"Excitation Filter Wheel", "Filter Set Name", "DAPI-FITC-TRITC-Cy5"}},
             {{"Excitation Filter Wheel", "Stepping Current"}, {"Emission Filter Wheel", "Velocity Table"}},
             {},
             true},
      // Settings no question asks about stay while the devices do: the camera, the stage, the
      // wheels, the lasers, the IO board, the shutters and the illuminator's motors.
      Layout{"unasked_settings_kept",
             {{"Camera Type = 15\nOffset = 50\nBinning Method = HW\nTemperature = -25.00",
               "Camera Type = 15\nOffset = 100\nBinning Method = SW\nTemperature = -15.00"},
              {"Power Change Delay = 3.0", "Power Change Delay = 2.5"},
              {"Minimum Power (pct) = 10.0\nMaximum Power (pct) = 100.0\nPower Change Delay = 3.0",
               "Minimum Power (pct) = 12.0\nMaximum Power (pct) = 100.0\nPower Change Delay = 7.5"},
              {"Minimum Intensity = 30", "Minimum Intensity = 40"},
              {"Open Time = 5", "Open Time = 12"},
              {"Light Source Type = 110\nShutter Control Type = 2\nOpen Time = 25\nClose Time = 25",
               "Light Source Type = 110\nShutter Control Type = 2\nOpen Time = 25\nClose Time = 17"},
              {"Maximum Position = 0\nHoming Move = 150", "Maximum Position = -1\nHoming Move = 150"},
              {"Homing Move = 120\nHoming Position = 3", "Homing Move = 120\nHoming Position = 4"},
              {"Delay = 3000", "Delay = 2500"},
              {"Minimum Position = -12500\nMaximum Position = 12500\nHome Position Offset = 1250\n"
               "Initialization Direction = -1",
               "Minimum Position = -11000\nMaximum Position = 11000\nHome Position Offset = 1312.5\n"
               "Initialization Direction = -1"},
              {"Velocity Table = 2000 0 0 0", "Velocity Table = 1800 0 0 0"},
              {"Stepping Current = 0.9\nHolding Current = 0.5\nLMC Value = 0\nMin Limit Switch = 1\nMax Limit "
               "Switch = 0\nExtended Backporch Distance = 0\nFull Travel = 6\nMaximum Position = 6\nMinimum "
               "Position = 0\nInitialization Direction = -1\nNumber of Filters = 3",
               "Stepping Current = 0.7\nHolding Current = 0.5\nLMC Value = 0\nMin Limit Switch = 1\nMax Limit "
               "Switch = 0\nExtended Backporch Distance = 0\nFull Travel = 6\nMaximum Position = 6\nMinimum "
               "Position = 0\nInitialization Direction = -1\nNumber of Filters = 3"}},
             {},
             {},
             {{"Camera 3", "Offset"},
              {"Camera 3", "Binning Method"},
              {"Camera 3", "Temperature"},
              {"Laser 1", "Power Change Delay"},
              {"Laser 2", "Power Change Delay"},
              {"Laser 2", "Minimum Power (pct)"},
              {"MIC", "Minimum Intensity"},
              {"Illumination Shutter 1", "Open Time"},
              {"Emission Shutter 1", "Close Time"},
              {"Field Stop Motor", "Maximum Position"},
              {"Kohler Critical Motor", "Homing Position"},
              {"Beam Concentrator", "Delay"},
              {"X Axis Motor", "Home Position Offset"},
              {"X Axis Motor", "Minimum Position"},
              {"X Axis Motor", "Maximum Position"},
              {"X Axis Motor", "Velocity Table"},
              {"Neutral Density Filter Wheel", "Stepping Current"}},
             {},
             false},
      // A new camera type and a new stage type bring their defaults.
      Layout{"changed_types_get_their_defaults",
             {{"Camera Type = 15\nOffset = 50", "Camera Type = 15\nOffset = 100"},
              {"Home Position Offset = 1250\nInitialization Direction = -1",
               "Home Position Offset = 1312.5\nInitialization Direction = -1"}},
             {{"Camera 3 Type", "11"}, {"Stage Types", "7"}},
             {{"Camera 3", "Camera Type", "11"},
              {"Camera 3", "Offset", "50"},
              {"Camera 3", "Temperature", "-30.00"},
              {"Stage Configuration", "Stage Type", "7"},
              {"X Axis Motor", "Home Position Offset", "1250"},
              {"Y Axis Motor", "Full Travel", "50000"}},
             {},
             {},
             false}
  };
  return layouts;
}

}  // namespace qvctest
