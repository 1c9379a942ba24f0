/*
 * Simulates the camera end of a serial control channel. Receive buffers incoming bytes, cuts them
 * into length-prefixed telegrams and hands each one to Answer. Answer checks the trailing byte-sum
 * checksum, then tries Settings, Queries, Interface and BadPixels in turn until one claims the
 * command code. All handlers read and write one set of member fields guarded by a recursive mutex,
 * and the test-facing Set, Get, injection and scripting calls change the same state. ReadSettings
 * parses key=value files, and WriteFrame renders a synthetic image in the line order and pixel
 * packing of the current setup.
 */
#include "tests/pcosim/sim_camera.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "qvcam/pco.edge/pco_le.h"

namespace pcosim {

namespace {

using Bytes = std::vector<uint8_t>;

// Firmware error codes the camera answers with.
constexpr uint32_t kErrChecksum = 0x80001002;
constexpr uint32_t kErrUnknownCommand = 0x80001006;
constexpr uint32_t kErrRange = 0x80001016;
constexpr uint32_t kErrNotSupported = 0x80001020;
// Returned when recording is switched on while the camera is neither armed nor already recording.
constexpr uint32_t kErrNotArmed = 0x80001021;
constexpr uint32_t kErrRecordActive = 0x80001022;

// Capacity of each bad-pixel list: it is reported in list answers and enforced when a list is
// written.
constexpr int kBadPixelMax = 1000;
// Number of hardware signal slots. The index word at offset 4 must be below this in the signal
// commands, and 0x2511 reports this count.
constexpr int kHwSignals = 4;

// Fixed per-model description: sensor size, ROI step sizes, up to four accepted pixel rates (0
// marks an unused slot), the cooling setpoint range and an info string.
struct Model {
  int id;
  uint16_t width, height, roiStepH, roiStepV;
  uint32_t rates[4];
  int16_t coolMin, coolMax;
  const char* info;
};

const Model kModels[] = {
    {42, 2048, 2048, 4, 1, {95333333, 272250000, 0, 0}, 0, 20, "pco.edge 4.2 CL (simulated camera)"},
    {55, 2560, 2160, 160, 8, {95333333, 286000000, 0, 0}, -10, 25, "pco.edge 5.5 CL (simulated camera)"},
};

// Any id other than 42 maps to the second entry, so an unknown id behaves as model 55.
const Model& model(int id) { return id == 42 ? kModels[0] : kModels[1]; }

// The checksum is the low byte of the sum of all bytes; e.g. bytes 0xFF and 0x02 give 0x01,
// because the sum 0x101 is truncated.
uint8_t sum(const uint8_t* t, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += t[i];
  return static_cast<uint8_t>(s);
}

// Builds a zeroed answer of n bytes with the request code plus bit 0x80 at offset 0 and the total
// length at offset 2. The last byte is left for Answer to fill with the checksum.
Bytes reply(uint16_t code, size_t n) {
  Bytes a(n, 0);
  PCO_vPutU16(a.data(), 0, static_cast<uint16_t>(code | 0x80));
  PCO_vPutU16(a.data(), 2, static_cast<uint16_t>(n));
  return a;
}

// Answers a setting with the request unchanged except for the code, which gets bit 0x80. Length
// and payload stay as sent, and Answer overwrites the old checksum byte later.
Bytes echo(uint16_t code, const uint8_t* t, size_t n) {
  Bytes a(t, t + n);
  PCO_vPutU16(a.data(), 0, static_cast<uint16_t>(code | 0x80));
  return a;
}

// Error answers are always 9 bytes: the code with bits 0xC0 set, length 9, the 32-bit error at
// offset 4, and the checksum last.
Bytes errorAnswer(uint16_t code, uint32_t error) {
  Bytes a(9, 0);
  PCO_vPutU16(a.data(), 0, static_cast<uint16_t>(code | 0xC0));
  PCO_vPutU16(a.data(), 2, 9);
  PCO_vPutU32(a.data(), 4, error);
  return a;
}

// Copies at most room bytes of text and no terminator. The zero-filled reply supplies termination
// only when the text is shorter than room.
void putText(Bytes& a, size_t offset, const char* text, size_t room) {
  const size_t n = std::min(strlen(text), room);
  memcpy(a.data() + offset, text, n);
}

}  // namespace

// Defaults reads model_, so the model has to be set in the initialiser list before it runs.
Camera::Camera(int modelId) : model_(modelId) { Defaults(); }

// Restores what the reset command resets. It leaves the line rate, behaviour flags, bad-pixel
// lists, setup flags, counters, health, firmware, temperatures, interface clock and transmit
// fields as they are.
void Camera::Defaults() {
  const Model& m = model(model_);
  // Both recording fields are zeroed together, so RecordingNow reports not recording at once,
  // whatever the settle time.
  recordingTarget_ = recordingBefore_ = 0;
  armed_ = 0;
  triggerMode_ = 0;
  delay_ = 0;
  // Exposure 10000 in base 1 (microseconds in Seconds) gives 10 ms.
  exposure_ = 10000;
  delayBase_ = exposureBase_ = 1;
  // ROI corners are 1-based and inclusive. The default covers the full sensor, e.g. 1,1 to
  // 2560,2160 on model 55.
  roi_[0] = 1;
  roi_[1] = 1;
  roi_[2] = m.width;
  roi_[3] = m.height;
  pixelRate_ = m.rates[0];
  setpoint_ = m.coolMin;
  fanMode_ = 0;
  fanValue_ = 100;
  powerDown_ = noiseFilter_ = hotPixel_ = correction_ = 0;
  wavetable_[0] = wavetable_[1] = 0;
  timestamp_ = 2;
  // Every hardware signal slot starts with its first four words set to 1 and its fifth set to 0.
  for (auto& s : hwSignal_) {
    s[0] = 1;
    s[1] = 1;
    s[2] = 1;
    s[3] = 1;
    s[4] = 0;
  }
  // Packing 5 sits in the low nibble; WriteFrame sends it as 16-bit pixels.
  clFormat_ = 5;
  lineOrder_ = 0;
}

// Converts a timing value to seconds, with base 0, 1 or 2 meaning nanoseconds, microseconds or
// milliseconds. Any other base falls back to microseconds. E.g. 5 in base 2 gives 0.005 s.
double Camera::Seconds(uint32_t value, int base) const {
  static const double kUnit[] = {1e-9, 1e-6, 1e-3};
  return value * kUnit[base < 0 || base > 2 ? 1 : base];
}

// Reports the recording state lazily. After a change the old value holds until settleMs_ has
// passed since recordingChanged_, and the target value holds after that. With stuck_ set, the old
// value holds for good.
bool Camera::RecordingNow() {
  if (stuck_) return recordingBefore_;
  const auto settle = std::chrono::milliseconds(settleMs_);
  return (std::chrono::steady_clock::now() - recordingChanged_ >= settle) ? recordingTarget_ : recordingBefore_;
}

// Appends data to pending_ and answers every complete telegram in it. The byte counter grows even
// when the camera is silent or the line rate is wrong. A line rate that differs from the camera's
// drops all buffered bytes and returns false, like garbled characters would.
bool Camera::Receive(const uint8_t* data, size_t n, uint32_t lineBaud, std::vector<uint8_t>* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  bytes_ += static_cast<int64_t>(n);
  if (silent_) return true;
  if (lineBaud != baud_) {
    pending_.clear();
    return false;
  }
  pending_.insert(pending_.end(), data, data + n);
  // Four bytes are needed before the length word at offset 2 can be read. The length covers the
  // whole telegram, including its checksum byte.
  while (pending_.size() >= 4) {
    const size_t length = PCO_wGetU16(pending_.data(), 2);
    // An implausible length means the stream is out of step. The whole buffer is discarded rather
    // than resynchronised, so the next telegram is only recognised when it starts a fresh buffer.
    if (length < 5 || length > 1024) {
      pending_.clear();
      return false;
    }
    // A partial telegram stays buffered until a later call brings the rest; e.g. a 9-byte telegram
    // sent as 4 + 5 bytes is answered on the second call.
    if (pending_.size() < length) break;
    Bytes a = Answer(pending_.data(), length);
    // Several telegrams in one write are answered in order, and their answers are concatenated
    // into out.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    out->insert(out->end(), a.begin(), a.end());
  }
  return true;
}

// Every request is counted and stored before anything else, so scripted and failing requests also
// show up in Requests and LastRequest. Queued scripted answers take precedence over every check,
// including the checksum, but still get their last byte replaced by a fresh checksum.
Camera::Bytes Camera::Answer(const uint8_t* telegram, size_t n) {
  const uint16_t code = PCO_wGetU16(telegram, 0);
  ++requests_[code];
  // Hitting the held code sets a delay that the caller collects through TakeHeldMs.
  if (code == heldCode_) heldNow_ = heldMs_;
  lastRequest_[code] = Bytes(telegram, telegram + n);
  if (!scripted_.empty()) {
    Bytes a = std::move(scripted_.front());
    scripted_.pop_front();
    return a;
  }
  // Fields are read from a zero-padded copy, so a short telegram reads zeros.
  uint8_t t[1024] = {};
  // n is at most 1024 because Receive rejects longer lengths, so the copy fits.
  memcpy(t, telegram, n);
  Bytes a;
  bool inject = false;
  // skip lets that many matching requests pass normally, and then count requests get the injected
  // error. E.g. skip 1 and count 2 answer the second and third requests with the error and the
  // fourth normally.
  if (auto it = injected_.find(code); it != injected_.end()) {
    if (it->second.skip > 0)
      --it->second.skip;
    else if (it->second.count > 0)
      inject = --it->second.count >= 0;
  }
  // A checksum error takes precedence over an injected error, even though the injection counter
  // has already been used up for this request.
  if (sum(t, n - 1) != t[n - 1]) {
    a = errorAnswer(code, kErrChecksum);
  } else if (inject) {
    a = errorAnswer(code, injected_[code].error);
  } else {
    // Handlers run in order, and each one clears handled only in its default branch, so a code
    // claimed earlier never reaches a later handler.
    bool handled = false;
    a = Settings(code, t, n, &handled);
    if (!handled) a = Queries(code, t, n, &handled);
    if (!handled) a = Interface(code, t, n, &handled);
    if (!handled) a = BadPixels(code, t, n, &handled);
    if (!handled) a = errorAnswer(code, kErrUnknownCommand);
  }
  // The final byte of every outgoing answer, echoes and scripted bytes included, is recomputed as
  // the checksum of the bytes before it.
  a.back() = sum(a.data(), a.size() - 1);
  return a;
}

// Handles state-changing commands, most of which echo the request. Changes to timing, trigger
// mode, region or pixel rate clear armed_, so the host must arm again before it can start
// recording.
Camera::Bytes Camera::Settings(uint16_t code, const uint8_t* t, size_t n, bool* handled) {
  *handled = true;
  const Model& m = model(model_);
  const uint16_t w4 = PCO_wGetU16(t, 4), w6 = PCO_wGetU16(t, 6);
  // Settings of one word that the camera only keeps.
  const std::pair<uint16_t, uint16_t*> kept[] = {
      {0x0D14, &timestamp_}, {0x0F12, &powerDown_}, {0x1A11, &noiseFilter_}, {0x1F11, &hotPixel_}, {0x2B11, &correction_}};
  // A match stores the word at offset 4 without any range check and echoes the request.
  for (const auto& [keptCode, field] : kept) {
    if (keptCode == code) {
      *field = w4;
      return echo(code, t, n);
    }
  }
  switch (code) {
    case 0x0A14:  // arm
      // Arming is refused while recording is reported as on, which includes the settle period
      // after switching it off.
      if (RecordingNow()) return errorAnswer(code, kErrRecordActive);
      armed_ = 1;
      return echo(code, t, n);
    case 0x0310:  // reset to defaults
      Defaults();
      return echo(code, t, n);
    case 0x0614: {  // recording state
      if (w4 > 1) return errorAnswer(code, kErrRange);
      // Starting needs armed_ unless recording is already on, so repeating 1 keeps working even
      // after a setting has disarmed the camera.
      if (w4 == 1 && !armed_ && !RecordingNow()) return errorAnswer(code, kErrNotArmed);
      // The state the host currently sees becomes the starting value, so a change made during an
      // unfinished settle starts from it, and the settle timer restarts.
      recordingBefore_ = RecordingNow();
      recordingTarget_ = w4;
      recordingChanged_ = std::chrono::steady_clock::now();
      return echo(code, t, n);
    }
    case 0x0412:
      triggerMode_ = w4;
      armed_ = 0;
      return echo(code, t, n);
    case 0x0512: {  // force trigger
      Bytes a = reply(code, 7);
      // A forced trigger fires only while recording and when trigger mode is not 0. The word at
      // offset 4 of the answer is 1 if it fired.
      const bool fire = RecordingNow() && triggerMode_ != 0;
      if (fire) {
        ++triggers_;
        triggered_ = true;
      }
      PCO_vPutU16(a.data(), 4, fire ? 1 : 0);
      return a;
    }
    case 0x0212:
      // Delay and exposure are 32-bit values at offsets 4 and 8, read in the time bases set by
      // 0x0D12.
      delay_ = PCO_dwGetU32(t, 4);
      exposure_ = PCO_dwGetU32(t, 8);
      armed_ = 0;
      return echo(code, t, n);
    case 0x0D12:
      // Bases above 2 are rejected, matching the three units Seconds knows.
      if (w4 > 2 || w6 > 2) return errorAnswer(code, kErrRange);
      delayBase_ = w4;
      exposureBase_ = w6;
      armed_ = 0;
      return echo(code, t, n);
    case 0x1112:
      wavetable_[0] = w4;
      wavetable_[1] = w6;
      return echo(code, t, n);
    case 0x1210:
      // There are four setup-flag slots. The slot index is the word at offset 4, and the two
      // 32-bit flags follow at offsets 6 and 10.
      if (w4 > 3) return errorAnswer(code, kErrRange);
      setupFlags_[w4][0] = PCO_dwGetU32(t, 6);
      setupFlags_[w4][1] = PCO_dwGetU32(t, 10);
      return echo(code, t, n);
    case 0x0311: {
      const uint16_t x0 = w4, y0 = w6, x1 = PCO_wGetU16(t, 8), y1 = PCO_wGetU16(t, 10);
      // The region must be 1-based, non-empty in both directions and inside the sensor; e.g. on
      // model 42, 1,1,2048,2049 fails because y1 exceeds 2048. ROI step sizes are not checked.
      if (x0 < 1 || y0 < 1 || x0 > x1 || y0 > y1 || x1 > m.width || y1 > m.height) return errorAnswer(code, kErrRange);
      roi_[0] = x0;
      roi_[1] = y0;
      roi_[2] = x1;
      roi_[3] = y1;
      armed_ = 0;
      return echo(code, t, n);
    }
    case 0x0711: {
      const uint32_t rate = PCO_dwGetU32(t, 4);
      // Only a rate listed for the model is accepted. Zero is excluded explicitly because unused
      // slots in the rate table hold 0.
      if (rate == 0 || std::find(std::begin(m.rates), std::end(m.rates), rate) == std::end(m.rates))
        return errorAnswer(code, kErrRange);
      pixelRate_ = rate;
      armed_ = 0;
      return echo(code, t, n);
    }
    case 0x1111: {
      const int16_t s = PCO_sGetS16(t, 4);
      // The setpoint must lie in the model's range, e.g. -10 to 25 for model 55.
      if (s < m.coolMin || s > m.coolMax) return errorAnswer(code, kErrRange);
      setpoint_ = s;
      return echo(code, t, n);
    }
    case 0x0C10:
      fanMode_ = w4;
      fanValue_ = w6;
      return echo(code, t, n);
    // These codes are accepted and echoed without changing any state.
    case 0x3311:
    case 0x2312:
    case 0x2512:
    case 0x2792:
      return echo(code, t, n);
    case 0x1A12:
      // Five words from offset 6 replace the slot's hardware signal settings.
      if (w4 >= kHwSignals) return errorAnswer(code, kErrRange);
      for (int i = 0; i < 5; ++i) hwSignal_[w4][i] = PCO_wGetU16(t, 6 + 2 * static_cast<size_t>(i));
      return echo(code, t, n);
    default:
      *handled = false;
      return {};
  }
}

// Answers queries from current state. The words helper builds a reply of the given length and
// writes the values as consecutive 16-bit words from offset 4. It also assigns a, so callers may
// patch further bytes afterwards.
Camera::Bytes Camera::Queries(uint16_t code, const uint8_t* t, size_t n, bool* handled) {
  *handled = true;
  const uint16_t w4 = PCO_wGetU16(t, 4);
  Bytes a;
  auto words = [&](size_t length, std::initializer_list<uint16_t> values) {
    a = reply(code, length);
    size_t offset = 4;
    for (uint16_t v : values) {
      PCO_vPutU16(a.data(), offset, v);
      offset += 2;
    }
    return a;
  };
  switch (code) {
    case 0x0514:
      // Reports the settled recording state, so a query made right after a change may still return
      // the old value.
      return words(7, {static_cast<uint16_t>(RecordingNow())});
    case 0x1012:
      a = reply(code, 13);
      PCO_vPutU32(a.data(), 4, delay_);
      PCO_vPutU32(a.data(), 8, exposure_);
      return a;
    case 0x1110:
      if (w4 > 3) return errorAnswer(code, kErrRange);
      a = reply(code, 23);
      PCO_vPutU16(a.data(), 4, w4);
      PCO_vPutU32(a.data(), 6, setupFlags_[w4][0]);
      PCO_vPutU32(a.data(), 10, setupFlags_[w4][1]);
      return a;
    case 0x0211:
      return words(13, {roi_[0], roi_[1], roi_[2], roi_[3]});
    case 0x0611:
      a = reply(code, 9);
      PCO_vPutU32(a.data(), 4, pixelRate_);
      return a;
    case 0x0610:
      // Three temperatures, the first in tenths of a degree as Set documents. Only the first can
      // be set; the other two keep their initial values.
      return words(11, {static_cast<uint16_t>(temperature_[0]), static_cast<uint16_t>(temperature_[1]),
                        static_cast<uint16_t>(temperature_[2])});
    case 0x0B10:
      a = words(19, {fanMode_});
      // The fan value goes at offset 14, apart from the mode word at offset 4.
      PCO_vPutU16(a.data(), 14, fanValue_);
      return a;
    case 0x0E12:
      return words(7, {powerDown_});
    case 0x1911:
      return words(7, {noiseFilter_});
    case 0x1E11:
      return words(7, {hotPixel_});
    case 0x2A11:
      return words(13, {correction_});
    case 0x1212:
      return words(9, {wavetable_[0], wavetable_[1]});
    case 0x2511:
      return words(7, {static_cast<uint16_t>(kHwSignals)});
    case 0x2611:
      if (w4 >= kHwSignals) return errorAnswer(code, kErrRange);
      // The signal description carries a fixed name at offset 6, and every other field stays zero.
      a = reply(code, 109);
      putText(a, 6, "signal", 24);
      return a;
    case 0x1912:
      if (w4 >= kHwSignals) return errorAnswer(code, kErrRange);
      return words(15, {hwSignal_[w4][0], hwSignal_[w4][1], hwSignal_[w4][2], hwSignal_[w4][3], hwSignal_[w4][4]});
    case 0x3211:
      // The first word equals the code of the first entry that 0x3111 lists.
      return words(9, {0x1612, 0});
    case 0x3111:
      // Lists two entries 26 bytes apart: the name from +6, the code at +26, and then two bytes
      // holding input and output bit depth.
      a = reply(code, 267);
      PCO_vPutU16(a.data(), 4, 2);
      putText(a, 6, "sqrt 16 to 8 bit", 20);
      PCO_vPutU16(a.data(), 26, 0x1612);
      a[28] = 16;
      a[29] = 8;
      putText(a, 32, "linear 16 to 12 bit", 20);
      PCO_vPutU16(a.data(), 52, 0x1613);
      a[54] = 16;
      a[55] = 12;
      return a;
    default:
      *handled = false;
      (void)n;
      return {};
  }
}

Camera::Bytes Camera::Interface(uint16_t code, const uint8_t* t, size_t n, bool* handled) {
  *handled = true;
  const Model& m = model(model_);
  Bytes a;
  switch (code) {
    case 0x3216:
      a = reply(code, 9);
      PCO_vPutU32(a.data(), 4, baud_);
      return a;
    case 0x3316: {
      const uint32_t rate = PCO_dwGetU32(t, 4);
      // Only the five listed rates are accepted. With ignore_baud_switch set the command is still
      // echoed but baud_ keeps its value, so Receive rejects the host's next telegrams sent at the
      // new rate.
      static const uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200};
      if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates))
        return errorAnswer(code, kErrRange);
      // The answer still goes out at the old rate.
      if (!ignoreBaudSwitch_) baud_ = rate;
      return echo(code, t, n);
    }
    case 0x0111: {
      // Any description field can be overridden by name through Set; otherwise the model value is
      // used.
      auto field = [&](const std::string& name, int64_t model) {
        auto it = description_.find(name);
        return it == description_.end() ? model : it->second;
      };
      a = reply(code, 161);
      PCO_vPutU16(a.data(), 8, m.width);
      PCO_vPutU16(a.data(), 10, m.height);
      PCO_vPutU16(a.data(), 16, 16);
      PCO_vPutU16(a.data(), 26, static_cast<uint16_t>(field("roi_step_h", m.roiStepH)));
      PCO_vPutU16(a.data(), 28, static_cast<uint16_t>(field("roi_step_v", m.roiStepV)));
      for (int i = 0; i < 4; ++i) {
        // For each of four slots, the pixel rate goes at 32+4i and the conversion at 48+2i; e.g.
        // slot 1 of model 55 reports 286000000 at offset 36 and conversion 0 at offset 50.
        const std::string n = std::to_string(i);
        PCO_vPutU32(a.data(), 32 + 4 * static_cast<size_t>(i), static_cast<uint32_t>(field("pixel_rate_" + n, m.rates[i])));
        PCO_vPutU16(a.data(), 48 + 2 * static_cast<size_t>(i),
                    static_cast<uint16_t>(field("conversion_" + n, i == 0 ? 46 : 0)));
      }
      PCO_vPutU16(a.data(), 102, static_cast<uint16_t>(m.coolMin));
      PCO_vPutU16(a.data(), 104, static_cast<uint16_t>(m.coolMax));
      return a;
    }
    case 0x3416:
      a = reply(code, 12);
      PCO_vPutU32(a.data(), 4, clock_);
      a[8] = ccLine_;
      a[9] = clFormat_;
      a[10] = transmit_;
      return a;
    case 0x3516: {
      // The packing is the low nibble of the format byte at offset 9. Only 5, 7 and 8 are
      // accepted, and the whole byte, high nibble included, is stored.
      const uint8_t packing = t[9] & 0x0F;
      if (packing != 5 && packing != 7 && packing != 8) return errorAnswer(code, kErrRange);
      clock_ = PCO_dwGetU32(t, 4);
      ccLine_ = t[8];
      clFormat_ = t[9];
      transmit_ = t[10];
      armed_ = 0;
      return echo(code, t, n);
    }
    case 0x1116:
    case 0x1016: {
      // Line-order commands fail on model 42, and the word at offset 4 must be 2.
      if (model_ == 42) return errorAnswer(code, kErrNotSupported);
      if (PCO_wGetU16(t, 4) != 2) return errorAnswer(code, kErrRange);
      if (code == 0x1116) {
        a = reply(code, 13);
        PCO_vPutU16(a.data(), 4, 2);
        PCO_vPutU16(a.data(), 6, lineOrder_);
        return a;
      }
      const uint16_t order = PCO_wGetU16(t, 6);
      // Only 0, 0x100, 0x200, 0x300 and 0x400 pass: the mask allows bits 0x0F00 alone, and the
      // bound caps the value at 0x400. These are the orders rowOfLine handles.
      if (order & 0xF0FF || order > 0x400) return errorAnswer(code, kErrRange);
      lineOrder_ = order;
      armed_ = 0;
      return echo(code, t, n);
    }
    case 0x0110:
      a = reply(code, 23);
      PCO_vPutU16(a.data(), 4, 0x1340);
      PCO_vPutU32(a.data(), 8, 1234);
      PCO_vPutU32(a.data(), 12, 0x0100);
      PCO_vPutU32(a.data(), 16, 0x0120);
      PCO_vPutU16(a.data(), 20, 3);
      return a;
    case 0x0810: {
      // Three firmware entries, 20 bytes apart: a 16-byte name, then minor and major version
      // bytes, then a 16-bit variant. Only the first entry follows Set("firmware"); e.g. firmware
      // 120 reports major 1 and minor 20.
      a = reply(code, 207);
      struct Device {
        const char* name;
        uint8_t major, minor;
        uint16_t variant;
      };
      const Device devices[] = {{"Main uP", static_cast<uint8_t>(firmware_[0]), static_cast<uint8_t>(firmware_[1]), 0},
                                {"Main FPGA", 2, 5, 1},
                                {"Head FPGA", 3, 1, 0}};
      PCO_vPutU16(a.data(), 4, 3);
      for (size_t i = 0; i < 3; ++i) {
        putText(a, 6 + 20 * i, devices[i].name, 16);
        a[6 + 20 * i + 16] = devices[i].minor;
        a[6 + 20 * i + 17] = devices[i].major;
        PCO_vPutU16(a.data(), 6 + 20 * i + 18, devices[i].variant);
      }
      return a;
    }
    case 0x0210:
      a = reply(code, 17);
      // Three health words, set through health_w, health_e and health_s, go at offsets 4, 8 and 12
      // in that order.
      for (int i = 0; i < 3; ++i) PCO_vPutU32(a.data(), 4 + 4 * static_cast<size_t>(i), health_[i]);
      return a;
    case 0x0A10:
      // Only info type 1 is answered. The model text is copied into 40 bytes from offset 4.
      if (PCO_dwGetU32(t, 4) != 1) return errorAnswer(code, kErrRange);
      a = reply(code, 45);
      putText(a, 4, m.info, 40);
      return a;
    default:
      *handled = false;
      return {};
  }
}

