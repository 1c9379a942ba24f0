// The USB laser module: one ASCII command and one reply per operation over the module's
// bulk pipes (see pwx2.h).
#include "illumination/pwx2.h"

#include <cstdio>
#include <cstring>

#include "common/usbctl.h"
#include "common/utl.h"
#include "common/utl_log.h"

namespace {

constexpr int kChannels = 4;
constexpr int kReplyLen = 64;
constexpr int kRawReplyLen = 256;
constexpr int kRawCommandLen = 255;
constexpr int kTriggersOn = 240;
constexpr int kEmissionPolls = 30;
constexpr double kEmissionPollSeconds = 0.25;

constexpr int kStatusSupply = 0x1;
constexpr int kStatusEmission = 0x2;
constexpr int kInterlockLatched = 0x2;
constexpr int kInterlockReady = 0x8;

UsbDevice* g_PwxDevice = nullptr;
int g_PwxAvailable = 0;
int g_PwxChannel = -1;
int g_PwxTriggerMask = 0;
unsigned char g_PwxTriggerUsed = 0;
unsigned char g_PwxEcho = 0;
int g_PwxSupplyUsed[kChannels] = {};

// The module stopped answering (an exchange failed): every later exchange fails at once,
// rather than each waiting out its own time-out, until the module answers again.
bool s_silent = false;
// The close could not reach the module: the handle stays, and the close is done once the
// module answers again (PWX2_iRetryReturn), at the latest when the controller shuts down.
bool s_closePending = false;
// A module that may have come back is asked this briefly: one still silent costs the
// controller little every couple of seconds.
constexpr int kReturnTimeoutMs = 250;

void (*s_sleep)(double) = UTL_vSleep;

// The last reply; a raw command's reply may fill all of it.
char s_reply[kRawReplyLen + 1];

bool validChannel(int channel) { return channel >= 1 && channel <= kChannels; }
int channelBit(int channel) { return validChannel(channel) ? 1 << (channel - 1) : 0; }

// A module whose close is pending is closed as far as its users go.
bool usable() { return g_PwxDevice && !s_closePending; }

bool notOpen(const char* function) {
  if (usable()) return false;
  UTL_vLogError("%s: an interface to the hardware has not been opened.\n", function);
  return true;
}

// The status and system-information reads are the ones worth seeing one level earlier.
int echoFor(const char* command) {
  bool chatty = strncmp(command, "rls", 3) == 0 || strncmp(command, "sysinf", 6) == 0;
  return g_PwxEcho || g_LogLevel > 2 || (chatty && g_LogLevel > 1);
}

// One exchange of the command and its CR, the reply in s_reply: the transport's result (0,
// or negative for a failed transfer).
int exchange(const char* command, int replySize = kReplyLen) {
  char text[kRawCommandLen + 2];
  snprintf(text, sizeof text, "%.*s\r", kRawCommandLen, command);
  s_reply[0] = '\0';
  if (s_silent) return -1;
  int r = USBCTL_iSendCommand(g_PwxDevice, text, s_reply, replySize, echoFor(command));
  if (r < 0) s_silent = true;
  return r < 0 ? r : 0;
}

// 0 accepted, 1 refused, or the failed transfer's negative result.
int transact(const char* command) {
  int r = exchange(command);
  if (r < 0) return r;
  return s_reply[0] == '~' ? 0 : 1;
}

// A command the module only acknowledges; the texts are the caller's (the refusal's takes
// the reply's first character when it asks for one).
int acknowledged(const char* command, const char* transferError, const char* refusal) {
  int r = transact(command);
  if (r < 0) {
    UTL_vLogError("%s", transferError);
    return r;
  }
  if (r > 0) {
    UTL_vLogError(refusal, s_reply[0]);
    return -1;
  }
  return 0;
}

// "~" and a number: true with the character and the number, as "%c%d" reads them.
bool replyNumber(char* ack, int* value) { return sscanf(s_reply, "%c%d", ack, value) == 2; }

void release() {
  USBCTL_vCloseDevice(g_PwxDevice);
  g_PwxDevice = nullptr;
  g_PwxChannel = -1;
  s_silent = false;
  s_closePending = false;
}

// The known state of a module that answers again: every shutter closed and the emission of
// every laser this run powered switched off; with a close pending, also the rest of the
// close (supplies and camera triggers off). Any answer counts: the module is there again.
// 0 once every exchange went through.
OpStatus returnToKnownState() {
  s_silent = false;
  char command[32];
  if (exchange("wss,0") < 0) return {1};
  for (int c = 1; c <= kChannels; ++c) {
    if (!g_PwxSupplyUsed[c - 1]) continue;
    snprintf(command, sizeof command, "wlee,%d,0", c);
    if (exchange(command) < 0) return {1};
  }
  if (!s_closePending) return {0};
  for (int c = 1; c <= kChannels; ++c) {
    if (!g_PwxSupplyUsed[c - 1]) continue;
    snprintf(command, sizeof command, "wlps,%d,0", c);
    if (exchange(command) < 0) return {1};
    g_PwxSupplyUsed[c - 1] = 0;
  }
  return {exchange("wte,0") == 0 ? 0 : 1};
}

}  // namespace

