// The exports of libtm32usb.so against the simulated stage motor controller in qvsim: the
// bytes each call sends as the controller receives them, its result and its value. Each
// test that opens the library waits out the controller's 4 s start-up pause once.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "stagelib/tm32usb.h"
#include "tests/support/stage_sim.h"
#include "tests/support/fresh_process.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Strings = std::vector<std::string>;

// The exact line the library writes to standard error when an exchange with the controller fails.
// Rows that expect it compare the whole captured output, so one extra or missing line fails the
// row.
const char kCommError[] = "T3USB: error during device communication.\n";
// Preloaded into every out-parameter so a row can tell whether the call wrote it. Through text it
// prints as "-7", which is why refused reads expect "-7" as their value.
constexpr int kUntouched = -7;

// Formats with %g, so the expected values use its short forms. For example, 100.75 gives "100.75",
// 5000.0 gives "5000", 1e6 gives "1e+06" and 1e-38 stays "1e-38".
std::string text(double v) {
  char out[64];
  snprintf(out, sizeof out, "%g", v);
  return out;
}

// A call's result and the value it stored ("" when it stores none).
struct Out {
  // The call's own return code, compared with Row::result or Call::failure.
  int result;
  // The out-parameter as text, or a description of a record, log or pointer. It is "" for calls
  // that store nothing, so it matches rows whose value is "".
  std::string value;
};

// Wraps calls that only return a code. The empty value lets those rows write "" as their expected
// value.
Out result(int r) { return {r, ""}; }
// The double starts at kUntouched, so a call that fails before storing leaves "-7". For example,
// read_position_refused expects result -1 and value "-7".
Out readReal(int (*fn)(int, double*), int channel) {
  double v = kUntouched;
  int r = fn(channel, &v);
  return {r, text(v)};
}
// Same as readReal for int outputs. A library sentinel such as 0xffff shows up as "65535", as in
// encoder_measurement_running.
Out readInt(int (*fn)(int, int*), int channel) {
  int v = kUntouched;
  int r = fn(channel, &v);
  return {r, text(v)};
}
// Always reads channel 3. The word is shown in hex so set bits can be read off, e.g. busy plus
// setbits 0x400 gives "0x401". A word still equal to kUntouched is shown as "untouched", which
// every failing status row expects.
Out readStatus() {
  int word = kUntouched;
  int r = tm_read_status(3, &word);
  char hex[16];
  snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(word));
  return {r, word == kUntouched ? "untouched" : hex};
}
// The index is the second argument. The rows expect it in front of the comma:
// readRamp(tm_read_accel, 2, 3) sends "RA3,2".
Out readRamp(int (*fn)(int, int, double*), int channel, int index) {
  double v = kUntouched;
  int r = fn(channel, index, &v);
  return {r, text(v)};
}
// Ten bytes preset to "untouched", which is nine letters plus the terminator. After the 12-letter
// units are written, long_units_cut expects only the nine that fit, "ABCDEFGHI".
Out readUnits() {
  char units[10] = "untouched";
  int r = tm_read_units(3, units);
  return {r, units};
}
// A null pointer becomes result -1 and "(null)", anything else result 0 and the text. This is how
// get_units_refused distinguishes a refused read from an empty one.
Out getUnits() {
  char* units = tm_get_units(3);
  return {units ? 0 : -1, units ? units : "(null)"};
}
// The reply starts null, so "(null)" means the library left it null. Every rejected or refused
// command row expects that.
Out sendCommand(const char* text) {
  char* reply = nullptr;
  int r = tm_send_command(text, &reply);
  return {r, reply ? reply : "(null)"};
}
// Position and gain are preloaded with -7 so the rows can show they were overwritten.
// record_position_refused expects 0 for both, so the library clears the record when it stops
// early. The rows expect position 100 for a stored 100.75 and -99 for a reply of -99.9, so only
// the whole part of the position reaches the record.
Out readRecord(int channel) {
  TmCnfgData d{};
  d.channel = channel;
  d.position = d.gain = kUntouched;
  int r = tm_read_cnfgdata(&d);
  return {r, "channel=" + text(d.channel) + " parked=" + text(d.parked) + " position=" + text(d.position) +
                 " units=" + text(d.unitsIndex) + " steps=" + text(d.stepsPerRev) +
                 " microsteps=" + text(d.microsteps) + " gain=" + text(d.gain) + " resolution=" + text(d.resolution) +
                 " reserved=" + text(d.reserved[0]) + "," + text(d.reserved[1])};
}
// One slot more than the capacity, all preset to -7, and the capacity passed in as the count.
// "beyond" reads the extra slot, and every log row expects it still at -7, so nothing is written
// past the capacity. With count 0, "last" prints 0 instead of indexing slot -1.
Out readLog(unsigned capacity) {
  std::vector<double> values(capacity + 1, kUntouched);
  unsigned count = capacity;
  int r = tm_read_rtlog(3, 1, values.data(), &count);
  return {r, "count=" + text(count) + " first=" + text(values[0]) + " last=" + text(count ? values[count - 1] : 0) +
                 " beyond=" + text(values[capacity])};
}

// The transcript lines of a loop over channels 1 to last, e.g. each("HOME", 4) gives "HOME,1\r"
// through "HOME,4\r". The "\\r" is a literal backslash and r, as the transcript writes it.
// home_all_refused passes 4 because a refusal on channel 4 ends the loop there.
Strings each(const std::string& word, int last = 15) {
  Strings out;
  for (int ch = 1; ch <= last; ++ch) out.push_back(word + "," + std::to_string(ch) + "\\r");
  return out;
}

// The library's message for a channel it will not address. The count is 15 after a start-up and 0
// without one. The EPROM text is the version the library holds for that channel, e.g. "0.0000"
// when none was read.
std::string invalid(int channel, int count, const char* eprom) {
  return "Invalid stepper motor number: " + std::to_string(channel) + " (Max Channels=" + std::to_string(count) +
         ", EPROM " + eprom + ")\n";
}

