#pragma once

// Console keys: single keys without a line buffer, extended keys as 0x100 plus their
// second code (F1 315, arrows 328/336/331/333). On a terminal the console runs without
// echo and line editing; a pipe is read the same way. At the end of input no key is ever
// waiting and every wait returns at once with KP_END_OF_INPUT.

constexpr int KP_END_OF_INPUT = -1;
constexpr int KP_ESC = 27;
constexpr int KP_F1 = 315;
constexpr int KP_SHIFT_TAB = 0x10F;
constexpr int KP_CTRL_TAB = 0x194;

int KP_iGetKey();
int KP_iGetKeyEcho();
int KP_iPressAnyKey(int prompt);
int KP_iKeyPressed();
void KP_vFlushKeys();
// The key that answers a start-up or shut-down question (stage initialisation, retract,
// "press any key" between them), echoed when asked. At a terminal it waits for the
// operator. Console input that is no terminal (a script, a service's null or socket input)
// has nobody to ask: only a key already typed counts, and with none, as at the end of
// input, KP_END_OF_INPUT comes at once, which every such question takes as its safe answer.
int KP_iGetAnswerKey(int echo);
// Waits until a key is waiting, without reading it: 1, or 0 at the end of input.
int KP_iWaitKeyPressed();

// Takes over the console: terminal mode, the shared key wait, and the terminal restored on
// every exit. KP_vRestoreConsole only resets the terminal and is safe in a signal handler.
void KP_vOpenConsole();
void KP_vRestoreConsole();
// Reads keys from another descriptor (tests); forgets what was buffered.
void KP_vSetInputFd(int fd);

// Reads one line of at most maxChars characters (the rest of a longer line is dropped)
// without its line end; its length, or -1 at the end of input.
int KP_iReadLine(char* out, int maxChars);

// 1 when the keys come from a terminal (where a held key repeats), 0 for a pipe or file.
int KP_iIsTerminal();

// The descriptor to wait on for keys: -1 when none can come, -2 when keys are buffered.
int KP_iGetWaitFd();

// Decodes the key at the start of bytes. complete: no further byte follows (time-out or end
// of input). Returns the key and sets *used, KP_NEED_MORE when a longer sequence may still
// come, or KP_IGNORED (with *used) for an escape sequence that stands for no key.
constexpr int KP_NEED_MORE = -2;
constexpr int KP_IGNORED = -3;
int KP_iDecodeKey(const unsigned char* bytes, int length, int complete, int* used);
