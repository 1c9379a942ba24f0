#pragma once

// Shutters.
int IN_iReadShutterConfig();
int SH_iInitialize();
int SH_iCloseAll();
// 1 when any shutter is open.
int SH_iAnyShutterOpen();
void SH_vFreeShutterList();
