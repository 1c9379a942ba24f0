// The MIC front: the [MIC] reader, opening the board with its trigger and TTL settings, the
// model gate of every operation, and the TTL commands.
#include "illumination/mic.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "illumination/qvio.h"

namespace {

// The "Chassis Model" value whose operations go to the QVIO board. Any other positive model is
// routed to kOther, and zero or below to kNone.
constexpr int kQvioModel = 4;
// One entry per camera trigger. MIC_iOpen applies entry i to trigger id i + 2, so the four entries
// cover ids 2..5.
constexpr int kTriggerEntries = 4;
// Capacity of each TTL list. It is also the highest 1-based channel number that readTtlList
// accepts.
constexpr int kTtlListLen = 14;
// Cap on "Maximum Intensity" for models below 4. MIC_iReadConfig picks between the two caps by
// model.
constexpr int kLedLimitParallel = 255;
// Cap on "Maximum Intensity" for model 4 and above.
constexpr int kLedLimitQvio = 2040;

// Set only by MIC_iReadConfig. Zero means no MIC, and route() and every operation below gate on
// this value.
int g_MicModel = 0;
// -1 marks an entry that was not configured. MIC_iOpen skips any entry that is not 4, 2 or -2.
int g_MicTriggerControl[kTriggerEntries] = {-1, -1, -1, -1};
// Holds 1-based channel numbers, packed from the front. The first 0 ends the list, which is why
// MIC_iReadConfig zeroes both arrays before filling them.
int g_MicActiveLowTtl[kTtlListLen] = {};
int g_MicAutoTriggerTtl[kTtlListLen] = {};
// The raw range that MIC_iSetTransLEDIntensity maps a 0..1 fraction onto.
int g_MicTransLedMin = 0;
int g_MicTransLedMax = 0;

// Which way an operation goes: to the board, nowhere (no MIC), or to the parallel IO
// device (models 1..3) and unknown models, which have no driver.
enum class Route { kBoard, kNone, kOther };
// For example, model 4 gives kBoard, model 0 or -1 gives kNone, and models 2 or 7 give kOther.
Route route() { return g_MicModel == kQvioModel ? Route::kBoard : g_MicModel <= 0 ? Route::kNone : Route::kOther; }

// Reads a text key: true when it is there with a value.
bool readText(const char* file, const char* key, char* text) {
  // A false result covers both a missing key and a failed read; callers treat both as "key not
  // given".
  return CFG_iReadField(file, "MIC", key, text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, g_CfgWarn) == 0;
}

// The reader's result is dropped, so a missing key simply leaves *value unchanged. MIC_iReadConfig
// zeroes both intensity fields first, so they read as 0 when absent.
void readInt(const char* file, const char* key, int* value) {
  CFG_iReadField(file, "MIC", key, nullptr, CFG_TYPE_INT, value, nullptr, nullptr, nullptr, g_CfgWarn);
}

// The numbers of a blank-separated list, each as far as it is a number, up to the first
// word that is none; at most max of them.
int readNumbers(char* text, int max, int* out) {
  // strtok_r writes terminators into text, so the caller's buffer is consumed. For example, "3 5 x
  // 7" with max 4 returns 2 with out = {3, 5}; "x" stops the scan.
  int count = 0;
  char* save = nullptr;
  for (char* word = strtok_r(text, " \t\r\n", &save); word && count < max; word = strtok_r(nullptr, " \t\r\n", &save)) {
    // UTL_iScanInt reports success as nonzero. The first word that does not scan ends the list
    // silently, without the zero notice.
    if (!UTL_iScanInt(word, &out[count])) break;
    ++count;
  }
  return count;
}

// A list of 1-based TTL channels, ended by a 0: false after a channel outside 1..14.
bool readTtlList(char* text, int* list, const char* zeroNotice, const char* channelNotice) {
  // At most 14 numbers are scanned, so any later words are never examined.
  int numbers[kTtlListLen];
  int count = readNumbers(text, kTtlListLen, numbers);
  // Entries already stored stay in list even when a later channel fails. The caller zeroed the
  // array, so the zeros after them still end the list.
  int stored = 0;
  for (int i = 0; i < count; ++i) {
    int channel = numbers[i];
    // For example, "3 7 0 9" stores {3, 7}, logs the zero notice and never looks at 9.
    if (channel == 0) {
      UTL_vLogInfo("%s", zeroNotice);
      break;
    }
    // For example, "3 15" stores 3 and then returns false, which makes MIC_iReadConfig report 1.
    if (channel < 1 || channel > kTtlListLen) {
      UTL_vLogError("MIC_iReadConfig: Unrecognized channel encountered during inverted channel parsing.\n");
      return false;
    }
    list[stored++] = channel;
    UTL_vLogInfo(channelNotice, channel);
  }
  return true;
}

// A 1-based channel list entry of the open: above the board's channels it fails the open.
bool ttlEntryValid(int channel, int position) {
  // Only the upper bound is checked here, because readTtlList already rejected channels below 1.
  // The board's count can be lower than 14.
  if (channel <= QVIO_iGetTtlChannelCount()) return true;
  UTL_vLogInfo("MIC_iOpen: configured user TTL channel %d invalid for inverted active state. (%d)\n", channel, position);
  return false;
}

// channel is 0-based, and it goes through the model gate of the TTL channel functions.
int switchTtl(int channel, bool on) { return on ? MIC_iEnableTtlChannel(channel) : MIC_iDisableTtlChannel(channel); }

}  // namespace

