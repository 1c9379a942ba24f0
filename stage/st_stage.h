#pragma once

// Stage positions, limits and initialisation.
int ST_vUpdatePositions();
int ST_iInitializeStage();
int ST_iEnableLimitSwitches();
int ST_iRetractOnExit();
