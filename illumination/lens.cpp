#include "illumination/lens.h"

int LENS_iReadConfig() { return 0; }
void LENS_vClose() {}
