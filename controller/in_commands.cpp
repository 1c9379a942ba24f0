// The commands the controller core serves itself, and the controller reset.
#include "controller/in_commands.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>

#include "common/build_info.h"
#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "controller/utl_display.h"
#include "illumination/flt_filter.h"
#include "illumination/lamp.h"
#include "illumination/lcle.h"
#include "illumination/qvio.h"
#include "illumination/sh_shutter.h"
#include "stage/st_stage.h"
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
  if (log) UTL_vLogError("%s", g_Response.text);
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

}  // namespace

void IN_vResetController(void*, int log, int display, int version) {
  SH_iCloseAll();
  TM_iStop(g_AllMotorList, g_AllMotorCount);
  TM_iResetEncoders(g_AllMotorList, g_AllMotorCount);
  LCLE_iResetComm();
  FLT_iMoveToFilter(g_MotorTable.nd, g_MotorTable.nd->currentStop);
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
  ST_vUpdatePositions();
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
  TM_iResetEncoders(g_AllMotorList, g_AllMotorCount);
  ST_vUpdatePositions();
  clearRequests(false);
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
