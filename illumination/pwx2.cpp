#include "illumination/pwx2.h"

#include "common/utl_log.h"

// No module is open: the operations answer as they do without a device.
int PWX2_iIsAvailable() { return 0; }
int PWX2_iIsOpen() { return 0; }

int PWX2_OpenShutter() {
  UTL_vLogError("PWX2_OpenShutter: an interface to the hardware has not been opened.\n");
  return -1;
}

int PWX2_CloseShutter() { return 0; }

int PWX2_CameraTrigger(int) {
  UTL_vLogError("PWX2_CameraTrigger: an interface to the hardware has not been opened.\n");
  return -1;
}
