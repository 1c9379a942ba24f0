// Exports: ramps, currents, microsteps, motor steps, encoders, back porch, LMC, lock, gain
// and units.
#include <cstdio>

#include "stagelib/tm_library.h"

namespace {

using Test = TmLink::Test;

// The int forms of the currents: 0..255 of the controller's 2.46 A.
constexpr double kFullCurrent = 2.46;
constexpr double kCurrentSteps = 255;
// What the measurement of the encoder counts reports while it runs, and how the library
// passes that on.
constexpr int kMeasuring = -1;
// A running measurement reports -1, which tm__read_encoder_counts_nowait passes on as 0xffff
// (65535); any other value goes through unchanged.
constexpr int kNotMeasured = 0xffff;

// Example: 128 gives 128 * 2.46 / 255, about 1.2348 A.
double amperes(int value) { return value * kFullCurrent / kCurrentSteps; }

// Adds 0.49 before truncating toward zero, so 1.2348 A gives 128.49 and then 128, while an exact
// half such as 127.5 goes down to 127.
int currentValue(double amperes) { return TM_iTruncate(amperes * kCurrentSteps / kFullCurrent + 0.49); }

int readCurrent(const char* word, int channel, int* value) {
  double a;
  // The controller reports currents in amperes, so the int form is derived here; with a NULL value
  // the query still runs and its code is returned.
  int rc = TM_link().queryRealf(Test::Channel, channel, &a, "%s,%d", word, channel);
  if (rc == 0 && value) *value = currentValue(a);
  return rc;
}

const char* onOff(int on) { return on ? "ON" : "OFF"; }

}  // namespace

