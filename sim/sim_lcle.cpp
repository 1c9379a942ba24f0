/*
 * Cuts the serial byte stream into frames by the length that each first byte implies, and passes
 * each frame or stray byte through dispatch. onCommand applies well-formed frames to the remote
 * flag, the channel mask and the per-channel levels that state() reports.
 */
#include "sim/sim_lcle.h"

#include <cstdio>

namespace {

constexpr unsigned char kEnd = 0x50;

// A frame's length by its first byte; 0 for a byte that starts none.
size_t frameLength(unsigned char first) {
  switch (first) {
    case 0x57: return 4;
    case 0x4F: return 3;
    case 0x53: return 7;
    default: return 0;
  }
}

bool wellFormed(const std::string& frame) {
  return !frame.empty() && frameLength(static_cast<unsigned char>(frame[0])) == frame.size() &&
         static_cast<unsigned char>(frame.back()) == kEnd;
}

std::string hex(unsigned value) {
  char text[8];
  // Masked to one byte, so the text is always two hex digits.
  snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

}  // namespace

SimLcle::SimLcle(std::string name) : SimSerialDevice("lcle", std::move(name), 1, "") {}

void SimLcle::onBytes(std::string_view bytes) {
  pending_.append(bytes);
  while (!pending_.empty()) {
    size_t length = frameLength(static_cast<unsigned char>(pending_[0]));
    // A byte that starts no frame is cut alone, so parsing resumes at the next byte. An incomplete
    // frame waits in pending_ for more bytes.
    if (length == 0) length = 1;
    else if (pending_.size() < length) return;
    std::string piece = pending_.substr(0, length);
    pending_.erase(0, length);
    if (!wellFormed(piece)) {
      ++garbage_;
      // Bad pieces are reported and counted but still dispatched, so they reach the transcript;
      // onCommand ignores them.
      wireViolation(piece, "bytes that are no frame");
    }
    dispatch(piece);
  }
}

void SimLcle::onCommand(const std::string& frame) {
  if (!wellFormed(frame)) return;
  auto byte = [&frame](size_t i) { return static_cast<unsigned char>(frame[i]); };
  switch (byte(0)) {
    case 0x57:
      if (byte(1) == 0x02) {
        remoteStep_ = byte(2);
      } else if (byte(1) == 0x03) {
        // Only the matching pair takes effect: 57 02 FF 50, then 57 03 AB 50, sets remote. Any 57
        // 03 frame resets the pending step.
        if (remoteStep_ == 0xFF && byte(2) == 0xAB) remote_ = true;
        if (remoteStep_ == 0x55 && byte(2) == 0x55) remote_ = false;
        remoteStep_ = 0;
      }
      break;
    case 0x4F: mask_ = byte(1); break;
    case 0x53:
      // With hi 0x12 and lo 0x34, the value is (0x02 << 4) | 0x03 = 0x23.
      if (byte(2) == 0x03) setLevel(byte(1), byte(3), (byte(4) & 0x0Fu) << 4 | byte(5) >> 4);
      break;
    default: break;
  }
}

void SimLcle::setLevel(unsigned group, unsigned select, unsigned value) {
  if (group == 0x18) {
    // Group 18's select bits run from high to low: 08 selects channel 0 and 01 selects channel 3.
    for (int c = 0; c < 4; ++c)
      if (select & (0x08u >> c)) level_[static_cast<size_t>(c)] = value;
  } else if (group == 0x1A) {
    // Select 03 sets all three channels, although its bit for channel 6 is clear.
    for (int c = 4; c < kChannels; ++c)
      if (select == 0x03 || (select & (0x01u << (c - 4)))) level_[static_cast<size_t>(c)] = value;
  }
}

std::string SimLcle::state() const {
  std::string on;
  std::string level;
  for (int c = 0; c < kChannels; ++c) {
    // A channel is on while its mask bit is clear, so the default mask 0x7F leaves on= empty.
    if (!(mask_ & (1u << c))) on += (on.empty() ? "" : ",") + std::to_string(c);
    level += (c ? "," : "") + hex(level_[static_cast<size_t>(c)]);
  }
  return SimSerialDevice::state() + " remote=" + (remote_ ? "1" : "0") + " mask=" + hex(mask_) + " on=" + on +
         " level=" + level + " garbage=" + std::to_string(garbage_);
}
