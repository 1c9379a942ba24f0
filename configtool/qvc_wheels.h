#pragma once
// The three motorised filter wheels, each given its motor channel. They return 0.
#include "configtool/qvc_tool.h"

// Emission wheel: recognises the fitted wheel, asks its type (1..5) and writes its motor
// section; the type is kept for the filter sets.
int CT_iConfigureEmissionWheel(CT_Tool& t, int channel);
// Excitation and neutral-density wheels: none or one of three types; with the light engine
// as the only source, fixed ten-position wheels without a motor.
int CT_iConfigureExcitationWheel(CT_Tool& t, int channel);
int CT_iConfigureNdWheel(CT_Tool& t, int channel);
