#include "stage/tm_motor.h"

namespace {
MotorRecord s_x, s_y, s_z, s_nd, s_em, s_ex, s_ep, s_lens;
}  // namespace

MotorTable g_MotorTable = {&s_x, &s_y, &s_z, &s_nd, &s_em, &s_ex, &s_ep, &s_lens};

MotorRecord* g_StageMotorList[TM_MAX_MOTORS];
int g_StageMotorCount = 0;
MotorRecord* g_XyMotorList[2];
int g_XyMotorCount = 0;
int g_ZMotorCount = 0;
MotorRecord* g_AllMotorList[TM_MAX_MOTORS];
int g_AllMotorCount = 0;
MotorRecord* g_FilterMotorList[TM_MAX_MOTORS];
int g_FilterMotorCount = 0;

int g_SpeedsChanged = 0;
int g_PendingLmcGroup = 0;
int g_LmcReset = 1;
double g_LastMoveTime = 0;
double g_LmcDelay = 0;

int IN_iReadStageConfig() { return 0; }

int TM_iMoveAbsolute(MotorRecord**, int, double, int, int) { return 0; }
int TM_iMoveRelative(MotorRecord**, int, double, int, int) { return 0; }
int TM_iWritePosition(MotorRecord**, int, double) { return 0; }
int TM_iReadPositions(MotorRecord**, int) { return 0; }
int TM_iStop(MotorRecord**, int) { return 0; }
int TM_iResetEncoders(MotorRecord**, int) { return 0; }
int TM_iRestoreSpeeds(MotorRecord**, int) { return 0; }
int TM_iWaitForMotors(MotorRecord**, int, int, int, int) { return 0; }
int TM_iWaitAxisGroup(int, int, int) { return 0; }
int TM_iCheckMotorStatus(MotorRecord**, int, int) { return 0; }
void TM_vPrintMotorInfo(MotorRecord**, int) {}

int IN_iInitializeStageChassis() { return 0; }
int IN_iPushMotorSettings(MotorRecord**, int) { return 0; }
int TM_iClose() { return 0; }
