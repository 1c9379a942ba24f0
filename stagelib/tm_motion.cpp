// Exports: motion, position, status, power outputs and the channel loops.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stagelib/tm_library.h"

namespace {

using Test = TmLink::Test;

// Only the power outputs 11..15 take "PWR"; tm_write_power returns -1 for any other channel before
// formatting, with no message and no traffic.
constexpr int kFirstPowerChannel = 11;
constexpr int kLastPowerChannel = 15;
// A channel of -1 selects the loop over every channel in channelLoop and tm_park, and the bare "S"
// in tm_stop.
constexpr int kAllChannels = -1;

// One channel's command of a loop export: 0 "~", 1 refused, -1 failed (message given).
int loopStep(TmLink& link, const char* word, int channel) {
  // A command that does not fit, or a failed exchange, has already printed its message, so -1
  // needs none here; any reply other than "~" counts as a refusal (1).
  if (!link.format("%s,%d", word, channel) || link.exchange() < 0) return -1;
  return link.accepted() ? 0 : 1;
}

// tm_home, tm_reset and tm_unpark. Every channel (-1): channels 1..count in turn (those with
// an EPROM version only when eepromOnly); a refusal ends the loop with -1, a failed
// exchange only makes the result -1. One channel: its command, -1 unless accepted; a
// channel of 0 or below sends nothing.
int channelLoop(const char* word, int channel, bool eepromOnly) {
  TmLink& link = TM_link();
  if (channel == kAllChannels) {
    if (!link.connected()) {
      TM_vCommunicationError();
      return -1;
    }
    int result = 0;
    // Example: with three channels, where channel 2's exchange fails and channels 1 and 3 accept,
    // all three are sent and the result is -1; had channel 2 refused instead, channel 3 would not
    // be asked.
    for (int ch = 1; ch <= link.channelCount(); ++ch) {
      if (eepromOnly && !(link.eprom(ch) > 0)) continue;
      int step = loopStep(link, word, ch);
      if (step > 0) return -1;
      if (step < 0) result = -1;
    }
    return result;
  }
  if (eepromOnly && !link.validChannel(channel)) return -1;
  // Without the EPROM test, 0 and negatives other than -1 return 0 and send nothing; with it,
  // validChannel has already refused them.
  if (channel <= 0) return 0;
  return loopStep(link, word, channel) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int tm_move_absolute(int channel, double position) {
  // %12.3f pads the value to twelve characters with three decimals, so 1.5 on channel 2 goes out
  // as "MA,2,       1.500"; with Test::None an unknown channel is left to the controller to
  // refuse.
  return TM_link().setf(Test::None, channel, "MA,%d,%12.3f", channel, position);
}

int tm_move_relative(int channel, double distance) {
  return TM_link().setf(Test::None, channel, "MR,%d,%12.3f", channel, distance);
}

int tm_write_position(int channel, double position) {
  return TM_link().setf(Test::None, channel, "WP,%d,%f", channel, position);
}

int tm_write_absleft(int channel, double position) {
  return TM_link().setf(Test::Channel, channel, "WAL,%d,%f", channel, position);
}

int tm_write_absright(int channel, double position) {
  return TM_link().setf(Test::Channel, channel, "WAR,%d,%f", channel, position);
}

int tm_enable_limit_switches(int channel, int type) {
  return TM_link().setf(Test::Channel, channel, "WLIME,%d,%d", channel, type);
}

int tm_write_power(int channel, double level) {
  if (channel < kFirstPowerChannel || channel > kLastPowerChannel) return -1;
  return TM_link().setf(Test::None, channel, "PWR,%d,%.4f", channel, level);
}

int tm_enable_shutter_mode(int channel, int count, double time) {
  // Only the product reaches the controller: count 3 and time 0.25 send "SHUTE,ch,0.75".
  return TM_link().setf(Test::None, channel, "SHUTE,%d,%.2f", channel, count * time);
}

int tm_disable_shutter_mode(int channel, int value) {
  return TM_link().setf(Test::None, channel, "SHUTD,%d,%d", channel, value);
}

int tm_home(int channel) { return channelLoop("HOME", channel, false); }

int tm_reset(int channel) { return channelLoop("RES", channel, false); }

int tm_unpark(int channel) { return channelLoop("U", channel, true); }

int tm_park(int channel) {
  TmLink& link = TM_link();
  if (channel != kAllChannels) {
    // A single channel goes through the channel test first; any reply other than "~" gives -1.
    if (!link.validChannel(channel)) return -1;
    return loopStep(link, "P", channel) == 0 ? 0 : -1;
  }
  if (!link.connected()) {
    TM_vCommunicationError();
    return -1;
  }
  // Every channel is asked; one that parks is enough.
  bool any = false;
  // Unlike channelLoop, neither a refusal nor a failed exchange ends this loop, and the && lets
  // "P" reach only channels with a positive EPROM version.
  for (int ch = 1; ch <= link.channelCount(); ++ch)
    if (link.eprom(ch) > 0 && loopStep(link, "P", ch) == 0) any = true;
  return any ? 0 : -1;
}

int tm_stop(int channel) {
  TmLink& link = TM_link();
  if (channel == kAllChannels) return link.setf(Test::None, channel, "S");
  // Out of range or a negative version gives -2 without traffic; a version of exactly 0 still
  // passes, so such a channel is sent "S<n>".
  if (!link.inRange(channel) || link.eprom(channel) < 0) return -2;
  return link.setf(Test::None, channel, "S%d", channel);
}

int tm_read_position(int channel, double* position) {
  return TM_link().queryRealf(Test::None, channel, position, "RP,%d", channel);
}

int tm_get_motor_busy(int channel, int* busy) {
  return TM_link().queryIntf(Test::None, channel, busy, "RBUSY,%d", channel);
}

int tm_read_status(int channel, int* status) {
  TmLink& link = TM_link();
  if (!link.format("RS,%d", channel) || link.exchange() < 0) return -1;
  const char* value;
  int rc = link.parseValue(channel, &value);
  if (rc == -3) fprintf(stderr, "tm_read_status: motor number mismatch (%d / %s).\n", channel, link.reply());
  if (rc != 0) return rc;
  // The whole text must be one hexadecimal word: a garbled status must not pass for bits.
  char* end;
  errno = 0;
  // strtoul also takes leading blanks, a "0x" prefix and a minus sign (wrapping the value), hence
  // the checks below; only blanks, CR and LF may trail the digits.
  unsigned long word = strtoul(value, &end, 16);
  while (*end == ' ' || *end == '\r' || *end == '\n') ++end;
  // Example: "1A3F\r\n" passes as 6719; "12G", an empty value and "-1" give -2, as does anything
  // wider than 32 bits.
  if (end == value || *end || errno == ERANGE || word > 0xFFFFFFFFUL || strchr(value, '-')) {
    fprintf(stderr, "tm_read_status: invalid status word (%s).\n", value);
    return -2;
  }
  // The bit pattern is kept: "FFFFFFFF" arrives as -1 with the usual two's-complement int.
  if (status) *status = static_cast<int>(static_cast<unsigned>(word));
  return 0;
}

int tm_read_absleft(int channel, double* position) {
  return TM_link().queryRealf(Test::Channel, channel, position, "RAL,%d", channel);
}

int tm_read_absright(int channel, double* position) {
  return TM_link().queryRealf(Test::Channel, channel, position, "RAR,%d", channel);
}

int tm_read_tavi_ii_dio(int channel, int* inputs) {
  return TM_link().queryIntf(Test::Channel, channel, inputs, "RDIO,%d", channel);
}

int tm_read_z8_reg(int channel, int reg, int* value) {
  TmLink& link = TM_link();
  if (!link.validChannel(channel) || !link.format("RREG,%d,%d", channel, reg)) return -1;
  // report is false, so a failed exchange returns -1 without the communication message.
  if (link.exchange(false) < 0) return -1;
  // This reply names its channel from its first character on, without "~".
  const char* comma = strchr(link.reply(), ',');
  // Example: channel 4 with reply "4,17" stores 17; a reply starting with "~" reads as channel 0
  // and gives -2.
  if (!comma || TM_iDecimal(link.reply()) != channel) return -2;
  if (value) *value = TM_iDecimal(comma + 1);
  return 0;
}

double tm_get_position(int channel) { return TM_valueOr(tm_read_position, channel, -1.0); }

double tm_get_absleft(int channel) { return TM_valueOr(tm_read_absleft, channel, -1.0); }

double tm_get_absright(int channel) { return TM_valueOr(tm_read_absright, channel, -1.0); }

int tm_get_tavi_ii_dio(int channel) { return TM_valueOr(tm_read_tavi_ii_dio, channel, 0xffff); }

}  // extern "C"