// One call with its setup and everything it is expected to produce. Rows run in list order on one
// simulator and one open library.
struct Row {
  // Passed to SCOPED_TRACE so a failed expectation names the row.
  const char* name;
  Strings faults;  // device requests made first
  // Makes the call and turns its return and output into an Out.
  std::function<Out()> call;
  Strings sent;  // as the transcript writes them
  // Compared with Out::result.
  int result;
  // Compared with Out::value.
  std::string value;
  std::string err;  // the whole standard error output
};

// In order: later rows read what earlier ones wrote. Channel 3 unless a row says otherwise.
std::vector<Row> rows() {
  // Channel 16 is one past the 15 channels that start-up finds, and no version was read for it.
  // Rows that refuse it expect this message.
  const std::string beyond = invalid(16, 15, "0.0000");
  // Order matters because the simulator keeps what earlier rows wrote. write_position sets the
  // 100.75 that read_position and the record read back. The units row sets the "MM" that
  // read_units and get_units expect.
  return {
      // Motion and position.
      {"move_absolute", {}, [] { return result(tm_move_absolute(3, 1234.5)); }, {"MA,3,    1234.500\\r"}, 0, "", ""},
      {"move_relative", {}, [] { return result(tm_move_relative(3, -0.25)); }, {"MR,3,      -0.250\\r"}, 0, "", ""},
      {"move_without_channel_test", {}, [] { return result(tm_move_absolute(20, 1)); }, {"MA,20,       1.000\\r"}, -1, "", ""},
      {"stop_all", {}, [] { return result(tm_stop(-1)); }, {"S\\r"}, 0, "", ""},
      {"stop_one", {}, [] { return result(tm_stop(3)); }, {"S3\\r"}, 0, "", ""},
      {"stop_beyond", {}, [] { return result(tm_stop(16)); }, {}, -2, "", ""},
      {"stop_zero", {}, [] { return result(tm_stop(0)); }, {}, -2, "", ""},
      {"stop_negative", {}, [] { return result(tm_stop(-4)); }, {}, -2, "", ""},
      {"write_position", {}, [] { return result(tm_write_position(3, 100.75)); }, {"WP,3,100.750000\\r"}, 0, "", ""},
      {"read_position", {}, [] { return readReal(tm_read_position, 3); }, {"RP,3\\r"}, 0, "100.75", ""},
      {"get_position", {}, [] { return Out{0, text(tm_get_position(3))}; }, {"RP,3\\r"}, 0, "100.75", ""},
      {"get_position_refused", {"refuse RP"}, [] { return Out{0, text(tm_get_position(3))}; }, {"RP,3\\r"}, 0, "-1", ""},
      {"read_position_without_comma", {"nocomma RP 3"}, [] { return readReal(tm_read_position, 3); }, {"RP,3\\r"}, -2, "-7", ""},
      {"read_position_other_channel", {"echo RP 3 4"}, [] { return readReal(tm_read_position, 3); }, {"RP,3\\r"}, -3, "-7", ""},
      {"read_position_refused", {"refuse RP 3"}, [] { return readReal(tm_read_position, 3); }, {"RP,3\\r"}, -1, "-7", ""},
      {"read_position_unanswered", {"silence 1"}, [] { return readReal(tm_read_position, 3); }, {"RP,3\\r"}, -1, "-7", kCommError},
      {"send_command", {}, [] { return sendCommand("RP,3"); }, {"RP,3\\r"}, 0, "~3,100.750", ""},
      {"send_command_refused", {"refuse RP"}, [] { return sendCommand("RP,3"); }, {"RP,3\\r"}, -1, "(null)", ""},
      {"send_command_longest", {}, [] { return sendCommand(std::string(126, 'X').c_str()); }, {std::string(126, 'X') + "\\r"}, -1, "(null)", ""},
      {"send_command_too_long", {}, [] { return sendCommand(std::string(127, 'X').c_str()); }, {}, -1, "(null)",
       "tm_send_command: text longer than 126 characters.\n"},
      {"send_command_two_commands", {}, [] { return sendCommand("RP,3\rS"); }, {}, -1, "(null)", "tm_send_command: text holds a line break.\n"},
      {"send_command_line_feed", {}, [] { return sendCommand("S\n"); }, {}, -1, "(null)", "tm_send_command: text holds a line break.\n"},
      {"send_command_no_text", {}, [] { return sendCommand(nullptr); }, {}, -1, "(null)", "tm_send_command: no text given.\n"},
      {"motor_busy", {}, [] { return readInt(tm_get_motor_busy, 3); }, {"RBUSY,3\\r"}, 0, "0", ""},
      {"motor_busy_moving", {"busy 3 on"}, [] { return readInt(tm_get_motor_busy, 3); }, {"RBUSY,3\\r"}, 0, "1", ""},
      {"status", {"busy 3 on", "setbits 3 0x400"}, readStatus, {"RS,3\\r"}, 0, "0x401", ""},
      {"status_bits", {"setbits 3 0x806"}, readStatus, {"RS,3\\r"}, 0, "0x806", ""},
      {"status_other_channel", {"busy 3 on", "echo RS 3 4"}, readStatus, {"RS,3\\r"}, -3, "untouched",
       "tm_read_status: motor number mismatch (3 / ~4,1).\n"},
      {"status_not_hexadecimal", {"value RS 3 XYZ"}, readStatus, {"RS,3\\r"}, -2, "untouched",
       "tm_read_status: invalid status word (XYZ).\n"},
      {"status_partly_hexadecimal", {"value RS 3 40G"}, readStatus, {"RS,3\\r"}, -2, "untouched",
       "tm_read_status: invalid status word (40G).\n"},
      {"status_without_comma", {"nocomma RS 3"}, readStatus, {"RS,3\\r"}, -2, "untouched", ""},
      {"status_refused", {"refuse RS"}, readStatus, {"RS,3\\r"}, -1, "untouched", ""},
      {"dio", {"dio 3 5"}, [] { return readInt(tm_read_tavi_ii_dio, 3); }, {"RDIO,3\\r"}, 0, "5", ""},
      {"get_dio_refused", {"refuse RDIO"}, [] { return Out{0, text(tm_get_tavi_ii_dio(3))}; }, {"RDIO,3\\r"}, 0, "65535", ""},
      {"z8_register", {}, [] {
         // Starts at -7 so the expected "0" proves the library stored the register's value.
         int v = kUntouched;
         return Out{tm_read_z8_reg(3, 7, &v), text(v)};
       }, {"RREG,3,7\\r"}, 0, "0", ""},
      {"limit_switches", {}, [] { return result(tm_enable_limit_switches(3, 3)); }, {"WLIME,3,3\\r"}, 0, "", ""},
      {"power_not_an_output", {}, [] { return result(tm_write_power(10, 1.0)); }, {}, -1, "", ""},
      {"power_beyond", {}, [] { return result(tm_write_power(16, 1.0)); }, {}, -1, "", ""},
      {"power", {}, [] { return result(tm_write_power(11, 0.5)); }, {"PWR,11,0.5000\\r"}, 0, "", ""},
      {"shutter_mode", {}, [] { return result(tm_enable_shutter_mode(3, 4, 0.5)); }, {"SHUTE,3,2.00\\r"}, 0, "", ""},
      {"shutter_mode_off", {}, [] { return result(tm_disable_shutter_mode(3, 1)); }, {"SHUTD,3,1\\r"}, 0, "", ""},

      // Channel loops.
      {"home", {}, [] { return result(tm_home(3)); }, {"HOME,3\\r"}, 0, "", ""},
      {"home_zero", {}, [] { return result(tm_home(0)); }, {}, 0, "", ""},
      {"home_refused", {"refuse HOME 3"}, [] { return result(tm_home(3)); }, {"HOME,3\\r"}, -1, "", ""},
      {"home_unanswered", {"silence 1"}, [] { return result(tm_home(3)); }, {"HOME,3\\r"}, -1, "", kCommError},
      {"home_all", {}, [] { return result(tm_home(-1)); }, each("HOME"), 0, "", ""},
      {"home_all_refused", {"refuse HOME 4"}, [] { return result(tm_home(-1)); }, each("HOME", 4), -1, "", ""},
      {"home_all_unanswered", {"silence 1"}, [] { return result(tm_home(-1)); }, each("HOME"), -1, "", kCommError},
      {"reset", {}, [] { return result(tm_reset(3)); }, {"RES,3\\r"}, 0, "", ""},
      {"reset_all", {}, [] { return result(tm_reset(-1)); }, each("RES"), 0, "", ""},
      {"park", {}, [] { return result(tm_park(3)); }, {"P,3\\r"}, 0, "", ""},
      {"park_all", {}, [] { return result(tm_park(-1)); }, each("P"), 0, "", ""},
      {"park_all_refused", {"refuse P"}, [] { return result(tm_park(-1)); }, each("P"), -1, "", ""},
      {"unpark_invalid", {}, [] { return result(tm_unpark(0)); }, {}, -1, "", invalid(0, 15, "0.0000")},
      {"unpark", {}, [] { return result(tm_unpark(3)); }, {"U,3\\r"}, 0, "", ""},
      {"unpark_all", {}, [] { return result(tm_unpark(-1)); }, each("U"), 0, "", ""},

      // Ramps, currents and motor settings.
      {"accel", {}, [] { return result(tm_write_accel(2, 3, 1.5)); }, {"WA3,2,1.500000\\r"}, 0, "", ""},
      {"read_accel", {}, [] { return readRamp(tm_read_accel, 2, 3); }, {"RA3,2\\r"}, 0, "1.5", ""},
      {"vel", {}, [] { return result(tm_write_vel(3, 1, 5000)); }, {"WV1,3,5000.000000\\r"}, 0, "", ""},
      {"read_vel", {}, [] { return readRamp(tm_read_vel, 3, 1); }, {"RV1,3\\r"}, 0, "5000", ""},
      {"vel_refused", {}, [] { return result(tm_write_vel(3, 9, 1)); }, {"WV9,3,1.000000\\r"}, -1, "", ""},
      {"bvel", {}, [] { return result(tm_write_bvel(3, 250)); }, {"WB,3,250.000000\\r"}, 0, "", ""},
      {"read_bvel", {}, [] { return readReal(tm_read_bvel, 3); }, {"RB,3\\r"}, 0, "250", ""},
      {"read_bvel_invalid_channel", {}, [] { return readReal(tm_read_bvel, 16); }, {}, -1, "-7", beyond},
      {"stepping_current", {}, [] { return result(tm_write_stepping_current(3, 255)); }, {"WSCUR,3,2.460000\\r"}, 0, "", ""},
      {"read_stepping_current", {}, [] { return readInt(tm_read_stepping_current, 3); }, {"RSCUR,3\\r"}, 0, "255", ""},
      {"holding_current", {}, [] { return result(tm_write_holding_current2(3, 1.0)); }, {"WHCUR,3,1.000000\\r"}, 0, "", ""},
      {"read_holding_current", {}, [] { return readInt(tm_read_holding_current, 3); }, {"RHCUR,3\\r"}, 0, "104", ""},
      {"holding_current_int", {}, [] { return result(tm_write_holding_current(3, 51)); }, {"WHCUR,3,0.492000\\r"}, 0, "", ""},
      {"holding_current_no_channel_test", {}, [] { return result(tm_write_holding_current2(0, 1.0)); },
       {"WHCUR,0,1.000000\\r"}, -1, "", ""},
      {"microsteps_invalid", {}, [] { return result(tm_write_microsteps(3, 100)); }, {}, -2, "",
       "tm_write_microsteps: invalid number of microsteps (3/100)\n"},
      {"microsteps_invalid_channel", {}, [] { return result(tm_write_microsteps(16, 100)); }, {}, -1, "", beyond},
      {"microsteps", {}, [] { return result(tm_write_microsteps(3, 125)); }, {"WUSTP,3,125\\r"}, 0, "", ""},
      {"get_microsteps", {}, [] { return Out{0, text(tm_get_microsteps(3))}; }, {"RUSTP,3\\r"}, 0, "125", ""},
      {"motor_steps", {}, [] { return result(tm_write_motor_steps(3, 400)); }, {"WSTP,3,400\\r"}, 0, "", ""},
      {"get_motor_steps", {}, [] { return Out{0, text(tm_get_motor_steps(3))}; }, {"RSTP,3\\r"}, 0, "400", ""},
      {"determine_motor_steps", {}, [] { return readInt(tm_determine_motor_steps, 3); }, {"DSTP,3\\r"}, 0, "400", ""},
      {"encoder_counts", {}, [] { return result(tm_write_encoder_counts(3, 25)); }, {"WENCC,3,25\\r"}, 0, "", ""},
      {"get_encoder_counts", {}, [] { return Out{0, text(tm_get_encoder_counts(3))}; }, {"RENCC,3\\r"}, 0, "25", ""},
      {"get_encoder_counts_refused", {"refuse RENCC"}, [] { return Out{0, text(tm_get_encoder_counts(3))}; },
       {"RENCC,3\\r"}, 0, "65535", ""},
      {"determine_encoder_counts", {"counts 3 30"}, [] { return readInt(tm_determine_encoder_counts, 3); }, {"DENCC,3\\r"}, 0, "30", ""},
      {"determine_encoder_counts_invalid", {}, [] { return readInt(tm_determine_encoder_counts, 16); }, {}, -1, "0", beyond},
      {"encoder_measurement", {}, [] { return result(tm__determine_encoder_counts_nowait(3)); }, {"DENCCN,3\\r"}, 0, "", ""},
      {"encoder_measurement_running", {"value RENCCN 3 -1"}, [] { return readInt(tm__read_encoder_counts_nowait, 3); },
       {"RENCCN,3\\r"}, 0, "65535", ""},
      {"encoder_measurement_done", {"value RENCCN 3 21"}, [] { return readInt(tm__read_encoder_counts_nowait, 3); },
       {"RENCCN,3\\r"}, 0, "21", ""},
      {"encoder_on", {}, [] { return result(tm_enable_encoder(3, 5)); }, {"WENCE,3,ON\\r"}, 0, "", ""},
      {"encoder_off", {}, [] { return result(tm_enable_encoder(3, 0)); }, {"WENCE,3,OFF\\r"}, 0, "", ""},
      {"reset_encoder", {}, [] { return result(tm_reset_encoder(3)); }, {"RSTENC,3\\r"}, 0, "", ""},
      {"backporch", {}, [] { return result(tm_enable_backporch(3, 1)); }, {"WBPE,3,ON\\r"}, 0, "", ""},
      {"ext_backporch", {}, [] { return result(tm_enable_ext_backporch(3, 0)); }, {"WEBPE,3,OFF\\r"}, 0, "", ""},
      {"ext_backporch_distance", {}, [] { return result(tm_write_ext_backporch(3, 12)); }, {"WEBP,3,12\\r"}, 0, "", ""},
      {"lmc", {}, [] { return result(tm_write_lmc(3, 7)); }, {"WLM,3,7\\r"}, 0, "", ""},
      {"read_lmc", {}, [] { return readInt(tm_read_lmc, 3); }, {"RLM,3\\r"}, 0, "7", ""},
      {"lock", {}, [] { return result(tm_write_lock(3, 2)); }, {"WLT,3,2\\r"}, 0, "", ""},
      {"gain", {}, [] { return result(tm_write_system_gain(3, 0.5)); }, {"WGAIN,3,0.500000\\r"}, 0, "", ""},
      {"units", {}, [] { return result(tm_write_units(3, "MM")); }, {"WU,3,MM\\r"}, 0, "", ""},
      {"read_units", {}, readUnits, {"RU,3\\r"}, 0, "MM", ""},
      {"get_units", {}, getUnits, {"RU,3\\r"}, 0, "MM", ""},
      {"get_units_refused", {"refuse RU"}, getUnits, {"RU,3\\r"}, -1, "(null)", ""},

      // The configuration record.
      {"position_again", {}, [] { return result(tm_write_position(3, 100.75)); }, {"WP,3,100.750000\\r"}, 0, "", ""},
      {"record", {}, [] { return readRecord(3); }, {"RS,3\\r", "RP,3\\r", "RSTP,3\\r", "RUSTP,3\\r", "RGAIN,3\\r", "RRES,3\\r", "RU,3\\r"},
       1, "channel=3 parked=0 position=100 units=2 steps=400 microsteps=125 gain=0.5 resolution=1 reserved=0,0", ""},
      {"record_parked", {"value RS 3 PK", "value RP 3 -99.9"}, [] { return readRecord(3); },
       {"RS,3\\r", "RP,3\\r", "RSTP,3\\r", "RUSTP,3\\r", "RGAIN,3\\r", "RRES,3\\r", "RU,3\\r"}, 1,
       "channel=3 parked=1 position=-99 units=2 steps=400 microsteps=125 gain=0.5 resolution=1 reserved=0,0", ""},
      {"record_position_refused", {"refuse RP 3"}, [] { return readRecord(3); }, {"RS,3\\r", "RP,3\\r"}, -3,
       "channel=3 parked=0 position=0 units=0 steps=0 microsteps=0 gain=0 resolution=0 reserved=0,0", ""},
      {"record_steps_refused", {"refuse RSTP"}, [] { return readRecord(3); },
       {"RS,3\\r", "RP,3\\r", "RSTP,3\\r", "RUSTP,3\\r", "RGAIN,3\\r", "RRES,3\\r", "RU,3\\r"}, 1,
       "channel=3 parked=0 position=100 units=2 steps=0 microsteps=125 gain=0.5 resolution=1 reserved=0,0", ""},
      {"record_units_refused", {"refuse RU"}, [] { return readRecord(3); },
       {"RS,3\\r", "RP,3\\r", "RSTP,3\\r", "RUSTP,3\\r", "RGAIN,3\\r", "RRES,3\\r", "RU,3\\r"}, -8,
       "channel=3 parked=0 position=100 units=0 steps=400 microsteps=125 gain=0.5 resolution=1 reserved=0,0", ""},
      {"record_units_unanswered", {"refuse RSTP", "mute RU"}, [] { return readRecord(3); },
       {"RS,3\\r", "RP,3\\r", "RSTP,3\\r", "RUSTP,3\\r", "RGAIN,3\\r", "RRES,3\\r", "RU,3\\r"}, -4,
       "channel=3 parked=0 position=100 units=0 steps=0 microsteps=125 gain=0.5 resolution=1 reserved=0,0", kCommError},
      {"record_beyond", {}, [] { return readRecord(16); }, {}, 1,
       "channel=16 parked=0 position=0 units=0 steps=0 microsteps=0 gain=0 resolution=0 reserved=0,0", ""},
      {"long_units", {}, [] { return result(tm_write_units(3, "ABCDEFGHIJKL")); }, {"WU,3,ABCDEFGHIJKL\\r"}, 0, "", ""},
      {"long_units_cut", {}, readUnits, {"RU,3\\r"}, 0, "ABCDEFGHI", ""},
      {"units_line_break", {}, [] { return result(tm_write_units(3, "MM\rS")); }, {}, -1, "",
       "tm_write_units: text holds a line break.\n"},

      // The real-time log: one command, then one reply per sample and one more, read
      // without writing.
      {"rtlog", {"rtlog 250"}, [] { return readLog(100); }, {"rtlog,3,1\\r"}, 0,
       "count=100 first=1000 last=1099 beyond=-7", ""},
      {"rtlog_short", {"rtlog 3"}, [] { return readLog(100); }, {"rtlog,3,1\\r"}, 0, "count=3 first=1000 last=1002 beyond=-7", ""},
      {"rtlog_empty", {"rtlog 0"}, [] { return readLog(100); }, {"rtlog,3,1\\r"}, 0, "count=0 first=-7 last=0 beyond=-7", ""},
      {"rtlog_no_room", {}, [] { return readLog(0); }, {}, -1, "count=0 first=-7 last=0 beyond=-7", ""},
      {"after_rtlog", {}, [] { return readInt(tm_read_lmc, 3); }, {"RLM,3\\r"}, 0, "7", ""},
      // A log whose samples stop coming gives the samples that came, never the announced length.
      {"rtlog_cut_short", {"rtlog 250 3"}, [] { return readLog(100); }, {"rtlog,3,1\\r"}, 0,
       "count=3 first=1000 last=1002 beyond=-7", ""},
      {"after_cut_rtlog", {}, [] { return readInt(tm_read_lmc, 3); }, {"RLM,3\\r"}, 0, "7", ""},

      // EPROM versions and capabilities: no traffic.
      {"eprom_version", {}, [] { return Out{0, text(tm_get_eprom_version(3))}; }, {}, 0, "1282", ""},
      {"eprom_version_real", {}, [] { return Out{0, text(tm_get_eprom_version2(3))}; }, {}, 0, "5.02", ""},
      {"eprom_version_beyond", {}, [] { return Out{0, text(tm_get_eprom_version(16))}; }, {}, 0, "-1", ""},
      {"capability_1", {}, [] {
         // Preset to -7. The row expects result 1 and the value 1e-38 from capability 1.
         double v = kUntouched;
         return Out{tm_get_capability(3, 1, &v), text(v)};
       }, {}, 1, "1e-38", ""},
      {"capability_7", {}, [] { return result(tm_get_capability(3, 7, nullptr)); }, {}, 1, "", ""},
      {"capability_unknown", {}, [] { return result(tm_get_capability(3, 9, nullptr)); }, {}, 0, "",
       "tm_get_capability 3: 9 is an unrecognized capability.\n"},

      // Software limits last: they hold every later move of the channel.
      {"absleft", {}, [] { return result(tm_write_absleft(3, -500)); }, {"WAL,3,-500.000000\\r"}, 0, "", ""},
      {"read_absleft", {}, [] { return readReal(tm_read_absleft, 3); }, {"RAL,3\\r"}, 0, "-500", ""},
      {"absright", {}, [] { return result(tm_write_absright(3, 1e6)); }, {"WAR,3,1000000.000000\\r"}, 0, "", ""},
      {"get_absright", {}, [] { return Out{0, text(tm_get_absright(3))}; }, {"RAR,3\\r"}, 0, "1e+06", ""},
      {"get_absleft_invalid", {}, [] { return Out{0, text(tm_get_absleft(16))}; }, {}, 0, "-1", beyond},
  };
}

