#include "stage/st_stage.h"

int ST_vUpdatePositions() { return 0; }
int ST_iInitializeStage() { return 0; }
int ST_iEnableLimitSwitches() { return 0; }
int ST_iRetractOnExit() { return 0; }
