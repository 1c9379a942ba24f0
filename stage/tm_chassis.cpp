// The motor chassis start-up: the library opened, every motor's settings written, the
// EPROM generation checked, steps and encoder counts set and each encoder switched.
#include <cstdio>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/tm_motor.h"

namespace {

// Inclusive range of EPROM versions counted as second generation.
constexpr double kTavi2EpromMin = 3.0;
constexpr double kTavi2EpromMax = 10.0;

const char kCheckConfiguration[] = "       Check configuration for correct motor steps and encoder counts.\n";

// A failure after the library was opened: it is closed again.
int closeAndFail() {
  TM_iClose();
  return 1;
}

int closeAndFail(const char* message) {
  UTL_vLogError("%s", message);
  return closeAndFail();
}

// The holding current is written only when the stepping current succeeded.
int writeCurrents() {
  if (TM_iWriteSteppingCurrent(g_AllMotorList, g_AllMotorCount) != 0) return 1;
  return TM_iWriteHoldingCurrent(g_AllMotorList, g_AllMotorCount);
}

int writeMotorSteps() {
  if (TM_iWriteMotorSteps(g_AllMotorList, g_AllMotorCount) == 0) return 0;
  UTL_vLogError("ERROR: unable to set the number of motor steps.\n");
  UTL_vLogError("%s", kCheckConfiguration);
  return 1;
}

// Step 14 of the start: each motor's encoder checked against its steps and switched.
int switchEncoders() {
  for (int i = 0; i < g_AllMotorCount; ++i) {
    MotorRecord* r = g_AllMotorList[i];
    MotorRecord** one = &g_AllMotorList[i];
    // Counts per rev of 0 means no encoder: it is disabled and the consistency check is skipped.
    if (r->encoderCountsPerRev == 0) {
      if (g_LogLevel >= 1)
        UTL_vLogError("WARNING: disabling encoder on %s motor. Encoder counts per rev=%d\n", r->name,
                      static_cast<int>(r->encoderCountsPerRev));
      if (TM_iEnableEncoders(one, 1, 0) != 0) return closeAndFail("ERROR: unable to disable encoders.\n");
      continue;
    }
    if (g_LogLevel >= 2)
      UTL_vLogInfo("Checking for consistency between encoder counts and motor steps (#%d)...\n", i);
    bool failed = false;
    // Integer division: 4000 counts per rev and 200 steps give 20 expected counts per step; a
    // stepsPerRev of 0 expects 0.
    uint32_t expected =
        r->stepsPerRev != 0 ? static_cast<uint32_t>(static_cast<int>(r->encoderCountsPerRev) / r->stepsPerRev) : 0;
    if (expected != r->measuredCountsPerStep) {
      UTL_vLogError("ERROR: the %s motor's encoder counts (%d) and\n", r->name, static_cast<int>(r->encoderCountsPerRev));
      UTL_vLogError("       motor steps per rev (%d) are inconsistent\n", r->stepsPerRev);
      UTL_vLogError("       with the number of measured encoder counts per step (%d).\n",
                    static_cast<int>(r->measuredCountsPerStep));
      failed = true;
    }
    // A mismatch or an enable failure is noted, but the encoder is still reset before failing; a
    // reset failure fails at once.
    if (TM_iEnableEncoders(one, 1, 1) != 0) {
      UTL_vLogError("ERROR: unable to enable encoder on %s motor.\n", r->name);
      failed = true;
    }
    if (TM_iResetEncoders(one, 1) != 0) {
      UTL_vLogError("ERROR: unable to reset encoder on %s motor.\n", r->name);
      return closeAndFail();
    }
    // The loop stops at the first failing motor, and the motors after it are left as they were.
    if (failed) return closeAndFail();
  }
  return 0;
}

}  // namespace

