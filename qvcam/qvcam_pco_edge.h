#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/op_status.h"

#include "qvcam/qvcam_driver.h"

// The PCO edge sCMOS camera (edge 4.2 or 5.5) on its Camera Link frame grabber, driver
// type 2 ("Camera Type" 200). It opens one camera. Telegrams go through CPco_cl_com,
// images through CPco_me4; the settings the INI file does not hold come from "qvcam.ini"
// (working folder, else <root>/config/), and the driver's files live in <root>/data/.
class PCOEdgeDriver : public QVCamDriver {
 public:
  static std::unique_ptr<QVCamDriver> Create();
  ~PCOEdgeDriver() override;

  [[nodiscard]] int SetClrMode(int camera, int rows, float seconds, int method) override;
  [[nodiscard]] int SetClrMode(int camera, int method) override;
  [[nodiscard]] int SetGain(int camera, int gain) override;
  [[nodiscard]] int SetGain(int camera, int gain, int flag) override;
  [[nodiscard]] int Wait(int camera, int mode) override;
  std::string GetVersion(int camera) override;
  [[nodiscard]] int Close(int camera) override;
  [[nodiscard]] int Config(int camera, void** buffer, int columns, int rows, int skipX, int skipY, int binX, int binY, int roiType,
             float seconds) override;
  [[nodiscard]] int Dark(int camera, void** buffer, float seconds, int waitMode) override;
  [[nodiscard]] int Expose(int camera, void** buffer, int waitMode) override;
  [[nodiscard]] int SetTriggerMode(int camera, int mode, int images) override;
  [[nodiscard]] int StartImageGrabSequence(int camera) override;
  [[nodiscard]] int StopImageGrabSequence(int camera) override;
  [[nodiscard]] int FinishRowMode(int camera, int a, int b) override;
  [[nodiscard]] int GetClear(int camera, int* preClear, int* cycles, int* postClear) override;
  [[nodiscard]] int GetGain(int camera, int gain, float* factor) override;
  [[nodiscard]] int GetExpRange(int camera, float* shortest, float* longest) override;
  [[nodiscard]] int GetNumCams(int* count) override;
  [[nodiscard]] int GetNumGains(int camera, int* count) override;
  [[nodiscard]] int GetShutterCloseDelay(int camera, float* seconds) override;
  [[nodiscard]] int GetShutterOpenDelay(int camera, float* seconds) override;
  [[nodiscard]] int GetStatus(int camera) override;
  [[nodiscard]] int GetTemp(int camera, float* celsius) override;
  [[nodiscard]] int GetRollShtrSweepTime(int camera, double* milliseconds) override;
  [[nodiscard]] int Open(int* count) override;
  [[nodiscard]] int Read(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean, float* extra,
           float* dark, float* flat, float bias, float offset, int badCount, const int* badList, int correct,
           int stats, int transform, int* saturated, void* last) override;
  [[nodiscard]] int ReadNext(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
               float* extra, float* dark, float* flat, float bias, float offset, int badCount, const int* badList,
               int correct, int stats, int transform, int* saturated, void* last) override;
  [[nodiscard]] int ReadRow(int camera, uint16_t* row, int n) override;
  [[nodiscard]] int SetBinMethod(int camera, int a, int b, int c) override;
  [[nodiscard]] int SetClear(int camera, int preClear, int cycles, int postClear) override;
  [[nodiscard]] int SetExp(int camera, void** buffer, float seconds, int force) override;
  [[nodiscard]] int SetReadoutMode(int camera, int mode) override;
  [[nodiscard]] int SetShutterCloseDelay(int camera, float seconds) override;
  [[nodiscard]] int SetShutterOpenDelay(int camera, float seconds) override;
  [[nodiscard]] int SetSpeed(int camera, int speed) override;
  [[nodiscard]] int SetTemp(int camera, float celsius) override;
  [[nodiscard]] int StartRowMode(int camera, int a, void* p, int b, int64_t c) override;
  [[nodiscard]] int BackupBadPixelList(int camera) override;
  [[nodiscard]] int UpdateBadPixelList(int camera, int listType) override;
  [[nodiscard]] int SetBadPixelCorrectionMode(int camera, int mode) override;
  [[nodiscard]] int GetBadPixelListInfo(int camera) override;
  [[nodiscard]] int SetNoiseFilterMode(int camera, int mode) override;
  [[nodiscard]] int GetNoiseFilterMode(int camera) override;
  [[nodiscard]] int SetFan(int camera, int mode, int value) override;
  [[nodiscard]] int GetFanStatus(int camera) override;
  [[nodiscard]] int SetPowerDownMode(int camera, int mode) override;
  [[nodiscard]] int GetPowerDownMode(int camera) override;

 private:
  [[nodiscard]] int FailOpen(int* count);
};

// What the driver uses of the DIO trigger card: the pulse that starts an exposure in the
// external trigger modes. The real card by default; component tests put a simulated trigger
// input in its place.
struct PcoEdgeDioOps {
  // PCIDIO_Trigger's status: 0 when the pulse went out.
  OpStatus (*Trigger)(int milliseconds);
};
// Installs ops and returns the ones they replace.
PcoEdgeDioOps PCOEdgeSetDioOps(PcoEdgeDioOps ops);
