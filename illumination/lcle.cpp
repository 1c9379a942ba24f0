// The light engine: its [Solid State Illumination] reader, the serial line with its byte
// frames, the channel selection and trigger link through the IO board, and its commands.
#include "illumination/lcle.h"


#include <cmath>
#include <cstdio>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/tty.h"
#include "illumination/mic.h"

LightEngineConfig g_LightEngineConfig;

namespace {

constexpr const char* kSection = "Solid State Illumination";
constexpr int kQvioModel = 4;
constexpr int kSsiLines = 7;
constexpr int kTtlSelectLine = 4;

// Frame bytes.
constexpr unsigned char kSwitch = 0x4F;
constexpr unsigned char kIntensity = 0x53;
constexpr unsigned char kEnd = 0x50;
constexpr unsigned char kGroupLow = 0x18;   // channels 0..3
constexpr unsigned char kGroupHigh = 0x1A;  // channels 4..6
constexpr unsigned char kAllOffByte = 0x7F;

const unsigned char kInitFrames[] = {0x57, 0x02, 0xFF, kEnd, 0x57, 0x03, 0xAB, kEnd};
const unsigned char kCloseFrames[] = {kSwitch, kAllOffByte, kEnd, 0x57, 0x02, 0x55, kEnd, 0x57, 0x03, 0x55, kEnd};

LightEngineConfig& engine() { return g_LightEngineConfig; }

// The engine's "all off" could not be sent (its line was lost): it may still be lit. It is
// switched off, and closed when its close was owed too, once its line takes frames again.
bool s_offOwed = false;
bool s_closeOwed = false;

bool sevenChannels(int type) { return type >= 3 && type <= 6; }

// Frames the engine's line did not take since start-up.
int s_lostFrames = 0;

// Only a configured engine owns its port: without one, port 0 may well be another
// device's line.
bool switchOffAgain();
// Set while the owed all-off is being sent: its own frames go out as they are.
bool s_payingOffOwed = false;

bool send(const unsigned char* bytes, int length) {
  if (!LCLE_iIsAvailable()) return false;
  // The all-off still owed goes out first, on the line opened afresh when the old one went
  // away and came back: until the idle chore's next pass, every frame would go to the dead
  // line and the engine, back and answering, would refuse every command.
  if (s_offOwed && !s_payingOffOwed) {
    s_payingOffOwed = true;
    if (switchOffAgain()) UTL_vLogInfo("The light engine takes its frames again: it is switched off.\n");
    s_payingOffOwed = false;
  }
  if (TTY_iSend(engine().port, reinterpret_cast<const char*>(bytes), length, 0) == 0) return true;
  ++s_lostFrames;
  return false;
}

void pauseForType6() {
  if (engine().type == 6 && engine().openDelay > 0) UTL_vSleep(engine().openDelay);
}

int openLine() {
  LightEngineConfig& e = engine();
  pauseForType6();
  int status = TTY_iOpenPort(e.port, 9600, 8, TTY_PARITY_NONE, 1, 0);
  if (status != 0) {
    // A port whose settings were refused stays open; one that never opened (or is someone
    // else's) is left alone.
    // The open answers its failure either way; the close only gives the port back.
    if (status != TTY_ERR_INVALID_PORT && status != TTY_ERR_OPEN && status != TTY_ERR_GET_STATE)
      (void)TTY_iClosePort(e.port);
    return 1;
  }
  UTL_vLogInfo(" - opened serial port.\n");
  int result = 1;
  if (send(kInitFrames, sizeof kInitFrames)) {
    UTL_vLogInfo(" - issued remote device control commands.\n");
    result = LCLE_iAllOff();
  }
  pauseForType6();
  return result;
}

[[nodiscard]] bool intArgument(int index, int* value) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_INT, value, nullptr, nullptr, 1) == 0;
}

int switchSsiLine(int line, bool on) { return on ? MIC_iEnableSsiChannel(line) : MIC_iDisableSsiChannel(line); }

// Between the demo's switches: ESC at the console, the end of console input, the client's
// "X" (acknowledged), its leaving or a close request end it; other keys are dropped.
bool demoStopRequested() {
  while (KP_iKeyPressed())
    if (KP_iGetKey() == KP_ESC) return true;
  return KP_iGetWaitFd() == -1 || COM_iCheckClientAbort() != 0;
}

}  // namespace

// ---- set-up and lifecycle ----

