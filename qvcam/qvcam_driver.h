#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvcam/qvcam_info.h"

// Driver types; also the index of the driver table.
enum : int {
  QVCAM_DRIVER_NONE = 0,
  QVCAM_DRIVER_PVCAM = 1,
  QVCAM_DRIVER_PCO_EDGE = 2,
  QVCAM_DRIVER_EMULATOR = 3,
  QVCAM_NUM_DRIVER_TYPES = 4,
};

constexpr int QVCAM_MAX_CAMERAS = 8;  // global camera numbers 1..8

// Status bits of GetStatus.
enum : int {
  QVCAM_STATUS_EXPOSING = 1,
  QVCAM_STATUS_READOUT_BEGUN = 2,
  QVCAM_STATUS_READING = 4,
  QVCAM_STATUS_COMPLETE = 8,
};

// Version text of every driver: "<interface version>, Build: <n>, Type: <name> <version>".
std::string szFormatVersion(int build, const char* typeName, const char* version);

// One kind of camera. Every operation but GetNumCams and Open takes the driver-local
// camera index (1-based) first and returns 0 for success, nonzero for failure, unless
// it says otherwise. The order of the operations is the order of the driver's table of
// operations and stays as it is.
class QVCamDriver {
 public:
  QVCamDriver() = default;
  QVCamDriver(const QVCamDriver&) = delete;
  QVCamDriver& operator=(const QVCamDriver&) = delete;

