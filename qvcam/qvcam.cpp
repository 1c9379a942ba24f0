/*
 * Routes numbered camera calls to per-type drivers. QVCamOpen records, for each global number, a
 * driver type and a 1-based index among the numbers of that type, then creates and opens one
 * driver per type in use. findCamera maps a global number back to that driver and its local
 * record, and forward wraps each operation in the lookup, returning 1 when the number reaches
 * nothing. Verbosity, the saturation check and the stop callback are process-wide globals here.
 * The base QVCamDriver operations end the file, including a wait loop that polls status through
 * the global dispatch.
 */
#include "qvcam/qvcam.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace {

void printBadCamera(const char* label, int camera, int total) {
  fprintf(stderr, "%s: camera number is %d, but must be >0 and <%d,\n", label, camera, total);
}

// Indexed by global number minus one. They hold the driver type set by QVCamOpen and the number's
// 1-based position among numbers of the same type, which is the index into that driver's records.
int g_QVCamType[QVCAM_MAX_CAMERAS];
int g_QVCamLocalIndex[QVCAM_MAX_CAMERAS];
// Indexed by driver type; entry 0 stays empty; an entry is set only while its driver
// is open.
std::unique_ptr<QVCamDriver> g_QVCamDrivers[QVCAM_NUM_DRIVER_TYPES];
int g_QVCamVerbose = 0;
// Saturation checking is on until QVCamSetSatCheck changes it.
int g_QVCamSatCheck = 1;

// Destroys every driver, which empties the table so that a new open starts from nothing.
void deleteDrivers() {
  for (auto& driver : g_QVCamDrivers) driver.reset();
}

// The driver and local index of a global camera, or false when the number has no open
// driver or its driver has no record for it (never configured, or closed and freed).
bool findCamera(int camera, QVCamDriver** driver, int* local) {
  QVCamDriver* d = QVCamGetDriver(camera);
  if (!d) return false;
  int index = g_QVCamLocalIndex[camera - 1];
  // GetCamInfo range-checks the local index against the driver's slots. A number whose position
  // exceeds what its driver has fails here.
  if (!d->GetCamInfo(index)) return false;
  *driver = d;
  *local = index;
  return true;
}

// Calls one driver operation for a global camera number; 1 when it has no driver.
template <typename Op>
int forward(int camera, Op op) {
  QVCamDriver* driver = nullptr;
  int local = 0;
  // op receives the driver and the local index, and its result is returned unchanged, so driver
  // status codes pass straight through.
  if (!findCamera(camera, &driver, &local)) return 1;
  return op(*driver, local);
}

// True while some global number still reaches an open camera. A camera that a driver
// found beyond the configured numbers is reached by none and can never be closed.
bool anyCameraReachable() {
  for (int camera = 1; camera <= QVCAM_MAX_CAMERAS; ++camera) {
    QVCamDriver* driver = nullptr;
    int local = 0;
    if (findCamera(camera, &driver, &local)) return true;
  }
  return false;
}

// The usable cameras: the run of numbers from 1 that reach a driver's camera.
int usableCameras(int total) {
  // Example: the drivers report 3 cameras, but number 2 maps to a type whose driver failed to
  // open. A message is printed and 1 is returned, so only camera 1 is usable even if number 3
  // would resolve.
  if (total > QVCAM_MAX_CAMERAS) total = QVCAM_MAX_CAMERAS;
  for (int camera = 1; camera <= total; ++camera) {
    QVCamDriver* driver = nullptr;
    int local = 0;
    if (!findCamera(camera, &driver, &local)) {
      fprintf(stderr, "QVCamOpen: camera %d has no open driver; using %d camera(s).\n", camera, camera - 1);
      return camera - 1;
    }
  }
  return total;
}

}  // namespace

std::string szFormatVersion(int build, const char* typeName, const char* version) {
  char text[256];
  // Gives, for example, "4.00, Build: 12, Type: name 1.0"; longer results are cut to 255
  // characters.
  snprintf(text, sizeof text, "%.2f, Build: %d, Type: %s %s", 4.00, build, typeName, version);
  return text;
}

