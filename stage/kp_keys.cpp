// The operator's keys: the step sizes of [Keypad], the key handler and its LOCAL-mode table,
// single and held steps, the continuous keypad jog, and the console motor jog.
#include "stage/kp_keys.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "illumination/fi_motors.h"
#include "illumination/flt_filter.h"
#include "illumination/mt_mirror.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "stage/jys_joystick.h"
#include "stage/pt_points.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"
#include "stage/xkd_keypad.h"

std::vector<double> g_JumpSizes;
int g_JumpSizeCount = 0;
int g_JumpSizeIndex = 0;
int g_MotionKeysEnabled = 1;

namespace {

constexpr double kDefaultJumpSizes[] = {50, 100, 200, 400, 800, 2250, 4500, 9000};
constexpr int kMaxJumpSizes = 64;
// A continuous jog ends by itself this long after its (latest) axis started.
constexpr double kJogLimit = 20;
constexpr int kJogSpeed = 5;
constexpr int kMaxJogBin = 5;
// Shutter keys act at most this often per key group.
constexpr double kShutterRepeat = 0.01;
// Emulated steps take no time: a held key steps at most this often, like a key repeat.
constexpr double kEmulatedStepPeriod = 0.05;
constexpr int kLocal = 1;

// The continuous keypad jog.
int s_jogging[3] = {0, 0, 0};
int s_jogBins[3] = {0, 0, 0};
double s_jogStart = 0;

enum ShutterGroup { kIllum1, kIllum2, kIllum3, kEmission1, kEmission2, kShutterGroups };
double s_lastToggle[kShutterGroups] = {-1e300, -1e300, -1e300, -1e300, -1e300};

bool motionAllowed() { return g_RunState == kLocal && g_MotionKeysEnabled; }

bool anyJogging() { return s_jogging[0] || s_jogging[1] || s_jogging[2]; }

double now() { return UTL_dGetSeconds(0); }

void toggleShutter(ShutterGroup group, int kind, int n) {
  double t = now();
  if (t - s_lastToggle[group] < kShutterRepeat) return;
  s_lastToggle[group] = t;
  if (SH_iToggleShutter(kind, n) != 0) UTL_vLogError("Shutter %d did not follow the key.\n", n);
}

// The filter group the excitation wheel's current filter belongs to (-1 for none).
int excitationGroup() {
  const MotorRecord* ex = g_MotorTable.ex;
  return ex->currentStop >= 0 && ex->currentStop < TM_FILTER_GROUPS ? ex->stopGroups[ex->currentStop] : -1;
}

void selectDefaultJumpSizes() {
  g_JumpSizes.assign(std::begin(kDefaultJumpSizes), std::end(kDefaultJumpSizes));
  g_JumpSizeCount = static_cast<int>(g_JumpSizes.size());
}

double zStep() { return (g_JumpSizeIndex / 3) + 0.5; }

// Nobody answers the keypad: a stroke that was cut short is logged, and goes no further (the
// wait stopped its motors and read them back).
void lmcStrokeNow() {
  int mask = ST_iGetLmcMask();
  // The mask given back is the one given: the mask is the controller's own flags, no device call.
  (void)ST_iSetLmcMask(7);
  if (TM_iWaitAxisGroup(7, 1, 1) != 0) UTL_vLogError("Keypad: the stage did not take its backlash stroke.\n");
  (void)ST_iSetLmcMask(mask);  // the keypad's mask back, as above: it cannot fail
}

void redrawDisplay() {
  UTL_iOpenDisplayWindow(0, 1);
  UTL_vUpdateDisplay(1);
}

// The keys' wheel and turret steps: nobody else hears of a step that failed.
void trackedStep(MotorRecord* leader, int direction) {
  if (FLT_iMoveTracked(leader, direction, excitationGroup(), 1, 1, 0) < 0)
    UTL_vLogError("The filter wheels did not follow the key.\n");
}
void filterStep(MotorRecord* wheel, int direction, int reopenShutters) {
  if (FLT_iStepFilter(wheel, direction, 1, reopenShutters) != 0)
    UTL_vLogError("The %s filter wheel did not step.\n", wheel->name);
}
void mirrorStep(int direction) {
  if (MT_iStep(direction) != 0) UTL_vLogError("The mirror turret did not step.\n");
}

// The LOCAL-mode action of a key; keys without one do nothing.
void localAction(int key) {
  MotorRecord* ex = g_MotorTable.ex;
  MotorRecord* nd = g_MotorTable.nd;
  switch (key) {
    case KP_KEY_TAB: trackedStep(ex, +1); break;
    case '&': trackedStep(ex, -1); break;
    case KP_KEY_ENTER:
    case '+':
    case '=':
    case KP_KEY_UP:
    case KP_KEY_DOWN:
    case KP_KEY_LEFT:
    case KP_KEY_RIGHT: KP_iStepWhileHeld(key == '=' ? '+' : key); break;
    // The digits step as their arrows do.
    case '8': KP_iStepWhileHeld(KP_KEY_UP); break;
    case '2': KP_iStepWhileHeld(KP_KEY_DOWN); break;
    case '4': KP_iStepWhileHeld(KP_KEY_LEFT); break;
    case '6': KP_iStepWhileHeld(KP_KEY_RIGHT); break;
    // The moves of a key log their own failure: a key has nobody to answer.
    case '7':
    case KP_KEY_HOME: (void)KP_iStepMove(-1, +1, 0); break;
    case '9':
    case KP_KEY_PGUP: (void)KP_iStepMove(+1, +1, 0); break;
    case '1':
    case KP_KEY_END: (void)KP_iStepMove(-1, -1, 0); break;
    case '3':
    case KP_KEY_PGDN: (void)KP_iStepMove(+1, -1, 0); break;
    case '5':
    case KP_KEY_PAD5: KP_iSelectStepSize(+1, 1); break;
    case KP_KEY_CTRL_F12: KP_iSelectStepSize(+1, 0); break;
    case KP_KEY_CTRL_F11: KP_iSelectStepSize(-1, 0); break;
    case KP_KEY_ALT_F5: (void)KP_iStepMove(0, 0, +1); break;
    case KP_KEY_ALT_F6: (void)KP_iStepMove(0, 0, -1); break;
    case KP_KEY_ALT_F1: (void)KP_iStartJog(-1, 0, 0, kJogSpeed, KP_KEY_CTRL_F1, KP_ESC); break;
    case KP_KEY_ALT_F2: (void)KP_iStartJog(+1, 0, 0, kJogSpeed, KP_KEY_CTRL_F1 + 1, KP_ESC); break;
    case KP_KEY_ALT_F3: (void)KP_iStartJog(0, -1, 0, kJogSpeed, KP_KEY_CTRL_F1 + 2, KP_ESC); break;
    case KP_KEY_ALT_F4: (void)KP_iStartJog(0, +1, 0, kJogSpeed, KP_KEY_CTRL_F1 + 3, KP_ESC); break;
    case '!': KP_vToggleMotionKeys(); break;
    case '#': JYS_iSetSpeedLevel(0); break;
    case '$': JYS_iSetSpeedLevel(1); break;
    case '%': JYS_iSetSpeedLevel(2); break;
    case KP_KEY_ALT_PGUP: JYS_iSetSpeedLevel(-1); break;
    case '*': filterStep(ex, -1, 0); break;
    case '-': filterStep(ex, +1, 0); break;
    case 'i': filterStep(nd, -1, 1); break;
    case '/': filterStep(nd, +1, 1); break;
    case ',': FLT_vToggleTracking(g_MotorTable.exArray, 1); break;
    case 'M':
    case 'm': FLT_vToggleTracking(g_MotorTable.emArray, 1); break;
    case 'V':
    case 'v': FLT_vToggleTracking(g_MotorTable.epArray, 1); break;
    case 'H':
    case 'h':
    case KP_KEY_ALT_H: FLT_vCalibrateOffsets(); break;
    case 'G':
    case 'g':
    case KP_KEY_ALT_G: FLT_vCalibrateOneOffset(); break;
    case 'T':
    case 't':
    case KP_KEY_ALT_T: FI_vCalibrateWavePlates(); break;
    case 'X':
    case 'x': mirrorStep(+1); break;
    case 'Z':
    case 'z': mirrorStep(-1); break;
    case '0':
    case 'O':
    case 'o':
    case KP_KEY_INS: toggleShutter(kIllum1, 0, 1); break;
    case '[': toggleShutter(kIllum2, 0, 2); break;
    case 'P':
    case 'p': toggleShutter(kIllum3, 0, 3); break;
    case 'U':
    case 'u': toggleShutter(kEmission1, 1, 1); break;
    case ']': toggleShutter(kEmission2, 1, 2); break;
    case '.':
    case KP_KEY_DEL: CAM_iRequestAcquisition(); break;
    case '@': CAM_iRequestSeries(); break;
    case ':':
    case ';': CAM_iRequestImageSave(); break;
    case '(': ST_vMarkZPosition1(); break;
    case ')': ST_vMarkZPosition2(); break;
    case KP_KEY_F2: lmcStrokeNow(); break;
    // The point and trail moves answer their failure in the reply text and the log.
    case '<': (void)PT_iStepPoint(-1); break;
    case '>': (void)PT_iStepPoint(+1); break;
    case KP_KEY_F12:
      PT_iMarkPoint(0);
      KP_vFlushKeys();
      break;
    case KP_KEY_F11: PT_iChangePoint(0); break;
    case KP_KEY_F9: (void)PT_iVisitPoint(0); break;
    case 'n':
    case KP_KEY_F10: PT_iDeletePoints(0, 1); break;
    case KP_KEY_F7: (void)PT_iLoadPoints(0, ""); break;
    case KP_KEY_F8: (void)PT_iSavePoints(""); break;
    case 'y':
    case KP_KEY_F5: PT_iToggleTrail(); break;
    case KP_KEY_F6: PT_iClearTrail(0); break;
    case KP_KEY_CTRL_LEFT: (void)PT_iRetrackTrail(-1, 0); break;
    case KP_KEY_CTRL_RIGHT: (void)PT_iRetrackTrail(+1, 0); break;
    case '\\': redrawDisplay(); break;
    case '_': UTL_iClearDisplay(); break;
    case '~':
    case KP_KEY_ALT_A:
      KP_vFlushKeys();
      // The jog logged the step that failed; the display shows where the motors were read.
      if (IN_iJogChannel(g_AllMotorList, g_AllMotorCount) != 0) UTL_vUpdateDisplay(1);
      break;
    default:
      if (key >= KP_KEY_CTRL_F1 && key <= KP_KEY_CTRL_F6) KP_vStopJog();
      break;
  }
}

}  // namespace

