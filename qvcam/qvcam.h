#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "qvcam/qvcam_driver.h"
#include "qvcam/qvcam_info.h"

// The camera layer: global camera numbers 1..8, each mapped to a driver and its
// driver-local index. Problems go to the error output, progress (when verbose) to
// the standard output.

// Opens the drivers of the driver types of cameras 1..8 (types[n-1] for camera n) and
// stores the number of usable cameras: the run of numbers from 1 that have an open
// driver and a camera it knows. Nonzero when there is none.
[[nodiscard]] int QVCamOpen(int* count, const int types[QVCAM_MAX_CAMERAS]);
// Closes the camera; once no camera number reaches an open camera, every driver object
// is deleted.
[[nodiscard]] int QVCamClose(int camera);
// Cameras open in all drivers together.
int QVCamGetNumCams();
int QVCamCountCams();
// The driver of the camera's type; null outside 1..8 or when that driver is not open.
QVCamDriver* QVCamGetDriver(int camera);
// The global number of a driver's local camera; 1 when none matches.
int QVCamGetCamNumber(int type, int localIndex);
// Null when the camera has no open driver or the driver does not know it.
QVCamInfo* QVCamGetInfoPtr(int camera);
// 1 (with "<label>: camera number is ..." for a number outside 1..QVCamGetNumCams())
// when the camera has no record, else 0 with the record in *info.
[[nodiscard]] int QVCamCheckCamNum(int camera, QVCamInfo** info, const char* label);

int QVCamSetVerbose(int verbose);
int QVCamGetVerbose();

// Whether a driver's retries (of a call the camera keeps refusing, of a state it does not
// reach) are to end now: the controller's check says so on the client's abort, the client
// leaving or a close request. Without a check, never.
using QVCamStopCheck = int (*)();
void QVCamSetStopCheck(QVCamStopCheck check);
[[nodiscard]] int QVCamStopRequested();
int QVCamSetSatCheck(int check);
int QVCamGetSatCheck();

[[nodiscard]] int QVCamSetShutterOpenDelayMs(int camera, int ms);
[[nodiscard]] int QVCamSetShutterCloseDelayMs(int camera, int ms);
[[nodiscard]] int QVCamGetShutterOpenDelayMs(int camera, int* ms);
[[nodiscard]] int QVCamGetShutterCloseDelayMs(int camera, int* ms);

// One function per driver operation, by global camera number. A number without an open
// driver or unknown to its driver answers 1 (an empty text for QVCamGetVersion).
[[nodiscard]] int QVCamGetExp(int camera, float* seconds);
[[nodiscard]] int QVCamSetClrModeEx(int camera, int rows, float seconds, int method);
[[nodiscard]] int QVCamSetClrMode(int camera, int method);
[[nodiscard]] int QVCamSetGain(int camera, int gain);
[[nodiscard]] int QVCamSetGainEx(int camera, int gain, int flag);
[[nodiscard]] int QVCamReserved7(int camera);
[[nodiscard]] int QVCamSetFlag(int camera, std::intptr_t value, int flag);
std::string QVCamGetVersion(int camera);
[[nodiscard]] int QVCamConfig(int camera, void** buffer, int columns, int rows, int skipX, int skipY, int binX, int binY,
                int roiType, float seconds);
[[nodiscard]] int QVCamDark(int camera, void** buffer, float seconds, int waitMode);
[[nodiscard]] int QVCamExpose(int camera, void** buffer, int waitMode);
[[nodiscard]] int QVCamSetTriggerMode(int camera, int mode, int images);
[[nodiscard]] int QVCamStartImageGrabSequence(int camera);
[[nodiscard]] int QVCamStopImageGrabSequence(int camera);
[[nodiscard]] int QVCamFinishRowMode(int camera, int a, int b);
[[nodiscard]] int QVCamGetClear(int camera, int* preClear, int* cycles, int* postClear);
[[nodiscard]] int QVCamGetGain(int camera, int gain, float* factor);
[[nodiscard]] int QVCamGetExpRange(int camera, float* shortest, float* longest);
[[nodiscard]] int QVCamGetNumGains(int camera, int* count);
[[nodiscard]] int QVCamGetShutterCloseDelay(int camera, float* seconds);
[[nodiscard]] int QVCamGetShutterOpenDelay(int camera, float* seconds);
[[nodiscard]] int QVCamGetStatus(int camera);
[[nodiscard]] int QVCamGetTemp(int camera, float* celsius);
[[nodiscard]] int QVCamGetRollShtrSweepTime(int camera, double* milliseconds);
[[nodiscard]] int QVCamRead(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
              float* extra, float* dark, float* flat, float bias, float offset, int badCount, const int* badList,
              int correct, int stats, int transform, int* saturated, void* last);