  virtual ~QVCamDriver();
  [[nodiscard]] virtual int GetExp(int camera, float* seconds);
  // Clear mode of a rolling-shutter readout.
  [[nodiscard]] virtual int SetClrMode(int camera, int rows, float seconds, int method);
  [[nodiscard]] virtual int SetClrMode(int camera, int method);
  [[nodiscard]] virtual int SetGain(int camera, int gain) = 0;
  // The flag is the driver's to use; by default it is ignored.
  [[nodiscard]] virtual int SetGain(int camera, int gain, int flag);
  // Called only by the driver's own Expose and Dark. The default takes a GLOBAL camera
  // number and polls its status: mode 0 returns at once, mode 1 waits for readout begun,
  // reading or complete, any other mode for complete. It gives up with 1 after the
  // exposure, the expected readout and 5 s.
  [[nodiscard]] virtual int Wait(int camera, int mode);
  [[nodiscard]] virtual int Reserved7(int camera);
  [[nodiscard]] virtual int SetFlag(int camera, std::intptr_t value, int flag);
  virtual std::string GetVersion(int camera) = 0;
  [[nodiscard]] virtual int Close(int camera) = 0;
  // Readout geometry and exposure of the next images; hands out the camera buffer.
  [[nodiscard]] virtual int Config(int camera, void** buffer, int columns, int rows, int skipX, int skipY, int binX, int binY,
                     int roiType, float seconds) = 0;
  // Exposure with the shutter kept closed.
  [[nodiscard]] virtual int Dark(int camera, void** buffer, float seconds, int waitMode) = 0;
  [[nodiscard]] virtual int Expose(int camera, void** buffer, int waitMode) = 0;
  [[nodiscard]] virtual int SetTriggerMode(int camera, int mode, int images) = 0;
  [[nodiscard]] virtual int StartImageGrabSequence(int camera) = 0;
  [[nodiscard]] virtual int StopImageGrabSequence(int camera) = 0;
  [[nodiscard]] virtual int FinishRowMode(int camera, int a, int b) = 0;
  [[nodiscard]] virtual int GetClear(int camera, int* preClear, int* cycles, int* postClear) = 0;
  // 1 when the gain number is outside 1..number of gains.
  [[nodiscard]] virtual int GetGain(int camera, int gain, float* factor) = 0;
  [[nodiscard]] virtual int GetExpRange(int camera, float* shortest, float* longest) = 0;
  [[nodiscard]] virtual int GetNumCams(int* count) = 0;
  [[nodiscard]] virtual int GetNumGains(int camera, int* count) = 0;
  [[nodiscard]] virtual int GetShutterCloseDelay(int camera, float* seconds) = 0;
  [[nodiscard]] virtual int GetShutterOpenDelay(int camera, float* seconds) = 0;
  // Returns the QVCAM_STATUS_ bits.
  [[nodiscard]] virtual int GetStatus(int camera) = 0;
  [[nodiscard]] virtual int GetTemp(int camera, float* celsius) = 0;
  // Time the rolling shutter needs to sweep the sensor.
  [[nodiscard]] virtual int GetRollShtrSweepTime(int camera, double* milliseconds) = 0;
  // Opens every camera the driver finds and stores their count.
  [[nodiscard]] virtual int Open(int* count) = 0;
  // Reads the last image: see iTransformAndCorrectImage for the arguments.
  [[nodiscard]] virtual int Read(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                   float* extra, float* dark, float* flat, float bias, float offset, int badCount,
                   const int* badList, int correct, int stats, int transform, int* saturated, void* last) = 0;
  [[nodiscard]] virtual int ReadNext(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                       float* extra, float* dark, float* flat, float bias, float offset, int badCount,
                       const int* badList, int correct, int stats, int transform, int* saturated,
                       void* last) = 0;
  [[nodiscard]] virtual int ReadRow(int camera, uint16_t* row, int n) = 0;
  [[nodiscard]] virtual int SetBinMethod(int camera, int a, int b, int c) = 0;
  // preClear: 0 never, 1 before each exposure, 2 before the sequence; postClear
  // nonzero: clear after the sequence.
  [[nodiscard]] virtual int SetClear(int camera, int preClear, int cycles, int postClear) = 0;
  [[nodiscard]] virtual int SetExp(int camera, void** buffer, float seconds, int flag) = 0;
  [[nodiscard]] virtual int SetReadoutMode(int camera, int mode) = 0;
  [[nodiscard]] virtual int SetShutterCloseDelay(int camera, float seconds) = 0;
  [[nodiscard]] virtual int SetShutterOpenDelay(int camera, float seconds) = 0;
  // 1 when the speed number is outside 1..number of speeds.
  [[nodiscard]] virtual int SetSpeed(int camera, int speed) = 0;
  [[nodiscard]] virtual int SetTemp(int camera, float celsius) = 0;
  [[nodiscard]] virtual int StartRowMode(int camera, int a, void* p, int b, int64_t c) = 0;
  [[nodiscard]] virtual int BackupBadPixelList(int camera) = 0;
  [[nodiscard]] virtual int UpdateBadPixelList(int camera, int listType) = 0;
  [[nodiscard]] virtual int SetBadPixelCorrectionMode(int camera, int mode) = 0;
  // The four Get... of the bad-pixel list, noise filter, fan and power-down mode print
  // what they find on the console and return the status.
  [[nodiscard]] virtual int GetBadPixelListInfo(int camera) = 0;
  [[nodiscard]] virtual int SetNoiseFilterMode(int camera, int mode) = 0;
  [[nodiscard]] virtual int GetNoiseFilterMode(int camera) = 0;
  // mode 0 automatic, 1 user; value 0..100.
  [[nodiscard]] virtual int SetFan(int camera, int mode, int value) = 0;
  [[nodiscard]] virtual int GetFanStatus(int camera) = 0;
  [[nodiscard]] virtual int SetPowerDownMode(int camera, int mode) = 0;
  [[nodiscard]] virtual int GetPowerDownMode(int camera) = 0;
  // The camera's last image where the camera left it (in the camera buffer *buffer), when a
  // Read with this transform and no correction would deliver exactly those pixels, nx x ny
  // row after row: the caller may then send them without reading them into an image. Null
  // (the default) when only Read delivers the image. The pixels stay valid until the next
  // exposure, configuration or acquisition of the camera.
  virtual const uint16_t* DeliveredImage(int camera, void** buffer, int transform);

  // The record of a driver-local camera; null when the index is unknown or the camera
  // has been closed and its record freed.
  QVCamInfo* GetCamInfo(int camera) const;
  // Number of driver-local indexes the driver has records for (open or closed).
  int NumSlots() const { return static_cast<int>(cams.size()); }

 protected:
  // One record per driver-local camera (element i-1 for index i), made by Open.
  std::vector<std::unique_ptr<QVCamInfo>> cams;
  int numCams = 0;
};

// Makes the driver object of one driver type.
using QVCamDriverFactory = std::unique_ptr<QVCamDriver> (*)();

// The factory of a driver type, null when this build carries no such driver.
QVCamDriverFactory QVCamGetDriverFactory(int type);
// Installs the factory of a driver type (1..3) and returns the one it replaces; null
// removes the driver. Takes effect at the next QVCamOpen.
QVCamDriverFactory QVCamSetDriverFactory(int type, QVCamDriverFactory factory);