int LCLE_iReadConfig() {
  LightEngineConfig& e = engine();
  e.type = e.port = e.ttlPort = e.autoTrigger = e.on = 0;
  e.activeChannel = -1;
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;

  int type = 0;
  if (CFG_iReadField(file, kSection, "Type", nullptr, CFG_TYPE_INT, &type, nullptr, nullptr, nullptr, 0) != 0) {
    UTL_vLogInfo("Lumencor light engine is not available...[OK]\n");
    return 0;
  }
  if (type == 0) {
    UTL_vLogInfo("Lumencor light engine is not configured...[OK]\n");
    return 0;
  }
  UTL_vLogInfo("Reading Lumencor Solid State Illumination configuration...\n");
  e.type = type;
  e.offMask = sevenChannels(type) ? 0x7F : 0x5F;
  e.channelCount = sevenChannels(type) ? 7 : 4;

  int result = 0;
  int channel = 0;
  int ttlPort = 0;
  if (CFG_iReadField(file, kSection, "Control Channel", nullptr, CFG_TYPE_INT, &channel, nullptr, nullptr, nullptr,
                     g_CfgWarn) != 0) {
    UTL_vLogError(" - Unable to determine Lumencor unit communication channel.\n");
    result = 1;
  } else if (CFG_iReadField(file, kSection, "TTL Port", nullptr, CFG_TYPE_INT, &ttlPort, nullptr, nullptr, nullptr,
                            g_CfgWarn) != 0) {
    UTL_vLogError(" - Unable to determine RK/MIC TTL connection port.\n");
    result = 1;
  } else if (ttlPort != 0 && ttlPort != 1) {
    UTL_vLogError(" - Requested light engine TTL connection port %d is not valid.\n", ttlPort);
    result = 1;
  } else {
    e.ttlPort = ttlPort;
    e.port = channel - 1;
    UTL_vLogInfo(" - Comm port %d (9600N1N)\n", channel);
  }
  e.openDelay = 0.1;
  CFG_iReadField(file, kSection, "Open Delay", nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, &e.openDelay, 0);
  return result;
}

int LCLE_iOpen() {
  int result = 0;
  if (LCLE_iIsAvailable()) {
    UTL_vLogInfo("Initializing Lumencor Solid State Illumination...\n");
    if (MIC_iGetModel() == kQvioModel && engine().ttlPort > 0) {
      engine().ttlPort = 0;
      UTL_vLogWrite("LCLE_iOpen: WARNING - correcting invalid SSI TTL port for USB IO.\n", 1);
    }
    result = openLine();
  }
  UTL_vLogInfo(" - Completed Lumencor Solid State Illumination (%d).\n", result);
  return result;
}

namespace {
// The engine switched off, on its line opened afresh when the old one no longer takes
// frames (a line that went away and came back is a new one): true once "all off" went out.
bool switchOffAgain() {
  // Looked for quietly: the chore asks every couple of seconds while the line is away.
  if (TTY_iPortDeviceGone(engine().port, 0)) return false;
  const int lostBefore = s_lostFrames;
  if (TTY_iIsPortOpen(engine().port) && LCLE_iAllOff() == 0) return true;
  if (TTY_iIsPortOpen(engine().port)) (void)TTY_iClosePort(engine().port);  // a dead line: only reopened
  if (openLine() != 0) return false;
  // The all-off the dead line refused went out on the new one: the engine missed nothing. A
  // scan that began while the off was owed would otherwise end at its first image.
  s_lostFrames = lostBefore;
  return true;
}

int closeLine() {
  (void)TTY_iClosePort(engine().port);  // the engine is off and back in local control
  s_offOwed = s_closeOwed = false;
  return 0;
}
}  // namespace

int LCLE_iClose() {
  if (!LCLE_iIsAvailable() || (!TTY_iIsPortOpen(engine().port) && !s_offOwed)) return 0;
  if (switchOffAgain() && send(kCloseFrames, sizeof kCloseFrames)) return closeLine();
  // The port stays: the engine may still be lit, and is switched off once it takes frames.
  s_offOwed = s_closeOwed = true;
  UTL_vLogError("LCLE_iClose: the light engine does not take its frames; it is switched off as soon as it does.\n");
  return 1;
}

int LCLE_iRetryOff() {
  if (!LCLE_iIsAvailable() || !(s_offOwed || s_closeOwed)) return 0;
  if (!switchOffAgain()) return -1;
  UTL_vLogInfo("The light engine takes its frames again: it is switched off.\n");
  if (!s_closeOwed) {
    s_offOwed = false;
    return 1;
  }
  if (!send(kCloseFrames, sizeof kCloseFrames)) return -1;
  closeLine();
  return 1;
}

