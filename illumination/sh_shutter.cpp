#include "illumination/sh_shutter.h"

int IN_iReadShutterConfig() { return 0; }
int SH_iInitialize() { return 0; }
int SH_iCloseAll() { return 0; }
int SH_iAnyShutterOpen() { return 0; }
void SH_vFreeShutterList() {}
