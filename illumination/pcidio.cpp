// The PCI-DIO trigger card over its driver library, loaded at run time.
#include "illumination/pcidio.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/utl.h"
#include "illumination/pcidio_driver.h"
#include "qvcam/qvcam_vendor.h"

namespace {

constexpr uint16_t kBoard = 0;
constexpr uint16_t kOutputPort = 3;
constexpr uint16_t kInputPort = 2;
// What every driver call answers while no driver library is there.
constexpr uint16_t kNoDriver = 1;
// Event types of the two callbacks and the interrupt sources they belong to.
constexpr uint16_t kEventTypeA = 5;
constexpr uint16_t kEventTypeB = 9;
constexpr uint16_t kSourceA = 1;
constexpr uint16_t kSourceB = 2;
// The information records have room for this many boards; a driver that reports more is
// held to it.
constexpr int kMaxBoards = 32;

// Written by the driver's thread, read and cleared by the main thread.
std::atomic<int> g_PciDioIrqFlag{0};

uint8_t s_boardInfo[kMaxBoards][PCIDIO_INFO_LEN];
uint8_t s_boardConfig[kMaxBoards][PCIDIO_CONFIG_LEN];

// A message on the console output, out before the call returns (the output is as often a
// file or a pipe as a terminal).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
}

#define PCIDIO_RESOLVE(name, ret, args) \
  if (!QVCamResolveRequired(library, #name, &lib->name, reason)) return false;
bool resolveAll(void* library, PcidioDriver* lib, std::string* reason) {
  PCIDIO_DRIVER_FUNCTIONS(PCIDIO_RESOLVE)
  return true;
}
#undef PCIDIO_RESOLVE

// The driver named by RK200_DIO_LIB, or null (unset, not loadable or incomplete); why, when
// report is set and a library was named.
const PcidioDriver* driver(bool report) {
  const char* path = getenv("RK200_DIO_LIB");
  if (!path || !*path) return nullptr;
  std::string reason;
  const PcidioDriver* lib = QVCamLoadVendorLib<PcidioDriver>(path, &resolveAll, nullptr, &reason);
  if (!lib && report) say("PCIDIO: unable to load the DIO card library %s: %s.\n", path, reason.c_str());
  return lib;
}

uint16_t writePort(const PcidioDriver* d, uint32_t value) {
  return d ? d->dio_write_port(kBoard, kOutputPort, value) : kNoDriver;
}

}  // namespace

extern "C" void PCIDIO_vIrqCallbackA(uint32_t) { g_PciDioIrqFlag.store(1); }
extern "C" void PCIDIO_vIrqCallbackB(uint32_t) { g_PciDioIrqFlag.store(1); }

int PCIDIO_Initialize() {
  char name[PCIDIO_NAME_LEN + 1] = "Unknown Device";
  const PcidioDriver* d = driver(true);
  uint16_t count = 0;
  uint16_t status = d ? d->dio_driver_init(&count) : kNoDriver;
  if (status != 0) {
    say("Driver Initialization Error !!! PIO Card Error: %d", status);
    return status;
  }
  if (count > kMaxBoards) count = kMaxBoards;
  for (uint16_t board = 0; board < count; ++board) {
    // The driver writes the name without a terminator when it fills the field.
    const uint16_t info = d->dio_get_card_info(board, s_boardInfo[board], s_boardConfig[board], name);
    name[PCIDIO_NAME_LEN] = '\0';
    // Only the driven board's records decide anything (its configuration, its ports).
    if (info != 0 && board == kBoard) {
      say("PCI-DIO card information error: %d\n", info);
      return info;
    }
  }
  say("Initializing PCI-DIO....(%s)\n", name);

  const uint8_t* config = s_boardConfig[kBoard];
  const unsigned portField = config[PCIDIO_CONFIG_PORT_FIELD] | (config[PCIDIO_CONFIG_PORT_FIELD + 1] << 8);
  if (count > 0 && portField > 0) {
    status = d->dio_config_port(kBoard, kOutputPort, 1);
    if (status != 0) {
      say("PCIDIO_Initialize: failed to set DIO port %d mode to output.", kOutputPort);
      return status;
    }
    status = d->dio_config_port(kBoard, kInputPort, 0);
    if (status != 0) {
      say("PCIDIO_Initialize: failed to set DIO port %d mode to input.", kInputPort);
      return status;
    }
  }

  void* event = nullptr;
  status = d->dio_set_event_callback(kBoard, kEventTypeA, kSourceA, &event, &PCIDIO_vIrqCallbackA, 0);
  if (status == 0) status = d->dio_set_event_callback(kBoard, kEventTypeB, kSourceB, &event, &PCIDIO_vIrqCallbackB, 0);
  if (status != 0) {
    say("PCIDIO_InstallIRQ: Failed to set event callback (status=%d)!\n", status);
    return status;
  }
  return 0;
}

int PCIDIO_iClose() {
  const PcidioDriver* d = driver(false);
  if (!d) return 0;
  // The driver is closed also when the board was not released.
  const uint16_t released = d->dio_release_board(kBoard, 0);
  const uint16_t closed = d->dio_driver_close();
  return released != 0 ? released : closed;
}

int PCIDIO_InstallIRQ(int sourceOne) {
  const PcidioDriver* d = driver(false);
  uint16_t status = d ? d->dio_install_irq(kBoard, sourceOne ? kSourceA : kSourceB) : kNoDriver;
  if (status != 0) say("PCIDIO_InstallIRQ: Failed to install irq (status=%d)!\n", status);
  return status;
}

int PCIDIO_iRemoveIRQ() {
  const PcidioDriver* d = driver(false);
  uint16_t status = d ? d->dio_remove_irq(kBoard) : kNoDriver;
  if (status != 0) say("PCIDIO_InstallIRQ: Failed remove irq (status=%d)!\n", status);
  return status;
}

int PCIDIO_iGetIrqFlag() { return g_PciDioIrqFlag.load(); }

int PCIDIO_iSetIrqFlag(int value) {
  const int flag = value ? 1 : 0;
  g_PciDioIrqFlag.store(flag);
  return flag;
}

int PCIDIO_Trigger(int milliseconds) {
  const PcidioDriver* d = driver(false);
  if (writePort(d, 1) != 0) {
    say("PCIDIO_Trigger: Failed to set output high.\n");
    return 1;
  }
  if (milliseconds > 0) UTL_vSleep(milliseconds / 1000.0);
  if (writePort(d, 0) != 0) {
    say("PCIDIO_Trigger: Failed to set output low.\n");
    return 1;
  }
  return 0;
}
