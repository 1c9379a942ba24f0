// The laser commands: listing the lasers and their status, selecting one, its power, timed
// openings of the laser shutter, reconnecting the laser module and raw module commands.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "illumination/laser.h"
#include "illumination/pwx2.h"

namespace {

constexpr int kChassisUsb = 3;
constexpr int kRawCommandLen = 255;
constexpr double kStandbyPercent = 0.05;
constexpr double kMinimumSeconds = 1e-6;
// Room the reply frame keeps after the text ("!" or the closing backslash).
constexpr size_t kFrameRoom = 2;

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

[[nodiscard]] bool intArgument(int index, int* value) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_INT, value, nullptr, nullptr, 0) == 0;
}

// A number that is finite: "nan" and "inf" read as doubles but are no power or duration.
[[nodiscard]] bool finiteArgument(int index, double* value) {
  double v = 0;
  if (COM_iGetArgument(g_pCommand, index, COM_ARG_DOUBLE, nullptr, &v, nullptr, 0) != 0 || !std::isfinite(v))
    return false;
  *value = v;
  return true;
}

// The laser module lost or closed: its lasers take no command until it is connected again.
bool moduleLost() { return g_LaserChassis == kChassisUsb && !g_LasersReady; }

// The reply of a command that needs lasers when none are configured.
bool noLasers(const char* word) {
  if (g_LaserCount > 0) return false;
  COM_iRefuse(1, "Error: The current system configuration does not support lasers (%d)\n", g_LaserCount);
  UTL_vLogError("Command was \"%s\"\n", word);
  return true;
}

// The same for the commands that only need a chassis.
bool noChassis(const char* word) {
  if (g_LaserChassis != 0) return false;
  COM_iRefuse(1, "Error: The current system configuration does not support lasers.\n");
  UTL_vLogError("Command was \"%s\"\n", word);
  return true;
}

void raiseLaserFlag() {
  for (StatusChannel* c : g_StatusChannels) c->laserChanged = 1;
}

// Appends an entry to the reply text unless it would not fit; false then.
bool append(size_t* used, const char* entry) {
  size_t length = strlen(entry);
  if (*used + length >= sizeof g_Response.text - kFrameRoom) return false;
  memcpy(g_Response.text + *used, entry, length + 1);
  *used += length;
  return true;
}

// "LASERSHUT" and "OLS": one timed opening of laser n's shutter; the reply is the clock at
// its end.
void pulse(int n, double seconds, const char* word) {
  if (seconds < kMinimumSeconds) {
    COM_iRefuse(1, "%s: open duration too short (%f).\n", word, seconds);
    return;
  }
  if (moduleLost() || LASER_iPulse(n, seconds, 1, 0, 1) != 0) {
    COM_iRefuse(1, "%s: error encountered during laser operation.\n", word);
    return;
  }
  snprintf(g_Response.text, sizeof g_Response.text, "%f", LASER_dNow());
  succeed();
}

}  // namespace

int LASER_iGetLaserInfoCommand(int form) {
  int selector = form;
  if (!COM_bOptionalArgument(0, &selector)) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"%s[,form]\"\n", form ? "GET_LASER_INFO" : "GET_LASER");
    return -1;
  }
  char* text = g_Response.text;
  if (selector > 0) {
    size_t used = static_cast<size_t>(snprintf(text, sizeof g_Response.text, "%d,%d,%d", 1, g_LaserChassis,
                                               g_LaserCount));
    for (int n = 0; n < g_LaserCount; ++n) {
      const LaserRecord& l = g_Lasers[n];
      char entry[COM_REPLY_LEN];
      snprintf(entry, sizeof entry, ",%s,%d,%.2f,%.3f,%.2f,%.2f,%.2f,%.2f,%.2f,%s", l.name, l.powerMode, l.wavelength,
               l.bandpass, l.maxPowerMw, l.minPowerPct, l.maxPowerPct, l.pulseRateMin, l.pulseRateMax, l.description);
      // Four lasers with long names overflow the reply: those that do not fit are left out.
      if (!append(&used, entry)) break;
    }
  } else if (g_LaserCount > 0) {
    snprintf(text, sizeof g_Response.text, "Y,%d,%d", g_LaserCount, g_Lasers[0].powered);
  } else {
    snprintf(text, sizeof g_Response.text, "N,%d,%d", 0, 0);
  }
  UTL_vLogInfo("Laser Info:\n  %s\n", text);
  succeed();
  return 0;
}