int KP_iInitialize() {
  UTL_vLogInfo("Initializing the keypad...\n");
  g_JumpSizes.clear();
  g_JumpSizeCount = 0;
  g_JumpSizeIndex = 0;
  g_MotionKeysEnabled = 1;
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;
  int count = 0;
  if (CFG_iReadField(file, "Keypad", "Number of Jump Sizes", nullptr, CFG_TYPE_INT, &count, nullptr, nullptr, nullptr,
                     g_CfgWarn) != 0) {
    selectDefaultJumpSizes();
    return 0;
  }
  // No size to select, or an allocation from a broken number: the defaults serve instead.
  if (count < 1 || count > kMaxJumpSizes) {
    UTL_vLogError("CONFIG ERROR: Number of Jump Sizes is %d (1-%d); the default step sizes are used.\n", count,
                  kMaxJumpSizes);
    selectDefaultJumpSizes();
    return 0;
  }
  g_JumpSizes.assign(static_cast<size_t>(count), 0.0);
  g_JumpSizeCount = count;
  char text[CFG_TEXT_LEN] = "";
  CFG_iReadField(file, "Keypad", "Jump Sizes", text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, g_CfgWarn);
  int read = 0;
  char* save = nullptr;
  for (char* token = strtok_r(text, " \t,", &save); token && read < count; token = strtok_r(nullptr, " \t,", &save)) {
    float size = 0;
    if (!UTL_iScanFloat(token, &size)) break;
    g_JumpSizes[static_cast<size_t>(read++)] = size;
  }
  for (int i = read; read > 0 && i < count; ++i)
    g_JumpSizes[static_cast<size_t>(i)] = g_JumpSizes[static_cast<size_t>(read - 1)];
  return 0;
}

