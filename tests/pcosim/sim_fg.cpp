// Simulated microEnable frame-grabber library: the same exported functions the camera
// layer loads. Board n sees the simulated camera on serial port n; while that camera
// records, an acquisition fills the frame buffers with its frames in real (scaled) time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvcam/pco.edge/pco_vendor.h"
#include "tests/pcosim/pcosim.h"
#include "tests/pcosim/sim_camera.h"

// Exported under the names and signatures the camera layer resolves.
PCO_FG_FUNCTIONS(PCOSIM_EXPORT_FUNCTION)

namespace {

// Error codes that fail() stores and returns; Fg_getLastErrorNumber reports the latest one for a
// grabber, or the global one when no live grabber was given.
constexpr int32_t kErrGeneral = -1;
constexpr int32_t kErrParameter = -2070;
constexpr int32_t kErrTimeout = -2120;
constexpr int32_t kErrMemory = -2030;
constexpr int32_t kErrBoard = -2010;

using Clock = std::chrono::steady_clock;

// One Fg_AllocMemEx allocation split into equal slots. Frame n lands in slot (n-1) % buffers, so
// with 4 buffers frame 5 reuses slot 0.
struct Memory {
  std::unique_ptr<uint8_t[]> data;
  // bytes / buffers, rounded down: 1000 bytes in 3 buffers give 333-byte slots and leave 1 byte
  // unused.
  size_t bufferBytes = 0;
  int64_t buffers = 0;
  // The set-up whose frame each buffer holds.
  std::vector<std::vector<int64_t>> held;
};

struct Grabber {
  int board = 0;
  // Values Fg_setParameter accepted. produce reads FG_WIDTH as bytes per line and FG_HEIGHT as the
  // line count, taking 0 for either one never set.
  std::map<int32_t, int64_t> params;
  int32_t lastError = 0;
  std::string lastErrorText;
  std::vector<std::unique_ptr<Memory>> memories;
  // Acquisition. One thread per grabber, for its life, makes the free-running frames;
  // triggered ones are made by the trigger itself.
  std::thread worker;
  // These acquisition fields are read and written only under g_mu, by the calls below, onTrigger
  // and the worker thread, which holds the lock except while waiting on cv.
  bool quit = false;     // the grabber is being freed
  bool started = false;  // an acquisition was started and not stopped since
  bool running = false;  // it still wants frames
  Memory* memory = nullptr;
  // Frames asked for at start; only a positive count limits the acquisition, so a negative one
  // runs until stopped.
  int64_t count = -1;
  // Number of the newest frame produced; 0 right after a start, and frames are numbered from 1.
  int64_t last = 0;
  uint64_t seenTriggers = 0;  // the camera's triggers this acquisition has answered
  // Frames counted against count since the start.
  int64_t produced = 0;
  // Bumped by Fg_setStatusEx so that blocked waiters see a change and return.
  uint64_t unblocks = 0;
  // Wakes the worker on start, stop and quit, and wakes waiters in Fg_getLastPicNumberBlockingEx
  // on a new frame, an unblock or a stop.
  std::condition_variable cv;
  // The camera's frame for one set-up, written once and copied into the buffers.
  std::vector<uint8_t> frame;
  // Set-up and geometry that frame was written for; produce writes the frame again only when this
  // changes.
  std::vector<int64_t> frameKey;
};

// Guards all state in this file, the grabbers included; every exported function except
// Fg_getSWVersion locks it first.
std::mutex g_mu;
// Board type per index; an index past the end or a type of -1 makes Fg_Init fail.
std::vector<int> g_boards;
// Function name, or "name:parameter", mapped to the number of calls that are still to fail.
std::map<std::string, int> g_failures;
// Call counts per function, counted without any ":parameter" suffix.
std::map<std::string, int> g_calls;
// FG_CAMSTATUS value per board; a board never set reads 1.
std::map<int, int> g_camstatus;
// Last value each board was given. It outlives the grabber, so tests can read it after
// Fg_FreeGrabber.
std::map<int, std::map<int32_t, int64_t>> g_lastParams;
// Live handles. grabber() looks a pointer up here before use, so a freed or unknown handle gives
// null.
std::set<Grabber*> g_grabbers;
// The byte count of the latest Fg_AllocMemEx request, recorded even when that request fails.
size_t g_lastAlloc = 0;
int32_t g_lastError = 0;
std::string g_lastErrorText;

// The caller holds g_mu. Live grabbers and their acquisitions are left as they are.
void resetLocked() {
  g_boards = {FG_BOARD_AD4_CL};
  g_failures.clear();
  g_calls.clear();
  g_camstatus.clear();
  g_lastParams.clear();
  g_lastAlloc = 0;
  g_lastError = 0;
  g_lastErrorText.clear();
}

// "fg_fail = FUNCTION COUNT" lines of the settings file named by PCOSIM_CONFIG.
void applySettingsLocked() {
  // A value that does not parse as a word and a count is ignored; "Fg_AcquireEx 2" makes the next
  // two acquisitions fail.
  for (const auto& [name, value] : pcosim::ReadSettings(getenv(PCOSIM_CONFIG_ENV))) {
    if (name != "fg_fail") continue;
    char function[128] = {};
    int count = 0;
    if (sscanf(value.c_str(), "%127s %d", function, &count) == 2) g_failures[function] = count;
  }
}

void onTrigger(int board);

// Runs during static initialisation, after g_mu and the maps above are constructed, and registers
// onTrigger so the simulated camera's triggers reach the grabbers.
struct Init {
  Init() {
    resetLocked();
    applySettingsLocked();
    pcosim_cam_trigger_listener(&onTrigger);
  }
} g_init;

// Counts the call; true when an injected failure takes it.
bool failing(const std::string& name) {
  // The call is counted before the failure check, so injected failures count too;
  // "Fg_setParameter:5" counts as "Fg_setParameter". The lookup below uses the full name, so an
  // injection can target a single parameter.
  ++g_calls[name.substr(0, name.find(':'))];
  auto it = g_failures.find(name);
  // A count of 0 or less means disarmed.
  if (it == g_failures.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

template <class T>
T fail(Grabber* g, int32_t code, const char* text, T result) {
  if (g) {
    g->lastError = code;
    g->lastErrorText = text;
  } else {
    g_lastError = code;
    g_lastErrorText = text;
  }
  return result;
}

Grabber* grabber(void* fg) {
  auto* g = static_cast<Grabber*>(fg);
  return g_grabbers.count(g) ? g : nullptr;
}

Memory* memoryOf(Grabber* g, void* mem) {
  for (auto& m : g->memories)
    if (m.get() == mem) return m.get();
  return nullptr;
}

// Writes frame last+1 into its slot. With 1000-byte slots, width 300 and height 10, lines =
// min(10, 1000/300) = 3, so a frame never spills past its slot.
void produce(Grabber* g, const pcosim_frame_setup& f) {
  Memory* m = g->memory;
  const int64_t number = g->last + 1;
  uint8_t* buffer = m->data.get() + static_cast<size_t>((number - 1) % m->buffers) * m->bufferBytes;
  const size_t lineBytes = static_cast<size_t>(std::max<int64_t>(g->params[FG_WIDTH], 1));
  const int lines = static_cast<int>(std::min<int64_t>(g->params[FG_HEIGHT], static_cast<int64_t>(m->bufferBytes / lineBytes)));
  const std::vector<int64_t> key = {f.model, f.x0, f.y0, f.x1, f.y1, f.packing, f.line_order,
                                    static_cast<int64_t>(lineBytes), lines};
  if (key != g->frameKey) {
    // Lines is clamped at 0 so a negative height gives an empty frame rather than a huge size.
    g->frame.assign(lineBytes * static_cast<size_t>(std::max(lines, 0)), 0);
    pcosim::WriteFrame(f, g->frame.data(), lineBytes, lines);
    g->frameKey = key;
  }
  // A buffer that holds this set-up's frame already is left alone: the transfer costs the
  // host nothing, as a grabber's would.
  std::vector<int64_t>& held = m->held[static_cast<size_t>((number - 1) % m->buffers)];
  // A slot is rewritten only when the set-up it holds differs from the current key.
  if (held != key) {
    memcpy(buffer, g->frame.data(), g->frame.size());
    held = key;
  }
  g->last = number;
  // Wakes waiters in Fg_getLastPicNumberBlockingEx.
  g->cv.notify_all();
}

// Produces frames while the camera records: free running at its frame period, or one per
// trigger.
// One more frame of the acquisition; false once it has all it was started for.
bool produceCounted(Grabber* g, const pcosim_frame_setup& f) {
  produce(g, f);
  // With count 3, the third call sets produced to 3 and returns false, which ends the acquisition.
  return !(g->count > 0 && ++g->produced >= g->count);
}

// The triggered frame is there when the trigger returns, as the camera exposes at once.
void onTrigger(int board) {
  // Holds g_mu like the worker, so the two never produce at once. seenTriggers makes each camera
  // trigger yield one frame, whichever of the two sees it first.
  std::lock_guard<std::mutex> lock(g_mu);
  for (Grabber* g : g_grabbers) {
    if (g->board != board || !g->running || !g->memory) continue;
    pcosim_frame_setup f{};
    pcosim_cam_snapshot(g->board, &f);
    // Answers one pending trigger per call; the worker answers any others that are left.
    if (f.recording && f.trigger_mode != 0 && f.triggers > g->seenTriggers) {
      ++g->seenTriggers;
      if (!produceCounted(g, f)) g->running = false;
    }
    // Notifies even when no frame was made, so the worker checks the camera again.
    g->cv.notify_all();
  }
}

// Worker thread for one grabber. It sleeps on cv while no acquisition runs; otherwise it polls the
// camera snapshot, sleeping at most 1 ms at a time.
void acquire(Grabber* g) {
  std::unique_lock<std::mutex> lock(g_mu);
  pcosim_frame_setup f{};
  bool wasRecording = false;
  Clock::time_point next = Clock::now();
  while (!g->quit) {
    if (!g->running) {
      wasRecording = false;
      g->cv.wait(lock);
      continue;
    }
    pcosim_cam_snapshot(g->board, &f);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(f.frame_period, 0.001) * pcosim_time_scale()));
    const auto now = Clock::now();
    bool due = false;
    if (f.recording && f.trigger_mode == 0) {
      // The first free-running frame comes one period after recording starts. next += period then
      // keeps the schedule from drifting, and a late worker produces the missed frames back to
      // back.
      if (!wasRecording) next = now + period;
      due = now >= next;
    } else if (f.recording && f.triggers > g->seenTriggers) {
      ++g->seenTriggers;
      due = true;
    }
    wasRecording = f.recording;
    if (due) {
      next += period;
      if (!produceCounted(g, f)) {
        g->running = false;
        g->cv.notify_all();
      }
      continue;
    }
    // Free running waits until the next frame is due, but no longer than 1 ms, so a stop or a
    // set-up change is seen promptly.
    const auto wait = (f.recording && f.trigger_mode == 0) ? std::min<Clock::duration>(next - now, std::chrono::milliseconds(1))
                                                           : Clock::duration(std::chrono::milliseconds(1));
    g->cv.wait_for(lock, wait);
  }
}

// Ends an acquisition; false when none was started.
bool stop(Grabber* g) {
  if (!g->started) return false;
  g->started = false;
  g->running = false;
  // The memory is dropped with the acquisition, so Fg_FreeMemEx accepts it afterwards.
  g->memory = nullptr;
  g->cv.notify_all();
  return true;
}

}  // namespace

