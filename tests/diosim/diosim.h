#pragma once
// Control side of the simulated DIO card library: one card driver that records every call
// of the controller (one transcript line each, e.g. "dio_write_port 0 3 1") and raises the
// card's interrupt on a thread of its own. Tests reach these through dlsym on the library
// the controller loads, so both see one simulation. As on the instrument, the card's trigger
// output drives the trigger inputs of the cameras of the simulated camera libraries loaded in
// the process (RK200_PVCAM_LIB, RK200_CLSER_LIB), and a frame a pulse made raises the
// interrupt (the cameras' frame-ready line), wired or not.
#include <stddef.h>
#include <stdint.h>

#define DIOSIM_EXPORT __attribute__((visibility("default")))

extern "C" {
// One board with its port field set, named "PCI-DIO48 (sim)"; nothing failing, no
// interrupt installed, no callbacks, an empty transcript.
DIOSIM_EXPORT void diosim_reset(void);
// The boards the driver reports, board 0's port field and every board's model name (the
// driver copies 20 bytes of it, without a terminator when it fills them).
DIOSIM_EXPORT void diosim_configure(int boards, int portField, const char* modelName);
// Wires the trigger output to the interrupt input (1) or not (0): a nonzero port write then
// raises the interrupt as diosim_fire does. Unwired unless DIOSIM_WIRED=1 was set at load.
DIOSIM_EXPORT void diosim_wire(int wired);
// The next call of the named driver function answers the status instead of acting.
DIOSIM_EXPORT void diosim_fail(const char* function, int status);
// The card raises its interrupt: when one is installed and a callback is registered for its
// source, the callback runs on the simulation's own thread. 1 when it was raised, else 0.
DIOSIM_EXPORT int diosim_fire(void);
// Waits until the thread of the last interrupt has run its callback.
DIOSIM_EXPORT void diosim_join(void);
// The transcript since the last reset; copies what fits (with a terminating zero) and
// returns the whole length.
DIOSIM_EXPORT size_t diosim_transcript(char* text, size_t size);
}
