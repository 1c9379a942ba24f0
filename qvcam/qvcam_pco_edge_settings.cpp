// PCO edge driver: readout region, pixel rate, data format and compression, cooling,
// hardware signals and the camera features (noise filter, fan, power-down mode).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pco_edge.h"
#include "qvcam/qvcam_pco_edge_internal.h"

using namespace pcoedge;

namespace {

// Any non-zero verbosity turns on the extra prints in this file.
bool verbose() { return QVCamGetVerbose() != 0; }

}  // namespace

namespace pcoedge {

// Chooses the pixel bits and the image-format nibble from the camera model, speed and readout
// width, then programs the format and the compression. Example: a camera not flagged gbEdge42, at
// speed 2 with mx = 2560, is compressed (12 bits, nibble 7). At mx = 1920 it is not, and gets the
// descriptor's dynamic bits minus one with nibble 5. Returns 1 when either setting fails.
int iSetDataCompressionMode(int camera, QVCamInfo* info) {
  State& s = S();
  const bool edge42 = s.gbEdge42[camera - 1] != 0;
  // Only the edge 5.5 at its fast rate sends more than the link carries at 16 bits.
  const bool compressed = !edge42 && info->speed == 2 && info->mx > 1920;
  // info->bits is written before any hardware call, so it holds the chosen value even when the
  // programming below fails.
  info->bits = compressed ? 12 : s.descriptor[camera - 1].DynamicBits() - (edge42 ? 0 : 1);
  const uint16_t parameter = compressed ? 0x1512 : 0;
  const int nibble = compressed ? 7 : 5;
  // Stored before the attempt: SetSpeed compares it with the value saved before this call to
  // decide whether the grabber's line length must be set again.
  s.giFormatNibble = nibble;
  if (iSetPCOImageFormat(camera, nibble, s.giReadoutMode)) {
    vSay("iSetDataCompressionMode: Failed to set data format!\n");
    return 1;
  }
  if (Cam(camera).SetCompressionMode(parameter, 0)) {
    vSay("iSetDataCompressionMode: Failed to set compression mode!\n");
    return 1;
  }
  // A verbose print of the camera's table; the format and compression are set already.
  if (verbose()) (void)Cam(camera).PCO_GetLut();
  return 0;
}

// Programs the data format into camera and grabber, skipping the call when the same camera, nibble
// and mode were the last programmed. The format keeps the high byte of readoutMode and the low
// nibble of nibble: 0x100 with nibble 5 gives 0x105. Recording is stopped first and is not
// restarted here.
int iSetPCOImageFormat(int camera, int nibble, int readoutMode) {
  State& s = S();
  FormatCache& cache = s.formatCache;
  if (cache.camera == camera && cache.nibble == nibble && cache.readoutMode == readoutMode) return 0;
  s.gTransferParams.DataFormat = static_cast<uint32_t>((readoutMode & 0xFF00) | (nibble & 0xF));
  // The recording-state result is only reported; the transfer parameter is sent regardless.
  vReportPCOError("iSetPCOImageFormat", "PCO_SetRecordingState(0)", Cam(camera).PCO_SetRecordingState(0));
  const uint32_t camErr = Cam(camera).PCO_SetTransferParameter(&s.gTransferParams, sizeof s.gTransferParams);
  vReportPCOError("iSetPCOImageFormat", "camera.PCO_SetTransferParameter", camErr);
  const uint32_t fgErr = Grabber(camera).Set_DataFormat(static_cast<int>(s.gTransferParams.DataFormat));
  vReportPCOError("iSetPCOImageFormat", "grabber.Set_DataFormat", fgErr);
  if (camErr || fgErr) {
    // Unknown what the camera now sends: the next request must program it again.
    cache = FormatCache{};
    return 1;
  }
  // Cached only when both camera and grabber took the format.
  cache = FormatCache{camera, nibble, readoutMode};
  return 0;
}

// Sends one hardware-signal setting with recording stopped; a negative signal number does nothing
// and returns 0. Errors are only reported, so any camera with a record gets 0. Types 1 and 2 skip
// the timing call that every other type also receives.
int iSetHWSignals(int camera, int signal, int enable) {
  QVCamInfo* r = record(camera);
  if (!r) return 1;
  if (signal < 0) return 0;
  CPco_cl_com& cam = Cam(camera);
  vReportPCOError("iSetHWSignals", "PCO_SetRecordingState(0)", cam.PCO_SetRecordingState(0));
  const uint32_t err = cam.PCO_SetHWSignal(static_cast<uint16_t>(signal), static_cast<uint16_t>(enable), 1, 1, 0, 0);
  if (r->typeNum == 1 || r->typeNum == 2) {
    vReportPCOError("iSetHWSignals", "camera[iCamNum-1].PCO_SetHWSignal", err);
  } else {
    vReportPCOError("iSetHWSignals", "PCO_SetHWSignal", err);
    vReportPCOError("iSetHWSignals", "PCO_SetHWSignalTiming",
                    cam.PCO_SetHWSignalTiming(static_cast<uint16_t>(signal), 0, 2));
  }
  return 0;
}

}  // namespace pcoedge

