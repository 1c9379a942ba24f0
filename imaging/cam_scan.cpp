// What the acquisition scans share: waves and their transition flags, priority, the scan
// state they give back, image slots, the time-lapse wait and the end marker.
#include "imaging/cam_scan.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "illumination/flt_filter.h"
#include "illumination/lcle.h"
#include "illumination/mic.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

namespace {

bool withinWheel(const MotorRecord* wheel, int filter) {
  return wheel && filter >= 0 && filter <= wheel->stopCount - 1;
}

int differs(MotorRecord* wheel, int a, int b) { return FLT_iPositionDiffers(wheel, a, b) ? 1 : 0; }

// The pixel memory of the last scan's slots, kept for the next scan.
std::unique_ptr<uint16_t[]> g_SparePixels;
size_t g_SparePixelCount = 0;

// "E" goes out by reference from the send ring: it must outlive the call.
const char kScanEnd = 'E';

}  // namespace

// ---- waves ----------------------------------------------------------------------------------

bool CAM_bReadWave(int first, WaveRecord* w) {
  // The client's minimum argument count leaves the last wave's last values out: what is
  // missing keeps its default, as the wave check then judges it.
  return COM_bOptionalArgument(first, &w->ex, 1) && COM_bOptionalArgument(first + 1, &w->em, 1) &&
         COM_bOptionalArgument(first + 2, &w->nd, 1) && COM_bOptionalArgument(first + 3, &w->exp, 1) &&
         COM_bOptionalArgument(first + 4, &w->cam, 1) && COM_bOptionalArgument(first + 5, &w->readoutKind, 1) &&
         COM_bOptionalArgument(first + 6, &w->shut, 1);
}

bool CAM_bWaveValid(const WaveRecord& w) {
  return withinWheel(g_MotorTable.ex, w.ex) && withinWheel(g_MotorTable.em, w.em) &&
         withinWheel(g_MotorTable.nd, w.nd) && w.cam >= 1 && w.cam <= g_CamCount && w.exp >= 0.00099 &&
         w.exp <= 10;
}

void CAM_vClampWaveExposures(WaveRecord* waves, int count) {
  for (int w = 0; w < count; ++w) {
    float shortest = 0, longest = 0;
    if (QVCamGetExpRange(waves[w].cam, &shortest, &longest) != 0) continue;
    waves[w].exp = std::clamp(waves[w].exp, static_cast<double>(shortest), static_cast<double>(longest));
  }
}

size_t CAM_zLargestWaveImage(const WaveRecord* waves, int count) {
  size_t largest = 0;
  for (int w = 0; w < count; ++w) {
    if (waves[w].cam < 1 || waves[w].cam > CAM_MAX_CAMERAS) continue;
    const CamSetup& s = g_CamSetup[waves[w].cam - 1];
    largest = std::max(largest, static_cast<size_t>(std::max(s.imageCols, 0)) * static_cast<size_t>(std::max(s.imageRows, 0)));
  }
  return largest;
}

void CAM_vSetTransitionFlags(WaveRecord* waves, int count, bool lasers) {
  for (int w = 0; w < count; ++w) {
    WaveRecord& v = waves[w];
    const WaveRecord& previous = waves[(w + count - 1) % count];
    const WaveRecord& next = waves[(w + 1) % count];
    const bool several = count >= 2;
    v.cameraChanged = several && previous.cam != v.cam;
    v.exposureChanged = several && previous.exp != v.exp;
    v.shutterChanges = several && next.shut != v.shut;
    v.exChanges = several && differs(g_MotorTable.ex, v.ex, next.ex);
    v.emChanges = several && differs(g_MotorTable.em, v.em, next.em);
    v.ndChanges = several && differs(g_MotorTable.nd, v.nd, next.nd);
    v.laserChanges = several && lasers && next.laser != v.laser && next.laser != -1;

    printf("State Changes During Scan Wave %d:\n", w);
    printf("(from previous):");
    printf("Camera:     %d\n", v.cameraChanged);
    printf("Exposure:   %d\n", v.exposureChanged);
    printf("(to next):");
    printf("Shutters:   %d\n", v.shutterChanges);
    printf("EX Filters: %d\n", v.exChanges);
    printf("EM Filters: %d\n", v.emChanges);
    printf("ND Filters: %d\n", v.ndChanges);
    if (lasers) printf("Lasers:     %d\n", v.laserChanges);
  }
  fflush(stdout);
}

