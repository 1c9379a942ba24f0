#pragma once
// The serial side shared by every simulated serial device: a pseudo-terminal whose slave
// is linked as <folder>/COMn, so that the controller's [Serial Ports] "COMn" can name it.
// The simulator keeps a slave descriptor of its own, so that the line survives the host
// closing and reopening it.
//
// Incoming bytes are cut into commands at the device's terminator (a model with binary
// frames cuts them itself by overriding onBytes).
//
// Options: port=COMn (or n).
#include <string>
#include <string_view>

#include "sim/sim_device.h"
#include "sim/sim_line.h"

class SimSerialDevice : public SimDevice {
 public:
  // port: the COM number (1 for COM1), 0 when the description must name it.
  SimSerialDevice(std::string kind, std::string name, int port, std::string terminator);
  ~SimSerialDevice() override;

  bool configure(const std::string& key, const std::string& value, std::string& error) override;
  std::string endpoint() const override;
  std::string state() const override;

  // The line as the host has set it (a pseudo-terminal keeps the rate, the stop bits and
  // the flow control; the kernel forces 8 data bits without parity).
  SimLineSettings line() const;

 protected:
  // Bytes as they arrive; by default cut into commands (with their terminator) for
  // dispatch, which hands them on to onCommand. A refused command gets no answer unless
  // the model gives one.
  virtual void onBytes(std::string_view bytes);
  void sendBytes(std::string_view bytes);
  void sendReply(std::string_view bytes) override { sendBytes(bytes); }

 private:
  bool openEndpoint(std::string& error) override;
  void closeEndpoint() override;
  void receive();

  int port_;
  std::string terminator_;
  std::string pending_;
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};