int LCLE_iResetComm() {
  if (!LCLE_iIsAvailable()) return 0;
  if (LCLE_iClose() != 0) {
    UTL_vLogError("LCLE_iResetComm: Unable to close SSI device.\n");
    return -1;
  }
  if (LCLE_iOpen() != 0) {
    UTL_vLogError("LCLE_iResetComm: Unable to reopen SSI device.\n");
    return -1;
  }
  if (engine().type == 6 && LCLE_iSetChannelIntensity(-1, engine().lastIntensity) != 0) {
    UTL_vLogError("LCLE_iResetComm: Unable to restore the SSI intensity.\n");
    return -1;
  }
  return 0;
}

// ---- state ----

int LCLE_iIsAvailable() { return engine().type > 0 ? 1 : 0; }
int LCLE_iIsChannelActive() { return LCLE_iIsAvailable() && engine().activeChannel >= 0 ? 1 : 0; }
int LCLE_iIsOn() { return engine().on; }
int LCLE_iLostFrames() { return s_lostFrames; }
int LCLE_iLineLost() {
  return LCLE_iIsAvailable() && TTY_iPortDeviceGone(engine().port, 1) ? 1 : 0;
}
int LCLE_iOffOwed() { return LCLE_iIsAvailable() && s_offOwed ? 1 : 0; }

// ---- operations ----

int LCLE_iAllOff() {
  const unsigned char frame[] = {kSwitch, engine().offMask, kEnd};
  if (!send(frame, sizeof frame)) {
    s_offOwed = LCLE_iIsAvailable() != 0;
    return 1;
  }
  engine().on = 0;
  s_offOwed = false;
  return 0;
}

int LCLE_iEnableChannel(int channel) {
  LightEngineConfig& e = engine();
  // A shift by a negative or large count has no meaning; nothing is sent.
  if (channel < 0 || channel >= e.channelCount) {
    UTL_vLogError("LCLE_iEnableChannel: requested channel %d is invalid (%d).\n", channel, e.channelCount);
    return 1;
  }
  unsigned char bits = static_cast<unsigned char>(e.offMask ^ (1u << channel));
  if (e.type == 6 && channel == 4) bits = 0x6D;
  const unsigned char frame[] = {kSwitch, bits, kEnd};
  if (!send(frame, sizeof frame)) return 1;
  e.on = 1;
  return 0;
}

int LCLE_iShutter(int open) {
  if (open) return LCLE_iEnableChannel(engine().activeChannel) != 0 ? -1 : 0;
  return LCLE_iAllOff() != 0 ? -1 : 0;
}

int LCLE_iSetChannelIntensity(int channel, double intensity) {
  LightEngineConfig& e = engine();
  if (!std::isfinite(intensity)) {
    UTL_vLogError("LCLE_iSetChannelIntensity: requested intensity %f is not a number.\n", intensity);
    return 1;
  }
  e.lastIntensity = intensity;
  if (!LCLE_iIsAvailable()) {
    UTL_vLogError("LCLE_iSetChannelIntensity: The Lumencor Light Engine has not been configured on this system.\n");
    return 1;
  }
  if (channel < -1 || channel > e.channelCount - 1) {
    UTL_vLogError("LCLE_iSetChannelIntensity: Requested channel %d is invalid (%d).\n", channel, e.channelCount);
    return 1;
  }
  // Above full brightness the value would wrap in 8 bits and dim the light.
  if (intensity > 1) intensity = 1;
  unsigned b = intensity < 0.01 ? 255u : static_cast<unsigned>((1 - intensity) * 255) & 0xFFu;
  unsigned char high = static_cast<unsigned char>(0xF0 | (b >> 4));
  unsigned char low = static_cast<unsigned char>((b << 4) & 0xFF);
  unsigned char group = channel < 4 ? kGroupLow : kGroupHigh;
  unsigned char select = channel == -1 ? 0x0F : channel < 4 ? (0x08 >> channel) : (0x01 << (channel - 4));
  const unsigned char frame[] = {kIntensity, group, 0x03, select, high, low, kEnd};
  if (!send(frame, sizeof frame)) return 1;
  if (channel == -1 && sevenChannels(e.type)) {
    const unsigned char second[] = {kIntensity, kGroupHigh, 0x03, 0x03, high, low, kEnd};
    if (!send(second, sizeof second)) return 1;
  }
  return 0;
}

int LCLE_iSetActiveChannel(int channel) {
  LightEngineConfig& e = engine();
  if (channel < 0 || channel >= e.channelCount) {
    UTL_vLogError("LCLE_iSetActiveChannel: requested channel %d is not valid.\n", channel);
    return -1;
  }
  e.activeChannel = channel;
  return e.autoTrigger ? LCLE_iEnableAutoTrigger() : 0;
}

