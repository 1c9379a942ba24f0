// PVCAM driver: gains and readout ports, speeds, clearing, temperature, shutter delays and
// the operations the cameras answer without action.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pvcam.h"

namespace {

bool verbose() { return QVCamGetVerbose() != 0; }

// The speed-table gain of gain number n for the models that select their gain there; -1
// for a model that does not.
int speedTableGain(int model, int n) {
  // Maps gain numbers 1, 2 and 3 to g1, g2 and g3, and any other number to the last argument; for
  // example, model 3 with n = 2 gives speed-table gain 4.
  auto pick = [n](int g1, int g2, int g3, int other) { return n == 1 ? g1 : n == 2 ? g2 : n == 3 ? g3 : other; };
  switch (model) {
    case 2: case 11: return pick(1, 2, 1, 1);
    case 3: return pick(1, 4, 1, 1);
    case 4: case 8: return pick(2, 3, 1, 2);
    case 7: case 10: case 17: case 18: case 19: return pick(1, 2, 2, 2);
    // Model 9 uses speed-table gain 1 for every gain number.
    case 9: return 1;
    case 12: return pick(1, 2, 3, 2);
    case 21: case 23: case 31: case 38: case 40: case 42: case 44: return pick(2, 3, 1, 2);
    case 46: return pick(1, 2, 1, 1);
    default: return -1;
  }
}

// The standard-port views of EMCCD cameras.
bool isStandardPortView(int model) {
  switch (model) {
    case 21: case 23: case 31: case 38: case 40: case 42: case 44: case 46: return true;
    default: return false;
  }
}

}  // namespace

int PVCamDriver::SetGain(int camera, int n) {
  QVCamInfo& r = Rec(camera);
  // The bound on QVCAM_MAX_GAINS matters because r.gains[n - 1] is read further down.
  if (n < 1 || n > r.numGains || n > QVCAM_MAX_GAINS) {
    fprintf(stderr, "SetGain: invalid gain number (%d, max=%d).\n", n, r.numGains);
    return 1;
  }
  if (verbose()) printf("SetGain: setting %s gain to %d\n", r.typeName, n);
  const PvHandle h = H(camera);
  const int model = r.typeNum;
  const bool em = PVCamIsEMModel(model);
  int result = 0;
  // g is used only on the speed-table path and multiplier only on the EM path; the defaults of 1
  // hold when the other path runs.
  int g = 1;
  uint16_t multiplier = 1;
  if (!em) {
    g = speedTableGain(model, n);
    // An unknown model is reported but still set to speed-table gain 1, so the call goes on and
    // answers with the library's result.
    if (g < 0) {
      fprintf(stderr, "SetGain: camera %d has an unknown camera type (%d).\n", camera, model);
      g = 1;
    } else if (isStandardPortView(model)) {
      // A gain set on the other port is not the gain asked for.
      if (!SelectPort(h, 1, "SetGain: unable to get the readout port index.\n  Error=%d, %s\n",
                      "SetGain: unable to change to std ccd readout port.\n  Error=%d, %s\n"))
        result = 1;
    }
  } else {
    // The standard port was left at a low gain: its view goes back to the high one before
    // the camera works through the EM port again.
    const int view = views_[camera - 1];
    // convLowGain_ is set at the end of the speed-table path. It is cleared only when the view
    // camera is open and both its port change and its gain change (2 for model 45, 3 otherwise)
    // succeed.
    if (convLowGain_ && view > 0 && GetCamInfo(view)) {
      const PvHandle vh = H(view);
      if (SelectPort(vh, 1, "QVCamSetGain: unable to get the readout port index.\n  Error=%d, %s\n",
                     "QVCamSetGain: unable to change to std ccd readout port.\n  Error=%d, %s\n") &&
          lib_->pl_spdtab_set_gain(vh, static_cast<int16_t>(model == 45 ? 2 : 3))) {
        convLowGain_ = 0;
      } else {
        result = 1;
      }
    }
    // A failed switch to port 0 is remembered in result, but the multiplier is still set below.
    if (!SelectPort(h, 0, "SetGain: unable to get the readout port index.\n  Error=%d, %s\n",
                    "SetGain: unable to change to EM ccd readout port.\n  Error=%d, %s\n"))
      result = 1;
    uint16_t max = 0;
    // The multiplier's upper bound comes from the camera. If it cannot be read, the call ends here
    // even though the port may already have changed.
    if (!lib_->pl_get_param(h, PVCAM_PARAM_GAIN_MULT_FACTOR, PVCAM_ATTR_MAX, &max)) {
      fprintf(stderr, "GetGain: invalid EMCCD gain parameter...\n");
      return 1;
    }
    // Models 43 and 45 take a zero-based step index, while other EM models spread n over numGains.
    // Either value is then held to 1..max, so the uint16_t cast cannot wrap.
    int v = (model == 43 || model == 45) ? iCalcEMGainStepped(n - 1, max) : iCalcEMGainLinear(n, r.numGains, max);
    if (v < 1) v = 1;
    if (v > max) v = max;
    multiplier = static_cast<uint16_t>(v);
  }
  if (verbose()) printf("SetGain: setting gain to %.2fX (gain #%d)...\n", r.gains[n - 1], n);
  if (em) {
    const bool ok = lib_->pl_set_param(h, PVCAM_PARAM_GAIN_MULT_FACTOR, &multiplier) != 0;
    r.gain = n;
    if (!ok) {
      LibError();
      fprintf(stderr, "SetGain: unable to change to camera %d EM ccd gain to %d.\n  Error=%d, %s\n", camera,
              multiplier, errorCode_, errorText_);
      return 1;
    }
    // Returns 1 when an earlier port step failed, even though the multiplier was accepted.
    return result;
  }
  // Flags a low gain, meaning any speed-table gain below 3, except gain 2 on model 46. For
  // example, model 4 with n = 3 gives g = 1 and sets the flag, while model 46 with n = 2 gives g =
  // 2 and clears it.
  convLowGain_ = (g < 3 && !(model == 46 && g == 2)) ? 1 : 0;
  const bool ok = lib_->pl_spdtab_set_gain(h, static_cast<int16_t>(g)) != 0;
  r.gain = n;
  return ok ? 0 : 1;
}

