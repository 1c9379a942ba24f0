#pragma once
// The far end of a simulated USB device in the test's own process: a SOCK_SEQPACKET socket
// at a path (one datagram per bulk transfer), served on its own thread. Every command
// received is recorded and answered with the datagrams its handler returns.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rktest {

class SeqpacketPeer {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& command)>;

  // Listens at path (parent folders are made); throws std::runtime_error when it cannot.
  SeqpacketPeer(const std::filesystem::path& path, Handler handler);
  ~SeqpacketPeer();
  SeqpacketPeer(const SeqpacketPeer&) = delete;
  SeqpacketPeer& operator=(const SeqpacketPeer&) = delete;

  // Every command received so far, in order.
  std::vector<std::string> commands() const;
  // Sends a datagram that answers no command (to the connected host; waits up to 5 s for one).
  void send(const std::string& datagram);
  // Closes the host's connection, as a device that is unplugged.
  void hangUp();

 private:
  void serve();

  std::filesystem::path path_;
  Handler handler_;
  int listen_ = -1;
  int wake_ = -1;
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// $RK200_USB_SIM_DIR/usb/<GUID>-<index> as the transport names it.
std::filesystem::path usbSocketPath(const std::filesystem::path& simDir, const std::string& guidText, int index);

// A Unix socket file of the type as a killed process leaves it: bound, nobody listening.
// Throws std::runtime_error when it cannot be made.
void leaveStaleSocket(const std::filesystem::path& path, int type);

}  // namespace rktest
