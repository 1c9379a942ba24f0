#pragma once

// Lasers; numbers are 0-based here and 1-based in commands and status entries.
extern int g_ExpanderPosition;

int LASER_iReadConfig();
int LASER_iInitialize();
int LASER_iClose(int release);
void LASER_vCheckChassis();
int LASER_iGetNumLasers();
int LASER_iGetLaserStatus(int n);
int LASER_iIsLaserPowered(int n);
int LASER_iIsLaserActive(int n);
double LASER_dGetLaserValue(int n);
int LASER_iGetActiveLaser();
// The lasers follow (or stop following) the camera triggers: 0 or the failing result.
int LASER_iEnableCameraTrigger();
int LASER_iDisableCameraTrigger();