// ---- priority and the state given back -------------------------------------------------------

ScanPriority::ScanPriority() {
  UTL_iSetPriority(100);
  UTL_iSetTimerResolution();
}

ScanPriority::~ScanPriority() { UTL_iSetPriority(50); }

ScanRestore::~ScanRestore() {
  restoreShutterMask();
  restoreReadouts();
}

int ScanRestore::saveShutterMask() {
  int result = SH_iGetActiveMask(&mask_);
  maskSaved_ = true;
  return result;
}

void ScanRestore::restoreShutterMask() {
  if (!maskSaved_) return;
  maskSaved_ = false;
  if (SH_iSetActiveShutters(mask_) != 0) UTL_vLogError("The active shutters of before the scan were not restored.\n");
}

bool ScanRestore::selectReadout(int camera, int kind) {
  if (iCamReadoutControl(camera, 1, 0) != 0)
    UTL_vLogError("Camera %d did not give its clear set-up; it goes back to its configured readout.\n", camera);
  // Put back at the end whatever it took of the kind.
  if (camera >= 1 && camera <= CAM_MAX_CAMERAS) cameras_[camera - 1] = 1;
  if (iCamReadoutControl(camera, 2, kind) == 0) return true;
  UTL_vLogError("Camera %d refused the scan's readout set-up (kind %d).\n", camera, kind);
  return false;
}

void ScanRestore::restoreReadouts() {
  for (int n = 1; n <= CAM_MAX_CAMERAS; ++n) {
    if (!cameras_[n - 1]) continue;
    cameras_[n - 1] = 0;
    if (iCamReadoutControl(n, readoutAction_, 0) != 0) camdetail::configureBackFailed(n);
  }
}

// ---- image slots ----------------------------------------------------------------------------

bool ImageSlots::allocateSets(int sets, int perSet, size_t framePixels) {
  if (sets < 1 || perSet < 1) return false;
  const size_t count = static_cast<size_t>(sets) * static_cast<size_t>(perSet);
  if (!allocate(count, count, framePixels)) return false;
  sets_ = sets;
  perSet_ = perSet;
  return true;
}

bool ImageSlots::allocate(size_t blocks, size_t frames, size_t framePixels) {
  release();
  // A slot count from a huge buffer setting must not wrap the size of the allocation.
  if (framePixels > 0 && frames > SIZE_MAX / sizeof(uint16_t) / framePixels) return false;
  blocks_.reset(new (std::nothrow) ImageControlBlock[std::max<size_t>(blocks, 1)]());
  const size_t pixels = std::max<size_t>(frames * framePixels, 1);
  // The pixels of the last scan serve again when they are enough: fresh memory costs a page
  // fault per page on its first image, more than the image's transfer.
  if (g_SparePixelCount >= pixels) {
    pixels_ = std::move(g_SparePixels);
    pixelCount_ = g_SparePixelCount;
  } else {
    g_SparePixels.reset();
    pixels_.reset(new (std::nothrow) uint16_t[pixels]);
    pixelCount_ = pixels;
  }
  g_SparePixelCount = 0;
  if (!blocks_ || !pixels_) {
    blocks_.reset();
    pixels_.reset();
    pixelCount_ = 0;
    return false;
  }
  framePixels_ = framePixels;
  cursor_ = 0;
  sets_ = 1;
  perSet_ = static_cast<int>(std::min<size_t>(std::max<size_t>(blocks, 1), INT32_MAX));
  return true;
}

