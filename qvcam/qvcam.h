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
int QVCamOpen(int* count, const int types[QVCAM_MAX_CAMERAS]);
// Closes the camera; once no camera number reaches an open camera, every driver object
// is deleted.
int QVCamClose(int camera);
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
int QVCamCheckCamNum(int camera, QVCamInfo** info, const char* label);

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

int QVCamSetShutterOpenDelayMs(int camera, int ms);
int QVCamSetShutterCloseDelayMs(int camera, int ms);
int QVCamGetShutterOpenDelayMs(int camera, int* ms);
int QVCamGetShutterCloseDelayMs(int camera, int* ms);

// One function per driver operation, by global camera number. A number without an open
// driver or unknown to its driver answers 1 (an empty text for QVCamGetVersion).
int QVCamGetExp(int camera, float* seconds);
int QVCamSetClrModeEx(int camera, int rows, float seconds, int method);
int QVCamSetClrMode(int camera, int method);
int QVCamSetGain(int camera, int gain);
int QVCamSetGainEx(int camera, int gain, int flag);
int QVCamReserved7(int camera);
int QVCamSetFlag(int camera, std::intptr_t value, int flag);
std::string QVCamGetVersion(int camera);
int QVCamConfig(int camera, void** buffer, int columns, int rows, int skipX, int skipY, int binX, int binY,
                int roiType, float seconds);
int QVCamDark(int camera, void** buffer, float seconds, int waitMode);
int QVCamExpose(int camera, void** buffer, int waitMode);
int QVCamSetTriggerMode(int camera, int mode, int images);
int QVCamStartImageGrabSequence(int camera);
int QVCamStopImageGrabSequence(int camera);
int QVCamFinishRowMode(int camera, int a, int b);
int QVCamGetClear(int camera, int* preClear, int* cycles, int* postClear);
int QVCamGetGain(int camera, int gain, float* factor);
int QVCamGetExpRange(int camera, float* shortest, float* longest);
int QVCamGetNumGains(int camera, int* count);
int QVCamGetShutterCloseDelay(int camera, float* seconds);
int QVCamGetShutterOpenDelay(int camera, float* seconds);
int QVCamGetStatus(int camera);
int QVCamGetTemp(int camera, float* celsius);
int QVCamGetRollShtrSweepTime(int camera, double* milliseconds);
int QVCamRead(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
              float* extra, float* dark, float* flat, float bias, float offset, int badCount, const int* badList,
              int correct, int stats, int transform, int* saturated, void* last);
int QVCamReadNext(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                  float* extra, float* dark, float* flat, float bias, float offset, int badCount,
                  const int* badList, int correct, int stats, int transform, int* saturated, void* last);
// The camera's last image where it lies, when a read with this transform and no correction
// would copy it unchanged (QVCamDriver::DeliveredImage); null otherwise.
const uint16_t* QVCamDeliveredImage(int camera, void** buffer, int transform);
int QVCamReadRow(int camera, uint16_t* row, int n);
int QVCamSetBinMethod(int camera, int a, int b, int c);
int QVCamSetClear(int camera, int preClear, int cycles, int postClear);
int QVCamSetExp(int camera, void** buffer, float seconds, int flag);
int QVCamSetReadoutMode(int camera, int mode);
int QVCamSetShutterCloseDelay(int camera, float seconds);
int QVCamSetShutterOpenDelay(int camera, float seconds);
int QVCamSetSpeed(int camera, int speed);
int QVCamSetTemp(int camera, float celsius);
int QVCamStartRowMode(int camera, int a, void* p, int b, int64_t c);
int QVCamBackupBadPixelList(int camera);
int QVCamUpdateBadPixelList(int camera, int listType);
int QVCamSetBadPixelCorrectionMode(int camera, int mode);
int QVCamGetBadPixelListInfo(int camera);
int QVCamSetNoiseFilterMode(int camera, int mode);
int QVCamGetNoiseFilterMode(int camera);
int QVCamSetFan(int camera, int mode, int value);
int QVCamGetFanStatus(int camera);
int QVCamSetPowerDownMode(int camera, int mode);
int QVCamGetPowerDownMode(int camera);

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
int iTransformAndCorrectImage(int camera, uint16_t** buffer, uint16_t* image, float* largest, float* smallest,
                              float* mean, float* extra, float* dark, float* flat, float bias, float offset,
                              int badCount, const int* badList, int correct, int stats, int transform,
                              int* saturated, void* last);
// The same with the record given.
int iTransformAndCorrectImage(const QVCamInfo& info, const uint16_t* source, uint16_t* image, float* largest,
                              float* smallest, float* mean, const float* dark, const float* flat, float bias,
                              float offset, int badCount, const int* badList, int correct, int stats,
                              int transform, int* saturated);

// Sleeps us / 1000 milliseconds, at least 1.
void vSleepMicroseconds(int us);