// Reads, writes and clears the two bad-pixel lists, each stored as flattened x,y pairs. Lists
// travel in blocks of 64 pairs, chosen by the block word at offset 6.
Camera::Bytes Camera::BadPixels(uint16_t code, const uint8_t* t, size_t n, bool* handled) {
  *handled = true;
  const uint16_t type = PCO_wGetU16(t, 4), block = PCO_wGetU16(t, 6);
  // A type above 1 fails for the three list commands. Other codes go on to the switch and end up
  // unhandled.
  if ((code == 0x2111 || code == 0x2011 || code == 0x2211) && type > 1) return errorAnswer(code, kErrRange);
  Bytes a;
  switch (code) {
    case 0x2111: {
      std::vector<uint16_t>& list = badPixels_[type];
      const size_t count = list.size() / 2;
      a = reply(code, 269);
      PCO_vPutU16(a.data(), 4, type);
      PCO_vPutU16(a.data(), 6, block);
      PCO_vPutU16(a.data(), 8, static_cast<uint16_t>(count));
      PCO_vPutU16(a.data(), 10, kBadPixelMax);
      // Block b covers entries 64*b to 64*b+63, and entries past the end of the list read as
      // 0xFFFF. E.g. with 70 pixels, block 1 returns entries 64 to 69 and then 58 pairs of 0xFFFF.
      for (size_t i = 0; i < 64; ++i) {
        const size_t e = static_cast<size_t>(block) * 64 + i;
        PCO_vPutU16(a.data(), 12 + 4 * i, e < count ? list[2 * e] : 0xFFFF);
        PCO_vPutU16(a.data(), 14 + 4 * i, e < count ? list[2 * e + 1] : 0xFFFF);
      }
      return a;
    }
    case 0x2011: {
      // The total is the full list length, and the list is resized to it on every write. Writing
      // block 0 with total 10 therefore truncates a longer list, and new entries stay 0xFFFF until
      // their block arrives.
      const size_t total = PCO_wGetU16(t, 8);
      if (total > kBadPixelMax) return errorAnswer(code, kErrRange);
      std::vector<uint16_t>& list = badPixels_[type];
      list.resize(2 * total, 0xFFFF);
      for (size_t i = 0; i < 64; ++i) {
        const size_t e = static_cast<size_t>(block) * 64 + i;
        if (e >= total) break;
        list[2 * e] = PCO_wGetU16(t, 10 + 4 * i);
        list[2 * e + 1] = PCO_wGetU16(t, 12 + 4 * i);
      }
      a = reply(code, 9);
      PCO_vPutU16(a.data(), 4, type);
      PCO_vPutU16(a.data(), 6, block);
      return a;
    }
    case 0x2211:
      // Clearing needs two fixed 32-bit words at offsets 6 and 10; anything else is a range error.
      if (PCO_dwGetU32(t, 6) != 0x1000AFFE || PCO_dwGetU32(t, 10) != 0x2000ABBA) return errorAnswer(code, kErrRange);
      badPixels_[type].clear();
      a = reply(code, 7);
      PCO_vPutU16(a.data(), 4, type);
      return a;
    default:
      *handled = false;
      (void)n;
      return {};
  }
}