// ---- set-up and lifecycle ----

int MIC_iReadConfig() {
  // Without a configuration file, nothing is reset and the earlier settings stay.
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;
  // Every setting is reset before reading, so keys absent from this file cannot keep values from
  // an earlier read.
  for (int& c : g_MicTriggerControl) c = -1;
  memset(g_MicActiveLowTtl, 0, sizeof g_MicActiveLowTtl);
  memset(g_MicAutoTriggerTtl, 0, sizeof g_MicAutoTriggerTtl);
  g_MicTransLedMin = g_MicTransLedMax = 0;

  int result = 0;
  g_MicModel = 0;
  // A missing or unreadable model means no MIC, and every operation then takes the kNone path.
  if (CFG_iReadField(file, "MIC", "Chassis Model", nullptr, CFG_TYPE_INT, &g_MicModel, nullptr, nullptr, nullptr,
                     g_CfgWarn) != 0)
    g_MicModel = 0;

  char text[CFG_TEXT_LEN];
  if (readText(file, "Camera Trigger Control", text)) {
    // The numbers are written straight into g_MicTriggerControl. A short list keeps the entries it
    // did read, and the rest stay at -1.
    int count = readNumbers(text, kTriggerEntries, g_MicTriggerControl);
    if (count < kTriggerEntries) {
      UTL_vLogError("MIC_iReadConfig: error during configuration of camera trigger control (%d).\n", count);
      // A short list is reported as an error, but reading goes on so that the intensity keys are
      // still checked.
      result = 1;
    }
  }

  // TTL lists are read only from model 3 upward. After an earlier error they are skipped, and an
  // absent key leaves its list empty.
  if (g_MicModel >= 3) {
    UTL_vLogInfo("Configuring TTL channel settings...\n");
    if (result == 0 && readText(file, "Active Low TTL Channels", text) &&
        !readTtlList(text, g_MicActiveLowTtl, " - Found zero, no further channels will be set active low.\n",
                     " - Configuring TTL channel %d for active low...\n"))
      result = 1;
    if (result == 0 && readText(file, "Auto Trigger TTL Channels", text) &&
        !readTtlList(text, g_MicAutoTriggerTtl, " - Found zero, no further channels will be set for auto trigger.\n",
                     " - Configuring TTL channel %d for auto trigger...\n"))
      result = 1;
    UTL_vLogInfo(" - Completed TTL channel configuration...\n");
  }

  // The intensity checks below return 1 at once, whatever result holds so far.
  readInt(file, "Minimum Intensity", &g_MicTransLedMin);
  readInt(file, "Maximum Intensity", &g_MicTransLedMax);
  // For example, with model 2, Min 10 and Max 300, 300 exceeds 255 and the read fails. The same
  // values pass for model 4, whose cap is 2040.
  int limit = g_MicModel < kQvioModel ? kLedLimitParallel : kLedLimitQvio;
  // Min greater than Max is caught before the cap, so Min 500 and Max 400 fail here even on model
  // 4.
  if (g_MicTransLedMin > g_MicTransLedMax) {
    UTL_vLogError("MIC_iReadConfig: Trans LED configuration minimum greater than maximum error!");
    return 1;
  }
  if (g_MicTransLedMax > limit) {
    UTL_vLogError("MIC_iReadConfig: Trans LED configuration maximum exceeds device limit.");
    return 1;
  }
  return result;
}

int MIC_iGetModel() { return g_MicModel; }

