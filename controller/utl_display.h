#pragma once

// The console status display: one line per item whenever the item has changed.

// 2 while the display is on; the refresh prints nothing in any other mode.
extern int g_DisplayMode;

void UTL_vUpdateDisplay(int readPositions);
// A beep of the old display window; the console has none.
void UTL_vBeep(int frequency, int duration);
// Starts the display (open nonzero) or only forces a full redraw; returns 0.
int UTL_iOpenDisplayWindow(int open, int unused);
// Clears the console (the "BLANK" command): reply status 0, not deferred; returns 0.
int UTL_iClearScreen();
// Clears the console and asks the client to redraw ("V" in the status report); returns 0.
int UTL_iClearDisplay();
int UTL_iCloseDisplay();

// Types of UTL_iReadConsole.
enum : int { UTL_READ_TEXT = 0, UTL_READ_INT = 1, UTL_READ_DOUBLE = 2 };
// Room of UTL_iReadConsole's text.
constexpr int UTL_CONSOLE_LINE = 256;
// Reads one console line of at most 255 characters and converts it as type says into text
// (256 bytes), *intOut or *doubleOut; *length gets its length. 0 when converted (always for
// text), 1 for an empty line or a failed conversion, UTL_CONSOLE_ENDED when no line can come
// (the console input has ended or a close is pending); the outputs are untouched unless a
// line was read.
constexpr int UTL_CONSOLE_ENDED = -1;
int UTL_iReadConsole(int type, char* text, int* intOut, double* doubleOut, int* length);

// Called by the refresh when the stage has moved: records a trail node while the trail is on.
void UTL_vRecordTrailHook(double x, double y, double z);
// Hooks of a graphical display that this console display does without.
int UTL_iDisplayPoints(const void* point, int value);
void UTL_vDisplayHook(int value);
void UTL_vDisplayKeyHook();
void UTL_vDisplayDeletePoints();
void UTL_vUpdateDisplayWindow();
