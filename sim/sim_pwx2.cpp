/*
 * Simulates the USB laser module. answer checks one CR-ended transfer, splits it on commas and
 * passes the word and its fields to run, which updates the per-channel supply, emission request
 * and power, the shutter, enable and trigger masks, and the latched interlock flag. onCommand
 * sends the resulting text back. Emission is never stored: status works it out on each read by
 * comparing clock_ against the time wlee asked for it, so a clock set through setClock controls
 * it. configure takes startup options, control takes test requests that bend the interlock and
 * emission, and state reports everything, deferring unknown keys and verbs to SimUsbDevice.
 */
#include "sim/sim_pwx2.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/sim_text.h"

namespace {

// wte takes a trigger mask in 0..15, so its limit is kTriggerInputs - 1.
constexpr int kTriggerInputs = 16;
constexpr int kInputTriggersOn = 240;

// A whole decimal integer and nothing else.
bool toInt(const std::string& text, long* out) {
  if (text.empty()) return false;
  char* end;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // A trailing non-digit leaves end pointing at it, so "12a" fails, and an out-of-range value
  // fails on ERANGE rather than being clamped.
  if (*end || errno == ERANGE) return false;
  *out = v;
  return true;
}

// A finite decimal number and nothing else.
bool toReal(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end;
  double v = strtod(text.c_str(), &end);
  // strtod parses infinities and NaN, so they are rejected here, which makes delay=inf or
  // "wlep,1,nan" fail.
  if (*end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

std::string real(double v) {
  char text[64];
  // Two decimals, so a power of 12.5 mW prints as 12.50 in state and channel output.
  snprintf(text, sizeof text, "%.2f", v);
  return text;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::string kOk = "~";
const std::string kRefused = "!";

}  // namespace

SimPwx2::SimPwx2(std::string name)
    : SimUsbDevice("pwx2", std::move(name), USBCTL_GUID_PWX2, 64), clock_(steadySeconds) {}

// ---- commands ----

std::string SimPwx2::answer(const std::string& command) {
  // A bare "\r" has no word and is refused, as is any transfer without a final CR.
  if (command.size() < 2 || command.back() != '\r') return kRefused;
  std::string body = command.substr(0, command.size() - 1);
  // A blank, CR, LF or NUL left in the body refuses the command, so "wlps, 1,1" and two commands
  // in one transfer both get "!".
  if (body.find_first_of(std::string("\r\n\0 ", 4)) != std::string::npos) return kRefused;
  // The first field is the word and the rest are its arguments: "wlep,2,15.5" gives word "wlep"
  // and args {"2","15.5"}.
  std::vector<std::string> fields = SIM_SplitFields(body, ',');
  std::string word = fields[0];
  fields.erase(fields.begin());
  std::string reply = run(word, fields);
  // A word of the module refused for its arguments: a channel, mask or power it cannot take.
  static const char* const kWords[] = {"sysinf", "wt", "wte", "wss", "wse", "rse", "ris",
                                       "cis",    "rls", "wlps", "wlee", "wlep"};
  // Only refusals of the module's own words count as wire violations; unknown text just gets "!".
  if (reply == kRefused)
    for (const char* w : kWords)
      if (word == w) wireViolation(body, "an argument beyond the module's range");
  return reply;
}

SimPwx2::Channel* SimPwx2::channel(const std::string& text) {
  long c;
  // Channels above channels_ are rejected even though lasers_ always holds kMaxChannels entries,
  // so with channels=2 the text "3" gives nullptr.
  if (!toInt(text, &c) || c < 1 || c > channels_) return nullptr;
  return &lasers_[static_cast<size_t>(c - 1)];
}

std::string SimPwx2::run(const std::string& word, const std::vector<std::string>& args) {
  const size_t argc = args.size();
  long n = 0;
  // One bit per configured channel: 4 channels give 15 and 2 give 3, and wss and wse accept any
  // mask from 0 up to this.
  const long channelMask = (1L << channels_) - 1;
  auto mask = [&](long limit, int* into) {
    if (argc != 1 || !toInt(args[0], &n) || n < 0 || n > limit) return kRefused;
    *into = static_cast<int>(n);
    return kOk;
  };
  if (word == "sysinf") return argc == 1 && args[0] == "1" ? "~" + firmware_ : kRefused;
  if (word == "wt") {
    if (argc != 1 || !toInt(args[0], &n) || (n != 0 && n != kInputTriggersOn)) return kRefused;
    inputs_ = static_cast<int>(n);
    return kOk;
  }
  if (word == "wte") return mask(kTriggerInputs - 1, &triggers_);
  if (word == "wss") return mask(channelMask, &shutters_);
  if (word == "wse") return mask(channelMask, &enabled_);
  if (word == "rse") return argc == 0 ? "~" + std::to_string(enabled_) : kRefused;
  if (word == "ris") return argc == 0 ? "~" + std::to_string(interlockStatus()) : kRefused;
  if (word == "cis") {
    if (argc != 0) return kRefused;
    latched_ = false;
    return kOk;
  }
  if (word == "rls") {
    Channel* c = argc == 1 ? channel(args[0]) : nullptr;
    if (!c) return kRefused;
    // The channel's 1-based number is recovered from its address in lasers_.
    return "~" + std::to_string(status(static_cast<int>(c - lasers_.data()) + 1));
  }
  if (word != "wlps" && word != "wlee" && word != "wlep") return kRefused;
  Channel* c = argc == 2 ? channel(args[0]) : nullptr;
  if (!c) return kRefused;
  if (word == "wlep") {
    double mw;
    // maxPower_ stays HUGE_VAL unless maxpower= set it, so by default any finite non-negative
    // power passes.
    if (!toReal(args[1], &mw) || mw < 0 || mw > maxPower_) return kRefused;
    c->power = mw;
    return kOk;
  }
  if (!toInt(args[1], &n) || (n != 0 && n != 1)) return kRefused;
  if (word == "wlps") {
    c->supply = n == 1;
    // Switching the supply off also drops the emission request, so after turning it on again bit 1
    // needs a fresh "wlee,c,1".
    if (!c->supply) c->emissionAsked = false;
  } else if (n == 0) {
    c->emissionAsked = false;
  } else if (!c->emissionAsked) {
    c->emissionAsked = true;
    c->askedAt = clock_();
  }
  return kOk;
}

int SimPwx2::status(int c) const {
  const Channel& l = lasers_[static_cast<size_t>(c - 1)];
  // With delay 0.3 and askedAt 10.0, a read at 10.2 gives status 1 and a read at 10.3 gives 3,
  // while never keeps bit 1 off.
  bool emitting = l.supply && l.emissionAsked && !l.never && clock_() - l.askedAt >= delay_;
  return (l.supply ? 1 : 0) | (emitting ? 2 : 0);
}

// ---- configuration and requests ----

bool SimPwx2::configure(const std::string& key, const std::string& value, std::string& error) {
  if (key == "channels") {
    long n;
    // lasers_ has kMaxChannels slots, so channel counts above 4 are refused here.
    if (!toInt(value, &n) || n < 1 || n > kMaxChannels) {
      error = "bad channels \"" + value + "\" (1..4)";
      return false;
    }
    channels_ = static_cast<int>(n);
    return true;
  }
  if (key == "delay") {
    double s;
    if (!toReal(value, &s) || s < 0) {
      error = "bad delay \"" + value + "\"";
      return false;
    }
    delay_ = s;
    return true;
  }
  if (key == "maxpower") {
    double mw;
    if (!toReal(value, &mw) || mw < 0) {
      error = "bad maxpower \"" + value + "\"";
      return false;
    }
    maxPower_ = mw;
    return true;
  }
  if (key == "firmware") {
    std::string text;
    if (!SIM_bUnescape(value, text) || text.size() > kMaxFirmware) {
      error = "bad firmware \"" + value + "\" (at most 63 bytes)";
      return false;
    }
    firmware_ = text;
    return true;
  }
  return SimUsbDevice::configure(key, value, error);
}

bool SimPwx2::control(const std::string& verb, const std::string& args, SimReply& reply) {
  std::vector<std::string> a = SIM_Words(args);
  // A bad request still counts as handled: the usage text goes into reply.error and true is
  // returned.
  auto fail = [&](const std::string& usage) {
    reply.error = "usage: " + name() + "." + verb + " " + usage;
    return true;
  };
  if (verb == "interlock") {
    if (a.size() != 1 || (a[0] != "ready" && a[0] != "open")) return fail("ready|open");
    ready_ = a[0] == "ready";
  } else if (verb == "delay") {
    double seconds;
    if (a.size() != 1 || !toReal(a[0], &seconds) || seconds < 0) return fail("S");
    delay_ = seconds;
  } else if (verb == "latch") {
    latched_ = true;
  } else if (verb == "emission") {
    Channel* c = a.size() == 2 ? channel(a[0]) : nullptr;
    if (!c || (a[1] != "never" && a[1] != "normal")) return fail("C never|normal");
    c->never = a[1] == "never";
  } else if (verb == "channel") {
    Channel* c = a.size() == 1 ? channel(a[0]) : nullptr;
    if (!c) return fail("C");
    int s = status(static_cast<int>(c - lasers_.data()) + 1);
    reply.lines.push_back("supply=" + std::to_string(s & 1) + " emission=" + std::to_string((s >> 1) & 1) +
                          " power=" + real(c->power));
  } else if (verb == "clear") {
    // Resets the faults this class adds, then lets SimUsbDevice clear its own state.
    ready_ = true;
    latched_ = false;
    for (Channel& c : lasers_) c.never = false;
    return SimUsbDevice::control(verb, args, reply);
  } else {
    return SimUsbDevice::control(verb, args, reply);
  }
  return true;
}

std::string SimPwx2::perChannel(const std::function<std::string(const Channel&)>& value) const {
  std::string s;
  for (int c = 0; c < channels_; ++c) s += (c ? "," : "") + value(lasers_[static_cast<size_t>(c)]);
  return s;
}

std::string SimPwx2::state() const {
  int c = 0;
  // perChannel passes only the Channel, so the counter c rebuilds the 1-based number that status
  // needs; this depends on perChannel visiting channels in order from 0.
  std::string emission = perChannel([&](const Channel&) { return std::to_string((status(++c) >> 1) & 1); });
  return SimUsbDevice::state() + " channels=" + std::to_string(channels_) + " shutters=" + std::to_string(shutters_) +
         " enabled=" + std::to_string(enabled_) + " triggers=" + std::to_string(triggers_) +
         " inputs=" + std::to_string(inputs_) + " interlock=" + std::to_string(interlockStatus()) +
         " supply=" + perChannel([](const Channel& l) { return std::to_string(l.supply ? 1 : 0); }) +
         " emission=" + emission + " power=" + perChannel([](const Channel& l) { return real(l.power); });
}
