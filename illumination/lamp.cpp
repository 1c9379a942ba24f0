#include "illumination/lamp.h"

#include "controller/com_reply.h"

// No lamps are configured.
int LAMP_iInitialize(int) { return 0; }
int LAMP_iSwitchAllOff(int) { return 0; }
int LAMP_iSaveAll() { return 0; }
void LAMP_vFlagStatusChange() {
  for (StatusChannel* c : g_StatusChannels) c->lampAgesChanged = 1;
}
int LAMP_iGetCount() { return 0; }
int LAMP_iIsOn(int) { return 0; }
int LAMP_iGetAge(int) { return 0; }