// ---- the library ----

void* Fg_Init(const char* applet, uint32_t board) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (failing(__func__)) return fail<void*>(nullptr, kErrBoard, "board initialisation failed (injected)", nullptr);
  // Only the applet "FullAreaGray8" is accepted, and each board takes one grabber at a time.
  if (!applet || strcmp(applet, "FullAreaGray8") != 0) return fail<void*>(nullptr, kErrGeneral, "unknown applet", nullptr);
  if (board >= g_boards.size() || g_boards[board] == -1) return fail<void*>(nullptr, kErrBoard, "no such board", nullptr);
  for (Grabber* g : g_grabbers)
    if (g->board == static_cast<int>(board)) return fail<void*>(nullptr, kErrBoard, "board in use", nullptr);
  auto* g = new Grabber;
  g->board = static_cast<int>(board);
  g_grabbers.insert(g);
  // The worker starts while g_mu is held, so it first runs after Fg_Init returns; it lives until
  // Fg_FreeGrabber.
  g->worker = std::thread(acquire, g);
  return g;
}

int32_t Fg_FreeGrabber(void* fg) {
  std::unique_lock<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  // Injected failures and invalid handles both fail here; with no handle the error goes to the
  // globals.
  if (failing(__func__) || !g) return fail<int32_t>(g, kErrGeneral, "invalid grabber", kErrGeneral);
  stop(g);
  g->quit = true;
  g->cv.notify_all();
  // Erased while g_mu is still held so that no other call or onTrigger finds it. The join happens
  // after unlocking because the worker needs g_mu to see quit.
  g_grabbers.erase(g);
  lock.unlock();
  g->worker.join();
  // Deleting the grabber releases its frame memories with it.
  delete g;
  return 0;
}

