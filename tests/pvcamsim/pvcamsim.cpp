// Simulated PVCAM camera library: every function of the driver's declaration list, over
// cameras configured by the tests or by a configuration file.
#include "tests/pvcamsim/pvcamsim.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qvcam/qvcam_pvcam.h"

// Declares each library function in the driver's list with C linkage and the export marker, so the
// definitions below can be found by name with dlsym.
#define PVCAMSIM_EXPORT_FUNCTION(name, ret, args) extern "C" PVCAMSIM_EXPORT ret name args;
#ifdef PVCAMSIM_NO_DIAGNOSTICS
// With PVCAMSIM_NO_DIAGNOSTICS, the second group of functions is declared by nothing, matching the
// #ifndef near the end that leaves their definitions out.
#define PVCAMSIM_SKIP(name, ret, args)
PVCAM_FUNCTIONS(PVCAMSIM_EXPORT_FUNCTION, PVCAMSIM_SKIP)
#else
PVCAM_FUNCTIONS(PVCAMSIM_EXPORT_FUNCTION, PVCAMSIM_EXPORT_FUNCTION)
#endif

namespace {

// Error codes of the simulation.
enum : int16_t {
  // kErrNone is only the starting value. The other codes are stored by fail() and returned by
  // pl_error_code.
  kErrNone = 0,
  kErrNotInit = 100,
  kErrNoCamera = 101,
  kErrNotOpen = 102,
  kErrNoParam = 103,
  kErrRange = 104,
  kErrRegion = 105,
  kErrNotSetUp = 106,
  // Set by enter() when an armed failure takes a call, so the driver's error query sees a distinct
  // code.
  kErrInjected = 107,
  kErrNoFrame = 108,
  kErrConfig = 109,
};

// Gives the text used by pl_error_message. A code not listed here gets "unknown error".
const char* errorText(int code) {
  switch (code) {
    case kErrNone: return "no error";
    case kErrNotInit: return "the library is not initialised";
    case kErrNoCamera: return "no such camera";
    case kErrNotOpen: return "the camera is not open";
    case kErrNoParam: return "parameter not available";
    case kErrRange: return "value out of range";
    case kErrRegion: return "region off the sensor";
    case kErrNotSetUp: return "no acquisition set up";
    case kErrInjected: return "injected failure";
    case kErrNoFrame: return "no frame yet";
    case kErrConfig: return "bad configuration";
    default: return "unknown error";
  }
}

// The kind of acquisition a camera was last set up for. pl_exp_check_status reports progress only
// for Sequence, and pvcamsim_trigger writes frames only for Continuous.
enum class Acq { None, Sequence, Continuous };

// A simulated camera. The first group of fields comes from configureLocked. The second group is
// changed by the library calls and can also be read or written by name through field(). The last
// group is the state of an acquisition.
struct Camera {
  std::string name = "Camera", chip = "Chip";
  // The size key accepts 1 to 65535 only, because the getters narrow these values to uint16_t.
  int64_t cols = 512, rows = 512;
  int64_t pixSerSize = 6450, pixParSize = 6450, pixSerDist = 6450, pixParDist = 6450;
  int64_t bits = 12;
  std::vector<uint16_t> speeds{100};
  int64_t maxGain = 1;
  int64_t emMax = 0;
  // Both values are in hundredths of a degree, like the setpoint, and configureLocked keeps low at
  // or below high.
  int64_t tempLow = -5000, tempHigh = 2500;
  int64_t circular = 1;
  int64_t firmware = 0x0102;
  int64_t well = 18000;

  // The handle stays -1 until the camera is first opened. byHandle matches only open cameras, so
  // the handle of a closed camera finds nothing.
  int64_t open = 0, handle = -1;
  // speedEntry is a 0-based index into speeds. spdGain is kept within 1 to maxGain, and emGain
  // within 1 to emMax, by their setters.
  int64_t port = 0, speedEntry = 0, spdGain = 1, emGain = 1;
  int64_t setpoint = 0;
  int64_t clearMode = 0, clearCycles = 2, pmode = 0, pclock = 0;
  int64_t shutterMode = 0, openDelay = 10, closeDelay = 20;
  int64_t retries = 100, timeout = 1000, expTime = 0;
  // Counts frames written during a continuous acquisition. It also picks the ring slot (triggers %
  // slots) and the frame number that shifts the pixel rows.
  int64_t triggers = 0;

  Acq acq = Acq::None;
  PvRegion region{};
  int exposures = 0;
  // The bytes of one binned frame at two bytes per pixel.
  uint32_t frameBytes = 0;
  bool started = false;
  // Calls to pl_exp_check_status since the start. Divided by g_pollsPerFrame, it gives the number
  // of frames done.
  int polls = 0;
  // A sequence's frames are written into the caller's buffer as the status reports them done,
  // as a camera's arrive: a long sequence costs nothing at its start.
  uint8_t* sequence = nullptr;
  // Frames already copied into the sequence buffer. pl_exp_check_status writes only from this
  // index up to the frames done, so each frame is written once.
  int written = 0;
  uint8_t* ring = nullptr;  // continuous acquisition: the caller's circular buffer
  // The whole frames that fit in the ring. Any remainder is unused: 1000 bytes with 300-byte
  // frames give 3 slots.
  uint32_t slots = 0;
  // The slot written last. pl_exp_get_latest_frame fails with kErrNoFrame while it is null.
  void* latest = nullptr;

