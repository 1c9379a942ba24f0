#pragma once
// A pseudo-terminal pair standing in for a serial device: the code under test opens the
// slave path as its port; the test plays the device on the master.
#include <string>
#include <string_view>

#include "sim/sim_line.h"

namespace rktest {

class PtyPair {
 public:
  PtyPair();  // throws std::runtime_error when no pseudo-terminal can be made
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }

  // Bytes for the port's reader.
  void write(std::string_view bytes);
  // What the port has written: up to n bytes, waiting at most timeoutMs for them.
  std::string read(size_t n, int timeoutMs = 5000);
  // The line as the port has set it.
  SimLineSettings settings() const;

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open, so that the line outlives the port's close
  std::string slavePath_;
};

}  // namespace rktest
