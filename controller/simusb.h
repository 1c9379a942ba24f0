#pragma once
// Simulated USB devices: the controller answers the focus-tracking board's commands itself
// when that board is configured for simulation. The focus-board code switches the device
// operations to SIMUSB_DeviceOps and talks to a SimSFIO as if it were the board.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/sfio_model.h"
#include "common/usbctl.h"

class SimUSBDevice {
 public:
  virtual ~SimUSBDevice() = default;
  // One exchange: appends to the reply text and the data list; the result is the caller's.
  [[nodiscard]] virtual int transfer(const char* command, std::vector<char>& replyText, std::vector<uint16_t>& data) = 0;
};

// The position in user units of the first Z motor record, as the simulated focus board sees
// it.
double SIMUSB_dGetZPosition();
// <root>/data/sfio/sweep10x.csv
std::string SIMUSB_sSweepFile();

// The focus-tracking board: acknowledges the control commands, reports a fixed firmware
// version, counts ADC requests, keeps one settable value and returns sweep traces at the
// current Z from a table of window intensities against Z (the shared board model). The
// settable value and the counter belong to the process and outlive each board.
class SimSFIO : public SimUSBDevice {
 public:
  static constexpr int kWindows = SfioBoardModel::kWindows;
  static constexpr int kTraceRepeat = SfioBoardModel::kTraceRepeat;
  using Row = SfioBoardModel::Row;
  using Intensities = SfioBoardModel::Intensities;
  using ZSource = std::function<double()>;

  // Loads the sweep rows of sweepFile (none when it cannot be read); zPosition reads the Z
  // motor's position.
  explicit SimSFIO(const std::string& sweepFile = SIMUSB_sSweepFile(), ZSource zPosition = SIMUSB_dGetZPosition);
  [[nodiscard]] int transfer(const char* command, std::vector<char>& replyText, std::vector<uint16_t>& data) override;

  Intensities interpolateSweep(double z) const { return model_.interpolateSweep(z); }
  const std::vector<Row>& rows() const { return model_.rows(); }
  static const std::vector<Row>& builtInSweep() { return SfioBoardModel::builtInSweep(); }

 private:
  SfioBoardModel model_;
  ZSource zPosition_;
};

// The laser module: never reached through the operation table; answers nothing.
class SimPWX2 : public SimUSBDevice {
 public:
  [[nodiscard]] int transfer(const char* command, std::vector<char>& replyText, std::vector<uint16_t>& data) override;
};

// The focus board's GUID makes a SimSFIO, the laser module's a SimPWX2, registered under
// the GUID's value (replacing the device of an earlier open); the handle is the registry's
// copy of the GUID. Any other GUID: NULL.
void* SIMUSB_iOpen(const UsbGuid* guid, int index);
// Does nothing: the device stays registered.
void SIMUSB_vClose(void* device);
// The simulation answers no text exchanges: 1.
int SIMUSB_iReturnOne(void* device, const char* command, char* reply, int replySize, int echo);
// The registered device's transfer, or 1 for a handle that names no registered device.
[[nodiscard]] int SIMUSB_iTransfer(void* device, const char* command, std::vector<char>& replyText, std::vector<uint16_t>& data);

extern const UsbDeviceOps SIMUSB_DeviceOps;
// The process-wide device operations: the USB set until simulation is selected, which
// lasts for the rest of the run.
extern UsbDeviceOps g_UsbDeviceOps;
void SIMUSB_vSelectSimulation();

// Forgets every simulated device and clears the board value and the ADC counter.
void SIMUSB_vReset();
