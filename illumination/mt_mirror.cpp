#include "illumination/mt_mirror.h"

// No turret: the position is unknown.
int MT_iReadConfig() { return 0; }
int MT_iInitialize() { return 0; }
int MT_iClose() { return 0; }
int MT_iGetPosition() { return -1; }
