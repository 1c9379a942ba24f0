#include "illumination/mic.h"

// IO controller model 0: nothing to open, nothing that can be lost.
int MIC_iReadConfig() { return 0; }
int MIC_iOpen() { return 0; }
void MIC_vClose() {}
int MIC_iCheckDeviceLost() { return 0; }
void QVIO_vSetLogLevel(int) {}