int LASER_iGetLaserStatusCommand() {
  // A change found here would otherwise never reach the status report.
  if (LASER_iUpdatetimers()) raiseLaserFlag();
  if (noLasers("GET_LASER_STATUS")) return -1;
  int selector = g_pCommand->argCount > 0 ? 1 : 0;
  if (!COM_bOptionalArgument(0, &selector)) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"GET_LASER_STATUS[,form]\"\n");
    return -1;
  }
  char* text = g_Response.text;
  int active = LASER_iFindActiveIndex();
  if (selector > 0) {
    size_t used = static_cast<size_t>(snprintf(text, sizeof g_Response.text, "%d,%d,%d", 1, LASER_iGetActiveLaser(),
                                               g_LaserCount));
    for (int n = 0; n < g_LaserCount; ++n) {
      const LaserRecord& l = g_Lasers[n];
      char entry[96];
      snprintf(entry, sizeof entry, ",%d,%d,%d,%.2f", l.status, l.powered, l.active, l.timerLeft);
      if (!append(&used, entry)) break;
    }
  } else {
    snprintf(text, sizeof g_Response.text, "Y,%d,%d", g_LaserCount, active >= 0 ? g_Lasers[active].powered : 0);
  }
  UTL_vLogInfo("Laser Status:\n  %s\n", text);
  succeed();
  return 0;
}

int LASER_iGetActiveLaserCommand() {
  if (noLasers("GET_ACTIVE_LASER")) return -1;
  int active = LASER_iGetActiveLaser();
  snprintf(g_Response.text, sizeof g_Response.text, "%d", active);
  UTL_vLogInfo("Active laser: %d\n", active);
  succeed();
  return 0;
}

int LASER_iGetLaserNameCommand() {
  UTL_vLogInfo("GET_LASER_NAME is supported but obsolete.  Use GET_LASER_INFO & GET_LASER_STATUS instead.\n");
  int number = 0;
  if (!intArgument(0, &number)) {
    COM_iRefuse(0, "SNYTAX ERROR: use GET_LASER_NAME,LASER_NUM\n");
    return -1;
  }
  if (number < 1 || number > g_LaserCount) {
    g_Response.status = -1;
    g_Response.deferred = 0;
    COM_iRefuse(1, "GET_LASER_NAME: %d is an invalid laser number. Valid lasers: 1-%d", number, g_LaserCount);
    return -1;
  }
  const LaserRecord& l = g_Lasers[number - 1];
  snprintf(g_Response.text, sizeof g_Response.text, "%d,%d", static_cast<int>(l.wavelength), l.powered);
  succeed();
  return 0;
}

int LASER_iGetOpticsInfoCommand() {
  if (noLasers("GET_LASER_OPTICS_INFO")) return -1;
  // A position the board did not give is answered as -1, unknown.
  (void)LASER_iUpdateExpanderPos();
  snprintf(g_Response.text, sizeof g_Response.text, "%d,%d", g_ExpanderCount, g_ExpanderPosition);
  succeed();
  return 0;
}

int LASER_iSetActiveLaserCommand() {
  if (noChassis("SET_ACTIVE_LASER")) return -1;
  int number = 0;
  if (!intArgument(0, &number)) {
    COM_iRefuse(0, "SNYTAX ERROR: use SET_ACTIVE_LASER,active_laser_num\n");
    return -1;
  }
  if (number < 1 || number > g_LaserCount) {
    COM_iRefuse(1, "SET_ACTIVE_LASER: %d is an invalid laser number.\n", number);
    return -1;
  }
  if (LASER_iSetActiveLaser(number - 1) != 0) return -1;
  snprintf(g_Response.text, sizeof g_Response.text, "%d", LASER_iGetActiveLaser());
  succeed();
  return 0;
}