// ---- availability and lifecycle ----

void PWX2_vSetAvailable(int available) { g_PwxAvailable = available ? 1 : 0; }
int PWX2_iIsAvailable() { return g_PwxAvailable; }
int PWX2_iIsOpen() { return usable() ? 1 : 0; }
int PWX2_iAwaitsReturn() { return g_PwxDevice && (s_silent || s_closePending) ? 1 : 0; }
int PWX2_iClosePending() { return g_PwxDevice && s_closePending ? 1 : 0; }

int PWX2_iRetryReturn() {
  if (!PWX2_iAwaitsReturn()) return 0;
  if (!USBCTL_bRetryOnReturn(&g_PwxDevice, &USBCTL_GUID_PWX2, 0, kReturnTimeoutMs, returnToKnownState)) {
    s_silent = true;
    return -1;
  }
  if (s_closePending) {
    release();
    UTL_vLogInfo("The laser module answers again: its shutters are closed, its lasers off and it is closed.\n");
    return 2;
  }
  UTL_vLogInfo("The laser module answers again: its shutters are closed and its lasers' emission off.\n");
  return 1;
}

int PWX2_Open() {
  if (!g_PwxAvailable) {
    UTL_vLogError("PWX2_Open: the PWX2 hardware is not available for this system.\n");
    return -1;
  }
  // A module that still owes its close is closed first: it comes back from a known state.
  if (s_closePending && PWX2_iRetryReturn() != 2) {
    UTL_vLogError("PWX2_Open: Unable to open a connection to the device.\n");
    return -1;
  }
  if (g_PwxDevice) {
    UTL_vLogError("PWX2_Open: an interface to the hardware has already been opened.\n");
    return -1;
  }
  g_PwxDevice = USBCTL_iOpenDevice(&USBCTL_GUID_PWX2, 0);
  if (!g_PwxDevice) {
    UTL_vLogError("PWX2_Open: Unable to open a connection to the device.\n");
    return -1;
  }
  exchange("sysinf,1");
  UTL_vLogWriteF(1, " - PWX system information: %s\n", s_reply);
  int r = PWX2_ConfigInputTriggers(1);
  if (r != 0) {
    // Left open, the module could never be opened again by a reconnect.
    release();
  }
  return r;
}

int PWX2_iClose() {
  if (!g_PwxDevice) return 0;
  // Silent already, or still owing an earlier close: asked once more now.
  if (s_silent || s_closePending) {
    s_closePending = true;
    return PWX2_iRetryReturn() == 2 ? 0 : -1;
  }
  if (PWX2_CloseShutter() == 0) {
    for (int c = 1; c <= kChannels; ++c)
      if (g_PwxSupplyUsed[c - 1] && PWX2_SetLaserPowerSupply(c, 0) == 0) g_PwxSupplyUsed[c - 1] = 0;
    (void)PWX2_CameraTrigger(0);  // the close goes on: a refused trigger leaves no light on
  }
  // Released now, a module that went silent half-way would keep its shutter open and its
  // lasers emitting for good: it is closed again when it answers.
  if (s_silent) {
    s_closePending = true;
    UTL_vLogError("PWX2_iClose: the laser module does not answer; it is closed as soon as it answers again.\n");
    return -1;
  }
  release();
  return 0;
}

// ---- triggers ----

int PWX2_ConfigInputTriggers(int on) {
  if (notOpen("PWX2_ConfigInputTriggers")) return -1;
  char command[32];
  snprintf(command, sizeof command, "wt,%d", on ? kTriggersOn : 0);
  return acknowledged(command, "PWX2_ConfigInputTriggers: error during device communication.\n",
                      "PWX2_ConfigInputTriggers: command error received attempting to configure triggers (%c).\n");
}

