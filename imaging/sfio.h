#pragma once
// The Sharpwell focus-tracking board: a USB board with a laser and a wheel whose traces (a
// block of 16-bit words) carry 10 windows whose levels change with the focus. The
// controller reduces each trace to 10 window means, compares them with stored focus points
// to get a signed Z error, and keeps the sample in focus by moving the Z stage.
//
// The board is reached through the process-wide USB device operations (controller/simusb.h),
// switched to the controller's own simulated board when [Sharpwell Auto Focus] "Type" is
// below 0 or "SFIO_OPEN,sim" asks for it. Everything runs on the main thread.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/op_status.h"

constexpr int SFIO_WINDOWS = 10;

// ---- settings and files ----

struct SfioSettings {
  int type = 0;  // 0 not configured, above 0 the USB board, below 0 the simulated board
  double velocity = 0;
  double windowFraction = 0.28;
  double maxSampleWait = 0.3;  // seconds (milliseconds in the INI file)
  int wheelOffset = 0;
  int windowOffset = 0;
  int normalizeMeasure = 0;
  double damper = 1.0;
  double zLmc = 1.0;
  int filterWidth = 0;
  int laserPower = 3000;
  double curveFactor = 0;
  double checkThreshold = 0;
  double moveLimit = 200.0;
  int lutMethod = 1;
};
extern SfioSettings g_SfioSettings;

// The 10 window means of one trace, in window order.
struct FocusSample {
  double v[SFIO_WINDOWS] = {};

  double& operator[](int i) { return v[i]; }
  double operator[](int i) const { return v[i]; }
  FocusSample& operator+=(const FocusSample& o);
  FocusSample& operator-=(const FocusSample& o);
  FocusSample& operator/=(double d);
  friend FocusSample operator+(FocusSample a, const FocusSample& b) { return a += b; }
  friend FocusSample operator-(FocusSample a, const FocusSample& b) { return a -= b; }
  friend FocusSample operator/(FocusSample a, double d) { return a /= d; }
};

struct SfioSweepRow {
  double position = 0;  // stage Z, or seconds for sample files
  FocusSample values;
};
// The sweep table read back from a sweep file; the look-up functions need 10 rows or more.
extern std::vector<SfioSweepRow> g_SfioSweep;

// Reads [Sharpwell Auto Focus] into g_SfioSettings (a missing key keeps its value, except
// "Velocity", which becomes 0); "Type" below 0 selects the simulated board for the rest of
// the process.
int SFIO_iReadConfig();
// Writes "Wheel Offset" or "Window Offset" when the section exists: 0, or 1 when the file did
// not take it (the file then unchanged).
[[nodiscard]] int SFIO_iWriteWheelOffset(int offset);
[[nodiscard]] int SFIO_iWriteWindowOffset(int offset);
// True for a sweep id that may become a file name: letters, digits, "_", "-" and "."; no
// ".."; 1 to 64 characters.
bool SFIO_bPlainSweepId(const char* id);
// <root>/data/sfio/<id>W.csv ("W.csv" not added twice, compared without regard to case);
// the folder is made when missing.
std::string SFIO_sSweepPath(const char* id);
// Fills g_SfioSweep from the sweep file of id (rows of 11 numbers; the first other line
// ends the reading) and smooths it with a moving mean of filterWidth rows when above 2.
// The number of rows.
[[nodiscard]] int SFIO_iReadSweep(const char* id, int filterWidth);
// Position, then ",value" per window (or ",word" per trace word), a line end; flushed.
void SFIO_vWriteSampleRow(FILE* stream, double position, const FocusSample& values);
void SFIO_vWriteTraceRow(FILE* stream, double position, const std::vector<uint16_t>& words);

// ---- the board ----

extern void* g_SfioDevice;  // NULL while the board is closed
extern std::vector<std::string> g_SfioStartCommands;
extern std::vector<std::string> g_SfioStopCommands;
extern int g_SfioIdle;
// How the speed check waits between polls (tests put a no-op here).
extern void (*g_SfioSleep)(double seconds);

[[nodiscard]] int SFIO_iOpen();
void SFIO_close();
void SFIO_idle(int idle);
// The idle chore's part for a board over USB that went away (an exchange found it gone, or its
// connection shows it): opened again once it is back, and started unless the controller is
// idle. 0 nothing to do, 1 opened again, -1 still away (or closed after it did not start).
[[nodiscard]] int SFIO_iRetryReturn();
int SFIO_iIsOpen();
int SFIO_iIsIdle();
// True when the board is closed, after writing "SFIO device is not open.\n" into the reply.
bool SFIO_vNotOpenMessage();
[[nodiscard]] int SFIO_iStartBoard();
[[nodiscard]] int SFIO_CheckSpeed();
std::string SFIO_sGetSystemInfo();
[[nodiscard]] int SFIO_iStaleTrace();
// A reply without white space at either end; an ADC reply ("5\n", a NUL, "~") also without
// "~" around it.
std::string SFIO_sTrim(const std::string& text);
std::string SFIO_sAdcValue(const std::string& reply);
// One exchange through the binary-command operation: the number of data words, or -1 when
// writing or reading failed (or the board is closed). reply gets the reply text up to its
// first NUL.
[[nodiscard]] int SFIO_iExchange(const char* command, std::string* reply, std::vector<uint16_t>* words);
// Whether the focus board's command is to stop now: the client's lone "X" or "C" (taken and
// acknowledged), the client gone, an earlier wait of the command ended, or a close request;
// the command's success then becomes the error byClient or byClose.
[[nodiscard]] bool SFIO_bStopped(const char* byClient, const char* byClose);

