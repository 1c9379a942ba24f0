#include "illumination/ps_photosensor.h"

#include <random>

int g_PhotosensorType = 0;
int g_PhotosensorReadMethod = 0;
PhotosensorReading g_PhotosensorReading;

int PS_iOpen() { return 0; }
int PS_iClose() { return 0; }
int PS_iEnableTriggers(int) { return 0; }
int PS_iReset() { return 0; }

// No IO-board photosensor is driven yet: the board types read like a sensor without one.
int PS_iReadInto(PhotosensorReading* reading) {
  if (!reading) return 0;
  if (g_PhotosensorType == 100) {
    static std::minstd_rand generator(std::random_device{}());
    reading->value = static_cast<double>(generator() % 32768);
  } else {
    reading->value = 1;
  }
  return 0;
}
