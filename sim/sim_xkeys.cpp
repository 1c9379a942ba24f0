/*
 * Simulates the X-keys keypad on top of SimUsbDevice. Control requests edit the key and stick
 * bytes held here, and each accepted press, release or stick is followed by sendReport, which lays
 * those bytes into a fresh 20-byte input report at the configured product's offsets and sends it
 * as one IN transfer. A report request skips that state and sends its own bytes. Output reports
 * from the host arrive in onCommand and only update the light, LED and backlight fields that
 * state() prints. The product decides the number of key bytes, the offsets and the stick's centre.
 */
#include "sim/sim_xkeys.h"

#include <cstdio>
#include <cstdlib>

#include "sim/sim_text.h"

namespace {

// Both lengths are matched exactly: report requests need 2 * kReportLength hex digits, and
// onCommand ignores any OUT transfer that is not kOutputLength bytes.
constexpr int kReportLength = 20;
constexpr int kOutputLength = 80;
// The interface GUID does not name a keypad; the base class only wants one.
constexpr UsbGuid kNoGuid{};
// Room for a whole input report in one read of the host.
constexpr int kReaderSize = 64;


// Two upper-case hex digits per byte with no separators; for example, bytes {0x80, 0x00} give
// "8000". b holds two digits and the terminator.
std::string hex(const unsigned char* bytes, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02X", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace

SimXkeys::SimXkeys(std::string name) : SimUsbDevice("xkeys", std::move(name), kNoGuid, kReaderSize) {}

bool SimXkeys::configure(const std::string& key, const std::string& value, std::string& error) {
  if (key == "product") {
    if (value != "0251" && value != "0429") {
      error = "bad product \"" + value + "\" (0251 or 0429)";
      return false;
    }
    product_ = value == "0251" ? 0x0251 : 0x0429;
    // Choosing a product re-centres the stick for that model; the key bytes keep whatever they
    // held.
    stick_.fill(proSe() ? 0x80 : 0);
    return true;
  }
  // The GUID and reader size are fixed by the constructor, so these base-class options are refused
  // here rather than passed on.
  if (key == "guid" || key == "reader") {
    error = "unknown option \"" + key + "\" for xkeys";
    return false;
  }
  return SimUsbDevice::configure(key, value, error);
}

std::string SimXkeys::endpoint() const {
  char name[32];
  snprintf(name, sizeof name, "hid/05F3-%04X-%d", product_, index());
  return name;
}

void SimXkeys::sendReport() {
  unsigned char r[kReportLength] = {};
  // Every byte not written below, byte 0 included, stays 0. Only the first keyBytes() entries of
  // keys_ are copied.
  const int stickAt = proSe() ? 1 : 7;
  const int keysAt = proSe() ? 4 : 3;
  for (int i = 0; i < 3; ++i) r[stickAt + i] = stick_[static_cast<size_t>(i)];
  for (int i = 0; i < keyBytes(); ++i) r[keysAt + i] = keys_[static_cast<size_t>(i)];
  ++reports_;
  sendText(std::string(reinterpret_cast<const char*>(r), sizeof r));
}

bool SimXkeys::control(const std::string& verb, const std::string& args, SimReply& reply) {
  std::vector<std::string> w = SIM_Words(args);
  int byte = 0, bit = 0;
  // Accepts exactly two words: a byte from 0 to keyBytes() - 1 (0-8 on the Pro SE, 0-3 on the
  // XK-12) and a bit from 0 to 7, both stored in byte and bit.
  auto keyAddress = [&] {
    return w.size() == 2 && SIM_bParseInt(w[0], 0, keyBytes() - 1, &byte) && SIM_bParseInt(w[1], 0, 7, &bit);
  };
  if (verb == "press") {
    if (!keyAddress()) {
      reply.error = "press needs a key-state byte (0-" + std::to_string(keyBytes() - 1) + ") and a bit (0-7)";
      // Returning true with reply.error set marks the verb as known, so the client sees this
      // message rather than "unknown request".
      return true;
    }
    keys_[static_cast<size_t>(byte)] = static_cast<unsigned char>(keys_[static_cast<size_t>(byte)] | (1u << bit));
  } else if (verb == "release") {
    if (w.empty()) {
      keys_.fill(0);
    } else if (keyAddress()) {
      keys_[static_cast<size_t>(byte)] = static_cast<unsigned char>(keys_[static_cast<size_t>(byte)] & ~(1u << bit));
    } else {
      reply.error = "release takes a key-state byte and a bit, or nothing";
      return true;
    }
  } else if (verb == "stick") {
    int v[3];
    if (w.size() != 3 || !SIM_bParseInt(w[0], 0, 255, &v[0]) || !SIM_bParseInt(w[1], 0, 255, &v[1]) ||
        !SIM_bParseInt(w[2], 0, 255, &v[2])) {
      reply.error = "stick needs three bytes (0-255)";
      return true;
    }
    for (int i = 0; i < 3; ++i) stick_[static_cast<size_t>(i)] = static_cast<unsigned char>(v[i]);
  } else if (verb == "report") {
    std::string bytes;
    int b = 0;
    bool ok = w.size() == 1 && w[0].size() == 2 * kReportLength;
    for (size_t i = 0; ok && i < w[0].size(); i += 2) {
      // Each digit pair is read in base 16, for example "FF" becomes 0xFF. The loop stops at the
      // first bad pair, and bytes is then thrown away.
      ok = SIM_bParseInt(w[0].substr(i, 2), 0, 255, &b, 16);
      bytes += static_cast<char>(b);
    }
    if (!ok) {
      reply.error = "report needs 40 hex digits";
      return true;
    }
    // This report counts towards reports= but leaves keys_ and stick_ untouched.
    ++reports_;
    sendText(bytes);
    return true;
  } else {
    return SimUsbDevice::control(verb, args, reply);
  }
  // Every accepted press, release or stick sends a report, even when it changes nothing.
  sendReport();
  return true;
}

void SimXkeys::onCommand(const std::string& report) {
  if (report.size() != kOutputLength) return;
  auto byte = [&report](size_t i) { return static_cast<unsigned char>(report[i]); };
  if (proSe()) {
    // On the Pro SE, byte 8 is stored whatever the other bytes hold.
    light_ = byte(8);
  } else if (byte(1) == 0xB3 && (byte(2) == 6 || byte(2) == 7)) {
    // Subtracting 6 maps LED 6 to led_[0] and LED 7 to led_[1].
    led_[byte(2) - 6] = byte(3);
  } else if (byte(1) == 0xB8) {
    backlight_ = !backlight_;
  }
}

std::string SimXkeys::state() const {
  std::string s = SimUsbDevice::state() + " product=" + (proSe() ? "0251" : "0429") +
                  " keys=" + hex(keys_.data(), static_cast<size_t>(keyBytes())) + " stick=" + hex(stick_.data(), 3);
  char lights[64];
  if (proSe()) snprintf(lights, sizeof lights, " light=%02X", light_);
  else snprintf(lights, sizeof lights, " led1=%d led2=%d backlight=%d", led_[0], led_[1], backlight_ ? 1 : 0);
  return s + lights + " reports=" + std::to_string(reports_);
}
