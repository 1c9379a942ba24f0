#pragma once

// Conversions between motor coordinates (what the motors are told, in user units) and stage
// coordinates (what the client works in): scale and offset, rotation and skew of the axes, the
// lead screws' ripple and the Z tilt with X. Slots 1 to 8 come from the INI sections
// "[Coordinate Conversion n]"; the gauge calibration may replace any slot through the best fit.

constexpr int TM_COORD_SLOTS = 9;

// Transform types.
enum : int { TM_COORD_SCALE = 1, TM_COORD_ROTATION = 2, TM_COORD_RIPPLE = 3, TM_COORD_Z_TILT = 4 };

// Modes of TM_iGetSetCoordConversion.
enum : int { TM_COORD_GET = 1, TM_COORD_STORE = 2 };

// One conversion. Angles in radians; the triples are indexed X, Y, Z. The fields after the
// ripple phases are derived when the record is stored into a slot.
struct CoordConversion {
  int type = 0;  // 1..4; any other converts nothing
  double cameraAngle = 0;
  double xyAngle = 0;  // skew of the Y axis: the XY angle minus 90 degrees
  double scale[3] = {1, 1, 1};  // user units per stage unit
  // Kept for the gauge calibration, which holds factors of its own here; no conversion reads
  // them.
  double aux1[3] = {1, 1, 1};
  double aux2[3] = {0, 0, 0};
  double effectiveOffset[3] = {0, 0, 0};  // offset + offset2
  double offset[3] = {0, 0, 0};
  double offset2[3] = {0, 0, 0};
  double rippleAmp[3] = {0, 0, 0};
  double rippleFreq[3] = {0, 0, 0};  // radians per unit
  double ripplePhase[3] = {0, 0, 0};
  double cosCamera = 1, sinCamera = 0;
  double cosXy = 1, sinXy = 0;
  double cosSum = 1, sinSum = 0;    // of camera + XY
  double cosDiff = 1, sinDiff = 0;  // of XY - camera
  double inverseCosXy = 1;
  double tiltSlope = 0;  // Z tilt: "Tilt Range" / 13760 / 500
};

// The slots; null until a record is stored. A stored record belongs to the table and lives as
// long as the process.
extern CoordConversion* g_CoordConversions[TM_COORD_SLOTS];

// Get (mode 1): *record := the slot's record (null and 1 when empty). Store (mode 2): copies
// *record into the slot and derives its trigonometric terms and effective offsets. 1 for a
// slot outside 0..8.
int TM_iGetSetCoordConversion(int slot, CoordConversion** record, int mode);

// n >= 0: slot n with its own type; n < 0: slot 1 with type -n (-4 applies slot 1's Z tilt
// whatever its type). An empty slot passes the point through. useOffsets adds the effective
// offsets (positions); without them the pair converts distances. Always 0. The motor-to-stage
// direction allocates nothing and writes nothing (it runs on every display refresh).
int TM_iStageToMotor(int n, double x, double y, double z, double* mx, double* my, double* mz, int useOffsets);
int TM_iMotorToStage(int n, double mx, double my, double mz, double* x, double* y, double* z, int useOffsets);

// Reads slots 1..8 from the INI file (afresh: edits since the last read count), stopping at the
// first section without "Transform Type": 0, or 1 without an INI file.
[[nodiscard]] int TM_iLoadCoordTransforms();
// Writes the slot into its INI section, appending the section when missing, in one rewrite
// with one backup (the file holds the old or the new conversion, never a mix): 0, or 1 (an
// empty slot, or the file could not be written).
[[nodiscard]] int TM_iSaveCoordTransform(int slot);
