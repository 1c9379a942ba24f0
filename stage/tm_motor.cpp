// The motor records, the motor table and lists, and the readers that fill them from the
// INI file in the configuration phase.
#include "stage/tm_motor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "controller/utl_display.h"

namespace {
// The records behind g_MotorTable. They are static and exist for the whole process, so the table's
// pointers stay valid and every re-read fills the same records in place.
MotorRecord s_x, s_y, s_z, s_nd, s_em, s_ex, s_ep, s_lens;

// A stop table larger than this is a broken INI file, not a wheel.
constexpr int kMaxStops = 1000;

// Callers preset *value with their default and treat a result of 0 as "read" (Distance Per
// Revolution relies on this). warn is passed on to the reader, and the callers pass 0 for keys
// whose absence is normal.
int readInt(const char* file, const char* section, const char* key, int* value, int warn) {
  return CFG_iReadField(file, section, key, nullptr, CFG_TYPE_INT, value, nullptr, nullptr, nullptr, warn);
}

int readDouble(const char* file, const char* section, const char* key, double* value, int warn) {
  return CFG_iReadField(file, section, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, value, warn);
}

// The key's text, empty when it is missing.
std::string readText(const char* file, const char* section, const char* key, int warn) {
  // The buffer is cleared when the read fails, so callers can use an empty string to mean "key
  // absent".
  char text[CFG_TEXT_LEN] = "";
  if (CFG_iReadField(file, section, key, text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, warn) != 0)
    text[0] = '\0';
  return text;
}

// Copies text into a fixed field, cut to the field.
template <size_t N>
void setField(char (&field)[N], const std::string& text) {
  // snprintf cuts and terminates the text. A text longer than N-1 characters keeps only its first
  // N-1.
  snprintf(field, N, "%s", text.c_str());
}

// The search is a case-sensitive substring search, so callers list every spelling they accept. For
// example, "Motorized stage" matches "Motorized".
bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Four blank-separated numbers into ramp; false when the text holds fewer.
bool readRamp(std::string text, double* ramp) {
  // The text must hold at least four numbers. On failure, ramp is left untouched, so the record
  // keeps its previous table.
  double values[4];
  if (CFG_iParseDoubleList(text.data(), 4, values) != 4) return false;
  for (int i = 0; i < 4; ++i) ramp[i] = values[i];
  return true;
}

// The largest speed or acceleration a motor section may hold, in its user units: far beyond
// any stage; the stage controller's own limit is checked where the value is sent.
constexpr double kLargestSpeed = 1e9;

// NaN and infinities fail isfinite. The accepted range is 0 to kLargestSpeed inclusive, so 0 is a
// valid speed.
bool speedValid(double v) { return std::isfinite(v) && v >= 0 && v <= kLargestSpeed; }

// A speed key whose values are no speed: the message names the section and the key; false.
bool speedsValid(const MotorRecord* r, const char* section, const char* key, const double* values, int count) {
  // The loop stops at the first bad value and names only that one. For "100 -5 200 NaN", the
  // message names -5.
  for (int i = 0; i < count; ++i) {
    if (speedValid(values[i])) continue;
    UTL_vLogError("CONFIG ERROR: motor %s, [%s] \"%s\" holds %g; speeds and accelerations are numbers from 0 to %.0f.\n",
                  r->name, section, key, values[i], kLargestSpeed);
    return false;
  }
  return true;
}

// Prints the record just read, for log level 2 and above. It only reads the record.
void dumpMotor(const MotorRecord* r) {
  UTL_iClearScreen();
  UTL_vLogInfo("Motor Name: %s\n", r->name);
  UTL_vLogInfo("Tavi Channel: %d  (mem address: %x)\n", r->channel, static_cast<unsigned>(r->address));
  UTL_vLogInfo("Base Vel:    %11.2lf\n", r->baseVelocity);
  UTL_vLogInfo("Vel Table:   %11.2lf %11.2lf %11.2lf %11.2lf\n", r->velocityRamp[0], r->velocityRamp[1],
               r->velocityRamp[2], r->velocityRamp[3]);
  UTL_vLogInfo("Accel Table: %11.2lf %11.2lf %11.2lf %11.2lf\n", r->accelRamp[0], r->accelRamp[1], r->accelRamp[2],
               r->accelRamp[3]);
  UTL_vLogInfo("Gain: %lf (%lf)\n", r->gain, r->inverseGain);
  UTL_vLogInfo("Full Travel: %lf\n", r->fullTravel);
  UTL_vLogInfo("Motor Type: %d\n", r->motorType);
  UTL_vLogInfo("Std Backporch: %d\n", r->stdBackporch);
  UTL_vLogInfo("Ext Backporch: %d\n", r->extBackporch);
  UTL_vLogInfo("Motion Source (%d=motorized, %d=manual): %d\n", 1, 2, r->motionSource);
  UTL_vLogInfo("Steps per Rev: %d\n", r->stepsPerRev);
  UTL_vLogInfo("Encoder Counts per Rev: %d\n", static_cast<int>(r->encoderCountsPerRev));
  UTL_vLogInfo("Min & Max Position: %lf %lf\n", r->minPosition, r->maxPosition);
  UTL_vLogInfo("Min & Max Limit Switches: %d %d\n", r->minLimitSwitch, r->maxLimitSwitch);
  UTL_vLogInfo("LMC Value: %.1lf (enabled=%d)\n", r->lmcValue, r->lmcEnable);
  UTL_vLogInfo("Sine Table Name: %s\n", r->sineTable);
  UTL_vLogInfo("Stepping & Holding Current: %lf %lf\n", r->steppingCurrent, r->holdingCurrent);
  UTL_vLogInfo("Number of Stops: %d\n", r->stopCount);
  // Stop names and positions are printed only when a stop table was read, since stopNames stays
  // empty until IN_iReadMotorStops fills it.
  if (r->stopCount > 0 && !r->stopNames.empty()) {
    std::string line = "Stop Names:";
    for (int i = 0; i < r->stopCount; ++i) line += " " + r->stopNames[static_cast<size_t>(i)];
    line += "\nStop Positions:";
    char number[64];
    for (int i = 0; i < r->stopCount; ++i) {
      snprintf(number, sizeof number, " %.2lf", r->stopPositions[static_cast<size_t>(i)]);
      line += number;
    }
    UTL_vLogInfo("%s\n", line.c_str());
  }
  UTL_vLogInfo("Motor Offset: %lf\n", r->homeOffset);
}

// The numbers of one stop key into values; 1 after the message when the count is wrong.
int readStopValues(const char* file, const char* section, const char* key, MotorRecord* r,
                   std::vector<double>& values, const char* what) {
  // A missing key is not an error here. The defaults that IN_iReadMotorStops filled in stay: 0 for
  // values, the index for positions.
  std::string text = readText(file, section, key, g_CfgWarn);
  if (text.empty()) return 0;
  // The numbers are parsed into a temporary sized to the stop count. The parser writes at most
  // stopCount numbers, and values is touched only when the whole key is good.
  std::vector<double> read(static_cast<size_t>(r->stopCount));
  int n = CFG_iParseDoubleList(text.data(), r->stopCount, read.data());
  // A stop value that is no number would become a wheel target or a reply field as such.
  const bool finite = std::all_of(read.begin(), read.begin() + std::max(n, 0), [](double v) { return std::isfinite(v); });
  if (n != r->stopCount || !finite) {
    UTL_vLogError("Error reading %s motor stop %s.\n", r->name, what);
    return 1;
  }
  // values holds stopCount+1 entries, and only the first stopCount are replaced. The extra last
  // entry keeps its default.
  for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = read[static_cast<size_t>(i)];
  return 0;
}

// Reads the section for the first motor of one axis, if the axis has one, into array[0].
void readAxis(const char* axis, MotorRecord** array, int count, const char* file) {
  if (g_LogLevel >= 1) UTL_vLogInfo("Determining %s axis stage config...\n", axis);
  // An axis with no configured motor reads nothing. Its record keeps the values
  // IN_iInitMotorRecords gave it.
  if (count < 1) return;
  char section[64];
  // A file written for several motors per axis names them "X Axis Motor 1" onward; the
  // table holds the first.
  if (g_MotorTable.jogCounts[axis[0] - 'X'] < 2) snprintf(section, sizeof section, "%s Axis Motor", axis);
  else snprintf(section, sizeof section, "%s Axis Motor %d", axis, 1);
  // A faulty section leaves the rest of the record at its initial values and start-up goes on;
  // the readers have logged the CONFIG ERROR.
  (void)IN_iReadAxisMotorSection(array[0], file, section);
}

// An axis count as the table can hold it: 0 or 1.
int axisCount(const char* file, const char* key) {
  // The clamping maps counts into 0 or 1. A count of 2 logs and gives 1; a count of -3 gives 0.
  // The raw value stays in jogCounts.
  int n = 0;
  readInt(file, "Stage Configuration", key, &n, g_CfgWarn);
  if (n > 1) {
    UTL_vLogError("CONFIG ERROR: %s is %d; the stage takes 1 motor per axis.\n", key, n);
    return 1;
  }
  return n < 0 ? 0 : n;
}

// The keys of a stop table: kind 1 a filter wheel's, any other a motor's resting positions.
struct StopTableKeys {
  const char* count;
  const char* names;
  const char* locations;
};
// filter picks the filter-wheel keys; otherwise the resting-position keys of an axis motor are
// used.
StopTableKeys stopTableKeys(bool filter) {
  if (filter) return {"Number of Filters", "Filter Names", "Filter Pos"};
  return {"Number of Resting Positions", "Resting Position Names", "Resting Position Locations"};
}

}  // namespace