uint32_t Fg_getSerialNumber(void* fg) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  // A fixed base plus the board index, so each board reports its own serial; 0 for an unknown
  // handle.
  return g ? 0x4711u + static_cast<uint32_t>(g->board) : 0;
}

const char* Fg_getSWVersion() { return "5.4.2 (simulated)"; }

int32_t Fg_getBoardType(int32_t board) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Counted here, but no failure can be injected.
  ++g_calls[__func__];
  return board >= 0 && static_cast<size_t>(board) < g_boards.size() ? g_boards[static_cast<size_t>(board)] : -1;
}

int32_t Fg_setParameter(void* fg, int32_t parameter, const void* value, uint32_t port) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  // The injection key holds the parameter id, and only port 0 is accepted.
  if (failing(std::string(__func__) + ":" + std::to_string(parameter)) || !g || !value || port != 0)
    return fail<int32_t>(g, kErrParameter, "parameter could not be set", kErrParameter);
  static const std::set<int32_t> kWritable = {FG_WIDTH, FG_HEIGHT, FG_TIMEOUT, FG_FORMAT, FG_TRIGGERMODE,
                                              FG_CAMERA_LINK_CAMTYP};
  int32_t v;
  // The value is read as 32 bits through memcpy, whatever its alignment.
  memcpy(&v, value, sizeof v);
  if (!kWritable.count(parameter) || ((parameter == FG_WIDTH || parameter == FG_HEIGHT) && v <= 0))
    return fail<int32_t>(g, kErrParameter, "invalid parameter or value", kErrParameter);
  g->params[parameter] = v;
  // Mirrored per board so that pcosim_fg_parameter can report it.
  g_lastParams[g->board][parameter] = v;
  return 0;
}

