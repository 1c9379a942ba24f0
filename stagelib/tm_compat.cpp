// Exports answered without the controller: fixed values, and entry points that only say that
// they are not implemented.
#include <cstdio>

#include "stagelib/tm_library.h"

namespace {

// Returned by all three ramp getters below whatever their arguments; none of them sends anything.
constexpr double kNoRamp = 999999999.0;

// "<name>: function not implemented (<channel>).\n" on standard error; returns result.
int notImplemented(const char* name, int channel, int result) {
  // The channel is only printed; result passes straight through so each caller can return this
  // call directly, and the value it picks is what the export answers.
  fprintf(stderr, "%s: function not implemented (%d).\n", name, channel);
  return result;
}

// "<what>() is an unsupported function in RS232 based Tavimor (<value>).\n": the count
// printed.
int unsupported(const char* what, int value) {
  // Only setstrobes returns this count; the other callers print and then return 1.
  return fprintf(stderr, "%s() is an unsupported function in RS232 based Tavimor (%d).\n", what, value);
}

// What a caller's int holds, for the messages that show it.
int shown(const int* p) { return p ? *p : 0; }
// A null pointer prints as 0 instead of being read; the value is only shown, never written.
double shown(const double* p) { return p ? *p : 0.0; }

}  // namespace

extern "C" {

double tm_get_accel(void) { return kNoRamp; }

double tm_get_bvel(void) { return kNoRamp; }

double tm_get_vel(int channel, int index) {
  fprintf(stderr, "tm_get_vel: function not implemented (%d, %d).\n", channel, index);
  return kNoRamp;
}

int tm_enable_motor_current(void) { return 0; }

void tm_clear_emergency(int) {}

// The caller's int gets 1 yet the call answers -1, so a caller that trusts only the result treats
// the value as unread; the channel is never looked at.
int tm_read_backporch_enabled(int, int* enabled) {
  if (enabled) *enabled = 1;
  return -1;
}

// Answers -1 itself, without calling tm_read_backporch_enabled or touching the controller.
int tm_get_backporch_enabled(int) { return -1; }

int tm_read_ext_backporch(int, int* distance) {
  if (distance) *distance = 0;
  return -1;
}

int tm_get_ext_backporch(int) { return -1; }

int tm_read_ext_backporch_enabled(int, int* enabled) {
  if (enabled) {
    fputs("tm_read_ext_backporch_enabled is not implemented.\n", stderr);
    *enabled = 1;
  }
  return -1;
}

// Returns the read export's result, -1, never the enabled value, which stays in a local and is
// dropped; the message is printed because the pointer is not null.
int tm_get_ext_backporch_enabled(int channel) {
  int enabled;
  return tm_read_ext_backporch_enabled(channel, &enabled);
}

int tm_read_encoder_enabled(int channel, int* enabled) {
  // A null pointer skips the message; either way the answer is -1.
  return enabled ? notImplemented("tm_read_encoder_enabled", channel, -1) : -1;
}

int tm_get_encoder_enabled(int channel) {
  int enabled;
  return tm_read_encoder_enabled(channel, &enabled);
}

int tm_read_joysticks(int, int* joysticks) {
  if (joysticks) *joysticks = 0;
  return -1;
}

// Answers 0xffff for every channel, while the read form stores 0 and answers -1.
int tm_get_joysticks(int) { return 0xffff; }

int tm_read_motor_current_enabled(int, int* enabled) {
  if (enabled) *enabled = 1;
  return -1;
}

int tm_get_motor_current_enabled(int) { return -1; }

int tm_read_limit_switches_enabled(int channel, int* enabled) {
  // Prints the caller's current value, stores nothing and still answers 0, the accepted code.
  fprintf(stderr, "tm_read_limit_switched_enabled: function not implemented (%d, %d).\n", channel, shown(enabled));
  return 0;
}

int tm_get_limit_switches_enabled(int channel) { return notImplemented("tm_get_limit_switches", channel, 0); }

int tm_read_lock(int channel, int* lock) {
  fprintf(stderr, "tm_read_lock: function not implemented (%d, %d).\n", channel, shown(lock));
  return 0;
}

int tm_get_lock(int channel) { return notImplemented("tm_get_lock", channel, 9999); }

int tm_get_lmc(int channel) { return notImplemented("tm_get_lmc", channel, 99); }

int tm_get_holding_current(int channel) { return notImplemented("tm_get_holding_current", channel, 0); }

int tm_get_stepping_current(int channel) { return notImplemented("tm_get_stepping_current", channel, -1); }

int tm_get_status(int channel) { return notImplemented("tm_get_status", channel, 0); }

int tm_get_motor_address(int channel) { return notImplemented("tm_get_motor_address", channel, -1); }

int tm_initialized(int channel) { return notImplemented("tm_initialized", channel, 0); }

int tm_stage_initialized(int channel) { return notImplemented("tm_stage_initialized", channel, 0); }

int tm_release_reset_interlock(int channel) { return notImplemented("tm_release_reset_interlock", channel, -1); }

int tm_read_system_gain(int channel, double* gain) {
  fprintf(stderr, "tm_read_system_gain: function not implemented (%d, %.5f).\n", channel, shown(gain));
  return 0;
}

int tm_read_system_resolution(int channel, double* resolution) {
  fprintf(stderr, "tm_read_system_resolution: function not implemented (%d, %.4f).\n", channel, shown(resolution));
  return 0;
}

// The read side writes nothing: the caller's 0.0 comes back.
double tm_get_system_gain(int channel) {
  double gain = 0.0;
  return tm_read_system_gain(channel, &gain) == 0 ? gain : 0.0;
}

double tm_get_system_resolution(int channel) {
  double resolution = 0.0;
  return tm_read_system_resolution(channel, &resolution) == 0 ? resolution : 0.0;
}

int tm_setbase(int address) { return notImplemented("tm_setbase", address, 0); }

// Delegates, so its message names tm_setbase and shows the address in the channel slot.
int tm_write_base_address(int address) { return tm_setbase(address); }

int tm_get_base_address(void) {
  fputs("tm_get_base_address: function not implemented.\n", stderr);
  return -1;
}

// Stores 0 for a non-null pointer and answers 0 even though it also reports not implemented.
int tm_read_base_address(int* address) {
  if (address) *address = 0;
  fputs("tm_read_base_address: function not implemented.\n", stderr);
  return 0;
}

// The second argument is ignored; the value is zeroed first, and the answer is 1 rather than the
// printed count.
int readZ8(int a, int, int* value) {
  if (value) *value = 0;
  unsupported("readZ8", a);
  return 1;
}

int setstrobes(int a) { return unsupported("setstrobes", a); }

// The char is promoted to int, so the message shows its numeric code, not the character.
int writZp(char c) {
  unsupported("writZp", c);
  return 1;
}

int writaxis(int a) {
  unsupported("writaxis", a);
  return 1;
}

}  // extern "C"