int LASER_iSetLaserPowerCommand() {
  const char* syntax = "SYNTAX ERROR: use \"SET_LASER_POWER,laser_num,power_pct\"\n";
  if (g_pCommand->argCount < 2) {
    COM_iRefuse(1, "%s", syntax);
    return -1;
  }
  int number = -1;
  // An unreadable number is no laser.
  if (!intArgument(0, &number)) number = -1;
  if (number < 1 || number > g_LaserCount) {
    COM_iRefuse(1, "SET_LASER_POWER: %d is an invalid laser (valid 1-%d)\"\n", number, g_LaserCount);
    return -1;
  }
  // An unreadable power used to put the laser on standby and answer success.
  double power = 0;
  if (!finiteArgument(1, &power)) {
    COM_iRefuse(1, "%s", syntax);
    return -1;
  }
  LaserRecord& l = g_Lasers[number - 1];
  if (moduleLost()) {
    COM_iRefuse(1, "SET_LASER_POWER: error setting laser %d power level to %.1f percent.", number, power);
    return -1;
  }
  if (g_LaserChassis == kChassisUsb && power < kStandbyPercent) {
    // The next chassis check finds it dormant and puts it on standby (if it is ready).
    l.lastUse -= l.maxDormant;
    g_Response.status = 0;
    return 0;
  }
  if (LASER_iSetPower(number - 1, power) != 0) {
    g_Response.status = -1;
    snprintf(g_Response.text, sizeof g_Response.text, "SET_LASER_POWER: error setting laser %d power level to %.1f percent.",
             number, power);
    return -1;
  }
  g_Response.status = 0;
  raiseLaserFlag();
  return 0;
}

int LASER_iLaserShutCommand() {
  if (noChassis("LASERSHUT")) return -1;
  const char* syntax = "SNYTAX ERROR: use LASERSHUT,LASER_NUM,DURATION\n";
  int number = 0;
  if (!intArgument(0, &number)) {
    COM_iRefuse(1, "%s", syntax);
    return -1;
  }
  if (number < 1 || number > g_LaserCount) {
    COM_iRefuse(1, "LASERSHUT: %d is an invalid laser number.\n", number);
    return -1;
  }
  if (moduleLost() || !LASER_iLaserReady(number - 1)) {
    COM_iRefuse(1, "LASERSHUT: laser %d is not ready.\n", number);
    return -1;
  }
  double seconds = 0;
  if (!finiteArgument(1, &seconds)) {
    COM_iRefuse(1, "%s", syntax);
    return -1;
  }
  pulse(number - 1, seconds, "LASERSHUT");
  return g_Response.status;
}

int LASER_iOpenLaserShutterCommand() {
  if (noChassis("OLS")) return -1;
  double seconds = 0;
  if (!finiteArgument(1, &seconds)) {
    COM_iRefuse(1, "SNYTAX ERROR: use OLS,LASER_NUM,DURATION\n");
    return -1;
  }
  pulse(0, seconds, "OLS");
  return g_Response.status;
}

int LASER_iConnectCommand() {
  if (g_LasersReady) {
    succeed();
    return 0;
  }
  if (g_LaserChassis != kChassisUsb) {
    COM_iRefuse(1, "LASER_CONNECT: a supported PWX model has not been configured for this system.\n");
    return -1;
  }
  if (LASER_iInitialize() != 0) {
    COM_iRefuse(1, "LASER_CONNECT: unable to connect to PWX.\n");
    return -1;
  }
  // The module did not answer: the default error reply.
  if (!g_LasersReady) return -1;
  raiseLaserFlag();
  succeed();
  return 0;
}

int LASER_iPassThroughCommand() {
  if (g_LaserChassis != kChassisUsb) {
    COM_iRefuse(1, "QT: a PWX X4 chassis has not been configured for this system.\n");
    return -1;
  }
  // The module command is the line as the client sent it after the word and its separator,
  // up to the line's ending (";" or the backslash), which the module must not see.
  const char* line = g_pCommand->line;
  size_t lineLen = strnlen(line, COM_LINE_LEN);
  size_t begin = strnlen(g_pCommand->word, COM_WORD_LEN) + 1;
  char command[kRawCommandLen + 1] = "";
  if (g_pCommand->argCount > 0 && begin < lineLen) {
    size_t length = strcspn(line + begin, ";\\");
    if (length > kRawCommandLen) length = kRawCommandLen;
    memcpy(command, line + begin, length);
    command[length] = '\0';
  }
  if (!command[0]) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"QT,cmd_string\".\n");
    return -1;
  }
  if (PWX2_SendControlCommand(command) != 0) return -1;
  succeed();
  return 0;
}

int LASER_iDebugCommand() {
  if (g_LaserChassis == kChassisUsb) PWX2_vToggleDebug();
  return 0;
}