int QVCamOpen(int* count, const int types[QVCAM_MAX_CAMERAS]) {
  int perType[QVCAM_NUM_DRIVER_TYPES] = {};
  for (int n = 0; n < QVCAM_MAX_CAMERAS; ++n) {
    // Without a types array, every number is given QVCAM_DRIVER_NONE.
    int type = types ? types[n] : QVCAM_DRIVER_NONE;
    // An out-of-range type is reported and treated as QVCAM_DRIVER_NONE rather than failing the
    // open.
    if (type < 0 || type >= QVCAM_NUM_DRIVER_TYPES) {
      fprintf(stderr, "QVCamOpen: camera %d has the invalid driver type %d.\n", n + 1, type);
      type = QVCAM_DRIVER_NONE;
    }
    g_QVCamType[n] = type;
    // Types A, B, A on numbers 1 to 3 give local indexes 1, 1, 2.
    g_QVCamLocalIndex[n] = ++perType[type];
  }

  // Drivers from an earlier open are destroyed before new ones are made, so a second QVCamOpen
  // replaces the set rather than adding to it.
  deleteDrivers();
  int total = 0;
  for (int type = QVCAM_DRIVER_PVCAM; type < QVCAM_NUM_DRIVER_TYPES; ++type) {
    if (perType[type] == 0) continue;
    QVCamDriverFactory factory = QVCamGetDriverFactory(type);
    if (!factory) {
      fprintf(stderr, "QVCamOpen: no driver of type %d in this build.\n", type);
      continue;
    }
    g_QVCamDrivers[type] = factory();
    int opened = 0;
    // A driver that cannot be made, or whose Open fails, is dropped. Its numbers then fail
    // findCamera, and usableCameras stops at the first of them.
    if (!g_QVCamDrivers[type] || g_QVCamDrivers[type]->Open(&opened) != 0) {
      g_QVCamDrivers[type].reset();
      continue;
    }
    // total is the sum of the cameras each opened driver reports, compared afterwards against the
    // run of reachable numbers.
    total += opened;
  }

  int usable = usableCameras(total);
  if (count) *count = usable;
  // Returns 1 when no number is usable and 0 otherwise; *count receives the usable count in both
  // cases.
  return usable <= 0 ? 1 : 0;
}

int QVCamClose(int camera) {
  int result = forward(camera, [](QVCamDriver& d, int i) { return d.Close(i); });
  // After the close, all drivers are destroyed once the drivers report no cameras or no number
  // reaches a record. The returned status is still the close's own.
  if (QVCamGetNumCams() < 1 || !anyCameraReachable()) deleteDrivers();
  return result;
}

// A driver whose GetNumCams fails contributes nothing to the sum.
int QVCamCountCams() {
  int total = 0;
  for (auto& driver : g_QVCamDrivers) {
    int n = 0;
    if (driver && driver->GetNumCams(&n) == 0) total += n;
  }
  return total;
}

int QVCamGetNumCams() { return QVCamCountCams(); }

QVCamDriver* QVCamGetDriver(int camera) {
  // Only the range is checked here. A type with no open driver, including every number before the
  // first QVCamOpen, yields null.
  if (camera < 1 || camera > QVCAM_MAX_CAMERAS) return nullptr;
  return g_QVCamDrivers[g_QVCamType[camera - 1]].get();
}

// The first number with that type and local index wins; when none matches, the result is 1.
int QVCamGetCamNumber(int type, int localIndex) {
  for (int n = 1; n <= QVCAM_MAX_CAMERAS; ++n) {
    if (g_QVCamLocalIndex[n - 1] == localIndex && g_QVCamType[n - 1] == type) return n;
  }
  return 1;
}

QVCamInfo* QVCamGetInfoPtr(int camera) {
  QVCamDriver* driver = nullptr;
  int local = 0;
  return findCamera(camera, &driver, &local) ? driver->GetCamInfo(local) : nullptr;
}

// Fails with a message when the number is outside 1 to the current camera count. It fails quietly
// when the number has no record, and *info is written even then, as null.
int QVCamCheckCamNum(int camera, QVCamInfo** info, const char* label) {
  int total = QVCamGetNumCams();
  if (camera <= 0 || camera > total) {
    printBadCamera(label, camera, total);
    return 1;
  }
  QVCamInfo* record = QVCamGetInfoPtr(camera);
  if (info) *info = record;
  return record ? 0 : 1;
}

