#pragma once
#include <cstdio>

// What one open camera is and how it is currently read out. Sensor coordinates are
// 1-based columns (x) and rows (y) of unbinned pixels; binned image coordinates are
// 0-based.

constexpr int QVCAM_MAX_SPEEDS = 12;
constexpr int QVCAM_MAX_GAINS = 32;
constexpr int QVCAM_NAME_LEN = 64;

// Readout window types.
enum : int {
  QVCAM_ROI_CENTRAL = 0,       // centred on the sensor
  QVCAM_ROI_SKIP = 1,          // from the sensor's first pixel, after the skips
  QVCAM_ROI_CONST_ORIGIN = 2,  // from the constant origin (ox, oy)
};

// Result of a geometry that does not fit the sensor, and of a bad camera number in
// the getters that return their values through pointers.
constexpr int QVCAM_ERR_GEOMETRY = -400;
constexpr int QVCAM_ERR_CAMERA = -405;

struct QVCamInfo {
  int typeNum;
  char typeName[QVCAM_NAME_LEN];
  char ccdName[QVCAM_NAME_LEN];
  int architecture;
  int virtualCam;  // a second view of another camera, without a handle of its own
  int nx, ny;      // image after binning, as delivered
  int nx0, ny0;    // binned readout: sxb + nx, syb + ny
  int mx, my;      // readout window in sensor pixels
  int maxCols, maxRows;
  int maxUsableCols, maxUsableRows;
  int nomCols, nomRows;
  int sx;   // skip in x, sensor pixels (a multiple of bx)
  int sxb;  // skip in x, binned pixels
  int sy;
  int syb;
  int roiX1, roiY1, roiX2, roiY2;  // window on the sensor, inclusive
  int xc, yc;
  int ox, oy;  // constant origin of QVCAM_ROI_CONST_ORIGIN
  int roiType;
  int bx, by;
  int maxBin, maxBinX, maxBinY;
  int binMethod[3];
  int speed;  // 1-based
  int numSpeeds;
  double speeds[QVCAM_MAX_SPEEDS];  // kHz
  int maxGainValue;
  int numGains;
  int gain;  // 1-based
  float gains[QVCAM_MAX_GAINS];
  int emGainTable;
  float emGainMax;
  float temp;
  float tempSetPoint;
  int tempAdjustable;
  float tempMin, tempMax;
  float exposure;  // seconds
  float expMin, expMax;
  float openDelay, closeDelay;  // seconds
  float pixelSizeX, pixelSizeY;  // micrometres
  int bits;
  int bytesPerPixel;
  // -1 in any of these four: the camera did not report it.
  float readNoise;          // electrons
  float electronsPerCount;  // conversion gain
  float wellDepth;          // electrons
  float darkCurrent;        // electrons per pixel and second
};

// The defaults a driver starts from; 1 for a null record.
int iInitCamInfo(QVCamInfo* info);

// The image size and binning a driver's Config is given: true when all four are at least
// 1; otherwise false after "<label>: invalid image size %dx%d or binning %dx%d." on the
// error output. A value below 1 is refused, not read as "keep the previous one": the
// caller would then hold a geometry the camera does not deliver.
bool QVCamGeometryGiven(const char* label, int nx, int ny, int bx, int by);

// Readout geometry of a record: 0, 1 for a binning below 1 (the binning is reset to 1),
// QVCAM_ERR_GEOMETRY when the image does not fit the sensor (the record is untouched).
[[nodiscard]] int QVCamSetupCCDCoords(QVCamInfo& info, int nx, int ny, int bx, int by, int sx, int sy, int roiType);
// Mode 1: sensor (x, y) in xy to a pixel index of the binned image; mode 0: the index
// to sensor (x, y); other modes do nothing and return 0.
[[nodiscard]] int QVCamConvertCoords(const QVCamInfo& info, int* index, int xy[2], int mode);

// The same by global camera number.
[[nodiscard]] int QVCamSetupCCDCoords(int camera, int nx, int ny, int bx, int by, int sx, int sy, int roiType);
[[nodiscard]] int QVCamConvertCoords(int camera, int* index, int xy[2], int mode);
[[nodiscard]] int QVCamSetConstOrigin(int camera, int x, int y);

[[nodiscard]] int QVCamGetCamInfo(int camera, QVCamInfo* copy);
int QVCamGetNX(int camera);
int QVCamGetNY(int camera);
int QVCamGetBinX(int camera);
int QVCamGetBinY(int camera);
int QVCamGetCCDArchitecture(int camera);
[[nodiscard]] int QVCamGetSizes(int camera, int* nx, int* ny, int* bx, int* by);
int QVCamReportCamInfo(int camera, FILE* stream);
