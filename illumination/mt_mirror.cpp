// The mirror turret: back-end choice, the motor driver, the mirror list and the commands.
#include "illumination/mt_mirror.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/config_section.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/flt_filter.h"
#include "illumination/oly_unit.h"
#include "stagelib/tm32usb.h"

// Selects the turret's back end: 0 none, 1 the unit of oly_unit.h, 2 the motor in s_motor.
// MT_iReadConfig sets 1 when that unit is configured, then overrides it with 2 when the section
// names a positive motor number.
int g_MirrorTurretBackend = 0;

namespace {

constexpr const char* kSection = "Mirror Turret Motor";
// The ring has six detents, numbered 0..5 here. Both wrapPosition and the shortest-way choice in
// moveTo depend on there being six.
constexpr int kPositions = 6;
// Each bound covers a whole operation, not one wait. home gives all its waits one start time, and
// step gives every detent of a move one start time, so a three-detent move must finish within ten
// seconds in total.
constexpr double kHomeSeconds = 15;
constexpr double kStepSeconds = 10;
// Between two status reads of a turning ring: far below the time it spends at a detent.
constexpr double kPollPause = 0.001;

// The defaults fill any field a "Mirror%d" line lacks. A line holding only "2" gives position 2,
// name BLANK and values "0".
struct Mirror {
  int position = 0;
  std::string name = "BLANK";
  std::string value1 = "0", value2 = "0", value3 = "0";
};

// Filled by MT_iReadMirrorNames in key order, with a missing key adding no entry.
// MT_iSetFilterCommand indexes it by the command's stop number, and MT_iStep searches it by
// position.
std::vector<Mirror> s_mirrors;
MirrorTurretMotor s_motor;

// Keeps the result in 0..5 for negative input too: -1 gives (-1 + 6) % 6 = 5, and 7 gives 1.
int wrapPosition(int p) { return ((p % kPositions) + kPositions) % kPositions; }

// The fields of a "Mirror%d" value: position, name and three values, split at commas, blanks
// and tabs.
Mirror parseMirror(const std::string& text) {
  Mirror m;
  std::vector<std::string> fields;
  size_t at = 0;
  // At most five fields are taken and the rest of the text is ignored. A name containing a blank
  // spills its second word into value1: "3 Cube A 1 2" gives name Cube and value1 A.
  while (fields.size() < 5) {
    at = text.find_first_not_of(", \t\r\n", at);
    if (at == std::string::npos) break;
    size_t end = text.find_first_of(", \t\r\n", at);
    fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  // A first field that is not an integer gives position 0 rather than failing the line.
  if (fields.size() > 0 && !UTL_iScanInt(fields[0].c_str(), &m.position)) m.position = 0;
  if (fields.size() > 1) m.name = fields[1];
  if (fields.size() > 2) m.value1 = fields[2];
  if (fields.size() > 3) m.value2 = fields[3];
  if (fields.size() > 4) m.value3 = fields[4];
  return m;
}

// Tells every status channel of the move. MT_iSetPosition raises this after each attempt, whether
// it failed or not, and even with no back end.
void raiseMirrorFlag() {
  for (StatusChannel* c : g_StatusChannels) c->mirrorChanged = 1;
}

void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the refusal into the reply, cut to the reply buffer's size, and marks it failed with
// status -1.
void refuse(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_Response.text, sizeof g_Response.text, format, ap);
  va_end(ap);
  g_Response.status = -1;
}

}  // namespace

// ---- the motor back end ----

uint32_t MirrorTurretMotor::readStatus() {
  // The word starts as the last status, and a failed read leaves lastStatus unchanged, so callers
  // get the previous status rather than an error. Changes are logged only above log level 1.
  int word = static_cast<int>(lastStatus);
  if (tm_read_status(channel, &word) == 0) {
    uint32_t status = static_cast<uint32_t>(word);
    if (status != lastStatus && g_LogLevel > 1) UTL_vLogInfo("Motor %s status changed to 0x%X\n", name.c_str(), status);
    lastStatus = status;
  }
  return lastStatus;
}

void MirrorTurretMotor::setPower(int level) {
  if (g_EmulateStage) return;
  // A turning power the output did not take is told by the bounded wait for the detent that
  // follows every start.
  if (level != 0) {
    (void)tm_write_power(channel, level);
    return;
  }
  // Switching off writes level 2 then 0 on firmware 6 or newer, and 0 alone on older firmware.
  // Either failure is logged but not returned.
  int failed = oldFirmware ? 0 : tm_write_power(channel, 2);
  failed |= tm_write_power(channel, 0);
  if (failed != 0) UTL_vLogError("Unable to switch the mirror turret's power off.\n");
}

