#pragma once

struct MotorRecord;

// The client's speed commands for any motor, by name: the record changes and the new values
// go to the controller at once (they are not saved to the INI file). Each returns 0, or 1 on a
// refusal.
int IN_iSetAccelerationCommand();
int IN_iSetVelocityCommand();
int IN_iSetBaseVelocityCommand();
int TM_vAdjustMotorSpeed();
// The speed settings of one motor to the info log; nothing for a null record.
void IN_vPrintMotorSpeeds(MotorRecord* record);