int PVCamDriver::GetGain(int camera, int n, float* factor) {
  const QVCamInfo& r = Rec(camera);
  // The factor comes from the record's table of gains; the camera is not asked.
  if (n >= 1 && n <= r.numGains && n <= QVCAM_MAX_GAINS) {
    if (factor) *factor = r.gains[n - 1];
    return 0;
  }
  fprintf(stderr, "GetGain %d: %d is an invalid gain number.\n", camera, n);
  return 1;
}

int PVCamDriver::GetNumGains(int camera, int* count) {
  const QVCamInfo& r = Rec(camera);
  if (count) *count = r.numGains;
  if (verbose()) printf("The number of gain settings is %d (cam type=%d).\n", r.numGains, r.typeNum);
  return 0;
}

int PVCamDriver::SetSpeed(int camera, int n) {
  QVCamInfo& r = Rec(camera);
  // Checked before the speed table's index is formed: any int reaches here from the client.
  if (n < 1 || n > r.numSpeeds) {
    fprintf(stderr, "SetSpeed: %d is an invalid speed number. Valid Range: 1-%d.\n", n, r.numSpeeds);
    return 1;
  }
  // The speed table is zero-based, so speed number 1 selects entry 0.
  if (!lib_->pl_spdtab_set_num(H(camera), static_cast<int16_t>(n - 1))) {
    // The camera stays on its previous speed, and so does the record.
    fprintf(stderr, "SetSpeed: unable to switch to speed number %d.\n", n);
    PrintLibError("SetSpeed: %s.\n");
    return 1;
  }
  r.speed = n;
  // The stored gain number is applied again on the new speed. A gain of 0 means none has been set,
  // and this step is skipped.
  if (r.gain > 0 && SetGain(camera, r.gain) != 0) {
    fprintf(stderr, "SetSpeed: error resetting gain.\n");
    return 1;
  }
  return 0;
}