int LCLE_iSetActiveLightSource(int on) {
  LightEngineConfig& e = engine();
  UTL_vLogInfo("  - Setting SSI %s.\n", on ? "active" : "inactive");
  if (!LCLE_iIsAvailable()) {
    if (!on) return 0;
    UTL_vLogError("LCLE_iSetActiveLightSource: error, SSI not currently available!\n");
    return -1;
  }
  if (!on) {
    e.activeChannel = -1;
    return LCLE_iDisableAutoTrigger();
  }
  if (LCLE_iSetActiveChannel(e.activeChannel > 0 ? e.activeChannel : 0) != 0) return -1;
  return e.type >= 3 && e.type <= 5 ? LCLE_iSetTtlLine(e.ttlSelect) : 0;
}

int LCLE_iEnableAutoTrigger() {
  LightEngineConfig& e = engine();
  if (!LCLE_iIsAvailable()) {
    UTL_vLogError("LCLE_iEnableAutoTrigger: Light engine is not available!\n");
    return 1;
  }
  if (e.activeChannel < 0 || e.activeChannel >= e.channelCount) {
    UTL_vLogError("LCLE_iEnableAutoTrigger: active channel %d is not valid!\n", e.activeChannel);
    return 1;
  }
  if (MIC_iDisableSsiTriggers(-1) != 0) {
    UTL_vLogError("LCLE_iEnableAutoTrigger: Unable to toggle current active triggers!\n");
    return 1;
  }
  if (MIC_iEnableSsiTriggers(e.activeChannel) != 0) {
    UTL_vLogError("LCLE_iEnableAutoTrigger: error encountered communicating with RK/MIC.\n");
    return 1;
  }
  e.autoTrigger = 1;
  if (e.on && (LCLE_iAllOff() != 0 || LCLE_iEnableChannel(e.activeChannel) != 0)) {
    UTL_vLogError("LCLE_iEnableAutoTrigger: unable to switch the SSI channel.\n");
    return 1;
  }
  return 0;
}

int LCLE_iDisableAutoTrigger() {
  if (!LCLE_iIsAvailable()) UTL_vLogError("LCLE_iDisableAutoTrigger: Light engine is not available!\n");
  if (MIC_iGetModel() <= 2) {
    UTL_vLogWrite(" - MIC model does not support SSI.\n", 1);
    return 0;
  }
  if (MIC_iDisableSsiTriggers(-1) != 0) {
    UTL_vLogError("LCLE_iDisableAutoTrigger: error encountered communicating with RK/MIC.\n");
    return 1;
  }
  engine().autoTrigger = 0;
  return 0;
}

int LCLE_iSetTtlLine(int off) {
  if (engine().type == 6) return 0;
  int r = off ? MIC_iDisableSsiChannel(kTtlSelectLine) : MIC_iEnableSsiChannel(kTtlSelectLine);
  return r != 0 ? 1 : 0;
}

void LCLE_vSetTtlSelect(int value) { engine().ttlSelect = value; }

// ---- commands ----

int LCLE_iSsiCommand() {
  int model = MIC_iGetModel();
  if (model <= 2)
    return COM_iRefuse(1, "SSI: Currently configured MIC model %d does not support SSI TTL control!\n", model);
  if (g_pCommand->argCount < 2) return COM_iRefuse(1, "SYNTAX ERROR: use \"SSI,channel,state[,duration]\"\n");
  int channel = 0;
  if (!intArgument(0, &channel)) return COM_iRefuse(1, "SYNTAX ERROR: use \"SSI,_channel_,state[,duration]\"\n");
  if (channel < 1 || channel > kSsiLines)
    return COM_iRefuse(1, "COMMAND ERROR: requested channel %d is out of range (%d).\n", channel, kSsiLines);
  int state = 0;
  if (!intArgument(1, &state)) return COM_iRefuse(1, "SYNTAX ERROR: use \"SSI,channel,_state_[,duration]\"\n");
  int duration = 0;
  // A duration given must be a whole count of milliseconds, not negative.
  if (g_pCommand->argCount > 2 &&
      (COM_iGetArgument(g_pCommand, 2, COM_ARG_INT, &duration, nullptr, nullptr, 0) != 0 || duration < 0))
    return COM_iRefuse(1, "SYNTAX ERROR: use \"SSI,channel,state[,duration]\"\n");
  if (switchSsiLine(channel - 1, state != 0) != 0)
    return COM_iRefuse(1, "SSI: I/O error, unable to complete request.\n");
  if (duration > 0) {
    // At most a day, the pause's cap (the milliseconds read could ask for 24 days): the
    // client's "X" (acknowledged), its leaving and a close request end the pulse early; the
    // line is switched back all the same, so how the pause ended changes nothing.
    (void)COM_iPause(duration / 1000.0, 1);
    if (switchSsiLine(channel - 1, state == 0) != 0)
      return COM_iRefuse(1, "SSI: I/O error, unable to complete request.\n");
  }
  g_Response.status = 0;
  return 0;
}

