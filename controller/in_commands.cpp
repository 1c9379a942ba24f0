// The commands the controller core serves itself, and the controller reset.
#include "controller/in_commands.h"

#include <strings.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/build_info.h"
#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/net.h"
#include "controller/utl_display.h"
#include "illumination/fi_motors.h"
#include "illumination/flt_filter.h"
#include "illumination/lamp.h"
#include "illumination/lcle.h"
#include "illumination/lens.h"
#include "illumination/qvio.h"
#include "illumination/sh_shutter.h"
#include "stage/st_stage.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"
#include "stage/xkd_keypad.h"

namespace {

void succeed(int deferred) {
  g_Response.status = 0;
  g_Response.deferred = deferred;
}

// The reply text of a refused command; logged as an error when asked.
void refuse(bool log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void refuse(bool log, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_Response.text, sizeof g_Response.text, format, ap);
  va_end(ap);
  if (log) UTL_vLogErrorLine(g_Response.text);
}

void clearRequests(bool displayToo) {
  for (StatusChannel* c : g_StatusChannels) {
    c->saveRequest = 0;
    c->acquireRequest = 0;
    if (displayToo) c->displayCleared = 0;
  }
}

// Sends a file of a download command to the client; the failures answer with the word first.
void sendFileToClient(const char* word, const char* path) {
  if (NET_iSendFile(path) != 0) {
    refuse(true, "%s: Problems were encountered during file transfer.\n", word);
    return;
  }
  succeed(0);
}

bool networkPortOnly(const char* word, int portType) {
  if (portType == COM_PORT_NETWORK) return true;
  refuse(true, "%s: Requested port type %d is not currently implemented!", word, portType);
  return false;
}

// A numbered failure reply, logged.
int failNumbered(int status, int kind, const char* text) {
  g_Response.status = status;
  g_Response.kind = kind;
  refuse(true, "%s", text);
  return 1;
}

int readDouble(const char* file, const char* section, const char* key, double* value, int warn) {
  return CFG_iReadField(file, section, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, value, warn);
}

// The home offset of a wheel's active set, taken afresh from the file. The stop positions
// carry the offset, so they move with it; otherwise the new offset would only be seen by what
// is stored next.
void reloadWheelOffset(const char* file, MotorRecord* wheel, int setKind) {
  if (FLT_iGetWheelCount(wheel) < 1) return;
  char section[160];
  if (setKind < 0) {
    snprintf(section, sizeof section, "%s", "Neutral Density Filter Wheel");
  } else {
    FLT_sSetSection(setKind, g_ActiveFilterSetIds[setKind], section, sizeof section);
    int source = 100;
    // An excitation set served by the light engine keeps no offset: its key tells the protocol.
    CFG_iReadField(file, section, "Light Source Type", nullptr, CFG_TYPE_INT, &source, nullptr, nullptr, nullptr, 0);
    if (setKind == FLT_SET_EX && source == 101) return;
  }
  double offset = wheel->homeOffset;
  if (readDouble(file, section, "Home Position Offset", &offset, 0) != 0) return;
  // Only the record's window moves here (nothing is written to the controller), which cannot fail.
  (void)FLT_iChangeBoundaries(wheel, offset - wheel->homeOffset, 0);
  wheel->homeOffset = offset;
}

// The section of an axis' first motor, named as the stage reader names it.
void reloadAxisHomeOffset(const char* file, char axis, MotorRecord* motor) {
  char section[32];
  if (g_MotorTable.jogCounts[axis - 'X'] < 2) snprintf(section, sizeof section, "%c Axis Motor", axis);
  else snprintf(section, sizeof section, "%c Axis Motor 1", axis);
  readDouble(file, section, "Home Position Offset", &motor->homeOffset, g_CfgWarn);
}

}  // namespace