int PVCamDriver::SetClear(int camera, int preClear, int cycles, int postClear) {
  QVCamInfo& r = Rec(camera);
  const PvHandle h = H(camera);
  const int model = r.typeNum;
  int16_t mode;
  // Maps to a clear mode: none gives 0, post only gives 3, pre only gives 1, pre 2 alone gives 2,
  // and any pre with post gives 5. Any preClear other than 0 or 2 acts as 1.
  if (preClear == 0) {
    mode = postClear ? 3 : 0;
  } else if (preClear == 2) {
    mode = postClear ? 5 : 2;
  } else {
    mode = postClear ? 5 : 1;
  }
  // Models 43 to 46 take the separate handling below.
  const bool evolve = model >= 43 && model <= 46;
  // For architecture 3, the parallel clocking mode is 1 for models 43 to 46 always, and for other
  // models only when nothing is cleared. A failure here is printed but does not stop the call.
  if (r.architecture == 3) {
    int32_t clocking = evolve ? 1 : (mode == 0 ? 1 : 0);
    if (!lib_->pl_set_param(h, PVCAM_PARAM_PMODE, &clocking)) {
      PrintLibError("SetClear: error setting parallel clocking mode: %s.\n");
    }
    // Models 43 to 46 never run without clearing; mode 0 becomes pre-clear with a single cycle.
    if (evolve && mode == 0) {
      mode = 1;
      cycles = 1;
    }
  }
  if (!lib_->pl_ccd_set_clear_mode(h, mode)) {
    PrintLibError("SetClear: %s.\n");
    return 1;
  }
  // These models also take parallel mode 0 for clear mode 2 and mode 4 for every other mode.
  if (model == 10 || model == 12 || model == 17 || model == 18 || model == 19) {
    if (!lib_->pl_ccd_set_pmode(h, static_cast<int16_t>(mode == 2 ? 0 : 4))) {
      PrintLibError("SetClear: %s.\n");
      return 1;
    }
  }
  // Negative counts become 0 and counts above 65535 are capped, so the uint16_t cast cannot wrap;
  // for example, 70000 cycles is sent as 65535.
  if (cycles < 0) cycles = 0;
  if (verbose()) {
    printf("SetClear: setting pre-clear=%d, clear cycles=%d, post-clear=%d\n", preClear, cycles, postClear);
  }
  if (!lib_->pl_ccd_set_clear_cycles(h, static_cast<uint16_t>(cycles > UINT16_MAX ? UINT16_MAX : cycles))) {
    PrintLibError("SetClear: %s.\n");
    return 1;
  }
  // The changed clear settings are applied to the camera through SetupAgain, after all of them
  // have been sent.
  if (!SetupAgain(camera)) {
    PrintLibError("SetClear: %s\n");
    return 1;
  }
  return 0;
}

int PVCamDriver::GetClear(int camera, int* preClear, int* cycles, int* postClear) {
  const PvHandle h = H(camera);
  int16_t mode = 0;
  if (!lib_->pl_ccd_get_clear_mode(h, &mode)) {
    PrintLibError("GetClear: %s.\n");
    return 1;
  }
  int pre = 1, post = 1;
  // Reverses the mapping: mode 0 means neither, 1 means pre only, 3 means post only, and every
  // other mode reports both.
  if (mode == 0) {
    pre = post = 0;
  } else if (mode == 1) {
    post = 0;
  } else if (mode == 3) {
    pre = 0;
  }
  if (preClear) *preClear = pre;
  if (postClear) *postClear = post;
  uint16_t n = 0;
  if (!lib_->pl_ccd_get_clear_cycles(h, &n)) {
    PrintLibError("GetClear: %s.\n");
    return 1;
  }
  if (cycles) *cycles = n;
  return 0;
}