// Each record appears twice: as the axis pointer and as the sole entry of its one-element array.
// That makes xArray[0] and x the same record. The jog counts start at zero.
MotorTable g_MotorTable = {&s_x,  {&s_x},  &s_y,  {&s_y},  &s_z,    {&s_z},  &s_nd, {&s_nd},
                           &s_em, {&s_em}, &s_ex, {&s_ex}, &s_ep,   {&s_ep}, &s_lens, nullptr,
                           {0, 0, 0}};

// Axis counts set by axisCount, always 0 or 1.
int g_XMotorCount = 0;
int g_YMotorCount = 0;
int g_ZMotorCount = 0;

// Filled by TM_iBuildMotorList with motorized records only (motionSource 1). The counts beside the
// lists grow with each call.
MotorRecord* g_StageMotorList[TM_MAX_MOTORS];
int g_StageMotorCount = 0;
// Holds the motorized X record followed by the motorized Y record.
MotorRecord* g_XyMotorList[2];
int g_XyMotorCount = 0;
MotorRecord* g_AllMotorList[TM_MAX_MOTORS];
int g_AllMotorCount = 0;
MotorRecord* g_FilterMotorList[TM_MAX_MOTORS];
int g_FilterMotorCount = 0;

int g_SpeedsChanged = 0;
int g_PendingLmcGroup = 0;
// Clamped to 0 or 1 when the stage configuration is read.
int g_LmcReset = 1;
double g_LastMoveTime = 0;
double g_LmcDelay = 0;
int g_KeypadBusy = 0;
int g_MotorSupervision = 1;
char g_TmMessage[TM_MESSAGE_LEN] = "";