void IN_vResetController(void*, int log, int display, int version) {
  if (SH_iCloseAll() != 0) UTL_vLogError("IN_vResetController: a shutter did not close.\n");
  if (TM_iStop(g_AllMotorList, g_AllMotorCount) != 0) UTL_vLogError("Unable to stop every motor.\n");
  if (TM_iResetEncoders(g_AllMotorList, g_AllMotorCount) != 0) UTL_vLogError("Unable to reset the encoders.\n");
  if (LCLE_iResetComm() != 0) UTL_vLogError("IN_vResetController: the light engine did not answer the reset.\n");
  if (FLT_iMoveToFilter(g_MotorTable.nd, g_MotorTable.nd->currentStop) != 0)
    UTL_vLogError("IN_vResetController: the %s wheel did not return to its filter.\n", g_MotorTable.nd->name);
  clearRequests(true);
  if (display) UTL_iOpenDisplayWindow(0, 1);
  if (log) UTL_vLogInfo("\nRK reset to normal operating mode...\n");
  if (g_KeypadType == 4 && !XKD_iIsOpen() && XKD_iOpen() == 0)
    UTL_vLogWrite("Successfully reset communication with keypad.\n", 0);
  if (version) {
    UTL_vLogError("=====================================================\n");
    IN_iVersionCommand(0, 0);
  }
  succeed(0);
}

int IN_iInitCommand(int portType) {
  if (portType == COM_PORT_NETWORK) NET_iDrainInput(1, 0);
  IN_vResetController(nullptr, 1, 1, 1);
  COM_iReportStatusChanges(1, 1);
  COM_iReportStatusChanges(1, COM_PORT_NETWORK);
  LAMP_vFlagStatusChange();
  succeed(0);
  // For the display only: a position not read keeps the last one read, and a position
  // command reads its own.
  (void)ST_vUpdatePositions();
  return 0;
}

int IN_iSetControlMode(int mode) {
  g_RunState = mode;
  succeed(0);
  return 0;
}

void COM_vSyncCommand() {
  int mode = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &mode, nullptr, nullptr, 1) != 0) {
    refuse(false, "SYNTAX ERROR: provide a sync mode for the SYNC command.\n");
  } else if (mode != 0 && mode != 1) {
    refuse(true, "SYNTAX ERROR: use SYNC,0 or SYNC,1.\n");
  } else {
    g_SyncMode = mode;
    succeed(0);
  }
}

void COM_vResyncCommand() { succeed(1); }

int IN_iResetCommand(int portType) {
  if (portType == COM_PORT_NETWORK) NET_iDrainInput(1, 0);
  // Positions not read back after the reset leave it unconfirmed.
  const int failed = TM_iResetEncoders(g_AllMotorList, g_AllMotorCount) | ST_vUpdatePositions();
  clearRequests(false);
  if (failed != 0) {
    refuse(true, "Unable to reset the encoders.\n");
    return 1;
  }
  succeed(0);
  return 0;
}

int IN_iVersionCommand(int reply, int post) {
  char text[160];
  snprintf(text, sizeof text, "Instrument Controller Version %.2f, sub %s, build %s\n", RK_VERSION, RK_SUBVERSION,
           BUILD_sGetNumber());
  if (reply) {
    if (g_pCommand->argCount >= 1) {
      UTL_vLogInfo("Date:     %s\n", BUILD_sGetDate());
      UTL_vLogInfo("Time:     %s\n", BUILD_sGetTime());
      UTL_vLogInfo("Computer: %s\n", BUILD_sGetMachineName());
      UTL_vLogInfo("User:     %s\n", BUILD_sGetUserName());
      UTL_vLogInfo("Revision: %s\n", BUILD_sGetNumber());
    }
    snprintf(g_Response.text, sizeof g_Response.text, "%s", text);
    succeed(1);
  }
  if (post) COM_iPostStatus(0, 5, text, 0);
  UTL_vLogInfo("%s", text);
  return 0;
}

int IN_iVerboseCommand() {
  int level = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &level, nullptr, nullptr, 0) != 0) {
    refuse(true, "SYNTAX ERROR: use \"VERBOSE,LEVEL\"\n");
  } else if (level < 0 || level > 3) {
    refuse(false, "Invalid verbose level (%d).\n", level);
  } else {
    g_LogLevel = level;
    XKD_iSetVerbose(level);
    QVIO_vSetLogLevel(level);
    succeed(1);
    UTL_vLogInfo("Verbose level set to %d\n", level);
  }
  return 0;
}

int IN_iSetModuleDebugCommand() {
  char module[COM_ARG_LEN] = "";
  int value = 0;
  if (g_pCommand->argCount < 2 || COM_iGetArgument(g_pCommand, 0, COM_ARG_TEXT, nullptr, nullptr, module, 1) != 0 ||
      COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &value, nullptr, nullptr, 1) != 0) {
    refuse(true, "SYNTAX_ERROR: use \"SETMODDBG,module<XKD>,verbose_value\"\n");
  } else if (strcasecmp(module, "XKD") == 0) {
    XKD_iSetVerbose(value);
    succeed(0);
  } else if (strcasecmp(module, "QVIO") == 0) {
    QVIO_vSetLogLevel(value);
    succeed(0);
  } else {
    refuse(true, "Command Error: SETMODDBG does not support requested target.\n");
  }
  return 0;
}

