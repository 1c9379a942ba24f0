// PVCAM driver: configuration, exposures, status, read-out and multi-image acquisition.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pvcam.h"

namespace {

bool verbose() { return QVCamGetVerbose() != 0; }

// Exposure codes of the library's set-up calls.
enum : int16_t {
  kTimed = 0,
  kStrobed = 1,
  kBulb = 2,
  kVariableTimed = 5,
};

bool continuous(int16_t code) { return code == kStrobed || code == kBulb; }

// A call the camera keeps refusing is retried for at most this much sleeping, and this long
// in all (slow calls included): the client waits meanwhile, with the light as it was.
constexpr int kRetrySleepBudgetUs = 5000000;
constexpr double kRetryWallSeconds = 8;
constexpr uint32_t kSmallFrame = 0x80000;

}  // namespace

uint32_t PVCamDriver::ExposureMs(float seconds) {
  const double ms = std::trunc(static_cast<double>(seconds) * 1000.0 + 0.5);
  if (!(ms > 0)) return 0;
  return ms >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(ms);
}

bool PVCamDriver::Retry(const std::function<OpStatus()>& call, const char* first, const char* again, int sleepUs) {
  if (call().ok()) return true;
  PrintLibError(first);
  if (call().ok()) return true;
  const int limit = 1 + kRetrySleepBudgetUs / std::max(sleepUs, 1);
  const auto start = std::chrono::steady_clock::now();
  for (int counter = 1; counter < limit;) {
    // The client's "X", its leaving or a close request end the retries between two calls.
    if (QVCamStopRequested()) {
      fprintf(stderr, "%.*s: retries ended by an abort.\n", static_cast<int>(strcspn(first, ":")), first);
      return false;
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > kRetryWallSeconds) break;
    ++counter;
    fprintf(stderr, again, LibError(), counter);
    Sleep(sleepUs);
    if (call().ok()) return true;
  }
  return false;
}

bool PVCamDriver::SetupSingle(int camera, float seconds) {
  return lib_->pl_exp_setup_seq(H(camera), 1, 1, &regions_[camera - 1], triggerMode_, ExposureMs(seconds),
                                &streamBytes_) != 0;
}

bool PVCamDriver::SetupAgain(int camera) {
  if (!continuous(triggerMode_)) return SetupSingle(camera, Rec(camera).exposure);
  // A scan sets the trigger mode before it changes the exposure and the clearing, and starts
  // its grab after: a single exposure set up in between would leave the grab no acquisition
  // to start.
  uint32_t frameBytes = 0;
  return lib_->pl_exp_setup_cont(H(camera), 1, &regions_[camera - 1], triggerMode_, ExposureMs(Rec(camera).exposure),
                                 &frameBytes, 1) != 0;
}

int PVCamDriver::Config(int camera, void** buffer, int columns, int rows, int skipX, int skipY, int binX, int binY,
                        int roiType, float seconds) {
  if (buffer) *buffer = camBuffer_.get();
  if (!camBuffer_) {
    fprintf(stderr, "Config: unable to obtain valid camera buffer pointer.\n");
    return 1;
  }
  QVCamInfo& r = Rec(camera);
  // A window that does not fit leaves the record as it was, so that the next read still
  // matches the camera's set-up.
  if (!QVCamGeometryGiven("Config", columns, rows, binX, binY)) return 1;
  const int nx = columns, ny = rows, bx = binX, by = binY;
  const int sx = skipX >= 0 ? skipX : r.sx;
  const int sy = skipY >= 0 ? skipY : r.sy;
  const int type = roiType >= 0 ? roiType : r.roiType;
  if (!SetWindow(camera, nx, ny, bx, by, sx, sy, type, "Config")) return 1;
  if (seconds > r.expMin && seconds > 0 && std::fabs(seconds - r.exposure) > 0.0001f) {
    // The set-up below takes the same exposure and answers for it.
    (void)SetExp(camera, buffer, seconds, 0);
  }
  const PvHandle h = H(camera);
  if (!lib_->pl_shtr_set_open_mode(h, 1)) {
    fprintf(stderr, "Config: unable to set the shutter open mode.\n");
    PrintLibError("Config: %s.\n");
    return 1;
  }
  // The camera would read out at another speed or gain than its record says.
  if (SetSpeed(camera, r.speed) != 0 || SetGain(camera, r.gain) != 0) {
    fprintf(stderr, "Config: unable to set speed %d and gain %d.\n", r.speed, r.gain);
    return 1;
  }
  r.exposure = seconds;

  // Between a scan's trigger mode and its grab, the continuous acquisition is set up again.
  if (Retry([&] { return OpStatus{SetupAgain(camera) ? 0 : 1}; },
            "Config: unable to setup camera. %s. Retrying 1...\n",
            "Config: %s.  Retrying %d...\n", 60000)) {
    return 0;
  }
  fprintf(stderr, "Config: unable to setup the camera.  Too many retries.\n");
  PrintLibError("Config: last pvcam error: %s.\n");
  return 1;
}

