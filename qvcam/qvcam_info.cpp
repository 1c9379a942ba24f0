/*
 * Builds and queries the QVCamInfo record of each camera. QVCamSetupCCDCoords picks one of three
 * axis builders by readout window type and works both axes out in 64-bit values. It checks both
 * axes with axisFits and only then writes every geometry field, so a refused request leaves the
 * record as it was. QVCamConvertCoords maps between sensor positions and binned image indices
 * using those stored fields. The by-number functions resolve the global camera number through
 * withRecord and hand back a fixed fallback result when the number is bad.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qvcam/qvcam.h"

namespace {

// The record of a global camera (bad numbers reported under the caller's name), or the
// given result when there is none.
template <typename Get>
int withRecord(int camera, const char* label, int bad, Get get) {
  // When QVCamCheckCamNum rejects the number, get is never called and the caller's fallback comes
  // back instead. For the plain getters below that fallback is 1, so a bad camera number looks the
  // same as a real value of 1.
  QVCamInfo* info = nullptr;
  if (QVCamCheckCamNum(camera, &info, label) != 0) return bad;
  return get(*info);
}

void printGeometry(const QVCamInfo& r) {
  printf("QVCam: ROI =(%d,%d) (%d,%d), Type=%d\n", r.roiX1, r.roiY1, r.roiX2, r.roiY2, r.roiType);
  printf(" xc ,yc =%5d,%5d/ nx ,ny =%5d,%5d/ nx0,ny0=%5d,%5d/ mx ,my =%5d,%5d/ bx ,by =%d,%d/ sx ,sy =%d,%d/"
         " ox ,oy =%d,%d/\n",
         r.xc, r.yc, r.nx, r.ny, r.nx0, r.ny0, r.mx, r.my, r.bx, r.by, r.sx, r.sy, r.ox, r.oy);
}

// One axis of a readout window, computed wide so that no request can overflow.
struct Axis {
  // skip and skipBinned are the skip in sensor and binned pixels, size is the readout length in
  // sensor pixels, and first and last are its inclusive 1-based sensor bounds.
  int64_t skip, skipBinned, size, first, last, centre;
};

// The skip is rounded down to whole bins and the window starts at the sensor's first pixel.
// Example: n=100, bin=2, skip=5 gives skipBinned 2, skip 4, size 2*(100+2)=204, first 1, last 204,
// centre 102.
Axis axisSkipBased(int64_t n, int64_t bin, int64_t skip) {
  Axis a{};
  a.skipBinned = skip / bin;
  a.skip = bin * a.skipBinned;
  a.first = 1;
  a.size = bin * (n + a.skipBinned);
  a.last = a.size;
  a.centre = a.size / 2;
  return a;
}

// The window starts skip pixels before the origin and is clamped to pixel 1. Example: n=100,
// bin=2, skip=5, origin=10 gives skip 4, first 6, size 204, last 209. With origin 3 the first
// pixel would be -1 and becomes 1.
Axis axisConstOrigin(int64_t n, int64_t bin, int64_t skip, int64_t origin) {
  Axis a{};
  a.skipBinned = skip / bin;
  a.skip = skip - skip % bin;
  a.first = origin - a.skip;
  if (a.first < 1) a.first = 1;
  a.size = n * bin + a.skip;
  a.centre = a.size / 2;
  a.last = a.first + a.size - 1;
  return a;
}

// Any positive skip smaller than one bin still counts as one binned pixel. Example: sensor 2048,
// n=100, bin=2, skip=1 gives skipBinned 1, skip 2, size 202, first 1024-101+1=924, last 1125,
// centre 1025.
Axis axisCentral(int64_t n, int64_t bin, int64_t skip, int64_t sensor) {
  Axis a{};
  a.centre = sensor / 2 + 1;
  a.skipBinned = skip / bin;
  if (skip > 0 && a.skipBinned == 0) a.skipBinned = 1;
  a.skip = bin * a.skipBinned;
  a.size = bin * n + bin * a.skipBinned;
  a.first = sensor / 2 - a.size / 2 + 1;
  a.last = a.first + a.size - 1;
  return a;
}

// The window must lie on the sensor, and the image must start inside the readout.
bool axisFits(const Axis& a, int64_t n, int64_t sensor) {
  // A negative skip shows up as a negative skipBinned and is refused here, as is any window that
  // starts or ends off the sensor.
  return n >= 1 && a.skipBinned >= 0 && a.first >= 1 && a.first <= sensor && a.last >= a.first &&
         a.last <= sensor;
}

}  // namespace

// Zeroes the whole record, then gives it one speed, one gain of factor 1, 1x1 binning and a
// one-pixel image and sensor. Only a null record returns 1.
int iInitCamInfo(QVCamInfo* info) {
  if (!info) return 1;
  *info = QVCamInfo{};
  snprintf(info->typeName, sizeof info->typeName, "Unknown");
  snprintf(info->ccdName, sizeof info->ccdName, "Unknown");
  info->architecture = 1;
  info->nx = info->ny = 1;
  info->mx = info->my = 1;
  info->maxCols = info->maxRows = 1;
  info->maxUsableCols = info->maxUsableRows = 1;
  info->nomCols = info->nomRows = 1;
  info->roiType = QVCAM_ROI_SKIP;
  info->bx = info->by = 1;
  info->maxBin = info->maxBinX = info->maxBinY = 1;
  info->binMethod[0] = 0;
  info->binMethod[1] = 2;
  info->binMethod[2] = 2;
  info->speed = 1;
  info->numSpeeds = 1;
  info->speeds[0] = 1000;
  info->maxGainValue = 1;
  info->numGains = 1;
  info->gain = 1;
  info->gains[0] = 1.0f;
  info->emGainMax = 100;
  info->exposure = 0.1f;
  info->expMin = 0.001f;
  info->expMax = 10;
  info->pixelSizeX = info->pixelSizeY = 1.0f;
  info->bits = 12;
  info->bytesPerPixel = 2;
  info->readNoise = 10.0f;
  info->electronsPerCount = 10.0f;
  info->wellDepth = 10000;
  info->darkCurrent = 1.0f;
  return 0;
}

bool QVCamGeometryGiven(const char* label, int nx, int ny, int bx, int by) {
  if (nx >= 1 && ny >= 1 && bx >= 1 && by >= 1) return true;
  fprintf(stderr, "%s: invalid image size %dx%d or binning %dx%d.\n", label, nx, ny, bx, by);
  return false;
}

int QVCamSetupCCDCoords(QVCamInfo& info, int nx, int ny, int bx, int by, int sx, int sy, int roiType) {
  // This is checked before anything else, so only bx and by are changed, both to 1, and no window
  // is computed.
  if (bx < 1 || by < 1) {
    fprintf(stderr, "QVCamSetupCCDCoords: bin size must be greater than 0.\n");
    info.bx = info.by = 1;
    return 1;
  }
  Axis x, y;
  // The window is chosen once here and applied to both axes, each against its own sensor
  // dimension.
  if (roiType == QVCAM_ROI_SKIP) {
    x = axisSkipBased(nx, bx, sx);
    y = axisSkipBased(ny, by, sy);
  } else if (roiType == QVCAM_ROI_CONST_ORIGIN) {
    x = axisConstOrigin(nx, bx, sx, info.ox);
    y = axisConstOrigin(ny, by, sy, info.oy);
  } else {
    // An unknown type is reported and replaced, and the record then stores QVCAM_ROI_CENTRAL, not
    // the type that was asked for.
    if (roiType != QVCAM_ROI_CENTRAL) {
      fprintf(stderr, "QVCamSetupCCDCoords: invalid CCD ROI type (%d). Using CENTRAL_CCD_ROI.\n", roiType);
      roiType = QVCAM_ROI_CENTRAL;
    }
    x = axisCentral(nx, bx, sx, info.maxCols);
    y = axisCentral(ny, by, sy, info.maxRows);
  }
  // Nothing of the record changes unless the whole window fits.
  if (!axisFits(x, nx, info.maxCols) || !axisFits(y, ny, info.maxRows)) {
    fprintf(stderr, "QVCamSetupCCDCoords: inappropriate combination of image size and binning.\n");
    return QVCAM_ERR_GEOMETRY;
  }
  // Every value below lies within the sensor, so it fits an int.
  info.nx = nx;
  info.ny = ny;
  info.bx = bx;
  info.by = by;
  info.sx = static_cast<int>(x.skip);
  info.sxb = static_cast<int>(x.skipBinned);
  info.sy = static_cast<int>(y.skip);
  info.syb = static_cast<int>(y.skipBinned);
  info.roiX1 = static_cast<int>(x.first);
  info.roiX2 = static_cast<int>(x.last);
  info.roiY1 = static_cast<int>(y.first);
  info.roiY2 = static_cast<int>(y.last);
  info.mx = static_cast<int>(x.size);
  info.my = static_cast<int>(y.size);
  info.xc = static_cast<int>(x.centre);
  info.yc = static_cast<int>(y.centre);
  // nx0 and ny0 are the binned readout lengths: the binned skip plus the image, e.g. 2+100=102 in
  // the skip example.
  info.nx0 = info.sxb + nx;
  info.ny0 = ny + info.syb;
  info.roiType = roiType;
  if (QVCamGetVerbose()) printGeometry(info);
  return 0;
}

// Modes other than 0 and 1 return 0 before any pointer is checked. A null pointer or a binning
// below 1 returns 1 with nothing written.
int QVCamConvertCoords(const QVCamInfo& r, int* index, int xy[2], int mode) {
  if (mode != 0 && mode != 1) return 0;
  if (!index || !xy || r.bx < 1 || r.by < 1) return 1;
  if (mode == 1) {
    // Removes the window start and the skip, then divides by the bin. Example: roiX1=1, sx=4,
    // bx=2, x=10 gives column (10-1-4)/2=2. The index is column + nx*row.
    int64_t c = (static_cast<int64_t>(xy[0]) - r.roiX1 - r.sx) / r.bx;
    int64_t row = (static_cast<int64_t>(xy[1]) - r.roiY1 - r.sy) / r.by;
    if (c >= 0 && c < r.nx && row >= 0 && row < r.ny) {
      *index = static_cast<int>(c + static_cast<int64_t>(r.nx) * row);
      return 0;
    }
    *index = 0;
    return 1;
  }
  // This is the reverse mapping, and it yields the first sensor pixel of the bin. With the same
  // numbers, index 2 in row 0 gives x = 4 + 2*2 + 1 = 9, the start of the bin that covers pixels 9
  // and 10.
  int64_t i = *index;
  if (i >= 0 && i < static_cast<int64_t>(r.nx) * r.ny) {
    int64_t x = r.sx + (i % r.nx) * r.bx + r.roiX1;
    int64_t y = (i / r.nx) * r.by + r.roiY1 + r.sy;
    // The computed position is printed on standard output for every in-range index, before the
    // sensor check.
    printf("XY=%d,%d\n", static_cast<int>(x), static_cast<int>(y));
    if (x >= 1 && x <= r.maxCols && y >= 1 && y <= r.maxRows) {
      xy[0] = static_cast<int>(x);
      xy[1] = static_cast<int>(y);
      return 0;
    }
  }
  // Any failure, whether the index is out of range or the position is off the sensor, leaves xy at
  // (1,1) and returns 1.
  xy[0] = xy[1] = 1;
  return 1;
}

int QVCamSetupCCDCoords(int camera, int nx, int ny, int bx, int by, int sx, int sy, int roiType) {
  return withRecord(camera, "QVCamSetupCCDCoords", 1,
                    [&](QVCamInfo& r) { return QVCamSetupCCDCoords(r, nx, ny, bx, by, sx, sy, roiType); });
}

int QVCamConvertCoords(int camera, int* index, int xy[2], int mode) {
  return withRecord(camera, "QVCamConvertCoords", 1,
                    [&](QVCamInfo& r) { return QVCamConvertCoords(r, index, xy, mode); });
}

int QVCamSetConstOrigin(int camera, int x, int y) {
  return withRecord(camera, "QVCamSetConstOrigin", 1, [&](QVCamInfo& r) {
    // The origin must lie inside both the usable and the nominal sensor size. It is only stored
    // here and takes effect at the next setup with QVCAM_ROI_CONST_ORIGIN.
    if (x > 0 && x <= r.maxUsableCols && x <= r.nomCols && y > 0 && y <= r.maxUsableRows && y <= r.nomRows) {
      r.ox = x;
      r.oy = y;
      return 0;
    }
    fprintf(stderr, "QVCamSetConstOrigin: invalid origin.\n");
    return 1;
  });
}

int QVCamGetCamInfo(int camera, QVCamInfo* copy) {
  return withRecord(camera, "QVCamGetCamInfo", 1, [&](QVCamInfo& r) {
    if (!copy) {
      fprintf(stderr, "QVCamGetCamInfo: invalid pointer.\n");
      return 1;
    }
    // This is a byte copy of the whole record into the caller's struct.
    memcpy(copy, &r, sizeof r);
    return 0;
  });
}

int QVCamGetNX(int camera) {
  return withRecord(camera, "QVCamGetNX", 1, [](QVCamInfo& r) { return r.nx; });
}
int QVCamGetNY(int camera) {
  return withRecord(camera, "QVCamGetNY", 1, [](QVCamInfo& r) { return r.ny; });
}
int QVCamGetBinX(int camera) {
  return withRecord(camera, "QVCamGetBinX", 1, [](QVCamInfo& r) { return r.bx; });
}
int QVCamGetBinY(int camera) {
  return withRecord(camera, "QVCamGetBinY", 1, [](QVCamInfo& r) { return r.by; });
}
int QVCamGetCCDArchitecture(int camera) {
  return withRecord(camera, "QVCamGetCCDArchitecture", 1, [](QVCamInfo& r) { return r.architecture; });
}

int QVCamGetSizes(int camera, int* nx, int* ny, int* bx, int* by) {
  // Here a bad camera number gives QVCAM_ERR_CAMERA rather than 1, and null output pointers are
  // skipped.
  return withRecord(camera, "QVCamGetSizes", QVCAM_ERR_CAMERA, [&](QVCamInfo& r) {
    if (nx) *nx = r.nx;
    if (ny) *ny = r.ny;
    if (bx) *bx = r.bx;
    if (by) *by = r.by;
    return 0;
  });
}

int QVCamReportCamInfo(int camera, FILE* stream) {
  // Looks the record up with QVCamGetInfoPtr instead of withRecord. A missing record or a null
  // stream returns 1 before anything is printed.
  QVCamInfo* info = QVCamGetInfoPtr(camera);
  if (!info || !stream) return 1;
  const QVCamInfo& r = *info;
  fprintf(stream, "QV Camera %d\n", camera);
  fprintf(stream, "============\n");
  fprintf(stream, "Type:             %s\n", r.typeName);
  fprintf(stream, "CCD:              %s\n", r.ccdName);
  fprintf(stream, "CCD Cols (nom):   %d\n", r.nomCols);
  fprintf(stream, "CCD Rows (nom):   %d\n", r.nomRows);
  fprintf(stream, "Max Cols:         %d\n", r.maxCols);
  fprintf(stream, "Max Rows:         %d\n", r.maxRows);
  fprintf(stream, "Max Usable Cols:  %d\n", r.maxUsableCols);
  fprintf(stream, "Max Usable Rows:  %d\n", r.maxUsableRows);
  fprintf(stream, "Max Bin X:        %d\n", r.maxBinX);
  fprintf(stream, "Max Bin Y:        %d\n", r.maxBinY);
  fprintf(stream, "ROI Type:         %d\n", r.roiType);
  fprintf(stream, "Speeds (KHz):     ");
  // The loop is capped at the array size, so a count larger than QVCAM_MAX_SPEEDS or
  // QVCAM_MAX_GAINS never reads past the table.
  for (int i = 0; i < r.numSpeeds && i < QVCAM_MAX_SPEEDS; ++i) fprintf(stream, "%.3f ", r.speeds[i]);
  fprintf(stream, "\n");
  fprintf(stream, "Gains:            ");
  for (int i = 0; i < r.numGains && i < QVCAM_MAX_GAINS; ++i) fprintf(stream, "%.2f ", r.gains[i]);
  fprintf(stream, "\n");
  fprintf(stream, "Temp Adjustable:  %s\n", r.tempAdjustable ? "yes" : "no");
  fprintf(stream, "Temp Range:       %.2f -> %.2f C\n", r.tempMin, r.tempMax);
  fprintf(stream, "Exp  Range:       %.3f -> %.3f secs\n", r.expMin, r.expMax);
  fprintf(stream, "Pixel Size:       %.1f x %.1f um\n", r.pixelSizeX, r.pixelSizeY);
  fprintf(stream, "Bits per Pixel:   %d (%d bytes)\n", r.bits, r.bytesPerPixel);
  fprintf(stream, "Well Depth:       %.0f e-\n", r.wellDepth);
  return 0;
}
