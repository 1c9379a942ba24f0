#pragma once

// The console status display: one line per item whenever the item has changed.

// 2 while the display is on; the refresh prints nothing in any other mode.
extern int g_DisplayMode;

void UTL_vUpdateDisplay(int readPositions);
// Starts the display (open nonzero) or only forces a full redraw; returns 0.
int UTL_iOpenDisplayWindow(int open, int unused);
// Clears the console (the "BLANK" command): reply status 0, not deferred; returns 0.
int UTL_iClearScreen();
int UTL_iCloseDisplay();