// Test control by name; unknown names are ignored.
void Camera::Set(const std::string& name, int64_t value) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const int v = static_cast<int>(value);
  if (name == "model") {
    // Any model value other than 42 selects 55, and Defaults then resets the settings for the new
    // model.
    model_ = v == 42 ? 42 : 55;
    Defaults();
  } else if (name == "baud") {
    baud_ = static_cast<uint32_t>(value);
  } else if (name == "silent") {
    silent_ = v;
  } else if (name == "stuck") {
    // Freezing first captures the state currently reported, so a pending settle never completes
    // while stuck.
    recordingBefore_ = RecordingNow();
    stuck_ = v;
  } else if (name == "settle_ms") {
    settleMs_ = v;
  } else if (name == "held_code") {
    heldCode_ = v;
  } else if (name == "held_ms") {
    heldMs_ = v;
  } else if (name == "ignore_baud_switch") {
    ignoreBaudSwitch_ = v;
  } else if (name == "recording") {
    // Sets the state directly, with no settle delay and without arming.
    recordingBefore_ = recordingTarget_ = v;
  } else if (name == "health_w") {
    health_[0] = static_cast<uint32_t>(value);
  } else if (name == "health_e") {
    health_[1] = static_cast<uint32_t>(value);
  } else if (name == "health_s") {
    health_[2] = static_cast<uint32_t>(value);
  } else if (name == "firmware") {  // major x 100 + minor
    // E.g. 120 becomes major 1, minor 20.
    firmware_[0] = static_cast<uint16_t>(value / 100);
    firmware_[1] = static_cast<uint16_t>(value % 100);
  } else if (name == "temperature") {  // sensor, tenths of a degree
    temperature_[0] = static_cast<int16_t>(value);
  } else if (name.rfind("roi_step_", 0) == 0 || name.rfind("pixel_rate_", 0) == 0 ||
             name.rfind("conversion_", 0) == 0) {
    // Stored overrides are used only in the 0x0111 description answer.
    description_[name] = value;
  }
}