// ---- signal processing ----

double SFIO_dMaxAbs(const FocusSample& s);
double SFIO_dMaxMinRatio(const FocusSample& s);
double SFIO_dDot(const FocusSample& a, const FocusSample& b);

// A stored focus point: the reference at the point's Z, the samples dz above and below it,
// and the curve that turns a sample into a Z error.
struct SfioPoint {
  FocusSample reference;
  FocusSample plus;
  FocusSample minus;
  double delta = 0;
  double threshold = 0;
  FocusSample curve;
  double norm = 0;
  double startZ = 0;
};

extern std::vector<double> g_SfioLutWeights;

// One trace request, repeated until words come or "Max Sample Wait" has passed: 0 with the
// words and their window means, or -1 after logging why.
[[nodiscard]] int SFIO_iSendTrace(FocusSample* sample, std::vector<uint16_t>* words);
// The window means of a trace of n words (reads "Window Offset").
void SFIO_vWindowMeans(FocusSample* values, const uint16_t* words, int n, int wheelOffset, double windowFraction);
// Traces until two successive ones agree within threshold: the try at which they did (1..
// maxTries - 1), maxTries when none did (the mean of the last two), -1 on a failed trace.
[[nodiscard]] int SFIO_iSample(FocusSample* sample, double threshold, int maxTries, std::vector<uint16_t>* words);
int SFIO_iPeakTest(const FocusSample& s);
double SFIO_dFocusError(const FocusSample& s, const SfioPoint& point);
double SFIO_dLutFind(const FocusSample& s, double* z);
void SFIO_vNearestSweepSample(double z, FocusSample* values);
double SFIO_dLutMove(const FocusSample& s, double* z);
void SFIO_vPrintSample(const char* label, const FocusSample& values);

// ---- focus points and maintenance ----

extern std::map<int, SfioPoint> g_SfioPoints;
extern int g_SfioCurrentPoint;
// How the focus code moves the Z motors to a motor position and waits (tests put a model
// stage here); the result of the move (TM_iMoveAbsolute's).
extern OpStatus (*g_SfioMoveMotorZ)(double motorZ);

double SFIO_dReadZ();
// Moves the stage to Z, upward moves overshooting by "Z LMC" and coming back down; the
// result of the last move.
[[nodiscard]] int SFIO_vMoveZ(double z);
// True when stage Z z (at the X motor's position) lies within the Z motor's travel; a move
// to any other Z is refused by SFIO_vMoveZ with nothing sent.
bool SFIO_bZInTravel(double z);
bool SFIO_bStageMoving();
[[nodiscard]] int SFIO_Set(int point, double dz, int reply);
// The focus error against the point into *error: 0, or -1 when the board gave no sample
// (*error is then untouched: no reading is ever taken for "in focus").
[[nodiscard]] int SFIO_iMeasure(const SfioPoint& point, double* error);
[[nodiscard]] int SFIO_Maintain(int point, double moveThreshold, int maxIterations, double iterationThreshold, int reply);

// ---- calibrations and console displays ----

extern int g_SfioAdcMode;
extern int g_SfioWatchMode;
extern int g_SfioWindowMode;
extern int g_SfioFindFocusMode;
extern double g_SfioFindFocusPosition;
extern double g_SfioFindFocusScale;
extern double g_SfioFindFocusLevel;

// The wheel offset that centres the windows on the trace's ten pulses: true with it, false
// when no pulse centre was found.
bool SFIO_bWheelOffset(const std::vector<uint16_t>& words, int* offset);
// The window offset 0..9 whose display order best matches the windows' peak positions
// (the first with the highest score); scores receives the 10 scores.
int SFIO_iBestWindowOffset(const double peaks[SFIO_WINDOWS], int scores[SFIO_WINDOWS]);
int SFIO_iScoreOffsets(int range);
// One pass of the console display; does nothing while the board is closed or every mode
// is off.
void SFIO_vMonitor();

// ---- commands ----

// The text "SFIO_CMD" sends for a raw command line: without its first "SFIO_CMD,", trimmed,
// the last ";\" turned into a carriage return.
std::string SFIO_sRawCommand(const char* line);

void SFIO_vOpenCommand();
void SFIO_vCloseCommand();
void SFIO_vInfoCommand();
void SFIO_vSendCommand();
void SFIO_vSetCommand();
void SFIO_vMeasureCommand();
void SFIO_vMaintainCommand();
void SFIO_vLutMoveCommand();
void SFIO_vLutFindCommand();
void SFIO_vReadSweepCommand();
void SFIO_vZSweepCommand();
void SFIO_vSampleCommand();
void SFIO_vFocusValueCommand();
void SFIO_vCalibrateWheelCommand();
void SFIO_SetWindowOffset();
void SFIO_vSetNormalizeCommand();
void SFIO_vSetMoveLimitCommand();
void SFIO_watch();
void SFIO_WatchADC();
void SFIO_FindFocus();

// Everything back to its state at program start (for tests): settings, board, points,
// sweep and display modes; the device operations stay as they are.
void SFIO_vReset();
