// The coordinate conversions between motor and stage coordinates, their INI sections and the
// slot table they live in.
#include "stage/tm_coord.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "stage/tm_motor.h"

CoordConversion* g_CoordConversions[TM_COORD_SLOTS] = {};

namespace {

// The files keep degrees; these factors are the ones the stored calibrations were made with, so
// a file read and written back keeps its digits.
constexpr double kPi = 3.141592654;
constexpr double kRadiansPerDegree = kPi / 180;
constexpr double kXyRadiansPerDegree = 0.017453292522222223;
constexpr double kTwoPi = 6.283185308;
// A scale below this would blow every converted position up.
constexpr double kSmallestScale = 1e-5;
// Below this cos(XY angle) the skew is taken as broken and not corrected for.
constexpr double kSmallestCosXy = 0.001;

const char kSection[] = "Coordinate Conversion";

// The records behind the slots: stored records live as long as the process, and a conversion
// never allocates.
CoordConversion s_records[TM_COORD_SLOTS];

void derive(CoordConversion* c) {
  c->cosCamera = cos(c->cameraAngle);
  c->sinCamera = sin(c->cameraAngle);
  c->cosXy = cos(c->xyAngle);
  c->sinXy = sin(c->xyAngle);
  c->cosSum = cos(c->cameraAngle + c->xyAngle);
  c->sinSum = sin(c->cameraAngle + c->xyAngle);
  c->cosDiff = cos(c->xyAngle - c->cameraAngle);
  c->sinDiff = sin(c->xyAngle - c->cameraAngle);
  if (c->cosXy > kSmallestCosXy) {
    c->inverseCosXy = 1 / c->cosXy;
  } else {
    UTL_vLogError("Invalid XY stage angle.\n");
    c->inverseCosXy = 1;
  }
  for (int i = 0; i < 3; ++i) c->effectiveOffset[i] = c->offset[i] + c->offset2[i];
}

// The record that converts with conversion n, and the type it converts with; null for an empty
// slot (and, with the table's message, for a slot outside 0..8).
const CoordConversion* conversionFor(int n, int* type) {
  int slot = n < 0 ? 1 : n;
  if (slot >= TM_COORD_SLOTS) {
    UTL_vLogError("TM_iGetSetCoordConversion: invalid conversion number.\n");
    return nullptr;
  }
  const CoordConversion* c = g_CoordConversions[slot];
  if (c) *type = n < 0 ? -n : c->type;
  return c;
}

void put(double* out, double v) {
  if (out) *out = v;
}

void passThrough(double x, double y, double z, double* ox, double* oy, double* oz) {
  put(ox, x);
  put(oy, y);
  put(oz, z);
}

double zGain() { return g_MotorTable.z ? g_MotorTable.z->gain : 1; }

int readDouble(const char* file, const char* section, const char* key, double* value) {
  return CFG_iReadField(file, section, key, nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, value, g_CfgWarn);
}

// The first key of the section being read whose value is no finite number, empty for none.
std::string s_badKey;

// Reads the key into *value (in the file's units) when present; true when read. A value that
// is no finite number is not taken and marks the section.
bool readKey(const char* file, const char* section, const char* key, double* value) {
  double v = 0;
  if (readDouble(file, section, key, &v) != 0) return false;
  if (!std::isfinite(v)) {
    if (s_badKey.empty()) s_badKey = key;
    return false;
  }
  *value = v;
  return true;
}

void resetForLoad(CoordConversion* c) { *c = CoordConversion{}; }

// Reads one section into c: false when the section has no readable "Transform Type". A key
// whose value is no finite number is named in s_badKey.
bool loadSection(const char* file, const char* section, CoordConversion* c) {
  resetForLoad(c);
  s_badKey.clear();
  if (CFG_iReadField(file, section, "Transform Type", nullptr, CFG_TYPE_INT, &c->type, nullptr, nullptr, nullptr,
                     g_CfgWarn) != 0)
    return false;
  double v = 0;
  if (readKey(file, section, "Camera Stage Angle", &v)) c->cameraAngle = v * kRadiansPerDegree;
  if (readKey(file, section, "XY Stage Angle", &v)) {
    if (v < 45) {
      UTL_vLogError("Invalid XY Stage Angle. Setting at 90 degrees.\n");
      v = 90;
    }
    c->xyAngle = (v - 90) * kXyRadiansPerDegree;
  }
  const char* axes = "XYZ";
  char key[64];
  for (int i = 0; i < 3; ++i) {
    snprintf(key, sizeof key, "Size Scale %c", axes[i]);
    readKey(file, section, key, &c->scale[i]);
    snprintf(key, sizeof key, "Offset %c", axes[i]);
    readKey(file, section, key, &c->offset[i]);
    snprintf(key, sizeof key, "Ripple Amp %c", axes[i]);
    readKey(file, section, key, &c->rippleAmp[i]);
    snprintf(key, sizeof key, "Ripple Freq %c", axes[i]);
    if (readKey(file, section, key, &v)) c->rippleFreq[i] = v * kTwoPi;
    snprintf(key, sizeof key, "Ripple Phase %c", axes[i]);
    if (readKey(file, section, key, &v)) c->ripplePhase[i] = v * kRadiansPerDegree;
  }
  if (readKey(file, section, "Tilt Range", &v)) {
    c->tiltSlope = v / 13760 / 500;
    UTL_vLogInfo("Slope determined to be %.8f.\n", c->tiltSlope);
  }
  // A scale that is not a number counts as too small as well: it would poison every position.
  if (!(c->scale[0] >= kSmallestScale) || !(c->scale[1] >= kSmallestScale) || !(c->scale[2] >= kSmallestScale)) {
    UTL_vLogError("Coordinate axis scaling values must be greater than 0. Setting to 1.\n");
    c->scale[0] = c->scale[1] = c->scale[2] = 1;
  }
  return true;
}

}  // namespace

