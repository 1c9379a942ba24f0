#pragma once
// The PCO edge camera's command channel: binary telegrams over the serial line of its
// Camera Link connection. One object per camera; every method returns a PCO error code
// (pco_err.h), 0 for success.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qvcam/pco.edge/pco_le.h"

class CPcoSerialTransport;

// The camera's Camera Link settings, in the order the camera and the callers exchange them
// (PCO_GetTransferParameter / PCO_SetTransferParameter copy this 20-byte layout).
struct ClTransferParameters {
  uint32_t baudrate;        // bit/s
  uint32_t ClockFrequency;  // Camera Link clock, Hz
  uint32_t CCline;
  uint32_t DataFormat;      // bits 0-3 pixel packing, bits 8-15 line-order mode
  uint32_t Transmit;
};

// The camera's description telegram as received at open, header included.
constexpr int PCO_DESCRIPTOR_SIZE = 161;
struct PcoCameraDescriptor {
  uint8_t raw[PCO_DESCRIPTOR_SIZE];

  uint16_t SensorWidth() const { return PCO_wGetU16(raw, 8); }
  uint16_t SensorHeight() const { return PCO_wGetU16(raw, 10); }
  uint16_t DynamicBits() const { return PCO_wGetU16(raw, 16); }
  uint16_t RoiStepHorz() const { return PCO_wGetU16(raw, 26); }
  uint16_t RoiStepVert() const { return PCO_wGetU16(raw, 28); }
  // Four entries each; 0 = no entry.
  [[nodiscard]] uint32_t PixelRate(int i) const { return PCO_dwGetU32(raw, 32 + 4 * static_cast<size_t>(i)); }
  uint16_t ConversionFactor(int i) const { return PCO_wGetU16(raw, 48 + 2 * static_cast<size_t>(i)); }
  int16_t MinCoolingSetpoint() const { return PCO_sGetS16(raw, 102); }
  int16_t MaxCoolingSetpoint() const { return PCO_sGetS16(raw, 104); }
};

// One entry of a camera bad-pixel list; x = y = 0xFFFF marks an unused entry.
struct PcoBadPixel {
  uint16_t x;
  uint16_t y;
};

// Longest answer read from the camera.
constexpr int PCO_MAX_ANSWER = 512;
// Telegram time-out while the camera is open, in milliseconds.
constexpr int PCO_TELEGRAM_TIMEOUT_MS = 400;

class CPco_cl_com {
 public:
  CPco_cl_com();
  ~CPco_cl_com();
  CPco_cl_com(const CPco_cl_com&) = delete;
  CPco_cl_com& operator=(const CPco_cl_com&) = delete;

  [[nodiscard]] uint32_t Open_Cam(int board);
  [[nodiscard]] uint32_t Open_Cam_Ext(int board);
  [[nodiscard]] uint32_t Close_Cam();

  // Sends the telegram in request (code and length set; requestSize bytes of room) and
  // receives the answer without its checksum into answer (answerSize bytes of room).
  [[nodiscard]] uint32_t Control_Command(void* request, int requestSize, void* answer, int answerSize);
  // Checks length and checksum of a received telegram; *size becomes its length.
  [[nodiscard]] uint32_t test_checksum(const void* telegram, int* size);

  [[nodiscard]] uint32_t scan_baud_rates();
  [[nodiscard]] uint32_t set_baudrate(uint32_t rate);
  [[nodiscard]] uint32_t get_firmwarerev(int log);
  [[nodiscard]] uint32_t GetFirmwareText(char* processorText, char* fpgaText, int size);

  [[nodiscard]] uint32_t PCO_GetCameraDescriptor(PcoCameraDescriptor* destination);
  [[nodiscard]] uint32_t PCO_GetTransferParameter(void* destination, int size);
  [[nodiscard]] uint32_t PCO_SetTransferParameter(const void* source, int size);

  static void SetLogLevel(int level);