// Resets each of the count records to the defaults of a default-constructed MotorRecord, then
// returns 0. The stop vectors are left alone.
int IN_iInitMotorRecords(MotorRecord** records, int count) {
  // The fields are copied one by one instead of assigning the whole record. A whole-record
  // assignment would also replace the stop tables and the fields the stage code keeps across
  // re-reads.
  const MotorRecord initial;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = records[i];
    // Everything but the stop arrays and the fields the stage code keeps across re-reads.
    r->channel = initial.channel;
    r->address = initial.address;
    r->motorType = initial.motorType;
    r->motionSource = initial.motionSource;
    r->positionKnown = initial.positionKnown;
    r->emulated = initial.emulated;
    r->stepsPerRev = initial.stepsPerRev;
    r->microsteps = initial.microsteps;
    r->stdBackporch = initial.stdBackporch;
    r->extBackporch = initial.extBackporch;
    r->lockValue = initial.lockValue;
    r->lmcEnable = initial.lmcEnable;
    r->lmcValue = initial.lmcValue;
    r->currentStop = initial.currentStop;
    r->shownStop = initial.shownStop;
    r->trackMark1 = initial.trackMark1;
    r->trackMark2 = initial.trackMark2;
    r->encoderError = initial.encoderError;
    r->busy = initial.busy;
    r->minLimitSwitch = initial.minLimitSwitch;
    r->maxLimitSwitch = initial.maxLimitSwitch;
    r->encoderCountsPerRev = initial.encoderCountsPerRev;
    r->position = initial.position;
    r->lastTarget = initial.lastTarget;
    r->shownStagePosition = initial.shownStagePosition;
    r->homeOffset = initial.homeOffset;
    r->stopCount = initial.stopCount;
    r->eprom = initial.eprom;
    r->baseVelocity = initial.baseVelocity;
    for (int k = 0; k < 4; ++k) {
      r->accelRamp[k] = initial.accelRamp[k];
      r->velocityRamp[k] = initial.velocityRamp[k];
    }
    r->maxPosition = initial.maxPosition;
    r->minPosition = initial.minPosition;
    r->configuredMaxPosition = initial.configuredMaxPosition;
    r->configuredMinPosition = initial.configuredMinPosition;
    r->maxBoundary = initial.maxBoundary;
    r->minBoundary = initial.minBoundary;
    r->shownMaxBoundary = initial.shownMaxBoundary;
    r->shownMinBoundary = initial.shownMinBoundary;
    r->gain = initial.gain;
    r->inverseGain = initial.inverseGain;
    r->coordOffset = initial.coordOffset;
    r->steppingCurrent = initial.steppingCurrent;
    r->holdingCurrent = initial.holdingCurrent;
    r->fullTravel = initial.fullTravel;
    r->halfTravel = initial.halfTravel;
    r->initDirection = initial.initDirection;
    // These copy whole fixed buffers, so every byte of the default name, units and sine table
    // replaces the old text.
    memcpy(r->name, initial.name, sizeof r->name);
    memcpy(r->units, initial.units, sizeof r->units);
    memcpy(r->sineTable, initial.sineTable, sizeof r->sineTable);
  }
  return 0;
}

