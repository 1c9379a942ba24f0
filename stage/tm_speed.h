#pragma once

struct MotorRecord;

// The largest speed or acceleration, in the stage controller's units, sent to it: far beyond
// any stage, and short enough a number for the controller's command line.
constexpr double TM_MAX_CONTROLLER_SPEED = 1e9;

// The client's speed commands for any motor, by name: the record changes and the new values
// go to the controller at once (they are not saved to the INI file). Each returns 0, or 1 on a
// refusal.
int IN_iSetAccelerationCommand();
int IN_iSetVelocityCommand();
int IN_iSetBaseVelocityCommand();
int TM_vAdjustMotorSpeed();
// The speed settings of one motor to the info log; nothing for a null record.
void IN_vPrintMotorSpeeds(MotorRecord* record);
