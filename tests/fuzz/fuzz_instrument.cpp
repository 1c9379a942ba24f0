// links: rk_ctl rk_sim
// Every command of the table against a started instrument: the demo instrument's devices
// (emulated stage, wheels, lens, turret and illuminator motors, emulated lamp and camera
// pair) with the IO board, light engine, laser module, mirror unit, focus board, keypad and
// joystick served by the instrument simulator in a thread of this process. Console input has
// ended and every clock is scripted, so no command sleeps in real time. An input is a short
// sequence of commands split at ";"; each goes through the dispatcher as the command input
// passes it, its reply to a connected client. Each reply must be one frame closed by its only
// backslash within one reply, and the client must receive it last, after whole images only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_dispatch.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/net.h"
#include "controller/net_internal.h"
#include "illumination/lamp.h"
#include "illumination/laser.h"
#include "illumination/pwx2.h"
#include "sim/sim_registry.h"
#include "sim/simulator.h"

namespace {

namespace fs = std::filesystem;

// At most this many commands per input: a sequence long enough to set up what the next
// command works on, short enough to keep the run fast.
constexpr int kMaxCommands = 8;

// ---- the scripted clock ----

// Microseconds. Every read moves it on by a millisecond, so that a loop that waits for a
// time to pass without sleeping still comes to its end; every sleep moves it by its length.
std::atomic<int64_t> s_now{1000 * 1000000LL};

double scriptedNow() { return static_cast<double>(s_now.fetch_add(1000) + 1000) * 1e-6; }

void scriptedSleep(double seconds) {
  if (!(seconds > 0)) return;
  if (seconds > 1e6) seconds = 1e6;  // a day and a half at most: the clock must not overflow
  s_now.fetch_add(static_cast<int64_t>(seconds * 1e6));
}

int scriptedLampNow() { return static_cast<int>(scriptedNow()); }
void scriptedLampSleep(int seconds) { scriptedSleep(seconds); }

// ---- the client ----

int s_port = 0;
int s_client = -1;
std::mutex s_receivedLock;
std::string s_received;

// The command running, for the client's abort: since when (scripted and real time).
using RealClock = std::chrono::steady_clock;
std::atomic<bool> s_running{false};
std::atomic<int64_t> s_startedAt{0};
std::atomic<RealClock::rep> s_startedReal{0};
std::atomic<bool> s_abortSent{false};
// Tests and monitors run until the client sends "X", as the imaging client would end them.
// A command still running after this much scripted or real time gets an "X", and another
// each time as much real time passes again.
constexpr int64_t kAbortAfterScripted = 600 * 1000000LL;
constexpr auto kAbortAfterReal = std::chrono::milliseconds(200);

// Drains the client socket all the time, so that a handler's sends never wait for the
// harness, and aborts a command that runs on.
void readClient() {
  RealClock::time_point lastAbort{};
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(s_receivedLock);
      fd = s_client;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 5);
    if (s_running) {
      const auto now = RealClock::now();
      const auto started = RealClock::time_point(RealClock::duration(s_startedReal.load()));
      if ((s_now - s_startedAt > kAbortAfterScripted || now - started > kAbortAfterReal) &&
          now - lastAbort > kAbortAfterReal) {
        send(fd, "X", 1, MSG_NOSIGNAL);
        s_abortSent = true;
        lastAbort = now;
      }
    }
    std::lock_guard<std::mutex> lock(s_receivedLock);
    if (fd != s_client) continue;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) s_received.append(buffer, static_cast<size_t>(n));
  }
}

// A free port for the command server.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    __builtin_trap();
  close(fd);
  return ntohs(addr.sin_port);
}

// (Re)connects the client and lets the server accept it ("DISC" closes the listener too).
void connectClient() {
  if (NET_iOpen() != 0) __builtin_trap();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s_port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) __builtin_trap();
  {
    std::lock_guard<std::mutex> lock(s_receivedLock);
    if (s_client >= 0) close(s_client);
    s_client = fd;
    s_received.clear();
  }
  // Up to 5 s: a loaded machine may take a while to complete the connection.
  for (int i = 0; i < 5000 && !NET_iIsConnected(); ++i) {
    int received = 0;
    NET_iPoll(&received);
    if (!NET_iIsConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!NET_iIsConnected()) __builtin_trap();
}

