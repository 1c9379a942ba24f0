#pragma once

// The X-keys keypad.
int XKD_iOpen();
int XKD_iClose(int closing);
int XKD_iIsOpen();
int XKD_iPollKeypad();
int XKD_iKeyPressed();
int XKD_iTakeKeyPress();
int XKD_iDrainBuffer(int resetLastKey);
int XKD_iToggleBacklight();
int XKD_iSetStartupLeds();
int XKD_iSetReadyLeds();
int XKD_iSetVerbose(int level);