int PVCamDriver::SetTemp(int camera, float celsius) {
  QVCamInfo& r = Rec(camera);
  const PvHandle h = H(camera);
  // The library works in hundredths of a degree; for example, -20.5 C becomes -2050.
  const float hundredths = celsius * 100.0f;
  int16_t high = 0, low = 0;
  // The range is read first, and a failure here returns 1 without a message.
  if (!lib_->pl_ccd_get_tmp_range(h, &high, &low)) return 1;
  if (!r.tempAdjustable) {
    float now = 0;
    // Printed for the operator only: the refusal stands whatever the camera answers.
    (void)GetTemp(camera, &now);
    fprintf(stderr, "SetTemp: \"%s\" temp not adjustable. Current temp=%.2fC\n", r.typeName, now);
    return 1;
  }
  // Checked before the conversion: a set point beyond 16 bits would wrap into the range.
  if (!(hundredths >= low && hundredths <= high)) {
    // A NaN fails both comparisons above and so lands here; it is printed as 0, and huge values
    // are clamped before the int cast.
    const int shown = std::isnan(hundredths) ? 0 : static_cast<int>(std::clamp(hundredths, -1e9f, 1e9f));
    fprintf(stderr, "SetTemp: requested temp %d out of min %d max %d range.\n", shown, low, high);
    return 1;
  }
  // Truncates toward zero; for example, -20.567 C gives -2056.7, which is sent as -2056.
  const auto t = static_cast<int16_t>(std::trunc(hundredths));
  if (!lib_->pl_ccd_set_tmp_setpoint(h, t)) return 1;
  // The record keeps the requested Celsius value, not the truncated one.
  r.tempSetPoint = celsius;
  return 0;
}

int PVCamDriver::GetTemp(int camera, float* celsius) {
  // The 5 s idle chore reads the temperature: a library that keeps failing must not hold the
  // controller for minutes, so the reads stop after about half a second.
  constexpr int kAttempts = 16;
  // 16 reads with 15 pauses of 30000 between them add up to the half second given in the messages.
  constexpr int kPauseUs = 30000;
  const PvHandle h = H(camera);
  int16_t t = 0;
  bool read = false;
  for (int attempt = 0; attempt < kAttempts && !read; ++attempt) {
    if (attempt > 0) Sleep(kPauseUs);
    read = lib_->pl_ccd_get_tmp(h, &t) != 0;
  }
  const int slot = camera - 1;
  // A last temperature exists only for slot numbers in range that have had at least one successful
  // read.
  const bool known = slot >= 0 && slot < QVCAM_MAX_CAMERAS && tempKnown_[slot];
  if (!read) {
    LibError();
    if (known)
      fprintf(stderr, "GetTemp: pl_ccd_get_tmp() failed for 0.5 s (%s); the last known temperature %.2fC stays.\n",
              errorText_, lastTemp_[slot] * 0.01);
    else
      fprintf(stderr, "GetTemp: pl_ccd_get_tmp() failed for 0.5 s (%s); no temperature known yet.\n", errorText_);
    // On failure the last known value is still handed back, but the result is 1; *celsius is left
    // alone when no value is known.
    if (celsius && known) *celsius = lastTemp_[slot] * 0.01f;
    return 1;
  }
  if (slot >= 0 && slot < QVCAM_MAX_CAMERAS) {
    lastTemp_[slot] = t;
    tempKnown_[slot] = true;
  }
  if (celsius) *celsius = t * 0.01f;
  return 0;
}

int PVCamDriver::SetShutterOpenDelay(int camera, float seconds) {
  // Seconds become whole milliseconds clamped to 0..65535; for example, 0.25 s gives 250 and
  // 0.0015 s gives 1. A NaN passes through fmin as 65535.
  const auto ms = static_cast<uint16_t>(std::fmax(0.0f, std::fmin(seconds * 1000.0f, 65535.0f)));
  return lib_->pl_shtr_set_open_dly(H(camera), ms) ? 0 : 1;
}

int PVCamDriver::SetShutterCloseDelay(int camera, float seconds) {
  auto ms = static_cast<uint16_t>(std::fmax(0.0f, std::fmin(seconds * 1000.0f, 65535.0f)));
  return lib_->pl_set_param(H(camera), PVCAM_PARAM_SHTR_CLOSE_DELAY, &ms) ? 0 : 1;
}