int IN_iBacklightCommand() {
  if (XKD_iIsOpen() && XKD_iToggleBacklight() != 0) return 0;
  succeed(0);
  return 0;
}

void COM_vGetIniCommand(int portType) {
  if (!networkPortOnly("GETINI", portType)) return;
  char name[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(name, sizeof name) != 0) {
    refuse(true, "GETINI: Unable to find configuration file %s", CFG_sGetConfigFileName());
    return;
  }
  sendFileToClient("GETINI", name);
}

void COM_vGetBackupCommand(int portType) {
  if (!networkPortOnly("GETBACKUP", portType)) return;
  char zip[CFG_PATH_LEN];
  if (UTL_iMakeBackup(zip, sizeof zip) != 0) {
    refuse(true, "GETBACKUP: Unable to find backup file %s", zip);
    return;
  }
  sendFileToClient("GETBACKUP", zip);
}

int UTL_iSetSystemState(int motionType) {
  if (motionType != 1 && motionType != 2) {
    UTL_vLogError("UTL_iSetSystemState: Invalid motion type.\n");
    return 1;
  }
  const char* word = motionType == 1 ? "AS1" : "RS1";
  const int given = g_pCommand->argCount;
  if (given < 7 || given > 9) {
    refuse(true, "SYNTAX ERROR: use \"%s,EX#,EM#,ND#,EP#,X,Y,Z[,ShutterMask][,Asynchronous]\"\n", word);
    return 1;
  }
  int stops[4] = {-1, -1, -1, -1};
  double target[3] = {-1e35, -1e35, -1e35};
  int mask = -1, async = -1;
  bool readable = true;
  for (int i = 0; i < 4; ++i)
    readable &= COM_iGetArgument(g_pCommand, i, COM_ARG_INT, &stops[i], nullptr, nullptr, 1) == 0;
  for (int a = 0; a < 3; ++a)
    readable &= COM_iGetArgument(g_pCommand, 4 + a, COM_ARG_DOUBLE, nullptr, &target[a], nullptr, 1) == 0 &&
                std::isfinite(target[a]);
  if (given > 7) readable &= COM_iGetArgument(g_pCommand, 7, COM_ARG_INT, &mask, nullptr, nullptr, 0) == 0;
  if (given > 8) readable &= COM_iGetArgument(g_pCommand, 8, COM_ARG_INT, &async, nullptr, nullptr, 0) == 0;
  double motor[3] = {0, 0, 0};
  // A relative target's travel check starts from where the axes stand now.
  bool positionsRead = true;
  if (readable) {
    positionsRead = ST_iReadPositionsNow() == 0;
    TM_iStageToMotor(1, target[0], target[1], target[2], &motor[0], &motor[1], &motor[2], motionType == 1 ? 1 : 0);
    // A target the conversion cannot reach is no more a position than "nan" is.
    for (double m : motor) readable &= std::isfinite(m);
  }
  if (!readable) {
    refuse(true, "Invalid argument provided to the %s command.\n", word);
    return 1;
  }
  if (!positionsRead && motionType != 1) {
    refuse(true, "Unable to position stage (%s).\n", word);
    return 1;
  }
  if (async > 0) async = 1;

  // Every axis's target is checked before any moves: a refusal after the first axes moved
  // would leave the stage somewhere the client never asked for.
  for (int a = 0; a < 3; ++a) {
    MotorRecord** array = nullptr;
    int count = 0;
    if (ST_iGetAxisMotors("XYZ"[a], &array, &count) != 0) continue;
    if (motionType != 1 && !(std::fabs(motor[a]) > 1e-25)) continue;
    for (int i = 0; i < count; ++i) {
      const double end = motionType == 1 ? motor[a] : array[i]->position + motor[a];
      if (!(end >= array[i]->minBoundary && end <= array[i]->maxBoundary)) {
        refuse(true, "Unable to position stage (%s).\n", word);
        return 1;
      }
    }
  }
  // No axis is started after one was refused.
  int failed = 0;
  for (int a = 0; a < 3 && !failed; ++a) {
    MotorRecord** array = nullptr;
    int count = 0;
    if (ST_iGetAxisMotors("XYZ"[a], &array, &count) != 0) continue;
    if (motionType == 1) failed |= TM_iMoveAbsolute(array, count, motor[a], 0, 0);
    else if (std::fabs(motor[a]) > 1e-25) failed |= TM_iMoveRelative(array, count, motor[a], 0, 0);
  }
  // A refused move is not answered as done; the wheels and shutters stay as they were, and
  // the axes that did start are stopped before the client hears of it.
  if (failed) {
    ST_vStopStartedMoves();
    refuse(true, "Unable to position stage (%s).\n", word);
    return 1;
  }
  MotorRecord* wheels[4] = {g_MotorTable.ex, g_MotorTable.em, g_MotorTable.nd, g_MotorTable.ep};
  int wheelFailed = 0;
  for (int i = 0; i < 4; ++i)
    if (stops[i] >= 0) wheelFailed |= FLT_iMoveWheel(wheels[i], stops[i], 0, 0, 0);
  const bool maskFailed = mask >= 0 && SH_iSetActiveShutters(mask) != 0;
  succeed(async < 0 ? g_SyncMode : async);
  // A stroke cut short, or a wait that ended early, leaves the stage off its target: the
  // command's own error (an error reply carries no interruption's text).
  if (async != 0 && TM_iWaitAxisGroup(7, g_LmcReset, 0) != 0) {
    g_Response.status = -1;
    g_Response.deferred = 0;
    refuse(true, "Unable to position stage (%s).\n", word);
    return 1;
  }
  // The stage is where it was sent; a wheel that did not go to its filter, or shutters that
  // were not armed, are the error.
  if (wheelFailed || maskFailed) {
    g_Response.status = -1;
    g_Response.deferred = 0;
    if (wheelFailed) refuse(true, "Unable to move filter wheels\n");
    else refuse(true, "Unable to set the active shutters\n");
    return 1;
  }
  return 0;
}

