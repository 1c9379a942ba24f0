#include "stage/tm_coord.h"

namespace {
void passThrough(double x, double y, double z, double* ox, double* oy, double* oz) {
  if (ox) *ox = x;
  if (oy) *oy = y;
  if (oz) *oz = z;
}
}  // namespace

int TM_iStageToMotor(int, double x, double y, double z, double* mx, double* my, double* mz, int) {
  passThrough(x, y, z, mx, my, mz);
  return 0;
}

int TM_iMotorToStage(int, double mx, double my, double mz, double* x, double* y, double* z, int) {
  passThrough(mx, my, mz, x, y, z);
  return 0;
}

// Until the conversions are built there is nothing to load.
int TM_iLoadCoordTransforms() { return 0; }