int QVCamSetVerbose(int verbose) {
  g_QVCamVerbose = verbose;
  return 0;
}
int QVCamGetVerbose() { return g_QVCamVerbose; }

namespace {
// While null, no stop can be requested.
QVCamStopCheck s_stopCheck = nullptr;
}  // namespace

void QVCamSetStopCheck(QVCamStopCheck check) { s_stopCheck = check; }
int QVCamStopRequested() { return s_stopCheck && s_stopCheck() ? 1 : 0; }
int QVCamSetSatCheck(int check) {
  g_QVCamSatCheck = check;
  return 0;
}
int QVCamGetSatCheck() { return g_QVCamSatCheck; }

int QVCamSetShutterOpenDelayMs(int camera, int ms) {
  // For example, 250 ms becomes 0.25 s.
  return QVCamSetShutterOpenDelay(camera, static_cast<float>(ms) / 1000.0f);
}
int QVCamSetShutterCloseDelayMs(int camera, int ms) {
  return QVCamSetShutterCloseDelay(camera, static_cast<float>(ms) / 1000.0f);
}

namespace {
// Truncates toward zero: 0.2499 s gives 249 ms. *ms is left unchanged when the get failed.
int delayMs(int result, float seconds, int* ms) {
  if (result == 0 && ms) *ms = static_cast<int>(seconds * 1000.0f);
  return result;
}
}  // namespace

int QVCamGetShutterOpenDelayMs(int camera, int* ms) {
  float seconds = 0;
  return delayMs(QVCamGetShutterOpenDelay(camera, &seconds), seconds, ms);
}
int QVCamGetShutterCloseDelayMs(int camera, int* ms) {
  float seconds = 0;
  return delayMs(QVCamGetShutterCloseDelay(camera, &seconds), seconds, ms);
}

// ---- dispatch: one function per driver operation ----