  // A camera with an EM multiplier has two readout ports, and port 0 is named "Multiplication
  // gain". Any other camera has one port.
  int portCount() const { return emMax > 0 ? 2 : 1; }
};

// Each exported function holds this lock for its whole body, and the helpers in the anonymous
// namespace rely on their callers holding it. As a result, a trigger from another thread never
// interleaves with a driver call.
std::mutex g_mu;
std::vector<Camera> g_cams;
// Set by pl_pvcam_init and cleared by pl_pvcam_uninit. While it is false, camera() fails with
// kErrNotInit.
bool g_init = false;
// The handle given to the first camera opened after init. Each later open counts up from it.
int g_firstHandle = 0;
// The number of opens since init. Handles are not reused within one init, even after a camera is
// closed.
int g_opened = 0;
// The last error stored by a failing call. A successful call leaves it unchanged, so pl_error_code
// reports the most recent failure.
int g_error = kErrNone;
// The number of status polls each frame of a sequence takes. pvcamsim_status keeps it at 1 or
// more.
int g_pollsPerFrame = 1;
int g_behaviour = PVCAMSIM_COMPLETES;
// Armed failures per function name, counted down by enter() as they take calls.
std::map<std::string, int> g_failures;
// Calls of a function to let through before its armed failures take the next ones.
std::map<std::string, int> g_passes;
// Calls per function, including the calls taken by injected failures.
std::map<std::string, int> g_calls;
// Injected failures of each function, and how many of them the caller retried to success.
std::map<std::string, int> g_injected;
std::map<std::string, int> g_retried;
// The function whose injected failure a later call may retry ("": none pending), and what the
// failed call was about (its handle; a set-up's whole request).
std::string g_retryOwed;
std::string g_retryOwedKey;
int g_totalCalls = 0;
// One line for each successful setter, set-up, start, stop, finish or abort. The getters record
// nothing.
std::string g_transcript;
// When non-empty, each transcript line is also appended to this file. It is read from the
// environment at each reset.
std::string g_transcriptPath;
// A frame's rows differ only by their row value, (row + frame) & 0xFF (see pvcamsim_pixel):
// the region's 256 possible rows are made once, and every frame is copied together from them,
// so that a sequence of thousands of frames costs little more than its copying.
std::vector<uint16_t> g_rows;
// The region g_rows were built for, compared by writeFrame to decide whether to rebuild them.
PvRegion g_rowsRegion{};

// Returns the simulation to its unconfigured state, with no cameras and no armed failures. The
// acquisition buffers belong to the caller and are only forgotten here, never freed. Emptying
// g_rows forces writeFrame to rebuild them even when the next region matches g_rowsRegion.
void resetLocked() {
  g_cams.clear();
  g_init = false;
  g_firstHandle = 0;
  g_opened = 0;
  g_error = kErrNone;
  g_pollsPerFrame = 1;
  g_behaviour = PVCAMSIM_COMPLETES;
  g_failures.clear();
  g_passes.clear();
  g_calls.clear();
  g_injected.clear();
  g_retried.clear();
  g_retryOwed.clear();
  g_retryOwedKey.clear();
  g_totalCalls = 0;
  g_transcript.clear();
  const char* path = getenv("PVCAMSIM_TRANSCRIPT");
  g_transcriptPath = path ? path : "";
  g_rows.clear();
}

// Runs when the library is loaded, so the state and transcript path are set before the first call,
// even without a call to pvcamsim_reset.
struct Init {
  Init() { resetLocked(); }
} g_initOnLoad;

// Returns 0, so that return fail(code) both stores the error and reports failure as a PvBool.
PvBool fail(int code) {
  g_error = code;
  return 0;
}

// Counts the call; false when an injected failure takes it. key says what the call is about.
bool enter(const char* function, const std::string& key = std::string()) {
  ++g_calls[function];
  ++g_totalCalls;
  // A retry is a later call of the same function about the same thing (the same handle; a
  // set-up asking for the same) before a frame is made (madeFrame): the driver may put the
  // shutter mode or a parameter right in between, as it does before a set-up it repeats. A
  // frame made first, and the failure stays the caller's.
  const bool retry = g_retryOwed == function && g_retryOwedKey == key;
  auto it = g_failures.find(function);
  if (it != g_failures.end() && it->second > 0) {
    auto pass = g_passes.find(function);
    if (pass != g_passes.end() && pass->second > 0) {
      --pass->second;
    } else {
      --it->second;
      ++g_injected[function];
      g_retryOwed = function;
      g_retryOwedKey = key;
      g_error = kErrInjected;
      return false;
    }
  }
  // A retry is counted only when the call gets through, and it ends the pending retry.
  if (retry) {
    ++g_retried[function];
    g_retryOwed.clear();
  }
  return true;
}

// A frame is made (a sequence or a continuous acquisition started, a trigger taken): a failure
// not retried before it is no longer retried.
void madeFrame() { g_retryOwed.clear(); }

// Lets the compiler check each record() format against its arguments.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
  // vsnprintf cuts a longer line short at 511 characters, and the cut text is what gets recorded.
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_transcript += line;
  g_transcript += '\n';
  if (!g_transcriptPath.empty()) {
    // The file is opened, flushed and closed for every line, so it holds each line written so far
    // even if the process then ends abruptly.
    if (FILE* fp = fopen(g_transcriptPath.c_str(), "a")) {
      fprintf(fp, "%s\n", line);
      fflush(fp);
      fclose(fp);
    }
  }
}

// Returns null without setting an error. camera() adds the error.
Camera* byHandle(PvHandle handle) {
  if (!g_init) return nullptr;
  for (Camera& c : g_cams)
    if (c.open && c.handle == handle) return &c;
  return nullptr;
}

// The open camera of a handle, or null with the error set.
Camera* camera(PvHandle handle) {
  if (!g_init) {
    fail(kErrNotInit);
    return nullptr;
  }
  Camera* c = byHandle(handle);
  if (!c) fail(kErrNotOpen);
  return c;
}

// The lock is held until the function returns. A call taken by an injected failure returns 0 with
// g_error already set to kErrInjected.
#define SIM_ENTER()                        \
  std::lock_guard<std::mutex> lock(g_mu);  \
  if (!enter(__func__)) return 0
// The key says what the call is about, so that a later call of the same function counts as a retry
// only if it is about the same thing.
#define SIM_ENTER_ABOUT(key)               \
  std::lock_guard<std::mutex> lock(g_mu);  \
  if (!enter(__func__, key)) return 0
// Uses the handle's text as the key and declares cam for the function body. An unknown or closed
// handle returns 0.
#define SIM_CAMERA(handle)                   \
  SIM_ENTER_ABOUT(std::to_string(handle));   \
  Camera* cam = camera(handle); \
  if (!cam) return 0

// Integer division drops a partial bin: columns 0 to 9 with sbin 4 give 10 / 4 = 2 binned columns.
int binnedCols(const PvRegion& r) { return (r.s2 - r.s1 + 1) / r.sbin; }
int binnedRows(const PvRegion& r) { return (r.p2 - r.p1 + 1) / r.pbin; }

// The bins are checked to be positive before binnedCols and binnedRows divide by them. The final
// checks refuse a bin wider than the region, such as 3 columns with sbin 4, which would give 0
// columns.
bool regionFits(const Camera& c, const PvRegion* r) {
  return r && r->sbin > 0 && r->pbin > 0 && r->s1 <= r->s2 && r->p1 <= r->p2 && r->s2 < c.cols && r->p2 < c.rows &&
         binnedCols(*r) > 0 && binnedRows(*r) > 0;
}

