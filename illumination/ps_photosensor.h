#pragma once

// The photosensor.
extern int g_PhotosensorType;
extern int g_PhotosensorReadMethod;

int PS_iOpen();
int PS_iClose();
