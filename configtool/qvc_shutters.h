#pragma once
// The multiplex dialog, which the arc-lamp shutter question runs for a fast shutter.
#include "configtool/qvc_tool.h"

// Asks whether multiplex hardware is fitted and sets the tool's multiplex flag; without it
// a former second excitation shutter (shutter 3, "EX2") is removed and shutter 4 takes its
// number. Returns 0.
int CT_iConfigureMultiplex(CT_Tool& t);