// Writes frame `number` of the region to dst.
void writeFrame(const PvRegion& r, int number, uint8_t* dst) {
  const int cols = binnedCols(r), rows = binnedRows(r);
  const size_t rowBytes = static_cast<size_t>(cols) * sizeof(uint16_t);
  // After a reset g_rows is empty, so the size check alone forces a rebuild even when the zeroed
  // g_rowsRegion matches.
  if (g_rows.size() != 256u * static_cast<size_t>(cols) || memcmp(&g_rowsRegion, &r, sizeof r) != 0) {
    g_rows.resize(256u * static_cast<size_t>(cols));
    uint16_t* p = g_rows.data();
    for (int value = 0; value < 256; ++value)
      for (int i = 0; i < cols; ++i) *p++ = pvcamsim_pixel(r.s1 + i * r.sbin, value, 0);
    g_rowsRegion = r;
  }
  for (int j = 0; j < rows; ++j) {
    const int value = (r.p1 + j * r.pbin + number) & 0xFF;
    memcpy(dst + static_cast<size_t>(j) * rowBytes, g_rows.data() + static_cast<size_t>(value) * cols, rowBytes);
  }
}

// ---- configuration ----

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Reads whitespace-separated integers. It succeeds only when the whole text was read as numbers
// and there are exactly want of them, or at least one when want is 0. So "3 x", an empty value,
// and "1 2" when one number is wanted all fail.
bool numbers(const std::string& text, std::vector<long long>* out, size_t want) {
  std::istringstream in(text);
  long long v;
  out->clear();
  while (in >> v) out->push_back(v);
  return in.eof() && (want == 0 ? !out->empty() : out->size() == want);
}

// 0, or the number of the first line not understood.
int configureLocked(const std::string& text) {
  std::vector<Camera> cams;
  int firstHandle = 0;
  std::map<std::string, int> failures;
  int behaviour = PVCAMSIM_COMPLETES;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  Camera* c = nullptr;
  while (std::getline(in, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line == "[camera]") {
      cams.emplace_back();
      c = &cams.back();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return number;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    std::vector<long long> v;
    if (key == "first_handle" && numbers(value, &v, 1)) {
      firstHandle = static_cast<int>(v[0]);
    } else if (key == "never_complete" && numbers(value, &v, 1)) {
      behaviour = v[0] ? PVCAMSIM_NEVER_COMPLETES : PVCAMSIM_COMPLETES;
    } else if (key == "readout_fails" && numbers(value, &v, 1)) {
      behaviour = v[0] ? PVCAMSIM_READOUT_FAILS : PVCAMSIM_COMPLETES;
    } else if (key == "fail") {
      std::istringstream f(value);
      std::string function;
      int count = 0;
      // A fail line needs a function name followed by a count. The count arms that function
      // exactly as pvcamsim_fail would.
      if (!(f >> function >> count)) return number;
      failures[function] = count;
    } else if (!c) {
      return number;
    } else if (key == "name" && !value.empty()) {
      c->name = value;
    } else if (key == "chip") {
      c->chip = value;
    } else if (key == "size" && numbers(value, &v, 2) && v[0] > 0 && v[1] > 0 && v[0] <= 65535 && v[1] <= 65535) {
      c->cols = v[0];
      c->rows = v[1];
    } else if (key == "pixel" && numbers(value, &v, 2)) {
      c->pixSerSize = c->pixParSize = v[0];
      c->pixSerDist = c->pixParDist = v[1];
    } else if (key == "bits" && numbers(value, &v, 1)) {
      c->bits = v[0];
    } else if (key == "speeds" && numbers(value, &v, 0)) {
      c->speeds.assign(v.begin(), v.end());
    } else if (key == "max_gain" && numbers(value, &v, 1)) {
      c->maxGain = v[0];
    } else if (key == "em_max" && numbers(value, &v, 1)) {
      c->emMax = v[0];
    } else if (key == "temp_range" && numbers(value, &v, 2) && v[0] <= v[1]) {
      c->tempLow = v[0];
      c->tempHigh = v[1];
    } else if (key == "circular" && numbers(value, &v, 1)) {
      c->circular = v[0];
    } else {
      return number;
    }
  }
  // Each camera starts at a setpoint of 2000 hundredths clamped into its range. kCoolSnap's range
  // of -8000 to 2500 keeps 2000, while a range of 0 to 1 gives 1.
  for (Camera& cam : cams) cam.setpoint = std::clamp<int64_t>(2000, cam.tempLow, cam.tempHigh);
  g_cams = std::move(cams);
  g_firstHandle = firstHandle;
  g_failures = std::move(failures);
  // Passes are cleared with the configuration, but call counts, injected counts and the transcript
  // are kept.
  g_passes.clear();
  g_behaviour = behaviour;
  return 0;
}

// Maps field names to member pointers, so one table serves both pvcamsim_get and pvcamsim_set. An
// unknown name gives null.
int64_t* field(Camera& c, const std::string& name) {
  static const std::map<std::string, int64_t Camera::*> fields = {
      {"open", &Camera::open},
      {"handle", &Camera::handle},
      {"port", &Camera::port},
      {"speed_entry", &Camera::speedEntry},
      {"spd_gain", &Camera::spdGain},
      {"em_gain", &Camera::emGain},
      {"setpoint", &Camera::setpoint},
      {"clear_mode", &Camera::clearMode},
      {"clear_cycles", &Camera::clearCycles},
      {"pmode", &Camera::pmode},
      {"pclock", &Camera::pclock},
      {"shutter_mode", &Camera::shutterMode},
      {"open_delay", &Camera::openDelay},
      {"close_delay", &Camera::closeDelay},
      {"retries", &Camera::retries},
      {"timeout", &Camera::timeout},
      {"exp_time", &Camera::expTime},
      {"firmware", &Camera::firmware},
      {"circular", &Camera::circular},
      {"pix_ser_dist", &Camera::pixSerDist},
      {"pix_par_dist", &Camera::pixParDist},
      {"pix_ser_size", &Camera::pixSerSize},
      {"pix_par_size", &Camera::pixParSize},
      {"max_gain", &Camera::maxGain},
      {"em_max", &Camera::emMax},
      {"triggers", &Camera::triggers},
  };
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &(c.*(it->second));
}

// The index is the position of the camera in the configuration, whether or not it is open.
Camera* byIndex(int index) {
  return index >= 0 && static_cast<size_t>(index) < g_cams.size() ? &g_cams[static_cast<size_t>(index)] : nullptr;
}

// ---- parameters ----

bool paramAvailable(const Camera& c, uint32_t id) {
  switch (id) {
    case PVCAM_PARAM_CHIP_NAME:
    case PVCAM_PARAM_CAM_FW_VERSION:
    case PVCAM_PARAM_SHTR_CLOSE_DELAY:
    case PVCAM_PARAM_READOUT_PORT:
    case PVCAM_PARAM_PMODE:
    case PVCAM_PARAM_EXP_TIME:
      return true;
    case PVCAM_PARAM_GAIN_MULT_FACTOR:
    case PVCAM_PARAM_GAIN_MULT_ENABLE:
      return c.emMax > 0;
    case PVCAM_PARAM_CIRC_BUFFER:
      return c.circular != 0;
    default:
      return false;
  }
}

// The value is copied with memcpy, so the caller's pointer need not be aligned for T. Exactly
// sizeof(T) bytes are written, and the caller's buffer must hold them.
template <class T>
void put(void* value, T v) {
  memcpy(value, &v, sizeof v);
}

template <class T>
T take(const void* value) {
  T v;
  memcpy(&v, value, sizeof v);
  return v;
}

// Identifiers whose top byte is 9 are handled as enumerations: pl_set_param reads them as int32,
// and pl_get_enum_param accepts only these.
bool isEnum(uint32_t id) { return (id >> 24) == 9; }

}  // namespace