int TM_iGetSetCoordConversion(int slot, CoordConversion** record, int mode) {
  if (slot < 0 || slot >= TM_COORD_SLOTS) {
    UTL_vLogError("TM_iGetSetCoordConversion: invalid conversion number.\n");
    return 1;
  }
  if (!record) {
    UTL_vLogError("TM_iGetSetCoordConversion: invalid arguments.\n");
    return 0;
  }
  if (mode == TM_COORD_GET) {
    if (*record) UTL_vLogError("Warning: replacing coordinate conversion pointer.\n");
    *record = g_CoordConversions[slot];
    return *record ? 0 : 1;
  }
  if (mode == TM_COORD_STORE) {
    if (!*record) {
      UTL_vLogError("TM_iGetSetCoordConversion: invalid arguments.\n");
      return 0;
    }
    CoordConversion* c = &s_records[slot];
    // Every field travels, the auxiliary triples too: the gauge calibration keeps its optical
    // factors there.
    if (c != *record) *c = **record;
    derive(c);
    g_CoordConversions[slot] = c;
    return 0;
  }
  UTL_vLogError("TM_iGetSetCoordConversion: invalid arguments.\n");
  return 0;
}

int TM_iStageToMotor(int n, double x, double y, double z, double* mx, double* my, double* mz, int useOffsets) {
  int type = 0;
  const CoordConversion* c = conversionFor(n, &type);
  if (!c || type < TM_COORD_SCALE || type > TM_COORD_Z_TILT) {
    passThrough(x, y, z, mx, my, mz);
    return 0;
  }
  if (type == TM_COORD_Z_TILT) {
    const double g = zGain();
    const double out = g * z / (x * c->tiltSlope + g);
    if (g_LogLevel > 2)
      UTL_vLogInfo("Converted Z is %f (%f, %.8f, %f, %f, %f)\n", out, g, c->tiltSlope, x, y, z);
    passThrough(x, y, out, mx, my, mz);
    return 0;
  }
  if (useOffsets) {
    x -= c->effectiveOffset[0];
    y -= c->effectiveOffset[1];
    z -= c->effectiveOffset[2];
  }
  const double sx = c->scale[0], sy = c->scale[1], sz = c->scale[2];
  double ox = 0, oy = 0;
  if (type == TM_COORD_SCALE) {
    ox = x / sx;
    oy = y / sy;
  } else if (type == TM_COORD_ROTATION) {
    ox = (x * c->cosSum / sx + y * c->sinSum / sy) * c->inverseCosXy;
    oy = (y * c->cosCamera / sy - x * c->sinCamera / sx) * c->inverseCosXy;
  } else {
    fprintf(stderr, "Type %d is an unfinished transform.\n", c->type);
    ox = (asin((sx * y * c->sinSum + sy * x * c->cosSum) * c->inverseCosXy / (sx * c->rippleAmp[0] * sy)) -
          c->ripplePhase[0]) /
         c->rippleFreq[0];
    oy = (asin((sx * y * c->cosCamera - sy * x * c->sinCamera) * c->inverseCosXy / (sx * c->rippleAmp[1] * sy)) -
          c->ripplePhase[1]) /
         c->rippleFreq[1];
  }
  passThrough(ox, oy, z / sz, mx, my, mz);
  return 0;
}