// Sets up the readout window, binning and exposure for an nx x ny image. When the request equals
// the cached one (camera, sizes, skips, binning, ROI type and speed), the hardware window is left
// alone and only the exposure is set. Otherwise the camera window is computed, then the ROI,
// format and grabber size are programmed and recording is re-armed. The request is cached only
// after SetExp succeeds.
int PCOEdgeDriver::Config(int camera, void** buffer, int nx, int ny, int skipX, int skipY, int binX, int binY,
                          int roiType, float seconds) {
  State& s = S();
  QVCamInfo* rp = record(camera);
  if (!rp) return 1;
  QVCamInfo& r = *rp;
  // The buffer pointer is handed out before any check, so even a refused Config tells the caller
  // where images go.
  if (buffer) *buffer = s.gpCamBuffer.get();
  if (!s.gpCamBuffer) {
    fprintf(stderr, "Config: unable to obtain valid camera buffer pointer.\n");
    return 1;
  }
  if (!QVCamGeometryGiven("Config", nx, ny, binX, binY)) return 1;
  ConfigCache& cache = s.configCache;
  // The current speed is part of the key, so a SetSpeed call forces a new setup even for the same
  // geometry.
  const ConfigCache request{camera, nx, ny, skipX, skipY, binX, binY, roiType, r.speed};
  const bool same = cache.camera == request.camera && cache.nx == nx && cache.ny == ny && cache.skipX == skipX &&
                    cache.skipY == skipY && cache.binX == binX && cache.binY == binY && cache.roiType == roiType &&
                    cache.speed == request.speed;
  if (same) {
    if (verbose()) vSay("Config: ROI conditions unchanged - skipping setup.\n");
  } else {
    // Whatever happens below, the camera may no longer hold the cached region.
    cache = ConfigCache{};
    // Only warns: the record is set to the central type below whatever roiType asked.
    if (roiType >= 1)
      fprintf(stderr, "Config: ROI type %d not supported. Only central ROI type (%d) is allowed.\n", roiType, 0);
    if (binX > r.maxBinX || binY > r.maxBinY) {
      fprintf(stderr, "Config: invalid binning %dx%d (max is %dx%d)\n", binX, binY, r.maxBinX, r.maxBinY);
      return 1;
    }
    // A refused request leaves the record describing the image the camera still delivers.
    const int newNx = nx, newNy = ny, newBx = binX, newBy = binY;
    const int W = r.maxUsableCols, H = r.maxUsableRows;
    // In 64 bits: a huge size times the binning must not wrap into range.
    const int64_t wantX = static_cast<int64_t>(newNx) * newBx, wantY = static_cast<int64_t>(newNy) * newBy;
    if (wantX > W) {
      fprintf(stderr, "Config: too many cols (%lld requested, %d available)\n", static_cast<long long>(wantX), W);
      return 1;
    }
    if (wantY > H) {
      fprintf(stderr, "Config: too many rows (%lld requested, %d available)\n", static_cast<long long>(wantY), H);
      return 1;
    }
    // The unbinned pixels the image needs: nx = 512 at binning 2 needs 1024 columns.
    const int needX = static_cast<int>(wantX), needY = static_cast<int>(wantY);
    r.nx = newNx;
    r.ny = newNy;
    r.bx = newBx;
    r.by = newBy;
    r.roiType = 0;

    const PcoCameraDescriptor& d = s.descriptor[camera - 1];
    // The descriptor's ROI steps. A horizontal step below 1 becomes 1, and a step of 20 becomes
    // 40. Any other step that is not a multiple of 8 is kept after a warning. The vertical step is
    // raised to at least 1.
    int h = d.RoiStepHorz(), v = d.RoiStepVert();
    if (verbose()) vSay("ROI steps: hstep %d - vstep %d\n", h, v);
    if (h < 1) {
      fprintf(stderr, "QVCamConfig: unhandled hstep condition (%d)\n", h);
      h = 1;
    } else if (h % 8 != 0) {
      if (h == 20)
        h = 40;
      else
        fprintf(stderr, "QVCamConfig: unhandled hstep condition (%d)\n", h);
    }
    v = std::max(v, 1);

    // With giRoiMethod 0 the whole sensor is read, and the wanted image is cut out only in
    // software through the crop coordinates.
    int x1 = 1, y1 = 1, x2 = W, y2 = H;
    if (s.giRoiMethod != 0) {
      // Symmetric about the sensor centre, starting on a step boundary.
      x1 = h * ((W - needX) / (2 * h)) + 1;
      y1 = v * ((H - needY) / (2 * v)) + 1;
      x2 = W - x1 + 1;
      y2 = H - y1 + 1;
    }
    r.mx = x2 - x1 + 1;
    r.my = y2 - y1 + 1;
    // The crop is 0-based and half-open inside the mx x my readout, and centred in it: in the
    // example, roiX1 = (1040-1024)/2 = 8 and roiX2 = 1032.
    r.roiX1 = (r.mx - needX) / 2;
    r.roiX2 = r.roiX1 + needX;
    r.roiY1 = (r.my - needY) / 2;
    r.roiY2 = r.roiY1 + needY;
    if (verbose()) {
      vSay("Config: %5dx%5d/%5dx%5d, B: %2dx%2d, S: %d,%d, T: %d \n", r.mx, r.my, r.nx, r.ny, r.bx, r.by, r.sx,
             r.sy, r.roiType);
      vSay("Sensor coords: cols %d-%d, rows %d-%d\n", x1, x2, y1, y2);
      vSay("Crop coords: cols %d-%d, rows %d-%d\n", r.roiX1, r.roiX2, r.roiY1, r.roiY2);
    }

    CPco_cl_com& cam = Cam(camera);
    // Recording must be off for the ROI change. Each failure from here returns 1 with the cache
    // already emptied.
    uint32_t err = cam.PCO_SetRecordingState(0);
    if (err) {
      vReportPCOError("Config", "camera.PCO_SetRecordingState(0)", err);
      return 1;
    }
    err = cam.PCO_SetROI(static_cast<uint16_t>(x1), static_cast<uint16_t>(y1), static_cast<uint16_t>(x2),
                         static_cast<uint16_t>(y2));
    if (err) {
      vReportPCOError("Config", "camera.PCO_SetROI", err);
      return 1;
    }
    if (verbose()) {
      uint16_t gx1 = 0, gy1 = 0, gx2 = 0, gy2 = 0;
      err = cam.PCO_GetROI(&gx1, &gy1, &gx2, &gy2);
      if (err) {
        vReportPCOError("Config", "camera.PCO_GetROI", err);
        return 1;
      }
      vSay("Get Sensor coords: cols %d-%d, rows %d-%d\n", gx1, gx2, gy1, gy2);
    }
    // The compression choice depends on mx, so the format follows the new window.
    if (iSetDataCompressionMode(camera, &r)) {
      vSay("Config: Failed to set data format/compression!\n");
      return 1;
    }
    vReportPCOError("Open", "grabber.Set_Grabber_Size", Grabber(camera).Set_Grabber_Size(r.mx, r.my));
    // Not recording again, the camera would give no image of the new window: not cached, so
    // that the next Config sets it up again.
    if (iRearmCamera(camera, "Config") != 0) return 1;
  }
  // When the setup was skipped the cache already equals the request, so a failed SetExp leaves it
  // as it was.
  r.exposure = seconds;
  if (SetExp(camera, buffer, seconds, 0) != 0) return 1;
  cache = request;
  return 0;
}