// Reads one motor section into r. It returns 1 at the first refused value, and fields assigned
// before that point keep their new values.
int IN_iReadMotorConfig(MotorRecord* r, const char* file, const char* section) {
  const int warn = g_CfgWarn;
  int channel = r->channel;
  readInt(file, section, "Motor Number", &channel, warn);
  // Channel 0 means "no channel"; TM_bLive treats such a record as not live. Values above
  // TM_MAX_CHANNEL or below 0 clear the channel and refuse the section.
  if (channel > TM_MAX_CHANNEL || channel < 0) {
    UTL_vLogError("CONFIG ERROR: the %s motor # must be between 0 and %d.\n", r->name, TM_MAX_CHANNEL + 1);
    r->channel = 0;
    return 1;
  }
  r->channel = channel;
  // Channels pair up on one address block. Channels 1 and 2 give 768, channels 3 and 4 give
  // ((3-1)>>1)*4+768 = 772, and channel 0 gives 0.
  r->address = channel > 0 ? ((channel - 1) >> 1) * 4 + 768 : 0;

  // A speed that is no number, negative or absurd would go to the stage controller as such:
  // the section is refused as a whole and the record keeps its defaults.
  double base = r->baseVelocity;
  // The value is read into a local and stored only after validation, so a refused base velocity
  // never reaches the record.
  readDouble(file, section, "Base Velocity", &base, warn);
  if (!speedsValid(r, section, "Base Velocity", &base, 1)) return 1;
  r->baseVelocity = base;
  double ramp[4];
  std::string text = readText(file, section, "Velocity Table", warn);
  // If the key is present but holds fewer than four numbers, the section is refused. If the key is
  // absent, the record keeps its current ramp.
  if (!text.empty() && !readRamp(text, ramp)) {
    UTL_vLogError("CONFIG ERROR: motor %s, 4 velocity values required.\n", r->name);
    return 1;
  }
  if (!text.empty()) {
    if (!speedsValid(r, section, "Velocity Table", ramp, 4)) return 1;
    std::copy(ramp, ramp + 4, r->velocityRamp);
  }
  text = readText(file, section, "Acceleration Table", warn);
  if (!text.empty() && !readRamp(text, ramp)) {
    UTL_vLogError("CONFIG ERROR: motor %s, 4 accel. values required.\n", r->name);
    return 1;
  }
  if (!text.empty()) {
    if (!speedsValid(r, section, "Acceleration Table", ramp, 4)) return 1;
    std::copy(ramp, ramp + 4, r->accelRamp);
  }
  // Each ramp step should have both acceleration and velocity zero or both non-zero. With accel 0
  // and velocity 500 the step is logged, but the section is still accepted.
  for (int n = 0; n < 4; ++n) {
    if ((r->accelRamp[n] < 1e-5) != (r->velocityRamp[n] < 1e-5))
      UTL_vLogError("CONFIG ERROR: motor %s, bad velocity and acceleration ramps.  Zero/Non-zero combination.\n",
                    r->name);
  }

  readInt(file, section, "Steps per Revolution", &r->stepsPerRev, warn);
  r->gain = 1;
  double distance = 0;
  // A readable "Distance Per Revolution" wins over "Motor Gain". It is read with warn 0, so a
  // section without it falls back to the gain silently. The gain starts at 1 in case neither key
  // is present.
  if (readDouble(file, section, "Distance Per Revolution", &distance, 0) == 0) r->gain = TM_dGainFromDistance(distance);
  else readDouble(file, section, "Motor Gain", &r->gain, warn);
  readDouble(file, section, "Full Travel", &r->fullTravel, warn);
  readInt(file, section, "Motor Type", &r->motorType, warn);
  readDouble(file, section, "Initialization Direction", &r->initDirection, warn);

  text = readText(file, section, "Motion Source", warn);
  // "motorized" is tested before "manual", so text containing both counts as motorized. Missing or
  // other text sets the source to 0 and refuses the section.
  if (containsAny(text, {"motorized", "Motorized", "MOTORIZED"})) {
    r->motionSource = 1;
  } else if (containsAny(text, {"manual", "Manual", "MANUAL"})) {
    r->motionSource = 2;
  } else {
    r->motionSource = 0;
    UTL_vLogError("CONFIG ERROR: %s motion source value is not recognizable.\n", r->name);
    return 1;
  }
  text = readText(file, section, "Position Known", warn);
  // A missing key counts as a known position.
  if (text.empty() || containsAny(text, {"true", "True", "TRUE"})) {
    r->positionKnown = 1;
  } else if (containsAny(text, {"false", "False", "FALSE"})) {
    r->positionKnown = 0;
  } else {
    UTL_vLogError("CONFIG ERROR: use either TRUE or FALSE to specify whether %s position is known.\n", r->name);
    return 1;
  }
  // A motorized motor always counts as having a known position, whatever the key says.
  if (r->motionSource == 1) r->positionKnown = 1;

  // The value goes through an int because the reader fills ints, and the current count is the
  // default.
  int counts = static_cast<int>(r->encoderCountsPerRev);
  readInt(file, section, "Encoder Counts per Revolution", &counts, warn);
  r->encoderCountsPerRev = static_cast<uint32_t>(counts);
  readDouble(file, section, "Minimum Position", &r->minPosition, warn);
  readDouble(file, section, "Maximum Position", &r->maxPosition, warn);
  readInt(file, section, "Min Limit Switch", &r->minLimitSwitch, warn);
  readInt(file, section, "Max Limit Switch", &r->maxLimitSwitch, warn);
  readInt(file, section, "LMC Enable", &r->lmcEnable, warn);
  // Any non-zero value enables LMC and is stored as 1.
  if (r->lmcEnable != 0) r->lmcEnable = 1;
  readDouble(file, section, "LMC Value", &r->lmcValue, warn);

  // The value -1 stays when the key is not read. The key is read with warn 0, so its absence is
  // silent.
  r->stdBackporch = -1;
  readInt(file, section, "Standard Backporch Distance", &r->stdBackporch, 0);
  r->extBackporch = 0;
  // If the extended key is not read, the key "Backporch Distance" supplies the value instead.
  if (readInt(file, section, "Extended Backporch Distance", &r->extBackporch, 0) != 0)
    readInt(file, section, "Backporch Distance", &r->extBackporch, 0);

  // A missing key leaves an empty sine table name.
  setField(r->sineTable, readText(file, section, "Motor Sine Table", warn));
  readDouble(file, section, "Stepping Current", &r->steppingCurrent, warn);
  readDouble(file, section, "Holding Current", &r->holdingCurrent, warn);
  readDouble(file, section, "Home Position Offset", &r->homeOffset, warn);

  // Log level 2 prints the record, and level 3 also waits for a key press.
  if (g_LogLevel >= 2) {
    dumpMotor(r);
    if (g_LogLevel >= 3) UTL_iPressAnyKey(1);
  }
  return 0;
}

