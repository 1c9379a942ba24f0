#include "illumination/ps_photosensor.h"

int g_PhotosensorType = 0;
int g_PhotosensorReadMethod = 0;

int PS_iOpen() { return 0; }
int PS_iClose() { return 0; }