// Everything the client has received since the last call, once the server has nothing left
// on its way.
std::string takeReceived() {
  for (;;) {
    int server = netdetail::clientFd();
    int unsent = 0;
    if (server >= 0 && ioctl(server, SIOCOUTQ, &unsent) != 0) unsent = 0;
    std::lock_guard<std::mutex> lock(s_receivedLock);
    int waiting = 0;
    if (s_client >= 0 && ioctl(s_client, FIONREAD, &waiting) != 0) waiting = 0;
    if (unsent == 0 && waiting == 0) {
      std::string out;
      out.swap(s_received);
      return out;
    }
  }
}

// ---- start-up ----

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The demo's configuration with the server on the given port.
std::string demoIni(int port) {
  std::string ini = readText(fs::path(RK_SOURCE_DIR) / "demo/config/rk200_qv.ini");
  if (ini.empty()) __builtin_trap();
  const std::string key = "Network Port = 7100";
  size_t at = ini.find(key);
  if (at == std::string::npos) __builtin_trap();
  ini.replace(at, key.size(), "Network Port = " + std::to_string(port));
  return ini;
}

Simulator* s_sim = nullptr;
std::string s_root;

// The temporary root goes with the process (unless it crashes: then it is evidence).
void removeRoot() {
  std::error_code ignored;
  fs::remove_all(s_root, ignored);
}

void startSimulator(const fs::path& folder) {
  s_sim = new Simulator(folder);
  std::string error;
  for (const SimDeviceKind& k : SIM_DeviceKinds())
    if (k.inDefaultSet && !s_sim->addDevice(k.kind, error)) __builtin_trap();
  if (!s_sim->addDevice("xkeys", error) || !s_sim->addDevice("joystick", error) || !s_sim->start(error)) {
    fprintf(stderr, "fuzz_instrument: simulator: %s\n", error.c_str());
    __builtin_trap();
  }
  std::thread([] { s_sim->run(); }).detach();
}

// ---- the checks ----

// The image stream before a reply: images ("1", a 128-byte header, cols x rows pixels of two
// bytes, perhaps "2"), scan and exposure markers, progress and status frames. An image must
// carry as many pixel bytes as its header announces (in either byte order), and be followed
// by a marker or the reply. Anything else before the reply ends the look.
void checkStream(const std::string& s) {
  size_t at = 0;
  bool afterImage = false;
  while (at < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == '1') {
      if (at + 1 + 128 > s.size()) __builtin_trap();  // a header cut short
      const unsigned char* h = reinterpret_cast<const unsigned char*>(s.data() + at + 1);
      size_t little = static_cast<size_t>(h[0] | h[1] << 8) * static_cast<size_t>(h[2] | h[3] << 8) * 2;
      size_t big = static_cast<size_t>(h[0] << 8 | h[1]) * static_cast<size_t>(h[2] << 8 | h[3]) * 2;
      size_t rest = s.size() - at - 129;
      size_t pixels = little <= rest ? little : big;
      if (pixels > rest) __builtin_trap();  // fewer pixels than the header announces
      at += 129 + pixels;
      afterImage = true;
      continue;
    }
    if (c == '2' || c == 'E' || c == 'A' || c == 'B') {
      ++at;
    } else if (c == '\\' && at + 1 < s.size() && s[at + 1] == 'S') {
      at += 2;
    } else if (c == 0xFF && at + 8 <= s.size()) {
      at += 8;
    } else if (c == '!' || (c == 'P' && s.compare(at, 3, "PC,") == 0)) {
      size_t end = s.find(c == '!' ? '\\' : ';', at);
      if (end == std::string::npos) __builtin_trap();
      at = end + 1;
    } else {
      if (afterImage) __builtin_trap();  // more pixels than the header announces
      return;
    }
    afterImage = false;
  }
}

// Commands skipped:
// - "SLT": the shutter life test ends the controller by design when it is over or cannot start.
//   (The other commands that end it by design are undone instead: "QUIT" only ends the main
//   loop, whose run state the harness sets back after each command, and "DISC" only drops the
//   client, which the harness connects again.)
// - "SHUTTER_SWITCH_TEST": it times a fixed 20000 switches of the active shutters on the IO
//   board and takes no number from the client; against the simulator that is 7-10 s of real
//   time per run, the time-out of tools/run-fuzzers.
bool skipped(const char* word) {
  return strcasecmp(word, "SLT") == 0 || strcasecmp(word, "SHUTTER_SWITCH_TEST") == 0;
}

