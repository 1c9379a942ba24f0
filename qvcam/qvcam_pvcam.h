#pragma once
// The driver of the CCD and EMCCD cameras served by the PVCAM camera library, and our own
// declarations of that library, which is loaded at run time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/op_status.h"
#include "qvcam/qvcam_driver.h"
#include "qvcam/qvcam_vendor_fn.h"

// ---- the camera library ----
// Every function answers a 16-bit result, nonzero for success, unless its list entry says
// otherwise; the library's last error is read with pl_error_code and pl_error_message.

using PvBool = uint16_t;
using PvHandle = int16_t;

// Readout region: first and last sensor column and row (0-based, inclusive) and the
// binning of each axis.
struct PvRegion {
  uint16_t s1, s2, sbin, p1, p2, pbin;
};

// Room of every text the library writes: camera names, text parameters, error messages.
constexpr int PVCAM_TEXT_LEN = 256;
constexpr int PVCAM_DD_INFO_LEN = 128;

// X: a function the driver needs; O: a diagnostics-only function that may be missing.
#define PVCAM_FUNCTIONS(X, O)                                                                          \
  X(pl_pvcam_init, PvBool, (void))                                                                     \
  X(pl_pvcam_uninit, PvBool, (void))                                                                   \
  X(pl_pvcam_get_ver, PvBool, (uint16_t * version))                                                    \
  X(pl_ddi_get_ver, PvBool, (uint16_t * version))                                                      \
  X(pl_exp_init_seq, PvBool, (void))                                                                   \
  X(pl_cam_get_total, PvBool, (int16_t * count))                                                       \
  X(pl_cam_get_name, PvBool, (int16_t index, char* name))                                              \
  X(pl_cam_open, PvBool, (char* name, PvHandle* handle, int16_t mode))                                 \
  X(pl_cam_close, PvBool, (PvHandle handle))                                                           \
  X(pl_get_param, PvBool, (PvHandle handle, uint32_t id, int16_t attribute, void* value))              \
  X(pl_set_param, PvBool, (PvHandle handle, uint32_t id, void* value))                                 \
  X(pl_get_enum_param, PvBool,                                                                         \
    (PvHandle handle, uint32_t id, uint32_t index, int32_t* value, char* text, uint32_t length))       \
  X(pl_spdtab_get_entries, PvBool, (PvHandle handle, int16_t * count))                                 \
  X(pl_spdtab_set_num, PvBool, (PvHandle handle, int16_t entry))                                       \
  X(pl_spdtab_get_time, PvBool, (PvHandle handle, uint16_t * nanoseconds))                             \
  X(pl_spdtab_get_max_gain, PvBool, (PvHandle handle, int16_t * gain))                                 \
  X(pl_spdtab_get_bits, PvBool, (PvHandle handle, int16_t * bits))                                     \
  X(pl_spdtab_set_gain, PvBool, (PvHandle handle, int16_t gain))                                       \
  X(pl_ccd_get_ser_size, PvBool, (PvHandle handle, uint16_t * columns))                                \
  X(pl_ccd_get_par_size, PvBool, (PvHandle handle, uint16_t * rows))                                   \
  X(pl_ccd_get_pix_ser_dist, PvBool, (PvHandle handle, uint16_t * nm))                                 \
  X(pl_ccd_get_pix_par_dist, PvBool, (PvHandle handle, uint16_t * nm))                                 \
  X(pl_ccd_get_pix_ser_size, PvBool, (PvHandle handle, uint16_t * nm))                                 \
  X(pl_ccd_get_pix_par_size, PvBool, (PvHandle handle, uint16_t * nm))                                 \
  X(pl_ccd_get_fwell_capacity, PvBool, (PvHandle handle, uint32_t * electrons))                        \
  X(pl_ccd_get_tmp_range, PvBool, (PvHandle handle, int16_t * high, int16_t * low))                    \
  X(pl_ccd_get_tmp, PvBool, (PvHandle handle, int16_t * hundredths))                                   \
  X(pl_ccd_set_tmp_setpoint, PvBool, (PvHandle handle, int16_t hundredths))                            \
  X(pl_ccd_set_clear_mode, PvBool, (PvHandle handle, int16_t mode))                                    \
  X(pl_ccd_set_clear_cycles, PvBool, (PvHandle handle, uint16_t cycles))                               \
  X(pl_ccd_get_clear_mode, PvBool, (PvHandle handle, int16_t * mode))                                  \
  X(pl_ccd_get_clear_cycles, PvBool, (PvHandle handle, uint16_t * cycles))                             \
  X(pl_ccd_set_pmode, PvBool, (PvHandle handle, int16_t mode))                                         \
  X(pl_dd_get_retries, PvBool, (PvHandle handle, uint16_t * retries))                                  \
  X(pl_dd_set_retries, PvBool, (PvHandle handle, uint16_t retries))                                    \
  X(pl_dd_get_timeout, PvBool, (PvHandle handle, uint16_t * ms))                                       \
  X(pl_dd_set_timeout, PvBool, (PvHandle handle, uint16_t ms))                                         \
  X(pl_dd_get_ver, PvBool, (PvHandle handle, uint16_t * version))                                      \
  X(pl_shtr_set_open_mode, PvBool, (PvHandle handle, int16_t mode))                                    \
  X(pl_shtr_get_open_dly, PvBool, (PvHandle handle, uint16_t * ms))                                    \
  X(pl_shtr_set_open_dly, PvBool, (PvHandle handle, uint16_t ms))                                      \
  X(pl_exp_setup_seq, PvBool,                                                                          \
    (PvHandle handle, uint16_t exposures, uint16_t regions, const PvRegion* region, int16_t mode,       \
     uint32_t ms, uint32_t* bytes))                                                                    \
  X(pl_exp_start_seq, PvBool, (PvHandle handle, void* buffer))                                         \
  X(pl_exp_check_status, PvBool, (PvHandle handle, int16_t * state, uint32_t * bytes))                 \
  X(pl_exp_finish_seq, PvBool, (PvHandle handle, void* buffer, int16_t reserved))                      \
  X(pl_exp_abort, PvBool, (PvHandle handle, int16_t mode))                                             \
  X(pl_exp_setup_cont, PvBool,                                                                         \
    (PvHandle handle, uint16_t regions, const PvRegion* region, int16_t mode, uint32_t ms,             \
     uint32_t* frameBytes, int16_t bufferMode))                                                        \
  X(pl_exp_start_cont, PvBool, (PvHandle handle, void* buffer, uint32_t bytes))                        \
  X(pl_exp_stop_cont, PvBool, (PvHandle handle, int16_t mode))                                         \
  X(pl_exp_get_latest_frame, PvBool, (PvHandle handle, void** frame))                                  \
  X(pl_error_code, int16_t, (void))                                                                    \
  X(pl_error_message, PvBool, (int16_t code, char* text))                                              \
  O(pl_cam_check, PvBool, (PvHandle handle))                                                           \
  O(pl_cam_get_diags, PvBool, (PvHandle handle))                                                       \
  O(pl_ccd_get_serial_num, PvBool, (PvHandle handle, uint16_t * number))                               \
  O(pl_ccd_get_adc_offset, PvBool, (PvHandle handle, int16_t * offset))                                \
  O(pl_ccd_get_chip_name, PvBool, (PvHandle handle, char* name))                                       \
  O(pl_ccd_get_premask, PvBool, (PvHandle handle, uint16_t * rows))                                    \
  O(pl_ccd_get_postmask, PvBool, (PvHandle handle, uint16_t * rows))                                   \
  O(pl_ccd_get_prescan, PvBool, (PvHandle handle, uint16_t * columns))                                 \
  O(pl_ccd_get_postscan, PvBool, (PvHandle handle, uint16_t * columns))                                \
  O(pl_ccd_get_tmp_setpoint, PvBool, (PvHandle handle, int16_t * hundredths))                          \
  O(pl_ccd_get_preamp_dly, PvBool, (PvHandle handle, uint16_t * us))                                   \
  O(pl_ccd_get_mpp_capable, PvBool, (PvHandle handle, int16_t * capable))                              \
  O(pl_ccd_get_frame_capable, PvBool, (PvHandle handle, PvBool * capable))                             \
  O(pl_spdtab_get_num, PvBool, (PvHandle handle, int16_t * entry))                                     \
  O(pl_spdtab_get_gain, PvBool, (PvHandle handle, int16_t * gain))                                     \
  O(pl_spdtab_get_port, PvBool, (PvHandle handle, int16_t * port))                                     \
  O(pl_shtr_get_status, PvBool, (PvHandle handle, int16_t * status))                                   \
  O(pl_shtr_get_open_mode, PvBool, (PvHandle handle, int16_t * mode))                                  \
  O(pl_ccs_get_port, PvBool, (PvHandle handle, int16_t * port))                                        \
  O(pl_ccd_get_preflash, PvBool, (PvHandle handle, uint16_t * ms))                                     \
  O(pl_ccd_get_cooling_mode, PvBool, (PvHandle handle, int16_t * mode))                                \
  O(pl_ccd_get_summing_well, PvBool, (PvHandle handle, PvBool * present))                              \
  O(pl_ccd_get_pmode, PvBool, (PvHandle handle, int16_t * mode))                                       \
  O(pl_dd_get_info, PvBool, (PvHandle handle, int16_t length, char* text))

