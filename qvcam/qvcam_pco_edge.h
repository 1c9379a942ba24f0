#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "qvcam/qvcam_driver.h"

// The PCO edge sCMOS camera (edge 4.2 or 5.5) on its Camera Link frame grabber, driver
// type 2 ("Camera Type" 200). It opens one camera. Telegrams go through CPco_cl_com,
// images through CPco_me4; the settings the INI file does not hold come from "qvcam.ini"
// (working folder, else <root>/config/), and the driver's files live in <root>/data/.
class PCOEdgeDriver : public QVCamDriver {
 public:
  static std::unique_ptr<QVCamDriver> Create();
  ~PCOEdgeDriver() override;

  int SetClrMode(int camera, int rows, float seconds, int method) override;
  int SetClrMode(int camera, int method) override;
  int SetGain(int camera, int gain) override;
  int SetGain(int camera, int gain, int flag) override;
  int Wait(int camera, int mode) override;
  std::string GetVersion(int camera) override;
  int Close(int camera) override;
  int Config(int camera, void** buffer, int columns, int rows, int skipX, int skipY, int binX, int binY, int roiType,
             float seconds) override;
  int Dark(int camera, void** buffer, float seconds, int waitMode) override;
  int Expose(int camera, void** buffer, int waitMode) override;
  int SetTriggerMode(int camera, int mode, int images) override;
  int StartImageGrabSequence(int camera) override;
  int StopImageGrabSequence(int camera) override;
  int FinishRowMode(int camera, int a, int b) override;
  int GetClear(int camera, int* preClear, int* cycles, int* postClear) override;
  int GetGain(int camera, int gain, float* factor) override;
  int GetExpRange(int camera, float* shortest, float* longest) override;
  int GetNumCams(int* count) override;
  int GetNumGains(int camera, int* count) override;
  int GetShutterCloseDelay(int camera, float* seconds) override;
  int GetShutterOpenDelay(int camera, float* seconds) override;
  int GetStatus(int camera) override;
  int GetTemp(int camera, float* celsius) override;
  int GetRollShtrSweepTime(int camera, double* milliseconds) override;
  int Open(int* count) override;
  int Read(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean, float* extra,
           float* dark, float* flat, float bias, float offset, int badCount, const int* badList, int correct,
           int stats, int transform, int* saturated, void* last) override;
  int ReadNext(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
               float* extra, float* dark, float* flat, float bias, float offset, int badCount, const int* badList,
               int correct, int stats, int transform, int* saturated, void* last) override;
  int ReadRow(int camera, uint16_t* row, int n) override;
  int SetBinMethod(int camera, int a, int b, int c) override;
  int SetClear(int camera, int preClear, int cycles, int postClear) override;
  int SetExp(int camera, void** buffer, float seconds, int force) override;
  int SetReadoutMode(int camera, int mode) override;
  int SetShutterCloseDelay(int camera, float seconds) override;
  int SetShutterOpenDelay(int camera, float seconds) override;
  int SetSpeed(int camera, int speed) override;
  int SetTemp(int camera, float celsius) override;
  int StartRowMode(int camera, int a, void* p, int b, int64_t c) override;
  int BackupBadPixelList(int camera) override;
  int UpdateBadPixelList(int camera, int listType) override;
  int SetBadPixelCorrectionMode(int camera, int mode) override;
  int GetBadPixelListInfo(int camera) override;
  int SetNoiseFilterMode(int camera, int mode) override;
  int GetNoiseFilterMode(int camera) override;
  int SetFan(int camera, int mode, int value) override;
  int GetFanStatus(int camera) override;
  int SetPowerDownMode(int camera, int mode) override;
  int GetPowerDownMode(int camera) override;

 private:
  int FailOpen(int* count);
};

// What the driver uses of the DIO trigger card: the pulse that starts an exposure in the
// external trigger modes. The real card by default; component tests put a simulated trigger
// input in its place.
struct PcoEdgeDioOps {
  int (*Trigger)(int milliseconds);
};
// Installs ops and returns the ones they replace.
PcoEdgeDioOps PCOEdgeSetDioOps(PcoEdgeDioOps ops);
