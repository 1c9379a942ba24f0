#pragma once

// Shutters.
int IN_iReadShutterConfig();
int SH_iInitialize();
int SH_iCloseAll();
void SH_vFreeShutterList();