// Counts a frame only while recording in trigger mode 2 or 3. The caller collects the flag with
// TakeTriggered.
void Camera::ExternalTrigger() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (RecordingNow() && (triggerMode_ == 2 || triggerMode_ == 3)) {
    ++triggers_;
    triggered_ = true;
  }
}

// Returns the hold and clears it, so it is reported once even if several matching requests
// arrived; those requests set it rather than adding to it.
int Camera::TakeHeldMs() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const int ms = heldNow_;
  heldNow_ = 0;
  return ms;
}

bool Camera::TakeTriggered() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const bool fired = triggered_;
  triggered_ = false;
  return fired;
}

// Read access to state by name, with the table rebuilt on every call. An unknown name returns -1.
// shutter_signal reads word 0 of signal slot 2, and the bad-pixel entries count pairs.
int64_t Camera::Get(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const std::map<std::string, std::function<int64_t()>> values = {
      {"model", [&] { return model_; }},
      {"baud", [&] { return baud_; }},
      {"recording", [&] { return RecordingNow() ? 1 : 0; }},
      {"armed", [&] { return armed_; }},
      {"triggers", [&] { return static_cast<int64_t>(triggers_); }},
      {"trigger_mode", [&] { return triggerMode_; }},
      {"delay", [&] { return delay_; }},
      {"exposure", [&] { return exposure_; }},
      {"timestamp", [&] { return timestamp_; }},
      {"format", [&] { return clFormat_; }},
      {"line_order", [&] { return lineOrder_; }},
      {"x0", [&] { return roi_[0]; }},
      {"y0", [&] { return roi_[1]; }},
      {"x1", [&] { return roi_[2]; }},
      {"y1", [&] { return roi_[3]; }},
      {"pixel_rate", [&] { return pixelRate_; }},
      {"setpoint", [&] { return setpoint_; }},
      {"hot_pixel", [&] { return hotPixel_; }},
      {"noise_filter", [&] { return noiseFilter_; }},
      {"correction", [&] { return correction_; }},
      {"power_down", [&] { return powerDown_; }},
      {"fan_mode", [&] { return fanMode_; }},
      {"fan_value", [&] { return fanValue_; }},
      {"wavetable", [&] { return wavetable_[0]; }},
      {"shutter_signal", [&] { return hwSignal_[2][0]; }},
      {"bad_pixels_0", [&] { return static_cast<int64_t>(badPixels_[0].size() / 2); }},
      {"bad_pixels_1", [&] { return static_cast<int64_t>(badPixels_[1].size() / 2); }},
  };
  auto it = values.find(name);
  return it == values.end() ? -1 : it->second();
}