  // Camera commands.
  [[nodiscard]] uint32_t PCO_ArmCamera();
  [[nodiscard]] uint32_t PCO_ResetSettingsToDefault();
  [[nodiscard]] uint32_t PCO_SetRecordingState(uint16_t state);
  [[nodiscard]] uint32_t PCO_SetTriggerMode(uint16_t mode);
  [[nodiscard]] uint32_t PCO_ForceTrigger(uint16_t* triggered);
  [[nodiscard]] uint32_t PCO_SetDelayExposure(uint32_t delay, uint32_t exposure);
  [[nodiscard]] uint32_t PCO_SetTimebase(uint16_t delayBase, uint16_t exposureBase);
  [[nodiscard]] uint32_t PCO_SetTimestampMode(uint16_t mode);
  [[nodiscard]] uint32_t PCO_SetWavetableState(uint16_t a, uint16_t b);
  [[nodiscard]] uint32_t PCO_SetRowTiming(int on, double seconds);
  [[nodiscard]] uint32_t PCO_SetNumRows(uint32_t a, uint32_t b);
  [[nodiscard]] uint32_t PCO_SetCameraSetup(uint16_t type, const uint32_t* flags);
  [[nodiscard]] uint32_t PCO_GetCameraSetup(uint16_t type);
  [[nodiscard]] uint32_t PCO_SetROI(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1);
  [[nodiscard]] uint32_t PCO_GetROI(uint16_t* x0, uint16_t* y0, uint16_t* x1, uint16_t* y1);
  [[nodiscard]] uint32_t PCO_SetPixelRate(uint32_t rate);
  [[nodiscard]] uint32_t PCO_GetPixelRate(uint32_t* rate);
  [[nodiscard]] uint32_t PCO_GetTemperature(int16_t* sensor, int16_t* camera, int16_t* power);
  [[nodiscard]] uint32_t PCO_SetCoolingSetpointTemperature(int16_t setpoint);
  [[nodiscard]] uint32_t PCO_SetFan(uint16_t mode, uint16_t value);
  [[nodiscard]] uint32_t PCO_GetFanStatus(uint16_t* mode, uint16_t* value);
  [[nodiscard]] uint32_t PCO_SetPowerDownMode(uint16_t mode);
  [[nodiscard]] uint32_t PCO_GetPowerDownMode(uint16_t* mode);
  [[nodiscard]] uint32_t PCO_SetNoiseFilterMode(int on);
  [[nodiscard]] uint32_t PCO_GetNoiseFilterMode(uint16_t* mode);
  [[nodiscard]] uint32_t PCO_SetHotPixelMode(uint16_t mode);
  [[nodiscard]] uint32_t PCO_GetHotPixelMode(uint16_t* mode);
  [[nodiscard]] uint32_t PCO_SetCorrectionMode(uint16_t mode);
  [[nodiscard]] uint32_t PCO_GetCorrectionMode(uint16_t* mode);
  [[nodiscard]] uint32_t SetCompressionMode(uint16_t a, uint16_t b);
  [[nodiscard]] uint32_t PCO_SetHWSignal(uint16_t signal, uint16_t enabled, uint16_t type, uint16_t polarity, uint16_t filter,
                           int selected);
  [[nodiscard]] uint32_t PCO_GetHWSignal(uint16_t signal, uint16_t* enabled, uint16_t* type, uint16_t* polarity, uint16_t* filter,
                           uint16_t* selected);
  [[nodiscard]] uint32_t PCO_SetHWSignalTiming(uint16_t signal, uint16_t select, uint32_t timing);
  [[nodiscard]] uint32_t PCO_GetLut();
  [[nodiscard]] uint32_t PrintLutList();
  // Always leaves text zero-terminated (size > 0).
  [[nodiscard]] uint32_t PCO_GetInfo(uint32_t type, char* text, int size);
  [[nodiscard]] uint32_t PCO_GetBadPixelNum(uint16_t type, int* count, int* maximum);
  // pixels has room for capacity entries; a list longer than that is refused. Entries past
  // the list up to the end of its last block of 64 (within capacity) become 0xFFFF.
  [[nodiscard]] uint32_t PCO_ReadBadPixelList(uint16_t type, PcoBadPixel* pixels, int* count, int capacity);
  [[nodiscard]] uint32_t PCO_WriteBadPixelList(uint16_t type, const PcoBadPixel* pixels, int count);
  [[nodiscard]] uint32_t PCO_ClearBadPixelList(uint16_t type);

 private:
  template <size_t N>
  struct Telegram;
  class TimeoutScope;

  template <size_t R, size_t A>
  [[nodiscard]] uint32_t Exchange(Telegram<R>& request, uint8_t (&answer)[A]);
  template <size_t A, size_t R>
  [[nodiscard]] uint32_t Send(Telegram<R>& request);
  template <size_t R>
  [[nodiscard]] uint32_t SetWord(uint16_t code, uint16_t value);
  template <size_t A>
  [[nodiscard]] uint32_t GetWord(uint16_t code, uint16_t* value);

  const char* SerialErrorText(int32_t status);
  void ClosePort();
  [[nodiscard]] uint32_t GetClBaudrate();
  [[nodiscard]] uint32_t GetRecordingState(uint16_t* state);
  void ReadClConfiguration();
  void PrintCameraState();

  int64_t m_openTag = 0;
  int m_board = -1;
  uint16_t m_processorMajor = 0;
  uint16_t m_processorMinor = 0;
  uint16_t m_fpgaMajor = 0;
  uint16_t m_fpgaMinor = 0;
  void* m_port = nullptr;
  int m_telegramTimeout = PCO_TELEGRAM_TIMEOUT_MS;
  ClTransferParameters m_transfer{};
  PcoCameraDescriptor m_descriptor{};
  std::shared_ptr<CPcoSerialTransport> m_transport;
};

// Seconds since the first call (monotonic clock), minus offset.
double dPcoElapsedTime(double offset);
