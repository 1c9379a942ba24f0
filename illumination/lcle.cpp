#include "illumination/lcle.h"

int LCLE_iReadConfig() { return 0; }
int LCLE_iOpen() { return 0; }
int LCLE_iClose() { return 0; }
int LCLE_iResetComm() { return 0; }