// Reads the stop table of a filter wheel (kind 1) or an axis's resting positions. A count outside
// 0..kMaxStops is logged, reset to 0, and returns 1. A count of 0 returns 0 and leaves the
// existing stop vectors as they are.
int IN_iReadMotorStops(MotorRecord* r, const char* file, const char* section, int kind) {
  const bool filter = kind == 1;
  const StopTableKeys table = stopTableKeys(filter);
  readInt(file, section, table.count, &r->stopCount, g_CfgWarn);
  if (r->stopCount < 0 || r->stopCount > kMaxStops) {
    UTL_vLogError("CONFIG ERROR: the %s motor cannot have %d stops.\n", r->name, r->stopCount);
    r->stopCount = 0;
    return 1;
  }
  if (r->stopCount <= 0) return 0;
  // Every vector gets stopCount+1 entries. For 3 stops, the names default to "NoDetent" and the
  // positions to 0, 1, 2, 3 until the keys replace them.
  size_t n = static_cast<size_t>(r->stopCount) + 1;
  r->stopNames.assign(n, "NoDetent");
  r->stopValues1.assign(n, 0.0);
  r->stopValues2.assign(n, 0.0);
  r->stopValues3.assign(n, 0.0);
  r->stopPositions.resize(n);
  for (size_t i = 0; i < n; ++i) r->stopPositions[i] = static_cast<double>(i);

  std::string names = readText(file, section, table.names, g_CfgWarn);
  // Names are split on commas and blanks, and runs of separators are skipped. "Open, DAPI  FITC"
  // gives Open, DAPI and FITC. Names beyond the count are ignored, and missing names stay
  // "NoDetent".
  size_t taken = 0, at = 0;
  while (taken < static_cast<size_t>(r->stopCount)) {
    at = names.find_first_not_of(", ", at);
    if (at == std::string::npos) break;
    size_t end = names.find_first_of(", ", at);
    r->stopNames[taken++] = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // When no separator follows, at becomes npos and the next search ends the loop.
    at = end;
  }

  struct StopKey {
    const char* filterKey;
    const char* restingKey;
    std::vector<double>* values;
    const char* what;
  };
  // The three value keys and the locations, each paired with its filter-wheel key and its
  // resting-position key and its wording for the message.
  const StopKey keys[] = {{"Filter Values 1", "Resting Position Value 1", &r->stopValues1, "value 1"},
                          {"Filter Values 2", "Resting Position Value 2", &r->stopValues2, "value 2"},
                          {"Filter Values 3", "Resting Position Value 3", &r->stopValues3, "value 3"},
                          {"Filter Pos", "Resting Position Locations", &r->stopPositions, "locations"}};
  // The first key with a wrong count or a non-finite number returns 1. Keys read before it keep
  // their new values in r.
  for (const StopKey& k : keys)
    if (readStopValues(file, section, filter ? k.filterKey : k.restingKey, r, *k.values, k.what) != 0) return 1;
  return 0;
}

