// Simulated Camera Link serial library: the same exported functions the camera layer
// loads, with a simulated camera behind every port.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvcam/pco.edge/pco_serial.h"
#include "qvcam/pco.edge/pco_vendor.h"
#include "tests/pcosim/pcosim.h"
#include "tests/pcosim/sim_camera.h"

// Exported under the names and signatures the camera layer resolves.
PCO_CLSER_FUNCTIONS(PCOSIM_EXPORT_FUNCTION)

namespace {

// Statuses of the simulated library.
constexpr int32_t kErrIndex = -10005;
constexpr int32_t kErrInUse = -10003;
constexpr int32_t kErrTimeout = -10004;
constexpr int32_t kErrReference = -10006;
constexpr int32_t kErrBaud = -10008;
constexpr int32_t kErrBuffer = -10001;

// One simulated port with its own camera. It lives on the heap, and its address is the opaque port
// reference handed to callers.
struct Port {
  int index = 0;
  bool open = false;
  uint32_t code = 1;        // line rate code, 9600 bit/s after open
  // Bit mask of the line rate codes clSetBaudRate accepts; bit i stands for PCO_BAUD_RATES[i].
  uint32_t supported = 0xFF;
  std::deque<uint8_t> input;  // bytes from the camera, not yet read
  pcosim::Camera camera;
};

// Guards the ports, time scale and failure table; the functions here that touch them take it
// first.
std::mutex g_mu;
std::vector<std::unique_ptr<Port>> g_ports;
// Atomic so it can be set and read without g_mu. The listener is called only after g_mu is
// released, so it may call back into the library.
std::atomic<void (*)(int)> g_triggerListener{nullptr};

void notifyTrigger(int index) {
  if (auto listener = g_triggerListener.load()) listener(index);
}
double g_timeScale = 1.0;
struct Failure {
  int32_t status;
  int count;
};
std::map<std::string, Failure> g_failures;

// Leaves a single fresh port 0 with a default camera. A reset does not reapply the settings file,
// and the trigger listener is kept.
void resetLocked() {
  g_ports.clear();
  g_ports.push_back(std::make_unique<Port>());
  g_timeScale = 1.0;
  g_failures.clear();
}

// The settings file named by PCOSIM_CONFIG, applied to port 0.
void applySettingsLocked() {
  Port& p = *g_ports[0];
  // A missing variable gives a null path, which ReadSettings turns into an empty list.
  for (const auto& [name, value] : pcosim::ReadSettings(getenv(PCOSIM_CONFIG_ENV))) {
    if (name == "firmware") {
      int major = 0, minor = 0;
      // A version such as 1.20 becomes 120 for Set, and a bare major such as 2 gives 200.
      if (sscanf(value.c_str(), "%d.%d", &major, &minor) >= 1) p.camera.Set("firmware", major * 100 + minor);
    } else if (name == "bad_pixels_0" || name == "bad_pixels_1") {
      std::vector<uint16_t> xy;
      std::istringstream in(value);
      // Pairs are whitespace-separated x,y tokens, and malformed tokens are skipped.
      for (std::string pair; in >> pair;) {
        unsigned x = 0, y = 0;
        if (sscanf(pair.c_str(), "%u,%u", &x, &y) == 2) {
          xy.push_back(static_cast<uint16_t>(x));
          xy.push_back(static_cast<uint16_t>(y));
        }
      }
      // The list type is the last character of the name, 0 or 1.
      p.camera.SetBadPixels(name.back() - '0', xy.data(), static_cast<int>(xy.size() / 2));
    } else if (name == "time_scale") {
      g_timeScale = strtod(value.c_str(), nullptr);
    } else if (name == "supported") {
      p.supported = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0));
    } else if (name.rfind("fg_", 0) != 0) {
      p.camera.Set(name, strtoll(value.c_str(), nullptr, 0));
    }
  }
}

// Static initialisation creates port 0 and applies the settings file once, before any exported
// function runs.
struct Init {
  Init() {
    resetLocked();
    applySettingsLocked();
  }
} g_init;

// Status an injected failure asks for, or 0.
int32_t injected(const char* function) {
  // Each call uses up one of the remaining failures, and once the count reaches 0 the function
  // behaves normally.
  auto it = g_failures.find(function);
  if (it == g_failures.end() || it->second.count <= 0) return 0;
  --it->second.count;
  return it->second.status;
}

// Resolves only open ports. A closed or unknown reference gives null, which callers report as an
// invalid reference.
Port* port(void* ref) {
  for (auto& p : g_ports)
    if (p.get() == ref && p->open) return p.get();
  return nullptr;
}