int PWX2_SetTriggerMask(int mask) {
  if (mask < 0 || mask >= 16) {
    UTL_vLogError("PWX2_SetTriggerMask: requested trigger mask is invalid (%d,%d).\n", mask, 4);
    return -1;
  }
  g_PwxTriggerMask = mask;
  return 0;
}

int PWX2_CameraTrigger(int on) {
  if (notOpen("PWX2_CameraTrigger")) return -1;
  char command[32];
  snprintf(command, sizeof command, "wte,%d", on ? g_PwxTriggerMask : 0);
  int r = transact(command);
  if (r < 0) {
    UTL_vLogError("PWX2_CameraTrigger: error during device communication.\n");
    return r;
  }
  if (r > 0) {
    UTL_vLogError("PWX2_CameraTrigger: unable to enable camera trigger for channel %d.\n", g_PwxChannel);
    return -1;
  }
  if (on) g_PwxTriggerUsed = 1;
  return 0;
}

int PWX2_iTakeInterlockFlag() {
  int used = g_PwxTriggerUsed;
  g_PwxTriggerUsed = 0;
  return used;
}

// ---- channel, shutters and emission ----

int PWX2_SetActiveChannel(int channel) {
  if (notOpen("PWX2_SetActiveChannel")) return -1;
  if (channel < 0 || channel > kChannels) {
    UTL_vLogError("PWX2_SetActiveChannel: requested channel is invalid (%d,%d).\n", channel, kChannels);
    return -1;
  }
  if (channel == 0) {
    int r = PWX2_EnableShutter(-1, 0, 0);
    g_PwxChannel = -1;
    return r;
  }
  g_PwxChannel = channel;
  return PWX2_EnableShutter(channel, 1, 0);
}

int PWX2_EnableShutter(int channel, int enable, int readFirst) {
  if (notOpen("PWX2_EnableShutter")) return -1;
  if (channel == -1) channel = g_PwxChannel;
  int mask = 0;
  if (channel == -1 && enable) {
    UTL_vLogError("PWX2_EnableShutter: requested channel is invalid (%d,%d).\n", channel, kChannels);
    return -1;
  }
  if (channel != -1) {
    if (!validChannel(channel)) {
      UTL_vLogError("PWX2_EnableShutter: requested channel is invalid (%d,%d).\n", channel, kChannels);
      return -1;
    }
    if (readFirst) {
      int r = exchange("rse");
      if (r < 0) {
        UTL_vLogError("PWX2_EnableShutter: error during transfer of current shutter enabled status.\n");
        return r;
      }
      char ack = 0;
      int value = 0;
      if (!replyNumber(&ack, &value)) UTL_vLogError("PWX2_EnableShutter: invalid current status response.\n");
      else if (ack != '~') UTL_vLogError("PWX2_EnableShutter: improper acknowledge during current status receipt (%c).\n", ack);
      else mask = value;
    }
    mask = enable ? (mask | channelBit(channel)) : (mask & ~channelBit(channel));
  }
  char command[32];
  snprintf(command, sizeof command, "wse,%d", mask);
  return acknowledged(command, "PWX2_EnableShutter: error during new shutter control transfer.\n",
                      "PWX2_EnableShutter: improper acknowledge attempting to set new shutter control (%c).\n");
}

int PWX2_OpenShutter() {
  if (notOpen("PWX2_OpenShutter")) return -1;
  if (g_PwxChannel == -1) {
    UTL_vLogError("PWX2_OpenShutter: a specific laser has not been selected.\n");
    return -1;
  }
  char command[32];
  snprintf(command, sizeof command, "wss,%d", channelBit(g_PwxChannel));
  int r = transact(command);
  if (r < 0) {
    UTL_vLogError("PWX2_OpenShutter: error during device communication.\n");
    return r;
  }
  if (r > 0) {
    UTL_vLogError("PWX2_OpenShutter: unable to open laser %d shutter.\n", g_PwxChannel);
    return -1;
  }
  return 0;
}

int PWX2_CloseShutter() {
  if (!g_PwxDevice) return 0;
  // Not closed yet: the pending close of the module closes it.
  if (s_closePending) return -1;
  int r = transact("wss,0");
  if (r < 0) {
    UTL_vLogError("PWX2_CloseShutter: error during device communication.\n");
    return r;
  }
  if (r > 0) {
    UTL_vLogError("PWX2_CloseShutter: unable to close laser %d shutter.\n", g_PwxChannel);
    return -1;
  }
  return 0;
}