void MirrorTurretMotor::enableLimitSwitches(int type) {
  // As with the power: the bounded wait for the detent tells limits the output did not take.
  if (!g_EmulateStage) (void)tm_enable_limit_switches(channel, type);
}

// Polls until done accepts a status, sleeping kPollPause between reads. The limit is measured from
// the caller's t0, so consecutive waits share one budget. On a timeout it logs and switches the
// power off before returning false, so callers need not do so.
template <typename Done>
bool MirrorTurretMotor::waitFor(Done done, double t0, double limitSeconds) {
  for (;;) {
    if (done(readStatus())) return true;
    if (UTL_dGetSeconds(t0) > limitSeconds) {
      UTL_vLogError("Timeout while moving %s\n", name.c_str());
      setPower(0);
      return false;
    }
    UTL_vSleep(kPollPause);
  }
}

// The right limit counts only when two consecutive reads both show it; a single read showing it is
// not enough.
bool MirrorTurretMotor::rightLimitTwice() { return (readStatus() & kRightLimit) && (readStatus() & kRightLimit); }

// Returns 1 on failure, not -1. The firmware check here decides, for every later move, whether
// stepBy uses the left-limit or the right-limit sensor.
int MirrorTurretMotor::home() {
  if (g_EmulateStage) {
    position = 0;
    return 0;
  }
  // Until the ring is back on detent 0 its detent is not known.
  position = -1;
  oldFirmware = tm_get_firmware_ver() < 6;
  if (oldFirmware) return homeByLibrary();
  auto middle = [](uint32_t s) { return (s & kMiddleLimit) != 0; };
  // A ring already on the middle limit is taken as home and only powered off. Otherwise it turns
  // with limit type 0 until it leaves the middle, with type 8 until it reaches the middle again,
  // and with type 3 until the left limit also shows.
  if (!middle(readStatus())) {
    double t0 = UTL_dGetSeconds(0);
    enableLimitSwitches(0);
    setPower(1);
    if (!waitFor([&](uint32_t s) { return !middle(s); }, t0, kHomeSeconds)) return 1;
    enableLimitSwitches(8);
    if (!waitFor(middle, t0, kHomeSeconds)) return 1;
    if (!(readStatus() & kLeftLimit)) {
      enableLimitSwitches(3);
      if (!waitFor([](uint32_t s) { return (s & kLeftLimit) != 0; }, t0, kHomeSeconds)) return 1;
    }
  }
  setPower(0);
  position = 0;
  // position is already 0 here, yet the result still depends on the middle limit showing at the
  // end.
  return middle(readStatus()) ? 0 : 1;
}

// Used for firmware older than 6. The controller homes first; then, unless the right limit already
// shows twice, the ring turns until the left limit clears and, if the right limit is still not
// set, until both limits show together.
int MirrorTurretMotor::homeByLibrary() {
  if (tm_home(channel) != 0) return 1;
  // The controller's homing gets the same bound as the turret's other waits.
  if (!waitFor([](uint32_t s) { return (s & kBusy) == 0; }, UTL_dGetSeconds(0), kHomeSeconds)) return 1;
  if (!rightLimitTwice()) {
    double t0 = UTL_dGetSeconds(0);
    setPower(1);
    if (!waitFor([](uint32_t s) { return (s & kLeftLimit) == 0; }, t0, kHomeSeconds)) return 1;
    if (!(readStatus() & kRightLimit)) {
      auto both = [](uint32_t s) { return (s & (kLeftLimit | kRightLimit)) == (kLeftLimit | kRightLimit); };
      if (!waitFor(both, t0, kHomeSeconds)) return 1;
    }
  }
  setPower(0);
  position = 0;
  return rightLimitTwice() ? 0 : 1;
}

int MirrorTurretMotor::moveTo(int target) {
  // A ring whose detent is not known is homed before it is counted from.
  if (position < 0 && home() != 0) return 1;
  // Picks the shorter way round, leaving d in -3..3. From 1 to 5, d = 4 becomes -2: two steps back
  // through 0. From 4 to 0, d = -4 becomes 2. A distance of exactly 3 goes forward and -3 goes
  // backward.
  int d = target - position;
  if (d > 3) d -= kPositions;
  if (d < -3) d += kPositions;
  return stepBy(d);
}

