#pragma once
// The mirror turret: its type, and the mirror units written from a catalogue searched by
// part number.
#include <string>
#include <vector>

#include "configtool/qvc_tool.h"

// One mirror unit of the catalogue. The bands are wavelength ranges ("400-440"), joined by
// ":".
struct CT_MirrorUnit {
  const char* name;        // its dye combination
  const char* partNumber;  // 13 characters
  const char* reflectionBands;
  const char* transmissionBands;
};

// The mirror units the tool knows (qvc_mirror_catalogue.cpp).
extern const std::vector<CT_MirrorUnit> CT_kMirrorCatalogue;

// The unit of that part number (compared without regard to case), or nullptr.
const CT_MirrorUnit* CT_pFindMirrorUnit(const std::vector<CT_MirrorUnit>& catalogue, const std::string& partNumber);

// The value of a "Mirror%d" key: the mirror's index from 0, then the unit's name, part
// number, reflection and transmission bands in columns.
std::string CT_sMirrorLine(int index, const CT_MirrorUnit& unit);

// The stored turret type: 1 Olympus control unit, 2 motor, 0 not motorised (mirrors
// listed), 3 no mirror information.
int CT_iGetMirrorTurretType(CT_Tool& t);

// The dialog with another catalogue (the sequence's step uses CT_kMirrorCatalogue).
int CT_iConfigureMirrorTurret(CT_Tool& t, const std::vector<CT_MirrorUnit>& catalogue);
