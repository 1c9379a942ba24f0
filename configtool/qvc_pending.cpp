// Dialogs that keep their place in the sequence but change nothing yet. Each moves to its
// own source file when it is built.
#include "configtool/qvc_dialogs.h"

int CT_iConfigureMirrorTurret(CT_Tool&) { return 0; }