// Returns 1 when a motor's version is 0 or below, or when a chassis of type 2 or more has any
// motor outside the second-generation range; below type 2 only positivity is checked. With no
// motors it returns 0.
int TM_iCheckEproms() {
  // A version that could not be read is 0, which the check below refuses by motor.
  if (TM_iReadEproms(g_AllMotorList, g_AllMotorCount) != 0)
    UTL_vLogError("ERROR: the EPROM version of a motor could not be read.\n");
  int secondGeneration = 0;
  for (int i = 0; i < g_AllMotorCount; ++i) {
    const MotorRecord* r = g_AllMotorList[i];
    if (r->eprom <= 0) {
      UTL_vLogError("ERROR: invalid EPROM version (%.2lf) for %s motor.\n", r->eprom, r->name);
      return 1;
    }
    if (r->eprom >= kTavi2EpromMin && r->eprom <= kTavi2EpromMax) ++secondGeneration;
  }
  if (g_ChassisType >= 2 && secondGeneration != g_AllMotorCount) {
    UTL_vLogError("ERROR: Mismatched EPROMs found in the Tavimor Chassis.\n");
    UTL_vLogError("       EPROMS detected:\n");
    for (int i = 0; i < g_AllMotorCount; ++i)
      UTL_vLogError("          %s motor has version %.2lf\n", g_AllMotorList[i]->name, g_AllMotorList[i]->eprom);
    UTL_vLogError("       Note: Tavi2 EPROMS are between %.2f and %.2f\n", kTavi2EpromMin, kTavi2EpromMax);
    return 1;
  }
  return 0;
}

// Writes each motor's settings in list order. The first failure returns 1 without closing the
// library, which the caller does, and motors after the failed one are not written.
int IN_iPushMotorSettings(MotorRecord** records, int count) {
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = records[i];
    MotorRecord** one = &records[i];
    auto fail = [&](const char* format) {
      UTL_vLogError(format, r->name);
      return 1;
    };
    int word = 0;
    // Status and position are read only for chassis types up to 100.
    if (g_ChassisType <= 100 && TM_iReadStatus(one, 1, &word) != 0) return fail("ERROR: Unable to read status of %s motor.\n");
    if (TM_iWriteUnits(one, 1) != 0) return fail("ERROR: Unable to change units of %s motor.\n");
    if (g_ChassisType <= 100 && TM_iReadPositions(one, 1) != 0)
      return fail("ERROR: Unable to determine position of %s motor.\n");
    if (TM_iWriteLock(one, 1, r->lockValue) != 0) return fail("ERROR: Unable to change lock value of %s motor.\n");
    // The LMC value is written only when it is enabled; otherwise 0 is written.
    if (TM_iWriteLmc(one, 1, r->lmcEnable ? r->lmcValue : 0) != 0)
      return fail("ERROR: Unable to change LMC value of %s motor.\n");
    if (TM_iWriteBaseVelocity(one, 1, r->baseVelocity) != 0)
      return fail("ERROR: Unable to change base velocity of %s motor.\n");
    // Ramps 1 to 4 take array entries 0 to 3; the messages name the entry index.
    for (int n = 1; n <= 4; ++n) {
      if (TM_iWriteAccel(one, 1, n, r->accelRamp[n - 1]) != 0) {
        UTL_vLogError("ERROR: Unable to change acceleration ramp %d of %s motor.\n", n - 1, r->name);
        return 1;
      }
      if (TM_iWriteVelocity(one, 1, n, r->velocityRamp[n - 1]) != 0) {
        UTL_vLogError("ERROR: Unable to change velocity ramp %d of %s motor.\n", n - 1, r->name);
        return 1;
      }
    }
    if (TM_iWriteBoundaries(one, 1, r->minPosition, r->maxPosition) != 0)
      return fail("ERROR: Unable to change boundaries of %s motor.\n");
  }
  return 0;
}

