#pragma once

// The stage calibrations with a gauge slide (a square grid of bright spots 500 um apart):
// "CAM_SCANGAUGE" refits coordinate conversion 1 from stepping measurements, "CAM_SCANROT"
// reports the camera's rotation against the stage while the operator turns the camera.

constexpr int GAUGE_MAX_SUBSPOTS = 16;

// The geometry and running estimates of one gauge scan; made by the handler, changed by the
// scan and its analysis.
struct GaugeScanSetup {
  int gaugeType = 1;  // 0 a single spot, 1 the spot grid
  double pitchX = 500, pitchY = 500;  // um between neighbouring spots
  double windowX = 100, windowY = 100;  // search window, um
  int windowPixelsX = 0, windowPixelsY = 0;
  double firstCentreX = 0, firstCentreY = 0;  // sub-spot A, pixels
  int spotColumns = 0, spotRows = 0;  // spots to scan
  int stepsX = 0, stepsY = 0;         // steps per run along X and Y
  double spacingX = 0, spacingY = 0;  // um between scanned spots
  double stepSizeX = 0, stepSizeY = 0;  // um
  int subColumns = 1, subRows = 1, subCount = 1;
  double subCentreX[GAUGE_MAX_SUBSPOTS] = {};  // nominal centres, pixels
  double subCentreY[GAUGE_MAX_SUBSPOTS] = {};
  double subOffsetX[GAUGE_MAX_SUBSPOTS] = {};  // nominal offsets from A, um
  double subOffsetY[GAUGE_MAX_SUBSPOTS] = {};
  double rotation = 0;  // radians
  double scaleX = 1, scaleY = 1;
  double slideScaleX = 1, slideScaleY = 1;  // of the slide fit
  double subScaleX = 1, subScaleY = 1;      // of the sub-spot fit
  double tolerance = 0.01;  // um
};

// Fills the geometry for an image of width x height binned pixels of pixelSize um each:
// windows, sub-spot A and its neighbours, the spots and steps of the scan type. An unknown
// gauge type is logged and leaves the geometry empty (sub-spot A at 0, 0).
void vInitGaugeScanSetup(GaugeScanSetup* setup, int gaugeType, int scanType, int width, int height,
                         double pixelSize);

// The scan: the camera configured for width x height at binX x binY; fits conversion
// `conversion` with transform type `transformType` and, with save, writes it to the INI file.
// Scan type 1000 is the self-test of the analysis, 0 the repeated analysis of the stored
// coordinate file, any other the scan of the gauge type's table. The stage returns to where it
// was. Returns 0, 1 when the stage refused a move of the scan, 2 when the camera gave no image
// (either ends the scan without analysis: nothing is fitted, saved or written), 3 when the
// fitted conversion could not be written to the INI file (the conversion is then left as it was
// before the scan, in memory as in the file).
[[nodiscard]] int CAM_iScanGauge(int camera, int width, int height, int binX, int binY, int conversion, int transformType,
                   int save, int scanType, GaugeScanSetup* setup);

// The pixel size of the current objective in um at binning 1, from the lens changer; false
// (with the message logged) when the lens changer holds no usable value.
[[nodiscard]] bool CAM_bGetPixelSize(double* pixelSize);

// Command handlers.
void CAM_iScanGaugeCommand();
void CAM_iScanRotationCommand();
