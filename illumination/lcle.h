#pragma once
// The light engine: a multi-channel LED source on a serial port, driven with short byte
// frames that it never answers. Its output is the shutter of controller type 2; the IO
// board's SSI lines can switch the selected channel with the camera triggers.
//
// Channels are 0-based: 0..6 on the seven-channel models ("Type" 3..6), 0..3 on the others.
// Intensities are fractions 0..1 (1 is full brightness).

struct LightEngineConfig {
  int type = 0;  // [Solid State Illumination] "Type"; 0 none
  int port = 0;  // serial port index, "Control Channel" - 1
  int ttlPort = 0;
  double openDelay = 0.1;  // seconds around opening the port, type 6 only
  unsigned char offMask = 0x5F;
  int channelCount = 4;
  int on = 0;              // a channel is switched on through the serial line
  int activeChannel = -1;  // the selected channel, -1 none
  int autoTrigger = 0;     // the selected channel follows the camera triggers
  int ttlSelect = 0;       // "SSI Protocol" of the active excitation filter set
  double lastIntensity = 0;
};
extern LightEngineConfig g_LightEngineConfig;

// ---- set-up and lifecycle ----

// Reads [Solid State Illumination]: 0, or 1 on a configuration error or a missing INI file.
[[nodiscard]] int LCLE_iReadConfig();
// Opens the port and takes the engine into remote control with every channel off: 0 or 1.
[[nodiscard]] int LCLE_iOpen();
// Every channel off, the engine back to local control, the port closed: 0. An engine whose
// line no longer takes frames (on the port or on the port opened afresh) keeps its port and
// owes the close (1): LCLE_iRetryOff does it once the line takes frames again.
[[nodiscard]] int LCLE_iClose();
// The idle chore's part for an engine that could not be switched off (its line was lost):
// switched off, and closed when it owed its close, once its line, opened afresh, takes frames
// again. 0 nothing owed, 1 done, -1 still not.
[[nodiscard]] int LCLE_iRetryOff();
// Closes and opens again: 0, or -1 when either failed.
[[nodiscard]] int LCLE_iResetComm();

// ---- state ----

int LCLE_iIsAvailable();
int LCLE_iIsChannelActive();
int LCLE_iIsOn();
// How many frames (switches, intensities) the line did not take since start-up, whoever sent
// them: a caller compares two readings to learn whether the engine missed any in between. The
// owed all-off that a dead line refused and the line opened afresh took is no missed frame.
int LCLE_iLostFrames();
// 1 when the device of the engine's port is gone (its line unplugged): nothing sent reaches
// the engine any more. A quiet look, cheap enough for every image of a scan.
int LCLE_iLineLost();
// 1 while the engine owes its all-off (LCLE_iRetryOff sends it once its line takes frames).
int LCLE_iOffOwed();

// ---- operations: 0, or 1 when a frame was refused or not sent ----

[[nodiscard]] int LCLE_iAllOff();
[[nodiscard]] int LCLE_iEnableChannel(int channel);
// The type-2 shutter: open switches the selected channel on, close every channel off; 0 or -1.
[[nodiscard]] int LCLE_iShutter(int open);
// channel -1 sets every channel.
[[nodiscard]] int LCLE_iSetChannelIntensity(int channel, double intensity);
// Selects a channel: 0, -1 for a channel outside the engine's, or the trigger link's result.
[[nodiscard]] int LCLE_iSetActiveChannel(int channel);
// The engine becomes (on nonzero) or stops being the light source.
[[nodiscard]] int LCLE_iSetActiveLightSource(int on);
[[nodiscard]] int LCLE_iEnableAutoTrigger();
[[nodiscard]] int LCLE_iDisableAutoTrigger();
// The board's SSI line 4: released when off is nonzero, else switched on.
[[nodiscard]] int LCLE_iSetTtlLine(int off);
void LCLE_vSetTtlSelect(int value);

// ---- commands ----

// "SSI,channel,state[,duration]": an SSI line of the board, 1..7.
int LCLE_iSsiCommand();
// "SSIDEMO,mask,ms": cycles the channels of the mask until ESC at the console.
int LCLE_iDemoCommand();
// "LLE_PWR,channel,percent".
int LCLE_iPowerCommand();
// "LLE_TRIGGER,channel,enable": channel 0..3 on, or every channel off.
int LCLE_iTriggerCommand();
// "LLE_RSTCOMM".
int LCLE_iResetCommCommand();
