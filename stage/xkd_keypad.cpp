#include "stage/xkd_keypad.h"

// No keypad is ever found, so it is never open.
int XKD_iOpen() { return 1; }
int XKD_iClose(int) { return 0; }
int XKD_iIsOpen() { return 0; }
int XKD_iPollKeypad() { return 0; }
int XKD_iKeyPressed() { return 0; }
int XKD_iTakeKeyPress() { return 0; }
int XKD_iDrainBuffer(int) { return 1; }
int XKD_iToggleBacklight() { return -1; }
int XKD_iSetStartupLeds() { return 0; }
int XKD_iSetReadyLeds() { return 0; }
int XKD_iSetVerbose(int) { return 0; }