// ---- control functions ----

extern "C" {

// Unlike the library calls, the control functions do not go through enter(), so they are neither
// counted nor failed by injection.
void pvcamsim_reset(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  resetLocked();
}

// Returns 0, or the number of the first bad line. Null text is read as empty, which configures no
// cameras.
int pvcamsim_configure(const char* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  return configureLocked(text ? text : "");
}

// The next count calls of the function fail. Any passes are removed so that the failures start
// with the very next call, and a count of 0 disarms the function.
void pvcamsim_fail(const char* function, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!function) return;
  g_failures[function] = count;
  g_passes.erase(function);
}

// Only the nth call from now fails: n - 1 passes come first, followed by one failure. An n below 1
// disarms the function.
void pvcamsim_fail_call(const char* function, int n) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!function) return;
  g_failures[function] = n >= 1 ? 1 : 0;
  g_passes[function] = n >= 1 ? n - 1 : 0;
}

int pvcamsim_injected(const char* function) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = function ? g_injected.find(function) : g_injected.end();
  return it == g_injected.end() ? 0 : it->second;
}

int pvcamsim_retried(const char* function) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = function ? g_retried.find(function) : g_retried.end();
  return it == g_retried.end() ? 0 : it->second;
}

// Polls are kept at 1 or more, because pl_exp_check_status divides by them.
void pvcamsim_status(int polls, int behaviour) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_pollsPerFrame = std::max(1, polls);
  g_behaviour = behaviour;
}

// Writes one frame into each open camera that has started a continuous acquisition, in slot
// triggers % slots. With 3 slots, triggers 0 to 3 land in slots 0, 1, 2 and 0, and the frame
// number shifts the rows each time. Returns the number of cameras written, and ends a pending
// retry only when some frame was made.
int pvcamsim_trigger(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  int written = 0;
  for (Camera& c : g_cams) {
    if (!c.open || c.acq != Acq::Continuous || !c.started || !c.ring || c.slots == 0) continue;
    uint8_t* slot = c.ring + static_cast<size_t>(c.triggers % c.slots) * c.frameBytes;
    writeFrame(c.region, static_cast<int>(c.triggers), slot);
    c.latest = slot;
    ++c.triggers;
    ++written;
  }
  if (written > 0) madeFrame();
  return written;
}

// Returns -1 for an unknown index or name. This cannot be told apart from a field that holds -1,
// such as the handle before an open.
int64_t pvcamsim_get(int index, const char* name) {
  std::lock_guard<std::mutex> lock(g_mu);
  Camera* c = byIndex(index);
  int64_t* f = c && name ? field(*c, name) : nullptr;
  return f ? *f : -1;
}

// An unknown index or name is ignored without any report.
void pvcamsim_set(int index, const char* name, int64_t value) {
  std::lock_guard<std::mutex> lock(g_mu);
  Camera* c = byIndex(index);
  if (int64_t* f = c && name ? field(*c, name) : nullptr) *f = value;
}

// A null or empty name gives the total of all counted calls.
int pvcamsim_calls(const char* function) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!function || !*function) return g_totalCalls;
  auto it = g_calls.find(function);
  return it == g_calls.end() ? 0 : it->second;
}

// Always returns the full length, so a caller can first ask with a null buffer and then pass
// length + 1, as the fixture's transcript() does. At most size - 1 characters are copied, followed
// by a terminator.
size_t pvcamsim_transcript(char* text, size_t size) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (text && size > 0) {
    const size_t n = std::min(size - 1, g_transcript.size());
    memcpy(text, g_transcript.data(), n);
    text[n] = '\0';
  }
  return g_transcript.size();
}

void pvcamsim_clear_transcript(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_transcript.clear();
}

// ---- the library ----

