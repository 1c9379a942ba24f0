// The controller's side of the stage controller library: opening and closing it, raw
// commands, the sync mode of the motion replies and the link's call-rate test.
#include <cstdio>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "illumination/sh_shutter.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"
#include "stagelib/tm32usb.h"

namespace {

// Times `calls` runs of call and logs the rate line of one test; the calls that failed are
// counted into *failures.
template <typename Call>
void rateLine(const char* label, const char* suffix, int calls, int* failures, Call call) {
  double start = UTL_dGetSeconds(0);
  for (int i = 0; i < calls; ++i)
    if (call() != 0) ++*failures;
  double elapsed = UTL_dGetSeconds(start);
  if (elapsed > 0)
    UTL_vLogInfo("%s\t%10.2f Hz\t%10.5f KHz\t%8.3f msec%s\n", label, calls / elapsed, calls / elapsed / 1000,
                 elapsed * 1000 / calls, suffix);
  else
    UTL_vLogInfo("%s\tno time elapsed.\n", label);
}

}  // namespace

int TM_iOpen() {
  if (g_ChassisType >= 101) {
    // The library only stores the port and speed; it always takes them.
    (void)tm_setcomm(g_TavimorCommPort, g_TavimorCommBaud);
    if (g_LogLevel > 2) tm_setdebugcomm(1);
  }
  if (!g_EmulateStage) {
    if (g_LogLevel > 0) UTL_vLogInfo("Calling tm_init...\n");
    if (tm_init() != 0) {
      if (g_LogLevel > 0) UTL_vLogInfo("Failed tm_init...\n");
      return 1;
    }
    if (g_LogLevel > 0) UTL_vLogInfo("Successful call of tm_init...\n");
    if (g_ChassisType < 101 && SH_iCloseAll() != 0) UTL_vLogError("A shutter did not close at the connection.\n");
  }
  double firmware = tm_get_firmware_ver();
  int build = tm_get_version();
  int version = tm_get_dll_version();
  UTL_vLogWriteF(1, "Opened Tavimor version 0x%4x, build %d, firmware %.4f\n", static_cast<unsigned>(version), build,
                 firmware);
  // Without an INI file there are no conversions to load: the stage works in motor units.
  (void)TM_iLoadCoordTransforms();
  if (g_LogLevel > 0) UTL_vLogInfo("End of TM_iOpen...\n");
  return 0;
}

int TM_iClose() {
  if (g_LogLevel > 0) UTL_vLogInfo("Closing the Tavimor system...\n");
  if (!g_EmulateStage) tm_exit();
  return 0;
}

int TM_iSendCommand(const char* text, char** reply) { return tm_send_command(text, reply); }

int TM_iSetSyncMode(int mode) {
  g_SyncMode = mode;
  g_Response.status = 0;
  g_Response.text[0] = '\0';
  g_Response.deferred = 0;
  return 0;
}

int TM_iCommTestCommand(MotorRecord* motor) {
  const int c = motor->channel;
  UTL_vLogInfo("Testing Tavimor communication performance...\n");
  int busy = 0, status = 0;
  double position = 0;
  int failed = 0;
  rateLine("tm_get_motor_busy: ", "", 50, &failed, [&] { return tm_get_motor_busy(c, &busy); });
  rateLine("tm_read_position:  ", "", 50, &failed, [&] { return tm_read_position(c, &position); });
  rateLine("tm_read_status:    ", "", 50, &failed, [&] { return tm_read_status(c, &status); });
  rateLine("tm_move_relative:  ", "", 50, &failed,
           [&, n = 0]() mutable { return tm_move_relative(c, (n++ % 2) ? -0.01 : 0.01); });
  rateLine("tm_move_relative:  ", "  (0 len)", 50, &failed, [&] { return tm_move_relative(c, 0); });
  rateLine("tm_stop:           ", "", 50, &failed, [&] { return tm_stop(c); });
  printf("TEMPORARY CODE SECTION\n");
  rateLine("tm_move_relative 3: ", "", 50, &failed, [n = 0]() mutable {
    return TM_iMoveRelative(g_MotorTable.emArray, 1, (n++ % 2) ? -1 : 1, 0, 0);
  });
  printf("END OF TEMPORARY CODE\n");
  fflush(stdout);
  // Rates of calls the controller did not take measure nothing.
  if (failed > 0) {
    g_Response.status = -1;
    snprintf(g_Response.text, sizeof g_Response.text, "%d calls of the communication test failed.\n", failed);
    UTL_vLogError("%s", g_Response.text);
    return 1;
  }
  g_Response.status = 0;
  g_Response.text[0] = '\0';
  return 0;
}
