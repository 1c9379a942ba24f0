#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "qvcam/qvcam_driver.h"

// The noise source of the emulated cameras: 15-bit values 0..32767, the range the
// image formulas are written for.
class QVCamRand15 {
 public:
  explicit QVCamRand15(uint32_t seed) : state_(seed) {}
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFFu);
  }

 private:
  uint32_t state_;
};

// Every emulated image starts a fresh generator seeded from the clock; with a fixed
// seed (tests) every image of the same settings comes out the same.
QVCamRand15 QVCamEmulatorRandom();
void QVCamEmulatorFixSeed(uint32_t seed);
void QVCamEmulatorUnfixSeed();

// The raw image file of an nx x ny image: <root>/temp/<nx>_<ny>.CamEmulImage.
std::string QVCamEmulatorImagePath(int nx, int ny);

// Two simulated cameras (driver type 3): exposures complete at once; the image comes
// from a raw file of the right size when there is one, else it is generated from the
// camera's noise figures; five fixed hot pixels are added to every image.
class EmulatorDriver : public QVCamDriver {
 public:
  static std::unique_ptr<QVCamDriver> Create();
  ~EmulatorDriver() override;

  [[nodiscard]] int SetClrMode(int camera, int rows, float seconds, int method) override;
  [[nodiscard]] int SetClrMode(int camera, int method) override;
  [[nodiscard]] int SetGain(int camera, int gain) override;
  [[nodiscard]] int SetGain(int camera, int gain, int flag) override;
  [[nodiscard]] int Wait(int camera, int mode) override;
  [[nodiscard]] int SetFlag(int camera, std::intptr_t value, int flag) override;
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
  [[nodiscard]] int SetExp(int camera, void** buffer, float seconds, int flag) override;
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
  [[nodiscard]] virtual int Reserved51(int camera);

 private:
  // The record of a local camera; the interface calls only with cameras that have one.
  QVCamInfo& Rec(int camera) const { return *GetCamInfo(camera); }
  void CreateImage(int camera, uint16_t* image);
  // True when a hot pixel changed.
  bool AddHotPixels(const QVCamInfo& r, uint16_t* image) const;
  // Delivers the raw image file's pixels; false when the file does not yield them.
  bool LoadRawImage(const std::string& path, uint16_t* image, size_t count);

  // The raw image file whose pixels an image still holds untouched since they were read: an
  // exposure of the unchanged (and settled) file finds them there instead of reading it again.
  struct LoadedFile {
    bool valid = false;
    std::string path;
    uint16_t* image = nullptr;
    size_t count = 0;
    uint64_t device = 0, inode = 0;
    int64_t size = 0;
    int64_t modified[2] = {}, changed[2] = {};  // seconds, nanoseconds
  };
  LoadedFile loaded_;

  // One camera buffer for both cameras, large enough for the whole sensor.
  std::unique_ptr<uint16_t[]> buffer_;
  int rowMode_ = 0;
};