int PWX2_Open2ndShutter(int channel, int both) {
  if (notOpen("PWX2_Open2ndShutter")) return -1;
  if (!validChannel(channel)) {
    UTL_vLogError("PWX2_Open2ndShutter: the requested laser channel %d is invalid.\n", channel);
    return -1;
  }
  if (channel == g_PwxChannel) {
    UTL_vLogError("PWX2_Open2ndShutter: the requested laser channel %d is already the active laser.\n", channel);
    return -1;
  }
  int mask = channelBit(g_PwxChannel) | channelBit(channel);
  char command[32];
  snprintf(command, sizeof command, "wse,%d", mask);
  int r = transact(command);
  if (r == 0) {
    snprintf(command, sizeof command, "wss,%d", both ? mask : channelBit(channel));
    r = transact(command);
    if (r > 0) {
      UTL_vLogError("PWX2_Open2ndShutter: unable to open laser %d shutter.\n", channel);
      return -1;
    }
  } else if (r > 0) {
    UTL_vLogError("PWX2_Open2ndShutter: unable to enable laser %d shutter.\n", channel);
    return -1;
  }
  if (r < 0) UTL_vLogError("PWX2_Open2ndShutter: error during device communication.\n");
  return r;
}

int PWX2_Close2ndShutter() {
  if (notOpen("PWX2_Close2ndShutter")) return -1;
  char command[32];
  snprintf(command, sizeof command, "wse,%d", channelBit(g_PwxChannel));
  int r = transact(command);
  if (r < 0) {
    UTL_vLogError("PWX2_Close2ndShutter: error during device communication.\n");
    return r;
  }
  if (r > 0) {
    UTL_vLogError("PWX2_Close2ndShutter: unable to disable laser alternate shutter.\n");
    return -1;
  }
  return 0;
}

namespace {

// A switch-on that failed takes its emission request back; the caller answers the failure.
void switchOffAfterFailure(int channel) {
  if (PWX2_EnableEmission(channel, 0) != 0)
    UTL_vLogError("PWX2_EnableEmission: channel %d was not switched off after the failure.\n", channel);
}

}  // namespace

int PWX2_EnableEmission(int channel, int on) {
  if (notOpen("PWX2_EnableEmission")) return -1;
  if (!validChannel(channel)) {
    UTL_vLogError("PWX2_EnableEmission: requested channel is invalid (%d,%d).\n", channel, kChannels);
    return -1;
  }
  char command[32];
  snprintf(command, sizeof command, "wlee,%d,%d", channel, on ? 1 : 0);
  int r = transact(command);
  if (r < 0) {
    UTL_vLogError("PWX2_EnableEmission: error during new emission command transfer.\n");
    return r;
  }
  if (r > 0) {
    UTL_vLogError("PWX2_EnableEmission: improper acknowledge attempting to set new emission control (%c).\n",
                  s_reply[0]);
    UTL_vLogError(" - cmd: %s\n", command);
    UTL_vLogError(" - err: %s\n", s_reply);
    return -1;
  }
  if (!on) return 0;
  for (int poll = 0; poll < kEmissionPolls; ++poll) {
    int status = PWX2_iReadLaserStatus(channel);
    // A status that could not be read says nothing about the laser: its bits are no answer.
    if (status < 0 || !(status & kStatusSupply)) {
      if (status >= 0)
        UTL_vLogError("PWX2_EnableEmission: requested channel is currently not powered (%d,%d).\n", channel, status);
      switchOffAfterFailure(channel);
      return -1;
    }
    if (status & kStatusEmission) return 0;
    s_sleep(kEmissionPollSeconds);
  }
  switchOffAfterFailure(channel);
  return -1;
}

int PWX2_iRequestEmission(int channel, double seconds) {
  if (notOpen("PWX2_iRequestEmission")) return -1;
  if (!validChannel(channel)) {
    UTL_vLogError("PWX2_iRequestEmission: requested channel is invalid (%d,%d).\n", channel, kChannels);
    return -1;
  }
  char command[32];
  snprintf(command, sizeof command, "wlee,%d,1", channel);
  if (transact(command) != 0) {
    UTL_vLogError("PWX2_iRequestEmission: error during new emission command transfer.\n");
    return -1;
  }
  for (double waited = 0;; waited += kEmissionPollSeconds) {
    int status = PWX2_iReadLaserStatus(channel);
    if (status < 0 || !(status & kStatusSupply)) {
      switchOffAfterFailure(channel);
      return -1;
    }
    if (status & kStatusEmission) return 1;
    if (waited + kEmissionPollSeconds > seconds) return 0;
    s_sleep(kEmissionPollSeconds);
  }
}

