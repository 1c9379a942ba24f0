#pragma once

// The fluorescence-illumination motors.
int FI_iReadConfig();
int FI_iInitialize();
