/*
 * Simulates the QVIO IO board. answer trims and parses one CR-ended command into a Call, looks up
 * kWords by name (in any case), written form and argument count, and runs the matching handler.
 * Handlers refuse by returning kRefused. They change the register array through writeRegister,
 * which keeps input bits, or the separate fields for light, DAC, shutters, photodiode and
 * sequencer. Test requests in control add reply rules, which replace the text after the command
 * has already acted, and a one-shot binary reply that onCommand sends instead of the text. state
 * reports the fields and every nonzero register.
 */
#include "sim/sim_qvio.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/sim_text.h"

namespace {

constexpr int kBits = 32;
// SSI line l, from 0 to kSsiLines - 1, writes register kSsiLink0 + l, which covers registers
// 43..49.
constexpr int kSsiLines = 7;
constexpr int kSsiLink0 = 43;
constexpr int kMaxValue = 4095;
// binary N allows up to this many words, and word i is sent as uint16 i, so 65536 words count
// 0..65535 without wrapping.
constexpr int kMaxBinaryWords = 65536;
constexpr int64_t kSamplesPer100Hz = 12;
constexpr double kFullLightSample = 1000.0;

// Bits the board drives itself: the eyepiece wheel code and identifier, the TTL inputs.
uint32_t inputMask(int r) { return r == 3 ? 0x3Fu : r == 9 ? 0x1010u : 0u; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A whole decimal integer, blanks around it allowed.
bool toInt(const std::string& text, int64_t* out) {
  // Blanks around a field are trimmed first, so "wreg( 3 , 7 )" parses, while a blank-only field
  // is malformed.
  std::string t = trimmed(text);
  if (t.empty()) return false;
  char* end;
  errno = 0;
  long long v = strtoll(t.c_str(), &end, 10);
  if (*end || errno == ERANGE) return false;
  *out = v;
  return true;
}

// A register value in decimal or C hexadecimal notation.
bool toRegisterValue(const std::string& text, uint32_t* out) {
  char* end;
  errno = 0;
  // Base 0 reads "0x1F" as 31 and a leading 0 as octal; the '-' check is needed because strtoull
  // accepts a minus sign and wraps the value.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end || text[0] == '-' || errno == ERANGE || v > 0xFFFFFFFFULL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool in(int64_t v, int64_t low, int64_t high) { return v >= low && v <= high; }

std::string real(double v) {
  char text[64];
  snprintf(text, sizeof text, "%.10g", v);
  return text;
}

const std::string kOk = "~";
// Handlers return this to refuse; answer then keeps "!" and records a wire violation.
const std::string kRefused;

}  // namespace

// The vocabulary. A new word: its entry here and its handler.
const SimQvio::Word SimQvio::kWords[] = {
    {"sysinf", false, 1, &SimQvio::doSystemInfo},
    {"wreg", true, 2, &SimQvio::doWriteRegister},
    {"rreg", true, 1, &SimQvio::doReadRegister},
    {"wrb", true, 3, &SimQvio::doWriteBit},
    {"rrb", true, 2, &SimQvio::doReadBit},
    {"ssi", true, 2, &SimQvio::doSsi},
    {"rss", true, 0, &SimQvio::doShutterStates},
    {"wtls", true, 1, &SimQvio::doTransLightSwitch},
    {"wtli", true, 1, &SimQvio::doTransLightIntensity},
    {"rtls", true, 0, &SimQvio::doTransLightState},
    {"sdac", true, 2, &SimQvio::doDac},
    {"wspwm", true, 2, &SimQvio::doShutterPwm},
    {"wsd", true, 2, &SimQvio::doShutterDuration},
    // Photodiode.
    {"wpds", true, 1, &SimQvio::doPhotodiodeSampling},
    {"wpdf", true, 1, &SimQvio::doPhotodiodeFrequency},
    {"rpdi", true, 0, &SimQvio::doPhotodiodeRead},
    {"cpd", true, 0, &SimQvio::doPhotodiodeClear},
    // Event sequencer.
    {"res", true, 1, &SimQvio::doSequenceReset},
    {"stb", true, 1, &SimQvio::doSequenceStep},
    {"wecc", true, 1, &SimQvio::doSequenceStep},
    {"wewr", true, 3, &SimQvio::doSequenceStep},
    {"weht", true, 1, &SimQvio::doSequenceStep},
    {"wetl", true, 2, &SimQvio::doSequenceStep},
    {"eei", true, 1, &SimQvio::doSequenceEnable},
    {"stop", true, 0, &SimQvio::doSequenceStop},
};

SimQvio::SimQvio(std::string name) : SimUsbDevice("qvio", std::move(name), USBCTL_GUID_QVIO, 512) {}

// ---- commands ----

void SimQvio::onCommand(const std::string& command) {
  // answer runs even when a binary reply is pending, so the command still acts and its effects
  // show in state.
  std::string text = answer(command);
  if (binaryNext_ >= 0) {
    // The words count up from 0, and binaryNext_ is reset before sending so the override applies
    // to one reply only.
    std::vector<uint16_t> data(static_cast<size_t>(binaryNext_));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint16_t>(i);
    binaryNext_ = -1;
    sendWords(data);
    return;
  }
  sendText(text);
}

std::string SimQvio::answer(const std::string& command) {
  // A transfer needs at least one byte before its final CR; otherwise it gets "!" without reply
  // rules being tried.
  if (command.size() < 2 || command.back() != '\r') return "!";
  std::string body = trimmed(command.substr(0, command.size() - 1));
  std::string reply = "!";
  // A CR, LF or NUL inside the body skips parsing and leaves "!", but the reply rules below still
  // apply.
  if (body.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
    Call call;
    // A '(' anywhere selects the parenthesised form, and the table match then needs a word
    // declared that way, so "sysinf(1)" does not match sysinf.
    bool parenthesised = body.find('(') != std::string::npos;
    std::vector<std::string> fields;
    bool wellFormed = true;
    if (parenthesised) {
      size_t open = body.find('(');
      call.word = trimmed(body.substr(0, open));
      // A missing ')' marks the call malformed but still lets it find its word, so it is refused
      // with a wire violation rather than treated as unknown.
      wellFormed = body.back() == ')';
      // The text between the first '(' and the last byte: "wreg(3,7)" gives "3,7", and an empty or
      // blank inside gives no arguments, which matches the zero-argument words.
      std::string inside = body.substr(open + 1, body.size() - open - 2);
      if (wellFormed && !trimmed(inside).empty()) fields = SIM_SplitFields(inside, ',');
    } else {
      fields = SIM_SplitFields(body, ',');
      // Without parentheses the first comma field is the word: "sysinf,1" gives word "sysinf" and
      // one argument.
      call.word = fields[0];
      fields.erase(fields.begin());
    }
    for (const std::string& f : fields) {
      int64_t v = 0;
      if (!toInt(f, &v)) wellFormed = false;
      // A malformed field still adds 0, so the argument count stays right and the word is matched,
      // then refused as malformed.
      call.args.push_back(v);
    }
    for (const Word& w : kWords) {
      // The name matches in any case, but form and count must match too, so "RREG(5)" runs
      // doReadRegister while "rreg(5,1)" matches nothing and is answered "!" without a violation.
      if (strcasecmp(w.name, call.word.c_str()) != 0 || w.parenthesised != parenthesised ||
          static_cast<size_t>(w.argc) != call.args.size())
        continue;
      std::string result = wellFormed ? (this->*w.run)(call) : kRefused;
      if (!result.empty()) reply = result;
      else wireViolation(body, wellFormed ? "a value beyond the board's range" : "a malformed number");
      break;
    }
  }
  // Rules are tried newest first, so a later rule for the same prefix wins; by this point the
  // command has already acted.
  for (auto r = replyRules_.rbegin(); r != replyRules_.rend(); ++r)
    if (strncasecmp(body.c_str(), r->prefix.c_str(), r->prefix.size()) == 0) return r->text;
  return reply;
}

void SimQvio::writeRegister(int r, uint32_t value) {
  uint32_t inputs = inputMask(r);
  uint32_t& reg = regs_[static_cast<size_t>(r)];
  // Example: register 3 holding 0x05 and a write of 0xFF gives (0xFF & ~0x3F) | 0x05 = 0xC5.
  reg = (value & ~inputs) | (reg & inputs);
}

std::string SimQvio::doWriteRegister(const Call& c) {
  // Values from INT32_MIN upward are accepted and converted modulo 2^32, so wreg(r,-1) writes
  // 0xFFFFFFFF.
  if (!in(c.args[0], 0, kRegisters - 1) || !in(c.args[1], INT32_MIN, UINT32_MAX)) return kRefused;
  writeRegister(static_cast<int>(c.args[0]), static_cast<uint32_t>(c.args[1]));
  return kOk;
}

std::string SimQvio::doReadRegister(const Call& c) {
  if (!in(c.args[0], 0, kRegisters - 1)) return kRefused;
  return "~" + std::to_string(reg(static_cast<int>(c.args[0])));
}

std::string SimQvio::doWriteBit(const Call& c) {
  if (!in(c.args[0], 0, kRegisters - 1) || !in(c.args[1], 0, kBits - 1) || !in(c.args[2], 0, 1)) return kRefused;
  int r = static_cast<int>(c.args[0]);
  uint32_t bit = 1u << c.args[1];
  // The result goes through writeRegister, so wrb(9,4,1) leaves input bit 4 as it was.
  writeRegister(r, c.args[2] ? (reg(r) | bit) : (reg(r) & ~bit));
  return kOk;
}

std::string SimQvio::doReadBit(const Call& c) {
  if (!in(c.args[0], 0, kRegisters - 1) || !in(c.args[1], 0, kBits - 1)) return kRefused;
  return (reg(static_cast<int>(c.args[0])) >> c.args[1]) & 1u ? "~1" : "~0";
}

std::string SimQvio::doSsi(const Call& c) {
  if (!in(c.args[0], 0, kSsiLines - 1) || !in(c.args[1], INT32_MIN, UINT32_MAX)) return kRefused;
  // Line l lands in register 43+l, so ssi(2,m) writes register 45.
  writeRegister(kSsiLink0 + static_cast<int>(c.args[0]), static_cast<uint32_t>(c.args[1]));
  return kOk;
}

std::string SimQvio::doShutterStates(const Call&) {
  // Bit 0 of registers 4 and 5 gives the two shutter states; registers holding 3 and 0 answer
  // "~1,0".
  return "~" + std::to_string(reg(4) & 1u) + "," + std::to_string(reg(5) & 1u);
}

std::string SimQvio::doTransLightSwitch(const Call& c) {
  if (!in(c.args[0], 0, kMaxValue)) return kRefused;
  transLight_ = static_cast<int>(c.args[0]);
  return kOk;
}

std::string SimQvio::doTransLightIntensity(const Call& c) {
  if (!in(c.args[0], 0, kMaxValue)) return kRefused;
  transIntensity_ = static_cast<int>(c.args[0]);
  return kOk;
}

std::string SimQvio::doTransLightState(const Call&) { return "~" + std::to_string(transIntensity_); }

std::string SimQvio::doDac(const Call& c) {
  if (!in(c.args[0], 0, kMaxValue) || !in(c.args[1], 0, kMaxValue)) return kRefused;
  dac_ = static_cast<int>(c.args[0]);
  dacChannel_ = static_cast<int>(c.args[1]);
  return kOk;
}

std::string SimQvio::doShutterPwm(const Call& c) {
  if (!in(c.args[0], 1, 2) || !in(c.args[1], 0, kMaxValue)) return kRefused;
  shutterPwm_[static_cast<size_t>(c.args[0] - 1)] = static_cast<int>(c.args[1]);
  return kOk;
}

std::string SimQvio::doShutterDuration(const Call& c) {
  if (!in(c.args[0], 1, 2) || !in(c.args[1], 0, kMaxValue)) return kRefused;
  shutterDuration_[static_cast<size_t>(c.args[0] - 1)] = static_cast<int>(c.args[1]);
  return kOk;
}

std::string SimQvio::doSystemInfo(const Call& c) { return c.args[0] == 1 ? "~" + firmware_ : kRefused; }

std::string SimQvio::doPhotodiodeRead(const Call&) {
  return "~" + std::to_string(photodiodeCount_) + "," + real(photodiodeTotal_);
}

std::string SimQvio::doPhotodiodeSampling(const Call& c) {
  if (!in(c.args[0], 0, 1)) return kRefused;
  sampling_ = c.args[0] != 0;
  return kOk;
}

// The test frequency makes a running photodiode take 12 samples per 100 Hz, each reading
// full light; a stopped one takes none.
std::string SimQvio::doPhotodiodeFrequency(const Call& c) {
  if (!in(c.args[0], 0, INT32_MAX)) return kRefused;
  if (sampling_) {
    // Integer division truncates: wpdf(50) adds 50*12/100 = 6 samples and 6000.0 to the total,
    // while wpdf(8) adds none.
    long samples = static_cast<long>(c.args[0] * kSamplesPer100Hz / 100);
    photodiodeCount_ += samples;
    photodiodeTotal_ += static_cast<double>(samples) * kFullLightSample;
  }
  return kOk;
}

std::string SimQvio::doPhotodiodeClear(const Call&) {
  photodiodeCount_ = 0;
  photodiodeTotal_ = 0;
  return kOk;
}

// res(-1) clears the program, res(0) starts it.
std::string SimQvio::doSequenceReset(const Call& c) {
  // Clearing also stops the sequencer; starting with res(0) keeps the step count.
  if (c.args[0] == -1) {
    programSteps_ = 0;
    sequenceRunning_ = false;
  } else if (c.args[0] == 0) {
    sequenceRunning_ = true;
  } else {
    return kRefused;
  }
  return kOk;
}

// The program is kept as a count: nothing is played back.
std::string SimQvio::doSequenceStep(const Call&) {
  // Every step word adds one whatever its arguments, and only res(-1) sets the count back to 0.
  ++programSteps_;
  return kOk;
}

std::string SimQvio::doSequenceEnable(const Call& c) {
  if (!in(c.args[0], 0, 1)) return kRefused;
  sequenceRunning_ = c.args[0] != 0;
  return kOk;
}

std::string SimQvio::doSequenceStop(const Call&) {
  sequenceRunning_ = false;
  return kOk;
}

// ---- configuration and requests ----

bool SimQvio::configure(const std::string& key, const std::string& value, std::string& error) {
  // Only firmware is handled here; every other key goes to SimUsbDevice.
  if (key != "firmware") return SimUsbDevice::configure(key, value, error);
  std::string text;
  if (!SIM_bUnescape(value, text)) {
    error = "bad firmware \"" + value + "\"";
    return false;
  }
  firmware_ = text;
  return true;
}

bool SimQvio::control(const std::string& verb, const std::string& args, SimReply& reply) {
  std::vector<std::string> a = SIM_Words(args);
  auto fail = [&](const std::string& usage) {
    reply.error = "usage: " + name() + "." + verb + " " + usage;
    return true;
  };
  int64_t n = 0;
  if (verb == "reg") {
    uint32_t value;
    // The register number must be decimal 0..63, while the value may be hexadecimal such as
    // 0x80000000.
    if (a.empty() || a.size() > 2 || !toInt(a[0], &n) || !in(n, 0, kRegisters - 1) ||
        (a.size() == 2 && !toRegisterValue(a[1], &value)))
      return fail("R [V] (R 0..63, V 0..0xFFFFFFFF)");
    // Writes regs_ directly and bypasses writeRegister, so a test can set input bits such as
    // register 3's wheel code.
    if (a.size() == 2) regs_[static_cast<size_t>(n)] = value;
    else reply.lines.push_back(std::to_string(reg(static_cast<int>(n))));
  } else if (verb == "photodiode") {
    char* end = nullptr;
    double total = a.size() == 2 ? strtod(a[1].c_str(), &end) : 0;
    // a.size() is tested first, so end is read only after strtod has set it; "photodiode 4 2.5x"
    // fails on the trailing x.
    if (a.size() != 2 || !toInt(a[0], &n) || n < 0 || *end || !std::isfinite(total)) return fail("COUNT TOTAL");
    photodiodeCount_ = static_cast<long>(n);
    photodiodeTotal_ = total;
  } else if (verb == "reply") {
    ReplyRule rule;
    // Both parts are unescaped and must be non-empty.
    if (a.size() != 2 || !SIM_bUnescape(a[0], rule.prefix) || !SIM_bUnescape(a[1], rule.text) || rule.prefix.empty() ||
        rule.text.empty())
      return fail("PREFIX TEXT");
    replyRules_.push_back(rule);
  } else if (verb == "binary") {
    if (a.size() != 1 || !toInt(a[0], &n) || !in(n, 0, kMaxBinaryWords)) return fail("N (0..65536)");
    // Stays set until the next command uses it or clear resets it to -1.
    binaryNext_ = static_cast<int>(n);
  } else if (verb == "clear") {
    // Forgets the reply rules and any pending binary reply, then lets SimUsbDevice clear its own
    // state.
    replyRules_.clear();
    binaryNext_ = -1;
    return SimUsbDevice::control(verb, args, reply);
  } else {
    return SimUsbDevice::control(verb, args, reply);
  }
  return true;
}

std::string SimQvio::state() const {
  std::string s = SimUsbDevice::state() + " tls=" + std::to_string(transLight_) +
                  " tli=" + std::to_string(transIntensity_) + " dac=" + std::to_string(dac_) + "," +
                  std::to_string(dacChannel_) + " pwm=" + std::to_string(shutterPwm_[0]) + "," +
                  std::to_string(shutterPwm_[1]) + " sd=" + std::to_string(shutterDuration_[0]) + "," +
                  std::to_string(shutterDuration_[1]) + " photodiode=" + std::to_string(photodiodeCount_) + "," +
                  real(photodiodeTotal_) + " sampling=" + std::to_string(sampling_ ? 1 : 0) +
                  " steps=" + std::to_string(programSteps_) + " running=" + std::to_string(sequenceRunning_ ? 1 : 0) +
                  " replies=" + std::to_string(replyRules_.size());
  // Only nonzero registers are listed, so a fresh board adds no r<n>= fields.
  for (int r = 0; r < kRegisters; ++r)
    if (reg(r) != 0) s += " r" + std::to_string(r) + "=" + std::to_string(reg(r));
  return s;
}