Port* portAt(int index) {
  return index >= 0 && static_cast<size_t>(index) < g_ports.size() ? g_ports[static_cast<size_t>(index)].get() : nullptr;
}

// Rate codes are single bits, and 1<<i maps to PCO_BAUD_RATES[i]. Any other value, combined bits
// included, gives 0.
uint32_t rateOf(uint32_t code) {
  for (int i = 0; i < PCO_BAUD_RATE_COUNT; ++i)
    if (code == (1u << i)) return PCO_BAUD_RATES[i];
  return 0;
}

// Copies s with its terminator. When the buffer is too small, size is set to the length needed so
// the caller can retry.
int32_t copyText(const char* s, char* text, uint32_t* size) {
  if (!text || !size) return kErrBuffer;
  const size_t need = strlen(s) + 1;
  if (*size < need) {
    *size = static_cast<uint32_t>(need);
    return kErrBuffer;
  }
  memcpy(text, s, need);
  *size = static_cast<uint32_t>(need);
  return 0;
}

}  // namespace

// ---- the library ----

int32_t clGetNumSerialPorts(uint32_t* count) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (int32_t s = injected(__func__)) return s;
  *count = static_cast<uint32_t>(g_ports.size());
  return 0;
}

int32_t clGetManufacturerInfo(char* text, uint32_t* size, uint32_t* version) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (int32_t s = injected(__func__)) return s;
  if (version) *version = 0x0101;
  return copyText("rk200 simulated Camera Link serial", text, size);
}

int32_t clGetSerialPortIdentifier(uint32_t index, char* text, uint32_t* size) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (int32_t s = injected(__func__)) return s;
  if (!portAt(static_cast<int>(index))) return kErrIndex;
  char id[32];
  snprintf(id, sizeof id, "simulated port %u", index);
  return copyText(id, text, size);
}

// Opening resets the line rate code to 1 and discards unread input, but keeps the camera's state,
// including its own line rate.
int32_t clSerialInit(uint32_t index, void** ref) {
  std::lock_guard<std::mutex> lock(g_mu);
  *ref = nullptr;
  // *ref is cleared before an injected failure, so a failed open never hands back a reference.
  if (int32_t s = injected(__func__)) return s;
  Port* p = portAt(static_cast<int>(index));
  if (!p) return kErrIndex;
  if (p->open) return kErrInUse;
  p->open = true;
  p->code = 1;
  p->input.clear();
  *ref = p;
  return 0;
}

void clSerialClose(void* ref) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Closing an unknown or already closed reference does nothing.
  if (Port* p = port(ref)) p->open = false;
}

int32_t clFlushPort(void* ref) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (int32_t s = injected(__func__)) return s;
  Port* p = port(ref);
  if (!p) return kErrReference;
  p->input.clear();
  return 0;
}

// The camera answers synchronously: its reply is queued in the port's input before the call
// returns, so the next read finds it. The timeout is not used.
int32_t clSerialWrite(void* ref, const char* data, uint32_t* count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(g_mu);
  Port* p = port(ref);
  if (!p) return kErrReference;
  if (int32_t s = injected(__func__)) {
    *count = 0;
    return s;
  }
  std::vector<uint8_t> answer;
  // Bytes reach the camera at the rate of the port's current code. If that differs from the
  // camera's rate, the camera drops them and nothing is queued, yet the write still returns
  // success.
  p->camera.Receive(reinterpret_cast<const uint8_t*>(data), *count, rateOf(p->code), &answer);
  p->input.insert(p->input.end(), answer.begin(), answer.end());
  const bool fired = p->camera.TakeTriggered();
  const int held = p->camera.TakeHeldMs();
  const int index = p->index;
  // The listener call and the hold sleep run without g_mu, so other threads can use the library in
  // the meantime.
  lock.unlock();
  if (fired) notifyTrigger(index);
  // The hold blocks the writing thread for the time the camera asked for.
  if (held > 0) std::this_thread::sleep_for(std::chrono::milliseconds(held));
  (void)timeoutMs;
  return 0;
}

// Nothing arrives later in a simulation without threads: a short read times out at once.
int32_t clSerialRead(void* ref, char* data, uint32_t* count, uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = port(ref);
  if (!p) return kErrReference;
  if (int32_t s = injected(__func__)) {
    *count = 0;
    return s;
  }
  // Returns what is available, up to count. A short result sets count to the number copied and
  // returns the time-out status; e.g. asking for 9 bytes with 5 queued gives 5 and a time-out.
  const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(p->input.size()));
  std::copy_n(p->input.begin(), n, data);
  p->input.erase(p->input.begin(), p->input.begin() + n);
  const bool whole = n == *count;
  *count = n;
  (void)timeoutMs;
  return whole ? 0 : kErrTimeout;
}