int PVCamDriver::SetExp(int camera, void** buffer, float seconds, int) {
  if (buffer) *buffer = camBuffer_.get();
  if (verbose()) printf("SetExp (exp=%.3f sec):\n", seconds);
  QVCamInfo& r = Rec(camera);
  if (triggerMode_ == kVariableTimed) {
    const uint32_t ms = ExposureMs(seconds);
    // The camera takes the new time as a 16-bit count of milliseconds.
    if (ms > UINT16_MAX) {
      fprintf(stderr, "SetExp: exposure %.3f s is too long for a variable-timed sequence (at most 65.535 s).\n",
              seconds);
      return 1;
    }
    r.exposure = seconds;
    uint16_t value = static_cast<uint16_t>(ms);
    if (!lib_->pl_set_param(H(camera), PVCAM_PARAM_EXP_TIME, &value)) {
      PrintLibError("Expose: error setting new exposure: %s.\n");
    }
    return 0;
  }
  r.exposure = seconds;
  if (grabActive_) return 0;
  if (!SetupAgain(camera)) {
    fprintf(stderr, "SetExp: unable to set exposure time (%d,%.3f).\n", camera, seconds);
    PrintLibError("SetExp: %s.\n");
    return 1;
  }
  return 0;
}

int PVCamDriver::Expose(int camera, void** buffer, int waitMode) {
  const PvHandle h = H(camera);
  if (grabActive_) {
    if (continuous(triggerMode_)) {
      (void)Dio().setIrqFlag(0);  // answers the flag it set, not a status
      if (Dio().trigger(0) != 0) {
        printf(triggerMode_ == kStrobed ? "StartImageGrabSequence: Failed to generate external trigger!\n"
                                        : "StartImageGrabSequence: Failed to a generate external trigger!\n");
        (void)lib_->pl_exp_abort(h, 2);  // the exposure fails either way; the abort is best effort
        return 1;
      }
    }
  } else {
    if (!buffer || !*buffer) {
      fprintf(stderr, "Expose: invalid image pointer.\n");
      return 1;
    }
    void* target = *buffer;
    if (!Retry([&] { return OpStatus{lib_->pl_exp_start_seq(h, target) != 0 ? 0 : 1}; },
               "Expose: unable to start camera exposure. %s. Retrying...\n", "Expose: %s.  Retrying %d...\n",
               30000)) {
      fprintf(stderr, "Expose: too many retries of pl_exp_start_seq().  Quitting...\n");
      return 1;
    }
    if (waitMode == 3) {
      Sleep(55000);
      if (Dio().trigger(0) != 0) {
        printf("StartImageGrabSequence: Failed to generate external trigger!\n");
        (void)lib_->pl_exp_abort(h, 2);  // the exposure fails either way; the abort is best effort
        return 1;
      }
    }
  }

  const QVCamInfo& r = Rec(camera);
  const time_t before = time(nullptr);
  if (Wait(QVCamGetCamNumber(QVCAM_DRIVER_PVCAM, camera), waitMode) != 0) {
    // Left running, the exposure would keep the camera from starting the next one.
    // The exposure fails either way; the abort is best effort.
    if (!grabActive_) (void)lib_->pl_exp_abort(h, 2);
    return 1;
  }
  const double elapsed = difftime(time(nullptr), before);
  if (elapsed > r.exposure + 2) {
    uint16_t ns = 0;
    if (!lib_->pl_spdtab_get_time(h, &ns)) {
      PrintLibError("Expose: %s.\n");
      return 1;
    }
    const double expected = static_cast<double>(r.nx) * r.ny * ns * 1e-9;
    if (elapsed > expected + 2) {
      fprintf(stderr, "WARNING: Camera readout time was %.1f secs (expected %.1f).\n", elapsed - r.exposure,
              expected);
    }
  }
  return 0;
}

