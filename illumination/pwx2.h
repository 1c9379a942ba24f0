#pragma once
// The USB laser module ("X4" chassis, laser chassis type 3): up to four laser channels behind
// one bulk pipe pair. Each operation sends one short ASCII command ended by CR and reads one
// reply: '~' first accepts, anything else refuses; numbers follow the '~' in decimal.
//
// Channels are 1..4. Without an open module every operation logs "<name>: an interface to
// the hardware has not been opened." and returns -1, unless stated otherwise. A failed
// transfer returns the transport's negative result, a refusal -1, each after its message.

// ---- availability and lifecycle ----

// The laser configuration names chassis type 3 (available 1) or not (0).
void PWX2_vSetAvailable(int available = 1);
int PWX2_iIsAvailable();
int PWX2_iIsOpen();
// Opens the module, logs its system information and switches its input triggers on: 0 or
// the failure. A module that opened but then failed is released again, so that a later
// attempt can open it afresh.
[[nodiscard]] int PWX2_Open();
// Closes every shutter, switches off the supplies this run switched on and the camera
// triggers, and releases the module (also when the module refused a command): 0. A module
// that does not answer keeps its handle and owes the close (-1): PWX2_iRetryReturn does it
// once the module answers again, and so do the next PWX2_iClose and PWX2_Open.
[[nodiscard]] int PWX2_iClose();
// Once an exchange has failed, every later one fails at once until the module answers
// again: 1 while the module is silent or owes its close.
[[nodiscard]] int PWX2_iAwaitsReturn();
[[nodiscard]] int PWX2_iClosePending();
// Asks a silent module again (briefly, and on the device opened afresh when it went away):
// 0 nothing awaited; -1 still no answer; 1 it answers and was brought to a known state
// (every shutter closed, the emission of every laser this run powered off) and is usable
// again; 2 it answers and its pending close is done (released).
[[nodiscard]] int PWX2_iRetryReturn();

// ---- triggers ----

[[nodiscard]] int PWX2_ConfigInputTriggers(int on);
// The trigger inputs the camera trigger enables: a mask below 16, else refused (-1).
[[nodiscard]] int PWX2_SetTriggerMask(int mask);
[[nodiscard]] int PWX2_CameraTrigger(int on);
// Whether the camera trigger was switched on since the last call (cleared by it).
int PWX2_iTakeInterlockFlag();

// ---- channel, shutters and emission ----

// 1..4 selects the channel and enables only its shutter; 0 disables the selected one and
// selects none.
[[nodiscard]] int PWX2_SetActiveChannel(int channel);
// channel -1: the selected one. readFirst starts from the enable mask the module reports.
[[nodiscard]] int PWX2_EnableShutter(int channel, int enable, int readFirst);
// The shutter of the selected channel.
[[nodiscard]] int PWX2_OpenShutter();
// 0 without a module, silently.
[[nodiscard]] int PWX2_CloseShutter();
// Opens channel's shutter beside the selected one (both: the selected one opens too).
[[nodiscard]] int PWX2_Open2ndShutter(int channel, int both);
[[nodiscard]] int PWX2_Close2ndShutter();
// Switching on waits up to 30 status reads, 0.25 s apart, for the emission to come on;
// a channel without supply, or one that does not come on, is switched off again (-1).
[[nodiscard]] int PWX2_EnableEmission(int channel, int on);
// Asks for emission ("wlee,c,1") and looks for it for at most about seconds: 1 emitting, 0
// not yet (the request stays), -1 when the request failed, the status could not be read or
// the supply is off (emission is then switched off again).
[[nodiscard]] int PWX2_iRequestEmission(int channel, double seconds);
[[nodiscard]] int PWX2_iSetLaserPower(int channel, double milliwatts);
[[nodiscard]] int PWX2_SetLaserPowerSupply(int channel, int on);

// ---- status ----

// The status number (bit 0 supply on, bit 1 emission on); -1 not open, -2 channel invalid,
// -3 transfer failed, -4 refused; no messages.
[[nodiscard]] int PWX2_iReadLaserStatus(int channel);
// Whether the emission is on; 0 without a module, a negative status passed through.
[[nodiscard]] int PWX2_iIsLaserPowered(int channel);
// 0 ready, 1 not ready (or a latched event cleared, without recheck), negative when the
// module could not be read. A latched event is cleared and, with recheck, read again once.
[[nodiscard]] int PWX2_CheckInterlockStatus(int recheck);
[[nodiscard]] int PWX2_ClearInterlockStatus();

// ---- raw commands and echo ----

// Sends text (at most 255 characters) and a CR; the answer goes to the log. 0, or the
// transfer's failure.
[[nodiscard]] int PWX2_SendControlCommand(const char* text);
// Echoes every exchange to the log, or stops doing so.
void PWX2_vToggleDebug();

// How the module's waits sleep (tests script them); NULL restores the real sleep.
void PWX2_vSetSleep(void (*sleep)(double seconds));
