#pragma once

struct MotorRecord;

// Filter wheels and filter sets.
extern int g_EyepieceDiagnostics;

int IN_iReadFilterWheelConfig();
int FLT_iPositionOnAxis();
void FLT_vFreeFilterData();
void FLT_vCheckEyepieceWheel();
int FLT_iMoveToFilter(MotorRecord* wheel, int filter);
int FLT_iGetActiveExSetId();
int FLT_iGetActiveEmSetId();
int FLT_iGetActiveEpSetId();