int PVCamDriver::GetShutterOpenDelay(int camera, float* seconds) {
  uint16_t ms = 0;
  if (!lib_->pl_shtr_get_open_dly(H(camera), &ms)) return 1;
  // Converts milliseconds back to seconds; for example, 250 gives 0.25.
  if (seconds) *seconds = ms * 0.001f;
  return 0;
}

int PVCamDriver::GetShutterCloseDelay(int camera, float* seconds) {
  uint16_t ms = 0;
  if (!lib_->pl_get_param(H(camera), PVCAM_PARAM_SHTR_CLOSE_DELAY, PVCAM_ATTR_CURRENT, &ms)) return 1;
  if (seconds) *seconds = ms * 0.001f;
  return 0;
}

int PVCamDriver::SetReadoutMode(int camera, int mode) {
  // Only architecture 2 checks the mode, against 0..4. Nothing is sent to the camera, and every
  // other case answers 0.
  if (Rec(camera).architecture == 2 && (mode < 0 || mode > 4)) {
    fprintf(stderr, "SetReadoutMode: invalid readout mode (%d).\n", mode);
    return 1;
  }
  return 0;
}

int PVCamDriver::SetBinMethod(int camera, int a, int b, int c) {
  if (camera < 1 || camera > numCams || !GetCamInfo(camera)) {
    fprintf(stderr, "SetBinMethod: camera number is %d, but must be >0 and <%d,\n", camera, numCams);
    return 1;
  }
  QVCamInfo& r = Rec(camera);
  // The three values are only stored in the record; the camera is not told.
  r.binMethod[0] = a;
  r.binMethod[1] = b;
  r.binMethod[2] = c;
  return 0;
}

int PVCamDriver::GetExpRange(int camera, float* shortest, float* longest) {
  const QVCamInfo& r = Rec(camera);
  // The range comes from the record, and the call always answers 0.
  if (shortest) *shortest = r.expMin;
  if (longest) *longest = r.expMax;
  return 0;
}

int PVCamDriver::GetRollShtrSweepTime(int camera, double* milliseconds) {
  const int model = Rec(camera).typeNum;
  double ms = 0;
  // Fixed sweep times for models 43 to 46; every other model reports 0.
  if (model == 43 || model == 44) {
    ms = 0.4;
  } else if (model == 45 || model == 46) {
    ms = 0.3;
  }
  if (milliseconds) *milliseconds = ms;
  return 0;
}

// Prints a notice but still answers success.
int PVCamDriver::SetClrMode(int, int) {
  fprintf(stderr, "SetClrMode: function not yet implemented.\n");
  return 0;
}

int PVCamDriver::SetFlag(int, std::intptr_t, int) {
  if (verbose()) printf("SetFlag:\n");
  return 0;
}

int PVCamDriver::FinishRowMode(int, int, int) {
  fprintf(stderr, "FinishRowMode: not yet implemented for Roper cameras.\n");
  return 0;
}

int PVCamDriver::StartRowMode(int, int, void*, int, int64_t) {
  fprintf(stderr, "StartRowMode: not yet implemented for Roper cameras.\n");
  return 0;
}

// These calls answer success without touching the camera.
int PVCamDriver::ReadRow(int, uint16_t*, int) { return 0; }
int PVCamDriver::BackupBadPixelList(int) { return 0; }
int PVCamDriver::UpdateBadPixelList(int, int) { return 0; }
int PVCamDriver::SetBadPixelCorrectionMode(int, int) { return 0; }
int PVCamDriver::GetBadPixelListInfo(int) { return 0; }
int PVCamDriver::SetNoiseFilterMode(int, int) { return 0; }
int PVCamDriver::GetNoiseFilterMode(int) { return 0; }
int PVCamDriver::SetFan(int, int, int) { return 0; }
int PVCamDriver::GetFanStatus(int) { return 0; }
int PVCamDriver::SetPowerDownMode(int, int) { return 0; }
int PVCamDriver::GetPowerDownMode(int) { return 0; }
