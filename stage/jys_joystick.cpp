// The joystick: configuration, calibration files and dialogue, readings into bins, the speed
// table and the jog that the keypad's continuous jogs share.
#include "stage/jys_joystick.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "stage/jys_device.h"
#include "stage/pt_points.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"
#include "stage/xkd_keypad.h"

// The one joystick record. The configuration read, the calibration load, the dialogue and the
// speed table fill it, and the readers and JYS_iMoveStage read it.
JoystickRecord g_Joystick;
// Only a successful JYS_iLoadCalibration or a saved dialogue sets this to 1. Nothing in this file
// sets it back to 0.
int g_JoystickCalibrated = 0;
// JYS_iMoveStage compares whole triples against this record. The stick poll and the keypad's
// continuous jog both go through that function, so they read and change the same record.
int g_JogBins[3] = {0, 0, 0};

namespace {

// The INI section that readInt, readDouble and the "Polarity" read all look in.
const char* const kSection = "Joystick Configuration";
const char* const kAxisNames[3] = {"X-Axis", "Y-Axis", "Z-Axis"};
// An axis without motors never leaves bin 0.
constexpr int kNoMotorCountsPerBin = 128000;
// A bin beyond this is a stick the calibration does not fit.
constexpr int kLargestBin = 6;
// The largest reading of a joystick axis (16 bits).
constexpr unsigned kLargestReading = 65535;
// Hysteresis: a bin moving towards the centre changes only this far inside the next one.
constexpr double kHysteresis = 0.8;
// The poll blocks this many seconds after a recognised button. A button still held therefore acts
// again at most about five times a second.
constexpr double kButtonPause = 0.2;
// Defaults of the calibration dialogue and its bounds.
constexpr int kDefaultDivisions = 11;
// The dialogue starts from a width of 2, while an unreadable width in the file counts as 3. The
// dialogue's normalisation turns 2 into 3 as well.
constexpr int kDialogueDeadWidth = 2;
constexpr int kDefaultDeadWidth = 3;
// These bounds are odd, so oddWithin always yields an odd count. The upper one equals
// JYS_MAX_BINS.
constexpr int kMinDivisions = 3;
constexpr int kMaxDivisions = 19;

// The previous bins of each reader, before the dead zone.
int s_usbPrevious[3] = {0, 0, 0};
// The X-keys reader keeps its own previous bins. They are zeroed together with its output bins
// whenever that reader fails.
int s_xkeysPrevious[3] = {0, 0, 0};
// This is set on the first unplugged reply, and nothing here clears it, so the unplugged message
// is logged once per run.
bool s_unpluggedLogged = false;

// Axis 0 is X and 1 is Y; any other value is Z.
MotorRecord** axisArray(int axis) {
  return axis == 0 ? g_MotorTable.xArray : axis == 1 ? g_MotorTable.yArray : g_MotorTable.zArray;
}
// JYS_iLoadCalibration fills these counts from the motor counts. computeCountsPerBin and the jog
// both rely on them.
int axisCount(int axis) { return g_MotorTable.jogCounts[axis]; }

// The result is dropped, so each caller sets its default before the call.
void readInt(const char* file, const char* key, int* value, int warn) {
  CFG_iReadField(file, kSection, key, nullptr, CFG_TYPE_INT, value, nullptr, nullptr, nullptr, warn);
}
// True only when the field was read. The speed multipliers use this to fall back to their short
// key names.
bool readDouble(const char* file, const char* key, double* value, int warn) {
  return CFG_iReadField(file, kSection, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, value, warn) == 0;
}

// Waits for a key only at log level 3 and above, so the detail messages can be read.
void pauseAtDetail() {
  if (g_LogLevel > 2) KP_iPressAnyKey(1);
}

// ---- calibration files ----

enum class Read { kOk, kMissing, kUnparsable };

// One value of a calibration file: the text after the next "=", skipping "#" and "[" lines.
Read readValue(FILE* f, int* out) {
  // Each call drops one character and decides on the next. A '#' or '[' in that position makes the
  // rest of the line skipped.
  fgetc(f);
  int c = fgetc(f);
  char skipped[254];
  while (c == '#' || c == '[') {
    if (!fgets(skipped, sizeof skipped, f)) return Read::kMissing;
    c = fgetc(f);
  }
  // Counts the characters since the last newline while looking for '='. A run of 75 or more logs
  // one error per value.
  int onLine = 0;
  bool complained = false;
  while (c != EOF && c != '=') {
    if (c == '\n') onLine = 0;
    else if (++onLine >= 75 && !complained) {
      UTL_vLogError("Error reading configuration file.\n");
      complained = true;
    }
    c = fgetc(f);
  }
  // When the end of the file comes before an '=', the value is missing, not wrong. This is how the
  // optional divisions and width entries are told apart.
  if (c == EOF) return Read::kMissing;
  char rest[127];
  // An '=' at the very end of the file leaves no text, which counts as unparsable.
  if (!fgets(rest, sizeof rest, f)) return Read::kUnparsable;
  // A number beyond an int is no number.
  return UTL_iScanInt(rest, out) ? Read::kOk : Read::kUnparsable;
}

// Even or negative values are raised by one, then clamped. For example, 10 becomes 11; 20 becomes
// 21 and then 19; -4 becomes -3 and then 3.
int oddWithin(int value, int low, int high) {
  if (value % 2 == 0 || value < 0) ++value;
  return std::clamp(value, low, high);
}

// The integer range of each axis is divided by the bin count. For example, min 0, max 65535 and 11
// bins give 5957 counts per bin. An axis without motors gets 128000, larger than any 16-bit
// deflection, so its quotient stays below 1 and its bin stays 0.
void computeCountsPerBin(int bins) {
  for (int a = 0; a < 3; ++a)
    g_Joystick.countsPerBin[a] =
        axisCount(a) > 0 ? std::abs(g_Joystick.maximum[a] - g_Joystick.minimum[a]) / bins : kNoMotorCountsPerBin;
}

// Reads the file: 0, or 1 after the message.
int readCalibrationFile(const char* path) {
  FILE* f = fopen(path, "r");
  // A file that does not open is tried once more after the messages. Only a second failure returns
  // 1.
  if (!f) {
    UTL_vLogError("ERROR: unable to locate the joystick calibration file:\n       %s.\n", path);
    UTL_vLogError("      Please use the joystick calibration procedure before starting %s.\n", "rk200_qv");
    f = fopen(path, "r");
    if (!f) {
      UTL_vLogError("ERROR: unable to open the new joystick calibration file.\n");
      return 1;
    }
  }
  // The file holds nine values in order: minimum, maximum and centre for X, Y and Z, as
  // writeCalibration writes them.
  for (int a = 0; a < 3; ++a) {
    int values[3];
    for (int& v : values) {
      // A value beyond what the stick reads is no calibration.
      if (readValue(f, &v) != Read::kOk || v < 0 || static_cast<unsigned>(v) > kLargestReading) {
        UTL_vLogError("Invalid joystick calibration file:\n    %s\n", path);
        fclose(f);
        return 1;
      }
    }
    g_Joystick.minimum[a] = values[0];
    g_Joystick.maximum[a] = values[1];
    g_Joystick.center[a] = values[2];
  }
  // A missing divisions entry leaves the bins and dead bins that the caller set. An unparsable one
  // falls back to 11 divisions.
  int divisions = 0;
  Read r = readValue(f, &divisions);
  if (r != Read::kMissing) {
    if (r == Read::kUnparsable) divisions = kDefaultDivisions;
    g_Joystick.bins = oddWithin(divisions, kMinDivisions, kMaxDivisions);
    int dead = 0;
    r = readValue(f, &dead);
    if (r != Read::kMissing) {
      if (r == Read::kUnparsable) dead = kDefaultDeadWidth;
      // The file stores a dead width, which becomes a dead-bin count of width/2+1, kept between 1
      // and bins/2. Width 3 gives 2, so with 11 bins the bins -1..1 read as 0.
      g_Joystick.deadBins = std::min(std::max(dead / 2 + 1, 1), g_Joystick.bins / 2);
    }
  }
  fclose(f);
  // Motors 1 and 2 map to board 1, 3 and 4 to board 2, and so on. Motor 0 gives board 0.
  g_Joystick.boardNumber = (g_Joystick.motorNumber + 1) / 2;
  if (g_LogLevel > 0)
    UTL_vLogInfo("Joystick board number=%d, motor number=%d, # bins=%d, # dead bins=%d\n", g_Joystick.boardNumber,
                 g_Joystick.motorNumber, g_Joystick.bins, g_Joystick.deadBins);
  return 0;
}

// ---- readings ----

// The bins of three deflections with the reader's previous bins: false (bins and previous
// bins zeroed) when a bin is out of the calibrated range.
bool binsOf(const double deflection[3], int previous[3], int axisBins[3]) {
  for (int a = 0; a < 3; ++a) {
    // The previous bin is stored before the dead zone is applied. This lets the hysteresis work on
    // the true bin even while the output is held at 0.
    int b = JYS_iDeflectionToBin(deflection[a], g_Joystick.countsPerBin[a], previous[a]);
    previous[a] = b;
    // Bins already produced for earlier axes are zeroed as well. The caller then receives all
    // three bins as 0, so the stage stops.
    if (std::abs(b) > kLargestBin) {
      UTL_vLogError("Joystick needs recalibration.\n");
      for (int i = 0; i < 3; ++i) axisBins[i] = previous[i] = 0;
      return false;
    }
    axisBins[a] = std::abs(b) < g_Joystick.deadBins ? 0 : b;
  }
  return true;
}

// Prints only while the monitor flag is set. The configuration read clears that flag.
void monitorLine(const unsigned raw[3], const double deflection[3], const int axisBins[3]) {
  if (!g_Joystick.monitor) return;
  UTL_vLogInfo("X %5u %+.0f %+2d Y %5u %+.0f %+2d Z %5u %+.0f %+2d\n", raw[0], deflection[0], axisBins[0], raw[1],
               deflection[1], axisBins[1], raw[2], deflection[2], axisBins[2]);
}

// Only a single pressed button acts: bit 0 toggles illumination shutters 1 and 2, bit 1 marks a
// point, bit 2 steps the speed level down, and bit 3 requests an acquisition. No buttons, or
// several at once, return without the pause.
void actOnButtons(unsigned buttons) {
  switch (buttons) {
    case 1:
      for (int n : {1, 2})
        if (SH_iToggleShutter(0, n) != 0) UTL_vLogError("Illumination shutter %d did not follow the button.\n", n);
      break;
    case 2:
      PT_iMarkPoint(0);
      break;
    case 4:
      JYS_iSetSpeedLevel(-1);
      break;
    case 8:
      CAM_iRequestAcquisition();
      break;
    default:
      return;
  }
  UTL_vSleep(kButtonPause);
}

// ---- the calibration dialogue ----

// One reading of the device for an axis (0 X, 1 Y, 2 Z).
unsigned readAxis(int type, int axis) {
  // A failed USB read gives 0 for the axis rather than an error.
  if (type == JYS_TYPE_USB) {
    JoystickPosition pos;
    if (JYS_iGetJoystickPosition(&pos) != JYS_JOY_OK) return 0;
    return axis == 0 ? pos.x : axis == 1 ? pos.y : pos.z;
  }
  // The keypad stick reads 0..255 per axis. Axis 2 always reads 0 here, so the dialogue finds the
  // Z extremes identical and assumes an XY stick.
  uint8_t xyz[3] = {0x80, 0x80, 0x80};
  if (XKD_iJoyGetPos(xyz) < 0) return 0;
  return axis < 2 ? xyz[axis] : 0;
}

// Waits for the operator's key; false when no key can come any more.
bool keyThenGo(const char* prompt) {
  UTL_vLogInfo("%s", prompt);
  int key = KP_iGetKey();
  // False when the console has no more input or a close is pending, so the dialogue can stop.
  return key != KP_END_OF_INPUT && !UTL_iClosePending();
}

// Asks for a count between low and high until one is typed; false when no answer can come.
bool askCount(const char* format, int* value, int fallback, int low, int high) {
  for (;;) {
    // The prompt shows the current value as the default, then the bounds.
    UTL_vLogInfo(format, *value, low, high);
    char text[UTL_CONSOLE_LINE] = "";
    int rc;
    // Keeps reading while the console reports 1, and uses the text of the first other result.
    while ((rc = UTL_iReadConsole(UTL_READ_TEXT, text, nullptr, nullptr, nullptr)) == 1) {
    }
    if (rc == UTL_CONSOLE_ENDED) return false;
    int n = 0;
    if (UTL_iScanInt(text, &n) && n >= low && n <= high) {
      *value = n;
      return true;
    }
    UTL_vLogError("Invalid entry. Try again.\n");
    *value = fallback;
  }
}

// Errors are ignored. Adding restores owner write; removing takes write away from owner, group and
// others.
void setWritable(const std::filesystem::path& file, bool writable) {
  using std::filesystem::perms;
  std::error_code ec;
  if (writable) std::filesystem::permissions(file, perms::owner_write, std::filesystem::perm_options::add, ec);
  else
    std::filesystem::permissions(file, perms::owner_write | perms::group_write | perms::others_write,
                                 std::filesystem::perm_options::remove, ec);
}

// The eleven lines, written beside the file and renamed over it: false when that failed.
bool writeCalibration(const std::filesystem::path& file, const unsigned minimum[3], const unsigned maximum[3],
                      const unsigned center[3], int divisions, int deadWidth) {
  // The values go to a ".tmp" file beside the target. Only a complete write is renamed over the
  // file, so a failure leaves the old calibration untouched and removes the temporary file.
  std::filesystem::path temporary = file.string() + ".tmp";
  FILE* f = fopen(temporary.c_str(), "w");
  if (!f) return false;
  const char axes[3] = {'X', 'Y', 'Z'};
  for (int a = 0; a < 3; ++a) {
    fprintf(f, "%c minimum= %u\n", axes[a], minimum[a]);
    fprintf(f, "%c maximum= %u\n", axes[a], maximum[a]);
    fprintf(f, "%c center = %u\n", axes[a], center[a]);
  }
  // These two lines are the optional tenth and eleventh values. readCalibrationFile turns the
  // width into dead bins.
  fprintf(f, "Number of divisions = %d\n", divisions);
  fprintf(f, "Number of inactive bins = %d\n", deadWidth);
  // Both the flush and the close must succeed, or nothing is renamed.
  bool ok = fflush(f) == 0 && !ferror(f);
  ok = fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(temporary, file, ec);
  if (!ok || ec) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace

// The text lives in one static string that each call overwrites. A caller that keeps the path must
// copy it before calling again.
const char* JYS_sCalibrationFile(int type) {
  static std::string path;
  const char* name = type == JYS_TYPE_ADAC   ? "joycal_adac.dat"
                     : type == JYS_TYPE_USB   ? "joycal_usb_rm.dat"
                     : type == JYS_TYPE_XKEYS ? "joycal_usb_quill.dat"
                                              : "joycal_none.dat";
  path = std::string(CFG_sGetRootFolder()) + "/config/" + name;
  return path.c_str();
}

int IN_iReadJoystickConfig() {
  if (g_LogLevel > 0) UTL_vLogInfo("Determining joystick configuration...\n");
  g_Joystick.monitor = 0;
  g_Joystick.bins = 11;
  g_Joystick.deadBins = 3;
  char file[CFG_PATH_LEN];
  // Without a configuration file name, nothing further is set: no calibration and no speed table.
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;
  g_Joystick.type = JYS_TYPE_NONE;
  readInt(file, "Type", &g_Joystick.type, g_CfgWarn);
  if (g_Joystick.type != 0 && g_LogLevel > 0) UTL_vLogInfo("Joystick type=%d\n", g_Joystick.type);
  g_Joystick.motorNumber = 0;
  readInt(file, "Tavimor Channel Number", &g_Joystick.motorNumber, g_CfgWarn);

  double multipliers[3] = {0, 0, 0};
  // Index 0 is slow, 1 medium and 2 fast. The long key is tried first without warnings, then the
  // short key with warnings. A multiplier found under neither key stays 0, which makes every speed
  // of that level 0.
  readDouble(file, "Medium Speed Multiplier", &multipliers[1], g_CfgWarn);
  if (!readDouble(file, "Slow Speed Multiplier", &multipliers[0], 0))
    readDouble(file, "Slow", &multipliers[0], g_CfgWarn);
  if (!readDouble(file, "High Speed Multiplier", &multipliers[2], 0))
    readDouble(file, "High", &multipliers[2], g_CfgWarn);
  // Each multiplier is held within 0..1. For example, 1.5 becomes 1 and -0.2 becomes 0.
  for (double& m : multipliers) {
    if (m > 1) {
      UTL_vLogError("WARNING: joystick speed multiplier must be < 1.\n");
      m = 1;
    } else if (m < 0) {
      UTL_vLogError("WARNING: joystick speed multiplier must be > 0.\n");
      m = 0;
    }
  }
  pauseAtDetail();

  // Without a "Polarity" entry, all three axes keep polarity 1.
  for (double& p : g_Joystick.polarity) p = 1.0;
  char text[CFG_TEXT_LEN] = "";
  if (CFG_iReadField(file, kSection, "Polarity", text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
    double p[3];
    // Returning here skips the calibration load and the speed table.
    if (sscanf(text, "%lf %lf %lf", &p[0], &p[1], &p[2]) != 3) return 1;
    // A polarity that is no number would scale every joystick move into one.
    for (double v : p)
      if (!std::isfinite(v)) return 1;
    for (int a = 0; a < 3; ++a) g_Joystick.polarity[a] = p[a];
    if (g_LogLevel > 0)
      UTL_vLogInfo("Joystick polarity (XYZ)=%.0lf,%.0lf,%.0lf\n", p[0], p[1], p[2]);
    pauseAtDetail();
  }
  g_Joystick.speedLevel = 1;
  g_Joystick.shownSpeedLevel = 2;
  // A missing or unreadable calibration leaves the joystick uncalibrated and off, which the
  // end of device start-up reports to the client.
  (void)JYS_iLoadCalibration();
  // Must follow the load: the table uses the bin count the load sets and the polarity read above.
  JYS_iBuildSpeedTable(multipliers);
  return 0;
}

int JYS_iLoadCalibration() {
  // These counts must be set before computeCountsPerBin, which gives an axis without motors a
  // width that never leaves bin 0.
  g_MotorTable.jogCounts[0] = g_XMotorCount;
  g_MotorTable.jogCounts[1] = g_YMotorCount;
  g_MotorTable.jogCounts[2] = g_ZMotorCount;
  const int type = g_Joystick.type;
  g_Joystick.bins = 11;
  // Other types get a dead zone of 11, which exceeds kLargestBin, so every reading binsOf accepts
  // comes out as 0.
  g_Joystick.deadBins = type == JYS_TYPE_ADAC ? 3 : (type == JYS_TYPE_USB || type == JYS_TYPE_XKEYS) ? 2 : 11;
  if (type == JYS_TYPE_ADAC || type == JYS_TYPE_USB || type == JYS_TYPE_XKEYS) {
    if (readCalibrationFile(JYS_sCalibrationFile(type)) != 0) return 1;
  } else {
    // A type without a file gets fixed values: a 6000-count range over 11 bins gives 545 counts
    // per bin.
    for (int a = 0; a < 3; ++a) {
      g_Joystick.maximum[a] = 18000;
      g_Joystick.minimum[a] = 12000;
      g_Joystick.center[a] = 16000;
    }
  }
  computeCountsPerBin(g_Joystick.bins);
  for (int a = 0; a < 3; ++a) {
    // A range narrower than the bin count gives 0 counts per bin. For example, a range of 8 with
    // 11 bins. The program then ends after a key press.
    if (g_Joystick.countsPerBin[a] < 1) {
      UTL_vLogError("ERROR: invalid joystick calibration data.  Axis #%d.\n", a + 1);
      UTL_vLogError("       Recalibrate the joystick, or check the joycal.cfg file.\n");
      KP_iPressAnyKey(1);
      UTL_vFatalExit(1);
    }
  }
  g_JoystickCalibrated = 1;
  return 0;
}

// Each entry is n/half clamped to ±1, times polarity, times the level's multiplier, times the
// largest ramp velocity of the axis's first motor; Z gets a further tenth. For example, 11 bins
// (half 5), bin 3, multiplier 0.5 and top 1000 give 300. Bin 7 clamps to 500.
int JYS_iBuildSpeedTable(const double multipliers[3]) {
  const int half = g_Joystick.bins / 2;
  for (int axis = 0; axis < 3; ++axis) {
    // The first record of each axis array is read here, so every axis must have one, even an axis
    // without motors.
    const MotorRecord* r = axisArray(axis)[0];
    double top = 0;
    for (double v : r->velocityRamp) top = std::max(top, v);
    for (int level = 0; level < 3; ++level) {
      for (int n = -JYS_BIN_ZERO; n <= JYS_BIN_ZERO; ++n) {
        double profile = half > 0 ? std::clamp(static_cast<double>(n) / half, -1.0, 1.0) : 0;
        double speed = profile * g_Joystick.polarity[axis] * multipliers[level];
        if (axis == 2) speed *= 0.1;
        g_Joystick.speedTable[level][axis][n + JYS_BIN_ZERO] = speed * top;
      }
    }
  }
  // At log level 3 and above, the table is shown one axis at a time, with a key press between
  // axes.
  if (g_LogLevel > 2) {
    for (int axis = 0; axis < 3; ++axis) {
      UTL_vLogInfo("Joystick speed table, axis %d:\n", axis + 1);
      for (int n = 0; n < JYS_MAX_BINS; ++n)
        UTL_vLogInfo("     %8.3lf     %8.3lf     %8.3lf\n", g_Joystick.speedTable[0][axis][n],
                     g_Joystick.speedTable[1][axis][n], g_Joystick.speedTable[2][axis][n]);
      KP_iPressAnyKey(1);
    }
  }
  return 0;
}

int JYS_iIsCalibrated() { return g_JoystickCalibrated; }

// The quotient is truncated toward zero, then the hysteresis is applied. With 1000 counts per bin
// and previous bin 3, a deflection of 2900 stays in bin 3 and 2700 drops to 2. A deflection of
// -2900 with previous bin -3 stays at -3. countsPerBin must be at least 1, which the load and the
// dialogue ensure.
int JYS_iDeflectionToBin(double deflection, int countsPerBin, int previousBin) {
  double q = deflection / countsPerBin;
  int b = static_cast<int>(q);
  double f = q - b;
  if (q > 0 && b < previousBin && f > kHysteresis) ++b;
  else if (q <= 0 && b > previousBin && f < -kHysteresis) --b;
  return b;
}

int JYS_iReadUsbJoystick(int axisBins[3]) {
  JoystickPosition pos;
  int rc = JYS_iGetJoystickPosition(&pos);
  // Every failure zeroes the output and the previous bins and returns 1, so the caller stops the
  // jog.
  if (rc != JYS_JOY_OK) {
    if (rc == JYS_JOY_NO_DRIVER) UTL_vLogError("MMIO: No driver available for the joystick.\n");
    else if (rc == JYS_JOY_INVALID_PARAMETER) UTL_vLogError("MMIO: Invalid joystick parameter.\n");
    else if (rc == JYS_JOY_UNPLUGGED) {
      if (!s_unpluggedLogged) UTL_vLogError("MMIO: The joystick appears to be unplugged.\n");
      s_unpluggedLogged = true;
    } else {
      UTL_vLogError("MMIO: Unrecognized response from the joystick.\n");
    }
    for (int a = 0; a < 3; ++a) axisBins[a] = s_usbPrevious[a] = 0;
    return 1;
  }
  const unsigned raw[3] = {pos.x, pos.y, pos.z};
  // Y is negated, so a reading below the centre gives a positive Y deflection; X and Z are not.
  const double deflection[3] = {static_cast<double>(raw[0]) - g_Joystick.center[0],
                                -(static_cast<double>(raw[1]) - g_Joystick.center[1]),
                                static_cast<double>(raw[2]) - g_Joystick.center[2]};
  // A reading outside the calibration returns before the buttons are looked at.
  if (!binsOf(deflection, s_usbPrevious, axisBins)) return 1;
  actOnButtons(pos.buttons);
  monitorLine(raw, deflection, axisBins);
  return 0;
}

int JYS_iReadXkeysJoystick(int axisBins[3]) {
  uint8_t xyz[3] = {0x80, 0x80, 0x80};
  // Any reply other than 1 counts as no position: the bins are 0 and the result is 0.
  if (XKD_iJoyGetPos(xyz) != 1) {
    for (int a = 0; a < 3; ++a) axisBins[a] = s_xkeysPrevious[a] = 0;
    return 0;
  }
  const unsigned raw[3] = {xyz[0], xyz[1], xyz[2]};
  // The keypad has no Z, so the Z deflection is 0 and its bin stays 0.
  const double deflection[3] = {static_cast<double>(raw[0]) - g_Joystick.center[0],
                                -(static_cast<double>(raw[1]) - g_Joystick.center[1]), 0};
  if (!binsOf(deflection, s_xkeysPrevious, axisBins)) return 0;
  monitorLine(raw, deflection, axisBins);
  return 1;
}

int JYS_iMoveStage(const int axisBins[3]) {
  // Identical bins send nothing to the controller and leave the positions unread.
  if (std::equal(axisBins, axisBins + 3, g_JogBins)) return 0;
  int refused = 0;
  // Every busy motor of an axis whose bin changed is stopped before any new speed is written. The
  // second pass then starts the new jogs.
  for (int axis = 0; axis < 3; ++axis) {
    if (axisBins[axis] == g_JogBins[axis]) continue;
    MotorRecord** array = axisArray(axis);
    for (int i = 0; i < axisCount(axis); ++i) {
      if (!array[i]->busy) continue;
      // An axis that did not take its stop still jogs: it stays busy.
      if (TM_iStop(&array[i], 1) == 0) array[i]->busy = 0;
      else refused = 1;
    }
  }
  for (int axis = 0; axis < 3; ++axis) {
    const int bin = axisBins[axis];
    if (bin == g_JogBins[axis]) continue;
    MotorRecord** array = axisArray(axis);
    const int count = axisCount(axis);
    // For bin 0, or a table speed within 0.001 of zero, the axis gets back the first ramp velocity
    // of its first motor instead of a jog speed.
    double velocity = array[0]->velocityRamp[0];
    double speed = 0;
    if (bin != 0) {
      // Bins beyond ±9 use the outermost column of the table.
      speed = g_Joystick.speedTable[g_Joystick.speedLevel][axis][std::clamp(bin, -JYS_BIN_ZERO, JYS_BIN_ZERO) +
                                                                   JYS_BIN_ZERO];
      if (std::fabs(speed) > 0.001) velocity = std::fabs(speed);
    }
    // A motor still busy at this point is tried once more and logged as an internal error.
    for (int i = 0; i < count; ++i) {
      if (!array[i]->busy) continue;
      UTL_vLogError("Internal joystick SW error...\n");
      if (TM_iStop(&array[i], 1) == 0) array[i]->busy = 0;
      else refused = 1;
    }
    // An axis whose speed or move the controller refused does not jog.
    const bool speedTaken = TM_iWriteVelocity(array, count, 1, velocity) == 0;
    if (!speedTaken) refused = 1;
    if (g_EmulateStage) {
      // An emulated jog is a single relative move of half a unit per bin. For example, bin 4 moves
      // 2.0 units.
      const bool moved = speedTaken && TM_iMoveRelative(array, count, bin * 0.5, 0, 0) == 0;
      if (speedTaken && !moved) refused = 1;
      // Nothing ever clears an emulated motor's busy flag but the next change of its bin: a
      // stopped axis marked busy would hold the backlash stroke and the speed restore off.
      for (int i = 0; i < count; ++i) array[i]->busy = bin != 0 && moved ? 1 : 0;
    } else if (speedTaken && (speed < -0.001 || speed > 0.001)) {
      // The target is the end of travel in the speed's direction, 0.0001 inside the boundary. The
      // sign of the speed includes the polarity, so the axis runs until its bin changes. A zero
      // speed starts no move.
      double target = speed < 0 ? array[0]->minBoundary + 0.0001 : array[0]->maxBoundary - 0.0001;
      if (TM_iMoveAbsolute(array, count, target, 0, 0) == 0)
        for (int i = 0; i < count; ++i) array[i]->busy = 1;
      else
        refused = 1;
    }
    // The bin is recorded even when the controller refused, so identical bins are not sent again.
    g_JogBins[axis] = bin;
  }
  // On a real stage, a busy motor marks the keypad busy and the move time. KP_iStepMove does
  // nothing while this flag is set.
  g_KeypadBusy = 0;
  if (!g_EmulateStage) {
    for (int axis = 0; axis < 3; ++axis)
      for (int i = 0; i < axisCount(axis); ++i)
        if (axisArray(axis)[i]->busy) g_KeypadBusy = 1;
    if (g_KeypadBusy) {
      g_LastMoveTime = UTL_dGetSeconds(0);
      g_LmcDelay = 10.0;
      g_PendingLmcGroup = 7;
      // The mask given back is the one given.
      (void)ST_iSetLmcMask(7);
      g_LastActivityTime = g_LastMoveTime;
      return refused;
    }
  }
  // A motor that does not answer keeps the position it reported last.
  (void)TM_iReadPositions(g_StageMotorList, g_StageMotorCount);
  return refused;
}

namespace {
// A change of the stick the controller refused is logged once: the bins are kept, so it is not
// tried again until the stick moves.
void jog(const int axisBins[3]) {
  // JYS_iMoveStage reports a refusal only for the call that changed the bins.
  if (JYS_iMoveStage(axisBins) != 0) UTL_vLogError("The joystick's stage move was refused.\n");
}
}  // namespace

void JYS_vPoll() {
  const int type = g_Joystick.type;
  // Nothing happens until a type is configured and a calibration is held.
  if (type == JYS_TYPE_NONE || !g_JoystickCalibrated) return;
  if (g_RunState != 1) {
    // Events keep coming while nobody acts on them: taken in, they do not wake the loop.
    JoystickPosition ignored;
    // Nothing acts on them, and a device that has gone has none to take in.
    if (type == JYS_TYPE_USB) (void)JYS_iGetJoystickPosition(&ignored);
    return;
  }
  int axisBins[3] = {0, 0, 0};
  if (type == JYS_TYPE_USB) {
    // A failed read leaves every bin 0, which stops the jog.
    (void)JYS_iReadUsbJoystick(axisBins);
    jog(axisBins);
  } else if (type == JYS_TYPE_XKEYS) {
    if (!XKD_iJoystickActive()) return;
    JYS_iReadXkeysJoystick(axisBins);
    jog(axisBins);
  } else {
    // The ADAC and no-file types have no reader here.
    UTL_vLogError("Invalid joystick type.\n");
  }
}

int JYS_iSetSpeedLevel(int level) {
  if (level >= 0 && level <= 2) {
    g_Joystick.speedLevel = level;
    return 0;
  }
  if (level == -1) {
    // Stepping down wraps from slow to fast: 2, 1, 0, 2, and so on.
    g_Joystick.speedLevel = g_Joystick.speedLevel > 0 ? g_Joystick.speedLevel - 1 : 2;
    // The LED only shows the level, which is set either way.
    (void)XKD_iBlinkLed(g_Joystick.speedLevel);
    return 0;
  }
  // Any other level falls back to slow and reports -1.
  g_Joystick.speedLevel = 0;
  return -1;
}

int JYS_iCalibrate(int type) {
  if (type == JYS_TYPE_XKEYS && !XKD_iIsOpen()) {
    UTL_vLogError("JYS_iCalibrate:  X-keys device is not currently connected, unable to continue!\n");
    return 1;
  }
  if (type != JYS_TYPE_USB && type != JYS_TYPE_XKEYS) {
    UTL_vLogError("Invalid joystick type (%d).\n", type);
    return 1;
  }
  // The path is copied out of the static string that JYS_sCalibrationFile overwrites.
  const std::filesystem::path file = JYS_sCalibrationFile(type);
  int divisions = kDefaultDivisions;
  int deadWidth = kDialogueDeadWidth;
  UTL_vLogInfo("                            Joystick Calibration\n");
  UTL_vLogInfo("                            ====================\n\n");
  static const char* const kFirst[3] = {"\n Move the joystick as far left as possible (X).\n",
                                        "\n Move the joystick as far forward as possible (Y).\n",
                                        "\n Twist the joystick as far counter-clockwise as possible (Z).\n"};
  static const char* const kSecond[3] = {"\n Move the joystick as far right as possible (X).\n",
                                         "\n Move the joystick as far back as possible (Y).\n",
                                         "\n Twist the joystick as far clockwise as possible (Z).\n"};
  const char* hold = " Hold the joystick position and press any key to continue.\n";
  const char* release = "\n Release the joystick and press any key to continue.\n";
  unsigned minimum[3], maximum[3], center[3];
  auto cancelled = [] {
    UTL_vLogError("Joystick calibration cancelled: the console has no more input.\n");
    return 1;
  };
  // The axis advances only after a usable result. Identical X or Y extremes, or a centre outside
  // the extremes, repeat the same axis.
  for (int axis = 0; axis < 3;) {
    UTL_vLogInfo(" \nCalibrating %s\n-----------------------\n", kAxisNames[axis]);
    UTL_vLogInfo("%s", kFirst[axis]);
    if (!keyThenGo(hold)) return cancelled();
    unsigned a = readAxis(type, axis);
    if (!keyThenGo(release)) return cancelled();
    unsigned c1 = readAxis(type, axis);
    UTL_vLogInfo("%s", kSecond[axis]);
    if (!keyThenGo(hold)) return cancelled();
    unsigned b = readAxis(type, axis);
    minimum[axis] = std::min(a, b);
    maximum[axis] = std::max(a, b);
    if (a == b) {
      if (axis < 2) {
        UTL_vLogError("\n The minimum and maximum positions are identical!  Please try again.\n");
        continue;
      }
      UTL_vLogError("\n The minimum and maximum positions are identical!\n");
      UTL_vLogError("\n Assuming that the joystick has only XY.\n");
      minimum[axis] = 0;
      maximum[axis] = 65535;
    }
    if (!keyThenGo(release)) return cancelled();
    unsigned c2 = readAxis(type, axis);
    // The centre is the mean of the two released readings. For example, 32760 and 32776 give
    // 32768. Both readings are at most 65535, so the sum fits.
    center[axis] = (c1 + c2) / 2;
    if (center[axis] < minimum[axis] || center[axis] > maximum[axis]) {
      UTL_vLogError("\nInvalid center position. Please try again.\n");
      continue;
    }
    UTL_vLogInfo("\n %s calibration results: minimum=%d,  maximum=%d,  central=%d\n\n", kAxisNames[axis],
                 static_cast<int>(minimum[axis]), static_cast<int>(maximum[axis]), static_cast<int>(center[axis]));
    ++axis;
  }
  UTL_vLogInfo("Change the joystick resolution (yes is OK, no is recommended)? ");
  int key = KP_iGetKeyEcho();
  UTL_vLogInfo("\n\n");
  if (key == 'Y' || key == 'y') {
    // The bound of the width question uses the typed divisions before they are made odd.
    if (!askCount("How many divisions (default=%d, valid values=%d-%d)? ", &divisions, kDefaultDivisions,
                  kMinDivisions, kMaxDivisions) ||
        !askCount("How wide should the central, disabled region be (default=%d, valid values=%d-%d)? ", &deadWidth,
                  kDefaultDeadWidth, 1, divisions / 2))
      return cancelled();
  }
  // The counts are normalised whether or not they were typed. The defaults of 11 divisions and
  // width 2 become 11 and 3, since the even width is raised and then kept within 1..5.
  divisions = oddWithin(divisions, kMinDivisions, kMaxDivisions);
  if (deadWidth % 2 == 0 || deadWidth < 0) ++deadWidth;
  deadWidth = std::clamp(deadWidth, 1, divisions / 2);

  UTL_vLogInfo("\nSave the calibration results (yes/no)? ");
  key = KP_iGetKeyEcho();
  UTL_vLogInfo("\n\n");
  if (key == 'Y' || key == 'y') {
    // The old file is copied to a backup name that ends in the whole seconds from
    // UTL_dGetSeconds(0), replacing any backup with the same name.
    const int stamp = static_cast<int>(UTL_dGetSeconds(0) + 0.5);
    // Write permission is added here for the backup and the rename, and removed again at the end.
    setWritable(file, true);
    std::error_code ec;
    if (std::filesystem::exists(file, ec))
      std::filesystem::copy_file(file, file.string() + "_" + std::to_string(stamp),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    // The new extremes and centre take effect in memory even when the file could not be written.
    if (!writeCalibration(file, minimum, maximum, center, divisions, deadWidth))
      UTL_vLogError("ERROR:  unable to open joystick calibration data file.\n");
    else
      UTL_vLogInfo("\nNew joystick calibration saved in %s\n\n", file.c_str());
    for (int a = 0; a < 3; ++a) {
      g_Joystick.minimum[a] = static_cast<int>(minimum[a]);
      g_Joystick.maximum[a] = static_cast<int>(maximum[a]);
      g_Joystick.center[a] = static_cast<int>(center[a]);
    }
    // This uses the bin count already held, not the divisions chosen above, and the speed table is
    // not rebuilt. The chosen divisions and width reach the joystick only through the file at the
    // next load.
    computeCountsPerBin(g_Joystick.bins);
    // A range narrower than the bins would leave no width to divide by.
    for (int& c : g_Joystick.countsPerBin) c = std::max(c, 1);
    g_JoystickCalibrated = 1;
  }
  // Not saved: the joystick keeps the calibration it had (none, when it had none), whose bin
  // widths were checked when it was loaded.
  setWritable(file, false);
  return 0;
}
