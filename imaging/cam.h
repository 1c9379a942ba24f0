#pragma once

// Camera start-up, chores and shut-down.

// 0 or 1, from [Microscope Configuration] "Camera Control Model".
extern int g_CameraControlModel;

int CAM_iOpen(int* unused);
int CAM_iClose();
int CAM_iCheckTemperature();
int CAM_iRestartCooling();
int CAM_iShutdownCooling();
int CAM_iFitMinStepTimes(int a, int b, double c, int d, double* result);