// Turns n detents, forward for positive n, counting each detent as the detent bit clearing and
// then setting again; n = 0 only switches the power off. The detent bit is the left limit with
// limit switching on newer firmware, and the right limit without it on older firmware.
int MirrorTurretMotor::step(int n, uint32_t detentBit, bool setLimits) {
  if (g_EmulateStage) {
    position = wrapPosition(position + n);
    return 0;
  }
  if (setLimits) enableLimitSwitches(0);
  double t0 = UTL_dGetSeconds(0);
  int count = n < 0 ? -n : n;
  // A ring that stopped on the way stands on no detent that can be counted from.
  auto lost = [this] {
    position = -1;
    return 1;
  };
  for (int i = 0; i < count; ++i) {
    setPower(n > 0 ? 1 : -1);
    // Off the detent, then on to the next one.
    if (!waitFor([&](uint32_t s) { return (s & detentBit) == 0; }, t0, kStepSeconds)) return lost();
    // The limits change to type 3 only before the last arrival, so intermediate detents are passed
    // with type 0.
    if (setLimits && i == count - 1) enableLimitSwitches(3);
    if (!waitFor([&](uint32_t s) { return (s & detentBit) != 0; }, t0, kStepSeconds)) return lost();
  }
  setPower(0);
  // position changes only after the last detent. A timeout on the way leaves it at -1, so the next
  // moveTo homes first.
  position = wrapPosition(position + n);
  return 0;
}

int MirrorTurretMotor::stepBy(int n) {
  if (oldFirmware) return stepByIndex(n);
  return step(n, kLeftLimit, true);
}

int MirrorTurretMotor::stepByIndex(int n) { return step(n, kRightLimit, false); }

// ---- configuration ----

int MT_iReadMotorConfig(const ConfigSection& section) {
  // A nonzero result from reading "Motor Number" means no motor. Returns 1 only for a positive
  // number, which selects back end 2. s_motor is reset on every call, so an earlier channel or
  // name does not carry over.
  int channel = 0;
  if (section.readInt("Motor Number", &channel)) {
    UTL_vLogInfo(" - Tavimor motor is not configured.\n");
    channel = 0;
  } else if (channel == 0) {
    UTL_vLogInfo(" - Tavimor motor is not available.\n");
  }
  s_motor = MirrorTurretMotor();
  s_motor.channel = channel;
  if (channel != 0) {
    UTL_vLogInfo(" - Configuring Tavimor motorized mirror turret...\n");
    s_motor.name = section.getString("Axis Name", "");
  }
  return channel > 0 ? 1 : 0;
}

// Reads keys Mirror1..MirrorN, where N is "Number of Filters". A missing key is logged, skipped
// and makes the result 1, but the remaining keys are still read. It appends, so MT_iReadConfig
// clears the list first.
int MT_iReadMirrorNames(const char* iniPath) {
  ConfigSection section(iniPath, kSection);
  int count = section.getInt("Number of Filters", 0);
  int result = 0;
  for (int i = 1; i <= count; ++i) {
    char key[32];
    snprintf(key, sizeof key, "Mirror%d", i);
    std::string text;
    if (section.readTrimmedString(key, &text)) {
      UTL_vLogError("[%s] stop information missing for \"Mirror%d\".\n", kSection, i);
      result = 1;
      continue;
    }
    s_mirrors.push_back(parseMirror(text));
  }
  return result;
}

// Returns -1 when the unit's configuration or the file name cannot be read. Returns 0 when the
// section is absent, keeping back end 1 if the unit is configured; otherwise it returns the mirror
// list's result. The list is read whenever the section exists, whichever back end is chosen.
int MT_iReadConfig() {
  g_MirrorTurretBackend = 0;
  s_mirrors.clear();
  s_motor = MirrorTurretMotor();
  UTL_vLogInfo("Determining mirror turret configuration...\n");
  const char* notAvailable = " - Motorized mirror turret information is not available.\n";
  if (OLY_iReadConfig() != 0) {
    UTL_vLogInfo("%s", notAvailable);
    return -1;
  }
  if (OLY_iIsConfigured()) g_MirrorTurretBackend = 1;
  char ini[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(ini, sizeof ini) != 0) return -1;
  ConfigSection section(ini, kSection);
  if (!section.exists()) {
    if (g_MirrorTurretBackend == 0) UTL_vLogInfo("%s", notAvailable);
    return 0;
  }
  if (MT_iReadMotorConfig(section)) g_MirrorTurretBackend = 2;
  UTL_vLogInfo(" - Reading installed mirror information...\n");
  return MT_iReadMirrorNames(ini);
}

// ---- start-up and shut-down ----

