#pragma once

// The mirror turret.
int MT_iReadConfig();
int MT_iInitialize();
int MT_iClose();
int MT_iGetPosition();
