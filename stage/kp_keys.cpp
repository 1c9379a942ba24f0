#include "stage/kp_keys.h"

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "stage/xkd_keypad.h"

int KP_iInitialize() { return 0; }

// The keys that act in every run state; the LOCAL-mode key table comes with stage motion.
int KP_iProcessKey(int allowQuit, int* keyOut) {
  if (!XKD_iKeyPressed() && !KP_iKeyPressed()) return 0;
  int key = (XKD_iIsOpen() && XKD_iKeyPressed()) ? XKD_iTakeKeyPress() : KP_iGetKey();
  if (keyOut) *keyOut = key;
  UTL_vSleep(0.01);
  if (g_LogLevel > 2) UTL_vLogInfo("Key Pressed: %d, 0x%x\n", key, key);

  bool consumed = false;
  if (key == 'B' || key == 'b' || key == 304) {
    KP_vFlushKeys();
    g_ConsoleCommandPending = 1;
  } else if (key == 27 && allowQuit) {
    UTL_vUpdateDisplay(0);
    UTL_vLogInfo("Are you sure that you want to quit (y/n)? ");
    int answer = KP_iGetKeyEcho();
    UTL_vLogInfo("\n");
    if (answer == 'Y' || answer == 'y' || answer == 27) g_RunState = 0;
    else UTL_vLogInfo("Resuming normal operation...\n");
    UTL_vUpdateDisplay(0);
    consumed = true;
  } else if (key == 315) {
    IN_vResetController(nullptr, 1, 1, 1);
    consumed = true;
  } else if (key == 317) {
    if (g_RunState == 1) g_RunState = 2;
    else if (g_RunState == 2) g_RunState = 1;
    consumed = true;
  }

  if (g_RunState != 1) {
    if (!consumed) {
      UTL_vLogError("Keyboard inactivated while in REMOTE mode.\n");
      UTL_vLogError("Press F3 to switch to LOCAL mode.\n");
    }
    return 0;
  }
  KP_vFlushKeys();
  return 0;
}