// The order matters: currents, library open, settings, limit switches off, then for types above 0
// the low-level parameters, EPROM check, motor steps and encoder setup. Each failure after the
// open closes the library.
int IN_iInitializeStageChassis() {
  UTL_vLogInfo("Initializing Tavimor %d system...\n", g_ChassisType);
  // Supervision is on when either status supervision or the encoder check is on.
  g_MotorSupervision = (g_StatusSupervision || g_EncoderCheck) ? 1 : 0;
  // These currents are written before TM_iOpen is called, so this failure returns without closing.
  if (g_PresetCurrents && g_ChassisType > 1) {
    if (g_LogLevel >= 1) UTL_vLogInfo("Pre-setting Tavimor motor currents...\n");
    if (writeCurrents() != 0) return 1;
  }
  if (g_LogLevel >= 1) UTL_vLogInfo("Initializing Tavimor SW library...\n");
  if (g_LogLevel >= 3) UTL_iPressAnyKey(1);
  // An open failure posts status 501 and still calls TM_iClose.
  if (TM_iOpen() != 0) {
    const char* text = "ERROR: unable to initialize the Tavimor system.\nIs the Tavimor Chassis on?\n";
    UTL_vLogError("%s", text);
    COM_iPostStatus(501, 0, text, 0);
    return closeAndFail();
  }
  // The currents are written again once the library is open.
  if (g_ChassisType > 1) {
    if (g_LogLevel >= 1) UTL_vLogInfo("Resetting Tavimor motor currents...\n");
    if (writeCurrents() != 0) return closeAndFail();
  }
  if (IN_iPushMotorSettings(g_AllMotorList, g_AllMotorCount) != 0)
    return closeAndFail("ERROR: unable to set Tavimor motor values.\n");
  if (TM_iSetLimitSwitches(g_AllMotorList, g_AllMotorCount, 0) != 0)
    return closeAndFail("ERROR: unable to turn off limit switches.\n");

  // Type 0: encoder checks and supervision are switched off, and every motor's counts per rev is
  // set to 0.
  if (g_ChassisType == 0) {
    g_EncoderCheck = 0;
    g_StatusSupervision = 0;
    g_MotorSupervision = 0;
    for (int i = 0; i < g_AllMotorCount; ++i) g_AllMotorList[i]->encoderCountsPerRev = 0;
  } else {
    if (g_LogLevel >= 1) UTL_vLogInfo("Setting low-level Tavimor parameters (backporch, microsteps, etc)...\n");
    if (TM_iWriteMicrosteps(g_AllMotorList, g_AllMotorCount) != 0 ||
        TM_iEnableBackporch(g_AllMotorList, g_AllMotorCount) != 0 ||
        TM_iEnableExtBackporch(g_AllMotorList, g_AllMotorCount) != 0 ||
        TM_iWriteExtBackporch(g_AllMotorList, g_AllMotorCount) != 0)
      return closeAndFail();
    // An EPROM failure closes the library, posts status 500 and waits for a key.
    if (TM_iCheckEproms() != 0) {
      const char* text = "ERROR: unable to initialize Tavirail system.\n";
      UTL_vLogError("%s", text);
      TM_iClose();
      COM_iPostStatus(500, 0, text, 0);
      UTL_iPressAnyKey(1);
      return 1;
    }
    if (writeMotorSteps() != 0) return closeAndFail();
    // Motor steps are written again after the encoder counts are measured or written.
    if (g_EncoderCheck) {
      if (g_MeasureEncoderCounts) {
        if (TM_iDetermineEncoderCounts(g_AllMotorList, g_AllMotorCount) != 0) {
          UTL_vLogError("ERROR: unable to determine the number of encoder counts per step.\n");
          return closeAndFail(kCheckConfiguration);
        }
      } else {
        if (TM_iWriteEncoderCounts(g_AllMotorList, g_AllMotorCount) != 0) {
          UTL_vLogError("ERROR: unable to set the number of encoder counts per step.\n");
          return closeAndFail(kCheckConfiguration);
        }
        if (g_LogLevel >= 1) UTL_iPressAnyKey(1);
      }
      if (writeMotorSteps() != 0) return closeAndFail();
      // switchEncoders closes the library itself when it fails.
      if (switchEncoders() != 0) return 1;
    }
  }
  if (g_LogLevel >= 3) {
    UTL_vLogInfo("Finished with Tavimor chassis initialization...\n");
    UTL_iPressAnyKey(1);
  }
  return 0;
}