int LCLE_iDemoCommand() {
  int mask = 0;
  int displayMs = 0;
  if (!LCLE_iIsAvailable()) {
    COM_iRefuse(1, "SSIDEMO: The Lumencor Light Engine has not been configured on this system.\n");
  } else if (!intArgument(0, &mask)) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"SSIDEMO,channel_mask,display_time\"\n");
  } else if (mask < 1 || mask > 15) {
    COM_iRefuse(1, "SSIDEMO: invalid channel mask requested.\n");
  } else if (!intArgument(1, &displayMs)) {
    COM_iRefuse(1, "SSIDEMO: unable to retrieve requested display time.\"\n");
  } else if (displayMs < 1 || displayMs > 2000) {
    COM_iRefuse(1, "SSIDEMO: invalid display time requested.\n");
  } else {
    bool stop = false;
    int failedChannel = -1;
    while (!stop) {
      for (int channel = 0; channel < 4 && !stop; ++channel) {
        if (!(mask & (1 << channel))) continue;
        if (LCLE_iEnableChannel(channel) != 0) {
          failedChannel = channel;
          stop = true;
          break;
        }
        stop = COM_iPause(displayMs / 1000.0, 0) != 0 || demoStopRequested();
      }
    }
    if (failedChannel >= 0) COM_iRefuse(1, "SSIDEMO: unable to switch on channel %d.\n", failedChannel + 1);
    else g_Response.status = 0;
  }
  return LCLE_iAllOff();
}

int LCLE_iPowerCommand() {
  if (!LCLE_iIsAvailable())
    return COM_iRefuse(1, "LLE_PWR: The Lumencor Light Engine has not been configured on this system.\n");
  int channel = 0;
  if (!intArgument(0, &channel)) return COM_iRefuse(1, "SYNTAX ERROR: use \"LLE_PWR,channel,percent pwr\"\n");
  if (channel < 0 || channel >= engine().channelCount)
    return COM_iRefuse(1, "LLE_TRIGGER: requested channel is not valid (%d).\n", channel);
  int percent = 0;
  if (!intArgument(1, &percent)) return COM_iRefuse(1, "SYNTAX ERROR: use \"LLE_PWR,channel, percent pwr\"\n");
  if (percent < 0 || percent > 100) return COM_iRefuse(1, "LLE_TRIGGER: requested power is not valid (%d).\n", percent);
  if (LCLE_iSetChannelIntensity(channel, percent / 100.0) != 0)
    return COM_iRefuse(1, "LLE_PWR: Error communicating power level to remote device.\n");
  g_Response.status = 0;
  return 0;
}

int LCLE_iTriggerCommand() {
  if (!LCLE_iIsAvailable())
    return COM_iRefuse(1, "LLE_TRIGGER: The Lumencor Light Engine has not been configured on this system.\n");
  int channel = 0;
  int enable = 0;
  if (g_pCommand->argCount < 2 || !intArgument(0, &channel) || !intArgument(1, &enable))
    return COM_iRefuse(1, "SYNTAX ERROR: use \"LLE_TRIGGER,channel,enable_flag\"\n");
  if (channel < 0 || channel > 3) return COM_iRefuse(1, "LLE_TRIGGER: requested channel is not valid (%d).\n", channel);
  int r = enable == 1 ? LCLE_iEnableChannel(channel) : LCLE_iAllOff();
  if (r != 0) return COM_iRefuse(1, "LLE_TRIGGER: Unable to communicate with remote device.\n");
  g_Response.status = 0;
  return 0;
}

int LCLE_iResetCommCommand() {
  if (!LCLE_iIsAvailable())
    return COM_iRefuse(1, "LLE_RSTCOMM: The Lumencor Light Engine has not been configured on this system.\n");
  if (LCLE_iResetComm() != 0) return COM_iRefuse(1, "LLE_RSTCOMM: Unable to reset SSI device.\n");
  g_Response.status = 0;
  return 0;
}