extern "C" {

int tm_write_accel(int channel, int index, double value) {
  // The index becomes part of the command word before the channel: index 1, channel 2 and 5.0 send
  // "WA1,2,5.000000".
  return TM_link().setf(Test::Channel, channel, "WA%d,%d,%f", index, channel, value);
}

int tm_write_vel(int channel, int index, double value) {
  return TM_link().setf(Test::Channel, channel, "WV%d,%d,%f", index, channel, value);
}

int tm_write_bvel(int channel, double value) {
  return TM_link().setf(Test::Channel, channel, "WB,%d,%f", channel, value);
}

int tm_write_stepping_current2(int channel, double amperes) {
  return TM_link().setf(Test::Channel, channel, "WSCUR,%d,%f", channel, amperes);
}

// The int form is sent as amperes with six decimals by %f, so 255 goes out as 2.460000.
int tm_write_stepping_current(int channel, int value) { return tm_write_stepping_current2(channel, amperes(value)); }

int tm_write_holding_current2(int channel, double amperes) {
  // Unlike the stepping current this has no channel test, so an unknown channel reaches the
  // controller.
  return TM_link().setf(Test::None, channel, "WHCUR,%d,%f", channel, amperes);
}

int tm_write_holding_current(int channel, int value) { return tm_write_holding_current2(channel, amperes(value)); }

int tm_write_microsteps(int channel, int microsteps) {
  TmLink& link = TM_link();
  if (!link.validChannel(channel)) return -1;
  // Only these four values are sent; any other returns -2 with a message and no traffic, after the
  // channel test has passed.
  if (microsteps != 25 && microsteps != 50 && microsteps != 125 && microsteps != 250) {
    fprintf(stderr, "tm_write_microsteps: invalid number of microsteps (%d/%d)\n", channel, microsteps);
    return -2;
  }
  // Test::None because the channel was already tested above.
  return link.setf(Test::None, channel, "WUSTP,%d,%d", channel, microsteps);
}

int tm_write_motor_steps(int channel, int steps) {
  return TM_link().setf(Test::Channel, channel, "WSTP,%d,%d", channel, steps);
}

int tm_write_encoder_counts(int channel, int counts) {
  return TM_link().setf(Test::Channel, channel, "WENCC,%d,%d", channel, counts);
}

int tm_enable_encoder(int channel, int on) {
  // onOff sends "ON" for any nonzero on and "OFF" for 0.
  return TM_link().setf(Test::Channel, channel, "WENCE,%d,%s", channel, onOff(on));
}

int tm_reset_encoder(int channel) { return TM_link().setf(Test::Channel, channel, "RSTENC,%d", channel); }

int tm__determine_encoder_counts_nowait(int channel) {
  return TM_link().setf(Test::Channel, channel, "DENCCN,%d", channel);
}

int tm_enable_backporch(int channel, int on) {
  return TM_link().setf(Test::Channel, channel, "WBPE,%d,%s", channel, onOff(on));
}

int tm_enable_ext_backporch(int channel, int on) {
  return TM_link().setf(Test::Channel, channel, "WEBPE,%d,%s", channel, onOff(on));
}

int tm_write_ext_backporch(int channel, int distance) {
  return TM_link().setf(Test::Channel, channel, "WEBP,%d,%d", channel, distance);
}

int tm_write_lmc(int channel, int value) { return TM_link().setf(Test::Channel, channel, "WLM,%d,%d", channel, value); }

int tm_write_lock(int channel, int value) { return TM_link().setf(Test::Channel, channel, "WLT,%d,%d", channel, value); }

int tm_write_system_gain(int channel, double gain) {
  return TM_link().setf(Test::Channel, channel, "WGAIN,%d,%f", channel, gain);
}

int tm_write_units(int channel, const char* units) {
  TmLink& link = TM_link();
  // TM_bPlainText checks the units text against the command size before anything is formatted; a
  // refusal returns -1.
  if (!link.validChannel(channel) || !TM_bPlainText("tm_write_units", units, TmLink::kCommandSize)) return -1;
  return link.setf(Test::None, channel, "WU,%d,%s", channel, units);
}

int tm_read_accel(int channel, int index, double* value) {
  return TM_link().queryRealf(Test::Channel, channel, value, "RA%d,%d", index, channel);
}

int tm_read_vel(int channel, int index, double* value) {
  return TM_link().queryRealf(Test::Channel, channel, value, "RV%d,%d", index, channel);
}

int tm_read_bvel(int channel, double* value) {
  return TM_link().queryRealf(Test::Channel, channel, value, "RB,%d", channel);
}

int tm_read_stepping_current(int channel, int* value) { return readCurrent("RSCUR", channel, value); }

int tm_read_holding_current(int channel, int* value) { return readCurrent("RHCUR", channel, value); }

int tm_read_microsteps(int channel, int* microsteps) {
  return TM_link().queryIntf(Test::Channel, channel, microsteps, "RUSTP,%d", channel);
}

int tm_read_motor_steps(int channel, int* steps) {
  return TM_link().queryIntf(Test::Channel, channel, steps, "RSTP,%d", channel);
}

int tm_read_encoder_counts(int channel, int* counts) {
  return TM_link().queryIntf(Test::Channel, channel, counts, "RENCC,%d", channel);
}

int tm__read_encoder_counts_nowait(int channel, int* counts) {
  int value;
  int rc = TM_link().queryIntf(Test::Channel, channel, &value, "RENCCN,%d", channel);
  // Example: a value of -1 stores 65535 and 40 stores 40; on a nonzero code counts is left as it
  // was.
  if (rc == 0 && counts) *counts = value == kMeasuring ? kNotMeasured : value;
  return rc;
}

int tm_determine_encoder_counts(int channel, int* counts) {
  // Zeroed first, so a caller sees 0 rather than an old value when the query stores nothing.
  if (counts) *counts = 0;
  return TM_link().queryIntf(Test::Channel, channel, counts, "DENCC,%d", channel);
}

int tm_determine_motor_steps(int channel, int* steps) {
  return TM_link().queryIntf(Test::Channel, channel, steps, "DSTP,%d", channel);
}

int tm_read_lmc(int channel, int* value) {
  return TM_link().queryIntf(Test::Channel, channel, value, "RLM,%d", channel);
}

int tm_read_units(int channel, char units[10]) {
  TmLink& link = TM_link();
  if (!link.validChannel(channel)) return -1;
  // The command is only formatted here; queryText exchanges it and cuts the text to kUnitsSize - 1
  // = 9 characters.
  if (!link.format("RU,%d", channel)) return -1;
  return link.queryText(channel, units, TmLink::kUnitsSize);
}

int tm_get_microsteps(int channel) { return TM_valueOr(tm_read_microsteps, channel, -1); }

int tm_get_motor_steps(int channel) { return TM_valueOr(tm_read_motor_steps, channel, -1); }

// 0xffff is the fallback TM_valueOr gets for encoder counts, and -1 for microsteps and motor
// steps.
int tm_get_encoder_counts(int channel) { return TM_valueOr(tm_read_encoder_counts, channel, 0xffff); }

}  // extern "C"

char* tm_get_units(int channel) {
  TmLink& link = TM_link();
  // The result points into the link's own units buffer, so each call reuses the same storage;
  // nullptr on any failure.
  return tm_read_units(channel, link.units()) == 0 ? link.units() : nullptr;
}