PvBool pl_pvcam_init(void) {
  SIM_ENTER();
  const char* path = getenv("PVCAMSIM_CONFIG");
  if (path && *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The stream is checked after reading, so a file that cannot be opened reports -1 ("cannot
    // read") rather than being taken as an empty configuration.
    const int bad = in ? configureLocked(text.str()) : -1;
    if (bad != 0) {
      fprintf(stderr, "pvcamsim: %s: %s %d\n", path, bad < 0 ? "cannot read" : "bad line", bad);
      return fail(kErrConfig);
    }
  }
  for (Camera& c : g_cams) c.open = 0;
  g_init = true;
  g_opened = 0;
  return 1;
}

// Stops any acquisition on every camera, so a later init starts from closed, idle cameras.
PvBool pl_pvcam_uninit(void) {
  SIM_ENTER();
  if (!g_init) return fail(kErrNotInit);
  for (Camera& c : g_cams) {
    c.open = 0;
    c.started = false;
    c.acq = Acq::None;
  }
  g_init = false;
  return 1;
}

PvBool pl_pvcam_get_ver(uint16_t* version) {
  SIM_ENTER();
  *version = 0x0307;
  return 1;
}

PvBool pl_ddi_get_ver(uint16_t* version) {
  SIM_ENTER();
  *version = 0x0100;
  return 1;
}

PvBool pl_exp_init_seq(void) {
  SIM_ENTER();
  return g_init ? 1 : fail(kErrNotInit);
}

// The count comes from the configuration and is narrowed to int16_t.
PvBool pl_cam_get_total(int16_t* count) {
  SIM_ENTER();
  if (!g_init) return fail(kErrNotInit);
  *count = static_cast<int16_t>(g_cams.size());
  return 1;
}

PvBool pl_cam_get_name(int16_t index, char* name) {
  SIM_ENTER();
  if (!g_init) return fail(kErrNotInit);
  Camera* c = byIndex(index);
  if (!c) return fail(kErrNoCamera);
  snprintf(name, PVCAM_TEXT_LEN, "%s", c->name.c_str());
  return 1;
}

// Opens the first camera of that name that is not open yet, so two cameras sharing a name open in
// turn. The third argument is ignored.
PvBool pl_cam_open(char* name, PvHandle* handle, int16_t) {
  SIM_ENTER();
  if (!g_init) return fail(kErrNotInit);
  for (Camera& c : g_cams) {
    if (c.open || c.name != name) continue;
    c.open = 1;
    c.handle = g_firstHandle + g_opened++;
    *handle = static_cast<PvHandle>(c.handle);
    return 1;
  }
  return fail(kErrNoCamera);
}

// Stops any acquisition, so a camera that is opened again starts idle.
PvBool pl_cam_close(PvHandle handle) {
  SIM_CAMERA(handle);
  cam->open = 0;
  cam->started = false;
  cam->acq = Acq::None;
  return 1;
}

// PVCAM_ATTR_AVAIL succeeds even for an unavailable parameter and reports 0. The type, access and
// count attributes fail for an unavailable one. Access is 1 for the chip name and firmware version
// and 3 for every other parameter. The count is the number of ports for the readout port, 2 for
// PMODE, and 1 otherwise.
PvBool pl_get_param(PvHandle handle, uint32_t id, int16_t attribute, void* value) {
  SIM_CAMERA(handle);
  const bool available = paramAvailable(*cam, id);
  switch (attribute) {
    case PVCAM_ATTR_AVAIL:
      put<uint16_t>(value, available ? 1 : 0);
      return 1;
    case PVCAM_ATTR_TYPE:
      if (!available) return fail(kErrNoParam);
      put<uint16_t>(value, static_cast<uint16_t>(id >> 24));
      return 1;
    case PVCAM_ATTR_ACCESS:
      if (!available) return fail(kErrNoParam);
      put<uint16_t>(value, (id == PVCAM_PARAM_CHIP_NAME || id == PVCAM_PARAM_CAM_FW_VERSION) ? 1 : 3);
      return 1;
    case PVCAM_ATTR_COUNT:
      if (!available) return fail(kErrNoParam);
      put<uint32_t>(value, id == PVCAM_PARAM_READOUT_PORT ? cam->portCount() : id == PVCAM_PARAM_PMODE ? 2 : 1);
      return 1;
    case PVCAM_ATTR_CURRENT:
    case PVCAM_ATTR_MAX:
      // The current value and the maximum share the switch below, where max picks between them.
      break;
    default:
      return fail(kErrRange);
  }
  if (!available) return fail(kErrNoParam);
  const bool max = attribute == PVCAM_ATTR_MAX;
  switch (id) {
    case PVCAM_PARAM_CHIP_NAME:
      // The chip name has no maximum, so asking for one is a range error.
      if (max) return fail(kErrRange);
      snprintf(static_cast<char*>(value), PVCAM_TEXT_LEN, "%s", cam->chip.c_str());
      return 1;
    case PVCAM_PARAM_CAM_FW_VERSION:
      put<uint16_t>(value, max ? 0xFFFF : static_cast<uint16_t>(cam->firmware));
      return 1;
    case PVCAM_PARAM_SHTR_CLOSE_DELAY:
      put<uint16_t>(value, max ? 0xFFFF : static_cast<uint16_t>(cam->closeDelay));
      return 1;
    case PVCAM_PARAM_READOUT_PORT:
      put<int32_t>(value, max ? cam->portCount() - 1 : static_cast<int32_t>(cam->port));
      return 1;
    case PVCAM_PARAM_PMODE:
      // The current value is read from pclock, which is where pl_set_param stores PMODE.
      put<int32_t>(value, max ? 1 : static_cast<int32_t>(cam->pclock));
      return 1;
    case PVCAM_PARAM_GAIN_MULT_FACTOR:
      put<uint16_t>(value, static_cast<uint16_t>(max ? cam->emMax : cam->emGain));
      return 1;
    case PVCAM_PARAM_EXP_TIME:
      put<uint16_t>(value, max ? 0xFFFF : static_cast<uint16_t>(cam->expTime));
      return 1;
    // Parameters with no case here, such as the multiplier enable and circular buffer flags,
    // report 1 as both their current value and their maximum.
    default:  // the booleans
      put<uint16_t>(value, 1);
      return 1;
  }
}

// An enumeration is read as int32, and any other parameter as uint16. The recorded line shows the
// identifier as 8 hex digits followed by the value, as in the EVOLVE rows of the gain test.
PvBool pl_set_param(PvHandle handle, uint32_t id, void* value) {
  SIM_CAMERA(handle);
  if (!paramAvailable(*cam, id)) return fail(kErrNoParam);
  if (isEnum(id)) {
    const int32_t v = take<int32_t>(value);
    if (id == PVCAM_PARAM_READOUT_PORT) {
      // The port is the only enumeration whose value is range-checked. Any other available
      // enumeration goes to pclock unchecked.
      if (v < 0 || v >= cam->portCount()) return fail(kErrRange);
      cam->port = v;
    } else {
      cam->pclock = v;
    }
    record("pl_set_param %d 0x%08X %d", handle, id, v);
    return 1;
  }
  const uint16_t v = take<uint16_t>(value);
  switch (id) {
    case PVCAM_PARAM_GAIN_MULT_FACTOR:
      // The multiplier must lie between 1 and emMax. With em_max = 1000, a value of 1001 is
      // refused and nothing is recorded.
      if (v < 1 || v > cam->emMax) return fail(kErrRange);
      cam->emGain = v;
      break;
    case PVCAM_PARAM_SHTR_CLOSE_DELAY:
      cam->closeDelay = v;
      break;
    case PVCAM_PARAM_EXP_TIME:
      cam->expTime = v;
      break;
    default:
      // An available parameter with no setter here, such as the chip name, fails without any
      // change.
      return fail(kErrNoParam);
  }
  record("pl_set_param %d 0x%08X %d", handle, id, v);
  return 1;
}

// An entry's value is its index. The text names the entry and is written only when a buffer of
// non-zero length is given.
PvBool pl_get_enum_param(PvHandle handle, uint32_t id, uint32_t index, int32_t* value, char* text,
                         uint32_t length) {
  SIM_CAMERA(handle);
  if (!paramAvailable(*cam, id) || !isEnum(id)) return fail(kErrNoParam);
  const uint32_t count = id == PVCAM_PARAM_READOUT_PORT ? static_cast<uint32_t>(cam->portCount()) : 2;
  if (index >= count) return fail(kErrRange);
  *value = static_cast<int32_t>(index);
  if (text && length > 0) {
    const char* name = id == PVCAM_PARAM_READOUT_PORT ? (cam->emMax > 0 && index == 0 ? "Multiplication gain" : "Normal")
                                                      : (index == 0 ? "Normal" : "Frame transfer");
    snprintf(text, length, "%s", name);
  }
  return 1;
}

PvBool pl_spdtab_get_entries(PvHandle handle, int16_t* count) {
  SIM_CAMERA(handle);
  *count = static_cast<int16_t>(cam->speeds.size());
  return 1;
}

PvBool pl_spdtab_set_num(PvHandle handle, int16_t entry) {
  SIM_CAMERA(handle);
  // The entry is 0-based, so with two speeds only 0 and 1 are accepted.
  if (entry < 0 || static_cast<size_t>(entry) >= cam->speeds.size()) return fail(kErrRange);
  cam->speedEntry = entry;
  record("pl_spdtab_set_num %d %d", handle, entry);
  return 1;
}

// Returns the time of the entry currently selected, taken from the speeds list.
PvBool pl_spdtab_get_time(PvHandle handle, uint16_t* ns) {
  SIM_CAMERA(handle);
  *ns = cam->speeds[static_cast<size_t>(cam->speedEntry)];
  return 1;
}

PvBool pl_spdtab_get_max_gain(PvHandle handle, int16_t* gain) {
  SIM_CAMERA(handle);
  *gain = static_cast<int16_t>(cam->maxGain);
  return 1;
}

PvBool pl_spdtab_get_bits(PvHandle handle, int16_t* bits) {
  SIM_CAMERA(handle);
  *bits = static_cast<int16_t>(cam->bits);
  return 1;
}

PvBool pl_spdtab_set_gain(PvHandle handle, int16_t gain) {
  SIM_CAMERA(handle);
  // The gain must lie between 1 and max_gain, so kCoolSnap accepts 1 to 3.
  if (gain < 1 || gain > cam->maxGain) return fail(kErrRange);
  cam->spdGain = gain;
  record("pl_spdtab_set_gain %d %d", handle, gain);
  return 1;
}

PvBool pl_ccd_get_ser_size(PvHandle handle, uint16_t* columns) {
  SIM_CAMERA(handle);
  *columns = static_cast<uint16_t>(cam->cols);
  return 1;
}

PvBool pl_ccd_get_par_size(PvHandle handle, uint16_t* rows) {
  SIM_CAMERA(handle);
  *rows = static_cast<uint16_t>(cam->rows);
  return 1;
}

PvBool pl_ccd_get_pix_ser_dist(PvHandle handle, uint16_t* nm) {
  SIM_CAMERA(handle);
  *nm = static_cast<uint16_t>(cam->pixSerDist);
  return 1;
}

PvBool pl_ccd_get_pix_par_dist(PvHandle handle, uint16_t* nm) {
  SIM_CAMERA(handle);
  *nm = static_cast<uint16_t>(cam->pixParDist);
  return 1;
}

PvBool pl_ccd_get_pix_ser_size(PvHandle handle, uint16_t* nm) {
  SIM_CAMERA(handle);
  *nm = static_cast<uint16_t>(cam->pixSerSize);
  return 1;
}

PvBool pl_ccd_get_pix_par_size(PvHandle handle, uint16_t* nm) {
  SIM_CAMERA(handle);
  *nm = static_cast<uint16_t>(cam->pixParSize);
  return 1;
}

PvBool pl_ccd_get_fwell_capacity(PvHandle handle, uint32_t* electrons) {
  SIM_CAMERA(handle);
  *electrons = static_cast<uint32_t>(cam->well);
  return 1;
}

// The high limit is written first and the low limit second, both in hundredths.
PvBool pl_ccd_get_tmp_range(PvHandle handle, int16_t* high, int16_t* low) {
  SIM_CAMERA(handle);
  *high = static_cast<int16_t>(cam->tempHigh);
  *low = static_cast<int16_t>(cam->tempLow);
  return 1;
}

// The simulated camera always reads exactly its setpoint.
PvBool pl_ccd_get_tmp(PvHandle handle, int16_t* hundredths) {
  SIM_CAMERA(handle);
  *hundredths = static_cast<int16_t>(cam->setpoint);
  return 1;
}

PvBool pl_ccd_set_tmp_setpoint(PvHandle handle, int16_t hundredths) {
  SIM_CAMERA(handle);
  // The setpoint must lie within the configured range in hundredths. For kCoolSnap that is -8000
  // to 2500.
  if (hundredths < cam->tempLow || hundredths > cam->tempHigh) return fail(kErrRange);
  cam->setpoint = hundredths;
  record("pl_ccd_set_tmp_setpoint %d %d", handle, hundredths);
  return 1;
}

PvBool pl_ccd_set_clear_mode(PvHandle handle, int16_t mode) {
  SIM_CAMERA(handle);
  // Modes 0 to 5 are accepted, and any other mode is a range error.
  if (mode < 0 || mode > 5) return fail(kErrRange);
  cam->clearMode = mode;
  record("pl_ccd_set_clear_mode %d %d", handle, mode);
  return 1;
}

PvBool pl_ccd_set_clear_cycles(PvHandle handle, uint16_t cycles) {
  SIM_CAMERA(handle);
  // The number of cycles is taken unchecked.
  cam->clearCycles = cycles;
  record("pl_ccd_set_clear_cycles %d %d", handle, cycles);
  return 1;
}

PvBool pl_ccd_get_clear_mode(PvHandle handle, int16_t* mode) {
  SIM_CAMERA(handle);
  *mode = static_cast<int16_t>(cam->clearMode);
  return 1;
}

PvBool pl_ccd_get_clear_cycles(PvHandle handle, uint16_t* cycles) {
  SIM_CAMERA(handle);
  *cycles = static_cast<uint16_t>(cam->clearCycles);
  return 1;
}

PvBool pl_ccd_set_pmode(PvHandle handle, int16_t mode) {
  SIM_CAMERA(handle);
  cam->pmode = mode;
  record("pl_ccd_set_pmode %d %d", handle, mode);
  return 1;
}

PvBool pl_dd_get_retries(PvHandle handle, uint16_t* retries) {
  SIM_CAMERA(handle);
  *retries = static_cast<uint16_t>(cam->retries);
  return 1;
}

PvBool pl_dd_set_retries(PvHandle handle, uint16_t retries) {
  SIM_CAMERA(handle);
  cam->retries = retries;
  record("pl_dd_set_retries %d %d", handle, retries);
  return 1;
}

PvBool pl_dd_get_timeout(PvHandle handle, uint16_t* ms) {
  SIM_CAMERA(handle);
  *ms = static_cast<uint16_t>(cam->timeout);
  return 1;
}

PvBool pl_dd_set_timeout(PvHandle handle, uint16_t ms) {
  SIM_CAMERA(handle);
  cam->timeout = ms;
  record("pl_dd_set_timeout %d %d", handle, ms);
  return 1;
}

PvBool pl_dd_get_ver(PvHandle handle, uint16_t* version) {
  SIM_CAMERA(handle);
  *version = 0x0200;
  return 1;
}

PvBool pl_shtr_set_open_mode(PvHandle handle, int16_t mode) {
  SIM_CAMERA(handle);
  // Modes 0 to 4 are accepted, and any other mode is a range error.
  if (mode < 0 || mode > 4) return fail(kErrRange);
  cam->shutterMode = mode;
  record("pl_shtr_set_open_mode %d %d", handle, mode);
  return 1;
}

PvBool pl_shtr_get_open_dly(PvHandle handle, uint16_t* ms) {
  SIM_CAMERA(handle);
  *ms = static_cast<uint16_t>(cam->openDelay);
  return 1;
}

PvBool pl_shtr_set_open_dly(PvHandle handle, uint16_t ms) {
  SIM_CAMERA(handle);
  cam->openDelay = ms;
  record("pl_shtr_set_open_dly %d %d", handle, ms);
  return 1;
}

// The key is the whole request, built before locking, so a retry counts only when it asks for the
// same set-up. A null region leaves the key empty and later fails with kErrRegion. The number of
// bytes is the frame size times the exposures: a 100 by 100 unbinned region gives 20000 bytes per
// frame, so 3 exposures give 60000.
PvBool pl_exp_setup_seq(PvHandle handle, uint16_t exposures, uint16_t regions, const PvRegion* region, int16_t mode,
                        uint32_t ms, uint32_t* bytes) {
  char request[160] = "";
  if (region)
    snprintf(request, sizeof request, "%d %d %d %d %d %d %d %d %d %d %u", handle, exposures, regions, region->s1,
             region->s2, region->sbin, region->p1, region->p2, region->pbin, mode, ms);
  SIM_ENTER_ABOUT(request);
  Camera* cam = camera(handle);
  if (!cam) return 0;
  // Exactly one region is supported, and at least one exposure is required.
  if (exposures < 1 || regions != 1) return fail(kErrRange);
  if (!regionFits(*cam, region)) return fail(kErrRegion);
  cam->acq = Acq::Sequence;
  cam->started = false;
  cam->region = *region;
  cam->exposures = exposures;
  cam->frameBytes = static_cast<uint32_t>(binnedCols(*region)) * static_cast<uint32_t>(binnedRows(*region)) * 2u;
  *bytes = cam->frameBytes * exposures;
  record("pl_exp_setup_seq %d %d %d %d %d %d %d %d %d %d %u", handle, exposures, regions, region->s1, region->s2,
         region->sbin, region->p1, region->p2, region->pbin, mode, ms);
  return 1;
}

// The buffer must hold every frame of the set-up. Frames are written into it later by
// pl_exp_check_status, and the counts of written frames and polls start again from zero.
PvBool pl_exp_start_seq(PvHandle handle, void* buffer) {
  SIM_CAMERA(handle);
  if (cam->acq != Acq::Sequence) return fail(kErrNotSetUp);
  if (!buffer) return fail(kErrRange);
  cam->sequence = static_cast<uint8_t*>(buffer);
  cam->written = 0;
  cam->started = true;
  madeFrame();
  cam->polls = 0;
  record("pl_exp_start_seq %d", handle);
  return 1;
}

// Progress is derived from the count of polls. With 4 polls per frame and 2 exposures: poll 1
// reports exposure in progress, poll 2 reports readout in progress because step 2 times 2 is not
// below 4, poll 4 finishes frame 1, and poll 8 completes. NEVER_COMPLETES and READOUT_FAILS take
// precedence over this count, and the call itself still succeeds under both.
PvBool pl_exp_check_status(PvHandle handle, int16_t* state, uint32_t* bytes) {
  SIM_CAMERA(handle);
  *bytes = 0;
  if (!cam->started || cam->acq != Acq::Sequence) {
    *state = PVCAM_READOUT_NOT_ACTIVE;
    return 1;
  }
  if (g_behaviour == PVCAMSIM_NEVER_COMPLETES) {
    *state = PVCAM_EXPOSURE_IN_PROGRESS;
    return 1;
  }
  if (g_behaviour == PVCAMSIM_READOUT_FAILS) {
    *state = PVCAM_READOUT_FAILED;
    // Stores an error, so the driver's error query after a failed readout has a code to report.
    g_error = kErrRange;
    return 1;
  }
  ++cam->polls;
  const int done = std::min(cam->exposures, cam->polls / g_pollsPerFrame);
  for (; cam->written < done; ++cam->written)
    writeFrame(cam->region, cam->written, cam->sequence + static_cast<size_t>(cam->written) * cam->frameBytes);
  *bytes = static_cast<uint32_t>(done) * cam->frameBytes;
  if (done >= cam->exposures) {
    *state = PVCAM_READOUT_COMPLETE;
  } else {
    const int step = cam->polls % g_pollsPerFrame;
    *state = step * 2 < g_pollsPerFrame ? PVCAM_EXPOSURE_IN_PROGRESS : PVCAM_READOUT_IN_PROGRESS;
  }
  return 1;
}

// The acquisition stays of type Sequence, so pl_exp_start_seq can start again without a new
// set-up.
PvBool pl_exp_finish_seq(PvHandle handle, void*, int16_t) {
  SIM_CAMERA(handle);
  cam->started = false;
  record("pl_exp_finish_seq %d", handle);
  return 1;
}

PvBool pl_exp_abort(PvHandle handle, int16_t mode) {
  SIM_CAMERA(handle);
  cam->started = false;
  record("pl_exp_abort %d %d", handle, mode);
  return 1;
}

// The acquisition and buffer modes are only recorded. A camera configured with circular = 0
// refuses the set-up with kErrNoParam.
PvBool pl_exp_setup_cont(PvHandle handle, uint16_t regions, const PvRegion* region, int16_t mode, uint32_t ms,
                         uint32_t* frameBytes, int16_t bufferMode) {
  SIM_CAMERA(handle);
  if (regions != 1) return fail(kErrRange);
  if (!regionFits(*cam, region)) return fail(kErrRegion);
  if (!cam->circular) return fail(kErrNoParam);
  cam->acq = Acq::Continuous;
  cam->started = false;
  cam->region = *region;
  cam->frameBytes = static_cast<uint32_t>(binnedCols(*region)) * static_cast<uint32_t>(binnedRows(*region)) * 2u;
  *frameBytes = cam->frameBytes;
  record("pl_exp_setup_cont %d %d %d %d %d %d %d %d %d %u %d", handle, regions, region->s1, region->s2, region->sbin,
         region->p1, region->p2, region->pbin, mode, ms, bufferMode);
  return 1;
}

// A buffer smaller than one frame is refused. The trigger count is reset, so the frames of each
// start are numbered from 0 and fill the ring from slot 0.
PvBool pl_exp_start_cont(PvHandle handle, void* buffer, uint32_t bytes) {
  SIM_CAMERA(handle);
  if (cam->acq != Acq::Continuous) return fail(kErrNotSetUp);
  if (!buffer || bytes < cam->frameBytes) return fail(kErrRange);
  cam->ring = static_cast<uint8_t*>(buffer);
  cam->slots = bytes / cam->frameBytes;
  cam->latest = nullptr;
  cam->triggers = 0;
  cam->started = true;
  madeFrame();
  record("pl_exp_start_cont %d %u", handle, bytes);
  return 1;
}

// The ring is forgotten but the acquisition type stays Continuous, so pl_exp_start_cont may follow
// without a new set-up.
PvBool pl_exp_stop_cont(PvHandle handle, int16_t mode) {
  SIM_CAMERA(handle);
  cam->started = false;
  cam->ring = nullptr;
  cam->latest = nullptr;
  record("pl_exp_stop_cont %d %d", handle, mode);
  return 1;
}

// Fails until the first trigger after a start has written a frame.
PvBool pl_exp_get_latest_frame(PvHandle handle, void** frame) {
  SIM_CAMERA(handle);
  if (!cam->started || !cam->latest) return fail(kErrNoFrame);
  *frame = cam->latest;
  return 1;
}

// Bypasses enter(), so an injected failure never takes it and it leaves a pending retry in place.
// It is still counted among the calls.
int16_t pl_error_code(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_calls["pl_error_code"];
  ++g_totalCalls;
  return static_cast<int16_t>(g_error);
}

// Formats the text with the code in parentheses after it. The text buffer must hold PVCAM_TEXT_LEN
// characters.
PvBool pl_error_message(int16_t code, char* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_calls["pl_error_message"];
  ++g_totalCalls;
  snprintf(text, PVCAM_TEXT_LEN, "%s (C%d)", errorText(code), code);
  return 1;
}

#ifndef PVCAMSIM_NO_DIAGNOSTICS
// Defines a getter that checks the handle and writes expr cast to the given type. expr may use
// cam.
#define SIM_DIAG(name, type, expr) \
  PvBool name(PvHandle handle, type* v) {   \
    SIM_CAMERA(handle);                     \
    *v = static_cast<type>(expr);           \
    return 1;                               \
  }

// Succeeds for any open camera.
PvBool pl_cam_check(PvHandle handle) {
  SIM_CAMERA(handle);
  return 1;
}

PvBool pl_cam_get_diags(PvHandle handle) {
  SIM_CAMERA(handle);
  return 1;
}

PvBool pl_ccd_get_chip_name(PvHandle handle, char* name) {
  SIM_CAMERA(handle);
  snprintf(name, PVCAM_TEXT_LEN, "%s", cam->chip.c_str());
  return 1;
}

// A length of 0 or less writes nothing.
PvBool pl_dd_get_info(PvHandle handle, int16_t length, char* text) {
  SIM_CAMERA(handle);
  if (length > 0) snprintf(text, static_cast<size_t>(length), "simulated camera library");
  return 1;
}

// These report either fixed values or the state stored by the setters above: setpoint, speed
// entry, gains, port, shutter mode and pmode. A camera counts as frame-transfer capable when it
// has an EM multiplier.
SIM_DIAG(pl_ccd_get_serial_num, uint16_t, 1234)
SIM_DIAG(pl_ccd_get_adc_offset, int16_t, 100)
SIM_DIAG(pl_ccd_get_premask, uint16_t, 0)
SIM_DIAG(pl_ccd_get_postmask, uint16_t, 0)
SIM_DIAG(pl_ccd_get_prescan, uint16_t, 0)
SIM_DIAG(pl_ccd_get_postscan, uint16_t, 0)
SIM_DIAG(pl_ccd_get_tmp_setpoint, int16_t, cam->setpoint)
SIM_DIAG(pl_ccd_get_preamp_dly, uint16_t, 0)
SIM_DIAG(pl_ccd_get_mpp_capable, int16_t, 1)
SIM_DIAG(pl_ccd_get_frame_capable, PvBool, cam->emMax > 0)
SIM_DIAG(pl_spdtab_get_num, int16_t, cam->speedEntry)
SIM_DIAG(pl_spdtab_get_gain, int16_t, cam->spdGain)
SIM_DIAG(pl_spdtab_get_port, int16_t, cam->port)
SIM_DIAG(pl_shtr_get_status, int16_t, 0)
SIM_DIAG(pl_shtr_get_open_mode, int16_t, cam->shutterMode)
SIM_DIAG(pl_ccs_get_port, int16_t, cam->port)
SIM_DIAG(pl_ccd_get_preflash, uint16_t, 0)
SIM_DIAG(pl_ccd_get_cooling_mode, int16_t, 0)
SIM_DIAG(pl_ccd_get_summing_well, PvBool, 0)
SIM_DIAG(pl_ccd_get_pmode, int16_t, cam->pmode)
#endif

}  // extern "C"