// Replaces any earlier injection for the same code.
void Camera::InjectError(uint16_t code, uint32_t error, int skip, int count) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  injected_[code] = Injection{error, skip, count};
}

// Scripted answers are used one per telegram, in queue order, whatever the request code.
void Camera::Script(std::vector<uint8_t> answer) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  scripted_.push_back(std::move(answer));
}

void Camera::SetBadPixels(int type, const uint16_t* xy, int count) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Types other than 0 and 1 are ignored, and a negative count clears the list. xy must hold
  // 2*count values.
  if (type < 0 || type > 1) return;
  badPixels_[type].assign(xy, xy + 2 * static_cast<size_t>(std::max(count, 0)));
}

// Code 0 means the total over all codes.
int Camera::Requests(uint16_t code) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (code != 0) return requests_.count(code) ? requests_[code] : 0;
  int total = 0;
  for (const auto& r : requests_) total += r.second;
  return total;
}

int64_t Camera::BytesReceived() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return bytes_;
}

std::vector<uint8_t> Camera::LastRequest(uint16_t code) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = lastRequest_.find(code);
  return it == lastRequest_.end() ? Bytes{} : it->second;
}

// Collects what WriteFrame needs. frame_period is delay plus exposure in seconds; e.g. delay 0 and
// exposure 10000 in base 1 give 0.01 s. The packing is the low nibble of the interface format
// byte.
pcosim_frame_setup Camera::Snapshot() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  pcosim_frame_setup s{};
  s.model = model_;
  s.recording = RecordingNow() ? 1 : 0;
  s.trigger_mode = triggerMode_;
  s.triggers = triggers_;
  s.frame_period = Seconds(delay_, delayBase_) + Seconds(exposure_, exposureBase_);
  s.x0 = roi_[0];
  s.y0 = roi_[1];
  s.x1 = roi_[2];
  s.y1 = roi_[3];
  s.packing = clFormat_ & 0x0F;
  s.line_order = lineOrder_;
  return s;
}