int KP_iProcessKey(int allowQuit, int* keyOut) {
  if (!XKD_iKeyPressed() && !KP_iKeyPressed()) {
    KP_vCheckJogTimeout();
    return 0;
  }
  int key = (XKD_iIsOpen() && XKD_iKeyPressed()) ? XKD_iTakeKeyPress() : KP_iGetKey();
  if (keyOut) *keyOut = key;
  UTL_vSleep(0.01);
  if (g_LogLevel > 2) UTL_vLogInfo("Key Pressed: %d, 0x%x\n", key, key);

  bool consumed = false;
  if (key == 'B' || key == 'b' || key == KP_KEY_ALT_B) {
    KP_vFlushKeys();
    g_ConsoleCommandPending = 1;
  } else if (key == KP_ESC && allowQuit) {
    UTL_vUpdateDisplay(0);
    UTL_vLogInfo("Are you sure that you want to quit (y/n)? ");
    int answer = KP_iGetKeyEcho();
    UTL_vLogInfo("\n");
    if (answer == 'Y' || answer == 'y' || answer == KP_ESC) g_RunState = 0;
    else UTL_vLogInfo("Resuming normal operation...\n");
    UTL_vUpdateDisplay(0);
    consumed = true;
  } else if (key == KP_KEY_F1) {
    IN_vResetController(nullptr, 1, 1, 1);
    consumed = true;
  } else if (key == KP_KEY_F3) {
    if (g_RunState == 1) g_RunState = 2;
    else if (g_RunState == 2) g_RunState = 1;
    consumed = true;
  }

  if (g_RunState != kLocal) {
    if (!consumed) {
      UTL_vLogError("Keyboard inactivated while in REMOTE mode.\n");
      UTL_vLogError("Press F3 to switch to LOCAL mode.\n");
    }
    return 0;
  }
  if (!consumed) localAction(key);
  KP_vFlushKeys();
  KP_vCheckJogTimeout();
  return 0;
}