// Runs every row of rows() against one simulator and one tm_init. Each row applies its faults,
// calls, then compares the transcript, result, value and standard error.
TEST(Exports, EachCallSendsItsCommandAndInterpretsTheReply) {
  // The simulator must exist before tm_init so start-up has a controller to talk to.
  rktest::StageSim sim;
  // Fatal on failure, since every row needs an open connection.
  ASSERT_EQ(tm_init(), 0);
  // Discards the start-up traffic so the first row sees only its own commands.
  sim.newCommands();
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    // Faults are requested in the listed order before the call, e.g. "busy 3 on" then "setbits 3
    // 0x400" for the status row.
    for (const std::string& f : r.faults) sim.ask(f);
    // Captured only around the call, so messages from the simulator setup do not count.
    CaptureStderr();
    Out out = r.call();
    std::string err = GetCapturedStderr();
    // newCommands returns what the controller received since its last call, so each row's
    // transcript starts empty.
    EXPECT_EQ(sim.newCommands(), r.sent);
    EXPECT_EQ(out.result, r.result);
    EXPECT_EQ(out.value, r.value);
    EXPECT_EQ(err, r.err);
    // Drops the row's faults so a refusal set for one row does not hit the next.
    sim.ask("clear");
    // Clears status bits 0xFFE on channel 3 so bits set by one status row do not show up in the
    // next. For example, status_bits expects 0x806 alone, not with 0x400 from the row before.
    sim.ask("clearbits 3 0xFFE");
  }
  // Closes the connection opened at the top of the test.
  tm_exit();
}

