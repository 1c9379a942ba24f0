/*
 * Shared helpers for the PCO layer tests. simLibrary caches one dlopen handle per path, so control
 * functions reach the simulation the camera layer also loads. SimTest points the layer's library
 * variables at the simulated libraries and resets both simulations around each test. PtyCamera
 * runs a thread that records every byte the host writes on a pseudo-terminal and answers through a
 * pcosim::Camera; a pipe wakes the thread so the destructor can end it. hex and hexText convert
 * between byte vectors and spaced hex text.
 */
#include "tests/pco/pco_support.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "qvcam/pco.edge/pco_serial.h"
#include "qvcam/pco.edge/pco_vendor.h"

namespace pcotest {

void* simLibrary(const char* path) {
  static std::map<std::string, void*> handles;
  // A reference into the map, so a failed load leaves null there and the next call tries again.
  void*& h = handles[path];
  if (!h) h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  return h;
}

void SimTest::SetUp() {
  // Overwrites any existing value, so each test starts on the simulated libraries.
  setenv(PCO_CLSER_ENV, PCOSIM_CLSER_LIB, 1);
  setenv(PCO_FG_ENV, PCOSIM_FG_LIB, 1);
  // Drops a terminal path a PtyCamera may have set.
  unsetenv(PCO_TTY_ENV);
  SIM_CL(pcosim_reset)();
  SIM_FG(pcosim_fg_reset)();
}

void SimTest::TearDown() {
  SIM_CL(pcosim_reset)();
  SIM_FG(pcosim_fg_reset)();
}

PtyCamera::PtyCamera(int model) : camera_(model) {
  // The pipe must exist before the thread starts, because Run polls its read end.
  if (pipe(wake_) != 0) throw std::runtime_error("no pipe");
  setenv(PCO_TTY_ENV, pty_.slavePath().c_str(), 1);
  thread_ = std::thread([this] { Run(); });
}

PtyCamera::~PtyCamera() {
  unsetenv(PCO_TTY_ENV);
  // One byte on the pipe ends Run's poll; the join comes before closing, so the thread never polls
  // a closed descriptor.
  if (write(wake_[1], "x", 1) != 1) perror("PtyCamera");
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<uint8_t> PtyCamera::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void PtyCamera::ClearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

// What arrives at a rate the camera is not set to is noise to it; a few bytes of noise come
// back, as a real line would deliver at a mismatched rate.
void PtyCamera::Run() {
  for (;;) {
    // Waits without a time-out on host data and on the wake pipe together.
    pollfd p[2] = {{pty_.master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // A wake event ends the thread even while host bytes are pending.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    uint8_t buffer[1024];
    const ssize_t n = read(pty_.master(), buffer, sizeof buffer);
    if (n <= 0) continue;
    {
      // Only the append is locked; Received copies under the same mutex.
      std::lock_guard<std::mutex> lock(mu_);
      received_.insert(received_.end(), buffer, buffer + n);
    }
    std::vector<uint8_t> answer;
    // Receive gets the current line rate of the terminal; a refused input is answered with four
    // 0xFF bytes.
    if (!camera_.Receive(buffer, static_cast<size_t>(n), pty_.settings().baud, &answer)) answer.assign(4, 0xFF);
    if (!answer.empty() && write(pty_.master(), answer.data(), answer.size()) < 0) perror("PtyCamera");
  }
}

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  unsigned v;
  int used;
  // Skips white space, reads at most two hex digits, and uses %n to advance: "14 0A" gives {0x14,
  // 0x0A}. It stops at the end or at the first non-hex text.
  while (sscanf(text, " %2x%n", &v, &used) == 1) {
    out.push_back(static_cast<uint8_t>(v));
    text += used;
  }
  return out;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    // Four bytes fit a space, two digits and the terminator; the space goes before every byte but
    // the first, so the output reads "14 0A".
    snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v);
    s += b;
  }
  return s;
}

}  // namespace pcotest
