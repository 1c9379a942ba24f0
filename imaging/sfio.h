#pragma once

// The focus-tracking board.
int SFIO_iOpen();
void SFIO_close();
void SFIO_idle(int on);
void SFIO_vMonitor();
