// What the calibrations share: dark images taken and read uncorrected, the INI key of a
// camera, the record files in the log folder and the reason of the last failure.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_longop.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"

namespace fs = std::filesystem;

namespace {
// Holds the text of the most recent calibration failure. Each calibrationFailed call overwrites
// it, clearCalibrationFailure empties it, and lastCalibrationFailure hands it out, so a caller
// must read it after a failed step and before the next one.
char s_failure[512];
// Shared by the two failure paths of takeDarkImage, so the collect and read failures report fixed,
// distinct texts.
constexpr const char* kCollectText = "Error collecting dark current image(s)...\n";
constexpr const char* kReadText = "Error reading dark current image(s)...\n";
}  // namespace

namespace camdetail {

// Formats the reason into the 512-byte buffer, cutting longer text short (vsnprintf always
// terminates it), and then logs the stored text, so the log and lastCalibrationFailure show the
// same words.
void calibrationFailed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(s_failure, sizeof s_failure, format, args);
  va_end(args);
  // The stored text goes in as an argument to "%s", so a percent sign it contains is not read as a
  // format a second time.
  UTL_vLogError("%s", s_failure);
}

// Returns the shared buffer itself, so the next failure changes what an earlier returned pointer
// shows.
const char* lastCalibrationFailure() { return s_failure; }

void clearCalibrationFailure() { s_failure[0] = '\0'; }

void valueList(const float* values, int count, char* out, size_t size) {
  out[0] = '\0';
  size_t used = 0;
  // "used + 1 < size" leaves room for at least one character besides the terminator. When snprintf
  // truncates, it returns the full length, which pushes used past the end and stops the loop. For
  // example, values {1.5, 2} give " 1.500000 2.000000". The size must be at least 1, because
  // out[0] is written unconditionally.
  for (int i = 0; i < count && used + 1 < size; ++i) {
    const int n = snprintf(out + used, size - used, " %f", static_cast<double>(values[i]));
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
}

int writeCameraKey(int camera, const char* key, const char* value) {
  char path[CFG_PATH_LEN];
  // With no configuration file name the result is 1; otherwise it is whatever CFG_iWriteField
  // returns for the camera's own section.
  if (CFG_iGetConfigFileName(path, sizeof path) != 0) return 1;
  char section[32];
  sectionName(camera, section, sizeof section);
  return CFG_iWriteField(path, section, key, value, 1, 1, 0, 0);
}

FILE* openRecord(const char* name, const char* logText, uintmax_t limitBytes) {
  const fs::path path = fs::path(CFG_sGetRootFolder()) / "log" / name;
  std::error_code ec;
  if (limitBytes > 0) {
    // The error_code overload does not throw: a record that does not exist yet sets ec, and the
    // copy is skipped.
    const uintmax_t size = fs::file_size(path, ec);
    // The record keeps growing; the copy keeps what it held when it passed the limit.
    if (!ec && size > limitBytes) {
      // With a limit of 1000000 and a record of 1200000 bytes, the record is copied to
      // "<name>.prev" and then still appended to; it is not truncated. A limit of 0 skips this
      // check.
      fs::copy_file(path, path.string() + ".prev", fs::copy_options::overwrite_existing, ec);
      // A failed copy is only logged; the record is still opened.
      if (ec) UTL_vLogError("Unable to copy %s: %s.\n", path.c_str(), ec.message().c_str());
    }
  }
  FILE* file = fopen(path.c_str(), "a");
  if (!file) {
    // Passing a null logText makes a failed open silent.
    if (logText) UTL_vLogError("%s", logText);
    return nullptr;
  }
  char date[64];
  UTL_vDateTimeLine(date, sizeof date);
  // Each opening starts a new entry: a line of 69 dashes, then the date. The caller owns the
  // returned FILE and must close it.
  fprintf(file, "%s\n%s\n", std::string(69, '-').c_str(), date);
  return file;
}

float shortestExposure(int camera) {
  float shortest = 0, longest = 0;
  // Without the range the exposure is the shortest the camera can take anyway: 0 is clamped up.
  if (QVCamGetExpRange(camera, &shortest, &longest) != 0) {
    UTL_vLogError("Camera %d did not give its exposure range.\n", camera);
    // Reset so the result does not depend on whatever the failed call left in shortest.
    shortest = 0;
  }
  return shortest;
}

bool configureImage(int camera, int cols, int rows, int binning, float exposure) {
  // Cameras are numbered from 1. The skips and the ROI come from that camera's setup, and the one
  // binning value is used for both axes.
  const CamSetup& s = g_CamSetup[camera - 1];
  if (QVCamConfig(camera, &g_CamDriverBuffer, cols, rows, s.skipCols, s.skipRows, binning, binning, s.roiLocation,
                  exposure) == 0)
    return true;
  calibrationFailed("Error configuring camera.\n");
  return false;
}

// The steps run in a fixed order: expose into the shared driver buffer, pause if asked, then read
// into image with the camera's readout transform. Either failure records its reason and returns
// false.
bool takeDarkImage(int camera, float exposure, uint16_t* image, double pause) {
  if (QVCamDark(camera, &g_CamDriverBuffer, exposure, 2) != 0) {
    calibrationFailed("%s", kCollectText);
    return false;
  }
  if (pause > 0) UTL_vSleep(pause);
  if (QVCamRead(camera, &g_CamDriverBuffer, image, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                nullptr, 0, 0, g_CamSetup[camera - 1].readoutTransform, nullptr, nullptr) != 0) {
    calibrationFailed("%s", kReadText);
    return false;
  }
  return true;
}

// The checks run in a fixed order: close request, then departed client, then abort. The first
// match records "<word>: ..." and returns true. With "DARK" and the client gone, the stored text
// is "DARK: ended, the client has left."
bool calibrationStopped(const char* word) {
  if (UTL_iClosePending())
    calibrationFailed("%s: ended by a close request.\n", word);
  else if (NET_iClientGone())
    calibrationFailed("%s: ended, the client has left.\n", word);
  else if (COM_iCheckAbort())
    calibrationFailed("%s: aborted.\n", word);
  else
    return false;
  return true;
}

size_t sensorPixels(const QVCamInfo& info, int cols, int rows) {
  // On each axis, the larger of the usable and requested sizes is taken, and negative values clamp
  // to 0. For example, usable 2048x2048 with a request of 2060x100 gives 2060*2048 = 4218880.
  const auto across = static_cast<size_t>(std::max({info.maxUsableCols, cols, 0}));
  const auto down = static_cast<size_t>(std::max({info.maxUsableRows, rows, 0}));
  return across * down;
}

std::unique_ptr<uint16_t[]> allocatePixels(size_t count, const char* failText) {
  // The nothrow new yields null instead of throwing. A count of 0 still allocates one element, so
  // a non-null result always means success.
  std::unique_ptr<uint16_t[]> p(new (std::nothrow) uint16_t[count > 0 ? count : 1]);
  if (!p) calibrationFailed("%s", failText);
  return p;
}

const QVCamInfo* calibrationCamera(int camera) {
  // A number outside 1..CAM_MAX_CAMERAS, or an empty slot, gives null with the failure recorded.
  const QVCamInfo* info = camera >= 1 && camera <= CAM_MAX_CAMERAS ? g_CamInfoPtrs[camera - 1] : nullptr;
  if (!info) calibrationFailed("No available cameras.\n");
  return info;
}
}  // namespace camdetail