int PVCamDriver::Dark(int camera, void** buffer, float seconds, int) {
  QVCamInfo& r = Rec(camera);
  const PvHandle h = H(camera);
  float dark = seconds;
  if (r.typeNum == 17 || r.typeNum == 18 || r.typeNum == 19) {
    dark = 0;
  } else {
    r.exposure = seconds;
  }
  int result = 0;
  if (!lib_->pl_shtr_set_open_mode(h, 0)) {
    fprintf(stderr, "Dark: unable to disable shutter.\n");
    PrintLibError("Dark: %s.\n");
    result = 1;
  }
  // However the dark ends, the shutter opens for exposures again and the camera is set up for
  // the record's exposure: a dark that failed half-way must not leave every later image dark.
  auto putBack = [&] {
    if (!lib_->pl_shtr_set_open_mode(h, 1)) {
      fprintf(stderr, "Dark: unable to set the shutter open mode.\n");
      PrintLibError("Dark: %s.\n");
      result = 1;
    }
    if (!SetupSingle(camera, r.exposure)) {
      fprintf(stderr, "Dark: unable to setup the camera.\n");
      PrintLibError("Dark: %s.\n");
      result = 1;
    }
  };
  if (!SetupSingle(camera, dark)) {
    fprintf(stderr, "Dark: unable to setup the camera.\n");
    PrintLibError("Dark: %s.\n");
    putBack();
    return 1;
  }
  if (!buffer || !*buffer) {
    fprintf(stderr, "Dark: invalid image pointer.\n");
    putBack();
    return 1;
  }
  void* target = *buffer;
  if (!Retry([&] { return OpStatus{lib_->pl_exp_start_seq(h, target) != 0 ? 0 : 1}; },
             "Dark: unable to start camera exposure. %s. Retrying...\n", "Dark: %s.  Retrying %d...\n", 30000)) {
    fprintf(stderr, "Dark: too many retries of pl_exp_start_seq().  Quitting...\n");
    putBack();
    return 1;
  }
  if (Wait(QVCamGetCamNumber(QVCAM_DRIVER_PVCAM, camera), 2) != 0) {
    (void)lib_->pl_exp_abort(h, 2);  // the dark fails either way; the abort is best effort
    result = 1;
  }
  putBack();
  return result;
}

int PVCamDriver::GetStatus(int camera) {
  const PvHandle h = H(camera);
  int16_t s = 0;
  uint32_t bytes = 0;
  bool read = false;
  auto check = [&] {
    read = true;
    if (lib_->pl_exp_check_status(h, &s, &bytes)) return true;
    fprintf(stderr, "GetStatus: unable to check camera status\n");
    PrintLibError("GetStatus: %s.\n");
    fprintf(stderr, "GetStatus: status=%d, bytes=%ld\n", s, static_cast<long>(bytes));
    return false;
  };
  if (!grabActive_) {
    if (!check()) return 1;
  } else if (triggerMode_ != kTimed) {
    s = Dio().getIrqFlag() ? PVCAM_READOUT_COMPLETE : PVCAM_ACQUISITION_IN_PROGRESS;
  } else if (!seqStarted_) {
    s = PVCAM_READOUT_COMPLETE;
  } else {
    if (!check()) return 1;
    if (s == PVCAM_READOUT_COMPLETE) {
      seqStarted_ = false;
    } else if (s != PVCAM_READOUT_FAILED) {  // a failed readout stays one: its frame is no image
      // A grown byte count is a new frame of the sequence.
      s = bytes == lastBytes_ ? PVCAM_READOUT_IN_PROGRESS : PVCAM_READOUT_COMPLETE;
    }
  }

  int bits;
  switch (s) {
    case PVCAM_EXPOSURE_IN_PROGRESS:
      bits = QVCAM_STATUS_EXPOSING;
      break;
    case PVCAM_READOUT_IN_PROGRESS:
      bits = QVCAM_STATUS_READING;
      break;
    case PVCAM_ACQUISITION_IN_PROGRESS:
      bits = 0;
      break;
    case PVCAM_READOUT_NOT_ACTIVE:
      fprintf(stderr, "GetStatus: unexpected camera state: \"READOUT_NOT_ACTIVE\" (%d)\n", 0);
      bits = QVCAM_STATUS_COMPLETE;
      break;
    case PVCAM_READOUT_FAILED:
      PrintLibError("GetStatus: readout failed: %s.\n");
      bits = QVCAM_STATUS_COMPLETE;
      break;
    default:
      bits = QVCAM_STATUS_COMPLETE;
      break;
  }
  lastState_ = s;
  if (grabActive_ && triggerMode_ == kTimed && read) lastBytes_ = bytes;
  return bits;
}

