#pragma once

// The microscope IO controller front and its USB IO board.
int MIC_iReadConfig();
int MIC_iOpen();
void MIC_vClose();
int MIC_iCheckDeviceLost();
void QVIO_vSetLogLevel(int level);