[[nodiscard]] int QVCamReadNext(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                  float* extra, float* dark, float* flat, float bias, float offset, int badCount,
                  const int* badList, int correct, int stats, int transform, int* saturated, void* last);
// The camera's last image where it lies, when a read with this transform and no correction
// would copy it unchanged (QVCamDriver::DeliveredImage); null otherwise.
const uint16_t* QVCamDeliveredImage(int camera, void** buffer, int transform);
[[nodiscard]] int QVCamReadRow(int camera, uint16_t* row, int n);
[[nodiscard]] int QVCamSetBinMethod(int camera, int a, int b, int c);
[[nodiscard]] int QVCamSetClear(int camera, int preClear, int cycles, int postClear);
[[nodiscard]] int QVCamSetExp(int camera, void** buffer, float seconds, int flag);
[[nodiscard]] int QVCamSetReadoutMode(int camera, int mode);
[[nodiscard]] int QVCamSetShutterCloseDelay(int camera, float seconds);
[[nodiscard]] int QVCamSetShutterOpenDelay(int camera, float seconds);
[[nodiscard]] int QVCamSetSpeed(int camera, int speed);
[[nodiscard]] int QVCamSetTemp(int camera, float celsius);
[[nodiscard]] int QVCamStartRowMode(int camera, int a, void* p, int b, int64_t c);
[[nodiscard]] int QVCamBackupBadPixelList(int camera);
[[nodiscard]] int QVCamUpdateBadPixelList(int camera, int listType);
[[nodiscard]] int QVCamSetBadPixelCorrectionMode(int camera, int mode);
[[nodiscard]] int QVCamGetBadPixelListInfo(int camera);
[[nodiscard]] int QVCamSetNoiseFilterMode(int camera, int mode);
[[nodiscard]] int QVCamGetNoiseFilterMode(int camera);
[[nodiscard]] int QVCamSetFan(int camera, int mode, int value);
[[nodiscard]] int QVCamGetFanStatus(int camera);
[[nodiscard]] int QVCamSetPowerDownMode(int camera, int mode);
[[nodiscard]] int QVCamGetPowerDownMode(int camera);

// Readout transform codes of iTransformAndCorrectImage.
enum : int {
  QVCAM_XFORM_NONE = 0,
  QVCAM_XFORM_TRANSPOSE = 1,
  QVCAM_XFORM_MIRROR_LR = 2,
  QVCAM_XFORM_MIRROR_TB = 3,
  QVCAM_XFORM_ROTATE_180 = 4,
  QVCAM_XFORM_ROTATE_CW = 5,
  QVCAM_XFORM_ANTI_TRANSPOSE = 6,
  QVCAM_XFORM_ROTATE_CCW = 7,
  QVCAM_XFORM_RAW = 10,       // the buffer's first nx x ny pixels, skips not cut
  QVCAM_XFORM_SAT_ONLY = 20,  // nothing copied; only the saturation test
};

// Delivers an image of the camera from its camera buffer (*buffer): cuts the image out
// of the readout window, transforms it, flags saturation (when the layer's saturation
// check is on), corrects it for bias, dark, flat field and offset, replaces defective
// pixels (entries of three pixel indexes: the pixel, then the two it becomes the mean
// of) and computes the statistics. extra and last are not used. Returns 0; 1 when the
// camera has no record or a buffer is missing.
[[nodiscard]] int iTransformAndCorrectImage(int camera, uint16_t** buffer, uint16_t* image, float* largest,
                                            float* smallest, float* mean, float* extra, float* dark, float* flat,
                                            float bias, float offset, int badCount, const int* badList, int correct,
                                            int stats, int transform, int* saturated, void* last);
// The same with the record given.
[[nodiscard]] int iTransformAndCorrectImage(const QVCamInfo& info, const uint16_t* source, uint16_t* image,
                                            float* largest, float* smallest, float* mean, const float* dark,
                                            const float* flat, float bias, float offset, int badCount,
                                            const int* badList, int correct, int stats, int transform, int* saturated);

// Sleeps us / 1000 milliseconds, at least 1.
void vSleepMicroseconds(int us);
