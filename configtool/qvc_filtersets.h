#pragma once
// Writers of the filter tables: one per set of the built-in catalogue and wheel (excitation
// "Ex", emission "Em", eyepiece "Ep"), each writing one set into the named section (the
// wheel's own section for its main set, an extra-set section otherwise), and the
// neutral-density table. The multiplex writers are given the number of their first extra
// set and write that set and the next. They return 0.
#include <string>

#include "configtool/qvc_tool.h"

// Sections of the extra sets: "Extra Excitation Filter Set 1" and so on.
std::string CT_sExtraExSet(int number);
std::string CT_sExtraEmSet(int number);
std::string CT_sExtraEpSet(int number);

int CT_iWriteExArcLampSet(CT_Tool& t, const std::string& section);
int CT_iWriteExLiveWheelSet(CT_Tool& t, const std::string& section);
int CT_iWriteExLiveWheelExtraSets(CT_Tool& t, int firstSet);
// The light engine's fixed-cell set; its values follow the tool's solid-state light type.
int CT_iWriteExSsiFixedSet(CT_Tool& t, const std::string& section, bool mainSet);
int CT_iWriteExSsiLiveSet(CT_Tool& t, const std::string& section, bool mainSet, int lightType);
// Its values follow the tool's solid-state light type.
int CT_iWriteExAlexaSet(CT_Tool& t, const std::string& section);

int CT_iWriteEmArcLampSet(CT_Tool& t, const std::string& section);
int CT_iWriteEmLiveWheelSet(CT_Tool& t, const std::string& section);
int CT_iWriteEmLiveWheelExtraSets(CT_Tool& t, int firstSet);
// Its positions follow the tool's emission wheel type.
int CT_iWriteEmSsiFixedSet(CT_Tool& t, const std::string& section, bool mainSet, bool alexa);
int CT_iWriteEmSsiLiveSet(CT_Tool& t, const std::string& section, int emissionWheelType, bool highSpeed);
// Its positions follow the tool's emission wheel type.
int CT_iWriteEmAlexaSet(CT_Tool& t, const std::string& section, bool highSpeed);

// fixedName: the set is named "Fixed" (the multiplex layout).
int CT_iWriteEpArcLampSet(CT_Tool& t, const std::string& section, bool fixedName);
int CT_iWriteEpLiveWheelSet(CT_Tool& t, const std::string& section);
int CT_iWriteEpLiveWheelExtraSets(CT_Tool& t, int firstSet);
// Eyepiece motor type 14004 (the 7-position MIC sensor) has sets of its own.
int CT_iWriteEpSsiFixedSet(CT_Tool& t, const std::string& section, bool mainSet, int eyepieceMotorType);
int CT_iWriteEpSsiLiveSet(CT_Tool& t, const std::string& section, int eyepieceMotorType);
int CT_iWriteEpAlexaSet(CT_Tool& t, const std::string& section, int eyepieceMotorType);

// [Neutral Density Filter Wheel]: the arc lamp's or the light engine's optical densities,
// with the tool's neutral-density filter count.
int CT_iWriteNdFilterTable(CT_Tool& t, bool arcLamp);
