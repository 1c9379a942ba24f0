#pragma once
// Writers of the stage motor tables, one per stage type: [Stage Configuration] and the
// three axis sections, with the axes' motor channels, the X, Y and Z gains ("Distance Per
// Revolution") and the Z home offset. They return 0.
#include "configtool/qvc_tool.h"

int CT_iWriteStageType4(CT_Tool& t, const char* xChannel, const char* yChannel, const char* zChannel, double xGain,
                        double yGain, double zGain, double zOffset);
int CT_iWriteStageType6(CT_Tool& t, const char* xChannel, const char* yChannel, const char* zChannel, double xGain,
                        double yGain, double zGain, double zOffset);
int CT_iWriteStageType7(CT_Tool& t, const char* xChannel, const char* yChannel, const char* zChannel, double xGain,
                        double yGain, double zGain, double zOffset);
// Also asks whether the X and Y travel limits go back to the factory values.
int CT_iWriteStageType8(CT_Tool& t, const char* xChannel, const char* yChannel, const char* zChannel, double xGain,
                        double yGain, double zGain, double zOffset);