int MT_iInitialize() {
  // For the motor, start-up is a full homing of the ring. Without a back end, start-up succeeds.
  UTL_vLogInfo(" - Motorized Mirror Turret is initializing...\n");
  if (g_MirrorTurretBackend == 1) return OLY_iOpen();
  if (g_MirrorTurretBackend == 2) return s_motor.home();
  return 0;
}

int MT_iClose() { return g_MirrorTurretBackend == 1 ? OLY_iClose() : 0; }

// ---- positions ----

int MT_iGetPosition() {
  // The unit counts positions from 1, while this file counts from 0. The motor gives -1 while its
  // detent is unknown.
  if (g_MirrorTurretBackend == 1) return OLY_iGetCurrentMirrorPosition() - 1;
  if (g_MirrorTurretBackend == 2) return s_motor.getPosition();
  return -1;
}

int MT_iSetPosition(int position) {
  // Positions outside 0..5 are refused with 1 before any flag is raised. With back end 0, a valid
  // position returns 0 without moving.
  if (position < 0 || position >= kPositions) return 1;
  int result = 0;
  if (g_MirrorTurretBackend == 1) result = OLY_iMoveMirrorToPosition(position + 1);
  else if (g_MirrorTurretBackend == 2) result = s_motor.moveTo(position);
  raiseMirrorFlag();
  return result;
}

// Moves to the nearest listed mirror position in the given direction: adding 5 mod 6 is one detent
// back, adding 7 one forward. From 2, with mirrors at 0, 2 and 4 and a positive direction, 3 has
// no mirror and 4 does, so the turret goes to 4. Finding none logs a warning and returns 0, not an
// error.
int MT_iStep(int direction) {
  int current = MT_iGetPosition();
  int candidate = current;
  const Mirror* target = nullptr;
  // Six candidates go round the ring once: a position no listed mirror has ends the search.
  for (int tried = 0; !target && tried < kPositions; ++tried) {
    if (s_mirrors.size() <= 1 || g_MirrorTurretBackend == 0) break;
    candidate = direction < 0 ? wrapPosition(candidate + 5) : wrapPosition(candidate + 7);
    if (candidate == MT_iGetPosition()) break;
    for (const Mirror& m : s_mirrors) {
      if (m.position == candidate) {
        target = &m;
        break;
      }
    }
  }
  if (!target) {
    UTL_vLogInfo("Warning: No other mirror positions found (%d).\n", candidate);
    return 0;
  }
  std::string name = target->name;
  int result = MT_iSetPosition(target->position);
  UTL_vLogInfo("Mirror: %s\n", name.c_str());
  return result;
}

// ---- commands ----

void MT_iGetPosCommand() {
  // The reply is the 0-based position, or -1 when it is unknown or there is no turret.
  snprintf(g_Response.text, sizeof g_Response.text, "%d", MT_iGetPosition());
  g_Response.status = 0;
  g_Response.deferred = 0;
}

void MT_iSetPosCommand() {
  int position = 0;
  if (g_pCommand->argCount < 1 || COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &position, nullptr, nullptr, 1) != 0) {
    refuse("SYNTAX ERROR: use \"MT_SET_POS,position\"\n");
    return;
  }
  if (MT_iSetPosition(position) != 0) {
    refuse("MT_SET_POS: Unable to move to requested position (%d)\n", position);
    return;
  }
  g_Response.status = 0;
}

// The reply is the count, then the name, three values and position of each mirror, ending with
// ";". One mirror GFP at detent 0 with values 1, 2, 3 gives "1,GFP,1,2,3,0;". Text beyond the
// reply buffer is cut off.
void MT_iGetInfoCommand() {
  std::string reply = std::to_string(s_mirrors.size());
  for (const Mirror& m : s_mirrors)
    reply += "," + m.name + "," + m.value1 + "," + m.value2 + "," + m.value3 + "," + std::to_string(m.position);
  reply += ";";
  snprintf(g_Response.text, sizeof g_Response.text, "%s", reply.c_str());
  g_Response.status = 0;
  g_Response.deferred = 0;
}

