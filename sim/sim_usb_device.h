#pragma once
// The USB side shared by every simulated USB device: the device (GUID, index) is the
// SOCK_SEQPACKET socket <folder>/usb/<GUID>-<index>, one datagram per bulk transfer.
//
// One OUT transfer is one command. Each reply is one IN transfer of at most the reader's
// size (the bytes the host asks for in one read); a binary reply is the text "~{N}" and a
// separate transfer of the 2N bytes of N 16-bit words, little-endian. Replies queue in
// order, so a host read without a command takes the next one.
//
// Options: index=N (default 0), reader=N (the host's read size), guid={...}.
// Requests besides the shared ones (sim_device.h):
//   short N       cut the next binary part to N bytes
//   disconnect    drop the host's connection (the device stays present)
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/usbctl.h"
#include "sim/sim_device.h"

class SimUsbDevice : public SimDevice {
 public:
  SimUsbDevice(std::string kind, std::string name, const UsbGuid& guid, int readerSize);
  ~SimUsbDevice() override;

  bool configure(const std::string& key, const std::string& value, std::string& error) override;
  std::string endpoint() const override;
  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;
  std::string state() const override;

  bool connected() const { return conn_ >= 0; }
  int index() const { return index_; }

 protected:
  // onCommand gets one OUT transfer; a refused command is answered "!".
  std::string refusal(const std::string& command) const override;
  void sendReply(std::string_view bytes) override { sendText(bytes); }
  // A host has opened the device (a new open replaces the previous host).
  virtual void onConnect() {}

  // One IN transfer, cut to the reader's size. Nothing is sent for an empty text: the host
  // could not tell an empty transfer from a hang-up.
  void sendText(std::string_view text);
  // "~{N}", then the words as one transfer (none for N = 0).
  void sendWords(const std::vector<uint16_t>& words);

 private:
  bool openEndpoint(std::string& error) override;
  void closeEndpoint() override;
  void accept();
  void receive(short revents);
  void queue(std::string datagram);
  void flush();
  void dropConnection();

  UsbGuid guid_;
  int index_ = 0;
  int readerSize_;
  int listen_ = -1;
  int conn_ = -1;
  long opens_ = 0;
  int shortNext_ = -1;  // bytes of the next binary part; -1 whole
  std::deque<std::string> out_;
  std::vector<char> inbox_;  // one OUT transfer as it arrives; sized at the first open
};
