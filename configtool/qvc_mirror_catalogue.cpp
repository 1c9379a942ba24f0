// The catalogue of mirror units the tool finds by part number. No unit is listed yet:
// every part number is taken with default names and bands.
#include "configtool/qvc_mirrors.h"

const std::vector<CT_MirrorUnit> CT_kMirrorCatalogue = {};
