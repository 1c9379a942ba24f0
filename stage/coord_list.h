#pragma once
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// A list of stage points of the gauge calibration: where the stage was expected, or where the
// camera measured it. Two lists with the same point numbering are compared point by point;
// only the points flagged in both take part. The calibration owns and fills the lists
// (imaging/coord_list.h); the best fit only reads them.
struct CoordList {
  std::string name;       // title, e.g. "Gauge Slide Coordinates (no conversion)"
  std::string shortName;  // e.g. "slide_no_conv"
  std::string label;      // "Expected" or "Measured"
  int capacity = 0;       // points the arrays hold
  int count = 0;          // points stored
  int active = 0;         // points that passed the outlier rejection
  int discarded = 0;      // points rejected as outliers
  std::vector<int> ids;   // the measured spot; equal ids tie points of different lists together
  std::vector<int> flags;                     // nonzero: the point takes part
  std::vector<std::array<double, 3>> points;  // x, y, z in micrometres
  std::vector<double> values;                 // a measured point's tolerance in micrometres
  // The coordinate file the list writes its table to: shared by every list of one calibration
  // and closed when the last of them lets go of it.
  std::shared_ptr<FILE> file;
  std::string fileName;
};

// Fits conversion `type` (1 scales, 2 rotation, skew, scales and offsets, 3 type 2 plus the X
// and Y ripple) that maps list2's points onto list1's and stores it in slot. 0 with the fitted
// slot and the residual (merit per point); 1 (slot untouched) with fewer than 51 points flagged
// in both lists, no memory, or a fit whose distances are not finite.
[[nodiscard]] int TM_iBestFitTransform(int slot, int type, const CoordList* list1, const CoordList* list2, double* residual);