// ---- calls without a connection ----

enum class Says { Communication, InvalidChannel, Nothing };

// One export as called with no controller connected, grouped by what it writes to standard error.
struct Call {
  const char* name;
  // Chooses the expected message: the communication error, the invalid-channel message, or
  // nothing.
  Says says;
  // A double so int and double returns compare with one field. Most failures are -1, while get_dio
  // and get_encoder_counts expect 0xffff.
  double failure;
  // Takes the channel to use. Calls whose export has no channel argument ignore it, such as
  // write_power on output 11.
  std::function<double(int channel)> call;
};

// Communication calls have no channel test, so they reach the missing connection and report it.
// InvalidChannel calls refuse the channel first because no controller reported channels. The
// Nothing calls fail without a message.
std::vector<Call> calls() {
  using S = Says;
  // Named so get_eprom_real reads as having no version rather than as an error code.
  const double kNone = -1;
  return {
      {"move_absolute", S::Communication, -1, [](int c) { return tm_move_absolute(c, 1); }},
      {"move_relative", S::Communication, -1, [](int c) { return tm_move_relative(c, 1); }},
      {"write_position", S::Communication, -1, [](int c) { return tm_write_position(c, 1); }},
      {"write_power", S::Communication, -1, [](int) { return tm_write_power(11, 1); }},
      {"shutter_mode", S::Communication, -1, [](int c) { return tm_enable_shutter_mode(c, 1, 1); }},
      {"shutter_mode_off", S::Communication, -1, [](int c) { return tm_disable_shutter_mode(c, 1); }},
      {"home", S::Communication, -1, [](int c) { return tm_home(c); }},
      {"home_all", S::Communication, -1, [](int) { return tm_home(-1); }},
      {"reset", S::Communication, -1, [](int c) { return tm_reset(c); }},
      {"reset_all", S::Communication, -1, [](int) { return tm_reset(-1); }},
      {"unpark_all", S::Communication, -1, [](int) { return tm_unpark(-1); }},
      {"park_all", S::Communication, -1, [](int) { return tm_park(-1); }},
      {"stop_all", S::Communication, -1, [](int) { return tm_stop(-1); }},
      {"read_position", S::Communication, -1, [](int c) { return tm_read_position(c, nullptr); }},
      {"get_position", S::Communication, -1, [](int c) { return tm_get_position(c); }},
      {"motor_busy", S::Communication, -1, [](int c) { return tm_get_motor_busy(c, nullptr); }},
      {"read_status", S::Communication, -1, [](int c) { return tm_read_status(c, nullptr); }},
      {"holding_current2", S::Communication, -1, [](int c) { return tm_write_holding_current2(c, 1); }},
      {"holding_current", S::Communication, -1, [](int c) { return tm_write_holding_current(c, 1); }},
      {"send_command", S::Communication, -1, [](int) { return tm_send_command("RP,3", nullptr); }},
      {"absleft", S::InvalidChannel, -1, [](int c) { return tm_write_absleft(c, 1); }},
      {"absright", S::InvalidChannel, -1, [](int c) { return tm_write_absright(c, 1); }},
      {"limit_switches", S::InvalidChannel, -1, [](int c) { return tm_enable_limit_switches(c, 3); }},
      {"unpark", S::InvalidChannel, -1, [](int c) { return tm_unpark(c); }},
      {"park", S::InvalidChannel, -1, [](int c) { return tm_park(c); }},
      {"read_absleft", S::InvalidChannel, -1, [](int c) { return tm_read_absleft(c, nullptr); }},
      {"read_absright", S::InvalidChannel, -1, [](int c) { return tm_read_absright(c, nullptr); }},
      {"get_absleft", S::InvalidChannel, -1, [](int c) { return tm_get_absleft(c); }},
      {"get_absright", S::InvalidChannel, -1, [](int c) { return tm_get_absright(c); }},
      {"dio", S::InvalidChannel, -1, [](int c) { return tm_read_tavi_ii_dio(c, nullptr); }},
      {"get_dio", S::InvalidChannel, 0xffff, [](int c) { return tm_get_tavi_ii_dio(c); }},
      {"z8_register", S::InvalidChannel, -1, [](int c) { return tm_read_z8_reg(c, 1, nullptr); }},
      {"accel", S::InvalidChannel, -1, [](int c) { return tm_write_accel(c, 1, 1); }},
      {"vel", S::InvalidChannel, -1, [](int c) { return tm_write_vel(c, 1, 1); }},
      {"bvel", S::InvalidChannel, -1, [](int c) { return tm_write_bvel(c, 1); }},
      {"stepping_current2", S::InvalidChannel, -1, [](int c) { return tm_write_stepping_current2(c, 1); }},
      {"stepping_current", S::InvalidChannel, -1, [](int c) { return tm_write_stepping_current(c, 1); }},
      {"microsteps", S::InvalidChannel, -1, [](int c) { return tm_write_microsteps(c, 50); }},
      {"motor_steps", S::InvalidChannel, -1, [](int c) { return tm_write_motor_steps(c, 200); }},
      {"encoder_counts", S::InvalidChannel, -1, [](int c) { return tm_write_encoder_counts(c, 20); }},
      {"encoder", S::InvalidChannel, -1, [](int c) { return tm_enable_encoder(c, 1); }},
      {"reset_encoder", S::InvalidChannel, -1, [](int c) { return tm_reset_encoder(c); }},
      {"measure_counts", S::InvalidChannel, -1, [](int c) { return tm__determine_encoder_counts_nowait(c); }},
      {"backporch", S::InvalidChannel, -1, [](int c) { return tm_enable_backporch(c, 1); }},
      {"ext_backporch", S::InvalidChannel, -1, [](int c) { return tm_enable_ext_backporch(c, 1); }},
      {"ext_backporch_distance", S::InvalidChannel, -1, [](int c) { return tm_write_ext_backporch(c, 1); }},
      {"lmc", S::InvalidChannel, -1, [](int c) { return tm_write_lmc(c, 1); }},
      {"lock", S::InvalidChannel, -1, [](int c) { return tm_write_lock(c, 1); }},
      {"gain", S::InvalidChannel, -1, [](int c) { return tm_write_system_gain(c, 1); }},
      {"units", S::InvalidChannel, -1, [](int c) { return tm_write_units(c, "MM"); }},
      {"read_accel", S::InvalidChannel, -1, [](int c) { return tm_read_accel(c, 1, nullptr); }},
      {"read_vel", S::InvalidChannel, -1, [](int c) { return tm_read_vel(c, 1, nullptr); }},
      {"read_bvel", S::InvalidChannel, -1, [](int c) { return tm_read_bvel(c, nullptr); }},
      {"read_stepping_current", S::InvalidChannel, -1, [](int c) { return tm_read_stepping_current(c, nullptr); }},
      {"read_holding_current", S::InvalidChannel, -1, [](int c) { return tm_read_holding_current(c, nullptr); }},
      {"read_microsteps", S::InvalidChannel, -1, [](int c) { return tm_read_microsteps(c, nullptr); }},
      {"read_motor_steps", S::InvalidChannel, -1, [](int c) { return tm_read_motor_steps(c, nullptr); }},
      {"read_encoder_counts", S::InvalidChannel, -1, [](int c) { return tm_read_encoder_counts(c, nullptr); }},
      {"read_measured_counts", S::InvalidChannel, -1, [](int c) { return tm__read_encoder_counts_nowait(c, nullptr); }},
      {"determine_counts", S::InvalidChannel, -1, [](int c) { return tm_determine_encoder_counts(c, nullptr); }},
      {"determine_steps", S::InvalidChannel, -1, [](int c) { return tm_determine_motor_steps(c, nullptr); }},
      {"read_lmc", S::InvalidChannel, -1, [](int c) { return tm_read_lmc(c, nullptr); }},
      {"read_units", S::InvalidChannel, -1, [](int c) { return tm_read_units(c, nullptr); }},
      {"get_microsteps", S::InvalidChannel, -1, [](int c) { return tm_get_microsteps(c); }},
      {"get_motor_steps", S::InvalidChannel, -1, [](int c) { return tm_get_motor_steps(c); }},
      {"get_encoder_counts", S::InvalidChannel, 0xffff, [](int c) { return tm_get_encoder_counts(c); }},
      {"get_units", S::InvalidChannel, 0, [](int c) { return tm_get_units(c) ? 1.0 : 0.0; }},
      {"rtlog", S::InvalidChannel, -1, [](int c) {
         // Left unset. The row expects -1, so the library refuses the channel before storing into
         // it.
         double v;
         // Room for one sample, so the call is not refused for having none, as rtlog_no_room was
         // with a capacity of 0.
         unsigned n = 1;
         return tm_read_rtlog(c, 1, &v, &n);
       }},
      {"capability", S::InvalidChannel, 0, [](int c) { return tm_get_capability(c, 2, nullptr); }},
      {"stop", S::Nothing, -2, [](int c) { return tm_stop(c); }},
      {"record", S::Nothing, 1, [](int c) {
         // Zeroed, with only the channel set. The expected result 1 matches record_beyond for a
         // channel with no known version.
         TmCnfgData d{};
         d.channel = c;
         return tm_read_cnfgdata(&d);
       }},
      {"eprom_real", S::Nothing, -1, [](int c) { return tm_read_eprom_version2(c, nullptr); }},
      {"get_eprom_real", S::Nothing, kNone, [](int c) { return tm_get_eprom_version2(c); }},
      {"eprom", S::Nothing, -1, [](int c) { return tm_read_eprom_version(c, nullptr); }},
      {"get_eprom", S::Nothing, -1, [](int c) { return tm_get_eprom_version(c); }},
  };
}