struct PvCamLib {
  PVCAM_FUNCTIONS(QVCAM_VENDOR_MEMBER, QVCAM_VENDOR_MEMBER)
};

// Parameter identifiers; the high byte is the value type (6 unsigned 16-bit, 9 enumeration,
// 11 boolean, 13 text).
constexpr uint32_t PVCAM_PARAM_CHIP_NAME = 0x0D020081;
constexpr uint32_t PVCAM_PARAM_CAM_FW_VERSION = 0x06020214;
constexpr uint32_t PVCAM_PARAM_SHTR_CLOSE_DELAY = 0x06020207;
constexpr uint32_t PVCAM_PARAM_READOUT_PORT = 0x090200F7;
constexpr uint32_t PVCAM_PARAM_GAIN_MULT_FACTOR = 0x06020219;
constexpr uint32_t PVCAM_PARAM_GAIN_MULT_ENABLE = 0x0B02021D;
constexpr uint32_t PVCAM_PARAM_PMODE = 0x0902020C;
constexpr uint32_t PVCAM_PARAM_CIRC_BUFFER = 0x0B03012B;
constexpr uint32_t PVCAM_PARAM_EXP_TIME = 0x06030001;

// Attributes of pl_get_param. Availability, access and type answer a 16-bit value, the
// count a 32-bit one; the current value and the maximum have the parameter's own type
// (enumerations 32-bit signed, booleans 16-bit).
enum : int16_t {
  PVCAM_ATTR_CURRENT = 0,
  PVCAM_ATTR_COUNT = 1,
  PVCAM_ATTR_TYPE = 2,
  PVCAM_ATTR_MAX = 4,
  PVCAM_ATTR_ACCESS = 7,
  PVCAM_ATTR_AVAIL = 8,
};

