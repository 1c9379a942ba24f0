#pragma once

// The light engine.
int LCLE_iReadConfig();
int LCLE_iOpen();
int LCLE_iClose();
int LCLE_iResetComm();
