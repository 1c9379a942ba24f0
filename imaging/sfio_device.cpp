// The focus board's device layer: opening, starting, idling and closing the board, its
// wheel-speed check and the system-information query.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/usbctl.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/simusb.h"
#include "imaging/sfio.h"

void* g_SfioDevice = nullptr;
std::vector<std::string> g_SfioStartCommands;
std::vector<std::string> g_SfioStopCommands;
int g_SfioIdle = 0;
void (*g_SfioSleep)(double seconds) = UTL_vSleep;

namespace {

// The close of the operations that opened the handle: a board opened over USB is released
// over USB even after simulation has been selected.
void (*s_closeDevice)(void*) = nullptr;

constexpr double kSpeedPollSeconds = 0.05;
constexpr int kSpeedPolls = 200;
constexpr int kStablePolls = 5;  // good polls in a row beyond which the wheel counts as stable

// The integer after the reply's first character ("~2048" gives 2048).
// A number beyond an int is held at its end rather than wrapped.
int numberAfterFirst(const std::string& reply) {
  if (reply.size() <= 1) return 0;
  const long v = strtol(reply.c_str() + 1, nullptr, 10);
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// The board's reply waits end as the maintenance's iterations do: a board that does not
// answer must not hold a command for its whole time-out.
bool exchangeOver() {
  return SFIO_bStopped("The focus board exchange was ended by the client.\n",
                       "The focus board exchange was ended by the close request.\n");
}

// A failed or abandoned exchange may still be answered late: that reply belongs to nobody.
bool s_replyOwed = false;

// The board over USB went away (unplugged): its handle carries nothing more, and the idle
// chore opens the board again once it is back.
bool s_lost = false;

bool overUsb() { return g_SfioDevice && s_closeDevice == USBCTL_UsbDeviceOps.close; }

void noteLost() {
  if (s_lost) return;
  s_lost = true;
  UTL_vLogError("The focus board has gone; it is opened again as soon as it is back.\n");
}

void releaseDevice() {
  if (g_SfioDevice && s_closeDevice) s_closeDevice(g_SfioDevice);
  g_SfioDevice = nullptr;
  s_closeDevice = nullptr;
  s_lost = false;
}

// Sends a command list; failures are logged under the caller's name and the next command
// follows all the same.
void sendList(const std::vector<std::string>& list, const char* caller) {
  for (const std::string& c : list) {
    std::string reply;
    if (SFIO_iExchange(c.c_str(), &reply, nullptr) < 0)
      UTL_vLogError("Failure during %s.\n  Command: %s\n", caller, c.c_str());
    else if (reply.empty() || reply[0] != '~')
      UTL_vLogError("Failure during %s.\n  Command: %s\n Response: %s\n", caller, c.c_str(), reply.c_str());
  }
}

void buildCommandLists() {
  if (g_SfioStartCommands.empty()) {
    g_SfioStartCommands.push_back("AF,1\r");
    g_SfioStartCommands.push_back("AFC\r");
    g_SfioStartCommands.push_back("AFI," + std::to_string(g_SfioSettings.laserPower) + "\r");
    double v = g_SfioSettings.velocity;
    if (v >= 1 && v < 40) g_SfioStartCommands.push_back("SBV,1," + std::to_string(static_cast<int>(v * 2048)) + "\r");
    g_SfioStartCommands.push_back("BME,1\r");
  }
  if (g_SfioStopCommands.empty()) g_SfioStopCommands = {"BME,0\r", "AFI,0\r", "AF,0\r"};
}

}  // namespace

bool SFIO_bStopped(const char* byClient, const char* byClose) {
  if (COM_iCheckWaitAbort()) {
    COM_vNoteInterrupted(byClient);
    return true;
  }
  if (!UTL_iClosePending()) return false;
  COM_vNoteInterrupted(byClose);
  return true;
}

int SFIO_iExchange(const char* command, std::string* reply, std::vector<uint16_t>* words) {
  // Kept between exchanges (main thread only): a trace request then allocates nothing.
  static std::vector<char> text;
  static std::vector<uint16_t> scratch;
  std::vector<uint16_t>& data = words ? *words : scratch;
  text.clear();
  data.clear();
  if (reply) reply->clear();
  if (!g_SfioDevice) return -1;
  const bool usb = s_closeDevice == USBCTL_UsbDeviceOps.close;
  if (usb && s_replyOwed) USBCTL_vDiscardInput(static_cast<UsbDevice*>(g_SfioDevice));
  s_replyOwed = false;
  USBCTL_vSetReadWatch(exchangeOver);
  const int rc = g_UsbDeviceOps.sendBinaryCommand(g_SfioDevice, command, text, data).code;
  USBCTL_vSetReadWatch(nullptr);
  if (rc < 0) {
    s_replyOwed = true;
    if (usb && USBCTL_bDeviceGone()) noteLost();
    return -1;
  }
  // The simulated operations append and may leave a NUL inside the text; the words are
  // counted from the list (an unknown simulated handle answers 1 without any).
  if (reply && !text.empty()) reply->assign(text.data(), strnlen(text.data(), text.size()));
  return static_cast<int>(data.size());
}

std::string SFIO_sTrim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string SFIO_sAdcValue(const std::string& reply) {
  std::string t = SFIO_sTrim(reply);
  size_t b = t.find_first_not_of('~');
  if (b == std::string::npos) return "";
  return t.substr(b, t.find_last_not_of('~') - b + 1);
}

int SFIO_iIsOpen() { return g_SfioDevice ? 1 : 0; }

int SFIO_iIsIdle() { return g_SfioIdle; }

bool SFIO_vNotOpenMessage() {
  if (g_SfioDevice) return false;
  snprintf(g_Response.text, sizeof g_Response.text, "SFIO device is not open.\n");
  return true;
}

std::string SFIO_sGetSystemInfo() {
  if (!g_SfioDevice) return "";
  std::string reply;
  if (SFIO_iExchange("SYSINF,1\r", &reply, nullptr) < 0) return "Failed to get SFIO SYSINFO.";
  return SFIO_sTrim(reply);
}

int SFIO_iStaleTrace() { return SFIO_iExchange("STALE_TRACE\r", nullptr, nullptr) < 0 ? -1 : 0; }

int SFIO_iStartBoard() {
  UTL_vLogWrite(" - Starting SFIO laser and wheel...\n", 1);
  for (const std::string& c : g_SfioStartCommands) {
    std::string reply;
    if (SFIO_iExchange(c.c_str(), &reply, nullptr) < 0) {
      UTL_vLogError(" - Failed to intialize SFIO.\n  Command: %s\n", c.c_str());
      return -1;
    }
    if (reply.empty() || reply[0] != '~') {
      UTL_vLogError(" - Failed to intialize SFIO.\n  Command: %s\n Response: %s\n", c.c_str(), reply.c_str());
      return -1;
    }
  }
  UTL_vLogWriteF(1, " - SFIO HW Version %s.\n", SFIO_sGetSystemInfo().c_str());
  return 0;
}

int SFIO_CheckSpeed() {
  int result = -1;
  UTL_vLogWrite(" - Checking SFIO Velocity\n", 1);
  std::string reply;
  if (SFIO_iExchange("GBV,1\r", &reply, nullptr) < 0) {
    UTL_vLogError(" - Invalid return from GBV, old firmware.\n");
    return 0;
  }
  int target = numberAfterFirst(reply);
  double tolerance = 0.2 * target;
  int good = 0;
  for (int n = 1; n <= kSpeedPolls; ++n) {
    g_SfioSleep(kSpeedPollSeconds);
    if (SFIO_iExchange("GBRV,1\r", &reply, nullptr) < 0 || (!reply.empty() && reply[0] == '!')) {
      UTL_vLogError(" - Invalid return from GBRV, old firmware.\n");
      return 0;
    }
    int speed = numberAfterFirst(reply);
    if (g_LogLevel >= 2) UTL_vLogInfo("SFIO_CheckSpeed,%d,%d,%d\n", n, target, speed);
    good = std::fabs(static_cast<double>(target) - speed) < tolerance ? good + 1 : 0;
    if (good > kStablePolls && result == -1) {
      UTL_vLogWriteF(1, " - Brushless motor stable in %5.2f seconds.\n", n * kSpeedPollSeconds);
      result = 0;
      // At the highest log level the polls go on, for the log.
      if (g_LogLevel < 3) break;
    }
  }
  if (result == -1)
    UTL_vLogError(" - SFIO stability not reached after %5.1f seconds.\n", (kSpeedPolls + 1) * kSpeedPollSeconds);
  return result;
}

int SFIO_iOpen() {
  if (g_SfioDevice) {
    releaseDevice();
    UTL_vLogWrite("Closed already open SFIO device\n", 1);
  }
  SFIO_iReadConfig();
  if (g_SfioSettings.type == 0) return 0;
  buildCommandLists();
  g_SfioDevice = g_UsbDeviceOps.open(&USBCTL_GUID_SFIO, 0);
  s_closeDevice = g_UsbDeviceOps.close;
  s_lost = false;
  const char* failure = "Failed to open SFIO device.\n";
  if (g_SfioDevice && SFIO_iStartBoard() == 0) {
    UTL_vLogWrite("Opened SFIO device.\n", 1);
    if (SFIO_CheckSpeed() == 0) return 0;
    failure = "Failed to open SFIO device, Brushless motor did not start\n";
  }
  UTL_vLogError("%s", failure);
  SFIO_close();
  return -1;
}

void SFIO_close() {
  if (!g_SfioDevice) return;
  UTL_vLogWrite("Turning off SFIO laser, wheel, and closing device.", 1);
  sendList(g_SfioStopCommands, "SFIO_close");
  releaseDevice();
}

int SFIO_iRetryReturn() {
  if (!overUsb()) return 0;
  // Gone while nobody spoke to it: seen on its connection, without a word to the board.
  if (!s_lost && USBCTL_bConnectionLost(static_cast<UsbDevice*>(g_SfioDevice))) noteLost();
  if (!s_lost) return 0;
  UsbDevice* fresh = USBCTL_iOpenDeviceQuietly(&USBCTL_GUID_SFIO, 0);
  if (!fresh) return -1;
  releaseDevice();
  g_SfioDevice = fresh;
  s_closeDevice = USBCTL_UsbDeviceOps.close;
  s_replyOwed = false;
  UTL_vLogWrite("The focus board is back: it is opened again.\n", 1);
  // As it was left: idled boards stay idle (their laser and wheel off) until the idle mode ends.
  if (g_SfioIdle) {
    sendList(g_SfioStopCommands, "SFIO_idle");
    return 1;
  }
  if (SFIO_iStartBoard() == 0 && SFIO_CheckSpeed() == 0) return 1;
  // A board that does not start is not used half-started: closed, SFIO_OPEN tries again.
  UTL_vLogError("The focus board came back but did not start; it is closed.\n");
  SFIO_close();
  return -1;
}

void SFIO_idle(int idle) {
  if (!g_SfioDevice) return;
  UTL_vLogWriteF(1, "%s SFIO Module.\n", idle ? "Idling" : "Restarting");
  sendList(idle ? g_SfioStopCommands : g_SfioStartCommands, "SFIO_idle");
  if (!idle && SFIO_CheckSpeed() != 0) UTL_vLogError("Failure during SFIO_idle, Bushless motor did not start\n");
  g_SfioIdle = idle;
}
