#include "illumination/fi_motors.h"

int FI_iReadConfig() { return 0; }
int FI_iInitialize() { return 0; }