// A null or unreadable path gives an empty list. Each line is trimmed first. The name ends at the
// first '=', so the value may contain further '=' signs.
std::vector<std::pair<std::string, std::string>> ReadSettings(const char* path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(path ? path : "");
  auto trim = [](std::string t) {
    const size_t a = t.find_first_not_of(" \t\r\n");
    const size_t b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
  };
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    out.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

namespace {

// Image row (0-based within the region) that the camera sends as line `s`, or -1.
int rowOfLine(const pcosim_frame_setup& f, int lines, int s) {
  // n is half the region height and k the index of a pair of sent lines. Each pair takes one row
  // from each half.
  const int n = lines / 2, k = s / 2;
  const bool odd = s & 1;
  // The edge 4.2 sends 16-bit lines from both edges inwards, the last odd one out in the
  // middle; the edge 5.5 in the order it is set to.
  int order = f.line_order;
  // Model 42 ignores the set line order: packing 5 forces order 0x100, and other packings send
  // rows in order.
  if (f.model == 42) order = f.packing == 5 ? 0x100 : 0;
  if (order == 0) return s;
  // With an odd count the last sent line has k = n. Model 42 in order 0x100 sends the middle row n
  // there, and other orders skip it; e.g. for 5 lines, n is 2 and s = 4 gives row 2.
  if (k >= n) return order == 0x100 && f.model == 42 ? n : -1;
  switch (order) {
    // E.g. for 6 lines (n 3), order 0x100 sends rows 0,5,1,4,2,3, from both edges inwards.
    case 0x100:
      return odd ? lines - 1 - k : k;
    // For 6 lines, order 0x200 sends rows 2,3,1,4,0,5, from the middle outwards.
    case 0x200:
      return odd ? n + k : n - 1 - k;
    // For 6 lines, order 0x300 sends rows 2,5,1,4,0,3, and order 0x400 below sends rows
    // 0,3,1,4,2,5.
    case 0x300:
      return odd ? lines - 1 - k : n - 1 - k;
    case 0x400:
      return odd ? n + k : k;
    default:
      return -1;
  }
}

// Packs one line of pixels into at most room bytes. put drops writes past room, so a line wider
// than the buffer is cut short instead of written past its end.
void packLine(const uint16_t* p, int width, int packing, uint8_t* line, size_t room) {
  auto put = [&](size_t i, uint8_t v) {
    if (i < room) line[i] = v;
  };
  if (packing == 8) {
    // Packing 8 keeps only the low byte of each pixel.
    for (int c = 0; c < width; ++c) put(static_cast<size_t>(c), static_cast<uint8_t>(p[c]));
  } else if (packing == 7) {
    // Eight 12-bit pixels as a most-significant-first stream of 12 bytes, sent as
    // little-endian 16-bit words.
    for (int g = 0; g * 8 < width; ++g) {
      uint8_t b[12];
      for (int j = 0; j < 4; ++j) {
        const int c = g * 8 + 2 * j;
        // Missing pixels in a final partial group count as zero.
        const uint16_t a = c < width ? p[c] : 0, z = c + 1 < width ? p[c + 1] : 0;
        // E.g. pixels 0xABC and 0xDEF give the stream bytes AB, CD, EF.
        b[3 * j] = static_cast<uint8_t>(a >> 4);
        b[3 * j + 1] = static_cast<uint8_t>(((a & 0xF) << 4) | (z >> 8));
        b[3 * j + 2] = static_cast<uint8_t>(z & 0xFF);
      }
      // The bytes of each stream pair are swapped; e.g. stream AB CD is sent as CD AB.
      for (int i = 0; i < 12; i += 2) {
        put(static_cast<size_t>(g) * 12 + static_cast<size_t>(i), b[i + 1]);
        put(static_cast<size_t>(g) * 12 + static_cast<size_t>(i) + 1, b[i]);
      }
    }
  } else {
    // Any other packing, 5 included, writes each pixel as two bytes, low byte first.
    for (int c = 0; c < width; ++c) {
      put(2 * static_cast<size_t>(c), static_cast<uint8_t>(p[c] & 0xFF));
      put(2 * static_cast<size_t>(c) + 1, static_cast<uint8_t>(p[c] >> 8));
    }
  }
}

}  // namespace

// Sent line s goes at s*lineBytes. Its row comes from rowOfLine over the region height, and its
// pixels come from pcosim_pixel. Only min(height, lines) lines are visited, and lines that
// rowOfLine skips are left untouched.
void WriteFrame(const pcosim_frame_setup& f, uint8_t* buffer, size_t lineBytes, int lines) {
  const int width = f.x1 - f.x0 + 1, height = f.y1 - f.y0 + 1;
  if (width <= 0 || height <= 0) return;
  std::vector<uint16_t> pixels(static_cast<size_t>(width));
  for (int s = 0; s < std::min(height, lines); ++s) {
    const int row = rowOfLine(f, height, s);
    if (row < 0) continue;
    for (int c = 0; c < width; ++c)
      pixels[static_cast<size_t>(c)] = pcosim_pixel(f.x0 - 1 + c, f.y0 - 1 + row, f.packing);
    packLine(pixels.data(), width, f.packing, buffer + static_cast<size_t>(s) * lineBytes, lineBytes);
  }
}

}  // namespace pcosim