// Selects the 1-based speed n from r.speeds, which holds rates in kHz. It stops recording, sets
// the pixel rate, recomputes the minimum exposure from the row time and sets the data format
// again, because compression depends on speed. The grabber is resized if the packing changed, and
// recording is re-armed. A refused rate gives 1, yet the rest still runs.
int PCOEdgeDriver::SetSpeed(int camera, int n) {
  State& s = S();
  QVCamInfo* rp = record(camera);
  if (!rp) return 1;
  QVCamInfo& r = *rp;
  if (n < 1 || n > r.numSpeeds) {
    fprintf(stderr, "SetSpeed: %d is an invalid speed number. Valid Range: 1-%d.\n", n, r.numSpeeds);
    return 1;
  }
  CPco_cl_com& cam = Cam(camera);
  if (verbose()) {
    uint32_t rate = 0;
    // A verbose print only: 0 when the camera did not say.
    (void)cam.PCO_GetPixelRate(&rate);
    vSay("SetSpeed: previous rate: %d\n", static_cast<int>(rate));
  }
  uint32_t err = cam.PCO_SetRecordingState(0);
  if (err) {
    vReportPCOError("SetSpeed", "camera.PCO_SetRecordingState(0)", err);
    return 1;
  }
  int result = 0;
  // Example: a table value of 100000 kHz is sent as 100000000 Hz; llround turns 99999999.9 from
  // rounding back into a whole rate.
  const double hz = r.speeds[n - 1] * 1000.0;
  // The speeds are the descriptor's whole-hertz rates in kHz: back to the same whole number.
  err = cam.PCO_SetPixelRate(static_cast<uint32_t>(std::llround(hz)));
  // Only a code with its top bit set counts as a refusal here; other non-zero returns pass.
  if (static_cast<int32_t>(err) < 0) {
    fprintf(stderr, "SetSpeed: error setting speed number %d (%0f Hz)\n", n, hz);
    vReportPCOError("SetSpeed", "PCO_SetPixelRate", err);
    result = 1;
  }
  // The speed is recorded even after a refusal, so the next Config's cache key sees it.
  r.speed = n;
  r.expMin = static_cast<float>(dRowTime(camera, r));
  // With timing method 2 the minimum is per row: the row time divided over the my rows of the
  // readout.
  if (s.giExpTimingMethod == 2 && r.my > 0) r.expMin /= static_cast<float>(r.my);
  const int packing = s.giFormatNibble;
  if (iSetDataCompressionMode(camera, &r)) {
    vSay("SetSpeed: Failed to set data format/compression!\n");
    return 1;
  }
  // The grabber's line length in bytes follows the packing: it must be set again.
  if (packing != s.giFormatNibble && r.mx > 0 && r.my > 0)
    vReportPCOError("SetSpeed", "grabber.Set_Grabber_Size", Grabber(camera).Set_Grabber_Size(r.mx, r.my));
  if (iRearmCamera(camera, "SetSpeed") != 0) result = 1;
  return result;
}

