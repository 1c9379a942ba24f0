#pragma once
// Control side of the simulated PVCAM camera library. Tests reach these through dlsym on
// the library the driver loads, so both see one simulation. A controller run configures
// it instead through the file PVCAMSIM_CONFIG names (read by pl_pvcam_init), in the same
// text form pvcamsim_configure takes:
//   # comment
//   first_handle = 5          handle of the first camera opened after pl_pvcam_init
//   fail = pl_exp_start_seq 3 the next 3 calls of that function fail
//   never_complete = 1        exposures never complete
//   readout_fails = 1         every exposure ends with the library reporting a failed readout
//   [camera]                  begins the next camera; its keys:
//   name = CoolSNAP HQ2       chip = ICX285           size = 1392 1040 (columns rows)
//   pixel = 6450 6450         (size and distance, thousandths of a micrometre)
//   bits = 12                 speeds = 50 100 (ns per pixel, one speed entry each)
//   max_gain = 3              em_max = 4095 (an EMCCD camera: ports 0 EM and 1 standard)
//   temp_range = -8000 2500   (hundredths of a degree)    circular = 0|1
// With PVCAMSIM_TRANSCRIPT naming a file, every call that reaches a camera appends one line
// to it, e.g. "pl_exp_setup_seq 0 1 1 440 951 2 264 775 2 0 10".
#include <stddef.h>
#include <stdint.h>

#define PVCAMSIM_EXPORT __attribute__((visibility("default")))

// Behaviour of pl_exp_check_status after a start.
enum {
  PVCAMSIM_COMPLETES = 0,
  PVCAMSIM_NEVER_COMPLETES = 1,
  PVCAMSIM_READOUT_FAILS = 2,
};

extern "C" {
// No cameras, nothing failing, frames complete at the first status poll.
PVCAMSIM_EXPORT void pvcamsim_reset(void);
// Replaces the configuration; 0, or the number of the first line it does not understand.
PVCAMSIM_EXPORT int pvcamsim_configure(const char* text);
// The next `count` calls of the named library function fail.
PVCAMSIM_EXPORT void pvcamsim_fail(const char* function, int count);
// Only the n-th call of the named function from now fails (n < 1: none).
PVCAMSIM_EXPORT void pvcamsim_fail_call(const char* function, int n);
// Failures of a function injected so far, and how many of them were retried to success: the
// library's next call was the same function, it was not failed, and no frame was made between.
PVCAMSIM_EXPORT int pvcamsim_injected(const char* function);
PVCAMSIM_EXPORT int pvcamsim_retried(const char* function);
// Each frame takes `polls` status polls (exposing for the first half, then reading out).
PVCAMSIM_EXPORT void pvcamsim_status(int polls, int behaviour);
// One external trigger: every running continuous acquisition gets its next frame. Returns
// the frames written.
PVCAMSIM_EXPORT int pvcamsim_trigger(void);
// A camera's values by name (camera: the library's 0-based index): "open", "handle",
// "port", "speed_entry", "spd_gain", "em_gain", "setpoint", "clear_mode", "clear_cycles",
// "pmode", "pclock", "shutter_mode", "open_delay", "close_delay", "retries", "timeout",
// "exp_time", "firmware", "circular", "pix_ser_dist", "pix_par_dist", "pix_ser_size",
// "pix_par_size", "max_gain", "em_max"; -1 for an unknown name or camera.
PVCAMSIM_EXPORT int64_t pvcamsim_get(int camera, const char* name);
PVCAMSIM_EXPORT void pvcamsim_set(int camera, const char* name, int64_t value);
// Calls of a library function so far (null or "": all of them).
PVCAMSIM_EXPORT int pvcamsim_calls(const char* function);
// The transcript since the last reset, one line per call; copies what fits (with a
// terminating zero) and returns the whole length.
PVCAMSIM_EXPORT size_t pvcamsim_transcript(char* text, size_t size);
PVCAMSIM_EXPORT void pvcamsim_clear_transcript(void);
}

// The value of the binned pixel whose first sensor pixel is (column, row), 0-based, in
// frame `frame` of a sequence.
inline uint16_t pvcamsim_pixel(int column, int row, int frame) {
  return static_cast<uint16_t>((((row + frame) & 0xFF) << 8) | (column & 0xFF));
}