int KP_iSelectStepSize(int direction, int cyclic) {
  if (!motionAllowed() || g_JumpSizeCount < 1) return 0;
  if (direction > 0) {
    if (g_JumpSizeIndex < g_JumpSizeCount - 1) ++g_JumpSizeIndex;
    else if (cyclic) g_JumpSizeIndex = 0;
  } else {
    if (g_JumpSizeIndex > 0) --g_JumpSizeIndex;
    else if (cyclic) g_JumpSizeIndex = g_JumpSizeCount - 1;
  }
  UTL_vLogInfo("Current step size is %.1f um...\n", g_JumpSizes[static_cast<size_t>(g_JumpSizeIndex)]);
  return 0;
}

int KP_iStepMove(double dx, double dy, double dz) {
  if (g_KeypadBusy) return 0;
  KP_vFlushKeys();
  if (!motionAllowed() || g_JumpSizeCount < 1) return 0;
  const double size = g_JumpSizes[static_cast<size_t>(g_JumpSizeIndex)];
  const double d[3] = {dx * size, dy * size, dz * zStep()};
  MotorRecord** arrays[3] = {g_MotorTable.xArray, g_MotorTable.yArray, g_MotorTable.zArray};
  const int counts[3] = {g_XMotorCount, g_YMotorCount, g_ZMotorCount};
  // An axis refused stops the step there: the axes started are stopped, and the positions
  // read below are where the stage stands.
  int failed = 0;
  for (int a = 0; a < 3 && failed == 0; ++a)
    if (d[a] > 0.001 || d[a] < -0.001) failed |= TM_iMoveRelative(arrays[a], counts[a], d[a], 0, 0);
  if (failed != 0) {
    ST_vStopStartedMoves();
    UTL_vLogError("The step move was refused.\n");
  } else if (TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, g_EncoderCheck, 1, 0) != 0) {
    UTL_vLogError("The step move did not end.\n");
    failed = 1;
  }
  // A keypad step answers nobody: a position not read keeps the last one read on the display,
  // and the next command reads it again.
  (void)ST_vUpdatePositions();
  g_PendingLmcGroup = 7;
  return failed != 0 ? 1 : 0;
}

