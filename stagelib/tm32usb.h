#pragma once
// libtm32usb.so: the stage motor controller library. One connection to one USB stage motor
// controller from tm_init to tm_exit; each call formats one ASCII command, makes one
// write-then-read exchange and interprets the one reply. Not thread-safe: one caller
// thread, calls must not overlap.
//
// Channels are numbered 1 to 15. Result codes unless a function says otherwise:
//    0  accepted (a query has stored its value)
//   -1  invalid channel, failed exchange ("T3USB: error during device communication.\n" on
//       standard error) or refused command; also every call that needs the controller
//       while no connection is open
//   -2  a query reply without a comma, or an invalid argument
//   -3  a query reply that names another channel
// Messages go to standard error; with tm_setdebugcomm(1) every command and reply is echoed
// on standard output ("USB XMIT: ", "USB RECV: ").
//
// On Linux the controller is found through the USB transport of this project: [USB Devices]
// of the INI file maps {34CEF5BF-3F51-4E40-B6E6-A17D3524FF79} to its vendor:product id
// (read and write time-out "<GUID> Timeout", ms), or, with RK200_USB_SIM_DIR set, the
// simulator's socket. The library reads nothing else.
#include <cstdint>

#define TM32USB_API __attribute__((visibility("default")))
// Every result of the library says whether the controller took the call, or is the value it
// answered: a caller that drops one has lost a device failure, so the build refuses it. The
// standard attribute where the header is read as C++ (a "(void)" cast then says "dropped on
// purpose"), the compiler's own for C.
#if defined(__cplusplus)
#define TM32USB_RESULT [[nodiscard]]
#else
#define TM32USB_RESULT __attribute__((warn_unused_result))
#endif

// A channel's configuration as tm_read_cnfgdata gathers it; fields in this order, no gaps.
struct TmCnfgData {
  int32_t channel;      // input
  int32_t parked;       // 1 when the status answer is "PK"
  int32_t reserved[2];  // 0
  int32_t position;     // truncated toward zero
  int32_t unitsIndex;   // 0 "LML", 1 "CM", 2 "MM", 3 "MI", 4 "NM", 5 "I", 6 "ML", 7 "UI"; 0 for others
  int32_t stepsPerRev;
  int32_t microsteps;
  double gain;
  double resolution;
};

// Kept for callers that link against it; it holds nothing and does nothing.
class TM32USB_API CTM32 {
 public:
  CTM32() = default;
  CTM32(const CTM32&) = default;
  CTM32& operator=(const CTM32& other);
  CTM32& operator=(CTM32&& other);
};

