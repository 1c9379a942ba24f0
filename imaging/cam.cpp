#include "imaging/cam.h"

int g_CameraControlModel = 0;

// No cameras are configured.
int CAM_iOpen(int*) { return 0; }
int CAM_iClose() { return 0; }
int CAM_iCheckTemperature() { return 0; }
int CAM_iRestartCooling() { return 1; }
int CAM_iShutdownCooling() { return 1; }
int CAM_iFitMinStepTimes(int, int, double, int, double*) { return 0; }
