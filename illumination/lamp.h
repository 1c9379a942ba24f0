#pragma once

// Lamps; numbers are 1-based.
int LAMP_iInitialize(int count);
int LAMP_iSwitchAllOff(int maxWait);
int LAMP_iSaveAll();
void LAMP_vFlagStatusChange();
int LAMP_iGetCount();
int LAMP_iIsOn(int n);
int LAMP_iGetAge(int n);
