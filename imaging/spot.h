#pragma once
#include <array>
#include <cstdint>

// The numerical pieces of the gauge calibrations: bright-spot search, sub-spot boxes and
// estimators of rotation and scale between an expected and a measured point set. Plain
// functions on caller-owned arrays. Angles are radians, positive from the x axis towards y;
// point 0 is every set's reference point; only x and y take part.

struct GaugeScanSetup;
using GaugePoint = std::array<double, 3>;

// The brightest 4 x 4 block in columns x0..x1 and rows y0..y1 of the image (the region is cut
// to the image) and the intensity centroid about it within windowX x windowY pixels, of the
// pixels above half-way between the region's mean and its maximum. 0 with the centroid in *x,
// *y; 1 when there is no spot (a flat region, or one too small to sample), with x0, y0.
int iFindBrightestSpot(const uint16_t* image, int width, int height, int x0, int x1, int y0, int y1, int windowX,
                       int windowY, double* x, double* y);

// Places the search box of every sub-spot of the setup about its nominal centre turned by the
// setup's rotation about sub-spot A, of the setup's window size, then clamps the boxes.
void vPredictSubSpotROIs(const double* centreX, const double* centreY, int width, int height, double umPerPixelX,
                         double umPerPixelY, double* left, double* right, double* top, double* bottom,
                         const GaugeScanSetup* setup);
// Keeps count boxes inside the image (0.001 .. width - 1.001 and height - 1.001): 0 when none
// had to change, else the 1-based number of the last one that did (logged with its letter).
int iClampSubSpotROI(double* left, double* right, double* top, double* bottom, int width, int height, int count);

// Rotation of the measured step displacements against the expected ones, over stepping lists
// made of runs (an origin, then stepsX - 1 points along X; an origin, stepsY - 1 along Y; ...).
// A run that does not start at the previous origin (within tolerance) is logged and gives 0.
int iEstimateStepRotation(const GaugePoint* expected, const GaugePoint* measured, int stepsX, int stepsY, int count,
                          double* rotation, double tolerance);
// Iterative fit of rotation and X and Y scale of measured against expected (0, 1, 1 with fewer
// than 3 points; a scale of 0.25 or below is given as 1).
int iFitRotationScale(const GaugePoint* expected, const GaugePoint* measured, int count, double* rotation,
                      double* scaleX, double* scaleY);
// One-pass estimate of the rotation and scales that turn b's displacements into a's; nothing
// is written with fewer than 2 points.
int iEstimateRotation(const GaugePoint* a, const GaugePoint* b, int count, double* rotation, double* scaleX,
                      double* scaleY);
// Turns the points about point 0 by angle and scales them by 1/scaleX and 1/scaleY (a zero
// scale stays 0); z is untouched.
void vRotateScalePoints(GaugePoint* points, int count, double angle, double scaleX, double scaleY);
