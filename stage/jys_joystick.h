#pragma once

// The joystick.
int IN_iReadJoystickConfig();
int JYS_iIsCalibrated();
void JYS_vPoll();
