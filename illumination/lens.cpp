#include "illumination/lens.h"

#include <cmath>
#include <cstdio>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/tm_motor.h"

namespace {
constexpr const char* kSection = "Lens Motor";
}  // namespace

int LENS_iReadConfig() {
  MotorRecord* lens = g_MotorTable.lens;
  IN_iInitMotorRecords(&lens, 1);
  if (g_LogLevel > 0) UTL_vLogInfo("Determining lens changer configuration...\n");
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;
  char name[CFG_TEXT_LEN];
  // Without an axis name there is no lens changer.
  if (CFG_iReadField(file, kSection, "Axis Name", name, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0) != 0)
    return 0;
  snprintf(lens->name, sizeof lens->name, "%.36s", name);
  // A faulty section leaves the rest of the record at its initial values and start-up goes on;
  // the readers have logged the CONFIG ERROR.
  (void)IN_iReadMotorConfig(lens, file, kSection);
  (void)IN_iReadMotorStops(lens, file, kSection, 0);
  IN_iCompleteMotorRecords(&lens, 1, 1);
  TM_iBuildMotorList(g_AllMotorList, &lens, 1, &g_AllMotorCount);
  return 0;
}

int LENS_iLensCommand() {
  MotorRecord* lens = g_MotorTable.lens;
  int n = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &n, nullptr, nullptr, 1) != 0)
    return COM_iRefuse(0, "SYNTAX ERROR: use LENS,NUMBER");
  if (n < 0 || n >= lens->stopCount || static_cast<size_t>(n) >= lens->stopPositions.size())
    return COM_iRefuse(0, "Invalid lens number.");
  if (lens->motionSource == 1) {
    if (n != lens->currentStop) {
      if (TM_iMoveAbsolute(&lens, 1, lens->stopPositions[static_cast<size_t>(n)], 1, 0) != 0) {
        // The move may have gone out before its wait ended: the lens stands on the stop it
        // is read back on, if any.
        LENS_vRecordStandingStop();
        return COM_iRefuse(0, "Unable to correctly move the lens changer.");
      }
      lens->currentStop = n;
    }
    // A lens stopped short of its position stands at none.
    if (g_SyncMode && TM_iWaitForMotors(&lens, 1, g_EncoderCheck, 0, 0) != 0) {
      lens->currentStop = -1;
      return COM_iRefuse(0, "Unable to correctly move the lens changer.");
    }
  } else {
    lens->currentStop = n;
  }
  g_Response.status = 0;
  g_Response.deferred = 0;
  return 0;
}

void LENS_vRecordStandingStop() {
  MotorRecord* lens = g_MotorTable.lens;
  if (lens->motionSource != 1) return;
  // The controller counts whole units of the motor: a lens is met within one of them.
  const double resolution = std::fabs(lens->gain) > 1e-9 ? std::fabs(lens->gain) : 1e-9;
  lens->currentStop = -1;
  if (lens->positionLost) return;
  for (int i = 0; i < lens->stopCount && static_cast<size_t>(i) < lens->stopPositions.size(); ++i) {
    if (std::fabs(lens->stopPositions[static_cast<size_t>(i)] - lens->position) <= resolution) {
      lens->currentStop = i;
      return;
    }
  }
}

void LENS_vClose() {
  MotorRecord* lens = g_MotorTable.lens;
  if (lens->stopCount <= 0) return;
  lens->stopNames.clear();
  lens->stopPositions.clear();
  lens->stopValues1.clear();
  lens->stopValues2.clear();
  lens->stopValues3.clear();
  lens->stopCount = 0;
}
