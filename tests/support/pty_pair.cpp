/*
 * Holds both ends of one pseudo-terminal: the test writes and reads on the master while the code
 * under test opens the slave path, and the destructor closes both descriptors.
 */
#include "tests/support/pty_pair.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/sim_line_io.h"

namespace rktest {

PtyPair::PtyPair() {
  if (!SIM_bOpenPty(0, &master_, &slave_, &slavePath_))
    throw std::runtime_error("no pseudo-terminal: " + std::string(strerror(errno)));
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void PtyPair::write(std::string_view bytes) {
  // Loops over partial writes; a write that returns zero or fails throws.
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
    // Milliseconds left of the budget since the monotonic start: with timeoutMs 5000 and 1200 ms
    // gone, poll waits at most 3800.
    long left = timeoutMs - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
    pollfd p{master_, POLLIN, 0};
    // On timeout or poll error the bytes read so far are returned, possibly fewer than n.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    // Never asks for more than the n - out.size() bytes still wanted.
    ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

SimLineSettings PtyPair::settings() const { return SIM_ReadLineSettings(slave_); }

}  // namespace rktest