void ImageSlots::release() {
  if (!blocks_ && !pixels_) return;
  // Chunks still queued point into the slots.
  // A failed send has dropped the client (logged): nobody is left to answer.
  if (NET_iGetChunkSlot() > 0) (void)NET_iWaitForLastChunk();
  blocks_.reset();
  if (pixels_) {
    g_SparePixels = std::move(pixels_);
    g_SparePixelCount = pixelCount_;
  }
  pixelCount_ = 0;
  sets_ = perSet_ = 0;
  framePixels_ = 0;
}

size_t ImageSlots::nextSlot(bool* closesSet) {
  const size_t count = static_cast<size_t>(sets_) * static_cast<size_t>(perSet_);
  if (cursor_ >= count) {
    // A failed send has dropped the client (logged): nobody is left to answer.
    if (NET_iGetChunkSlot() > 0) (void)NET_iWaitForLastChunk();
    cursor_ = 0;
  }
  const size_t k = cursor_++;
  if (closesSet) *closesSet = perSet_ > 0 && k % static_cast<size_t>(perSet_) == static_cast<size_t>(perSet_ - 1);
  return k;
}

size_t ImageSlots::slot(int t, int i) const {
  return static_cast<size_t>(t % sets_) * static_cast<size_t>(perSet_) + static_cast<size_t>(i);
}

int CAM_iSlotSets(int bufferMb, uint64_t setBytes, int timePoints) {
  if (setBytes == 0) return timePoints;
  const uint64_t buffer = static_cast<uint64_t>(std::max(bufferMb, 0)) * 1048576u;
  const uint64_t fit = buffer / setBytes;
  return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(std::max(timePoints, 0))));
}

int CAM_iTimeLapseWait(double start, double seconds) {
  while (UTL_dGetSeconds(start) < seconds) {
    if (COM_iCheckAbort()) return 1;
    // What is left goes out with the next pump or the wait for the last chunk; a failure has
    // dropped the client (logged).
    (void)NET_iPumpChunks();
    UTL_vSleep(0.00101);
  }
  return 0;
}

void CAM_vSendScanEnd() {
  // A failed send has dropped the client (logged): nobody is left to answer.
  if (NET_iWriteChunk(&kScanEnd, 1, 1) == 0) (void)NET_iWaitForLastChunk();
}

// ---- a scan that fails -----------------------------------------------------------------------

ScanFailure::ScanFailure(const char* word) : word_(word), engineFrames_(LCLE_iLostFrames()) {}

bool ScanFailure::lightEngineMissedFrames() const { return LCLE_iLostFrames() != engineFrames_; }

bool ScanFailure::lightEngineLost() const {
  return g_ActiveLightSource == SH_LIGHT_ENGINE && (lightEngineMissedFrames() || LCLE_iLineLost() != 0);
}

bool ScanFailure::keep(const char* format, va_list args) {
  char text[COM_REPLY_LEN];
  vsnprintf(text, sizeof text, format, args);
  UTL_vLogError("%s", text);
  if (failed()) return false;
  snprintf(text_, sizeof text_, "%s", text);
  return true;
}

void ScanFailure::set(const char* format, ...) {
  va_list args;
  va_start(args, format);
  keep(format, args);
  va_end(args);
}

void ScanFailure::setCamera(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[COM_REPLY_LEN];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  COM_iPostStatus(604, 3, text, 0);
  set("%s", text);
}

void ScanFailure::reply() const {
  g_Response.deferred = 0;
  if (!failed()) {
    g_Response.status = 0;
    return;
  }
  g_Response.status = -1;
  snprintf(g_Response.text, sizeof g_Response.text, "%s", text_);
}

bool CAM_bScanExposureEnded(int camera, double exposure, int started, ScanFailure* failure) {
  if (started != 0) {
    failure->setCamera("%s: camera %d did not start the exposure.\n", failure->word(), camera);
    return false;
  }
  if (CAM_iWaitForExposure(camera, exposure, 1) == 0) return true;
  failure->setCamera("%s: camera %d timed-out during %.3f sec exposure.\n", failure->word(), camera, exposure);
  return false;
}

