// PCO edge driver: module state, open and close, version, error report and the simple
// operations. Settings are in qvcam_pco_edge_settings.cpp, exposure control in
// qvcam_pco_edge_exposure.cpp, the image read in qvcam_pco_edge_read.cpp and the driver's
// files in qvcam_pco_edge_files.cpp.
#include "qvcam/qvcam_pco_edge.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "illumination/pcidio.h"
#include "qvcam/pco.edge/pco_err.h"
#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pco_edge_internal.h"

namespace pcoedge {

namespace {

// Wraps the card's trigger result into an OpStatus. This is the default trigger in every fresh
// State.
OpStatus cardTrigger(int milliseconds) { return {PCIDIO_Trigger(milliseconds)}; }

// Every fresh State is built here, both at first use and on each vResetState, with the card
// trigger installed.
State startState() {
  State s;
  s.dio.Trigger = &cardTrigger;
  return s;
}

bool verbose() { return QVCamGetVerbose() != 0; }

}  // namespace

// The object is allocated once and never deleted, so the reference stays valid even for code that
// runs during static destruction.
Devices& D() {
  static Devices* devices = new Devices;
  return *devices;
}

// A function-local static built on the first call. Every pcoedge function shares this one State.
State& S() {
  static State state = startState();
  return state;
}

// Everything goes back to startState except the DIO operations and the owner. Those are kept
// because they are set from outside, by PCOEdgeSetDioOps and Open, and a reset must not drop them.
void vResetState() {
  const PcoEdgeDioOps dio = S().dio;
  const QVCamDriver* owner = S().owner;
  S() = startState();
  S().dio = dio;
  S().owner = owner;
}

bool validCamera(int camera) { return camera >= 1 && camera <= kCameras; }

// Returns null unless the number is in range and a driver owns the state. Open sets the owner and
// the destructor clears it.
QVCamInfo* record(int camera) {
  return validCamera(camera) && S().owner ? S().owner->GetCamInfo(camera) : nullptr;
}

// Returns 0 for a bad camera or speed index, or for a pixel rate that is not positive. The clock
// count divided by the rate in kHz gives milliseconds, and dividing by 1000 gives seconds.
double dRowTime(int camera, const QVCamInfo& r) {
  if (!validCamera(camera) || r.speed < 1 || r.speed > r.numSpeeds || !(r.speeds[r.speed - 1] > 0)) return 0.0;
  // The camera models have clock counts for two pixel rates; faster numbers use the last.
  const int clocks = S().giClocksPerRow[camera - 1][std::min(r.speed, 2) - 1];
  return clocks / r.speeds[r.speed - 1] / 1000.0;
}

uint32_t dwMicroseconds(double seconds) {
  // Zero, negative and NaN inputs all give 0, since NaN also fails the test.
  if (!(seconds > 0)) return 0;
  double us = seconds * 1e6;
  // Exposures come as floats: 0.01f is 9999.9998 us, meant as 10000.
  us += us * 1.2e-7;
  // Anything beyond the 32-bit range is capped at 0xFFFFFFFF instead of overflowing the cast.
  return us >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

void vSay(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// A zero code prints nothing. Otherwise the code is split into the error, warning and error flag
// bits, the device and layer codes and the 12-bit error number, followed by the library's text for
// it and hints for the no-camera and no-driver codes.
void vReportPCOError(const char* label, const char* call, uint32_t code) {
  if (code == 0) return;
  fprintf(stderr, "===============================================================\n");
  fprintf(stderr, "%s->%s->0x%08x\n", label ? label : "", call ? call : "", code);
  fprintf(stderr, "Error    = %d\n", static_cast<int>((code >> 31) & 1));
  fprintf(stderr, "Warning  = %d\n", static_cast<int>((code >> 30) & 1));
  fprintf(stderr, "Err Flag = %d\n", static_cast<int>((code >> 29) & 1));
  fprintf(stderr, "Dev Code = %d\n", static_cast<int>((code >> 16) & 0xFF));
  fprintf(stderr, "Lyr Code = %d\n", static_cast<int>((code >> 12) & 0xF));
  fprintf(stderr, "Err Code = %d\n", static_cast<int>(code & 0xFFF));
  char text[128] = {};
  vGetPCOErrorText(code, text, sizeof text);
  fprintf(stderr, "PCO Error= \"%s\"\n", text);
  if (code == PCO_ERR_NO_CAMERA) fprintf(stderr, "Is the camera power on?\n");
  if (code == PCO_ERR_NO_DRIVER) {
    fprintf(stderr, "Known causes of camera initialization error %d:\n", static_cast<int32_t>(code));
    fprintf(stderr, "1. the user is not part of the \"video\" group.\n");
    fprintf(stderr, "   To fix, use \"# usermod -a -G video USERNAME\"\n");
    fprintf(stderr, "2. the env var \"SISODIR5\" is not defined or points to the wrong location.\n");
    fprintf(stderr, "   The typical location is \"/opt/siso\"\n");
  }
  fflush(stderr);
}

// All three steps always run, even after a failure: stop recording, arm, start recording. Each
// error is reported, and the result is 1 if any step failed.
int iRearmCamera(int camera, const char* label) {
  CPco_cl_com& cam = Cam(camera);
  uint32_t err = cam.PCO_SetRecordingState(0);
  vReportPCOError(label, "PCO_SetRecordingState(0)", err);
  uint32_t all = err;
  err = cam.PCO_ArmCamera();
  vReportPCOError(label, "PCO_ArmCamera", err);
  all |= err;
  err = cam.PCO_SetRecordingState(1);
  vReportPCOError(label, "PCO_SetRecordingState(1)", err);
  all |= err;
  return all ? 1 : 0;
}

}  // namespace pcoedge

using namespace pcoedge;

// Replaces the DIO operations and returns the previous set so the caller can put it back.
// vResetState keeps whatever is installed here.
PcoEdgeDioOps PCOEdgeSetDioOps(PcoEdgeDioOps ops) {
  const PcoEdgeDioOps previous = S().dio;
  S().dio = ops;
  return previous;
}

std::unique_ptr<QVCamDriver> PCOEdgeDriver::Create() { return std::make_unique<PCOEdgeDriver>(); }

PCOEdgeDriver::~PCOEdgeDriver() {
  // Ownership is cleared only if this driver holds it, so destroying an older driver does not
  // disconnect one that opened later.
  if (S().owner == this) S().owner = nullptr;
}

// A failed open leaves nothing connected: the camera and grabber it opened are closed
// again and the buffers go.
int PCOEdgeDriver::FailOpen(int* count) {
  // Always returns 1 with the count and numCams at 0, whichever step of Open failed.
  State& s = S();
  // The open already failed and says why; what did open is let go however its close answers.
  (void)Grabber(1).Close_Grabber();
  (void)Cam(1).Close_Cam();
  s.gpCamBuffer.reset();
  s.gpFrameBuffer.reset();
  s.frameCapacity = 0;
  s.gpPixelOffsets.reset();
  numCams = 0;
  if (count) *count = 0;
  return 1;
}

int PCOEdgeDriver::Open(int* count) {
  State& s = S();
  // The owner is set first so that record() finds this driver's record when SetGain, SetSpeed and
  // Config are called later in Open.
  s.owner = this;
  if (count) *count = 0;
  for (PcoCameraDescriptor& d : s.descriptor) {
    // Each descriptor gets PCO_DESCRIPTOR_SIZE stored low byte first in raw[2] and raw[3] before
    // the camera fills it.
    d.raw[2] = PCO_DESCRIPTOR_SIZE & 0xFF;
    d.raw[3] = PCO_DESCRIPTOR_SIZE >> 8;
  }
  if (verbose()) vSay("Open: beginning first time camera initialization...\n");
  s.giExpTimingMethod = 1;
  s.giNumDarkFrames = 1;
  // The camera is reset to its defaults below: nothing cached from an earlier open holds,
  // and a sequence of the closed grabber is over.
  s.configCache = ConfigCache{};
  s.exposureCache = ExposureCache{};
  s.formatCache = FormatCache{};
  s.lastRows = -1;
  s.rowTimingPending = 1;
  s.giSequenceActive = 0;
  s.giImageNumber = 1;
  s.giSeqImages = 1;
  // Only camera 1, with record index 0, is ever set up, so numCams is 1 from here unless the open
  // fails.
  numCams = 1;
  if (count) *count = 1;
  cams.clear();
  cams.resize(1);

  const int c = 1;
  const int i = 0;
  cams[i] = std::make_unique<QVCamInfo>();
  QVCamInfo& r = *cams[i];
  CPco_cl_com& cam = Cam(c);
  CPco_me4& grabber = Grabber(c);
  CPco_cl_com::SetLogLevel(QVCamGetVerbose());
  CPco_me4::SetLogLevel(QVCamGetVerbose());

  // Only a failure to open the camera, stop recording, open the grabber, find a pixel rate, get a
  // sensor size, allocate the buffers or run Config aborts the open. The other calls are only
  // reported.
  uint32_t err = cam.Open_Cam(i);
  if (err) {
    vReportPCOError("Open", "camera.Open_Cam", err);
    return FailOpen(count);
  }
  err = cam.PCO_SetRecordingState(0);
  if (err) {
    vReportPCOError("Open", "camera.PCO_SetRecordingState(0)", err);
    return FailOpen(count);
  }
  vReportPCOError("Open", "camera.PCO_ResetSettingsToDefault", cam.PCO_ResetSettingsToDefault());
  PcoCameraDescriptor& d = s.descriptor[i];
  vReportPCOError("Open", "PCO_GetCameraDescriptor", cam.PCO_GetCameraDescriptor(&d));
  char info[128] = {};
  vReportPCOError("Open", "camera.PCO_GetInfo", cam.PCO_GetInfo(1, info, sizeof info));

  r.typeNum = 1;
  // The model is decided by "4.2" appearing in the info text. That choice selects the grabber open
  // call, the bit depth, the usable columns and the row clock counts.
  s.gbEdge42[i] = strstr(info, "4.2") ? 1 : 0;
  const bool edge42 = s.gbEdge42[i] != 0;
  if (verbose()) vSay("PCO camera information:\n%s\n", info);

  err = edge42 ? grabber.Open_Grabber_edge42(i) : grabber.Open_Grabber_edge55(i);
  if (err) {
    vReportPCOError("Open", "grabber.Open_Grabber", err);
    return FailOpen(count);
  }

  vReportPCOError("Open", "camera.PCO_GetTransferParameter",
                  cam.PCO_GetTransferParameter(&s.gTransferParams, sizeof s.gTransferParams));
  if (verbose()) {
    vSay("Initial CamLink Serial Interface Settings:\n");
    vSay(" Baudrate  : %d\n", static_cast<int>(s.gTransferParams.baudrate));
    vSay(" Clock rate: %d\n", static_cast<int>(s.gTransferParams.ClockFrequency));
    vSay(" Dataformat: 0x%x\n", s.gTransferParams.DataFormat);
    vSay(" Transmit  : 0x%x\n", s.gTransferParams.Transmit);
  }
  s.giReadoutMode = static_cast<int>(s.gTransferParams.DataFormat & 0xFF00);
  s.giFormatNibble = static_cast<int>(s.gTransferParams.DataFormat & 0xF);

  uint32_t rate = 0;
  vReportPCOError("Open", "camera.PCO_GetPixelRate", cam.PCO_GetPixelRate(&rate));
  if (verbose()) {
    vSay("Current PixelRate: %d\n", static_cast<int>(rate));
    vSay("Available PixelRates:");
    for (int k = 0; k < 4; ++k)
      if (d.PixelRate(k)) vSay(" %d", static_cast<int>(d.PixelRate(k)));
    vSay("\n");
    vSay("Available Conversions:");
    for (int k = 0; k < 4; ++k)
      if (d.ConversionFactor(k)) vSay(" %.2f", d.ConversionFactor(k) * 0.01);
    vSay("\n");
  }

  r.numSpeeds = 0;
  // Up to four pixel rates are read, stopping at the first zero, and stored in kHz.
  while (r.numSpeeds < 4 && d.PixelRate(r.numSpeeds)) {
    r.speeds[r.numSpeeds] = d.PixelRate(r.numSpeeds) / 1000.0;
    ++r.numSpeeds;
  }
  // Every exposure and row time divides by the pixel rate.
  if (r.numSpeeds == 0) {
    fprintf(stderr, "Open: the camera reports no pixel rate.\n");
    return FailOpen(count);
  }
  r.electronsPerCount = static_cast<float>(d.ConversionFactor(0) * 0.01);
  r.numGains = 0;
  while (r.numGains < 4 && d.ConversionFactor(r.numGains)) {
    // Each gain is relative to the first conversion factor. Example: factors 46 and 23 give
    // electronsPerCount 0.46 and gains 1.0 and 2.0.
    r.gains[r.numGains] = static_cast<float>(r.electronsPerCount / (d.ConversionFactor(r.numGains) * 0.01));
    ++r.numGains;
  }
  if (verbose()) (void)cam.PrintLutList();  // a verbose print only

  // Recording is stopped again before the trigger mode is set from the state's giTriggerMode.
  vReportPCOError("Open", "camera.PCO_SetRecordingState(0)", cam.PCO_SetRecordingState(0));
  vReportPCOError("Open", "camera.PCO_SetTriggerMode(2)",
                  cam.PCO_SetTriggerMode(static_cast<uint16_t>(s.giTriggerMode)));

  snprintf(r.typeName, sizeof r.typeName, "EDGE");
  snprintf(r.ccdName, sizeof r.ccdName, "%s", edge42 ? "sCMOS_4.2" : "sCMOS_5.5");
  r.maxBin = r.maxBinX = r.maxBinY = 8;
  r.binMethod[0] = 0;
  r.binMethod[1] = 0;
  r.binMethod[2] = 2;
  r.pixelSizeX = r.pixelSizeY = 6.5f;
  r.expMax = 10.0f;
  r.readNoise = 2.0f;
  r.wellDepth = 33000.0f;
  r.darkCurrent = 0.1f;
  r.tempSetPoint = 5.0f;
  r.tempMin = d.MinCoolingSetpoint();
  r.tempMax = d.MaxCoolingSetpoint();
  r.tempAdjustable = r.tempMin <= r.tempMax ? 1 : 0;
  // The 4.2 model keeps the descriptor's dynamic bits, and the other model reports one bit fewer.
  r.bits = d.DynamicBits() - (edge42 ? 0 : 1);
  r.bytesPerPixel = 2;
  r.exposure = 0.01f;
  r.speed = 1;
  r.gain = 1;
  r.roiType = 0;
  s.giTriggerSignal[i] = 3;
  s.giShutterSignal[i] = 2;

  // A zero first conversion factor stops the gain loop at once. This fallback then supplies one
  // gain and a conversion of 0.45.
  if (r.numGains == 0) {
    fprintf(stderr, "Open: no valid gain settings found... improvising...\n");
    r.electronsPerCount = 0.45f;
    r.numGains = 1;
    r.gains[0] = 1.0f;
  }

  vReportPCOError("Open", "camera.PCO_SetTimebase", cam.PCO_SetTimebase(1, 1));

  r.maxCols = d.SensorWidth();
  r.maxRows = d.SensorHeight();
  // On the 4.2 model the usable columns are rounded down to a multiple of 40, e.g. 2060 becomes
  // 2040.
  r.maxUsableCols = edge42 ? r.maxCols - r.maxCols % 40 : r.maxCols;
  r.maxUsableRows = r.maxRows;
  // Clock counts for the first and second pixel rate. dRowTime uses the second one for every speed
  // above 1.
  s.giClocksPerRow[i][0] = edge42 ? 2648 : 2624;
  s.giClocksPerRow[i][1] = edge42 ? 2658 : 2624;
  if (r.maxCols < 1 || r.maxRows < 1) {
    fprintf(stderr, "Open: invalid number of rows (%d) and/or columns (%d)\n", r.maxRows, r.maxCols);
    return FailOpen(count);
  }
  // The grabber is sized to the usable area, not the full sensor.
  vReportPCOError("Open", "grabber.Set_Grabber_Size", grabber.Set_Grabber_Size(r.maxUsableCols, r.maxUsableRows));

  if (verbose()) {
    QVCamReportCamInfo(QVCamGetCamNumber(QVCAM_DRIVER_PCO_EDGE, c), stdout);
    const std::vector<int>& hot = s.gpiHotPixels[i];
    if (!hot.empty()) {
      vSay("Hot pixels (%d):  ", static_cast<int>(hot.size()));
      for (int k : hot) vSay(" %d", k);
      vSay("\n");
    }
  }
  // Start values; Config below sets the camera up again and answers for it.
  if (SetGain(c, 1, 1) != 0 || SetSpeed(c, 1) != 0)
    fprintf(stderr, "Open: the camera did not take its start gain or speed.\n");

  // Buffers for the largest sensor; the grabber lines are a multiple of 8 pixels long.
  const int cols = std::max(r.maxCols, 1), rows = std::max(r.maxRows, 1), bytes = std::max(r.bytesPerPixel, 1);
  const size_t pixels = static_cast<size_t>(cols) * static_cast<size_t>(rows);
  if (verbose()) vSay("Open: allocating %d bytes...\n", static_cast<int>(pixels * static_cast<size_t>(bytes)));
  if (s.gpCamBuffer)
    fprintf(stderr, "Open: camera buffer pointer isn't NULL. Was the camera improperly closed?\n");
  // The nothrow new with () gives a zeroed buffer, or null, which the next check turns into a
  // failed open.
  s.gpCamBuffer.reset(new (std::nothrow) uint8_t[pixels * static_cast<size_t>(bytes)]());
  if (!s.gpCamBuffer) {
    fprintf(stderr, "Open: unable to allocate camera buffer memory (%d bytes).\n",
            static_cast<int>(pixels * static_cast<size_t>(bytes)));
    return FailOpen(count);
  }
  // Each frame line is rounded up to a multiple of 8 pixels, e.g. 2060 columns become 2064.
  s.frameCapacity = static_cast<size_t>((cols + 7) & ~7) * static_cast<size_t>(rows);
  s.gpFrameBuffer.reset(new (std::nothrow) uint16_t[s.frameCapacity]());
  s.gpPixelOffsets.reset(new (std::nothrow) int16_t[kMapValues]());
  if (!s.gpFrameBuffer || !s.gpPixelOffsets) {
    fprintf(stderr, "Open: unable to allocate integration buffers (%d bytes).\n",
            static_cast<int>(pixels * static_cast<size_t>(bytes)));
    return FailOpen(count);
  }

  // The ini settings are loaded first, then the pixel offset map into the buffer allocated above.
  iLoadQVCamIni(&r, c);
  // Without a complete map the subtraction stays off, which the load reports itself.
  (void)iLoadPixelOffsets(c, sDataPath("pixel_offset_list.txt").c_str(), s.gpPixelOffsets.get());
  void* buffer = s.gpCamBuffer.get();
  // Every later call relies on the record's readout geometry, which only this sets.
  if (Config(c, &buffer, r.maxUsableCols, r.maxUsableRows, 0, 0, 1, 1, 0, 0.01f) != 0) {
    fprintf(stderr, "Open: unable to configure the camera.\n");
    return FailOpen(count);
  }
  if (verbose())
    vSay("ROI: x1,x2,xbin,y1,y2,ybin=%d,%d,%d,%d,%d,%d\n", r.roiX1, r.roiX2, r.bx, r.roiY1, r.roiY2, r.by);
  vReportPCOError("Open", "grabber.Allocate_Framebuffer", grabber.Allocate_Framebuffer(kMaxFrames));
  vReportPCOError("Open", "camera.PCO_SetWavetableState", cam.PCO_SetWavetableState(1, 0x8000));
  // Like the calls around it, a failure here is reported and the open still succeeds.
  if (pcoedge::iSetHWSignals(c, s.giShutterSignal[i], 1) != 0 || SetReadoutMode(c, 256) != 0)
    fprintf(stderr, "Open: unable to set the shutter signal or the readout mode.\n");
  char call[64];
  snprintf(call, sizeof call, "camera.PCO_SetTimestampMode(%d)", s.giTimeStampMode);
  vReportPCOError("Open", call, cam.PCO_SetTimestampMode(static_cast<uint16_t>(s.giTimeStampMode)));
  // The noise filter and hot pixel correction are switched off only when the state asks for mode
  // 0. Other modes leave the camera's setting alone.
  if (s.giNoiseFilterMode == 0) vReportPCOError("Open", "PCO_SetNoiseFilterMode()", cam.PCO_SetNoiseFilterMode(0));
  if (s.giHotPixelMode == 0) vReportPCOError("Open", "PCO_SetHotPixelMode()", cam.PCO_SetHotPixelMode(0));
  if (verbose()) {
    uint16_t mode = 0;
    vReportPCOError("Open", "PCO_GetCorrectionMode()", cam.PCO_GetCorrectionMode(&mode));
    vSay("Correction mode: %d (%d=off,%d=dsnu,%d=linear)\n", mode, 0, 1, 4);
    vReportPCOError("Open", "PCO_GetNoiseFilterMode()", cam.PCO_GetNoiseFilterMode(&mode));
    vSay("Noise Filter mode: %d\n", mode);
    vReportPCOError("Open", "PCO_GetHotPixelMode()", cam.PCO_GetHotPixelMode(&mode));
    vSay("Hot pixel  mode: %d\n", mode);
  }
  // Reported there; the next exposure that finds the camera not recording fails with its error.
  if (iRearmCamera(c, "Open") != 0) fprintf(stderr, "Open: the camera did not start recording.\n");
  return 0;
}

int PCOEdgeDriver::Close(int camera) {
  State& s = S();
  int result = 0;
  // An empty driver is reported and its result becomes 1, but a valid camera is still closed and
  // the count still decremented.
  if (numCams < 1) {
    fprintf(stderr, "Close: no cameras appear to be open. Continuing...\n");
    result = 1;
  }
  if (!validCamera(camera)) return 1;
  if (verbose()) vSay("Close: closing camera %d...\n", camera);
  vReportPCOError("Close", "camera.PCO_SetRecordingState(0)", Cam(camera).PCO_SetRecordingState(0));
  vReportPCOError("Close", "grabber.Free_Framebuffer", Grabber(camera).Free_Framebuffer());
  vReportPCOError("Close", "grabber.Close_Grabber", Grabber(camera).Close_Grabber());
  vReportPCOError("Close", "camera.Close_Cam", Cam(camera).Close_Cam());
  // The shared buffers are freed only when this was the last open camera.
  if (s.gpCamBuffer && numCams < 2) {
    s.gpCamBuffer.reset();
    s.gpFrameBuffer.reset();
    s.frameCapacity = 0;
    s.gpPixelOffsets.reset();
  }
  s.gpiHotPixels[camera - 1].clear();
  // numCams falls by one on every close of a valid camera number.
  --numCams;
  return result;
}

std::string PCOEdgeDriver::GetVersion(int camera) {
  char text[256] = {};
  // A number that is not a valid camera gives only the driver's version. For a valid camera, the
  // firmware texts are added.
  if (camera <= 0 || !validCamera(camera)) {
    snprintf(text, sizeof text, "%s", kVersion);
  } else {
    char processor[16] = {}, fpga[16] = {};
    // Texts from the stored versions also when the query failed (0: unknown).
    (void)Cam(camera).GetFirmwareText(processor, fpga, sizeof processor);
    snprintf(text, sizeof text, "%s, Cam %d, PCO processor %s, fpga %s", kVersion, camera, processor, fpga);
    // strtod keeps the leading number of the processor version text, or 0 when it has none.
    S().gdFirmwareVersion = strtod(processor, nullptr);
  }
  return szFormatVersion(kBuild, "QVCAM_PCO", text);
}

int PCOEdgeDriver::SetGain(int camera, int gain) { return SetGain(camera, gain, 1); }

// Only the gain number is checked against 1..numGains and stored. flag plays no part, and the
// two-argument form passes 1.
int PCOEdgeDriver::SetGain(int camera, int gain, int flag) {
  QVCamInfo* r = record(camera);
  if (!r) return 1;
  if (gain < 1 || gain > r->numGains) {
    vSay("SetGain: %d is an invalid gain number. Valid Range: 1-%d.\n", gain, r->numGains);
    return 1;
  }
  r->gain = gain;
  return 0;
}

int PCOEdgeDriver::GetGain(int camera, int gain, float* factor) {
  // The factor is set to 1.0 first, so a failed lookup still leaves a defined value.
  if (factor) *factor = 1.0f;
  QVCamInfo* r = record(camera);
  if (r && gain >= 1 && gain <= r->numGains) {
    if (factor) *factor = r->gains[gain - 1];
    return 0;
  }
  vSay("GetGain %d: %d is an invalid gain number.\n", camera, gain);
  return 1;
}

int PCOEdgeDriver::GetNumGains(int camera, int* count) {
  QVCamInfo* r = record(camera);
  if (!r) return 1;
  if (count) *count = r->numGains;
  return 0;
}

int PCOEdgeDriver::GetExpRange(int camera, float* shortest, float* longest) {
  QVCamInfo* r = record(camera);
  if (!r) return 1;
  if (shortest) *shortest = r->expMin;
  if (longest) *longest = r->expMax;
  return 0;
}

int PCOEdgeDriver::GetNumCams(int* count) {
  // Reports the driver's open count, not a count from the hardware.
  if (count) *count = numCams;
  if (verbose()) vSay("The number of pco cameras is %d.\n", numCams);
  return 0;
}

// Both shutter delays always read as 0 seconds, and the two setters below accept any value without
// storing it.
int PCOEdgeDriver::GetShutterCloseDelay(int camera, float* seconds) {
  if (seconds) *seconds = 0.0f;
  return 0;
}

int PCOEdgeDriver::GetShutterOpenDelay(int camera, float* seconds) {
  if (seconds) *seconds = 0.0f;
  return 0;
}

int PCOEdgeDriver::SetShutterCloseDelay(int camera, float seconds) { return 0; }
int PCOEdgeDriver::SetShutterOpenDelay(int camera, float seconds) { return 0; }
// Row mode and clear settings are accepted and do nothing. GetClear always reports 1, 1 and 0.
int PCOEdgeDriver::FinishRowMode(int camera, int a, int b) { return 0; }
int PCOEdgeDriver::StartRowMode(int camera, int a, void* p, int b, int64_t c) { return 0; }
int PCOEdgeDriver::ReadRow(int camera, uint16_t* row, int n) { return 0; }
int PCOEdgeDriver::SetClear(int camera, int preClear, int cycles, int postClear) { return 0; }

int PCOEdgeDriver::GetClear(int camera, int* preClear, int* cycles, int* postClear) {
  if (preClear) *preClear = 1;
  if (cycles) *cycles = 1;
  if (postClear) *postClear = 0;
  return 0;
}

int PCOEdgeDriver::ReadNext(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                            float* extra, float* dark, float* flat, float bias, float offset, int badCount,
                            const int* badList, int correct, int stats, int transform, int* saturated, void* last) {
  // Reading the next image is not provided by this driver; every call returns 1.
  return 1;
}

int PCOEdgeDriver::SetBinMethod(int camera, int a, int b, int c) {
  QVCamInfo* r = record(camera);
  // The number must be within both the open count and the valid range, and have a record. The
  // three methods are then stored unchecked.
  if (camera < 1 || camera > numCams || !r) {
    fprintf(stderr, "SetBinMethod: camera number is %d, but must be >0 and <%d,\n", camera, numCams);
    return 1;
  }
  r->binMethod[0] = a;
  r->binMethod[1] = b;
  r->binMethod[2] = c;
  return 0;
}
