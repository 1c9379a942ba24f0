// The QVIO board's functions: each formats one or a few commands, sends them through the
// transaction and turns the replies into a result. Invalid arguments are logged and send
// nothing.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utl_log.h"
#include "illumination/qvio.h"

namespace {

// SSI lines are 0..6. below() refuses any other number, negatives included, except in
// QVIO_UnlinkSsiTrigger, which takes a negative line to mean all seven.
constexpr int kSsiLines = 7;
constexpr int kShutterChannels = 2;
constexpr int kLaserLinkLines = 9;
constexpr int kPwxLasers = 4;
constexpr int kMaxIntensity = 4095;

// Link masks.
constexpr int kLinked = 7;    // follows the camera triggers (sources 1, 2, 3)
constexpr int kUnlinked = 1;  // source 1 only
// kLinked's 7 less source 1's value 1. The photodiode's link register gets this when its triggers
// are enabled.
constexpr int kPhotodiodeLinked = 6;
// QVIO_LinkPciDioTriggers writes this to link register 55, and unlinking writes 0 there.
constexpr int kPciDioSource = 128;

// Registers.
constexpr int kRegControl = 1;
// One bit per SSI line: line n is bit n, set by "wrb(2,n,1)".
constexpr int kRegSsi = 2;
// Read for the eyepiece, with the identifier in bits 3..5 and the position in bits 0..2.
// QVIO_SetCameraTriggerBits also writes its bits 6..9.
constexpr int kRegEyepiece = 3;
// Shutter channel c uses bit 0 of register 4 + c.
constexpr int kRegShutter0 = 4;
// Holds the user TTL output bits (see ttlOutputBit). QVIO_iReadBit reads bit 4 of it.
constexpr int kRegTtl = 9;
constexpr int kRegPhotodiode = 10;
constexpr int kRegTriggerInvert = 14;
constexpr int kRegTtlInvert = 15;
constexpr int kRegLaserLink0 = 30;
constexpr int kRegDioSpare1 = 41;
constexpr int kRegDioSpare2 = 42;
constexpr int kRegSsiLink0 = 43;
constexpr int kRegPhotodiodeLink = 51;
constexpr int kRegShutterLink0 = 52;
constexpr int kRegTransLink = 54;
constexpr int kRegDioLink = 55;

// Bit 12 of register 1 gates the camera trigger inputs. Trigger outputs 2..5 use bits 8..11 of the
// same register (id + 6).
constexpr int kTriggerInputsBit = 12;
constexpr int kPwxOnBit = 4;
constexpr int kPhotodiodeRunBit = 3;

// 0 for a reply that starts with "~", and -1 for anything else, including "!" while closed and
// "!DSC" after a failed transfer.
int result(const std::string& reply) { return QVIO_bAccepted(reply) ? 0 : -1; }

// Unsigned, as the board's checks are: a negative number is out of range too.
bool below(int value, int count) { return static_cast<unsigned>(value) < static_cast<unsigned>(count); }

// Channel 4 is excluded and 9 falls outside 0..8, so only 0..3 and 5..8 pass.
bool isTtlOutput(int channel) { return channel >= 0 && channel <= 8 && channel != 4; }
// Outputs 0..3 are bits 0..3 of register 9 and outputs 5..8 are bits 8..11. Example: channel 6
// gives 6 % 5 + 8 = 9.
int ttlOutputBit(int channel) { return channel / 5 == 1 ? channel % 5 + 8 : channel % 5; }
// Outputs 0..3 link through registers 56..59 and 5..8 through 60..63. Example: channel 7 gives 56
// + 2 + 4 = 62.
int ttlLinkRegister(int channel) { return 56 + (channel % 5 == 4 ? 0 : channel % 5) + (channel / 5 != 0 ? 4 : 0); }
// Active-low bits of register 15: outputs 0..3 are bits 4..7, outputs 5..8 bits 8..11.
int ttlInvertBit(int channel) { return channel < 5 ? channel + 4 : channel + 3; }
// Trigger IDs 3..12 map to bits 1..10 of register 14, so ID 6 goes to bit 4. Every other ID, 2
// included, lands on bit 0.
int triggerInvertBit(int id) { return id >= 3 && id <= 12 ? id - 2 : 0; }

// The comma-separated fields after the leading "~" (none when nothing follows it).
std::vector<std::string> replyFields(const std::string& reply) {
  // Example: "~1,0" gives {"1", "0"}, "~1," gives {"1", ""}, and "~" or "" gives none. The first
  // character is skipped whatever it is, so callers check acceptance themselves.
  std::vector<std::string> fields;
  if (reply.size() < 2) return fields;
  size_t at = 1;
  for (;;) {
    size_t comma = reply.find(',', at);
    fields.push_back(reply.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return fields;
    at = comma + 1;
  }
}

// A field as far as it is a number.
int intField(const std::string& field) {
  // A non-number gives 0. The value keeps its low 32 bits, as in QVIO_iReplyValue.
  return static_cast<int>(static_cast<uint32_t>(strtoll(field.c_str(), nullptr, 10)));
}
// A field that is not a number gives 0.0.
double realField(const std::string& field) { return strtod(field.c_str(), nullptr); }

// A width for a message: the double cut toward zero, kept within int.
int printableWidth(double width) {
  // Converting NaN or a double outside int's range to int is undefined behaviour, so those cases
  // are mapped before the cast.
  if (std::isnan(width)) return 0;
  if (width <= INT_MIN) return INT_MIN;
  if (width >= INT_MAX) return INT_MAX;
  return static_cast<int>(width);
}

int switchTtl(int channel, bool on) { return on ? QVIO_ActivateTtlChannel(channel) : QVIO_DeactivateTtlChannel(channel); }

}  // namespace

// ---- SSI lines ----

int QVIO_ActivateSsiChannel(int line) {
  // The message numbers lines from 1. Adding 1LL keeps a line of INT_MAX from overflowing int.
  if (!below(line, kSsiLines)) {
    UTL_vLogError("QVIO_ActivateSsiChannel: invalid SSI channel %lld request.\n", line + 1LL);
    return -1;
  }
  return result(QVIO_sCommand("wrb(%d,%d,1)", kRegSsi, line));
}

int QVIO_DeactivateSsiChannel(int line) {
  if (!below(line, kSsiLines)) {
    UTL_vLogError("QVIO_DeactivateSsiChannel: invalid SSI channel %lld request.\n", line + 1LL);
    return -1;
  }
  return result(QVIO_sCommand("wrb(%d,%d,0)", kRegSsi, line));
}

int QVIO_LinkSsiChannel(int line) {
  if (!below(line, kSsiLines)) {
    UTL_vLogError("QVIO_LinkSsiChannel: invalid SSI channel %lld request.\n", line + 1LL);
    return -1;
  }
  return result(QVIO_sCommand("ssi(%d, %d)", line, kLinked));
}

// Any negative line releases every line, not only -1.
int QVIO_UnlinkSsiTrigger(int line) {
  if (line >= kSsiLines) {
    UTL_vLogError("QVIO_UnlinkSsiTrigger: invalid SSI channel %lld request.\n", line + 1LL);
    return -1;
  }
  if (line >= 0) return result(QVIO_sCommand("wreg(%d,%d)", kRegSsiLink0 + line, kUnlinked));
  // A refusal does not stop the loop: the remaining lines are still written, and two refusals
  // return -2.
  int refused = 0;
  for (int l = 0; l < kSsiLines; ++l)
    if (result(QVIO_sCommand("wreg(%d,%d)", kRegSsiLink0 + l, kUnlinked)) != 0) ++refused;
  return -refused;
}

// ---- user TTL channels ----

int QVIO_ActivateTtlChannel(int channel) {
  if (!isTtlOutput(channel)) {
    UTL_vLogError("QVIO_ActivateTtlChannel: user TTL channel %lld is not an output channel.\n", channel + 1LL);
    return -1;
  }
  // Unlinked first, so that a line that followed the camera triggers stays on.
  if (QVIO_iWriteTtlLinkReg(channel, kUnlinked) != 0) return -1;
  return result(QVIO_sCommand("wrb(%d,%d,1)", kRegTtl, ttlOutputBit(channel)));
}

int QVIO_DeactivateTtlChannel(int channel) {
  if (!isTtlOutput(channel)) {
    UTL_vLogError("QVIO_DeactivateTtlChannel: user TTL channel %lld is not an output channel.\n", channel + 1LL);
    return -1;
  }
  // The bit is cleared before the link is reset. The link is left as it is when the clear is
  // refused.
  int r = result(QVIO_sCommand("wrb(%d,%d,0)", kRegTtl, ttlOutputBit(channel)));
  if (r == 0) r = QVIO_iWriteTtlLinkReg(channel, kUnlinked);
  return r;
}

int QVIO_LinkTtlTrigger(int channel) {
  if (!isTtlOutput(channel)) {
    UTL_vLogError("QVIO_LinkTtlTrigger: user TTL channel %lld is not an output channel.\n", channel + 1LL);
    return -1;
  }
  return QVIO_iWriteTtlLinkReg(channel, kLinked);
}

int QVIO_iWriteTtlLinkReg(int channel, int value) {
  // An input or unknown channel has no link register; the formula would land on another
  // line's (channel -1 on the DIO card's).
  if (!isTtlOutput(channel)) {
    UTL_vLogError("QVIO_iWriteTtlLinkReg: user TTL channel %lld is not an output channel.\n", channel + 1LL);
    return -1;
  }
  return result(QVIO_sCommand("wreg(%d,%d)", ttlLinkRegister(channel), value));
}

int QVIO_SetUserTtlChannelInverted(int channel, int inverted) {
  // The input channels are inverted through the trigger-invert register: channel 4 as trigger ID 6
  // (bit 4) and channel 9 as ID 7 (bit 5).
  if (channel == 4 || channel == 9) return QVIO_SetTriggerInverted(channel == 4 ? 6 : 7, inverted);
  if (!isTtlOutput(channel)) {
    UTL_vLogError("QVIO_SetUserTtlChannelInverted: requested channel %d is invalid.\n", channel);
    return -1;
  }
  // Example: channel 0 gives bit 4 and channel 8 gives bit 11.
  return QVIO_iWriteTtlInvertBit(ttlInvertBit(channel), inverted);
}

int QVIO_iWriteTtlInvertBit(int bit, int inverted) {
  // Bits outside 1..15 are rewritten to bit 0.
  if (bit < 1 || bit > 15) bit = 0;
  return result(QVIO_sCommand("wrb(%d,%d,%d)", kRegTtlInvert, bit, inverted ? 1 : 0));
}

// ---- camera triggers ----

int QVIO_EnableCameraTriggerInputs(int on) {
  return result(on ? QVIO_sCommand("wrb(%d,%d,1)", kRegControl, kTriggerInputsBit)
                   : QVIO_sCommand("wrb(%d,%d,0)", kRegControl, kTriggerInputsBit));
}

int QVIO_SetCameraTriggerBits(int on) {
  // Writes bits 6..9 of register 3 with one command each. The first refusal returns -1 and leaves
  // the bits already written as they are.
  for (int i = 0; i < 4; ++i)
    if (result(QVIO_sCommand("wrb(%d,%d,%d)", kRegEyepiece, 6 + i, on ? 1 : 0)) != 0) return -1;
  return 0;
}

int QVIO_EnableTriggerOuput(int id, int value) {
  if (id < 2 || id > 5) {
    UTL_vLogError("QVIO_EnableTriggerOuput: requested trigger ID %d invalid.\n", id);
    return -1;
  }
  // ID 2 is bit 8 and ID 5 is bit 11.
  return result(value ? QVIO_sCommand("wrb(%d,%d,1)", kRegControl, id + 6)
                      : QVIO_sCommand("wrb(%d,%d,0)", kRegControl, id + 6));
}

int QVIO_SetTriggerInverted(int id, int inverted) {
  // There is no range check here: an ID outside 3..12 writes bit 0 (see triggerInvertBit).
  return result(QVIO_sCommand("wrb(%d,%d,%d)", kRegTriggerInvert, triggerInvertBit(id), inverted ? 1 : 0));
}

// ---- lasers ----

int QVIO_LinkLaserToCamTriggers(int line) {
  if (!below(line, kLaserLinkLines)) {
    UTL_vLogError("QVIO_LinkLaserToCamTriggers: laser link channel %lld is not available.\n", line + 1LL);
    return -1;
  }
  return result(QVIO_sCommand("wreg(%d,%d)", kRegLaserLink0 + line, kLinked));
}

// A refused reply such as "!" or "!DSC" has no number after its first character, so it reads as 0.
int QVIO_iReadBit() { return QVIO_iReplyValue(QVIO_sCommand("rrb(%d,%d)", kRegTtl, kPwxOnBit)); }

int QVIO_SetPwxDacValue(int value) {
  if (!below(value, kMaxIntensity + 1)) {
    UTL_vLogError("QVIO_SetPwxDacValue: invalid PWX dac value (%d) request.\n", value);
    return -1;
  }
  return result(QVIO_sCommand("sdac(%d,%d)", value, 3));
}

int QVIO_SetPwxLaserActive(int laser) {
  // The laser number in binary on TTL outputs 0 (bit 0) and 1 (bit 1); the order of the
  // switches never shows a third laser's code on the way.
  struct Step {
    int channel;
    bool on;
  };
  // Laser n is n in binary across the two outputs: laser 2 switches output 0 off, then output 1
  // on, giving 10. Each switch goes through the TTL activate or deactivate function, which also
  // resets that output's link to kUnlinked.
  static const Step kSteps[kPwxLasers][2] = {
      {{0, false}, {1, false}}, {{1, false}, {0, true}}, {{0, false}, {1, true}}, {{0, true}, {1, true}}};
  if (!below(laser, kPwxLasers)) {
    UTL_vLogError("QVIO_SetPwxLaserActive: Invalid laser channel (%d) selected.\n", laser);
    return -1;
  }
  // The first refused switch returns -1, leaving the outputs as the earlier steps set them.
  for (const Step& s : kSteps[laser])
    if (switchTtl(s.channel, s.on) != 0) return -1;
  return 0;
}

int QVIO_SetPwxLaserPower(int laser, int dacValue, int latch) {
  if (!below(laser, kPwxLasers)) {
    UTL_vLogError("QVIO_SetPwxLaserPower: requested laser ID is invalid (%d,%d).\n", laser, kPwxLasers - 1);
    return -1;
  }
  // With latch, TTL output 2 is on for the DAC write and switched off after it. A refusal to
  // switch it on returns before any DAC write.
  if (latch) {
    int r = QVIO_ActivateTtlChannel(2);
    if (r != 0) return r;
  }
  // The value is clamped, so QVIO_SetPwxDacValue's range check never refuses it: -5 sends 0 and
  // 5000 sends 4095.
  int dac = dacValue < 0 ? 0 : dacValue > kMaxIntensity ? kMaxIntensity : dacValue;
  int r = QVIO_SetPwxDacValue(dac);
  if (r != 0) UTL_vLogError("QVIO_SetPwxLaserPower: Unable to set requested laser power. (err=%d).\n", r);
  // With latch, the result is that of switching output 2 off, so a refused DAC write shows only in
  // the log.
  return latch ? QVIO_DeactivateTtlChannel(2) : r;
}

// ---- shutters ----

int QVIO_SetShutterPosition(int channel, int open) {
  if (!below(channel, kShutterChannels)) {
    UTL_vLogError("QVIO_SetShutterPosition: invalid shutter channel %lld request.\n", channel + 1LL);
    return -1;
  }
  // Writes open's value as given to bit 0 of register 4 + channel.
  return result(QVIO_sCommand("wrb(%d,%d,%d)", kRegShutter0 + channel, 0, open));
}

int QVIO_ReadShutterState(int channel) {
  if (!below(channel, kShutterChannels)) {
    UTL_vLogError("QVIO_ReadShutterState: invalid shutter channel %lld request.\n", channel + 1LL);
    return -1;
  }
  // The reply's fields hold one state per shutter in channel order: "~1,0" gives 1 for channel 0
  // and 0 for channel 1. A missing field reads 0 and a refused read gives -1.
  std::string reply = QVIO_sCommand("rss()");
  if (!QVIO_bAccepted(reply)) return -1;
  std::vector<std::string> fields = replyFields(reply);
  return static_cast<size_t>(channel) < fields.size() ? intField(fields[static_cast<size_t>(channel)]) : 0;
}

int QVIO_LinkShutterCamTriggers(int channel) {
  if (!below(channel, kShutterChannels)) {
    UTL_vLogError("QVIO_LinkShutterCamTriggers: invalid shutter channel %lld request.\n", channel + 1LL);
    return -1;
  }
  return result(QVIO_sCommand("wreg(%d,%d)", kRegShutterLink0 + channel, kLinked));
}

int QVIO_UnlinkShutterCamTriggers(int channel) {
  if (!below(channel, kShutterChannels)) {
    UTL_vLogError("QVIO_UnlinkShutterCamTriggers: invalid shutter channel %lld request.\n", channel + 1LL);
    return -1;
  }
  return result(QVIO_sCommand("wreg(%d,%d)", kRegShutterLink0 + channel, kUnlinked));
}

int QVIO_SetShutterDrive(int channel, double holdVolts, int fullVoltageMs) {
  if (!below(channel, kShutterChannels)) {
    UTL_vLogError("QVIO_SetShutterDrive: invalid shutter channel %lld request.\n", channel + 1LL);
    return -1;
  }
  // Example: 12 V gives 5366 - 0.5 * 7040 = 1846. The width falls as the voltage rises, so about
  // 4.33 V to 18.29 V maps onto 4095 down to 0.
  double exact = 5366 - (holdVolts / 24) * 7040;
  // Checked before the conversion: a voltage that is huge or not a number has no width.
  // Widths -203..4298 (after cutting toward zero) are clamped, all others refused.
  if (!(exact > -204 && exact < 4299)) {
    UTL_vLogError("QVIO_SetShutterDrive: requested hold voltage is out of range (%d,%.2f,%d).\n", channel + 1,
                  holdVolts, printableWidth(exact));
    return -1;
  }
  // Cut toward zero: an exact value of -203.7 becomes -203, which is clamped to 0 below.
  int width = static_cast<int>(exact);
  if (width < 0 || width > kMaxIntensity) {
    int limit = width < 0 ? 0 : kMaxIntensity;
    if (QVIO_iGetLogLevel() > 1) {
      UTL_vLogInfo("QVIO_SetShutterDrive: requested hold voltage is out of range (%d,%.2f).\n", channel + 1, holdVolts);
      UTL_vLogInfo(" setting pwm device width (%d) to %s value (%d).\n", width, width < 0 ? "minimum" : "maximum", limit);
    }
    width = limit;
  }
  // wspwm and wsd number the shutters from 1.
  std::string reply = QVIO_sCommand("wspwm(%d,%d)", channel + 1, width);
  if (!QVIO_bAccepted(reply)) return -1;
  // Under 5 ms gives code 0, 5..9 gives 1, 10..14 gives 2 and 15 or more gives 3; a negative time
  // gives 0. The width is already written when wsd is refused.
  int code = fullVoltageMs < 5 ? 0 : fullVoltageMs < 10 ? 1 : fullVoltageMs < 15 ? 2 : 3;
  return result(QVIO_sCommand("wsd(%d,%d)", channel + 1, code));
}

// ---- transmitted-light LED ----

int QVIO_SetTransLight(int on) { return result(QVIO_sCommand("wtls(%d)", on)); }

int QVIO_SetTransLightIntensity(int value) {
  if (!below(value, kMaxIntensity + 1)) {
    UTL_vLogError("QVIO_SetTransLightIntensity: invalid trans light intensity %d request.\n", value);
    return -1;
  }
  return result(QVIO_sCommand("wtli(%d)", value));
}

// Register 54 gets 7 to follow the camera triggers, or 1 for source 1 only.
int QVIO_LinkTransCamTriggers() { return result(QVIO_sCommand("wreg(%d,%d)", kRegTransLink, kLinked)); }
int QVIO_UnlinkTransCamTriggers() { return result(QVIO_sCommand("wreg(%d,%d)", kRegTransLink, kUnlinked)); }

// ---- photodiode ----

int QVIO_EnablePhotodiodeTriggers(int on) {
  // on goes to wpds as given. The link register is left unchanged when wpds is refused.
  if (!QVIO_bAccepted(QVIO_sCommand("wpds(%d)", on))) return -1;
  return result(QVIO_sCommand("wreg(%d,%d)", kRegPhotodiodeLink, on ? kPhotodiodeLinked : kUnlinked));
}

// Sampling links register 51 to source 1 alone (1, not kPhotodiodeLinked), then sets run bit 3 of
// register 10. A refusal at any step ends the sequence there.
int QVIO_iStartPhotodiodeSampling() {
  if (!QVIO_bAccepted(QVIO_sCommand("wpds(1)"))) return -1;
  if (!QVIO_bAccepted(QVIO_sCommand("wreg(%d,%d)", kRegPhotodiodeLink, 1))) return -1;
  return result(QVIO_sCommand("wrb(%d,%d,1)", kRegPhotodiode, kPhotodiodeRunBit));
}

int QVIO_iStopPhotodiodeSampling() {
  // Runs in reverse order: register 10 is cleared whole, the link register is set to 0 (not
  // kUnlinked), then wpds is switched off.
  if (!QVIO_bAccepted(QVIO_sCommand("wreg(%d,%d)", kRegPhotodiode, 0))) return -1;
  if (!QVIO_bAccepted(QVIO_sCommand("wreg(%d,%d)", kRegPhotodiodeLink, 0))) return -1;
  return result(QVIO_sCommand("wpds(0)"));
}

int QVIO_iClearPhotodiode() { return result(QVIO_sCommand("cpd()")); }

// Each reader sends its own "rpdi()", so reading the count, value and average takes three
// transactions. Field 0 is the sample count.
int QVIO_dReadPhotodiodeCount() {
  std::string reply = QVIO_sCommand("rpdi()");
  std::vector<std::string> fields = replyFields(reply);
  if (!QVIO_bAccepted(reply) || fields.empty()) return -1;
  return intField(fields[0]);
}

double QVIO_dReadPhotodiodeValue() {
  std::string reply = QVIO_sCommand("rpdi()");
  std::vector<std::string> fields = replyFields(reply);
  if (!QVIO_bAccepted(reply) || fields.size() < 2) return -1.0;
  // Field 1 is the total, and a negative total reads as 0.
  double total = realField(fields[1]);
  return total < 0 ? 0.0 : total;
}

double QVIO_dReadPhotodiodeAverage() {
  std::string reply = QVIO_sCommand("rpdi()");
  std::vector<std::string> fields = replyFields(reply);
  if (!QVIO_bAccepted(reply) || fields.size() < 2) return -1.0;
  int count = intField(fields[0]);
  // Example: "~4,10" averages 10 / 4 = 2.5. A count below 1 divides by 1, so "~0,3" gives 3.
  double average = realField(fields[1]) / (count < 1 ? 1 : count);
  return average < 0 ? 0.0 : average;
}

// ---- eyepiece wheel and DIO card trigger ----

int QVIO_iReadEyepieceId() { return (QVIO_iReplyValue(QVIO_sCommand("rreg(%d)", kRegEyepiece)) >> 3) & 7; }

// A position field of 0, which a failed read also gives, returns -1; a field of 3 returns 2.
int QVIO_iReadEyepiecePos() { return (QVIO_iReplyValue(QVIO_sCommand("rreg(%d)", kRegEyepiece)) & 7) - 1; }

int QVIO_LinkPciDioTriggers() {
  // Register 55 gets 128, then 41 and 42 get 1 each. The first refusal stops the rest.
  if (result(QVIO_sCommand("wreg(%d,%d)", kRegDioLink, kPciDioSource)) != 0) return -1;
  if (result(QVIO_sCommand("wreg(%d,%d)", kRegDioSpare1, 1)) != 0) return -1;
  return result(QVIO_sCommand("wreg(%d,%d)", kRegDioSpare2, 1));
}

// Only register 55 is cleared; 41 and 42 keep the 1 that the link wrote.
int QVIO_UnlinkPciDioTriggers() { return result(QVIO_sCommand("wreg(%d,%d)", kRegDioLink, 0)); }