// Every call fails as its family does; those without a channel test reach the missing
// connection and report it.
void expectFailures(int channel, const char* eprom) {
  // Runs each call once with the given channel, capturing standard error around that call only.
  for (const Call& c : calls()) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    // A double comparison, so int returns like -1 and 0xffff match exactly.
    EXPECT_EQ(c.call(channel), c.failure);
    std::string err = GetCapturedStderr();
    // The invalid-channel message carries a count of 0 here: with no connection the library knows
    // no channels. This holds even after a start-up, when the EPROM text shows a kept version.
    std::string expected = c.says == Says::Communication    ? kCommError
                           : c.says == Says::InvalidChannel ? invalid(channel, 0, eprom)
                                                            : "";
    EXPECT_EQ(err, expected);
  }
}

// Checks every call fails with no connection, first in a process that never started up, then after
// a start-up and exit.
TEST(Exports, WithoutAConnectionEveryCallFailsSafely) {
  // The library keeps the versions it has read for the rest of the process: this test needs
  // one that has never met a controller.
  if (!rktest::inFreshProcess()) return;
  // A simulator is running, but the library has not connected to it yet.
  rktest::StageSim sim;
  // No versions have been read yet, so the message shows "0.0000".
  expectFailures(3, "0.0000");
  EXPECT_EQ(tm_get_initialized(), 0);
  // The firmware version stays 0 until a start-up reads it.
  EXPECT_EQ(tm_get_firmware_ver(), 0.0);

  // A full start-up and exit, only to make the library read and keep versions.
  ASSERT_EQ(tm_init(), 0);
  tm_exit();
  // Discards that start-up traffic so the check at 442 sees only what the failing calls sent.
  sim.newCommands();
  // After exit the calls still fail the same way, but the invalid-channel message now shows
  // channel 3's kept version.
  expectFailures(3, "5.0200");  // the versions stay known
  // Nothing reached the controller, so the failures happen inside the library.
  EXPECT_TRUE(sim.newCommands().empty());
  EXPECT_EQ(tm_get_initialized(), 0);
  // The firmware version read at start-up survives tm_exit.
  EXPECT_DOUBLE_EQ(tm_get_firmware_ver(), 2.37);
  // Waits for the simulator to report the connection closed, printing its state on failure.
  EXPECT_TRUE(sim.waitForState(" connected=0")) << sim.state();
}