int KP_iStepWhileHeld(int code) {
  if (!motionAllowed()) return 0;
  UTL_vUpdateDisplay(0);
  for (;;) {
    const double started = now();
    bool steps = true;
    int failed = 0;
    switch (code) {
      case KP_KEY_ENTER: failed = KP_iStepMove(0, 0, -1); break;
      case '+': failed = KP_iStepMove(0, 0, +1); break;
      case KP_KEY_UP: failed = KP_iStepMove(0, +1, 0); break;
      case KP_KEY_DOWN: failed = KP_iStepMove(0, -1, 0); break;
      case KP_KEY_LEFT: failed = KP_iStepMove(-1, 0, 0); break;
      case KP_KEY_RIGHT: failed = KP_iStepMove(+1, 0, 0); break;
      default: steps = false; break;
    }
    // A step the stage did not take is not repeated while the key stays down.
    if (failed != 0) steps = false;
    // The operator sees the stage go while holding the key.
    if (steps) UTL_vUpdateDisplay(0);
    if (!XKD_iIsOpen()) {
      KP_vFlushKeys();
      break;
    }
    // A key held down (or one stuck) must not keep the controller from closing.
    // Keys waiting on a keypad that does not answer are as gone as the ones drained.
    if (UTL_iClosePending()) {
      (void)XKD_iDrainBuffer(1);
      break;
    }
    int down = XKD_iGetCurrentKeyState(code);
    if (!steps || down <= 0 || down == 504) {
      // The step ends here: reports left unread (a keypad that stopped answering included)
      // would only replay this key; the next read finds the keypad's state anew.
      (void)XKD_iDrainBuffer(1);
      break;
    }
    if (g_EmulateStage) UTL_vSleep(std::max(0.0, kEmulatedStepPeriod - (now() - started)));
  }
  UTL_vUpdateDisplay(0);
  return 1;
}

int KP_iStartJog(int dx, int dy, int dz, int speed, int stopKey, int escKey) {
  if (!motionAllowed()) return 0;
  const int d[3] = {dx, dy, dz};
  int bins[3];
  for (int a = 0; a < 3; ++a) bins[a] = std::clamp(d[a] * speed, -kMaxJogBin, kMaxJogBin);
  // A jog the controller refused does not go on: the stop is the operator's next key anyway.
  if (JYS_iMoveStage(bins) != 0) {
    UTL_vLogError("The keypad jog was refused.\n");
    KP_vStopJog();
    return 1;
  }
  if (!anyJogging()) s_jogStart = 0;
  for (int a = 0; a < 3; ++a) {
    if (d[a] == 0) continue;
    if (!s_jogging[a]) s_jogStart = now();
    s_jogBins[a] = bins[a];
    s_jogging[a] = 1;
  }
  if (KP_iKeyPressed()) {
    int key = KP_iGetKey();
    KP_vFlushKeys();
    if (key == stopKey || key == escKey || key == KP_ESC) KP_vStopJog();
  }
  return 0;
}

