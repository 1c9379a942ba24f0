#pragma once

// The USB joystick through the Linux joystick interface, answered in the terms of the
// multimedia joystick call the joystick code was written for. The device is
// /dev/input/js0, or $RK200_USB_SIM_DIR/input/js0 under the instrument simulator, opened
// non-blocking; every read drains its events into the newest state, and the main loop waits
// on its descriptor. A device that is missing or has gone is tried again at most once a
// second.

// Results.
constexpr int JYS_JOY_OK = 0;
constexpr int JYS_JOY_NO_DRIVER = 6;
constexpr int JYS_JOY_INVALID_PARAMETER = 11;
constexpr int JYS_JOY_UNPLUGGED = 167;
// Anything else the device did.
constexpr int JYS_JOY_UNRECOGNIZED = 165;

// Axes 0..65535 with the centre at 32768; button n is bit n.
struct JoystickPosition {
  unsigned x = 32768, y = 32768, z = 32768;
  unsigned buttons = 0;
};

// The newest state of joystick 0: JYS_JOY_OK, or JYS_JOY_UNPLUGGED / JYS_JOY_UNRECOGNIZED
// with pos untouched.
[[nodiscard]] int JYS_iGetJoystickPosition(JoystickPosition* pos);
// Closes the device; the next read opens it again at once.
void JYS_vCloseJoystickDevice();
// Where the device is looked for.
const char* JYS_sJoystickDevicePath();