// Checks the start-up transcript, that a second tm_init is a no-op, and how version replies that
// name another channel or are out of range are kept.
TEST(Exports, StartUpDialogueAndAChannelThatNamesAnother) {
  // Starts the simulator with a reply to "ver" given in its own escaped form, so the
  // identification step succeeds.
  rktest::StageSim sim({"ver=!S\\sTM32\\sUSB"});
  // Channel 5's version reply names channel 6, so the library keeps no version for 5.
  sim.ask("echo RVER 5 6");
  // Channel 7 reports a version far beyond the int range.
  sim.ask("value RVER 7 1e300");
  // The expected start-up order: the five set-up commands, then one RVER per channel 1 to 15.
  Strings expected{"ver\\r", "8,CKS,OFF\\r", "WNV,VXA\\r", "INIT\\r", "SYSINF,1\\r"};
  for (const std::string& c : each("RVER")) expected.push_back(c);
  ASSERT_EQ(tm_init(), 0);
  EXPECT_EQ(sim.newCommands(), expected);
  // A second tm_init while connected returns 0 and sends nothing.
  EXPECT_EQ(tm_init(), 0);
  EXPECT_TRUE(sim.newCommands().empty());
  EXPECT_EQ(tm_get_initialized(), 1);
  EXPECT_DOUBLE_EQ(tm_get_firmware_ver(), 2.37);

  // Channel 5 kept no version: every call with a channel test refuses it without traffic.
  for (const Call& c : calls()) {
    // Only calls that test the channel. The others would send a command to the connected
    // controller.
    if (c.says != Says::InvalidChannel) continue;
    SCOPED_TRACE(c.name);
    CaptureStderr();
    EXPECT_EQ(c.call(5), c.failure);
    // "-1.0000" is the version kept for channel 5 after its mismatched reply, and the channel is
    // refused even though the count is 15.
    EXPECT_EQ(GetCapturedStderr(), "Invalid stepper motor number: 5 (Max Channels=15, EPROM -1.0000)\n");
  }
  EXPECT_TRUE(sim.newCommands().empty());
  // The version is reported as 0 for channel 5.
  EXPECT_EQ(tm_get_eprom_version(5), 0);
  // 1e300 is kept as the largest int rather than overflowing.
  EXPECT_EQ(tm_get_eprom_version(7), 2147483647);  // an absurd version stays within the int
  // stop refuses channel 5 with -2 and no message, as it did for 16, 0 and -4 in rows().
  EXPECT_EQ(tm_stop(5), -2);
  tm_exit();
}

