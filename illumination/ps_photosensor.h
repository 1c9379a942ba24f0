#pragma once

// The photosensor.
extern int g_PhotosensorType;
extern int g_PhotosensorReadMethod;

// The light reading that goes out with the next image.
struct PhotosensorReading {
  double value = 1;
};
extern PhotosensorReading g_PhotosensorReading;

int PS_iOpen();
int PS_iClose();
// Triggering and reset of the IO-board photosensors (types 4 and 5); nothing for the others.
int PS_iEnableTriggers(int on);
int PS_iReset();
// Stores the reading after an exposure: the simulated type 100 a random 0..32767, any type
// without a sensor to read 1.
int PS_iReadInto(PhotosensorReading* reading);
