#pragma once

// The USB laser module: its shutter and camera trigger as the shutter module drives them.
// Until the module is driven it is never configured nor open.
int PWX2_iIsAvailable();
int PWX2_iIsOpen();
int PWX2_OpenShutter();
int PWX2_CloseShutter();
int PWX2_CameraTrigger(int on);