extern "C" {

// ---- connection ----
// Opens the controller and runs the start-up dialogue: 0, or 666 (reason on standard error,
// or kept as the last transport error). 0 without traffic when already initialised.
TM32USB_RESULT TM32USB_API int tm_init(void);
// Releases the connection; every channel is invalid afterwards.
TM32USB_API void tm_exit(void);
TM32USB_RESULT TM32USB_API int tm_setcomm(int port, int baud);  // stored only; 0
TM32USB_API void tm_setdebugcomm(int on);
TM32USB_RESULT TM32USB_API int tm_get_version(void);              // 35
TM32USB_RESULT TM32USB_API int tm_read_dll_version(int* version);  // 1808; 0
TM32USB_RESULT TM32USB_API int tm_get_dll_version(void);           // 1808
TM32USB_RESULT TM32USB_API double tm_get_firmware_ver(void);       // as read by tm_init
TM32USB_RESULT TM32USB_API int tm_read_initialized(int* initialized);
TM32USB_RESULT TM32USB_API int tm_get_initialized(void);
// A controller that stops answering does not hold each call for a whole time-out: after a
// failed exchange (time-out or transfer error) the next call is sent within a short time-out
// (at most 0.5 s); when that fails too, every call fails at once (-1, nothing sent) until the
// next such attempt, 2 s later, is answered. tm_get_silent: 1 when the latest call failed that
// way without traffic, else 0. tm_probe: "ver" within the short time-out, at once: 0 when the
// controller answers (a channel that does not answer is then the channel's fault), else -1.
TM32USB_RESULT TM32USB_API int tm_get_silent(void);
TM32USB_RESULT TM32USB_API int tm_probe(void);
// The controller as the library last found it: 0 answering, 1 silent (no answer since a call
// failed), 2 gone (its device went away and was not there to open again). A device that went
// away is opened again by the next attempt (tm_probe, or a call once its turn has come), so a
// controller that the system re-created is taken up again. tm_get_silent_seconds: how long it
// has not answered (from the first failed call), 0 while it answers.
TM32USB_RESULT TM32USB_API int tm_get_link_state(void);
TM32USB_RESULT TM32USB_API double tm_get_silent_seconds(void);
TM32USB_RESULT TM32USB_API int tm_write_initialized(int value);
// Sends text and CR; on "~" stores a pointer to the library's reply (valid until the next
// call) when reply is not NULL. A text of more than 126 characters or holding CR or LF is
// refused (-1, no traffic).
TM32USB_RESULT TM32USB_API int tm_send_command(const char* text, char** reply);

// ---- motion, position and status ----
TM32USB_RESULT TM32USB_API int tm_move_absolute(int channel, double position);
TM32USB_RESULT TM32USB_API int tm_move_relative(int channel, double distance);
TM32USB_RESULT TM32USB_API int tm_write_position(int channel, double position);
TM32USB_RESULT TM32USB_API int tm_write_absleft(int channel, double position);
TM32USB_RESULT TM32USB_API int tm_write_absright(int channel, double position);
TM32USB_RESULT TM32USB_API int tm_enable_limit_switches(int channel, int type);
TM32USB_RESULT TM32USB_API int tm_write_power(int channel, double level);  // channels 11..15 only
TM32USB_RESULT TM32USB_API int tm_enable_shutter_mode(int channel, int count, double time);
TM32USB_RESULT TM32USB_API int tm_disable_shutter_mode(int channel, int value);
// -1 for every channel.
TM32USB_RESULT TM32USB_API int tm_home(int channel);
TM32USB_RESULT TM32USB_API int tm_reset(int channel);
TM32USB_RESULT TM32USB_API int tm_unpark(int channel);
TM32USB_RESULT TM32USB_API int tm_park(int channel);
TM32USB_RESULT TM32USB_API int tm_stop(int channel);  // -2: no such channel, nothing sent
TM32USB_RESULT TM32USB_API int tm_read_position(int channel, double* position);
TM32USB_RESULT TM32USB_API int tm_get_motor_busy(int channel, int* busy);
// Bits: 0x1 moving, 0x2 left limit, 0x4 right limit, 0x8 emergency stop, 0x10 abs left,
// 0x20 middle limit, 0x40 abs right, 0x80 index switch, 0x100 parked, 0x200 move length,
// 0x400 encoder error, 0x800 reset interlock. -2 (word untouched) for a reply that is not
// hexadecimal.
TM32USB_RESULT TM32USB_API int tm_read_status(int channel, int* status);
TM32USB_RESULT TM32USB_API int tm_read_absleft(int channel, double* position);
TM32USB_RESULT TM32USB_API int tm_read_absright(int channel, double* position);
TM32USB_RESULT TM32USB_API int tm_read_tavi_ii_dio(int channel, int* inputs);
TM32USB_RESULT TM32USB_API int tm_read_z8_reg(int channel, int reg, int* value);
TM32USB_RESULT TM32USB_API double tm_get_position(int channel);    // -1.0 on failure
TM32USB_RESULT TM32USB_API double tm_get_absleft(int channel);     // -1.0 on failure
TM32USB_RESULT TM32USB_API double tm_get_absright(int channel);    // -1.0 on failure
TM32USB_RESULT TM32USB_API int tm_get_tavi_ii_dio(int channel);    // 0xffff on failure

// ---- ramps, currents, encoders and motor settings ----
TM32USB_RESULT TM32USB_API int tm_write_accel(int channel, int index, double value);
TM32USB_RESULT TM32USB_API int tm_write_vel(int channel, int index, double value);
TM32USB_RESULT TM32USB_API int tm_write_bvel(int channel, double value);
TM32USB_RESULT TM32USB_API int tm_write_stepping_current2(int channel, double amperes);
TM32USB_RESULT TM32USB_API int tm_write_stepping_current(int channel, int value);  // 0..255 of 2.46 A
TM32USB_RESULT TM32USB_API int tm_write_holding_current2(int channel, double amperes);
TM32USB_RESULT TM32USB_API int tm_write_holding_current(int channel, int value);  // 0..255 of 2.46 A
TM32USB_RESULT TM32USB_API int tm_write_microsteps(int channel, int microsteps);  // 25, 50, 125 or 250
TM32USB_RESULT TM32USB_API int tm_write_motor_steps(int channel, int steps);
TM32USB_RESULT TM32USB_API int tm_write_encoder_counts(int channel, int counts);
TM32USB_RESULT TM32USB_API int tm_enable_encoder(int channel, int on);
TM32USB_RESULT TM32USB_API int tm_reset_encoder(int channel);
TM32USB_RESULT TM32USB_API int tm__determine_encoder_counts_nowait(int channel);
TM32USB_RESULT TM32USB_API int tm_enable_backporch(int channel, int on);
TM32USB_RESULT TM32USB_API int tm_enable_ext_backporch(int channel, int on);
TM32USB_RESULT TM32USB_API int tm_write_ext_backporch(int channel, int distance);
TM32USB_RESULT TM32USB_API int tm_write_lmc(int channel, int value);
TM32USB_RESULT TM32USB_API int tm_write_lock(int channel, int value);
TM32USB_RESULT TM32USB_API int tm_write_system_gain(int channel, double gain);
TM32USB_RESULT TM32USB_API int tm_write_units(int channel, const char* units);
TM32USB_RESULT TM32USB_API int tm_read_accel(int channel, int index, double* value);
TM32USB_RESULT TM32USB_API int tm_read_vel(int channel, int index, double* value);
TM32USB_RESULT TM32USB_API int tm_read_bvel(int channel, double* value);
TM32USB_RESULT TM32USB_API int tm_read_stepping_current(int channel, int* value);  // 0..255
TM32USB_RESULT TM32USB_API int tm_read_holding_current(int channel, int* value);   // 0..255
TM32USB_RESULT TM32USB_API int tm_read_microsteps(int channel, int* microsteps);
TM32USB_RESULT TM32USB_API int tm_read_motor_steps(int channel, int* steps);
TM32USB_RESULT TM32USB_API int tm_read_encoder_counts(int channel, int* counts);
// 0xffff while the measurement started by tm__determine_encoder_counts_nowait runs.
TM32USB_RESULT TM32USB_API int tm__read_encoder_counts_nowait(int channel, int* counts);
TM32USB_RESULT TM32USB_API int tm_determine_encoder_counts(int channel, int* counts);
TM32USB_RESULT TM32USB_API int tm_determine_motor_steps(int channel, int* steps);
TM32USB_RESULT TM32USB_API int tm_read_lmc(int channel, int* value);
TM32USB_RESULT TM32USB_API int tm_read_units(int channel, char units[10]);  // at most 9 characters
TM32USB_RESULT TM32USB_API int tm_get_microsteps(int channel);      // -1 on failure
TM32USB_RESULT TM32USB_API int tm_get_motor_steps(int channel);     // -1 on failure
TM32USB_RESULT TM32USB_API int tm_get_encoder_counts(int channel);  // 0xffff on failure

// ---- configuration record, real-time log, EPROM versions and capabilities ----
TM32USB_RESULT TM32USB_API int tm_read_cnfgdata(TmCnfgData* data);  // 1 when filled, else a negative step code
TM32USB_RESULT TM32USB_API int tm_write_cnfgdata(TmCnfgData* data);  // not implemented; 0
// count: the capacity of values on entry, the number of values stored on return.
TM32USB_RESULT TM32USB_API int tm_read_rtlog(int channel, int column, double* values, unsigned* count);
TM32USB_RESULT TM32USB_API int tm_read_eprom_version2(int channel, double* version);
TM32USB_RESULT TM32USB_API double tm_get_eprom_version2(int channel);
TM32USB_RESULT TM32USB_API int tm_read_eprom_version(int channel, int* version);  // major * 256 + minor
TM32USB_RESULT TM32USB_API int tm_get_eprom_version(int channel);
TM32USB_RESULT TM32USB_API int tm_get_capability(int channel, int kind, double* value);

// ---- answered without the controller (compatibility) ----
TM32USB_RESULT TM32USB_API double tm_get_accel(void);
TM32USB_RESULT TM32USB_API double tm_get_bvel(void);
TM32USB_RESULT TM32USB_API double tm_get_vel(int channel, int index);
TM32USB_RESULT TM32USB_API int tm_enable_motor_current(void);
TM32USB_API void tm_clear_emergency(int channel);
TM32USB_RESULT TM32USB_API int tm_read_backporch_enabled(int channel, int* enabled);
TM32USB_RESULT TM32USB_API int tm_get_backporch_enabled(int channel);
TM32USB_RESULT TM32USB_API int tm_read_ext_backporch(int channel, int* distance);
TM32USB_RESULT TM32USB_API int tm_get_ext_backporch(int channel);
TM32USB_RESULT TM32USB_API int tm_read_ext_backporch_enabled(int channel, int* enabled);
TM32USB_RESULT TM32USB_API int tm_get_ext_backporch_enabled(int channel);
TM32USB_RESULT TM32USB_API int tm_read_encoder_enabled(int channel, int* enabled);
TM32USB_RESULT TM32USB_API int tm_get_encoder_enabled(int channel);
TM32USB_RESULT TM32USB_API int tm_read_joysticks(int channel, int* joysticks);
TM32USB_RESULT TM32USB_API int tm_get_joysticks(int channel);
TM32USB_RESULT TM32USB_API int tm_read_motor_current_enabled(int channel, int* enabled);
TM32USB_RESULT TM32USB_API int tm_get_motor_current_enabled(int channel);
TM32USB_RESULT TM32USB_API int tm_read_limit_switches_enabled(int channel, int* enabled);
TM32USB_RESULT TM32USB_API int tm_get_limit_switches_enabled(int channel);
TM32USB_RESULT TM32USB_API int tm_read_lock(int channel, int* lock);
TM32USB_RESULT TM32USB_API int tm_get_lock(int channel);
TM32USB_RESULT TM32USB_API int tm_get_lmc(int channel);
TM32USB_RESULT TM32USB_API int tm_get_holding_current(int channel);
TM32USB_RESULT TM32USB_API int tm_get_stepping_current(int channel);
TM32USB_RESULT TM32USB_API int tm_get_status(int channel);
TM32USB_RESULT TM32USB_API int tm_get_motor_address(int channel);
TM32USB_RESULT TM32USB_API int tm_initialized(int channel);
TM32USB_RESULT TM32USB_API int tm_stage_initialized(int channel);
TM32USB_RESULT TM32USB_API int tm_release_reset_interlock(int channel);
TM32USB_RESULT TM32USB_API int tm_read_system_gain(int channel, double* gain);
TM32USB_RESULT TM32USB_API int tm_read_system_resolution(int channel, double* resolution);
TM32USB_RESULT TM32USB_API double tm_get_system_gain(int channel);        // 0.0
TM32USB_RESULT TM32USB_API double tm_get_system_resolution(int channel);  // 0.0
TM32USB_RESULT TM32USB_API int tm_setbase(int address);
TM32USB_RESULT TM32USB_API int tm_write_base_address(int address);
TM32USB_RESULT TM32USB_API int tm_get_base_address(void);
TM32USB_RESULT TM32USB_API int tm_read_base_address(int* address);
TM32USB_RESULT TM32USB_API int readZ8(int a, int b, int* value);
TM32USB_RESULT TM32USB_API int setstrobes(int a);
TM32USB_RESULT TM32USB_API int writZp(char c);
TM32USB_RESULT TM32USB_API int writaxis(int a);

}  // extern "C"

// The units text of a channel (at most 9 characters) in the library's own area, valid until
// the next call; NULL on failure. The one export with a C++ (decorated) name.
TM32USB_RESULT TM32USB_API char* tm_get_units(int channel);