int32_t clGetSupportedBaudRates(void* ref, uint32_t* codes) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = port(ref);
  if (!p) return kErrReference;
  if (int32_t s = injected(__func__)) return s;
  *codes = p->supported;
  return 0;
}

int32_t clSetBaudRate(void* ref, uint32_t code) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = port(ref);
  if (!p) return kErrReference;
  if (int32_t s = injected(__func__)) return s;
  // The code must be a single bit the port supports; e.g. with supported 0x03, code 2 passes while
  // 4 or 3 fail.
  if (!(code & p->supported) || (code & (code - 1))) return kErrBaud;
  p->code = code;
  return 0;
}

// Takes no lock, since it reads no shared state.
int32_t clGetErrorText(int32_t status, char* text, uint32_t* size) {
  const char* what = "unknown status";
  switch (status) {
    case 0:
      what = "no error";
      break;
    case kErrIndex:
      what = "invalid port index";
      break;
    case kErrInUse:
      what = "port in use";
      break;
    case kErrTimeout:
      what = "time-out";
      break;
    case kErrReference:
      what = "invalid port reference";
      break;
    case kErrBaud:
      what = "baud rate not supported";
      break;
    case kErrBuffer:
      what = "buffer too small";
      break;
  }
  return copyText(what, text, size);
}

// ---- control ----

void pcosim_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  resetLocked();
}

// New ports get their position as index. Shrinking drops the highest ports, and a negative count
// removes them all.
void pcosim_set_ports(int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  while (g_ports.size() < static_cast<size_t>(count)) {
    g_ports.push_back(std::make_unique<Port>());
    g_ports.back()->index = static_cast<int>(g_ports.size()) - 1;
  }
  while (g_ports.size() > static_cast<size_t>(std::max(count, 0))) g_ports.pop_back();
}

void pcosim_set_time_scale(double scale) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_timeScale = scale;
}

double pcosim_time_scale() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_timeScale;
}

void pcosim_cl_fail(const char* function, int32_t status, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_failures[function] = Failure{status, count};
}

void pcosim_cam_set(int index, const char* name, int64_t value) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = portAt(index);
  if (!p) return;
  // supported belongs to the port rather than the camera, so it is handled here.
  if (std::string(name) == "supported")
    p->supported = static_cast<uint32_t>(value);
  else
    p->camera.Set(name, value);
}

int64_t pcosim_cam_get(int index, const char* name) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = portAt(index);
  if (!p) return -1;
  // line_code reports the port's rate code, not the camera's baud value.
  if (std::string(name) == "line_code") return p->code;
  return p->camera.Get(name);
}

void pcosim_cam_inject_error(int index, uint16_t code, uint32_t error, int skip, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Port* p = portAt(index)) p->camera.InjectError(code, error, skip, count);
}

void pcosim_cam_script(int index, const uint8_t* bytes, size_t n) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Port* p = portAt(index)) p->camera.Script(std::vector<uint8_t>(bytes, bytes + n));
}

void pcosim_cam_bad_pixels(int index, int type, const uint16_t* xy, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Port* p = portAt(index)) p->camera.SetBadPixels(type, xy, count);
}

void pcosim_cam_external_trigger(int index) {
  std::unique_lock<std::mutex> lock(g_mu);
  Port* p = portAt(index);
  if (!p) return;
  p->camera.ExternalTrigger();
  // The flag is taken under the lock, and the listener is called after unlocking.
  const bool fired = p->camera.TakeTriggered();
  lock.unlock();
  if (fired) notifyTrigger(index);
}

void pcosim_cam_trigger_listener(void (*listener)(int)) { g_triggerListener.store(listener); }

int pcosim_cam_requests(int index, uint16_t code) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = portAt(index);
  return p ? p->camera.Requests(code) : 0;
}

int64_t pcosim_cam_bytes(int index) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = portAt(index);
  return p ? p->camera.BytesReceived() : 0;
}

// Copies at most n bytes but returns the full request length, so the caller can detect truncation.
// Returns 0 for an unknown port or a code never received.
size_t pcosim_cam_last_request(int index, uint16_t code, uint8_t* bytes, size_t n) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = portAt(index);
  if (!p) return 0;
  std::vector<uint8_t> r = p->camera.LastRequest(code);
  memcpy(bytes, r.data(), std::min(n, r.size()));
  return r.size();
}

// Returns -1 for a port index out of range.
int pcosim_cam_snapshot(int index, pcosim_frame_setup* setup) {
  std::lock_guard<std::mutex> lock(g_mu);
  Port* p = portAt(index);
  if (!p) return -1;
  *setup = p->camera.Snapshot();
  return 0;
}