// Stores and programs the readout mode, keeping the current nibble. Any mode below 5 becomes
// 0x100. A mode with a high byte other than 0x100-0x400 is sent after a warning. A mode of 5 or
// more with a zero high byte passes silently, and since the format keeps only the high byte, it
// then contributes nothing.
int PCOEdgeDriver::SetReadoutMode(int camera, int mode) {
  State& s = S();
  if (camera < 1 || camera > numCams || !record(camera)) return 1;
  if (mode < 5) {
    mode = 0x100;
  } else if ((mode & 0xFF00) != 0 && mode != 0x100 && mode != 0x200 && mode != 0x300 && mode != 0x400) {
    fprintf(stderr, "SetReadoutMode: %d may be an invalid PCO readout mode. Trying anyway...\n", mode);
  }
  s.giReadoutMode = mode;
  return iSetPCOImageFormat(camera, s.giFormatNibble, mode);
}

// Accepts only set points within the record's range, limits included. The cast truncates toward
// zero, so -4.7 is sent as -4 while tempSetPoint keeps -4.7.
int PCOEdgeDriver::SetTemp(int camera, float t) {
  QVCamInfo* r = record(camera);
  if (!r) return 1;
  if (t < r->tempMin || t > r->tempMax) {
    fprintf(stderr, "SetTemp: requested temp %.2f out of range (min %.2f, max %.2f).\n", t, r->tempMin, r->tempMax);
    return 1;
  }
  const uint32_t err = Cam(camera).PCO_SetCoolingSetpointTemperature(static_cast<int16_t>(t));
  if (err) {
    fprintf(stderr, "SetTemp: error setting temperature to %f\n", t);
    vReportPCOError("SetTemp", "PCO_SetCoolingSetpointTemperature", err);
    return 1;
  }
  r->tempSetPoint = t;
  return 0;
}

// The sensor reports tenths of a degree: 235 gives 23.5. When the query fails, the stored set
// point is returned instead, along with 1.
int PCOEdgeDriver::GetTemp(int camera, float* t) {
  QVCamInfo* r = record(camera);
  if (!r) return 1;
  int16_t sensor = 0;
  const uint32_t err = Cam(camera).PCO_GetTemperature(&sensor, nullptr, nullptr);
  if (err) {
    vReportPCOError("GetTemp", "PCO_GetTemperature", err);
    if (t) *t = r->tempSetPoint;
    return 1;
  }
  if (t) *t = static_cast<float>(sensor * 0.1);
  return 0;
}