int PWX2_iSetLaserPower(int channel, double milliwatts) {
  if (notOpen("PWX2_iSetLaserPower")) return -1;
  if (!validChannel(channel)) {
    UTL_vLogError("PWX2_iSetLaserPower: requested channel is invalid (%d,%d).\n", channel, kChannels);
    return -1;
  }
  char command[64];
  snprintf(command, sizeof command, "wlep,%d,%.2f", channel, milliwatts);
  return acknowledged(command, "PWX2_iSetLaserPower: error during new laser power command transfer.\n",
                      "PWX2_iSetLaserPower: improper acknowledge attempting to set new power level (%c).\n");
}

int PWX2_SetLaserPowerSupply(int channel, int on) {
  if (notOpen("PWX2_SetLaserPowerSupply")) return -1;
  if (!validChannel(channel)) {
    UTL_vLogError("PWX2_SetLaserPowerSupply: invalid channel (%d,%d).\n", channel, kChannels);
    return -1;
  }
  g_PwxSupplyUsed[channel - 1] = 1;
  const char* state = on ? "on" : "off";
  char command[32];
  snprintf(command, sizeof command, "wlps,%d,%d", channel, on ? 1 : 0);
  int r = transact(command);
  if (r < 0) {
    UTL_vLogError("PWX2_SetLaserPowerSupply: error during device communication.\n");
    return r;
  }
  if (r > 0) {
    UTL_vLogError("PWX2_SetLaserPowerSupply: unable to turn %s laser %d power supply!\n", state, channel);
    return -1;
  }
  UTL_vLogInfo(" - Laser controller on channel %d is now %s.\n", channel, state);
  return 0;
}

// ---- status ----

int PWX2_iReadLaserStatus(int channel) {
  if (!usable()) return -1;
  if (!validChannel(channel)) return -2;
  char command[32];
  snprintf(command, sizeof command, "rls,%d", channel);
  if (exchange(command) < 0) return -3;
  char ack = 0;
  int status = 0;
  if (!replyNumber(&ack, &status) || ack != '~') return -4;
  return status;
}

int PWX2_iIsLaserPowered(int channel) {
  if (!usable()) return 0;
  int status = PWX2_iReadLaserStatus(channel);
  if (status < 0) return status;
  return (status & kStatusEmission) ? 1 : 0;
}

int PWX2_CheckInterlockStatus(int recheck) {
  if (notOpen("PWX2_CheckInterlockStatus")) return -1;
  int r = exchange("ris");
  if (r < 0) {
    UTL_vLogError("PWX2_CheckInterlockStatus: error during current interlock status retrieval.\n");
    return r;
  }
  char ack = 0;
  int status = 0;
  if (!replyNumber(&ack, &status)) {
    UTL_vLogError("PWX2_CheckInterlockStatus: invalid current status response.\n");
    return -1;
  }
  if (ack != '~') {
    UTL_vLogError("PWX2_CheckInterlockStatus: improper acknowledge during current status receipt (%c).\n", ack);
    return -1;
  }
  if (status & kInterlockLatched) {
    // A latch that would not clear is read again below (with recheck) or answered not ready.
    if (PWX2_ClearInterlockStatus() != 0) UTL_vLogError("PWX2_CheckInterlockStatus: the latched event was not cleared.\n");
    return recheck ? PWX2_CheckInterlockStatus(0) : 1;
  }
  return (status & kInterlockReady) ? 0 : 1;
}

int PWX2_ClearInterlockStatus() {
  if (notOpen("PWX2_ClearInterlockStatus")) return -1;
  return acknowledged("cis", "PWX2_ClearInterlockStatus: error attempting to send clear command.\n",
                      "PWX2_ClearInterlockStatus: improper acknowledge attempting to clear interlocks (%c).\n");
}

// ---- raw commands and echo ----

int PWX2_SendControlCommand(const char* text) {
  if (notOpen("PWX2_SendControlCommand")) return -1;
  int r = exchange(text ? text : "", kRawReplyLen);
  if (r < 0) {
    UTL_vLogError("PWX2_SendControlCommand: unable to transfer command to controller.\n");
    return r;
  }
  UTL_vLogInfo("%s\n", s_reply);
  return 0;
}

void PWX2_vToggleDebug() { g_PwxEcho = g_PwxEcho ? 0 : 1; }

void PWX2_vSetSleep(void (*sleep)(double seconds)) { s_sleep = sleep ? sleep : UTL_vSleep; }