void KP_vStopJog() {
  const int zero[3] = {0, 0, 0};
  // An axis that did not take its stop stays busy, which the motor supervision and the next
  // command see; the stop is logged where it was refused.
  (void)JYS_iMoveStage(zero);
  for (int a = 0; a < 3; ++a) s_jogging[a] = s_jogBins[a] = 0;
  s_jogStart = 0;
}

void KP_vCheckJogTimeout() {
  if (!anyJogging()) return;
  double left = s_jogStart + kJogLimit - now();
  if (left <= 0) {
    KP_vStopJog();
    return;
  }
  // Repeated bins send nothing: this keeps the jog's record, and a refusal was logged when the
  // bins changed.
  (void)JYS_iMoveStage(s_jogBins);
  MAIN_vWakeBy(left);
}

void KP_vToggleMotionKeys() {
  g_MotionKeysEnabled = g_MotionKeysEnabled ? 0 : 1;
  UTL_vLogInfo("%s", g_MotionKeysEnabled ? "Motion keys enabled...\n" : "Motion keys disabled...\n");
}

int IN_iJogChannel(MotorRecord** records, int count) {
  UTL_vUpdateDisplay(0);
  std::string question = "Which channel?";
  for (int i = 0; i < count; ++i) {
    char line[64];
    snprintf(line, sizeof line, "\n   %d=%s", records[i]->channel, records[i]->name);
    question += line;
  }
  question += "\n> ";
  UTL_vLogInfo("%s", question.c_str());
  int channel = 0;
  if (UTL_iReadConsole(UTL_READ_INT, nullptr, &channel, nullptr, nullptr) == UTL_CONSOLE_ENDED) {
    UTL_vLogInfo("Return to normal operation...\n");
    return 0;
  }
  MotorRecord* motor = nullptr;
  for (int i = 0; i < count; ++i)
    if (records[i]->channel == channel) motor = records[i];
  if (!motor) {
    UTL_vLogError("Invalid channel number.\n");
    return 0;
  }
  UTL_vLogInfo("Step size? ");
  double step = 0;
  if (UTL_iReadConsole(UTL_READ_DOUBLE, nullptr, nullptr, &step, nullptr) != 0)
    step = (motor->maxBoundary - motor->minBoundary) / 10000;
  // A step that is no distance would send the motor nowhere, or to the end of its travel.
  if (!std::isfinite(step) || !(step > 0) || !std::isfinite(step * motor->inverseGain)) {
    UTL_vLogError("Invalid step size.\n");
    UTL_vLogInfo("Return to normal operation...\n");
    return 0;
  }
  UTL_vLogInfo("Use the right/left arrow keys to move.\nPress ENTER when finished.\n");
  int failed = 0;
  for (;;) {
    // A wait that ended early (a close request) ends the jog.
    if (TM_iWaitForMotors(&motor, 1, g_EncoderCheck, 0, 0) != 0) {
      failed = 1;
      break;
    }
    int key = KP_iGetKey();
    KP_vFlushKeys();
    double distance = 0;
    if (key == KP_KEY_LEFT || key == '4') distance = step;
    else if (key == KP_KEY_RIGHT || key == '6') distance = -step;
    else if (key == KP_KEY_ENTER || key == KP_ESC || key == KP_END_OF_INPUT) break;
    if (distance == 0) continue;
    // A refused or cut-short step ends the jog at the position read back.
    if (TM_iMoveRelative(&motor, 1, distance, 1, 0) != 0 || TM_iReadPositions(&motor, 1) != 0) {
      UTL_vLogError("The %s motor did not take its step.\n", motor->name);
      failed = 1;
      break;
    }
    UTL_vLogInfo("%s position: %.3lf (%.3lf)\n", motor->name, motor->position, motor->position * motor->inverseGain);
  }
  UTL_vLogInfo("Return to normal operation...\n");
  UTL_vUpdateDisplay(0);
  return failed;
}