// Exports that return fixed answers or print a "not implemented" line, called with no simulator
// and no start-up.
TEST(Exports, FixedAnswersNeedNoController) {
  struct Fixed {
    const char* name;
    std::function<double()> call;
    double result;
    const char* err;
  };
  // Preset to -7. The lock and limit-switch messages print "-7", so those calls report the
  // pointed-to value without changing it.
  int out = kUntouched;
  // The system-gain message prints it as 1.50000, and 522 checks it is still 1.5 afterward.
  double real = 1.5;
  const Fixed fixed[] = {
      {"version", [] { return tm_get_version(); }, 35, ""},
      {"dll_version", [] { return tm_get_dll_version(); }, 1808, ""},
      {"setcomm", [] { return tm_setcomm(2, 19200); }, 0, ""},
      {"accel", [] { return tm_get_accel(); }, 999999999.0, ""},
      {"vel", [] { return tm_get_vel(3, 2); }, 999999999.0, "tm_get_vel: function not implemented (3, 2).\n"},
      {"lock", [&] { return tm_read_lock(3, &out); }, 0, "tm_read_lock: function not implemented (3, -7).\n"},
      {"get_lock", [] { return tm_get_lock(3); }, 9999, "tm_get_lock: function not implemented (3).\n"},
      {"get_lmc", [] { return tm_get_lmc(4); }, 99, "tm_get_lmc: function not implemented (4).\n"},
      {"limit_switches", [&] { return tm_read_limit_switches_enabled(3, &out); }, 0,
       "tm_read_limit_switched_enabled: function not implemented (3, -7).\n"},
      {"get_limit_switches", [] { return tm_get_limit_switches_enabled(3); }, 0,
       "tm_get_limit_switches: function not implemented (3).\n"},
      {"ext_backporch_enabled", [] { return tm_get_ext_backporch_enabled(3); }, -1,
       "tm_read_ext_backporch_enabled is not implemented.\n"},
      {"encoder_enabled", [] { return tm_get_encoder_enabled(3); }, -1, "tm_read_encoder_enabled: function not implemented (3).\n"},
      {"joysticks", [] { return tm_get_joysticks(3); }, 0xffff, ""},
      {"system_gain", [&] { return tm_read_system_gain(3, &real); }, 0, "tm_read_system_gain: function not implemented (3, 1.50000).\n"},
      {"get_system_resolution", [] { return tm_get_system_resolution(3); }, 0.0,
       "tm_read_system_resolution: function not implemented (3, 0.0000).\n"},
      {"base_address", [] { return tm_write_base_address(768); }, 0, "tm_setbase: function not implemented (768).\n"},
      {"get_base_address", [] { return tm_get_base_address(); }, -1, "tm_get_base_address: function not implemented.\n"},
      {"readZ8", [&] { return readZ8(5, 6, &out); }, 1, "readZ8() is an unsupported function in RS232 based Tavimor (5).\n"},
      {"setstrobes", [] { return setstrobes(12); }, 69, "setstrobes() is an unsupported function in RS232 based Tavimor (12).\n"},
      {"writZp", [] { return writZp('A'); }, 1, "writZp() is an unsupported function in RS232 based Tavimor (65).\n"},
      {"write_cnfgdata", [] {
         TmCnfgData d{};
         return tm_write_cnfgdata(&d);
       }, 0, "tm_write_cnfgdata: is not implemented.\n"},
  };
  // Each entry's return is compared as a double and its standard error line exactly.
  for (const Fixed& f : fixed) {
    SCOPED_TRACE(f.name);
    CaptureStderr();
    EXPECT_EQ(f.call(), f.result);
    EXPECT_EQ(GetCapturedStderr(), f.err);
  }
  // readZ8 runs after the lock and limit-switch calls and leaves 0 in the shared int.
  EXPECT_EQ(out, 0);  // readZ8 clears it
  EXPECT_EQ(real, 1.5);  // the gain is never written
  // The initialized flag can be set with no connection, and the next call reads it back.
  EXPECT_EQ(tm_write_initialized(1), 0);
  EXPECT_EQ(tm_get_initialized(), 1);
  // Cleared again so the flag does not outlast this test.
  EXPECT_EQ(tm_write_initialized(0), 0);
  // Assignment returns the left operand, both from another object and from a temporary.
  CTM32 a, b;
  EXPECT_EQ(&(a = b), &a);
  EXPECT_EQ(&(a = CTM32()), &a);
}

}  // namespace