// Sets the noise filter with recording stopped, then reads it back. The result is that of the set
// and the read-back, unless re-arming fails, which gives 1.
int PCOEdgeDriver::SetNoiseFilterMode(int camera, int mode) {
  if (!record(camera)) return 1;
  if (mode != 0 && mode != 1) {
    vSay("Invalid noise filter correction mode entry!\n");
    return 1;
  }
  CPco_cl_com& cam = Cam(camera);
  uint32_t err = cam.PCO_SetRecordingState(0);
  if (err) {
    vReportPCOError("SetNoiseFilterMode", "camera.PCO_SetRecordingState(0)", err);
    return 1;
  }
  int result;
  err = cam.PCO_SetNoiseFilterMode(mode);
  if (err) {
    vReportPCOError("SetNoiseFilterMode", "PCO_SetNoiseFilterMode()", err);
    result = 1;
  } else {
    // The read-back prints the mode the camera now holds and gives 0, or 1 when the query fails.
    result = GetNoiseFilterMode(camera);
  }
  if (iRearmCamera(camera, "SetNoiseFilterMode")) {
    vSay("SetNoiseFilterMode: Failed to re-enable camera!\n");
    return 1;
  }
  return result;
}

int PCOEdgeDriver::GetNoiseFilterMode(int camera) {
  if (!record(camera)) return 1;
  uint16_t mode = 0;
  const uint32_t err = Cam(camera).PCO_GetNoiseFilterMode(&mode);
  if (err) {
    vReportPCOError("GetNoiseFilterMode", "PCO_GetNoiseFilterMode()", err);
    return 1;
  }
  vSay("Current noise filter correction mode: %d\n", mode);
  return 0;
}

int PCOEdgeDriver::SetFan(int camera, int mode, int value) {
  if (!record(camera)) return 1;
  int bad = 0;
  // Both inputs are checked before returning, so a call with two bad values prints both messages.
  if (mode != 0 && mode != 1) {
    vSay("Invalid fan mode entry!\n");
    bad = 1;
  }
  if (value < 0 || value > 100) {
    vSay("Invalid fan value entry!\n");
    bad = 1;
  }
  if (bad) return 1;
  const uint32_t err = Cam(camera).PCO_SetFan(static_cast<uint16_t>(mode), static_cast<uint16_t>(value));
  if (err) {
    vReportPCOError("SetFan", "PCO_SetFan()", err);
    return 1;
  }
  // Reports the fan state the camera now holds; its result is this call's result.
  return GetFanStatus(camera);
}

int PCOEdgeDriver::GetFanStatus(int camera) {
  if (!record(camera)) return 1;
  uint16_t mode = 0, value = 0;
  const uint32_t err = Cam(camera).PCO_GetFanStatus(&mode, &value);
  if (err) {
    vReportPCOError("GetFanStatus", "PCO_GetFanStatus()", err);
    return 1;
  }
  vSay("Current fan mode: %s  value: %d\n", mode == 0 ? "AUTO" : "USER", value);
  return 0;
}

// Mode must be 0 or 1. It is set with recording stopped, and recording is re-armed after.
int PCOEdgeDriver::SetPowerDownMode(int camera, int mode) {
  if (!record(camera)) return 1;
  if (mode != 0 && mode != 1) {
    vSay("Invalid power down mode entry!\n");
    return 1;
  }
  CPco_cl_com& cam = Cam(camera);
  uint32_t err = cam.PCO_SetRecordingState(0);
  if (err) {
    vReportPCOError("SetPowerDownMode", "camera.PCO_SetRecordingState(0)", err);
    return 1;
  }
  err = cam.PCO_SetPowerDownMode(static_cast<uint16_t>(mode));
  if (err) {
    vReportPCOError("SetPowerDownMode", "PCO_SetPowerDownMode()", err);
    return 1;
  }
  if (iRearmCamera(camera, "SetPowerDownMode")) {
    vSay("SetPowerDownMode: Failed to re-enable camera!\n");
    return 1;
  }
  return 0;
}

int PCOEdgeDriver::GetPowerDownMode(int camera) {
  if (!record(camera)) return 1;
  uint16_t mode = 0;
  const uint32_t err = Cam(camera).PCO_GetPowerDownMode(&mode);
  if (err) {
    vReportPCOError("GetPowerDownMode", "PCO_GetPowerDownMode()", err);
    return 1;
  }
  vSay("Current power down mode: %d\n", mode);
  return 0;
}
