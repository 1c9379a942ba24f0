#include "illumination/flt_filter.h"

int g_EyepieceDiagnostics = 0;

int IN_iReadFilterWheelConfig() { return 0; }
int FLT_iPositionOnAxis() { return 0; }
void FLT_vFreeFilterData() {}
void FLT_vCheckEyepieceWheel() {}
int FLT_iMoveToFilter(MotorRecord*, int) { return 0; }
int FLT_iGetActiveExSetId() { return 0; }
int FLT_iGetActiveEmSetId() { return 0; }
int FLT_iGetActiveEpSetId() { return 0; }