// Re-reads a stop table into a copy of r and moves it into r only when the whole table was read.
// On any failure, the stops in use stay unchanged.
int IN_iReloadMotorStops(MotorRecord* r, const char* file, const char* section, int kind) {
  const StopTableKeys table = stopTableKeys(kind == 1);
  // A start-up makes do with the defaults where a key is missing; a table read again replaces
  // the one in use only when the section holds one: its count, and for stops their locations.
  // The names and values may be left out, as at start-up ("NoDetent", 0).
  int count = 0;
  // Both keys are checked before reading so a missing or unreadable count cannot reset a working
  // table to the start-up defaults.
  if (readInt(file, section, table.count, &count, g_CfgWarn) != 0) {
    UTL_vLogError("CONFIG ERROR: [%s] \"%s\" cannot be read; the %s motor keeps its stops.\n", section, table.count,
                  r->name);
    return 1;
  }
  if (count > 0 && readText(file, section, table.locations, g_CfgWarn).empty()) {
    UTL_vLogError("CONFIG ERROR: [%s] \"%s\" cannot be read; the %s motor keeps its stops.\n", section,
                  table.locations, r->name);
    return 1;
  }
  // The copy carries r's name for the messages. The new table is built in it, leaving r untouched
  // until the swaps.
  MotorRecord read = *r;
  if (IN_iReadMotorStops(&read, file, section, kind) != 0) return 1;
  // The swaps hand the new vectors to r. The old vectors leave with the copy when the function
  // returns.
  r->stopCount = read.stopCount;
  r->stopNames.swap(read.stopNames);
  r->stopPositions.swap(read.stopPositions);
  r->stopValues1.swap(read.stopValues1);
  r->stopValues2.swap(read.stopValues2);
  r->stopValues3.swap(read.stopValues3);
  return 0;
}

