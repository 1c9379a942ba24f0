#include "tests/pco/pco_support.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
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
  void*& h = handles[path];
  if (!h) h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  return h;
}

void SimTest::SetUp() {
  setenv(PCO_CLSER_ENV, PCOSIM_CLSER_LIB, 1);
  setenv(PCO_FG_ENV, PCOSIM_FG_LIB, 1);
  unsetenv(PCO_TTY_ENV);
  SIM_CL(pcosim_reset)();
  SIM_FG(pcosim_fg_reset)();
}

void SimTest::TearDown() {
  SIM_CL(pcosim_reset)();
  SIM_FG(pcosim_fg_reset)();
}

namespace {

uint32_t rateOf(speed_t speed) {
  static const std::pair<speed_t, uint32_t> kSpeeds[] = {
      {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
      {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
  };
  for (const auto& s : kSpeeds)
    if (s.first == speed) return s.second;
  return 0;
}

}  // namespace

PtyCamera::PtyCamera(int model) : camera_(model) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
  path_ = ptsname(master_);
  // Held open so the line never hangs up between the camera layer's opens.
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  if (pipe(wake_) != 0) throw std::runtime_error("no pipe");
  setenv(PCO_TTY_ENV, path_.c_str(), 1);
  thread_ = std::thread([this] { Run(); });
}

PtyCamera::~PtyCamera() {
  unsetenv(PCO_TTY_ENV);
  if (write(wake_[1], "x", 1) != 1) perror("PtyCamera");
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  close(slave_);
  close(master_);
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
    pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    uint8_t buffer[1024];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.insert(received_.end(), buffer, buffer + n);
    }
    termios t;
    tcgetattr(master_, &t);
    std::vector<uint8_t> answer;
    if (!camera_.Receive(buffer, static_cast<size_t>(n), rateOf(cfgetospeed(&t)), &answer))
      answer.assign(4, 0xFF);
    if (!answer.empty() && write(master_, answer.data(), answer.size()) < 0) perror("PtyCamera");
  }
}

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  unsigned v;
  int used;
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
    snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v);
    s += b;
  }
  return s;
}

}  // namespace pcotest