int MIC_iOpen() {
  // Only model 4 has a board to open. Every other model returns 0 without touching any device.
  if (g_MicModel != kQvioModel) return 0;
  // The steps below run in order, and the first nonzero board result is returned as is. Settings
  // already applied before a failure are not undone here.
  if (QVIO_iOpen() != 0) return -1;
  int r = QVIO_EnableCameraTriggerInputs(1);
  if (r != 0) return r;
  for (int i = 0; i < kTriggerEntries; ++i) {
    // For example, entry 0 drives trigger id 2 and entry 3 drives trigger id 5.
    int id = i + 2;
    int control = g_MicTriggerControl[i];
    // Traced through the two calls: control 4 sets inverted 1 and output 0; control 2 sets
    // inverted 0 and output 0; control -2 sets inverted 0 and output 1.
    if (control != 4 && control != 2 && control != -2) continue;
    r = QVIO_SetTriggerInverted(id, control == 4 ? 1 : 0);
    if (r != 0) return r;
    r = QVIO_EnableTriggerOuput(id, control == -2 ? 1 : 0);
    if (r != 0) return r;
  }
  // The loop stops at the first zero entry or at the board's channel count, whichever comes first.
  // Entries are 1-based and the board calls are 0-based, hence the - 1.
  for (int i = 0; i < QVIO_iGetTtlChannelCount() && g_MicActiveLowTtl[i] != 0; ++i) {
    // A configured channel above the board's count fails the whole open with -1, after the earlier
    // entries were already applied.
    if (!ttlEntryValid(g_MicActiveLowTtl[i], i)) return -1;
    r = QVIO_SetUserTtlChannelInverted(g_MicActiveLowTtl[i] - 1, 1);
    if (r != 0) return r;
  }
  for (int i = 0; i < QVIO_iGetTtlChannelCount() && g_MicAutoTriggerTtl[i] != 0; ++i) {
    if (!ttlEntryValid(g_MicAutoTriggerTtl[i], i)) return -1;
    // This goes through MIC_iEnableTtlTriggers, whose route is the board here because the model is
    // 4.
    r = MIC_iEnableTtlTriggers(g_MicAutoTriggerTtl[i] - 1);
    if (r != 0) return r;
  }
  // This final call is the same one that MIC_iEnableCameraTriggers makes after setting the trigger
  // bits.
  return QVIO_LinkLaserToCamTriggers(0);
}

void MIC_vClose() {
  // Only the board is closed. Other models just log, since nothing was opened for them.
  if (g_MicModel == kQvioModel) QVIO_vClose(1);
  else UTL_vLogInfo("Closing the MIC...\n");
}

// Returns 1 only on model 4 while the board is not open, which also covers an open that failed.
// Other models never report a lost device.
int MIC_iCheckDeviceLost() { return g_MicModel == kQvioModel && !QVIO_iIsOpen() ? 1 : 0; }

// ---- shutters ----

int MIC_iOpenShutter(int channel) {
  switch (route()) {
    // Callers number shutters from 1, while the board numbers them from 0.
    case Route::kBoard: return QVIO_SetShutterPosition(channel - 1, 1);
    case Route::kNone: UTL_vLogError("MIC_iOpenShutter: no MIC is present (%d).\n", g_MicModel); return -1;
    default: return -1;
  }
}

int MIC_iCloseShutter(int channel) {
  switch (route()) {
    case Route::kBoard: return QVIO_SetShutterPosition(channel - 1, 0);
    case Route::kNone: UTL_vLogError("MIC_iCloseShutter: no MIC is present (%d).\n", g_MicModel); return -1;
    default: return -1;
  }
}

// On the board, the board's own reading is returned unchanged.
int MIC_iCheckShutterStatus(int channel) {
  switch (route()) {
    case Route::kBoard: return QVIO_ReadShutterState(channel - 1);
    case Route::kNone: UTL_vLogError("MIC_iCheckShutterStatus: no MIC is present (%d).\n", g_MicModel); return -1;
    default: return -1;
  }
}

int MIC_iSetShutterActive(int channel, int transmitted, int active) {
  switch (route()) {
    case Route::kBoard:
      // With transmitted set, the transmitted-light trigger link is used and channel is ignored.
      if (active) return transmitted ? QVIO_LinkTransCamTriggers() : QVIO_LinkShutterCamTriggers(channel - 1);
      return transmitted ? QVIO_UnlinkTransCamTriggers() : QVIO_UnlinkShutterCamTriggers(channel - 1);
    case Route::kNone:
      UTL_vLogError("MIC_iSetShutterActive: MIC shutters are not currently supported (%d).\n", g_MicModel);
      return -1;
    default: return -1;
  }
}