int IN_iReadAxisMotorSection(MotorRecord* r, const char* file, const char* section) {
  // The name is read first so every message of the stop and motor readers names the axis.
  setField(r->name, readText(file, section, "Axis Name", 1));
  // A stop count out of range leaves the axis without resting positions (logged); the motor
  // keys decide.
  (void)IN_iReadMotorStops(r, file, section, 0);
  // Only the motor keys decide the result; a faulty stop table has already been logged.
  return IN_iReadMotorConfig(r, file, section);
}

// Rebuilds the three axis records and the motor lists from the [Stage Configuration] section and
// the axis sections.
int IN_iReadStageConfig() {
  g_XMotorCount = g_YMotorCount = g_ZMotorCount = 0;
  MotorRecord* axes[3] = {g_MotorTable.x, g_MotorTable.y, g_MotorTable.z};
  // The axis records return to their defaults; their stop tables survive until IN_iReadMotorStops
  // replaces them.
  IN_iInitMotorRecords(axes, 3);
  if (g_LogLevel >= 1) UTL_vLogInfo("Determining stage configuration...\n");
  char file[CFG_PATH_LEN];
  // Without a configuration file, the function returns 1 with the axis counts at 0 and the records
  // at their defaults.
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;

  // The joystick copy keeps the counts as written, which also name the sections.
  const char* keys[3] = {"Number of X Motors", "Number of Y Motors", "Number of Z Motors"};
  // jogCounts keeps the raw count. A value of 2 makes readAxis read "X Axis Motor 1" instead of "X
  // Axis Motor".
  for (int i = 0; i < 3; ++i) {
    g_MotorTable.jogCounts[i] = 0;
    readInt(file, "Stage Configuration", keys[i], &g_MotorTable.jogCounts[i], g_CfgWarn);
  }
  g_XMotorCount = axisCount(file, keys[0]);
  g_YMotorCount = axisCount(file, keys[1]);
  g_ZMotorCount = axisCount(file, keys[2]);
  readInt(file, "Stage Configuration", "LMC Reset", &g_LmcReset, g_CfgWarn);
  // Any value other than 0 or 1 becomes 1.
  if (g_LmcReset != 0 && g_LmcReset != 1) g_LmcReset = 1;

  readAxis("X", g_MotorTable.xArray, g_XMotorCount, file);
  readAxis("Y", g_MotorTable.yArray, g_YMotorCount, file);
  readAxis("Z", g_MotorTable.zArray, g_ZMotorCount, file);
  // The raw counts are clamped to 1 only after readAxis has used them to name the sections.
  for (int i = 0; i < 3; ++i)
    if (g_MotorTable.jogCounts[i] > 1) g_MotorTable.jogCounts[i] = 1;

  // Each axis has one slot. With a configured count of 0, the record is completed and then marked
  // "Unused".
  IN_iCompleteMotorRecords(g_MotorTable.xArray, 1, g_XMotorCount);
  IN_iCompleteMotorRecords(g_MotorTable.yArray, 1, g_YMotorCount);
  IN_iCompleteMotorRecords(g_MotorTable.zArray, 1, g_ZMotorCount);

  // The stage and XY counts restart at zero before the lists are appended.
  g_StageMotorCount = 0;
  g_XyMotorCount = 0;
  TM_iBuildMotorList(g_StageMotorList, g_MotorTable.xArray, g_XMotorCount, &g_StageMotorCount);
  TM_iBuildMotorList(g_StageMotorList, g_MotorTable.yArray, g_YMotorCount, &g_StageMotorCount);
  TM_iBuildMotorList(g_StageMotorList, g_MotorTable.zArray, g_ZMotorCount, &g_StageMotorCount);
  TM_iBuildMotorList(g_XyMotorList, g_MotorTable.xArray, g_XMotorCount, &g_XyMotorCount);
  TM_iBuildMotorList(g_XyMotorList, g_MotorTable.yArray, g_YMotorCount, &g_XyMotorCount);
  // The all-motor list is built from the stage list just filled, so it holds the same motorized
  // records.
  TM_iBuildMotorList(g_AllMotorList, g_StageMotorList, g_StageMotorCount, &g_AllMotorCount);
  return 0;
}