bool CAM_bSendScanImage(int camera, ImageControlBlock* block, uint16_t* frame, int lastFlag, double lightReading,
                        ScanFailure* failure) {
  camdetail::ScanImageFailure read{failure->word(), ""};
  if (camdetail::sendImage(camera, block, frame, 2, lastFlag, lightReading, false, &read) != 0) {
    // Posted by the transfer already.
    failure->set("%s", read.text);
    return false;
  }
  // The scan ends at the loss of its light, not after its last image: the images after it
  // would be dark.
  if (!failure->lightEngineLost()) return true;
  failure->set("%s: the light engine's line did not take its frames.\n", failure->word());
  return false;
}

bool CAM_bMoveScanWheel(MotorRecord* wheel, int filter, ScanFailure* failure) {
  if (FLT_iMoveWheel(wheel, filter, 0, 0, 0) == 0) return true;
  failure->set("%s: unable to move the %s filter wheel.\n", failure->word(), wheel->name);
  return false;
}

bool CAM_bWaitScanWheels(MotorRecord** wheels, int count, int encoderCheck, ScanFailure* failure) {
  if (TM_iWaitForMotors(wheels, count, encoderCheck, 0, 0) == 0) return true;
  // The wait stopped the wheels short of their filters and read them back: each is on the
  // filter it stands on, or on none, and the next move starts from there.
  FLT_vRecordStandingStops(wheels, count);
  // A wait the client's abort or a silent controller ended has made the reply its error already.
  if (!COM_iInterrupted()) {
    for (int i = 0; i < count; ++i)
      if (wheels[i]->busy || i == count - 1) {
        failure->set("%s: the %s filter wheel did not arrive.\n", failure->word(), wheels[i]->name);
        break;
      }
  }
  return false;
}

bool CAM_bWaitScanZ(ScanFailure* failure) {
  if (TM_iWaitForMotors(g_MotorTable.zArray, g_ZMotorCount, g_EncoderCheck, 0, 0) == 0) return true;
  if (!COM_iInterrupted()) failure->set("%s: the Z stage did not arrive.\n", failure->word());
  return false;
}

bool CAM_bStageMayReturn(bool stageStopped) { return !stageStopped && !TM_iMoveInterrupted(); }

void CAM_vLinkCameraTriggers(bool link) {
  if ((link ? SH_iEnableCameraTriggers() : SH_iDisableCameraTriggers()) != 0)
    UTL_vLogError(link ? "The shutters were not linked to the camera triggers.\n"
                       : "The shutters were not released from the camera triggers.\n");
}

bool CAM_bShutterFailed(int status) { return status != 0 && MIC_iGetModel() > 0; }

bool CAM_bCloseActiveShutters(ScanFailure* failure) {
  if (SH_CloseActive(0) == 0) return true;
  // A refused close of a shutter that never opened leaves no light on.
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i)
    if (g_Shutters[i].open == 1) {
      failure->set("%s: unable to close the %s shutter.\n", failure->word(), g_Shutters[i].name);
      return false;
    }
  return true;
}

void CAM_vCloseScanShutters(ScanFailure* failure) {
  for (int i = 0; i < g_ShutterCount && g_Shutters; ++i) {
    const ShutterRecord& s = g_Shutters[i];
    if (SH_Close(i) == 0) continue;
    // One the controller never opened (no board to drive it, or an open that failed) stays as
    // it was and is only logged; one it opened and cannot close leaves the light on the sample,
    // and so may the light engine's output whatever its record says.
    const bool mayBeLit = s.open == 1 || (s.controllerType == SH_CTRL_ENGINE && LCLE_iIsAvailable());
    if (!mayBeLit || SH_Close(i) == 0) continue;
    failure->set("%s: unable to close the %s shutter.\n", failure->word(), s.name);
  }
  if (failure->lightEngineMissedFrames())
    failure->set("%s: the light engine's line did not take its frames.\n", failure->word());
}