int MIC_iSetShutterDrive(int channel, double holdVolts, int fullVoltageMs) {
  // Unlike route(), this gate sends models above 4 to the board as well.
  if (g_MicModel >= kQvioModel) return QVIO_SetShutterDrive(channel - 1, holdVolts, fullVoltageMs);
  UTL_vLogError("MIC_iSetShutterDrive: IO device does not support shutter drive setting (%d).\n", g_MicModel);
  return -1;
}

// Models 4 and up and a missing MIC fail with a log. For models 1..3, only currents below 0.05 A
// return 0, with a warning; any larger request returns -1.
int MIC_iSetShutterHoldCurrent(int, double amps) {
  if (g_MicModel >= kQvioModel) {
    UTL_vLogError("MIC_iSetShutterHoldCurrent: configured MIC %d does not support this action.\n", g_MicModel);
    return -1;
  }
  if (g_MicModel <= 0) {
    UTL_vLogError("MIC_iSetShutterHoldCurrent: No MIC present (%d).\n", g_MicModel);
    return -1;
  }
  if (amps < 0.05) {
    UTL_vLogInfo("MIC_iSetShutterHoldCurrent: warning, requested current %.5f is near zero.\n", amps);
    return 0;
  }
  return -1;
}

int MIC_iSetShutterOpenCurrent(int, double amps) {
  if (g_MicModel >= kQvioModel) {
    UTL_vLogError("MIC_iSetShutterOpenCurrent: configured MIC %d does not support this action.\n", g_MicModel);
    return -1;
  }
  if (g_MicModel <= 0) {
    UTL_vLogError("MIC_iSetShutterOpenCurrent: No MIC present (%d).\n", g_MicModel);
    return -1;
  }
  if (amps < 0.05) {
    // This warning is logged only at a nonzero log level, unlike the one in
    // MIC_iSetShutterHoldCurrent.
    if (g_LogLevel != 0) UTL_vLogInfo("MIC_iSetShutterOpenCurrent: warning, requested current %.3f is near zero.\n", amps);
    return 0;
  }
  return -1;
}

// Every path returns -1; the branches differ only in what they log.
int MIC_iSetShutterOpenPulseWidth(int, int width) {
  if (g_MicModel >= kQvioModel) {
    UTL_vLogError("MIC_iSetShutterOpenPulseWidth: configured MIC %d does not support this action.\n", g_MicModel);
  } else if (g_MicModel <= 0) {
    UTL_vLogError("MIC_iSetShutterOpenPulseWidth: no MIC is present (%d).\n", g_MicModel);
  } else if (width > 255) {
    UTL_vLogError("MIC_iSetShutterOpenPulseWidth: requested pulse width %d not valid.\n", width);
  }
  return -1;
}

// ---- transmitted light ----

