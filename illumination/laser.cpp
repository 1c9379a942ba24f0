#include "illumination/laser.h"

// Laser chassis 0: no lasers.
int g_ExpanderPosition = 1;

int LASER_iReadConfig() { return 0; }
int LASER_iInitialize() { return 0; }
int LASER_iClose(int) { return 0; }
void LASER_vCheckChassis() {}
int LASER_iGetNumLasers() { return 0; }
int LASER_iGetLaserStatus(int) { return -1; }
int LASER_iIsLaserPowered(int) { return -1; }
int LASER_iIsLaserActive(int) { return -1; }
double LASER_dGetLaserValue(int) { return 0; }
int LASER_iGetActiveLaser() { return -1; }
int LASER_iEnableCameraTrigger() { return 0; }
int LASER_iDisableCameraTrigger() { return 0; }
