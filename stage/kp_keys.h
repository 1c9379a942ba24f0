#pragma once
#include <vector>

struct MotorRecord;

// Console and keypad keys in normal operation: one code space for both (a character is its
// code, an extended console key 256 plus its second code, the X-keys keypad maps into it).
// In LOCAL mode the keys step and jog the stage, change the step size and joystick speed,
// turn filter wheels and the turret, toggle shutters, mark and visit points, retrace the
// trail and ask the client for images.

// Key codes the handler and its callers name.
enum : int {
  KP_KEY_TAB = 9,
  KP_KEY_ENTER = 13,
  KP_KEY_F1 = 315,
  KP_KEY_F2 = 316,
  KP_KEY_F3 = 317,
  KP_KEY_F5 = 319,
  KP_KEY_F6 = 320,
  KP_KEY_F7 = 321,
  KP_KEY_F8 = 322,
  KP_KEY_F9 = 323,
  KP_KEY_F10 = 324,
  KP_KEY_HOME = 327,
  KP_KEY_UP = 328,
  KP_KEY_PGUP = 329,
  KP_KEY_LEFT = 331,
  KP_KEY_PAD5 = 332,
  KP_KEY_RIGHT = 333,
  KP_KEY_END = 335,
  KP_KEY_DOWN = 336,
  KP_KEY_PGDN = 337,
  KP_KEY_INS = 338,
  KP_KEY_DEL = 339,
  KP_KEY_CTRL_F1 = 350,
  KP_KEY_CTRL_F6 = 355,
  KP_KEY_ALT_F1 = 360,
  KP_KEY_ALT_F2 = 361,
  KP_KEY_ALT_F3 = 362,
  KP_KEY_ALT_F4 = 363,
  KP_KEY_ALT_F5 = 364,
  KP_KEY_ALT_F6 = 365,
  KP_KEY_CTRL_LEFT = 371,
  KP_KEY_CTRL_RIGHT = 372,
  KP_KEY_F11 = 389,
  KP_KEY_F12 = 390,
  KP_KEY_CTRL_F11 = 393,
  KP_KEY_CTRL_F12 = 394,
  KP_KEY_ALT_PGUP = 409,
  KP_KEY_ALT_T = 276,
  KP_KEY_ALT_A = 286,
  KP_KEY_ALT_G = 290,
  KP_KEY_ALT_H = 291,
  KP_KEY_ALT_B = 304,
};

// The step sizes of X and Y (user units), the selected one, and whether the motion keys act.
extern std::vector<double> g_JumpSizes;
extern int g_JumpSizeCount;
extern int g_JumpSizeIndex;
extern int g_MotionKeysEnabled;

// Reads [Keypad] (device start-up): 1 without an INI file, else 0.
[[nodiscard]] int KP_iInitialize();
// The key handler of the main loop (allowQuit 1) and the photosensor test (0, watching keyOut
// for F1); always 0.
int KP_iProcessKey(int allowQuit, int* keyOut);
// Next (direction > 0) or previous step size, wrapping when cyclic; logs the size. 0.
int KP_iSelectStepSize(int direction, int cyclic);
// One step of dx, dy step sizes and dz Z steps; 0, or 1 (logged) when the stage did not take
// it or did not end it.
[[nodiscard]] int KP_iStepMove(double dx, double dy, double dz);
// Steps while an X-keys key stays down (once for a console key): 1 when it ran, 0 when the
// motion keys may not act.
int KP_iStepWhileHeld(int code);
// Starts or extends the continuous keypad jog; 0, or 1 (logged, the jog stopped) when the
// controller refused it.
[[nodiscard]] int KP_iStartJog(int dx, int dy, int dz, int speed, int stopKey, int escKey);
void KP_vStopJog();
// The jog chore: ends a jog 20 s after its start, else keeps its bins in force.
void KP_vCheckJogTimeout();
void KP_vToggleMotionKeys();

// The console motor jog: a channel chosen at the console stepped with the arrow keys; 1 when
// it ended at a step the motor did not take or a wait that did not end.
[[nodiscard]] int IN_iJogChannel(MotorRecord** records, int count);
