// Simulated DIO card library: the driver entry points the controller declares, over one
// card model, plus the diosim_* control functions.
#include "tests/diosim/diosim.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "illumination/pcidio_driver.h"

#define DIOSIM_EXPORT_FUNCTION(name, ret, args) extern "C" DIOSIM_EXPORT ret name args;
PCIDIO_DRIVER_FUNCTIONS(DIOSIM_EXPORT_FUNCTION)
#undef DIOSIM_EXPORT_FUNCTION

namespace {

constexpr uint16_t kBadArgument = 2;

struct Card {
  int boards = 1;
  int portField = 1;
  std::string name = "PCI-DIO48 (sim)";
  std::map<uint16_t, PcidioEventCallback> callbacks;  // by interrupt source
  uint32_t irqSource = 0;                             // 0: none installed
  std::map<std::string, uint16_t> failures;
  std::string transcript;
  // The trigger output wired to the interrupt input, as on a test bench: a nonzero write
  // raises the installed interrupt. DIOSIM_WIRED=1 in the environment wires a controller's
  // card from the start.
  bool wired = getenv("DIOSIM_WIRED") != nullptr && strcmp(getenv("DIOSIM_WIRED"), "1") == 0;
};

std::mutex g_mutex;
Card g_card;
std::thread g_irqThread;

// Records the call; a failure injected for the function answers instead (nonzero).
uint16_t record(const char* function, const std::string& args) {
  g_card.transcript += std::string(function) + (args.empty() ? "" : " " + args) + "\n";
  auto it = g_card.failures.find(function);
  if (it == g_card.failures.end()) return 0;
  uint16_t status = it->second;
  g_card.failures.erase(it);
  return status;
}

std::string numbers(std::initializer_list<long long> values) {
  std::string s;
  for (long long v : values) s += (s.empty() ? "" : " ") + std::to_string(v);
  return s;
}

void joinIrqThread() {
  if (g_irqThread.joinable()) g_irqThread.join();
}

// The instrument's cameras take the card's trigger pulse at their trigger inputs: the cameras
// of the simulated camera libraries the process has loaded (through the variables the camera
// layer reads), each given one external trigger. How many took it (made a frame); a camera
// that is not waiting for a trigger ignores it.
int triggerCameras() {
  int taken = 0;
  if (const char* path = getenv("RK200_PVCAM_LIB")) {
    if (void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
      if (auto trigger = reinterpret_cast<int (*)()>(dlsym(library, "pvcamsim_trigger"))) taken += trigger();
      dlclose(library);
    }
  }
  if (const char* path = getenv("RK200_CLSER_LIB")) {
    if (void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
      auto trigger = reinterpret_cast<void (*)(int)>(dlsym(library, "pcosim_cam_external_trigger"));
      auto frames = reinterpret_cast<int64_t (*)(int, const char*)>(dlsym(library, "pcosim_cam_get"));
      for (int port = 0; trigger && port < 4; ++port) {
        const int64_t before = frames ? frames(port, "triggers") : 0;
        trigger(port);
        if (frames && frames(port, "triggers") > before) ++taken;
      }
      dlclose(library);
    }
  }
  return taken;
}

// A process that ends with an interrupt's thread still joinable would be aborted.
struct JoinAtExit {
  ~JoinAtExit() { joinIrqThread(); }
} g_joinAtExit;

}  // namespace

// ---- the driver ----

uint16_t dio_driver_init(uint16_t* boardCount) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (uint16_t status = record(__func__, "")) return status;
  *boardCount = static_cast<uint16_t>(g_card.boards);
  return 0;
}

uint16_t dio_get_card_info(uint16_t board, uint8_t* info, uint8_t* config, char* modelName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (uint16_t status = record(__func__, numbers({board}))) return status;
  if (board >= g_card.boards) return kBadArgument;
  memset(info, 0xA5, PCIDIO_INFO_LEN);
  memset(config, 0, PCIDIO_CONFIG_LEN);
  uint16_t field = board == 0 ? static_cast<uint16_t>(g_card.portField) : 1;
  config[PCIDIO_CONFIG_PORT_FIELD] = static_cast<uint8_t>(field & 0xFF);
  config[PCIDIO_CONFIG_PORT_FIELD + 1] = static_cast<uint8_t>(field >> 8);
  strncpy(modelName, g_card.name.c_str(), PCIDIO_NAME_LEN);
  return 0;
}

uint16_t dio_config_port(uint16_t board, uint16_t port, uint16_t output) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return record(__func__, numbers({board, port, output}));
}

uint16_t dio_set_event_callback(uint16_t board, uint16_t eventType, uint16_t source, void** eventHandle,
                                PcidioEventCallback callback, uint32_t argument) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (uint16_t status = record(__func__, numbers({board, eventType, source, argument}))) return status;
  g_card.callbacks[source] = callback;
  *eventHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + source));
  return 0;
}

uint16_t dio_install_irq(uint16_t board, uint32_t source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (uint16_t status = record(__func__, numbers({board, source}))) return status;
  g_card.irqSource = source;
  return 0;
}

uint16_t dio_remove_irq(uint16_t board) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (uint16_t status = record(__func__, numbers({board}))) return status;
  g_card.irqSource = 0;
  return 0;
}

uint16_t dio_write_port(uint16_t board, uint16_t port, uint32_t value) {
  uint16_t status = 0;
  bool raise = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    status = record(__func__, numbers({board, port, value}));
    raise = status == 0 && g_card.wired && value != 0;
  }
  // The rising edge of the pulse triggers the cameras; a camera's frame, once it is in, raises
  // the card's interrupt, as the frame-ready line does on the instrument.
  if (status == 0 && value != 0 && triggerCameras() > 0) raise = true;
  if (raise) diosim_fire();
  return status;
}

uint16_t dio_release_board(uint16_t board, uint16_t mode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return record(__func__, numbers({board, mode}));
}

uint16_t dio_driver_close(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (uint16_t status = record(__func__, "")) return status;
  g_card.callbacks.clear();
  g_card.irqSource = 0;
  return 0;
}

// ---- control ----

void diosim_reset(void) {
  joinIrqThread();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_card = Card{};
}

void diosim_configure(int boards, int portField, const char* modelName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_card.boards = boards;
  g_card.portField = portField;
  g_card.name = modelName ? modelName : "";
}

void diosim_wire(int wired) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_card.wired = wired != 0;
}

void diosim_fail(const char* function, int status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_card.failures[function] = static_cast<uint16_t>(status);
}

int diosim_fire(void) {
  joinIrqThread();
  PcidioEventCallback callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_card.callbacks.find(static_cast<uint16_t>(g_card.irqSource));
    if (g_card.irqSource == 0 || it == g_card.callbacks.end()) return 0;
    callback = it->second;
  }
  g_irqThread = std::thread([callback] { callback(0); });
  return 1;
}

void diosim_join(void) { joinIrqThread(); }

size_t diosim_transcript(char* text, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (text && size > 0) snprintf(text, size, "%s", g_card.transcript.c_str());
  return g_card.transcript.size();
}