int IN_iRehomeCommand() {
  int mask = 0, reload = 0;
  // A mechanism or reload flag beyond int is no mechanism: nothing is re-homed.
  const bool readable = COM_bOptionalArgument(0, &mask) && COM_bOptionalArgument(1, &reload);
  if (readable && reload) CFG_vDropCache();
  if (!readable || mask < 1) {
    refuse(true, "SYNTAX ERROR: use \"REHOME,MECHANISM,RELOADCONFIG\" (%d=stage, %d=filters)\n", 8, 1);
    return 1;
  }
  char file[CFG_PATH_LEN] = "";
  if (reload && CFG_iGetConfigFileName(file, sizeof file) != 0) {
    g_Response.kind = 3;
    refuse(true, "Could not open configuration file.\n");
    return 1;
  }
  if (mask & 0x20) {
    if (reload) FI_iReadConfig();
    if (FI_iInitialize() != 0)
      return failNumbered(1400, 2, "Unable to reinitialize fluorescence illumination motor(s).\n");
  }
  if (mask & 1) {
    if (reload) {
      reloadWheelOffset(file, g_MotorTable.ex, FLT_SET_EX);
      reloadWheelOffset(file, g_MotorTable.em, FLT_SET_EM);
      reloadWheelOffset(file, g_MotorTable.nd, -1);
    }
    if (FLT_iPositionOnAxis() != 0) return failNumbered(901, 2, "Unable to reinitialize the filter wheel(s).\n");
  }
  if ((mask & 4) && SH_iInitialize() != 0) return failNumbered(801, 2, "Unable to reinitialize the shutter(s).\n");
  if (mask & 8) {
    if (reload) {
      reloadAxisHomeOffset(file, 'X', g_MotorTable.x);
      reloadAxisHomeOffset(file, 'Y', g_MotorTable.y);
    }
    if (ST_iInitializeStage() != 0) {
      IN_vShutdownController(IN_SHUTDOWN_FAILURE, 1, nullptr);
      return 1;
    }
    if (ST_iEnableLimitSwitches() != 0) {
      COM_iPostStatus(101, 1, "Unable to reinitialize the stage phase (2).", 1);
      IN_vShutdownController(IN_SHUTDOWN_FAILURE, 1, nullptr);
      return 1;
    }
    // A search the client's "X" or leaving cut short left the stage where it stopped (read back):
    // nothing more is started.
    if (COM_iInterrupted()) {
      refuse(true, "Unable to position stage (REHOME).\n");
      return 1;
    }
    int failed = TM_iMoveAbsolute(g_MotorTable.xArray, g_XMotorCount, 0, 0, 0);
    if (failed == 0) failed |= TM_iMoveAbsolute(g_MotorTable.yArray, g_YMotorCount, 0, 1, 0);
    if (failed == 0) failed |= TM_iWaitForMotors(g_MotorTable.xArray, g_XMotorCount, 1, 0, 0);
    if (failed != 0) {
      ST_vStopStartedMoves();
      refuse(true, "Unable to position stage (REHOME).\n");
      return 1;
    }
    // A stage whose position was not read back is not answered as positioned.
    if (ST_vUpdatePositions() != 0) {
      refuse(true, "Unable to position stage (REHOME).\n");
      return 1;
    }
  }
  // A stop table that does not read again (logged) leaves the lens with the table it had; the
  // client hears of it.
  if ((mask & 0x10) && reload && IN_iReloadMotorStops(g_MotorTable.lens, file, "Lens Motor", 0) != 0) {
    refuse(true, "Unable to reload the lens positions.\n");
    return 1;
  }
  succeed(1);
  UTL_vLogInfo("Rehome done.\n");
  return 0;
}

