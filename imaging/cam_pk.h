#pragma once
// The photo-kinetic scans and the bleach measurement: images before a laser event, the event
// (pulses at one spot or along a PK event list), and images after it that follow the
// recovery in groups of growing intervals.
#include <cstdint>

// "CAM_SCANPK": the general scan, over several cycles, with the camera buffer recycled when
// the images do not all fit. "CAM_FASTPK": a short single-spot scan with every image in its
// own slot (also run by "CAM_SCANPK" for PK modes 2 and 3).
int CAM_iScanPKCommand();
void CAM_vFastPKCommand();
// "CAM_MEASURE_BLEACH": how much one pulse bleaches the spot it bleaches most.
void CAM_iMeasureBleachCommand();

// The camera's exposure range applied to exp (exp as it is when the range cannot be read).
double CAM_dClampExposure(int cam, double exp);
// Frames the slots of "CAM_SCANPK" hold: whole post-event groups, in order, while they still
// fit the buffer, and at least the pre-event images (integer division by the frame size).
uint64_t CAM_uPKSlotCount(uint64_t frameBytes, uint64_t bufferBytes, int pre, const int* counts, int groups);
// The 0-based index of the client's 1-based laser number (the lowest int has none below it:
// -1, which the pulse refuses like any other invalid laser).
inline int CAM_iLaserIndex(int oneBased) { return oneBased > INT32_MIN ? oneBased - 1 : -1; }

// ---- the bleach measurement's arithmetic ----

// Centre of the 3 x 3 window of q (cols x rows, row by row) with the smallest mean, rows and
// columns 2..size-3 searched row by row: the first smallest wins. {-1, -1} for an image
// smaller than 5 x 5.
struct BleachSpot {
  int row, col;
};
BleachSpot CAM_sFindBleachSpot(const float* q, int cols, int rows);
// Mean of the 3 x 3 window of image centred on row, col (inside the image).
double CAM_dWindowMean(const float* image, int cols, int row, int col);
// The background (less the bias) and the bleached fraction from the window means before (a)
// and after the first (b1) and second (b2) pulse.
void CAM_vBleachFraction(double a, double b1, double b2, double bias, double* background, double* fraction);