int TM_iMotorToStage(int n, double mx, double my, double mz, double* x, double* y, double* z, int useOffsets) {
  int type = 0;
  const CoordConversion* c = conversionFor(n, &type);
  if (!c || type < TM_COORD_SCALE || type > TM_COORD_Z_TILT) {
    passThrough(mx, my, mz, x, y, z);
    return 0;
  }
  if (type == TM_COORD_Z_TILT) {
    const double g = zGain();
    passThrough(mx, my, (c->tiltSlope * mx + g) * mz / g, x, y, z);
    return 0;
  }
  double ox = 0, oy = 0;
  if (type == TM_COORD_SCALE) {
    ox = mx * c->scale[0];
    oy = my * c->scale[1];
  } else {
    if (type == TM_COORD_RIPPLE) {
      mx = c->rippleAmp[0] * sin(mx * c->rippleFreq[0] + c->ripplePhase[0]);
      my = c->rippleAmp[1] * sin(my * c->rippleFreq[1] + c->ripplePhase[1]);
    }
    const double a = mx - my * c->sinXy;
    const double b = my * c->cosXy;
    ox = (a * c->cosCamera - b * c->sinCamera) * c->scale[0];
    oy = (b * c->cosCamera + a * c->sinCamera) * c->scale[1];
  }
  double oz = mz * c->scale[2];
  if (useOffsets) {
    ox += c->effectiveOffset[0];
    oy += c->effectiveOffset[1];
    oz += c->effectiveOffset[2];
  }
  passThrough(ox, oy, oz, x, y, z);
  return 0;
}

int TM_iLoadCoordTransforms() {
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) {
    UTL_vLogError("Unable to find main configuration file.\n");
    return 1;
  }
  // The sections may have been edited since they were last read.
  CFG_vDropCache();
  CoordConversion scratch;
  int slot = 1;
  for (; slot < TM_COORD_SLOTS; ++slot) {
    char section[64];
    snprintf(section, sizeof section, "%s %d", kSection, slot);
    if (!loadSection(file, section, &scratch)) break;
    // A conversion with a value that is no number would poison every position it converts:
    // the section is not taken (the slot keeps what it held).
    if (!s_badKey.empty()) {
      UTL_vLogError("CONFIG ERROR: [%s] %s is not a number; the conversion is not used.\n", section, s_badKey.c_str());
      continue;
    }
    CoordConversion* record = &scratch;
    if (TM_iGetSetCoordConversion(slot, &record, TM_COORD_STORE) != 0) break;
  }
  if (slot == TM_COORD_SLOTS) UTL_vLogError("TM_iLoadCoordTransforms: too many coordinate conversion tables.\n");
  return 0;
}

int TM_iSaveCoordTransform(int slot) {
  UTL_vLogInfo("Saving coordinate transform %d...\n", slot);
  CoordConversion* c = nullptr;
  if (TM_iGetSetCoordConversion(slot, &c, TM_COORD_GET) != 0 || !c) {
    // Nothing to write: the section in the file stays as it is.
    UTL_vLogError("Unable to save coordinate transform %d: it holds no conversion.\n", slot);
    return 1;
  }
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;
  char section[64];
  snprintf(section, sizeof section, "%s %d", kSection, slot);

  // The section changes as a whole, in one rewrite with one backup: a conversion half old and
  // half new would move the stage wrongly without anyone noticing.
  constexpr int kKeys = 18;
  char names[kKeys][32];
  char texts[kKeys][64];
  const char* keys[kKeys];
  const char* values[kKeys];
  int n = 0;
  auto add = [&](const char* key, const char* format, double value) {
    snprintf(names[n], sizeof names[n], "%s", key);
    snprintf(texts[n], sizeof texts[n], format, value);
    keys[n] = names[n];
    values[n] = texts[n];
    ++n;
  };
  add("Transform Type", "%.0f", c->type);
  add("Camera Stage Angle", "%+f", c->cameraAngle / kRadiansPerDegree);
  add("XY Stage Angle", "%+f", c->xyAngle / kXyRadiansPerDegree + 90);
  const char* axes = "XYZ";
  char key[32];
  for (int i = 0; i < 3; ++i) {
    snprintf(key, sizeof key, "Size Scale %c", axes[i]);
    add(key, " %f", c->scale[i]);
  }
  for (int i = 0; i < 3; ++i) {
    snprintf(key, sizeof key, "Offset %c", axes[i]);
    add(key, "%+f", c->offset[i]);
  }
  for (int i = 0; i < 3; ++i) {
    snprintf(key, sizeof key, "Ripple Amp %c", axes[i]);
    add(key, "%f", c->rippleAmp[i]);
  }
  for (int i = 0; i < 3; ++i) {
    snprintf(key, sizeof key, "Ripple Freq %c", axes[i]);
    add(key, "%f", c->rippleFreq[i] / kTwoPi);
  }
  for (int i = 0; i < 3; ++i) {
    snprintf(key, sizeof key, "Ripple Phase %c", axes[i]);
    add(key, "%+f", c->ripplePhase[i] / kRadiansPerDegree);
  }
  if (CFG_iWriteFields(file, section, keys, values, n, 1) != 0) {
    UTL_vLogError("Unable to write coordinate transform %d to %s.\n", slot, file);
    return 1;
  }
  UTL_vLogInfo("Done.\n");
  return 0;
}