// stop is a 0-based index into s_mirrors, not a detent. The mirror keeps its position, and stop 0
// is written back as "Mirror1".
int MT_iSetFilterCommand() {
  char turret[COM_ARG_LEN] = "", name[COM_ARG_LEN] = "", value1[COM_ARG_LEN] = "", value2[COM_ARG_LEN] = "",
       value3[COM_ARG_LEN] = "";
  int stop = 0;
  const CommandRecord* r = g_pCommand;
  const char* syntax = "SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3\"\n";
  if (r->argCount < 6 || COM_iGetArgument(r, 0, COM_ARG_TEXT, nullptr, nullptr, turret, 1) != 0 ||
      COM_iGetArgument(r, 1, COM_ARG_INT, &stop, nullptr, nullptr, 1) != 0 ||
      COM_iGetArgument(r, 2, COM_ARG_TEXT, nullptr, nullptr, name, 1) != 0 ||
      COM_iGetArgument(r, 3, COM_ARG_TEXT, nullptr, nullptr, value1, 1) != 0 ||
      COM_iGetArgument(r, 4, COM_ARG_TEXT, nullptr, nullptr, value2, 1) != 0 ||
      COM_iGetArgument(r, 5, COM_ARG_TEXT, nullptr, nullptr, value3, 1) != 0) {
    refuse("%s", syntax);
    UTL_vLogError("%s", g_Response.text);
    return 1;
  }
  if (stop < 0 || static_cast<size_t>(stop) >= s_mirrors.size()) {
    refuse("SYNTAX_ERROR: invalid stop %d max(%zd)\n", stop, s_mirrors.size());
    UTL_vLogError("%s", g_Response.text);
    return 1;
  }
  // The checks of the wheels' form: a printable name (white space made "_", as the "Mirror%d"
  // line is split at it when read again), values that are numbers within +/-1e9, and lines
  // the INI reader reads back whole.
  Mirror changed = s_mirrors[static_cast<size_t>(stop)];
  changed.name = FLT_sFilterName(name);
  std::string* values[3] = {&changed.value1, &changed.value2, &changed.value3};
  const char* given[3] = {value1, value2, value3};
  // A name that FLT_sFilterName empties makes the request unstorable. The value loop stops at the
  // first value that is not a storable number.
  bool storable = !changed.name.empty();
  for (int v = 0; v < 3 && storable; ++v) {
    double number = 0;
    storable = COM_iGetArgument(r, 3 + v, COM_ARG_DOUBLE, nullptr, &number, nullptr, 1) == 0 &&
               FLT_bStorableFilterNumber(number);
    *values[v] = FLT_sFilterName(given[v]);
  }
  // The change is built on a copy, so s_mirrors stays unchanged if any check or the write fails.
  std::vector<Mirror> mirrors = s_mirrors;
  mirrors[static_cast<size_t>(stop)] = changed;
  std::string names, lists[3];
  // Each list key holds one entry per mirror, comma-separated in list order.
  for (size_t i = 0; i < mirrors.size(); ++i) {
    const char* comma = i ? "," : "";
    names += comma + mirrors[i].name;
    lists[0] += comma + mirrors[i].value1;
    lists[1] += comma + mirrors[i].value2;
    lists[2] += comma + mirrors[i].value3;
  }
  // The list keys, and the one key the reader takes the mirror from, so the change lasts.
  char key[32];
  snprintf(key, sizeof key, "Mirror%d", stop + 1);
  const std::string line = std::to_string(changed.position) + " " + changed.name + " " + changed.value1 + " " +
                           changed.value2 + " " + changed.value3;
  const std::pair<const char*, std::string> writes[] = {{"Filter Names", names},
                                                        {"Filter Values 1", lists[0]},
                                                        {"Filter Values 2", lists[1]},
                                                        {"Filter Values 3", lists[2]},
                                                        {key, line}};
  // All five texts must fit within FLT_STOP_LINE_MAX, or nothing is written.
  for (const auto& w : writes) storable = storable && w.second.size() <= FLT_STOP_LINE_MAX;
  if (!storable) {
    refuse("%s", syntax);
    UTL_vLogError("%s", g_Response.text);
    return 1;
  }
  // All five keys in one rewrite; the list changes only when the file took them.
  const char* keys[std::size(writes)];
  const char* texts[std::size(writes)];
  // The pointers refer to the strings in writes, which live until the function returns, past the
  // write.
  for (size_t i = 0; i < std::size(writes); ++i) {
    keys[i] = writes[i].first;
    texts[i] = writes[i].second.c_str();
  }
  char ini[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(ini, sizeof ini) != 0 ||
      CFG_iWriteFields(ini, kSection, keys, texts, static_cast<int>(std::size(writes)), 0) != 0) {
    refuse("ERROR: Error writing stop values.\n");
    UTL_vLogError("%s", g_Response.text);
    return 1;
  }
  // Swapping in the copy commits the change only after the file has taken all five keys.
  s_mirrors.swap(mirrors);
  return 0;
}
