// PVCAM driver: the library, camera models, open and close.
#include "qvcam/qvcam_pvcam.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "illumination/pcidio.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_vendor.h"

namespace {

// The build number handed to szFormatVersion by GetVersion.
constexpr int kBuild = 1;

bool verbose() { return QVCamGetVerbose() != 0; }

// PVCAM_FUNCTIONS expands each library entry into one of these. A required entry that does not
// resolve ends resolveAll with false, with the cause left in reason. An optional entry that does
// not resolve is skipped, and later code tests its pointer before a call.
#define PVCAM_RESOLVE_REQUIRED(name, ret, args) \
  if (!QVCamResolveRequired(library, #name, &lib->name, reason)) return false;
#define PVCAM_RESOLVE_OPTIONAL(name, ret, args) QVCamResolveOptional(library, #name, &lib->name, reason);

bool resolveAll(void* library, PvCamLib* lib, std::string* reason) {
  PVCAM_FUNCTIONS(PVCAM_RESOLVE_REQUIRED, PVCAM_RESOLVE_OPTIONAL)
  return true;
}
#undef PVCAM_RESOLVE_REQUIRED
#undef PVCAM_RESOLVE_OPTIONAL

// The real digital-IO functions. g_dio is a copy that PVCamSetDioOps may replace, and a null
// argument restores this table.
const PVCamDioOps kRealDio = {&PCIDIO_Trigger, &PCIDIO_InstallIRQ, &PCIDIO_iRemoveIRQ, &PCIDIO_iGetIrqFlag,
                              &PCIDIO_iSetIrqFlag};
PVCamDioOps g_dio = kRealDio;
// Sleeps go through this pointer, so PVCamSetSleep can replace them; a null argument restores
// vSleepMicroseconds.
void (*g_sleep)(int) = &vSleepMicroseconds;

std::string upper(const char* text) {
  std::string s(text);
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Copies as much of the text as the record's field holds.
void setText(char (&field)[QVCAM_NAME_LEN], const std::string& text) {
  // The field keeps at most QVCAM_NAME_LEN - 1 characters and is always terminated.
  const size_t n = std::min(text.size(), sizeof field - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }
// rfind from position 0 can only match at the start, so this tests for a prefix.
bool begins(const std::string& text, const char* word) { return text.rfind(word, 0) == 0; }

// Prints the part of a diagnostics line before its first value, and "n/a": the library
// lacks that query.
void notAvailable(const char* format) {
  // Example: "pl_ccd_get_tmp:          %d, Temp: %d\n" prints as "pl_ccd_get_tmp:          n/a".
  const char* value = strchr(format, '%');
  const int n = value ? static_cast<int>(value - format) : static_cast<int>(strlen(format));
  printf("%.*sn/a\n", n, format);
}

// One diagnostics line of a query with one numeric output: its result, then the value.
template <class T, class F>
int diagnose(F query, PvHandle handle, const char* format) {
  // A query the library lacks prints "n/a" and counts as 0. Otherwise the value is printed as an
  // int, whatever its type T, after the 1/0 result.
  if (!query) {
    notAvailable(format);
    return 0;
  }
  T value{};
  const int ok = query(handle, &value) ? 1 : 0;
  printf(format, ok, static_cast<int>(value));
  return ok;
}

}  // namespace

// Loads the library at path and resolves its functions through resolveAll. It returns null, with
// the cause in reason, when loading or a required function fails.
const PvCamLib* PVCAM_pLoadLib(const std::string& path, std::string* reason) {
  bool (*fill)(void*, PvCamLib*, std::string*) = &resolveAll;
  return QVCamLoadVendorLib<PvCamLib>(path, fill, nullptr, reason);
}

void PVCamSetDioOps(const PVCamDioOps* ops) { g_dio = ops ? *ops : kRealDio; }
void PVCamSetSleep(void (*sleep)(int)) { g_sleep = sleep ? sleep : &vSleepMicroseconds; }
void PVCamDriver::Sleep(int microseconds) { g_sleep(microseconds); }
const PVCamDioOps& PVCamDriver::Dio() { return g_dio; }

// ---- camera models ----

int iDetermineCamTypeNum(const char* cameraName, const char* chipName) {
  // Maps the camera name, with the chip name for some families, to a type number by
  // case-insensitive substring tests. The first test that matches wins, so longer names are tested
  // before their prefixes. "COOLSNAP HQ2" also contains "HQ", and is caught as 12 only because HQ2
  // comes first; "CASCADE2" is tested before "CASCADE" and "512B" before "512". Unknown or null
  // names give 0.
  if (!cameraName || !chipName) {
    fprintf(stderr, "iDetermineCamTypeNum: invalid camera type description.\n");
    return 0;
  }
  const std::string name = upper(cameraName);
  const std::string chip = upper(chipName);
  if (has(name, "QUANTIX")) return 4;
  if (has(name, "COOLSNAP")) {
    if (has(name, "HQ2")) return 12;
    if (has(name, "HQ")) return 10;
    if (has(name, "ES")) return 17;
    if (has(name, "EZ")) return 18;
    if (has(name, "FX")) return 7;
    if (has(name, "CF")) return 19;
    return 10;
  }
  if (has(name, "PMPCIECAM")) {
    if (has(chip, "HQ2-ICX285")) return 12;
    if (has(chip, "ES2-ICX285")) return 17;
    if (has(chip, "ICX285")) return 10;
    if (has(chip, "E2V CCD 97B")) return 30;
    return 12;
  }
  // These prefix tests run after the COOLSNAP and PMPCIECAM families, so only names starting with
  // these letters reach them.
  if (begins(name, "ES")) return 17;
  if (begins(name, "EZ")) return 18;
  if (begins(name, "CF")) return 19;
  if (has(name, "CASCADE2")) {
    if (has(name, "512")) return 30;
    if (has(name, "1K")) return 39;
    return 30;
  }
  if (has(name, "CASCADE")) {
    if (has(name, "512B")) return 20;
    if (has(name, "512")) return 22;
    if (has(name, "1K")) return 37;
    if (has(name, "128")) return 26;
    if (has(name, "650")) return 24;
    return 20;
  }
  if (has(name, "PM1394CAM")) {
    // Inside the family the chip name decides. An unmatched chip falls back to 43.
    if (has(chip, "EVOLVE- 512")) return 43;
    if (has(chip, "EVOLVE-512-DELTA")) return 45;
    return 43;
  }
  if (has(name, "QUANTEM")) return 41;
  if (has(name, "CH350")) return 11;
  if (has(name, "CH300")) return 2;
  if (has(name, "MICROMAX")) return 9;
  if (has(name, "SENSYS")) return 8;
  if (has(name, "PXL")) return 3;
  fprintf(stderr, "iDetermineCamTypeNum: unknown camera type (%s).\n", cameraName);
  return 0;
}

// Groups type numbers into classes 2 and 3; any other number, 0 included, is class 1.
int iGetCamClass(int typeNum) {
  switch (typeNum) {
    case 7: case 9: case 10: case 12: case 17: case 18: case 19:
      return 2;
    case 20: case 21: case 22: case 23: case 24: case 26: case 27: case 30: case 31: case 36: case 37:
    case 39: case 40: case 41: case 42: case 43: case 44: case 45: case 46:
      return 3;
    default:
      return 1;
  }
}

// Sets the exposure limits by type: type 4 first, then class 2, then a list of higher types, with
// the widest range for all others. Returns 1 only for a null record.
int iSetExpRangeByCamType(QVCamInfo* info) {
  if (!info) return 1;
  const int t = info->typeNum;
  if (t == 4) {
    info->expMin = 0.01f;
    info->expMax = 30;
  } else if (iGetCamClass(t) == 2) {
    info->expMin = 0.001f;
    info->expMax = 30;
  } else if ((t >= 20 && t <= 24) || t == 26 || t == 27 || t == 30 || t == 31 || (t >= 36 && t <= 46)) {
    info->expMin = 0.001f;
    info->expMax = 60;
  } else {
    info->expMin = 0.01f;
    info->expMax = 1200;
  }
  return 0;
}

// The types listed here are the ones that count as EM models.
bool PVCamIsEMModel(int typeNum) {
  switch (typeNum) {
    case 20: case 22: case 24: case 26: case 27: case 30: case 36: case 37: case 39: case 41: case 43: case 45:
      return true;
    default:
      return false;
  }
}

namespace {
// Models detection gives an EMCCD camera, which get a standard-port view.
bool hasStandardPortView(int typeNum) {
  switch (typeNum) {
    // The EM types that get a second, conventional-port view: 24, 26, 27 and 36 are EM models
    // without one.
    case 20: case 22: case 30: case 37: case 39: case 41: case 43: case 45:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Maps gain index i to a multiplier setting in coarse steps, clamped to 1..max. Indexes 1-20 give
// 5i (5..100), 21-24 give 50i - 900 (150..300), and 25 on give 100i - 2100 (400 at 25). Example: i
// = 22, max = 255 gives 200, while i = 30 gives 900, cut to 255.
int iCalcEMGainStepped(int i, int max) {
  int v;
  if (i <= 0) {
    v = std::min(1, max);
  } else if (i <= 20) {
    v = 5 * i;
  } else if (i <= 24) {
    v = 50 * i - 900;
  } else {
    v = 100 * i - 2100;
  }
  if (v < 1) v = 1;
  if (v > max) v = max;
  return v;
}

// Spreads index i over the upper half of the range: half of max plus that half scaled by i/(n-1),
// truncated, then clamped to 1..max. Example: max = 4095, n = 11 gives h = 2047; i = 10 gives
// 4094, and i = 11 gives 4298, cut to 4095. The clamp to the int range keeps the cast defined; n <
// 2 gives 0.
int iCalcEMGainLinear(int i, int n, int max) {
  if (n < 2) return 0;
  const int h = max / 2;
  const double v = h + std::trunc(static_cast<double>(h) * i / (n - 1));
  int value = static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0));
  if (value < 1) value = 1;
  if (value > max) value = max;
  return value;
}

// Turns the setting's share r of the maximum into a gain between 1 and full, through a polynomial
// that stays near 0 until r nears 1. At r = 1 the polynomial is 1.0004, so full = 1000 gives about
// 1000.4. At r = 0.5 it is about 0.00285, giving about 3.85.
double dEMGainFactor(int i, int n, int max, double full) {
  // A multiplier without a positive maximum has no range to place the gain in.
  const double r = max > 0 ? iCalcEMGainLinear(i, n, max) / static_cast<double>(max) : 0.0;
  const double f = 0.0049 * r + 0.0015 * std::pow(r, 5) + 0.36 * std::pow(r, 10) + 0.338 * std::pow(r, 20) +
                   0.296 * std::pow(r, 40);
  return (full - 1) * f + 1;
}

// ---- the driver ----

std::unique_ptr<QVCamDriver> PVCamDriver::Create() { return std::make_unique<PVCamDriver>(); }

PVCamDriver::PVCamDriver() = default;
PVCamDriver::~PVCamDriver() = default;

// Fetches the library's last error code into errorCode_ and its message into errorText_. The
// returned buffer is reused by the next call. Without a library the text is empty. When the
// library has no message for the code, the text reads "error N".
const char* PVCamDriver::LibError() {
  errorText_[0] = '\0';
  if (!lib_) return errorText_;
  errorCode_ = lib_->pl_error_code();
  if (!lib_->pl_error_message(static_cast<int16_t>(errorCode_), errorText_))
    snprintf(errorText_, sizeof errorText_, "error %d", errorCode_);
  errorText_[sizeof errorText_ - 1] = '\0';
  return errorText_;
}

void PVCamDriver::PrintLibError(const char* format) { fprintf(stderr, format, LibError()); }

int PVCamDriver::FailOpen() {
  PrintLibError("Open: %s.\n");
  return 1;
}

// Gives -1 for a camera with no record or beyond the handle table, and the camera's handle
// otherwise.
int PVCamDriver::Handle(int camera) const {
  if (!GetCamInfo(camera) || camera > QVCAM_MAX_CAMERAS) return -1;
  return H(camera);
}

// Out-of-range cameras get an all-zero region.
PvRegion PVCamDriver::Region(int camera) const {
  if (camera < 1 || camera > QVCAM_MAX_CAMERAS) return PvRegion{};
  return regions_[camera - 1];
}

// Has QVCamSetupCCDCoords fill the record's window from the requested geometry, then stores it,
// one less on each coordinate, as the camera's PVCAM region. Example: roiX1 = 1, roiX2 = 512 gives
// s1 = 0, s2 = 511. Returns false, with a hint printed, when the geometry is refused.
bool PVCamDriver::SetWindow(int camera, int nx, int ny, int bx, int by, int sx, int sy, int roiType,
                            const char* label) {
  QVCamInfo& r = Rec(camera);
  if (QVCamSetupCCDCoords(r, nx, ny, bx, by, sx, sy, roiType) != 0) {
    fprintf(stderr, "Invalid CCD coordinates. Check:\n");
    fprintf(stderr, "  CCD array size, image size, binning, and skip size.\n");
    return false;
  }
  PvRegion& g = regions_[camera - 1];
  g.s1 = static_cast<uint16_t>(r.roiX1 - 1);
  g.s2 = static_cast<uint16_t>(r.roiX2 - 1);
  g.sbin = static_cast<uint16_t>(r.bx);
  g.p1 = static_cast<uint16_t>(r.roiY1 - 1);
  g.p2 = static_cast<uint16_t>(r.roiY2 - 1);
  g.pbin = static_cast<uint16_t>(r.by);
  if (verbose()) {
    printf("%s: s1,s2,sbin,p1,p2,pbin=%d,%d,%d,%d,%d,%d\n", label, g.s1, g.s2, g.sbin, g.p1, g.p2, g.pbin);
  }
  return true;
}

// Reads the readout-port value listed at index entry and makes it the current port. The set is
// tried even when the read failed, using the value 0. A non-negative camera fills the camera
// number into the error format; otherwise the format must take only the code and text.
bool PVCamDriver::SelectPort(PvHandle handle, uint32_t entry, const char* readFailed, const char* changeFailed,
                             int camera) {
  auto report = [&](const char* format) {
    LibError();
    if (camera >= 0) {
      fprintf(stderr, format, camera, errorCode_, errorText_);
    } else {
      fprintf(stderr, format, errorCode_, errorText_);
    }
  };
  bool ok = true;
  int32_t value = 0;
  if (!lib_->pl_get_enum_param(handle, PVCAM_PARAM_READOUT_PORT, entry, &value, nullptr, 0)) {
    report(readFailed);
    ok = false;
  }
  if (!lib_->pl_set_param(handle, PVCAM_PARAM_READOUT_PORT, &value)) {
    report(changeFailed);
    ok = false;
  }
  return ok;
}

// Walks the speed table and records each entry's rate, and optionally its gains; the bits come
// from entry 0. Any failed library call returns false, leaving the last tried entry selected.
bool PVCamDriver::ReadSpeedTable(PvHandle h, QVCamInfo& r, bool gains) {
  int16_t n = 0;
  if (!lib_->pl_spdtab_get_entries(h, &n)) return false;
  // Entries past QVCAM_MAX_SPEEDS are still selected and queried but not recorded.
  if (n > QVCAM_MAX_SPEEDS) fprintf(stderr, "Open: maximum number of speeds settings exceeded.\n");
  r.numSpeeds = std::clamp<int>(n, 0, QVCAM_MAX_SPEEDS);
  for (int k = 0; k < n; ++k) {
    uint16_t ns = 0;
    if (!lib_->pl_spdtab_set_num(h, static_cast<int16_t>(k)) || !lib_->pl_spdtab_get_time(h, &ns)) return false;
    if (k < QVCAM_MAX_SPEEDS) {
      if (ns == 0) fprintf(stderr, "Open: speed entry %d reports no pixel time.\n", k);
      // The rate is 1000000 divided by the entry's time: a time of 50 gives 20000, and a time of 0
      // gives 0.
      r.speeds[k] = ns ? 1000000u / ns : 0;
    }
    // Ends as the last recorded entry's 1-based number, capped at the table size.
    r.speed = std::min(k + 1, QVCAM_MAX_SPEEDS);
    if (gains) {
      int16_t g = 0;
      if (!lib_->pl_spdtab_get_max_gain(h, &g)) return false;
      // Every entry overwrites the gains, so the last entry's maximum gain is the one kept; gain m
      // is recorded as the factor m+1.
      const int count = std::min<int>(g, QVCAM_MAX_GAINS);
      r.maxGainValue = r.numGains = count;
      for (int m = 0; m < count; ++m) r.gains[m] = static_cast<float>(m + 1);
    }
    int16_t bits = 0;
    if (!lib_->pl_spdtab_get_bits(h, &bits)) return false;
    if (k == 0) {
      r.bits = bits;
      // 12 bits give 2 bytes per pixel, 20 bits give 4.
      r.bytesPerPixel = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
    }
  }
  return true;
}

// Fills the EM gain table of a camera. The record first gets a single gain of 1, and then the port
// and EM parameters are queried. Failed queries are printed, not returned, and a maximum not read
// stays 1. All QVCAM_MAX_GAINS entries are then filled, stepped or along the curve, and the result
// is 0 whenever a record exists.
int PVCamDriver::iDetermineEMCCD_Gains(int camera, float full, bool curve) {
  QVCamInfo* info = GetCamInfo(camera);
  if (!info) return 1;
  QVCamInfo& r = *info;
  const PvHandle h = H(camera);
  r.numGains = 1;
  r.gains[0] = 1.0f;
  r.emGainTable = 0;
  r.maxGainValue = 1;
  r.emGainMax = 1.0f;

  uint32_t ports = 0;
  // The port count is only checked for readability; its value is not used below.
  if (!lib_->pl_get_param(h, PVCAM_PARAM_READOUT_PORT, PVCAM_ATTR_COUNT, &ports)) {
    LibError();
    fprintf(stderr, "iDetermineEMCCD_Gains: unable to get number of readout ports. Cam num %d.\n Error=%d, %s\n",
            camera, errorCode_, errorText_);
  }
  // Printed there; the gains below are then the single gain 1 unless the EM parameters answer.
  (void)SelectPort(h, 0,
                   "iDetermineEMCCD_Gains: unable to get the readout port index. Cam num %d.\n Error=%d, %s\n",
                   "iDetermineEMCCD_Gains: unable to change to EM ccd readout port. Cam num %d.\n Error=%d, %s\n",
                   camera);
  // flag receives three answers in turn, and none is kept.
  uint16_t flag = 0;
  if (!lib_->pl_get_param(h, PVCAM_PARAM_GAIN_MULT_FACTOR, PVCAM_ATTR_AVAIL, &flag)) {
    LibError();
    fprintf(stderr, "iDetermineEMCCD_Gains: unable to determine whether the camera has an EM CCD.\n  Error=%d, %s\n",
            errorCode_, errorText_);
  }
  if (!lib_->pl_get_param(h, PVCAM_PARAM_GAIN_MULT_FACTOR, PVCAM_ATTR_ACCESS, &flag)) {
    LibError();
    fprintf(stderr,
            "iDetermineEMCCD_Gains: unable to determine RW access of EM CCD setting. Cam num %d.\n Error=%d, %s\n",
            camera, errorCode_, errorText_);
  }
  if (!lib_->pl_get_param(h, PVCAM_PARAM_GAIN_MULT_ENABLE, PVCAM_ATTR_AVAIL, &flag)) {
    LibError();
    fprintf(stderr, "iDetermineEMCCD_Gains: gain multiplier not available.\n  Error=%d, %s\n", errorCode_,
            errorText_);
  }
  uint16_t max = 1;
  if (!lib_->pl_get_param(h, PVCAM_PARAM_GAIN_MULT_FACTOR, PVCAM_ATTR_MAX, &max)) {
    LibError();
    fprintf(stderr, "iDetermineEMCCD_Gains: failed to determine maximum EM gain setting.\n  Error=%d, %s\n",
            errorCode_, errorText_);
  }

  r.maxGainValue = max;
  r.numGains = QVCAM_MAX_GAINS;
  r.emGainMax = full;
  if (!curve) {
    for (int i = 0; i < QVCAM_MAX_GAINS; ++i) r.gains[i] = static_cast<float>(iCalcEMGainStepped(i, max));
  } else {
    for (int i = 1; i <= QVCAM_MAX_GAINS; ++i) {
      const auto g = static_cast<float>(dEMGainFactor(i, QVCAM_MAX_GAINS, max, full));
      // Each curve gain is cut down to a multiple of a step that grows with the gain; the +0.1
      // absorbs float error in the quotient. Example: 37.4 at step 5 gives 7.48, truncated to 7,
      // so 35. 4.29 at step 0.1 gives 42.9+0.1 = 43, so 4.3. A result below 0.001 becomes 1.
      const float step = g < 5 ? 0.1f : g < 10 ? 0.5f : g < 30 ? 2.0f : g < 100 ? 5.0f : 10.0f;
      const float quotient = g / step;
      const float value = static_cast<float>(static_cast<int>(static_cast<double>(quotient) + 0.1)) * step;
      r.gains[i - 1] = value < 0.001f ? 1.0f : value;
    }
  }
  r.emGainTable = 1;
  return 0;
}

// Applies per-type settings to a camera with a known type: the gain factors, the cooling set
// point, and for some types the maximum binning and the starting speed. The EM types take their
// gains from iDetermineEMCCD_Gains. A type not listed keeps a single gain of 1 and a set point of
// 0; a type of 0 or less leaves the record untouched.
void PVCamDriver::ApplyModelSettings(int camera) {
  QVCamInfo& r = Rec(camera);
  const int t = r.typeNum;
  if (t <= 0) return;
  r.numGains = 1;
  r.gains[0] = 1.0f;
  r.emGainTable = 0;
  r.emGainMax = 1.0f;
  r.tempSetPoint = 0;
  // Replaces the gains with the given factors; the lists used here have at most three entries.
  auto factors = [&r](std::initializer_list<float> list) {
    r.numGains = static_cast<int>(list.size());
    std::copy(list.begin(), list.end(), r.gains);
  };
  auto bin = [&r](int b) { r.maxBin = r.maxBinX = r.maxBinY = b; };
  switch (t) {
    case 2: case 11:
      factors({1.0f, 4.0f});
      r.tempSetPoint = -40;
      break;
    case 3:
      factors({1.0f, 4.0f});
      r.tempSetPoint = -25;
      break;
    case 4:
      factors({1.0f, 4.0f, 0.5f});
      r.tempSetPoint = -25;
      break;
    case 7: case 10:
      factors({0.5f, 1.0f});
      r.tempSetPoint = -30;
      break;
    case 8:
      factors({1.0f, 4.0f, 0.5f});
      r.tempSetPoint = 10;
      break;
    case 9:
      factors({1.0f});
      r.tempSetPoint = -10;
      break;
    case 12:
      factors({0.5f, 1.0f, 4.0f});
      r.tempSetPoint = -30;
      break;
    case 17:
      factors({0.5f, 1.0f});
      break;
    case 18: case 19:
      factors({0.5f, 1.0f});
      r.tempSetPoint = 10;
      break;
    case 20: case 22:
      iDetermineEMCCD_Gains(camera, 1000, true);
      r.tempSetPoint = -30;
      bin(6);
      break;
    case 24:
      iDetermineEMCCD_Gains(camera, 200, true);
      r.tempSetPoint = -30;
      break;
    case 26: case 27: case 36: case 37:
      iDetermineEMCCD_Gains(camera, 1000, true);
      r.tempSetPoint = -30;
      break;
    case 30:
      iDetermineEMCCD_Gains(camera, 1000, true);
      r.tempSetPoint = -70;
      bin(6);
      // Overrides the speed that ReadSpeedTable left at the table's last entry.
      r.speed = 1;
      break;
    case 39:
      iDetermineEMCCD_Gains(camera, 1000, true);
      r.tempSetPoint = -55;
      bin(6);
      break;
    case 41:
      iDetermineEMCCD_Gains(camera, 1000, true);
      r.tempSetPoint = -30;
      bin(2);
      break;
    case 43:
      iDetermineEMCCD_Gains(camera, 1000, false);
      r.tempSetPoint = -85;
      bin(6);
      r.speed = 1;
      break;
    case 45:
      iDetermineEMCCD_Gains(camera, 1000, false);
      r.tempSetPoint = -80;
      bin(6);
      r.speed = 1;
      break;
    default:
      break;
  }
}

int PVCamDriver::Open(int* count) {
  // Any failure also undoes what was opened, so a failed Open leaves the driver as though it never
  // ran.
  const int result = OpenCameras(count);
  if (result != 0) ReleaseAfterFailedOpen();
  return result;
}

// A failed open leaves nothing behind: the library is shut down (closing its cameras)
// and the records are freed.
void PVCamDriver::ReleaseAfterFailedOpen() {
  // The open fails with its own message; the library is given up whatever this answers.
  if (libraryStarted_ && lib_) (void)lib_->pl_pvcam_uninit();
  libraryStarted_ = false;
  cams.clear();
  numCams = 0;
  camBuffer_.reset();
  camBufferBytes_ = 0;
  std::fill(std::begin(views_), std::end(views_), 0);
}

// Loads and starts the library, counts the cameras (capping at QVCAM_MAX_CAMERAS) and opens each
// one. It then adds the conventional-port views, orders the first two cameras, and allocates one
// camera buffer big enough for the largest record. The first failure returns 1, and Open then
// releases everything.
int PVCamDriver::OpenCameras(int* count) {
  const std::string path = QVCamVendorPath(PVCAM_LIB_ENV, PVCAM_LIB_DEFAULT);
  std::string reason;
  lib_ = PVCAM_pLoadLib(path, &reason);
  if (!lib_) {
    fprintf(stderr, "Open: unable to load the camera library %s: %s.\n", path.c_str(), reason.c_str());
    return 1;
  }
  if (verbose()) printf("Open: beginning first time camera initialization...\n");
  if (!lib_->pl_pvcam_init()) {
    fprintf(stderr, "Open: unable to initialize pvcam SW library.\n");
    return FailOpen();
  }
  libraryStarted_ = true;
  if (verbose()) {
    uint16_t version = 0, ddi = 0;
    // A verbose print only: a version not read prints as 0.
    (void)lib_->pl_pvcam_get_ver(&version);
    (void)lib_->pl_ddi_get_ver(&ddi);
    printf("Open: initialized pvcam SW version %d (DDI=%d).\n", version, ddi);
  }
  if (!lib_->pl_exp_init_seq()) {
    fprintf(stderr, "Open: unable to initialize the data collection functions.\n");
    return FailOpen();
  }
  int16_t total = 0;
  if (!lib_->pl_cam_get_total(&total)) {
    fprintf(stderr, "Open: unable to determine the number of cameras.\n");
    return FailOpen();
  }
  numCams = total;
  if (count) *count = numCams;
  if (verbose()) printf("Open: %d camera(s) available.\n", numCams);
  if (numCams > QVCAM_MAX_CAMERAS) {
    fprintf(stderr, "Open: the max number of supported cameras is %d.\n", QVCAM_MAX_CAMERAS);
    numCams = QVCAM_MAX_CAMERAS;
    if (count) *count = numCams;
  }
  if (numCams < 1) {
    fprintf(stderr, "Open: no available cameras.\n");
    return 1;
  }

  cams.clear();
  // The table is sized for every slot so that views can be placed after the physical cameras.
  cams.resize(QVCAM_MAX_CAMERAS);
  std::fill(std::begin(views_), std::end(views_), 0);
  for (int i = 1; i <= numCams; ++i) {
    if (OpenCamera(i) != 0) return 1;
  }

  int added = 0;
  // Only a successful view pass adds its views to the count.
  if (iAddEMCCDVirtualCameras(numCams, &added) == 0) numCams += added;
  if (count) *count = numCams;

  int cols = 1, rows = 1, bytes = 1;
  for (int i = 1; i <= numCams; ++i) {
    const QVCamInfo& r = Rec(i);
    cols = std::max(cols, r.maxCols);
    rows = std::max(rows, r.maxRows);
    bytes = std::max(bytes, r.bytesPerPixel);
  }

  // The swap applies only when the first camera has a view and more than two records exist.
  if (numCams > 2 && hasStandardPortView(Rec(1).typeNum)) ExchangeFirstCameras();

  // Twice the largest columns x rows x bytes per pixel over all records, views included: 1024 x
  // 1024 at 2 bytes gives 4194304. The result is capped at what a 32-bit size holds.
  const size_t size = 2 * static_cast<size_t>(cols) * static_cast<size_t>(rows) * static_cast<size_t>(bytes);
  camBufferBytes_ = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
  if (verbose()) printf("Open: allocating %d bytes...\n", static_cast<int>(camBufferBytes_));
  if (camBuffer_) {
    fprintf(stderr, "Open: camera buffer pointer isn't NULL. Was the camera improperly closed?\n");
  }
  // nothrow new yields null instead of throwing, and the test below catches that.
  camBuffer_.reset(new (std::nothrow) uint8_t[camBufferBytes_]);
  if (!camBuffer_) {
    fprintf(stderr, "Open: unable to allocate camera buffer memory (%d bytes).\n", static_cast<int>(camBufferBytes_));
    return 1;
  }
  return 0;
}

// Opens camera i, builds its record and puts it into a start state. Order matters: the name opens
// the handle; the chip name sets the type; the speed table and the type's settings come before the
// temperature range, sensor size and start window; the sequence set-up precedes the start
// settings. Returns 1 on the first failed step that counts.
int PVCamDriver::OpenCamera(int i) {
  cams[i - 1] = std::make_unique<QVCamInfo>();
  QVCamInfo& r = *cams[i - 1];
  iInitCamInfo(&r);

  char name[PVCAM_TEXT_LEN] = {};
  if (!lib_->pl_cam_get_name(static_cast<int16_t>(i - 1), name)) {
    fprintf(stderr, "Open: unable to get name for pvcam %d.\n", i);
    return FailOpen();
  }
  name[sizeof name - 1] = '\0';
  setText(r.typeName, name);
  if (verbose()) printf("Open: cam %d pvcam name is %s.\n", i, r.typeName);
  if (!lib_->pl_cam_open(name, &handles_[i - 1], 0)) {
    fprintf(stderr, "Open: unable to open camera %d, %s\n", i, name);
    return FailOpen();
  }
  const PvHandle h = H(i);
  if (verbose()) {
    uint16_t version = 0;
    (void)lib_->pl_dd_get_ver(h, &version);  // a verbose print only: a version not read prints as 0
    printf("Open: pvcam DD version is %d.\n", version);
  }

  char chip[PVCAM_TEXT_LEN] = {};
  // A name not read is no name: the type then follows from the camera name alone.
  if (!lib_->pl_get_param(h, PVCAM_PARAM_CHIP_NAME, PVCAM_ATTR_CURRENT, chip)) chip[0] = '\0';
  chip[sizeof chip - 1] = '\0';
  setText(r.ccdName, chip);
  r.typeNum = iDetermineCamTypeNum(r.typeName, r.ccdName);
  if (verbose()) printf("Open: cam %d description: %s/%s, type: %d\n", i, r.typeName, r.ccdName, r.typeNum);

  uint16_t available = 0;
  if (lib_->pl_get_param(h, PVCAM_PARAM_CAM_FW_VERSION, PVCAM_ATTR_AVAIL, &available) && available) {
    uint16_t firmware = 0;
    if (!lib_->pl_get_param(h, PVCAM_PARAM_CAM_FW_VERSION, PVCAM_ATTR_CURRENT, &firmware)) return FailOpen();
    if (verbose()) printf("Open: camera firmware rev %d.%d\n", firmware >> 8, firmware & 0xFF);
  }

  if (!ReadSpeedTable(h, r, true)) return FailOpen();
  if (!lib_->pl_spdtab_set_num(h, 0)) return FailOpen();
  // Gain 1 is tried first, then gain 0; failing both is only printed in verbose mode and does not
  // stop the open.
  if (!lib_->pl_spdtab_set_gain(h, 1) && !lib_->pl_spdtab_set_gain(h, 0) && verbose()) {
    PrintLibError("Open: error %s while setting gain.\n");
  }

  r.maxBin = r.maxBinX = r.maxBinY = 4;
  r.architecture = iGetCamClass(r.typeNum);
  ApplyModelSettings(i);

  int16_t high = 0, low = 0;
  if (!lib_->pl_ccd_get_tmp_range(h, &high, &low)) return FailOpen();
  if (verbose()) printf("Open: CCD temp range %d to %d.\n", low, high);
  // The range comes in hundredths: -5500 gives -55.0. Cooling counts as adjustable only when the
  // range spans more than one hundredth.
  r.tempMin = low * 0.01f;
  r.tempMax = high * 0.01f;
  r.tempAdjustable = high - low > 1 ? 1 : 0;

  if (!lib_->pl_ccd_set_clear_mode(h, 1)) {
    fprintf(stderr, "Open: unable to set the camera clear mode.\n");
    return FailOpen();
  }

  // In verbose mode a failed shutter query ends the open with 1, without a library error print.
  if (verbose()) {
    uint16_t open = 0, close = 0;
    if (!lib_->pl_shtr_get_open_dly(h, &open) ||
        !lib_->pl_get_param(h, PVCAM_PARAM_SHTR_CLOSE_DELAY, PVCAM_ATTR_CURRENT, &close)) {
      return 1;
    }
    printf("Open: initial shutter open delay=%d msec, close delay=%d msec\n", open, close);
    vDumpPVCamDiagnostics(i);
  }

  uint16_t cols = 0, rows = 0;
  if (!lib_->pl_ccd_get_ser_size(h, &cols) || !lib_->pl_ccd_get_par_size(h, &rows)) return 1;
  r.maxCols = r.maxUsableCols = r.nomCols = cols;
  r.maxRows = r.maxUsableRows = r.nomRows = rows;

  uint16_t nm = 0;
  // The distances come in nanometres: 6450 gives 6.45 micrometres. The pixel size is the fallback
  // when a distance reads below 0.01, and values outside 0.01-60 become 6.7.
  if (lib_->pl_ccd_get_pix_ser_dist(h, &nm)) r.pixelSizeX = nm * 0.001f;
  if (lib_->pl_ccd_get_pix_par_dist(h, &nm)) r.pixelSizeY = nm * 0.001f;
  if (r.pixelSizeX < 0.01f || r.pixelSizeY < 0.01f) {
    if (lib_->pl_ccd_get_pix_ser_size(h, &nm)) r.pixelSizeX = nm * 0.001f;
    if (lib_->pl_ccd_get_pix_par_size(h, &nm)) r.pixelSizeY = nm * 0.001f;
  }
  if (r.pixelSizeX < 0.01f || r.pixelSizeY < 0.01f || r.pixelSizeX > 60 || r.pixelSizeY > 60) {
    fprintf(stderr,
            "Open: warning, camera %d reported an invalid pixel size.\n           Setting pixel size to 6.7um...\n",
            i);
    r.pixelSizeX = r.pixelSizeY = 6.7f;
  }

  // -1 marks a figure not known; only the well depth is read here.
  r.readNoise = r.electronsPerCount = r.wellDepth = r.darkCurrent = -1;
  uint32_t well = 0;
  if (lib_->pl_ccd_get_fwell_capacity(h, &well)) r.wellDepth = static_cast<float>(well);

  // A slow link needs more patience than the device driver's defaults give.
  uint16_t value = 0;
  // Refused, the driver's defaults stay: an exchange they are too short for fails as such.
  if (lib_->pl_dd_get_retries(h, &value) && value < 8000)
    (void)lib_->pl_dd_set_retries(h, static_cast<uint16_t>(2 * value));
  if (lib_->pl_dd_get_timeout(h, &value) && value < 5000)
    (void)lib_->pl_dd_set_timeout(h, static_cast<uint16_t>(2 * value));

  // The start window is the largest power of two, up to 65536, within a quarter of each sensor
  // side less 4. A 1024 x 1024 sensor gives (1020)/4 = 255, hence 128. A sensor under 8 pixels on
  // a side gives 0.
  int side = 65536;
  while (side > 0 && (side > (r.maxCols - 4) / 4 || side > (r.maxRows - 4) / 4)) side /= 2;
  if (!SetWindow(i, side, side, 1, 1, 1, 1, QVCAM_ROI_CENTRAL, "Open")) return 1;

  if (!lib_->pl_ccd_set_clear_mode(h, 1)) {
    fprintf(stderr, "Open: unable to set the camera clear mode.\n");
    return FailOpen();
  }
  // Prepares one exposure of the stored region and writes the bytes it needs into streamBytes_.
  if (!lib_->pl_exp_setup_seq(h, 1, 1, &regions_[i - 1], triggerMode_, 1000, &streamBytes_)) {
    fprintf(stderr, "Open: unable to setup the camera.\n");
    return FailOpen();
  }

  void* buffer = nullptr;
  // Start values only: every exposure is set up again by Config, which answers for them. The
  // operator learns of a camera that did not take them.
  bool started = SetExp(i, &buffer, 1.0f, 0) == 0;
  started = SetGain(i, 1) == 0 && started;
  // Selects the gain whose factor is 1 within 0.01, by its 1-based number: factors {0.5, 1.0} give
  // k = 2.
  for (int k = 1; k <= r.numGains && k <= QVCAM_MAX_GAINS; ++k) {
    if (std::fabs(r.gains[k - 1] - 1.0f) <= 0.01f) {
      started = SetGain(i, k) == 0 && started;
      break;
    }
  }
  iSetExpRangeByCamType(&r);
  started = SetBinMethod(i, 0, 2, 1) == 0 && started;
  started = SetReadoutMode(i, 0) == 0 && started;
  if (!started) fprintf(stderr, "Open: camera %d did not take all of its start settings.\n", i);
  return 0;
}

// For each opened camera that has a conventional-port view, appends a copy of its record after the
// physical cameras. The copy shares the handle and region, and views_ maps the camera to the
// view's number. Both records then reread their speed tables, the camera on port entry 0 and the
// view on entry 1. Returns 1 on failure, when the caller counts none of the views.
int PVCamDriver::iAddEMCCDVirtualCameras(int count, int* added) {
  *added = 0;
  if (count < 1 || numCams < 1) return 0;
  for (int c = 1; c <= numCams; ++c) {
    if (!hasStandardPortView(Rec(c).typeNum)) continue;
    // No slot is left for another view: every view made so far is dropped again.
    if (count + *added >= QVCAM_MAX_CAMERAS) {
      // None of the views is counted: their records must not outlive the refusal.
      for (int v = numCams + 1; v <= QVCAM_MAX_CAMERAS; ++v) cams[v - 1].reset();
      std::fill(std::begin(views_), std::end(views_), 0);
      return 1;
    }
    ++*added;
    const int v = numCams + *added;
    QVCamInfo& physical = Rec(c);
    cams[v - 1] = std::make_unique<QVCamInfo>(physical);
    QVCamInfo& view = Rec(v);
    handles_[v - 1] = handles_[c - 1];
    regions_[v - 1] = regions_[c - 1];
    views_[c - 1] = v;
    // The view's type is the camera's type plus one, and the two names get " Conv." and " EMCCD"
    // appended.
    view.typeNum = physical.typeNum + 1;
    const std::string base = physical.typeName;
    setText(view.typeName, base + " Conv.");
    setText(physical.typeName, base + " EMCCD");
    if (verbose()) printf("Open: adding virtual camera %d (%s)...\n", c, view.typeName);
    view.numSpeeds = 2;
    view.speeds[0] = 1000;
    view.speeds[1] = 5000;
    view.speed = 1;
    view.numGains = 2;
    view.gains[0] = 1.0f;
    view.gains[1] = 2.0f;

    const PvHandle h = H(c);
    // The loop ends with port entry 1 selected on the shared handle.
    for (int entry = 0; entry <= 1; ++entry) {
      // A speed table read on the other port would be recorded as this one's.
      if (!SelectPort(h, static_cast<uint32_t>(entry), "Open: unable to get the readout port index.\n  Error=%d, %s\n",
                      "Open: unable to change to std ccd readout port.\n  Error=%d, %s\n") ||
          !ReadSpeedTable(h, entry == 0 ? physical : view, false)) {
        PrintLibError("Open: %s.\n");
        return 1;
      }
      view.virtualCam = 1;
    }
  }
  return 0;
}

// The camera found first is an EMCCD camera: the second camera becomes camera 1 and the
// EMCCD camera camera 2, so that the EMCCD camera's view follows it. Handles, regions and
// views move with their records.
void PVCamDriver::ExchangeFirstCameras() {
  // The two records, handles, regions and view numbers all move together.
  std::swap(cams[0], cams[1]);
  std::swap(handles_[0], handles_[1]);
  std::swap(regions_[0], regions_[1]);
  std::swap(views_[0], views_[1]);
}

// Closes one camera and lowers the camera count by one per call. With more than one camera
// counted, only the handle is closed; with one, the library itself is shut down. A view shares its
// camera's handle and closes nothing. The camera buffer goes once fewer than two cameras are
// counted, and the sequence buffer once the count reaches 0.
int PVCamDriver::Close(int camera) {
  int result = 0;
  if (numCams < 1) {
    fprintf(stderr, "Close: no cameras appear to be open. Continuing...\n");
    result = 1;
  }
  if (camBuffer_ && numCams < 2) {
    camBuffer_.reset();
    camBufferBytes_ = 0;
  }
  const QVCamInfo* info = GetCamInfo(camera);
  if (lib_ && info && !info->virtualCam && camera <= QVCAM_MAX_CAMERAS) {
    if (numCams > 1) {
      if (!lib_->pl_cam_close(H(camera))) {
        fprintf(stderr, "Close: error %s at step %d.\n", LibError(), 1);
        result = 1;
      }
    } else if (numCams == 1) {
      if (!lib_->pl_pvcam_uninit()) {
        fprintf(stderr, "Close: error \"%s\" at step %d.\n", LibError(), 1);
        result = 1;
      }
      libraryStarted_ = false;
    }
  }
  --numCams;
  if (numCams < 0) {
    fprintf(stderr, "Close: number of cameras is negative (%d). Fixing...\n", numCams);
    numCams = 0;
  }
  if (numCams == 0) {
    seqBuffer_.reset();
    seqBytes_ = 0;
  }
  return result;
}

std::string PVCamDriver::GetVersion(int camera) {
  uint16_t firmware = 0;
  if (lib_ && GetCamInfo(camera) && camera <= QVCAM_MAX_CAMERAS) {
    if (!lib_->pl_get_param(H(camera), PVCAM_PARAM_CAM_FW_VERSION, PVCAM_ATTR_CURRENT, &firmware)) firmware = 0;
  }
  char text[128];
  snprintf(text, sizeof text, "%s, Firmware: %02d.%02d", "4.00", firmware >> 8, firmware & 0xFF);
  return szFormatVersion(kBuild, "QVCAM_PVCAM", text);
}

int PVCamDriver::GetNumCams(int* count) {
  // Only reports the current count; the result is 0 in every case.
  if (QVCamGetVerbose() > 2) printf("Setting the number of cameras to %d.\n", numCams);
  if (count) *count = numCams;
  if (QVCamGetVerbose() > 2) printf("The number of pv cameras is %d.\n", numCams);
  return 0;
}

// Prints one diagnostics line for each library query on the camera's handle. A missing optional
// query prints "n/a". The result is that of the last query, the device-driver information, and 0
// when that query is missing or the camera unknown.
int PVCamDriver::vDumpPVCamDiagnostics(int camera) {
  if (!lib_ || !GetCamInfo(camera) || camera > QVCAM_MAX_CAMERAS) return 0;
  const PvCamLib& l = *lib_;
  const PvHandle h = H(camera);
  int ok = 0;

  auto bare = [&](const QVCamVendorFn<PvBool(PvHandle)>& query, const char* format) {
    if (!query) {
      notAvailable(format);
      return;
    }
    printf(format, query(h) ? 1 : 0);
  };
  bare(l.pl_cam_check, "pl_cam_check:            %d\n");
  bare(l.pl_cam_get_diags, "pl_cam_get_diags:        %d\n");

  uint16_t available = 0;
  if (l.pl_get_param(h, PVCAM_PARAM_CAM_FW_VERSION, PVCAM_ATTR_AVAIL, &available)) {
    uint16_t type = 0;
    // A type not read prints no value.
    if (!l.pl_get_param(h, PVCAM_PARAM_CAM_FW_VERSION, PVCAM_ATTR_TYPE, &type)) type = 0;
    // Eight bytes hold any of the scalar kinds the parameter type can name. The type read decides
    // how they are printed, and other types print nothing.
    union {
      double f64;
      int8_t i8;
      int16_t i16;
      int32_t i32;
      uint8_t bytes[8];
    } value{};
    ok = l.pl_get_param(h, PVCAM_PARAM_CAM_FW_VERSION, PVCAM_ATTR_CURRENT, value.bytes) ? 1 : 0;
    if (type == 4) {
      printf("pl_get_param(PARAM_CAM_FW_VERSION): %d, %.3f (F64/%d)\n", ok, value.f64, type);
    } else if (type == 5 || type == 12) {
      printf("pl_get_param(PARAM_CAM_FW_VERSION): %d, %d (I8/%d)\n", ok, value.i8, type);
    } else if (type == 1 || type == 6) {
      printf("pl_get_param(PARAM_CAM_FW_VERSION): %d, %d (I16/%d)\n", ok, value.i16, type);
    } else if (type == 2 || type == 7) {
      printf("pl_get_param(PARAM_CAM_FW_VERSION): %d, %d (I32/%d)\n", ok, value.i32, type);
    }
  } else {
    printf("pl_get_param(PARAM_CAM_FW_VERSION): camera firmware version not available.\n");
  }

  diagnose<uint16_t>(l.pl_ccd_get_serial_num, h, "pl_ccd_get_serial_num:   %d, SN: %d\n");
  diagnose<int16_t>(l.pl_ccd_get_tmp, h, "pl_ccd_get_tmp:          %d, Temp: %d\n");
  diagnose<int16_t>(l.pl_ccd_get_adc_offset, h, "pl_ccd_get_adc_offset:   %d, %d\n");
  if (l.pl_ccd_get_chip_name) {
    char chip[PVCAM_TEXT_LEN] = {};
    ok = l.pl_ccd_get_chip_name(h, chip) ? 1 : 0;
    chip[sizeof chip - 1] = '\0';
    printf("pl_ccd_get_chip_name:    %d, Name: %s\n", ok, chip);
  } else {
    notAvailable("pl_ccd_get_chip_name:    %d, Name: %s\n");
  }
  diagnose<uint16_t>(l.pl_ccd_get_par_size, h, "pl_ccd_get_par_size:     %d, Size: %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_pix_par_size, h, "pl_ccd_get_pix_par_size: %d, Pix Size: %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_pix_par_dist, h, "pl_ccd_get_pix_par_dist: %d, Pix Dist: %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_premask, h, "pl_ccd_get_premask:      %d, %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_postmask, h, "pl_ccd_get_postmask:     %d, %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_ser_size, h, "pl_ccd_get_ser_size:     %d, Size: %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_pix_ser_size, h, "pl_ccd_get_pix_ser_size: %d, Pix Size: %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_pix_ser_dist, h, "pl_ccd_get_pix_ser_dist: %d, Pix Dist: %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_prescan, h, "pl_ccd_get_prescan:      %d, %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_postscan, h, "pl_ccd_get_postscan:     %d, %d\n");
  {
    int16_t high = 0, low = 0;
    ok = l.pl_ccd_get_tmp_range(h, &high, &low) ? 1 : 0;
    printf("pl_ccd_get_tmp_range:    %d, %d, %d\n", ok, low, high);
  }
  diagnose<int16_t>(l.pl_ccd_get_tmp_setpoint, h, "pl_ccd_get_tmp_setpoint: %d, %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_preamp_dly, h, "pl_ccd_get_preamp_dly:   %d, %d\n");
  diagnose<uint16_t>(l.pl_shtr_get_open_dly, h, "pl_shtr_get_open_dly:    %d, %d\n");
  {
    uint16_t close = 0;
    ok = l.pl_get_param(h, PVCAM_PARAM_SHTR_CLOSE_DELAY, PVCAM_ATTR_CURRENT, &close) ? 1 : 0;
    printf("pl_shtr_get_close_dly:   %d, %d\n", ok, close);
  }
  diagnose<int16_t>(l.pl_ccd_get_mpp_capable, h, "pl_ccd_get_mpp_capable:  %d, %d\n");
  diagnose<PvBool>(l.pl_ccd_get_frame_capable, h, "pl_ccd_get_frame_capable:%d, %d\n");
  diagnose<int16_t>(l.pl_spdtab_get_entries, h, "pl_spdtab_get_entries:   %d, %d\n");
  diagnose<int16_t>(l.pl_spdtab_get_num, h, "pl_spdtab_get_num:       %d, %d\n");
  diagnose<int16_t>(l.pl_spdtab_get_gain, h, "pl_spdtab_get_gain:      %d, %d\n");
  diagnose<int16_t>(l.pl_spdtab_get_max_gain, h, "pl_spdtab_get_max_gain:  %d, %d\n");
  diagnose<uint16_t>(l.pl_spdtab_get_time, h, "pl_spdtab_get_time:      %d, %d\n");
  diagnose<int16_t>(l.pl_spdtab_get_bits, h, "pl_spdtab_get_bits:      %d, %d\n");
  diagnose<int16_t>(l.pl_spdtab_get_port, h, "pl_spdtab_get_port:      %d, %d\n");
  diagnose<int16_t>(l.pl_ccd_get_clear_mode, h, "pl_ccd_get_clear_mode:   %d, %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_clear_cycles, h, "pl_ccd_get_clear_cycles: %d, %d\n");
  diagnose<int16_t>(l.pl_shtr_get_status, h, "pl_shtr_get_status:      %d, %d\n");
  diagnose<int16_t>(l.pl_shtr_get_open_mode, h, "pl_shtr_get_open_mode:   %d, %d\n");
  diagnose<int16_t>(l.pl_ccs_get_port, h, "pl_ccs_get_port:         %d, %d\n");
  diagnose<uint16_t>(l.pl_ccd_get_preflash, h, "pl_ccd_get_preflash:     %d, %d\n");
  diagnose<int16_t>(l.pl_ccd_get_cooling_mode, h, "pl_ccd_get_cooling_mode: %d, %d\n");
  {
    uint32_t well = 0;
    ok = l.pl_ccd_get_fwell_capacity(h, &well) ? 1 : 0;
    printf("pl_ccd_get_fwell_capacity: %d, %ld\n", ok, static_cast<long>(well));
  }
  diagnose<PvBool>(l.pl_ccd_get_summing_well, h, "pl_ccd_get_summing_well: %d, %d\n");
  diagnose<int16_t>(l.pl_ccd_get_pmode, h, "pl_ccd_get_pmode:        %d, %d\n");
  diagnose<uint16_t>(l.pl_dd_get_retries, h, "pl_dd_get_retries:       %d, %d\n");
  diagnose<uint16_t>(l.pl_dd_get_timeout, h, "pl_dd_get_timeout:       %d, %d\n");
  ok = 0;
  if (l.pl_dd_get_info) {
    char info[PVCAM_DD_INFO_LEN] = {};
    // One byte less than the buffer is offered, so the terminator below always has room.
    ok = l.pl_dd_get_info(h, PVCAM_DD_INFO_LEN - 1, info) ? 1 : 0;
    info[sizeof info - 1] = '\0';
    printf("pl_dd_get_info:          %d, %s\n", ok, info);
  } else {
    notAvailable("pl_dd_get_info:          %d, %s\n");
  }
  return ok;
}
