#pragma once
// The QVIO USB IO board: one short ASCII command and one reply per transaction. Every board
// function goes through QVIO_sCommand; the rest of the controller reaches the board only
// through the MIC front (mic.h).
//
// Channel numbers here are the board's, 0-based. A function that sends commands returns 0
// when the reply it checks begins with "~" and -1 otherwise: also while the board is closed,
// when every transaction answers "!" without touching USB. A failed transfer closes the
// board without clearing its registers and answers "!DSC"; the main loop then notices the
// lost board (MIC_iCheckDeviceLost) and shuts down.
#include <string>

// ---- transaction, open and close ----

// Formats the command, trims it, sends it with a CR and returns the reply text without its
// trailing CR, LF and tab characters; "!" while the board is closed, "!DSC" after a failed
// transfer. A text that is not a format goes as QVIO_sCommand("%s", text).
[[nodiscard]] std::string QVIO_sCommand(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether a reply accepted its command ("~" first).
bool QVIO_bAccepted(const std::string& reply);
// The integer after the reply's first character, as far as it is a number (0 for none);
// a value above 2^31 keeps its 32 bits.
int QVIO_iReplyValue(const std::string& reply);

int QVIO_iIsOpen();
// Opens the board, identifies it and clears its registers: 0 or -1.
[[nodiscard]] int QVIO_iOpen();
// Closes the board, clearing its registers first when reset is nonzero.
void QVIO_vClose(int reset);
// Clears the registers: 0, or -1 when the board refused one (the others are cleared still).
[[nodiscard]] int QVIO_iResetRegisters();
// Above 2 every command and its reply are logged; above 1 the shutter-drive clamping.
void QVIO_vSetLogLevel(int level);
int QVIO_iGetLogLevel();
// While the board is closed: "QVIO device is not open.\n" into the reply text, and true.
int QVIO_iCheckNotOpen();
// "QVIO_CMD,command": sends the command as it is and logs the reply.
void QVIO_vRawCommand();

int QVIO_iGetSsiChannelCount();
int QVIO_iGetTriggerCount();
int QVIO_iGetTtlChannelCount();

// ---- board functions ----

// SSI (light-engine) lines 0..6; QVIO_UnlinkSsiTrigger(-1) releases all seven and returns
// minus the number of refusals.
[[nodiscard]] int QVIO_ActivateSsiChannel(int line);
[[nodiscard]] int QVIO_DeactivateSsiChannel(int line);
[[nodiscard]] int QVIO_LinkSsiChannel(int line);
[[nodiscard]] int QVIO_UnlinkSsiTrigger(int line);

// User TTL channels 0..9; 4 and 9 are inputs.
[[nodiscard]] int QVIO_ActivateTtlChannel(int channel);
[[nodiscard]] int QVIO_DeactivateTtlChannel(int channel);
[[nodiscard]] int QVIO_LinkTtlTrigger(int channel);
[[nodiscard]] int QVIO_iWriteTtlLinkReg(int channel, int value);
[[nodiscard]] int QVIO_SetUserTtlChannelInverted(int channel, int inverted);
[[nodiscard]] int QVIO_iWriteTtlInvertBit(int bit, int inverted);

// Camera trigger lines: trigger IDs 2..5.
[[nodiscard]] int QVIO_EnableCameraTriggerInputs(int on);
[[nodiscard]] int QVIO_SetCameraTriggerBits(int on);
[[nodiscard]] int QVIO_EnableTriggerOuput(int id, int value);
[[nodiscard]] int QVIO_SetTriggerInverted(int id, int inverted);

// Laser link lines 0..8 and the laser module's interface (lasers 0..3).
[[nodiscard]] int QVIO_LinkLaserToCamTriggers(int line);
[[nodiscard]] int QVIO_iReadBit();
[[nodiscard]] int QVIO_SetPwxDacValue(int value);
[[nodiscard]] int QVIO_SetPwxLaserActive(int laser);
[[nodiscard]] int QVIO_SetPwxLaserPower(int laser, int dacValue, int latch);

// Shutter channels 0 and 1.
[[nodiscard]] int QVIO_SetShutterPosition(int channel, int open);
[[nodiscard]] int QVIO_ReadShutterState(int channel);
[[nodiscard]] int QVIO_LinkShutterCamTriggers(int channel);
[[nodiscard]] int QVIO_UnlinkShutterCamTriggers(int channel);
[[nodiscard]] int QVIO_SetShutterDrive(int channel, double holdVolts, int fullVoltageMs);

// Transmitted-light LED, intensity 0..4095.
[[nodiscard]] int QVIO_SetTransLight(int on);
[[nodiscard]] int QVIO_SetTransLightIntensity(int value);
[[nodiscard]] int QVIO_LinkTransCamTriggers();
[[nodiscard]] int QVIO_UnlinkTransCamTriggers();

// Photodiode: the readers give -1 when the board refuses or the reply lacks the field.
[[nodiscard]] int QVIO_EnablePhotodiodeTriggers(int on);
[[nodiscard]] int QVIO_iStartPhotodiodeSampling();
[[nodiscard]] int QVIO_iStopPhotodiodeSampling();
[[nodiscard]] int QVIO_iClearPhotodiode();
int QVIO_dReadPhotodiodeCount();
double QVIO_dReadPhotodiodeValue();
double QVIO_dReadPhotodiodeAverage();

// Eyepiece filter wheel (a failed read gives identifier 0 and position -1) and the link of
// the DIO card's trigger.
[[nodiscard]] int QVIO_iReadEyepieceId();
[[nodiscard]] int QVIO_iReadEyepiecePos();
[[nodiscard]] int QVIO_LinkPciDioTriggers();
[[nodiscard]] int QVIO_UnlinkPciDioTriggers();

// ---- event sequencer ----

// The camera scans' timed program of register writes (see MIC_iSetupEventSequence): 0 when
// the board accepted every command of the pass, else -1 (also when an abort, the client
// leaving or a close request ended the pass: the rest of the program is then not sent).
[[nodiscard]] int QVIO_iSetupEventSequence(int eventCount, const double* exposureSeconds, const int* ssiIndex, int repeatCount,
                             int triggerMode, int pattern, const int* repeatsPerEvent, const int* lightCodes,
                             double delay);
[[nodiscard]] int QVIO_iStartEventSequence();
[[nodiscard]] int QVIO_iStopEventSequence();

// ---- self-tests ("QVIO_DBG") ----

struct QvioTestEntry {
  void (*run)();
  const char* name;
};
// The tests in the order of their "QVIO_DBG" numbers (1-based).
extern const QvioTestEntry g_QvioTestTable[];
extern const int g_QvioTestCount;

// "QVIO_DBG,func": runs test func, all of them for a negative func, or prints the usage.
void QVIO_vDebugCommand();
void QVIO_vTestTriggers();
void QVIO_vTestTtl();
void QVIO_vTestShutters();
void QVIO_vTestTransLight();
void QVIO_vTestEyepiece();
void QVIO_vTestSsi();
void QVIO_vTestInvertTrigger();
// Whether the board accepted the command and read the value n, or a value other than n.
bool QVIO_bReplyEquals(const std::string& reply, int n);
bool QVIO_bReplyDiffers(const std::string& reply, int n);