int32_t Fg_getParameter(void* fg, int32_t parameter, void* value, uint32_t port) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  if (failing(std::string(__func__) + ":" + std::to_string(parameter)) || !g || !value || port != 0)
    return fail<int32_t>(g, kErrParameter, "parameter could not be read", kErrParameter);
  int32_t v;
  // FG_CAMSTATUS comes from pcosim_fg_camstatus; any other parameter must have been set on this
  // grabber first.
  if (parameter == FG_CAMSTATUS)
    v = g_camstatus.count(g->board) ? g_camstatus[g->board] : 1;
  else if (g->params.count(parameter))
    v = static_cast<int32_t>(g->params[parameter]);
  else
    return fail<int32_t>(g, kErrParameter, "parameter never set", kErrParameter);
  memcpy(value, &v, sizeof v);
  return 0;
}

void* Fg_AllocMemEx(void* fg, size_t bytes, int64_t buffers) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  g_lastAlloc = bytes;
  if (failing(__func__) || !g || bytes == 0 || buffers < 1)
    return fail<void*>(g, kErrMemory, "frame memory not available", nullptr);
  auto m = std::make_unique<Memory>();
  // The allocation is zero-filled. nothrow turns an allocation failure into kErrMemory instead of
  // an exception.
  m->data.reset(new (std::nothrow) uint8_t[bytes]());
  if (!m->data) return fail<void*>(g, kErrMemory, "out of memory", nullptr);
  m->buffers = buffers;
  m->bufferBytes = bytes / static_cast<size_t>(buffers);
  m->held.resize(static_cast<size_t>(buffers));
  g->memories.push_back(std::move(m));
  return g->memories.back().get();
}

int32_t Fg_FreeMemEx(void* fg, void* mem) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  Memory* m = g ? memoryOf(g, mem) : nullptr;
  if (failing(__func__) || !m) return fail<int32_t>(g, kErrMemory, "invalid frame memory", kErrMemory);
  // Memory that an acquisition is still filling is refused.
  if (g->running && g->memory == m) return fail<int32_t>(g, kErrMemory, "frame memory in use", kErrMemory);
  g->memories.erase(std::find_if(g->memories.begin(), g->memories.end(), [m](auto& p) { return p.get() == m; }));
  return 0;
}

int32_t Fg_AcquireEx(void* fg, uint32_t port, int64_t count, int32_t mode, void* mem) {
  std::unique_lock<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  Memory* m = g ? memoryOf(g, mem) : nullptr;
  // A count of 0 is refused; a negative count runs until stopped.
  if (failing(__func__) || !m || port != 0 || count == 0)
    return fail<int32_t>(g, kErrGeneral, "acquisition could not start", kErrGeneral);
  // An acquisition that ended by reaching its count may be restarted without a stop.
  if (g->running) return fail<int32_t>(g, kErrGeneral, "acquisition already running", kErrGeneral);
  g->started = true;
  g->memory = m;
  g->count = count;
  g->last = 0;
  // A trigger right after the start belongs to this acquisition, whenever its thread runs.
  pcosim_frame_setup f{};
  pcosim_cam_snapshot(g->board, &f);
  // Triggers taken before the start are skipped; any later trigger produces a frame, even one that
  // arrives before the worker wakes.
  g->seenTriggers = f.triggers;
  g->produced = 0;
  g->running = true;
  g->cv.notify_all();
  (void)mode;
  return 0;
}

