#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "sim/sim_line_io.h"

namespace rktest {

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char path[128];
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, path, sizeof path) != 0)
    throw std::runtime_error("no pseudo-terminal");
  slavePath_ = path;
  slave_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0 || !SIM_SetRawLine(slave_)) throw std::runtime_error("cannot open the pseudo-terminal's slave");
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void PtyPair::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("pseudo-terminal write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string PtyPair::read(size_t n, int timeoutMs) {
  std::string out;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (out.size() < n) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = timeoutMs - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
    pollfd p{master_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

SimLineSettings PtyPair::settings() const { return SIM_ReadLineSettings(slave_); }

}  // namespace rktest
