#include "controller/tty.h"

// The serial ports come with the device transports; until then the table is empty.
int TTY_iInit() { return 0; }
