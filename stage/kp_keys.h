#pragma once

// Console and keypad keys in normal operation.
int KP_iInitialize();
int KP_iProcessKey(int allowQuit, int* keyOut);
