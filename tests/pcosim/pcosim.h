#pragma once
// Control side of the simulated PCO camera (behind the simulated Camera Link serial
// library) and of the simulated microEnable grabber. The test programs reach these through
// dlsym on the same libraries the camera layer loads, so both see one simulation.
#include <stddef.h>
#include <stdint.h>

#define PCOSIM_EXPORT __attribute__((visibility("default")))
// Declares one entry of a vendor function list (pco_vendor.h) as exported.
#define PCOSIM_EXPORT_FUNCTION(name, ret, args) extern "C" PCOSIM_EXPORT ret name args;

// What the grabber needs of a camera to produce a frame.
struct pcosim_frame_setup {
  int model;           // 42 or 55
  int recording;       // the camera reports recording on
  int trigger_mode;    // 0 free running, otherwise one frame per trigger
  uint64_t triggers;   // triggers so far
  double frame_period; // seconds, delay + exposure
  int x0, y0, x1, y1;  // region of interest, 1-based and inclusive
  int packing;         // 5, 7 or 8
  int line_order;      // 0x000 .. 0x400
};

// PCOSIM_CONFIG names a settings file that both libraries read when they are loaded (for
// runs of the controller, which cannot call the control functions): `name = value` lines,
// applied in file order to the camera of port 0 under the names of pcosim_cam_set, plus
// "firmware = MAJOR.MINOR" (processor version), "bad_pixels_0" and "bad_pixels_1"
// ("x,y x,y ..."), "time_scale", "supported" (baud-rate codes of port 0) and
// "fg_fail = FUNCTION COUNT" (read by the grabber library).
constexpr const char* PCOSIM_CONFIG_ENV = "PCOSIM_CONFIG";

extern "C" {
// ---- serial side and camera (simulated Camera Link serial library) ----
// One port with an edge 5.5 answering at 115200 bit/s, no failures, time scale 1.
PCOSIM_EXPORT void pcosim_reset(void);
PCOSIM_EXPORT void pcosim_set_ports(int count);
// Scales every simulated duration (settling, frame period, grabber time-outs).
PCOSIM_EXPORT void pcosim_set_time_scale(double scale);
PCOSIM_EXPORT double pcosim_time_scale(void);
// The next `count` calls of the named serial function fail with `status`.
PCOSIM_EXPORT void pcosim_cl_fail(const char* function, int32_t status, int count);
// Camera values by name (see Camera::Set / Camera::Get): "model", "baud", "supported",
// "silent", "stuck", "settle_ms", "recording", "health_w", "health_e", "health_s",
// "format", "line_order", "x0".."y1", "trigger_mode", "exposure", "delay", ...; "held_code"
// and "held_ms": each write of a request with that code returns that much later, as on a
// host held up by a busy machine right after it asked.
PCOSIM_EXPORT void pcosim_cam_set(int port, const char* name, int64_t value);
PCOSIM_EXPORT int64_t pcosim_cam_get(int port, const char* name);
// After `skip` more requests with `code`, the next `count` get an error answer with `error`.
PCOSIM_EXPORT void pcosim_cam_inject_error(int port, uint16_t code, uint32_t error, int skip, int count);
// The next request is answered with these raw bytes instead.
PCOSIM_EXPORT void pcosim_cam_script(int port, const uint8_t* bytes, size_t n);
PCOSIM_EXPORT void pcosim_cam_bad_pixels(int port, int type, const uint16_t* xy, int count);
// A pulse on the camera's trigger input (what the DIO card's output drives).
PCOSIM_EXPORT void pcosim_cam_external_trigger(int port);
// Called with the port after every trigger that made the camera expose (outside the
// library's lock): the grabber library's acquisitions wake at once.
PCOSIM_EXPORT void pcosim_cam_trigger_listener(void (*listener)(int port));
// Requests received with `code` (0: all), and bytes received in all.
PCOSIM_EXPORT int pcosim_cam_requests(int port, uint16_t code);
PCOSIM_EXPORT int64_t pcosim_cam_bytes(int port);
// Copies the last request with `code` into bytes (room n); returns its length or 0.
PCOSIM_EXPORT size_t pcosim_cam_last_request(int port, uint16_t code, uint8_t* bytes, size_t n);
PCOSIM_EXPORT int pcosim_cam_snapshot(int port, struct pcosim_frame_setup* setup);

// ---- grabber (simulated frame-grabber library) ----
// Board types at indexes 0.., no failures, camera connected.
PCOSIM_EXPORT void pcosim_fg_reset(void);
PCOSIM_EXPORT void pcosim_fg_boards(const int* types, int count);
// The next `count` calls of the named function fail; "Fg_setParameter:<id>" names one
// parameter.
PCOSIM_EXPORT void pcosim_fg_fail(const char* function, int count);
PCOSIM_EXPORT void pcosim_fg_camstatus(int board, int status);
// Calls of a grabber function so far.
PCOSIM_EXPORT int pcosim_fg_calls(const char* function);
// Last value set for a parameter on the grabber of a board (-1 when never set).
PCOSIM_EXPORT int64_t pcosim_fg_parameter(int board, int32_t parameter);
PCOSIM_EXPORT size_t pcosim_fg_last_alloc(void);
}

// Pixel value the simulated camera sends for a sensor column and row (0-based), small
// enough for the packing: the reordered image must hold exactly these.
inline uint16_t pcosim_pixel(int col, int row, int packing) {
  switch (packing) {
    case 7:
      return static_cast<uint16_t>(((row & 0x3F) << 6) | (col & 0x3F));
    case 8:
      return static_cast<uint16_t>(((row & 0xF) << 4) | (col & 0xF));
    default:
      return static_cast<uint16_t>(((row & 0xFF) << 8) | (col & 0xFF));
  }
}