// Completes the first slots records from what was read, then marks the slots from configured
// onward as unused. configured is taken as 0 when negative.
int IN_iCompleteMotorRecords(MotorRecord** records, int slots, int configured) {
  for (int i = 0; i < slots; ++i) {
    MotorRecord* r = records[i];
    if (g_LogLevel >= 3) UTL_vLogInfo("\n - completing %s motor, element %d\n", r->name, i);
    // Under emulation, channel 0 makes TM_bLive false for the record.
    if (g_EmulateStage) {
      r->emulated = 1;
      r->channel = 0;
    } else {
      r->emulated = 0;
    }
    // The position starts mid-range: limits -50 and 50 give 0. The shown position is 1e-4 higher,
    // so the two do not start equal.
    r->position = (r->minPosition + r->maxPosition) / 2;
    r->shownStagePosition = r->position + 1e-4;
    r->halfTravel = r->fullTravel / 2;
    // A gain of 0 becomes 1 before inverting. A gain of 0.5 gives an inverse gain of 2.
    if (r->gain == 0) r->gain = 1;
    r->inverseGain = 1 / r->gain;
    // The boundaries and the configured limits all start at the limits just read.
    r->minBoundary = r->minPosition;
    r->maxBoundary = r->maxPosition;
    r->configuredMinPosition = r->minPosition;
    r->configuredMaxPosition = r->maxPosition;
  }
  for (int i = configured < 0 ? 0 : configured; i < slots; ++i) {
    MotorRecord* r = records[i];
    setField(r->name, "Unused");
    r->channel = 0;
    r->emulated = 0;
    // An unused record's shown values equal its actual ones, and it sits at stop 0.
    r->shownStagePosition = r->position;
    r->shownMinBoundary = r->minBoundary;
    r->shownMaxBoundary = r->maxBoundary;
    r->currentStop = 0;
    r->shownStop = 0;
  }
  if (g_LogLevel >= 3) UTL_iPressAnyKey(1);
  return 0;
}

// Appends each motorized record (motionSource 1) to list, starting at *listCount, which keeps
// growing across calls. Records beyond TM_MAX_MOTORS are skipped; the error is logged once and the
// function returns 1.
int TM_iBuildMotorList(MotorRecord** list, MotorRecord** records, int count, int* listCount) {
  int result = 0;
  for (int i = 0; i < count; ++i) {
    if (records[i]->motionSource != 1) continue;
    if (*listCount >= TM_MAX_MOTORS) {
      result = 1;
      continue;
    }
    list[(*listCount)++] = records[i];
  }
  if (result) UTL_vLogError("ERROR: too many motors. The max is %d.\n", TM_MAX_MOTORS);
  return result;
}