int IN_iSystemTestCommand() {
  UTL_vLogInfo("System test running, press ESC to end it...\n");
  for (;;) {
    const bool keyWaiting = KP_iKeyPressed();
    // ESC, the client's "X" or "C" and a close request end the test; without a console only
    // the client could.
    if (COM_iCheckAbort()) break;
    if (keyWaiting) continue;
    // A motor the supervision acted on, or one that refused its move, ends the test: no
    // further move is sent.
    bool failed = TM_iCheckMotorStatus(g_AllMotorList, g_AllMotorCount, g_EncoderResetOption) != 0;
    for (int i = 0; i < g_AllMotorCount && !failed; ++i) {
      MotorRecord* m = g_AllMotorList[i];
      if (m->busy) continue;
      const double end = std::fabs(m->position - m->minPosition) <= 1e-4 ? m->maxPosition : m->minPosition;
      failed = TM_iMoveAbsolute(&m, 1, end, 0, 1) != 0;
    }
    if (failed) {
      refuse(true, "System test ended: a motor did not take its move.\n");
      break;
    }
    // A diagnostic cycle the operator watches, with or without a board behind the shutters:
    // each refusal is logged by the shutter layer, and the close below ends it with the light off.
    (void)SH_OpenActive(0);
    UTL_vUpdateDisplay(1);
    UTL_vSleep(0.25);
    (void)SH_CloseActive(0);
    UTL_vUpdateDisplay(0);
    UTL_vSleep(0.25);
    UTL_vUpdateDisplay(1);
  }
  // However the test ends, the motors it sent towards the ends of their travel stop and are read
  // back: the stage rests before the client hears of the end, and no wheel or lens keeps a stop
  // it has left.
  if (TM_iEndMotionEarly(g_AllMotorList, g_AllMotorCount, 0) != 0)
    UTL_vLogError("System test: not every motor was seen to stop where it was read.\n");
  // A stage position not read keeps the last one read, and the next command reads it again.
  (void)ST_vUpdatePositions();
  FLT_vRecordStandingStops(g_FilterMotorList, g_FilterMotorCount);
  LENS_vRecordStandingStop();
  if (SH_CloseActive(0) != 0) UTL_vLogError("System test: the active shutters did not close.\n");
  return 0;
}

void COM_vTavimorCommand(const CommandRecord* record) {
  char first = 0;
  // The controller takes at most this much; a longer text is never sent cut.
  constexpr size_t kMaxText = 255;
  size_t length = kMaxText + 1;
  const char* text = nullptr;
  if (COM_iGetArgument(record, 0, COM_ARG_CHAR, nullptr, nullptr, &first, 1) == 0) {
    // The raw text after the word and its separator, up to the end of the command.
    text = record->line + strlen(record->word) + 1;
    length = strcspn(text, ";\\");
  }
  if (length > kMaxText) {
    refuse(true, "SYNTAX ERROR: use \"TAVIMOR,cmd_string\".\n");
    return;
  }
  char command[kMaxText + 1];
  memcpy(command, text, length);
  command[length] = '\0';
  char* answer = nullptr;
  if (TM_iSendCommand(command, &answer) != 0) return;
  UTL_vLogInfo("%s\n", answer ? answer : "");
  succeed(0);
}