int32_t Fg_stopAcquireEx(void* fg, uint32_t port, void* mem, int32_t flags) {
  std::unique_lock<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  if (failing(__func__) || !g) return fail<int32_t>(g, kErrGeneral, "acquisition could not stop", kErrGeneral);
  // Stopping when nothing was started reports FG_TRANSFER_NOT_ACTIVE.
  if (!stop(g)) return fail<int32_t>(g, FG_TRANSFER_NOT_ACTIVE, "transfer not active", FG_TRANSFER_NOT_ACTIVE);
  (void)port;
  (void)mem;
  (void)flags;
  return 0;
}

int32_t Fg_setStatusEx(void* fg, int32_t parameter, int64_t data, uint32_t port, void* mem) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  // Only FG_UNBLOCK_ALL is supported.
  if (failing(__func__) || !g || parameter != FG_UNBLOCK_ALL)
    return fail<int32_t>(g, kErrGeneral, "status could not be set", kErrGeneral);
  ++g->unblocks;
  g->cv.notify_all();
  (void)data;
  (void)port;
  (void)mem;
  return 0;
}

int64_t Fg_getLastPicNumberBlockingEx(void* fg, int64_t number, uint32_t port, int32_t timeoutSeconds, void* mem) {
  std::unique_lock<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  if (failing(__func__) || !g || !memoryOf(g, mem) || port != 0)
    return fail<int64_t>(g, kErrGeneral, "invalid arguments", kErrGeneral);
  const uint64_t unblocks = g->unblocks;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                           std::max(timeoutSeconds, 0) * pcosim_time_scale()));
  g->cv.wait_until(lock, deadline, [&] { return g->last >= number || g->unblocks != unblocks || !g->running; });
  // Returns the newest frame number, which may be past the one asked for. An unblock, a stop or
  // the deadline without that frame reports a timeout.
  if (g->last >= number) return g->last;
  return fail<int64_t>(g, kErrTimeout, "timeout while waiting for an image", kErrTimeout);
}

void* Fg_getImagePtrEx(void* fg, int64_t number, uint32_t port, void* mem) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  Memory* m = g ? memoryOf(g, mem) : nullptr;
  if (!m || number < 1 || port != 0) return fail<void*>(g, kErrGeneral, "no such image", nullptr);
  // Uses the same slot as produce, so once buffers more frames arrive the slot holds a later
  // frame.
  return m->data.get() + static_cast<size_t>((number - 1) % m->buffers) * m->bufferBytes;
}

int32_t Fg_getLastErrorNumber(void* fg) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  // Errors of a live grabber, otherwise those recorded without a handle.
  return g ? g->lastError : g_lastError;
}

const char* Fg_getLastErrorDescription(void* fg) {
  std::lock_guard<std::mutex> lock(g_mu);
  Grabber* g = grabber(fg);
  return g ? g->lastErrorText.c_str() : g_lastErrorText.c_str();
}

// ---- control ----

void pcosim_fg_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Also clears failures armed from the settings file; live grabbers are left running.
  resetLocked();
}

void pcosim_fg_boards(const int* types, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  // A negative count leaves no boards, so every Fg_Init fails.
  g_boards.assign(types, types + std::max(count, 0));
}

void pcosim_fg_fail(const char* function, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Replaces any remaining count; 0 disarms.
  g_failures[function] = count;
}

void pcosim_fg_camstatus(int board, int status) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_camstatus[board] = status;
}

int pcosim_fg_calls(const char* function) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Counted by plain function name, parameter ids included in one total.
  return g_calls.count(function) ? g_calls[function] : 0;
}

int64_t pcosim_fg_parameter(int board, int32_t parameter) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto b = g_lastParams.find(board);
  // Returns -1 for a board or parameter that was never set.
  if (b == g_lastParams.end()) return -1;
  auto p = b->second.find(parameter);
  return p == b->second.end() ? -1 : p->second;
}

size_t pcosim_fg_last_alloc() {
  std::lock_guard<std::mutex> lock(g_mu);
  // The byte count of the latest allocation request, including one that failed.
  return g_lastAlloc;
}
