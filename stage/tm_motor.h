#pragma once
#include <cstdint>

// Stepper-motor records and the operations that work on arrays of them. Until stage motion
// is built every record is unused: not in any list, position 0, stop 0. The record holds
// only what start-up, the main loop, the shut-down and the status report read.

constexpr int TM_MAX_MOTORS = 16;

struct MotorRecord {
  int32_t currentStop = 0;
  int32_t busy = 0;
  double position = 0;
  double stagePosition = 0;
  double minPosition = -12500;
  double maxPosition = 12500;
  double gain = 1;
  char name[37] = "Unused";
};

// The slots through which the program reaches every motor record.
struct MotorTable {
  MotorRecord* x;
  MotorRecord* y;
  MotorRecord* z;
  MotorRecord* nd;
  MotorRecord* em;
  MotorRecord* ex;
  MotorRecord* ep;
  MotorRecord* lens;
};
extern MotorTable g_MotorTable;

// Motor lists (motorised records only) with their counts.
extern MotorRecord* g_StageMotorList[TM_MAX_MOTORS];
extern int g_StageMotorCount;
extern MotorRecord* g_XyMotorList[2];
extern int g_XyMotorCount;
extern int g_ZMotorCount;
extern MotorRecord* g_AllMotorList[TM_MAX_MOTORS];
extern int g_AllMotorCount;
extern MotorRecord* g_FilterMotorList[TM_MAX_MOTORS];
extern int g_FilterMotorCount;

// Motion state shared by the moves, the waits and the idle chores.
extern int g_SpeedsChanged;
extern int g_PendingLmcGroup;
extern int g_LmcReset;
extern double g_LastMoveTime;
extern double g_LmcDelay;

int IN_iReadStageConfig();

int TM_iMoveAbsolute(MotorRecord** motors, int count, double x, int wait, int refresh);
int TM_iMoveRelative(MotorRecord** motors, int count, double distance, int wait, int refresh);
int TM_iWritePosition(MotorRecord** motors, int count, double x);
int TM_iReadPositions(MotorRecord** motors, int count);
int TM_iStop(MotorRecord** motors, int count);
int TM_iResetEncoders(MotorRecord** motors, int count);
int TM_iRestoreSpeeds(MotorRecord** motors, int count);
int TM_iWaitForMotors(MotorRecord** motors, int count, int encoderCheck, int refresh, int lmcStroke);
int TM_iWaitAxisGroup(int group, int lmcReset, int forceStroke);
int TM_iCheckMotorStatus(MotorRecord** motors, int count, int resetEncoder);
void TM_vPrintMotorInfo(MotorRecord** motors, int count);

// The stage motor chassis and the stage controller library.
int IN_iInitializeStageChassis();
int IN_iPushMotorSettings(MotorRecord** records, int count);
int TM_iClose();
