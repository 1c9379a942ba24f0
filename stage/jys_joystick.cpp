#include "stage/jys_joystick.h"

// Without a joystick there is nothing to calibrate.
int IN_iReadJoystickConfig() { return 0; }
int JYS_iIsCalibrated() { return 1; }
void JYS_vPoll() {}