int PVCamDriver::Read(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                      float*, float* dark, float* flat, float bias, float offset, int badCount, const int* badList,
                      int correct, int stats, int transform, int* saturated, void*) {
  // The library said the readout failed: whatever the buffer holds is no image of this exposure.
  if (lastState_ == PVCAM_READOUT_FAILED) {
    fprintf(stderr, "Read: the camera's readout failed; there is no image to read.\n");
    return 1;
  }
  if (lastState_ != PVCAM_READOUT_COMPLETE) {
    fprintf(stderr, "Read: POSSIBLE CODING ERROR. Readout may be incomplete (last status %d, expecting %d)\n",
            lastState_, PVCAM_READOUT_COMPLETE);
  }
  const void* source = nullptr;
  if (!grabActive_) {
    source = buffer ? *buffer : nullptr;
  } else if (triggerMode_ != kTimed) {
    void* frame = nullptr;
    if (!lib_->pl_exp_get_latest_frame(H(camera), &frame)) {
      PrintLibError("Read: %s.\n");
      return 1;
    }
    source = frame;
  } else {
    const uint64_t start = static_cast<uint64_t>(frameBytes_) * static_cast<uint64_t>(framesRead_);
    if (!seqBuffer_ || framesRead_ >= numImages_ || start + frameBytes_ > seqBytes_) {
      fprintf(stderr, "Read: no more frames in the sequence (%d).\n", numImages_);
      return 1;
    }
    source = seqBuffer_.get() + start;
  }
  const int result =
      iTransformAndCorrectImage(Rec(camera), static_cast<const uint16_t*>(source), image, largest, smallest, mean,
                                dark, flat, bias, offset, badCount, badList, correct, stats, transform, saturated);
  if (grabActive_) {
    if (triggerMode_ == kTimed) {
      ++framesRead_;
    } else if (triggerMode_ == kBulb && smallFrames_) {
      Sleep(5000);
    }
  }
  return result;
}

const uint16_t* PVCamDriver::DeliveredImage(int camera, void** buffer, int transform) {
  // A single exposure that completed, into a buffer that holds the window alone: the
  // library wrote the image there, row after row, as Read would copy it.
  if (grabActive_ || lastState_ != PVCAM_READOUT_COMPLETE || !buffer || !*buffer) return nullptr;
  const QVCamInfo& r = Rec(camera);
  const bool plain = transform == QVCAM_XFORM_RAW ||
                     (transform == QVCAM_XFORM_NONE && r.nx0 == r.nx && r.sxb == 0 && r.syb == 0);
  if (!plain || r.nx < 1 || r.ny < 1) return nullptr;
  return static_cast<const uint16_t*>(*buffer);
}

int PVCamDriver::ReadNext(int, void**, uint16_t*, float*, float*, float*, float*, float*, float*, float, float, int,
                          const int*, int, int, int, int*, void*) {
  fprintf(stderr, "ReadNext: not yet implemented in qvcam_pvcam.\n");
  return 1;
}

