#pragma once
// The fluorescence illuminator's writers: the motor tables of the light path, the focus
// board's keys, and the light path the file describes.
#include "configtool/qvc_tool.h"

// Writes the automated illuminator's motor tables for the light path (2 PK only, 3 TIRF
// only, 4 TIRF with PK; TIRF paths first ask whether the factory TIRF positions apply) and
// the beam concentrator's channel (-1 not installed). Returns 0.
int CT_iWriteLightPathMotors(CT_Tool& t, int lightPathType, int beamChannel);

// Writes the focus board's keys (installed) or switches the board off where it is
// configured; either way the first coordinate conversion is reset, kept only for a
// microtiter stage with the board. Returns 0.
int CT_iWriteAutofocus(CT_Tool& t, int installed);

// The light path the file describes: 2 without a laser chassis, else 4 with a half-wave
// plate motor, 3 with a TIRF motor, 2 otherwise.
int CT_iGetLightPathType(CT_Tool& t);