int MIC_iActivateTransLight(int on) {
  switch (route()) {
    case Route::kBoard: {
      // A board failure is logged here and its result is passed up unchanged.
      int r = QVIO_SetTransLight(on);
      if (r != 0) UTL_vLogError("MIC_iActivateTransLight: unable to set trans to state %d.\n", on);
      return r;
    }
    case Route::kNone:
      UTL_vLogError("MIC_iActivateTransLight: a MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    default: UTL_vLogError("MIC_iActivateTransLight: not implemented for parallel IO device.\n"); return -1;
  }
}

int MIC_iSetTransLEDIntensity(int, double fraction) {
  // Models below 2 fail with a log. Models 2, 3 and those above 4 fail silently at the next check.
  if (g_MicModel < 2) {
    UTL_vLogError("MIC_iSetTransLEDIntensity: current MIC chassis model %d does not support Trans LED.\n", g_MicModel);
    return -1;
  }
  if (g_MicModel != kQvioModel) return -1;
  // NaN or infinity is refused before the arithmetic below, so only a finite value reaches the
  // conversion to int.
  if (!std::isfinite(fraction)) {
    UTL_vLogError("MIC_iSetTransLEDIntensity: requested intensity %f is not a number.\n", fraction);
    return -1;
  }
  // For example, with Min 100 and Max 2000, a fraction of 0.5 gives 1050. A fraction of 1.2 gives
  // 2380, which is cut to 2000. A fraction of -0.5 gives -850; only the INT_MIN floor applies
  // below.
  double value = g_MicTransLedMin + static_cast<double>(g_MicTransLedMax - g_MicTransLedMin) * fraction;
  if (value > g_MicTransLedMax) value = g_MicTransLedMax;
  if (value < INT_MIN) value = INT_MIN;
  return QVIO_SetTransLightIntensity(static_cast<int>(value));
}

// ---- camera triggers ----

int MIC_iEnableCameraTriggers() {
  // Every model without the board gets 0 here, as success, whereas MIC_iDisableCameraTriggers
  // returns -1 for them.
  if (route() != Route::kBoard) return 0;
  int r = QVIO_SetCameraTriggerBits(1);
  // The laser-link call runs only once the trigger bits were set.
  if (r == 0) r = QVIO_LinkLaserToCamTriggers(0);
  if (r != 0) UTL_vLogError("MIC_iEnableCameraTriggers: USB IO device error.\n");
  return r;
}

int MIC_iDisableCameraTriggers() {
  switch (route()) {
    case Route::kBoard: {
      int r = QVIO_SetCameraTriggerBits(0);
      if (r != 0) UTL_vLogError("MIC_iDisableCameraTriggers: USB IO device error.\n");
      return r;
    }
    case Route::kNone:
      UTL_vLogError("MIC_iDisableCameraTriggers: a MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    default: return -1;
  }
}

// ---- SSI lines and user TTL channels ----

int MIC_iEnableSsiChannel(int line) {
  // Models 3 and above other than 4 return -1 without a log line.
  if (g_MicModel == kQvioModel) return QVIO_ActivateSsiChannel(line);
  if (g_MicModel < 3)
    UTL_vLogError("MIC_iEnableSsiChannel: currently configured MIC model %d does not support user TTL.\n", g_MicModel);
  return -1;
}

int MIC_iDisableSsiChannel(int line) {
  if (g_MicModel == kQvioModel) return QVIO_DeactivateSsiChannel(line);
  if (g_MicModel < 3)
    UTL_vLogError("MIC_iDisableSsiChannel: currently configured MIC model %d does not support user TTL.\n", g_MicModel);
  return -1;
}

int MIC_iEnableSsiTriggers(int line) {
  switch (route()) {
    // The line number is passed to the board as given, with no conversion.
    case Route::kBoard: return QVIO_LinkSsiChannel(line);
    case Route::kNone:
      UTL_vLogError("MIC_iEnableSsiTriggers: currently configured MIC model %d does not support user SSI channels.\n",
                    g_MicModel);
      return -1;
    default: return -1;
  }
}

int MIC_iDisableSsiTriggers(int line) {
  switch (route()) {
    case Route::kBoard: return QVIO_UnlinkSsiTrigger(line);
    case Route::kNone:
      UTL_vLogError("MIC_iDisableSsiTriggers: currently configured MIC model %d does not support user SSI channels.\n",
                    g_MicModel);
      return -1;
    default: return -1;
  }
}

int MIC_iEnableTtlChannel(int channel) {
  // channel is 0-based here, as both switchTtl and MIC_iOpen pass it.
  if (g_MicModel == kQvioModel) return QVIO_ActivateTtlChannel(channel);
  if (g_MicModel < 3)
    UTL_vLogError("MIC_iEnableTtlChannel: currently configured MIC model %d does not support user TTL.\n", g_MicModel);
  return -1;
}

int MIC_iDisableTtlChannel(int channel) {
  if (g_MicModel == kQvioModel) return QVIO_DeactivateTtlChannel(channel);
  if (g_MicModel < 3)
    UTL_vLogError("MIC_iDisableTtlChannel: currently configured MIC model %d does not support user TTL.\n", g_MicModel);
  return -1;
}

int MIC_iEnableTtlTriggers(int channel) {
  switch (route()) {
    case Route::kBoard: return QVIO_LinkTtlTrigger(channel);
    case Route::kNone:
      UTL_vLogError("MIC_iEnableTtlTriggers: currently configured MIC model %d does not support user TTL channels.\n",
                    g_MicModel);
      return -1;
    default: return -1;
  }
}

// ---- eyepiece wheel ----

int MIC_iReadEyepieceFwId() {
  switch (route()) {
    // The board's result is returned unchanged, so callers see -1 both for a missing MIC and for a
    // board that returns -1.
    case Route::kBoard: return QVIO_iReadEyepieceId();
    case Route::kNone:
      UTL_vLogError("MIC_iReadEyepieceFwId: a MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    default: return -1;
  }
}

int MIC_iReadEyepieceFwPos() {
  switch (route()) {
    case Route::kBoard: return QVIO_iReadEyepiecePos();
    case Route::kNone:
      UTL_vLogError("MIC_iReadEyepieceFwPos: a MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    default: return -1;
  }
}

// ---- laser module ----

int MIC_iPwxIsOn() {
  switch (route()) {
    // On the board, the state comes from a single board bit read.
    case Route::kBoard: return QVIO_iReadBit();
    case Route::kNone: UTL_vLogError("MIC_iPwxIsOn: no MIC is present (%d).\n", g_MicModel); return -1;
    default: return -1;
  }
}

int MIC_iSetLaserActive(int laser) {
  switch (route()) {
    case Route::kBoard: return QVIO_SetPwxLaserActive(laser);
    case Route::kNone: UTL_vLogError("MIC_iSetLaserActive: no MIC is present (%d).\n", g_MicModel); return -1;
    default: return -1;
  }
}

int MIC_iSetLaserPower(int laser, int dacValue, int latch) {
  switch (route()) {
    case Route::kBoard: return QVIO_SetPwxLaserPower(laser, dacValue, latch);
    case Route::kNone: UTL_vLogError("MIC_iSetLaserPower: no MIC is present (%d).\n", g_MicModel); return -1;
    default: return -1;
  }
}

int MIC_iSetLaserStrobe(int) {
  switch (route()) {
    case Route::kBoard:
      // On the board this call is refused with -1, while MIC_iInitializePWX on the board returns
      // 0.
      UTL_vLogInfo("MIC_iSetLaserStrobe: is not needed for current MIC model %d with PWX.\n", g_MicModel);
      return -1;
    case Route::kNone: UTL_vLogError("MIC_iSetLaserStrobe: no MIC is present (%d).\n", g_MicModel); return -1;
    default: return -1;
  }
}

int MIC_iInitializePWX() {
  switch (route()) {
    case Route::kBoard:
      UTL_vLogInfo("MIC_iInitializePWX: is not needed for current MIC model %d with PWX.\n", g_MicModel);
      return 0;
    case Route::kNone:
      UTL_vLogError("MIC_iInitializePWX: A MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    default: return -1;
  }
}

// No route succeeds: the board route also fails, with its own message.
int MIC_iGetBeamExpanderPos() {
  switch (route()) {
    case Route::kBoard:
      UTL_vLogError("MIC_iGetBeamExpanderPos: current MIC model %d does not support the PWX.\n", g_MicModel);
      return -1;
    case Route::kNone: UTL_vLogError("MIC_iGetBeamExpanderPos: no MIC is present (%d).\n", g_MicModel); return -1;
    default: return -1;
  }
}

// Always succeeds and touches no device.
int MIC_iNoOp() { return 0; }

// ---- DIO card trigger ----

int MIC_iLinkPciDioTriggers() {
  switch (route()) {
    case Route::kBoard: return QVIO_LinkPciDioTriggers();
    case Route::kNone:
      UTL_vLogError("MIC_iLinkPciDioTriggers: a MIC is not currently configured (%d).\n", g_MicModel);
      // A missing MIC is logged but returned as 0, so callers that check for nonzero carry on.
      return 0;
    default: UTL_vLogError("MIC_iLinkPciDioTriggers: not implemented for parallel IO device.\n"); return 0;
  }
}

int MIC_iUnlinkPciDioTriggers() {
  switch (route()) {
    case Route::kBoard: return QVIO_UnlinkPciDioTriggers();
    case Route::kNone:
      UTL_vLogError("MIC_iUnlinkPciDioTriggers: a MIC is not currently configured (%d).\n", g_MicModel);
      return 0;
    default: UTL_vLogError("MIC_iUnlinkPciDioTriggers: not implemented for parallel IO device.\n"); return 0;
  }
}

// ---- event sequencer ----

int MIC_iSetupEventSequence(int eventCount, const double* exposureSeconds, const int* ssiIndex, int repeatCount,
                            int triggerMode, int pattern, const int* repeatsPerEvent, const int* lightCodes,
                            double delay) {
  // The arrays are passed to the board untouched. Without the board the result is 0 after a log
  // line, so setup looks successful to the caller.
  switch (route()) {
    case Route::kBoard:
      return QVIO_iSetupEventSequence(eventCount, exposureSeconds, ssiIndex, repeatCount, triggerMode, pattern,
                                      repeatsPerEvent, lightCodes, delay);
    case Route::kNone:
      UTL_vLogError("MIC_iSetupEventSequence: a MIC is not currently configured (%d).\n", g_MicModel);
      return 0;
    default: UTL_vLogError("MIC_iSetupEventSequence: not implemented for parallel IO device.\n"); return 0;
  }
}

int MIC_iStartEventSequence() {
  switch (route()) {
    case Route::kBoard: return QVIO_iStartEventSequence();
    case Route::kNone:
      UTL_vLogError("MIC_iStartEventSequence: a MIC is not currently configured (%d).\n", g_MicModel);
      return 0;
    default: UTL_vLogError("MIC_iStartEventSequence: not implemented for parallel IO device.\n"); return 0;
  }
}

int MIC_iStopEventSequence() {
  switch (route()) {
    case Route::kBoard: return QVIO_iStopEventSequence();
    case Route::kNone:
      UTL_vLogError("MIC_iStopEventSequence: a MIC is not currently configured (%d).\n", g_MicModel);
      return 0;
    default: UTL_vLogError("MIC_iStopEventSequence: not implemented for parallel IO device.\n"); return 0;
  }
}

// ---- photosensor ----

namespace {

// A photodiode reading, cleared afterwards when reset is set; the messages name the caller.
double readPhotodiode(const char* caller, double (*read)(), int reset) {
  switch (route()) {
    case Route::kBoard: {
      // The reset is attempted only after a non-negative reading. A negative reading is returned
      // as it came.
      double v = read();
      if (v < 0) {
        UTL_vLogError("%s: unable to get value from device.\n", caller);
        return v;
      }
      if (reset && QVIO_iClearPhotodiode() != 0) {
        UTL_vLogError("%s: unable to reset photosensor value.\n", caller);
        // A failed clear discards a good reading and returns -1 instead.
        return -1.0;
      }
      return v;
    }
    case Route::kNone: UTL_vLogError("%s: a MIC is not currently configured (%d).\n", caller, g_MicModel); return -1.0;
    default: return -1.0;
  }
}

}  // namespace

double MIC_dReadPhotosensorValue(int reset) {
  // The two public reads share readPhotodiode and differ only in the board function and the caller
  // name used in messages.
  return readPhotodiode("MIC_dReadPhotosensorValue", &QVIO_dReadPhotodiodeValue, reset);
}

double MIC_dReadPhotosensorAverage(int reset) {
  return readPhotodiode("MIC_dReadPhotosensorAverage", &QVIO_dReadPhotodiodeAverage, reset);
}

int MIC_iResetPhotosensor() {
  switch (route()) {
    // Nothing is sent to the board. Clearing happens through the reset flag of the reads and of
    // MIC_iStartPhotosensorSampling.
    case Route::kBoard: return 0;
    case Route::kNone:
      UTL_vLogError("MIC_iResetPhotosensor: a MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    default: return -1;
  }
}

int MIC_iEnablePhotosensorTriggers(int on) {
  switch (route()) {
    case Route::kBoard: return QVIO_EnablePhotodiodeTriggers(on);
    case Route::kNone:
      UTL_vLogError("MIC_iEnablePhotosensorTriggers: a MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    default: return -1;
  }
}

int MIC_iStartPhotosensorSampling(int reset) {
  switch (route()) {
    case Route::kBoard: {
      // Photodiode triggers are switched off before sampling starts. A failure here or in the
      // clear returns 0 after logging, not an error code.
      if (QVIO_EnablePhotodiodeTriggers(0) != 0) {
        UTL_vLogError("MIC_iStartPhotosensorSampling: unable to disable triggers.\n");
        return 0;
      }
      if (reset && QVIO_iClearPhotodiode() != 0) {
        UTL_vLogError("MIC_iStartPhotosensorSampling: unable to reset photosensor value.\n");
        return 0;
      }
      int r = QVIO_iStartPhotodiodeSampling();
      if (r != 0) UTL_vLogError("MIC_iStartPhotosensorSampling: unable to start photosensor sampling.\n");
      return r;
    }
    case Route::kNone:
      UTL_vLogError("MIC_iStartPhotosensorSampling: a MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    // Models 1..3 and unknown models return 0, while a missing MIC returns -1.
    default: return 0;
  }
}

int MIC_iStopPhotosensorSampling() {
  switch (route()) {
    case Route::kBoard: {
      int r = QVIO_iStopPhotodiodeSampling();
      if (r != 0) UTL_vLogError("MIC_iStopPhotosensorSampling: unable to stop photosensor sampling.\n");
      return r;
    }
    case Route::kNone:
      UTL_vLogError("MIC_iStopPhotosensorSampling: a MIC is not currently configured (%d).\n", g_MicModel);
      return -1;
    default: return -1;
  }
}

// ---- commands ----

void MIC_vTtlCommand() {
  // Model 3 passes this gate, but its switch goes to MIC_iEnableTtlChannel, which returns -1. The
  // command then ends in the I/O error refusal.
  if (g_MicModel < 3) {
    COM_iRefuse(1, "TTL: Currently configured MIC model %d does not support TTL control!\n", g_MicModel);
    return;
  }
  if (g_pCommand->argCount < 2) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"TTL,channel,state[,duration]\"\n");
    return;
  }
  int channel = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &channel, nullptr, nullptr, 1) != 0) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"TTL,_channel_,state[,duration]\"\n");
    return;
  }
  // The range is the board's channel count, queried even when the model is not 4.
  if (channel < 1 || channel > QVIO_iGetTtlChannelCount()) {
    COM_iRefuse(1, "COMMAND ERROR: requested channel %d is out of range (%d).\n", channel, QVIO_iGetTtlChannelCount());
    return;
  }
  int state = 0;
  // Any nonzero state switches the line on, and 0 switches it off.
  if (COM_iGetArgument(g_pCommand, 1, COM_ARG_INT, &state, nullptr, nullptr, 1) != 0) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"TTL,channel,_state_[,duration]\"\n");
    return;
  }
  int duration = 0;
  // A duration given must be a whole count of milliseconds, not negative.
  if (g_pCommand->argCount > 2 &&
      (COM_iGetArgument(g_pCommand, 2, COM_ARG_INT, &duration, nullptr, nullptr, 0) != 0 || duration < 0)) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"TTL,channel,state[,duration]\"\n");
    return;
  }
  // For example, "TTL,3,1,500" switches index 2 on, pauses 0.5 s, then switches it off again.
  if (switchTtl(channel - 1, state != 0) != 0) {
    COM_iRefuse(1, "TTL: I/O error, unable to complete request.\n");
    return;
  }
  if (duration > 0) {
    // At most a day, the pause's cap (the milliseconds read could ask for 24 days): the
    // client's "X" (acknowledged), its leaving and a close request end the pulse early; the
    // line is switched back all the same, so how the pause ended changes nothing.
    (void)COM_iPause(duration / 1000.0, 1);
    // The line goes back to the opposite of the requested state, not to whatever state it was in
    // before the command.
    if (switchTtl(channel - 1, state == 0) != 0) {
      COM_iRefuse(1, "TTL: I/O error, unable to complete request.\n");
      return;
    }
  }
  // The response status is set to 0 only on the complete path; each refusal above returns before
  // reaching it.
  g_Response.status = 0;
}