int PVCamDriver::SetTriggerMode(int camera, int mode, int images) {
  QVCamInfo& r = Rec(camera);
  const PvHandle h = H(camera);
  switch (mode) {
    case 3:
      triggerMode_ = kBulb;
      break;
    case 4:
      triggerMode_ = kStrobed;
      break;
    case 5:
      triggerMode_ = kVariableTimed;
      break;
    default:
      triggerMode_ = kTimed;
      break;
  }
  numImages_ = images;
  const uint32_t ms = ExposureMs(r.exposure);

  if (continuous(triggerMode_)) {
    uint16_t available = 1;
    if (lib_->pl_get_param(h, PVCAM_PARAM_CIRC_BUFFER, PVCAM_ATTR_AVAIL, &available) && available == 0) {
      printf("Circular buffers not supported cam num %d\n", camera);
      triggerMode_ = kTimed;
      return 1;
    }
    uint32_t frameBytes = 0;
    if (!lib_->pl_exp_setup_cont(h, 1, &regions_[camera - 1], triggerMode_, ms, &frameBytes, 1)) {
      PrintLibError("SetTriggerMode: %s.\n");
      triggerMode_ = kTimed;
      return 1;
    }
    const bool models43to46 = r.typeNum >= 43 && r.typeNum <= 46;
    // Without the interrupt no frame of the sequence would be seen.
    if (Dio().installIrq(models43to46 ? 0 : 1) != 0) {
      printf("SetTriggerMode: unable to install the trigger card's interrupt.\n");
      triggerMode_ = kTimed;
      return 1;
    }
    smallFrames_ = frameBytes <= kSmallFrame ? 1 : 0;
    return 0;
  }

  // The library counts a sequence's bytes in 32 bits: the count of a longer one wraps, and the
  // frames would be written past the buffer made for it.
  const PvRegion& g = regions_[camera - 1];
  const uint64_t frame = uint64_t{g.sbin ? (g.s2 - g.s1 + 1u) / g.sbin : 0u} *
                         uint64_t{g.pbin ? (g.p2 - g.p1 + 1u) / g.pbin : 0u} * 2u;
  if (images >= 1 && frame * static_cast<uint64_t>(images) > UINT32_MAX) {
    fprintf(stderr, "SetTriggerMode: %d images do not fit one sequence buffer (%d).\n", images, camera);
    triggerMode_ = kTimed;
    return 1;
  }
  uint32_t bytes = 0;
  if (images < 1 || images > UINT16_MAX ||
      !lib_->pl_exp_setup_seq(h, static_cast<uint16_t>(images), 1, &regions_[camera - 1], triggerMode_, ms,
                              &bytes)) {
    fprintf(stderr, "SetTriggerMode: failed to setup sequence (%d).\n", camera);
    PrintLibError("SetTriggerMode: %s.\n");
    triggerMode_ = kTimed;
    return 1;
  }
  seqBuffer_.reset();
  seqBytes_ = 0;
  seqBuffer_.reset(new (std::nothrow) uint8_t[bytes]);
  if (!seqBuffer_) {
    fprintf(stderr, "SetTriggerMode: unable to allocate camera buffer memory (%ld bytes).\n",
            static_cast<long>(bytes));
    triggerMode_ = kTimed;
    return QVCAM_ERR_GEOMETRY;
  }
  seqBytes_ = bytes;
  // Frames lie one after the other as the library counts them, skipped pixels included.
  frameBytes_ = bytes / static_cast<uint32_t>(images);
  return 0;
}

int PVCamDriver::StartImageGrabSequence(int camera) {
  const PvHandle h = H(camera);
  if (verbose()) printf("StartImageGrabSequence: Collecting %d Frames\n", numImages_ - 1);
  if (triggerMode_ == kTimed) {
    if (!lib_->pl_exp_start_seq(h, seqBuffer_.get())) {
      PrintLibError("StartImageGrabSequence: unable to start camera exposure. %s.\n");
      return 1;
    }
    seqStarted_ = true;
  } else if (continuous(triggerMode_)) {
    if (!lib_->pl_exp_start_cont(h, camBuffer_.get(), camBufferBytes_)) {
      PrintLibError("StartImageGrabSequence: %s.\n");
      return 1;
    }
  }
  grabActive_ = 1;
  if (continuous(triggerMode_)) Sleep(50000);
  return 0;
}

int PVCamDriver::StopImageGrabSequence(int camera) {
  const PvHandle h = H(camera);
  // Every step is taken whatever an earlier one answered; a camera that did not stop is
  // answered as a failure once the driver's state is back to single images.
  bool stopped = true;
  if (continuous(triggerMode_)) {
    stopped = lib_->pl_exp_stop_cont(h, 2) && stopped;
    stopped = lib_->pl_exp_finish_seq(h, camBuffer_.get(), 0) && stopped;
    stopped = Dio().removeIrq() == 0 && stopped;
  } else {
    stopped = lib_->pl_exp_finish_seq(h, seqBuffer_.get(), 0) && stopped;
    seqBuffer_.reset();
    seqBytes_ = 0;
    seqStarted_ = false;
    lastBytes_ = 0;
  }
  triggerMode_ = kTimed;
  if (!SetupSingle(camera, Rec(camera).exposure)) {
    fprintf(stderr, "StopImageGrabSequence: unable to restore trigger mode (%d).\n", camera);
    PrintLibError("StopImageGrabSequence: %s.\n");
    return 1;
  }
  grabActive_ = 0;
  framesRead_ = 0;
  if (!stopped) {
    fprintf(stderr, "StopImageGrabSequence: unable to stop the sequence (%d).\n", camera);
    return 1;
  }
  return 0;
}
