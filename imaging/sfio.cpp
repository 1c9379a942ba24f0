#include "imaging/sfio.h"

// Board type 0: never opened.
int SFIO_iOpen() { return 0; }
void SFIO_close() {}
void SFIO_idle(int) {}
void SFIO_vMonitor() {}