// Readout states of pl_exp_check_status.
enum : int16_t {
  PVCAM_READOUT_NOT_ACTIVE = 0,
  PVCAM_EXPOSURE_IN_PROGRESS = 1,
  PVCAM_READOUT_IN_PROGRESS = 2,
  PVCAM_READOUT_COMPLETE = 3,
  PVCAM_READOUT_FAILED = 4,
  PVCAM_ACQUISITION_IN_PROGRESS = 5,
};

constexpr const char* PVCAM_LIB_ENV = "RK200_PVCAM_LIB";
constexpr const char* PVCAM_LIB_DEFAULT = "libpvcam64.so";

// The library at path with every function the driver needs, loaded once per path. Null
// with the reason when it does not load or lacks a needed function.
const PvCamLib* PVCAM_pLoadLib(const std::string& path, std::string* reason);

// ---- what the driver uses of the DIO trigger card ----
// The card functions of a triggered acquisition; the real ones unless a test puts its own.
struct PVCamDioOps {
  QVCamVendorFn<int(int milliseconds)> trigger;
  QVCamVendorFn<int(int sourceOne)> installIrq;
  QVCamVendorFn<int()> removeIrq;
  QVCamVendorFn<int()> getIrqFlag;
  QVCamVendorFn<int(int value)> setIrqFlag;
};
// Null puts the real card functions back.
void PVCamSetDioOps(const PVCamDioOps* ops);
// The sleeps of the retries and of the trigger timing; null puts vSleepMicroseconds back.
void PVCamSetSleep(void (*sleep)(int microseconds));

// ---- the driver ----

// Camera models as detection numbers them; a model's standard-port view of an EMCCD
// camera is the model plus 1.
int iDetermineCamTypeNum(const char* cameraName, const char* chipName);
// Sensor architecture: 2 interline (readout modes checked), 3 frame transfer (parallel
// clocking set with the clear mode), 1 any other.
int iGetCamClass(int typeNum);
int iSetExpRangeByCamType(QVCamInfo* info);
// EM multiplier settings of gain index i for a multiplier whose maximum setting is max.
int iCalcEMGainStepped(int i, int max);
int iCalcEMGainLinear(int i, int n, int max);
// The multiplication factor expected of linear gain index i of n, for a full-scale factor.
double dEMGainFactor(int i, int n, int max, double full);
// True for the models whose gain is the EM multiplier.
bool PVCamIsEMModel(int typeNum);

