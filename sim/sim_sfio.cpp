/*
 * Focus-tracking board model on top of the USB transport. Options and requests set a fixed Z, a
 * gain, a sweep table and an optional measured-speed answer. onCommand passes each command to the
 * shared SfioBoardModel together with the current Z and the board memory_, then sends back words
 * or text. The Z is either the fixed z_ or, when follow= names a tm32 device, that device's
 * counted position on one channel times zGain_, read afresh at every command.
 */
#include "sim/sim_sfio.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/sim_tm32.h"

namespace {

// A whole finite decimal real.
bool toReal(const std::string& text, double* out) {
  char* end;
  double v = strtod(text.c_str(), &end);
  // The whole text must be consumed, so "1.5x", "" and infinities are refused; *out is untouched
  // on failure.
  if (text.empty() || *end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool toInt(const std::string& text, int* out) {
  char* end;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // strtol accepts leading blanks but not trailing ones. The range check keeps the value within
  // int.
  if (text.empty() || *end || errno == ERANGE || v < -2147483647L || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

std::string number(double v) {
  char text[64];
  // %g keeps six significant digits, so 12.3456789 prints as 12.3457.
  snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

SimSfio::SimSfio(std::string name) : SimUsbDevice("sfio", std::move(name), USBCTL_GUID_SFIO, 512), model_("") {}

bool SimSfio::configure(const std::string& key, const std::string& value, std::string& error) {
  bool ok = true;
  if (key == "z") {
    ok = toReal(value, &z_);
  } else if (key == "zgain") {
    ok = toReal(value, &zGain_);
  } else if (key == "follow") {
    size_t colon = value.find(':');
    // The form is NAME:CH with a non-empty NAME and CH within 1..SimTm32::kChannels; for example,
    // "stage:3" follows channel 3 of the device named stage.
    ok = colon != std::string::npos && colon > 0 && toInt(value.substr(colon + 1), &followChannel_) &&
         followChannel_ >= 1 && followChannel_ <= SimTm32::kChannels;
    // follow_ changes only on success, so a bad option keeps the device name already set.
    if (ok) follow_ = value.substr(0, colon);
  } else if (key == "sweep") {
    // Whatever SfioBoardModel makes of the file, this option always reports success.
    model_ = SfioBoardModel(value);
  } else if (key == "gbrv") {
    ok = toInt(value, &measuredSpeed_);
    // Any gbrv value that parses turns the answer on; one that does not parse turns it off.
    reportsSpeed_ = ok;
  } else {
    return SimUsbDevice::configure(key, value, error);
  }
  if (!ok) error = "bad " + key + " \"" + value + "\"";
  return ok;
}

bool SimSfio::control(const std::string& verb, const std::string& args, SimReply& reply) {
  if (verb == "z") {
    if (!toReal(args, &z_)) reply.error = "z needs a number";
  } else if (verb == "gbrv") {
    if (args == "off") reportsSpeed_ = false;
    else if (toInt(args, &measuredSpeed_)) reportsSpeed_ = true;
    else reply.error = "gbrv needs a speed or off";
  } else {
    return SimUsbDevice::control(verb, args, reply);
  }
  return true;
}

double SimSfio::z() const {
  // The peer is looked up on every call. While it is missing, or is not a SimTm32, the fixed z_ is
  // used.
  if (!follow_.empty())
    if (auto* stage = dynamic_cast<SimTm32*>(peer(follow_))) return stage->countedPosition(followChannel_) * zGain_;
  return z_;
}

std::string SimSfio::state() const {
  return SimUsbDevice::state() + " z=" + number(z()) + " speed=" + std::to_string(memory_.boardValue) +
         " adc=" + std::to_string(memory_.adcCounter);
}

void SimSfio::onCommand(const std::string& command) {
  // Case-insensitive prefix match, taken before the board model, so GBRV reaches the model only
  // while reportsSpeed_ is off.
  if (reportsSpeed_ && strncasecmp(command.c_str(), "gbrv", 4) == 0) {
    sendText("~" + std::to_string(measuredSpeed_));
    return;
  }
  // The speed command "SBV,1,N" CR: N a whole number the board's value holds.
  if (strncasecmp(command.c_str(), "sbv", 3) == 0) {
    // Skips the six characters "SBV,1,". "SBV,1,250\r" leaves "250", while a shorter command
    // leaves an empty value, which counts as a violation.
    std::string value = command.substr(command.size() > 6 ? 6 : command.size());
    if (!value.empty() && value.back() == '\r') value.pop_back();
    int v;
    // The violation is only recorded; the command still goes on to the board model.
    if (!toInt(value, &v)) wireViolation(command, "a speed that is no whole number within the board's value");
  }
  std::vector<char> reply;
  std::vector<uint16_t> words;
  model_.transfer(command.c_str(), z(), memory_, reply, words);
  // A word answer wins; otherwise the reply bytes go out as text, even when there are none.
  if (!words.empty()) sendWords(words);
  else sendText(std::string_view(reply.data(), reply.size()));
}