int QVCamGetExp(int camera, float* seconds) {
  // The lambdas capture the caller's pointers by value, so drivers write their results through the
  // caller's own pointers.
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetExp(i, seconds); });
}
int QVCamSetClrModeEx(int camera, int rows, float seconds, int method) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetClrMode(i, rows, seconds, method); });
}
int QVCamSetClrMode(int camera, int method) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetClrMode(i, method); });
}
int QVCamSetGain(int camera, int gain) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetGain(i, gain); });
}
int QVCamSetGainEx(int camera, int gain, int flag) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetGain(i, gain, flag); });
}
int QVCamReserved7(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.Reserved7(i); });
}
int QVCamSetFlag(int camera, std::intptr_t value, int flag) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetFlag(i, value, flag); });
}
std::string QVCamGetVersion(int camera) {
  QVCamDriver* driver = nullptr;
  int local = 0;
  // A number that reaches no camera gives an empty string rather than an error code.
  return findCamera(camera, &driver, &local) ? driver->GetVersion(local) : std::string();
}
int QVCamConfig(int camera, void** buffer, int columns, int rows, int skipX, int skipY, int binX, int binY,
                int roiType, float seconds) {
  return forward(camera, [=](QVCamDriver& d, int i) {
    return d.Config(i, buffer, columns, rows, skipX, skipY, binX, binY, roiType, seconds);
  });
}
int QVCamDark(int camera, void** buffer, float seconds, int waitMode) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.Dark(i, buffer, seconds, waitMode); });
}
int QVCamExpose(int camera, void** buffer, int waitMode) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.Expose(i, buffer, waitMode); });
}
int QVCamSetTriggerMode(int camera, int mode, int images) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetTriggerMode(i, mode, images); });
}
int QVCamStartImageGrabSequence(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.StartImageGrabSequence(i); });
}
int QVCamStopImageGrabSequence(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.StopImageGrabSequence(i); });
}
int QVCamFinishRowMode(int camera, int a, int b) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.FinishRowMode(i, a, b); });
}
int QVCamGetClear(int camera, int* preClear, int* cycles, int* postClear) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetClear(i, preClear, cycles, postClear); });
}
int QVCamGetGain(int camera, int gain, float* factor) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetGain(i, gain, factor); });
}
int QVCamGetExpRange(int camera, float* shortest, float* longest) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetExpRange(i, shortest, longest); });
}
int QVCamGetNumGains(int camera, int* count) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetNumGains(i, count); });
}
int QVCamGetShutterCloseDelay(int camera, float* seconds) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetShutterCloseDelay(i, seconds); });
}
int QVCamGetShutterOpenDelay(int camera, float* seconds) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetShutterOpenDelay(i, seconds); });
}
int QVCamGetStatus(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.GetStatus(i); });
}
int QVCamGetTemp(int camera, float* celsius) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetTemp(i, celsius); });
}
int QVCamGetRollShtrSweepTime(int camera, double* milliseconds) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.GetRollShtrSweepTime(i, milliseconds); });
}
int QVCamRead(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
              float* extra, float* dark, float* flat, float bias, float offset, int badCount, const int* badList,
              int correct, int stats, int transform, int* saturated, void* last) {
  return forward(camera, [=](QVCamDriver& d, int i) {
    return d.Read(i, buffer, image, largest, smallest, mean, extra, dark, flat, bias, offset, badCount, badList,
                  correct, stats, transform, saturated, last);
  });
}
int QVCamReadNext(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                  float* extra, float* dark, float* flat, float bias, float offset, int badCount,
                  const int* badList, int correct, int stats, int transform, int* saturated, void* last) {
  return forward(camera, [=](QVCamDriver& d, int i) {
    return d.ReadNext(i, buffer, image, largest, smallest, mean, extra, dark, flat, bias, offset, badCount,
                      badList, correct, stats, transform, saturated, last);
  });
}
const uint16_t* QVCamDeliveredImage(int camera, void** buffer, int transform) {
  QVCamDriver* driver = nullptr;
  int local = 0;
  if (!findCamera(camera, &driver, &local)) return nullptr;
  // Whatever the driver returns is passed on; the base driver returns null.
  return driver->DeliveredImage(local, buffer, transform);
}
int QVCamReadRow(int camera, uint16_t* row, int n) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.ReadRow(i, row, n); });
}
int QVCamSetBinMethod(int camera, int a, int b, int c) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetBinMethod(i, a, b, c); });
}
int QVCamSetClear(int camera, int preClear, int cycles, int postClear) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetClear(i, preClear, cycles, postClear); });
}
int QVCamSetExp(int camera, void** buffer, float seconds, int flag) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetExp(i, buffer, seconds, flag); });
}
int QVCamSetReadoutMode(int camera, int mode) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetReadoutMode(i, mode); });
}
int QVCamSetShutterCloseDelay(int camera, float seconds) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetShutterCloseDelay(i, seconds); });
}
int QVCamSetShutterOpenDelay(int camera, float seconds) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetShutterOpenDelay(i, seconds); });
}
int QVCamSetSpeed(int camera, int speed) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetSpeed(i, speed); });
}
int QVCamSetTemp(int camera, float celsius) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetTemp(i, celsius); });
}
int QVCamStartRowMode(int camera, int a, void* p, int b, int64_t c) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.StartRowMode(i, a, p, b, c); });
}
int QVCamBackupBadPixelList(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.BackupBadPixelList(i); });
}
int QVCamUpdateBadPixelList(int camera, int listType) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.UpdateBadPixelList(i, listType); });
}
int QVCamSetBadPixelCorrectionMode(int camera, int mode) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetBadPixelCorrectionMode(i, mode); });
}
int QVCamGetBadPixelListInfo(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.GetBadPixelListInfo(i); });
}
int QVCamSetNoiseFilterMode(int camera, int mode) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetNoiseFilterMode(i, mode); });
}
int QVCamGetNoiseFilterMode(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.GetNoiseFilterMode(i); });
}
int QVCamSetFan(int camera, int mode, int value) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetFan(i, mode, value); });
}
int QVCamGetFanStatus(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.GetFanStatus(i); });
}
int QVCamSetPowerDownMode(int camera, int mode) {
  return forward(camera, [=](QVCamDriver& d, int i) { return d.SetPowerDownMode(i, mode); });
}
int QVCamGetPowerDownMode(int camera) {
  return forward(camera, [](QVCamDriver& d, int i) { return d.GetPowerDownMode(i); });
}

