#pragma once
// A simulated PCO edge camera at the far end of the serial channel: it frames incoming
// bytes into telegrams, checks their checksums and answers as the camera would.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/pcosim/pcosim.h"

namespace pcosim {

class Camera {
 public:
  explicit Camera(int model = 55);

  // Bytes sent to the camera while the line runs at lineBaud. Answers are appended to
  // out. Returns false when the camera could not make sense of them (wrong baud rate).
  bool Receive(const uint8_t* data, size_t n, uint32_t lineBaud, std::vector<uint8_t>* out);

  void Set(const std::string& name, int64_t value);
  int64_t Get(const std::string& name);
  void InjectError(uint16_t code, uint32_t error, int skip, int count);
  void Script(std::vector<uint8_t> answer);
  void SetBadPixels(int type, const uint16_t* xy, int count);
  // A pulse on the trigger input: one frame in the external trigger modes (2, 3).
  void ExternalTrigger();
  // Whether a trigger fired since the last call.
  bool TakeTriggered();
  // How long the host is to be held up after the answers of the bytes last received: a busy
  // machine that does not get back to the camera at once ("held_code", "held_ms"). 0 none.
  int TakeHeldMs();
  int Requests(uint16_t code);
  int64_t BytesReceived();
  std::vector<uint8_t> LastRequest(uint16_t code);
  pcosim_frame_setup Snapshot();

 private:
  using Bytes = std::vector<uint8_t>;
  void Defaults();
  Bytes Answer(const uint8_t* t, size_t n);
  Bytes Settings(uint16_t code, const uint8_t* t, size_t n, bool* handled);
  Bytes Queries(uint16_t code, const uint8_t* t, size_t n, bool* handled);
  Bytes Interface(uint16_t code, const uint8_t* t, size_t n, bool* handled);
  Bytes BadPixels(uint16_t code, const uint8_t* t, size_t n, bool* handled);
  bool RecordingNow();
  double Seconds(uint32_t value, int base) const;

  std::recursive_mutex mu_;
  int model_ = 55;
  Bytes pending_;
  std::deque<Bytes> scripted_;
  struct Injection {
    uint32_t error;
    int skip;
    int count;
  };
  std::map<uint16_t, Injection> injected_;
  std::map<uint16_t, int> requests_;
  std::map<uint16_t, Bytes> lastRequest_;
  int64_t bytes_ = 0;

  // Line and behaviour.
  uint32_t baud_ = 115200;
  int silent_ = 0;         // answers nothing at all
  int stuck_ = 0;          // recording state never changes
  int settleMs_ = 2;       // time the recording state takes to change
  int ignoreBaudSwitch_ = 0;
  int heldCode_ = -1;      // requests whose answer holds the host up
  int heldMs_ = 0;
  int heldNow_ = 0;        // the hold the last answers asked for

  // Settings.
  int recordingTarget_ = 0;
  int recordingBefore_ = 0;
  std::chrono::steady_clock::time_point recordingChanged_{};
  int armed_ = 0;
  uint64_t triggers_ = 0;
  bool triggered_ = false;
  uint16_t triggerMode_ = 0;
  uint32_t delay_ = 0, exposure_ = 10000;
  uint16_t delayBase_ = 1, exposureBase_ = 1;
  uint16_t roi_[4] = {1, 1, 1, 1};
  uint32_t pixelRate_ = 0;
  int16_t setpoint_ = 0;
  int16_t temperature_[3] = {50, 320, 350};
  uint16_t fanMode_ = 0, fanValue_ = 100;
  uint16_t powerDown_ = 0, noiseFilter_ = 0, hotPixel_ = 0, correction_ = 0;
  uint16_t wavetable_[2] = {0, 0};
  uint16_t timestamp_ = 2;
  uint32_t setupFlags_[4][2] = {};
  uint16_t hwSignal_[4][5] = {};
  uint32_t clock_ = 85000000;
  uint8_t ccLine_ = 0, clFormat_ = 5, transmit_ = 1;
  uint16_t lineOrder_ = 0;
  uint32_t health_[3] = {0, 0, 0};
  std::vector<uint16_t> badPixels_[2];
  uint16_t firmware_[2] = {1, 20};  // processor version, major and minor
  // Description fields set by name ("roi_step_h", "pixel_rate_0", "conversion_0", ...)
  // in place of the model's.
  std::map<std::string, int64_t> description_;
};

// The `name = value` lines of a settings file (blank lines and lines starting with '#'
// skipped, blanks around name and value removed), in file order; none when it does not
// open.
std::vector<std::pair<std::string, std::string>> ReadSettings(const char* path);

// Writes one frame as the camera sends it (line order and packing of `setup`) into a
// grabber buffer of `lines` lines of `lineBytes` bytes.
void WriteFrame(const pcosim_frame_setup& setup, uint8_t* buffer, size_t lineBytes, int lines);

}  // namespace pcosim