void runCommand(const char* text, size_t length) {
  CommandRecord* r = g_pCommand;
  if (length > COM_LINE_LEN - 1) length = COM_LINE_LEN - 1;
  memcpy(r->line, text, length);
  r->line[length] = '\0';
  COM_vResetResponse();
  COM_iParseCommand(r->line);
  if (r->line[0] == '\0' || skipped(r->word)) return;
  s_startedAt = s_now.load();
  s_startedReal = RealClock::now().time_since_epoch().count();
  s_abortSent = false;
  s_running = true;
  int result = COM_iDispatchCommand(r, COM_PORT_NETWORK);
  s_running = false;
  if (getenv("RK_FUZZ_SLOW")) {
    // Which commands keep the run slow: those over 50 ms of real time.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  RealClock::now() - RealClock::time_point(RealClock::duration(s_startedReal.load())))
                  .count();
    if (ms > 50) fprintf(stderr, "fuzz_instrument: %lld ms: %.60s\n", static_cast<long long>(ms), r->line);
  }
  std::string frame;
  if (result != COM_NO_REPLY && g_Response.status != COM_STATUS_SILENT) {
    char built[COM_REPLY_LEN + 1];
    int n = NET_iBuildFrame(g_Response.status, g_Response.kind, g_Response.text, built);
    // One frame, closed by its only backslash, within one reply.
    if (n > COM_REPLY_LEN - 1 || built[n - 1] != '\\' || memchr(built, '\\', n - 1)) __builtin_trap();
    frame.assign(built, n);
  }
  bool connected = NET_iIsConnected();
  if (result != COM_NO_REPLY) COM_iRespond(COM_PORT_NETWORK);
  std::string received = takeReceived();
  if (connected && NET_iIsConnected() && !frame.empty()) {
    // The reply comes last, after whole images.
    if (received.size() < frame.size() || received.compare(received.size() - frame.size(), frame.size(), frame) != 0)
      __builtin_trap();
    received.resize(received.size() - frame.size());
  }
  checkStream(received);
  if (s_abortSent) {
    // An "X" the command did not read is no part of the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    char rest[64];
    while (NET_iRead(rest, sizeof rest) > 0) {
    }
  }
  g_RunState = 1;
  if (!NET_iIsConnected()) connectClient();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Information messages would only slow the run down; errors stay on stderr.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/rk-fuzz-instrument-XXXXXX";
  if (!mkdtemp(pattern)) __builtin_trap();
  const fs::path root = pattern;
  s_root = pattern;
  atexit(removeRoot);
  for (const char* folder : {"config", "data", "log", "temp"}) fs::create_directories(root / folder);
  s_port = freePort();
  writeText(root / "config/rk200_qv.ini", demoIni(s_port));
  for (const char* calibration : {"joycal_usb_rm.dat", "joycal_usb_quill.dat"})
    fs::copy_file(fs::path(RK_SOURCE_DIR) / "demo/config" / calibration, root / "config" / calibration);
  setenv("rk200_qv", root.c_str(), 1);
  setenv("RK200_USB_SIM_DIR", (root / "sim").c_str(), 1);
  startSimulator(root / "sim");

  // Console input has ended: a pipe whose writing end is closed.
  int keys[2];
  if (pipe(keys) != 0) __builtin_trap();
  close(keys[1]);
  KP_vSetInputFd(keys[0]);

  UTL_vSetClock(scriptedNow, scriptedSleep);
  MAIN_vSetClock(scriptedNow);
  LASER_vSetClock(scriptedNow, scriptedSleep);
  LAMP_vSetClock(scriptedLampNow, scriptedLampSleep);
  PWX2_vSetSleep(scriptedSleep);

  char program[] = "rk200_qv_tavi102", emulate[] = "-e", noPause[] = "-nopw";
  char* argv[] = {program, emulate, noPause, nullptr};
  int exitCode = 0;
  if (UTL_iOpenLog() != 0 || IN_iParseOptions(3, argv, &exitCode) != 0 || IN_iReadConfiguration() != 0 ||
      IN_iInitializeComponents() != 0) {
    fprintf(stderr, "fuzz_instrument: the instrument did not start\n");
    __builtin_trap();
  }
  IN_vStampStartTime();
  std::thread(readClient).detach();
  connectClient();
  // The lasers' warm-up is over.
  scriptedSleep(120);
  g_LogLevel = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t at = 0;
  for (int n = 0; n < kMaxCommands && at < size; ++n) {
    const void* semicolon = memchr(text + at, ';', size - at);
    size_t end = semicolon ? static_cast<size_t>(static_cast<const char*>(semicolon) - text) + 1 : size;
    runCommand(text + at, end - at);
    at = end;
  }
  return 0;
}
