// Simulated USB devices answered inside the controller.
#include "controller/simusb.h"

#include <map>
#include <memory>

#include "common/cfg.h"
#include "stage/tm_motor.h"

namespace {

// A function-local static map, so every caller shares one instance, built on first use. It holds
// at most one device per GUID value, and a later open of the same GUID replaces the device under
// the existing key.
std::map<UsbGuid, std::shared_ptr<SimUSBDevice>>& registry() {
  static std::map<UsbGuid, std::shared_ptr<SimUSBDevice>> devices;
  return devices;
}

// The focus board's settable value and ADC counter persist across opens.
SfioBoardModel::Memory g_boardMemory;

}  // namespace

double SIMUSB_dGetZPosition() {
  // Read at each exchange, not at construction, so the board follows the motor as it moves.
  // Without a Z motor record the board sees 0.
  return g_MotorTable.z ? g_MotorTable.z->position : 0.0;
}

std::string SIMUSB_sSweepFile() { return std::string(CFG_sGetRootFolder()) + "/data/sfio/sweep10x.csv"; }

SimSFIO::SimSFIO(const std::string& sweepFile, ZSource zPosition)
    : model_(sweepFile), zPosition_(std::move(zPosition)) {}

int SimSFIO::transfer(const char* command, std::vector<char>& replyText, std::vector<uint16_t>& data) {
  // The board memory is passed in at each exchange instead of living in the model. A SimSFIO
  // created by a reopen therefore still sees the value and counter left by the one it replaced.
  return model_.transfer(command, zPosition_ ? zPosition_() : 0.0, g_boardMemory, replyText, data);
}

int SimPWX2::transfer(const char*, std::vector<char>&, std::vector<uint16_t>&) { return 1; }

void* SIMUSB_iOpen(const UsbGuid* guid, int) {
  if (!guid) return nullptr;
  std::shared_ptr<SimUSBDevice> device;
  if (*guid == USBCTL_GUID_SFIO) device = std::make_shared<SimSFIO>();
  else if (*guid == USBCTL_GUID_PWX2) device = std::make_shared<SimPWX2>();
  else return nullptr;
  auto& devices = registry();
  // When the key already exists, insert_or_assign keeps the map node and swaps only the device. A
  // handle from an earlier open keeps the same key address and now reaches the new device.
  auto it = devices.insert_or_assign(*guid, std::move(device)).first;
  // The registry's own copy outlives the caller's GUID.
  return const_cast<UsbGuid*>(&it->first);
}

void SIMUSB_vClose(void*) {}

int SIMUSB_iReturnOne(void*, const char*, char*, int, int) { return 1; }

int SIMUSB_iTransfer(void* device, const char* command, std::vector<char>& replyText, std::vector<uint16_t>& data) {
  if (!device) return 1;
  auto& devices = registry();
  // The handle is the registry's own key. It is dereferenced as a GUID and looked up by value.
  auto it = devices.find(*static_cast<const UsbGuid*>(device));
  if (it == devices.end()) return 1;
  return it->second->transfer(command, replyText, data);
}

namespace {
OpStatus returnOneOp(void* device, const char* command, char* reply, int replySize, int echo) {
  return {SIMUSB_iReturnOne(device, command, reply, replySize, echo)};
}
OpStatus transferOp(void* device, const char* command, std::vector<char>& replyText, std::vector<uint16_t>& data) {
  return {SIMUSB_iTransfer(device, command, replyText, data)};
}
}  // namespace

const UsbDeviceOps SIMUSB_DeviceOps = {SIMUSB_iOpen, SIMUSB_vClose, returnOneOp, transferOp};

UsbDeviceOps g_UsbDeviceOps = USBCTL_UsbDeviceOps;

void SIMUSB_vSelectSimulation() { g_UsbDeviceOps = SIMUSB_DeviceOps; }

void SIMUSB_vReset() {
  // Clearing erases the map nodes, so handles from earlier opens no longer point into the registry
  // and must not be passed to SIMUSB_iTransfer afterwards.
  registry().clear();
  g_boardMemory = {};
}