void MIC_vTestTtl() {
  // Each switch is held for 0.25 s. An iteration makes 6 * n switches, so 14 channels take 84
  // steps, about 21 s.
  constexpr double kStep = 0.25;
  // For models other than 4, n is 0, so the iterations switch no line.
  int n = g_MicModel == kQvioModel ? QVIO_iGetTtlChannelCount() : 0;
  UTL_vLogInfo("Initializing TTL test configuration...\n");
  // A console key ends the test after its iteration. Without a terminal no key ever comes:
  // the end of console input ends it at once, as the client's "X" (acknowledged), its leaving
  // and a close request do at the next step.
  auto ended = [] {
    KP_iKeyPressed();  // the look for a key is what notices that console input has ended
    return KP_iGetWaitFd() == -1 || COM_iCheckClientAbort() != 0;
  };
  // Checked before the first iteration, so closed console input or an abort skips the walk
  // entirely.
  bool stop = ended();
  // Records whether any line was touched, so the final all-off runs only when a line may have been
  // left on.
  bool switched = false;
  // A diagnostic walk over every line: the inputs refuse by design, and each refusal is logged
  // where it happens; the operator watches the lines.
  auto set = [](int channel, bool on) { (void)(on ? MIC_iEnableTtlChannel(channel) : MIC_iDisableTtlChannel(channel)); };
  for (int iteration = 1; !stop; ++iteration) {
    UTL_vLogInfo("Press any key to cancel test after this iteration (%d).\n", iteration);
    // Once stop is set, every remaining hold does nothing, so the rest of the iteration unwinds
    // without switching or pausing.
    auto hold = [&](int channel, bool on) {
      if (stop) return;
      set(channel, on);
      switched = true;
      // A nonzero pause result ends the walk just as a key or an abort does.
      stop = COM_iPause(kStep, 0) != 0 || ended();
    };
    for (int c = 0; c < n; ++c) {
      hold(c, true);
      hold(c, false);
    }
    for (int c = n - 1; c >= 0; --c) {
      hold(c, true);
      hold(c, false);
    }
    for (int c = 0; c < n; ++c) hold(c, true);
    for (int c = 0; c < n; ++c) hold(c, false);
    // A key seen here breaks out with stop still false. That skips the all-off, since the all-off
    // pass just before already left every line off.
    if (KP_iKeyPressed()) break;
  }
  // Ended in the middle of an iteration: no line stays on.
  if (stop && switched)
    for (int c = 0; c < n; ++c) set(c, false);
  // The closing message is logged however the walk ended.
  UTL_vLogInfo(" - Test completed\n");
  // The test always reports success; line refusals show only in the log.
  g_Response.status = 0;
}