// ---- base driver operations ----

QVCamDriver::~QVCamDriver() = default;

QVCamInfo* QVCamDriver::GetCamInfo(int camera) const {
  // Local indexes are 1-based, so index 1 is cams[0]; an empty slot also yields null.
  if (camera < 1 || camera > NumSlots()) return nullptr;
  return cams[camera - 1].get();
}

// Reports the exposure stored in the record rather than asking the camera.
int QVCamDriver::GetExp(int camera, float* seconds) {
  // The driver's own record: the index is local, not a global camera number.
  const QVCamInfo* info = GetCamInfo(camera);
  if (!info) {
    printBadCamera("QVCamGetExp", camera, numCams);
    return QVCAM_ERR_CAMERA;
  }
  if (seconds) *seconds = info->exposure;
  return 0;
}

// Drivers without these operations inherit the failure status 1.
int QVCamDriver::SetClrMode(int, int, float, int) { return 1; }
int QVCamDriver::SetClrMode(int, int) { return 1; }
// The flag is dropped: unless a driver overrides this form, it falls back to the two-argument
// SetGain.
int QVCamDriver::SetGain(int camera, int gain, int) { return SetGain(camera, gain); }

namespace {
// Longest a camera may take to reach the state a wait asks for: the exposure, its readout
// at the current speed, and 5 s for everything else.
double waitLimit(int camera) {
  // Example: with an exposure of 0.5 s, nx = ny = 1000 and a speed entry of 10, the limit is 5 +
  // 0.5 + 1000000 / 10000 = 105.5 s. A speed outside 1 to QVCAM_MAX_SPEEDS, or an entry that is
  // not positive, adds nothing.
  double limit = 5.0;
  const QVCamInfo* r = QVCamGetInfoPtr(camera);
  if (!r) return limit;
  if (r->exposure > 0) limit += r->exposure;
  if (r->speed >= 1 && r->speed <= QVCAM_MAX_SPEEDS && r->speeds[r->speed - 1] > 0) {
    limit += static_cast<double>(r->nx) * r->ny / (r->speeds[r->speed - 1] * 1000.0);
  }
  return limit;
}
}  // namespace

int QVCamDriver::Wait(int camera, int mode) {
  // Mode 0 returns at once. Mode 1 ends on readout begun, reading or complete, and any other mode
  // waits for complete only.
  if (mode == 0) return 0;
  const int done = mode == 1 ? (QVCAM_STATUS_READOUT_BEGUN | QVCAM_STATUS_READING | QVCAM_STATUS_COMPLETE)
                             : QVCAM_STATUS_COMPLETE;
  const double limit = waitLimit(camera);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The time is taken before the look at the camera: a busy machine may hold the thread up
    // between the two, and a camera that got there meanwhile has not timed out.
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    // Status is read through the global dispatch, so the number is looked up as a global camera
    // number.
    if ((QVCamGetStatus(camera) & done) != 0) break;
    // A dark exposure waits here for its whole length: the client's "X", its leaving or a
    // close request end it as they end the driver's retries.
    if (QVCamStopRequested()) {
      fprintf(stderr, "Wait: camera %d: ended by an abort.\n", camera);
      return 1;
    }
    if (waited.count() > limit) {
      fprintf(stderr, "Wait: camera %d timed out after %.1f s.\n", camera, waited.count());
      return 1;
    }
    // The camera is polled about once per millisecond until its status, a stop request or the
    // limit ends the loop.
    vSleepMicroseconds(1000);
  }
  return 0;
}

// Base defaults: no delivered image, and the reserved and flag operations succeed without doing
// anything.
const uint16_t* QVCamDriver::DeliveredImage(int, void**, int) { return nullptr; }
int QVCamDriver::Reserved7(int) { return 0; }
int QVCamDriver::SetFlag(int, std::intptr_t, int) { return 0; }