class PVCamDriver : public QVCamDriver {
 public:
  static std::unique_ptr<QVCamDriver> Create();
  PVCamDriver();
  ~PVCamDriver() override;

  using QVCamDriver::SetClrMode;
  using QVCamDriver::SetGain;
  [[nodiscard]] int SetClrMode(int camera, int method) override;
  [[nodiscard]] int SetGain(int camera, int gain) override;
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
  const uint16_t* DeliveredImage(int camera, void** buffer, int transform) override;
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

  // The library handle of a driver-local camera (a view shares its camera's), -1 when
  // the index is unknown.
  int Handle(int camera) const;
  // The region the camera's exposures are set up with.
  PvRegion Region(int camera) const;
  // Prints the library's view of the camera (verbose Open); the last query's result.
  int vDumpPVCamDiagnostics(int camera);

 private:
  static void Sleep(int microseconds);
  static const PVCamDioOps& Dio();
  // Exposure in whole milliseconds, as the library's set-up calls take it.
  static uint32_t ExposureMs(float seconds);

  QVCamInfo& Rec(int camera) const { return *GetCamInfo(camera); }
  PvHandle H(int camera) const { return handles_[camera - 1]; }
  [[nodiscard]] int OpenCameras(int* count);
  void ReleaseAfterFailedOpen();
  [[nodiscard]] int FailOpen();
  [[nodiscard]] int OpenCamera(int i);
  [[nodiscard]] bool ReadSpeedTable(PvHandle handle, QVCamInfo& r, bool gains);
  void ApplyModelSettings(int camera);
  int iDetermineEMCCD_Gains(int camera, float full, bool curve);
  [[nodiscard]] int iAddEMCCDVirtualCameras(int count, int* added);
  void ExchangeFirstCameras();
  // Puts the camera on a readout port entry; the two texts report a failed read of the
  // entry and a failed change (error code and text, after the camera when it is given).
  [[nodiscard]] bool SelectPort(PvHandle handle, uint32_t entry, const char* readFailed, const char* changeFailed,
                  int camera = -1);
  // Readout window and region of the camera's exposures; false (the record untouched)
  // when the window does not fit the sensor.
  [[nodiscard]] bool SetWindow(int camera, int nx, int ny, int bx, int by, int sx, int sy, int roiType, const char* label);
  // The camera set up again for one exposure of the given length in the current mode.
  [[nodiscard]] bool SetupSingle(int camera, float seconds);
  // The camera's set-up made again with its record's exposure after a setting changed: the
  // continuous acquisition of a trigger mode set for a grab, else one exposure.
  [[nodiscard]] bool SetupAgain(int camera);
  // Fetches the library's last error into errorCode_ and errorText_.
  const char* LibError();
  void PrintLibError(const char* format);
  // The retry rule, bounded (about 5 s of pauses, 8 s in all) and ended early by
  // QVCamStopRequested: false when the operation must give up. call: 0 once the operation took.
  [[nodiscard]] bool Retry(const std::function<OpStatus()>& call, const char* first, const char* again, int sleepUs);

  const PvCamLib* lib_ = nullptr;
  bool libraryStarted_ = false;
  PvHandle handles_[QVCAM_MAX_CAMERAS] = {};
  // The standard-port view of each EMCCD camera (0: none).
  int views_[QVCAM_MAX_CAMERAS] = {};
  PvRegion regions_[QVCAM_MAX_CAMERAS] = {};
  char errorText_[PVCAM_TEXT_LEN] = {};
  int errorCode_ = 0;
  uint32_t streamBytes_ = 0;
  int16_t lastState_ = 0;
  // The last temperature each camera reported (hundredths of a degree), kept when a read fails.
  int16_t lastTemp_[QVCAM_MAX_CAMERAS] = {};
  bool tempKnown_[QVCAM_MAX_CAMERAS] = {};
  std::unique_ptr<uint8_t[]> camBuffer_;
  uint32_t camBufferBytes_ = 0;
  std::unique_ptr<uint8_t[]> seqBuffer_;
  uint32_t seqBytes_ = 0;
  uint32_t frameBytes_ = 0;
  int16_t triggerMode_ = 0;
  int numImages_ = 0;
  int grabActive_ = 0;
  bool seqStarted_ = false;
  int framesRead_ = 0;
  int smallFrames_ = 0;
  uint32_t lastBytes_ = 0;
  int convLowGain_ = 0;
};
