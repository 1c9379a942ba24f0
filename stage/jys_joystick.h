#pragma once

// The joystick: a USB joystick (type 3) or the stick of the X-keys keypad (type 4). A reading
// becomes a signed speed bin per axis; the jog drives each axis towards the end of its travel
// at the bin's speed until the bin changes. The continuous keypad jogs share the jog.

constexpr int JYS_MAX_BINS = 19;
// Index of bin 0 in a speed-table row (bins -9..+9).
constexpr int JYS_BIN_ZERO = 9;
constexpr int JYS_SPEED_NAME_LEN = 8;

// Joystick types.
enum : int { JYS_TYPE_NONE = 0, JYS_TYPE_ADAC = 1, JYS_TYPE_NO_FILE = 2, JYS_TYPE_USB = 3, JYS_TYPE_XKEYS = 4 };

struct JoystickRecord {
  int motorNumber = 0;  // [Joystick Configuration] "Tavimor Channel Number"
  int boardNumber = 0;
  int type = JYS_TYPE_NONE;
  int monitor = 0;  // "JOYMON": a monitor line on every poll
  int speedLevel = 1;  // 0 slow, 1 medium, 2 fast
  int shownSpeedLevel = 2;  // the level the status display printed last
  int bins = 11;  // odd, 3..19
  int deadBins = 3;  // a bin of smaller magnitude counts as 0
  int countsPerBin[3] = {1, 1, 1};
  int maximum[3] = {0, 0, 0};
  int minimum[3] = {0, 0, 0};
  int center[3] = {0, 0, 0};
  double polarity[3] = {1, 1, 1};
  // Velocity (user units) per speed level, axis and bin + JYS_BIN_ZERO.
  double speedTable[3][3][JYS_MAX_BINS] = {};
  char speedNames[3][JYS_SPEED_NAME_LEN] = {"Slow  ", "Medium", "Fast  "};
};

extern JoystickRecord g_Joystick;
// 0 until a calibration was loaded or a "JOYCAL" ended; the poll does nothing meanwhile.
extern int g_JoystickCalibrated;
// The bins X, Y and Z are jogging at (0: not jogging); written only by JYS_iMoveStage.
extern int g_JogBins[3];

// Configuration reader: 1 without an INI file or with a "Polarity" that is not three numbers.
[[nodiscard]] int IN_iReadJoystickConfig();
// Loads the calibration file of the configured type: 0 (calibrated) or 1.
[[nodiscard]] int JYS_iLoadCalibration();
// Fills the speed table from the slow, medium and fast multipliers; 0.
int JYS_iBuildSpeedTable(const double multipliers[3]);
int JYS_iIsCalibrated();
// The bin of a deflection, with the hysteresis that keeps a bin until the deflection is well
// inside the next one towards the centre.
int JYS_iDeflectionToBin(double deflection, int countsPerBin, int previousBin);
// The USB joystick: bins X, Y, Z (0 read, 1 failed: bins 0); it also acts on the buttons.
[[nodiscard]] int JYS_iReadUsbJoystick(int axisBins[3]);
// The keypad's stick: 1 when deflected, 0 when centred or unreadable (bins 0).
int JYS_iReadXkeysJoystick(int axisBins[3]);
// Turns the bins into motion; repeated bins send nothing. 0, or 1 when the controller refused
// a stop, a speed or a move (that axis does not jog; the bins are kept all the same).
[[nodiscard]] int JYS_iMoveStage(const int axisBins[3]);
// The main loop's poll.
void JYS_vPoll();
// 0..2 sets the speed level; -1 steps down cyclically and blinks the keypad LED; anything
// else sets 0 and returns -1.
int JYS_iSetSpeedLevel(int level);
// "JOYCAL": the console calibration of type 3 or 4; 1 for another type, no X-keys device, or
// a console that ended mid-way.
[[nodiscard]] int JYS_iCalibrate(int type);
// The calibration file of a type: <root>/config/joycal_*.dat.
const char* JYS_sCalibrationFile(int type);
