#pragma once
// The microscope IO controller (MIC) front: the one way the rest of the controller reaches
// the IO board. [MIC] "Chassis Model" routes every call: 4 is the QVIO USB board (qvio.h);
// 1..3 a parallel IO device without a driver, whose calls log and fail; 0 or below none.
//
// Shutter channels are 1-based here; SSI lines, user TTL channels and laser numbers are the
// board's 0-based numbers, which the callers supply. Results: 0 success, -1 failure, unless
// stated otherwise.

// ---- set-up and lifecycle ----

// Reads [MIC]: 0, or 1 on any error (the configuration phase then stops).
[[nodiscard]] int MIC_iReadConfig();
int MIC_iGetModel();
// Opens the board and applies the trigger and TTL settings of [MIC]: 0 or nonzero.
[[nodiscard]] int MIC_iOpen();
void MIC_vClose();
// 1 when the board has been lost (closed by a failed transfer), else 0.
int MIC_iCheckDeviceLost();

// ---- operations ----

[[nodiscard]] int MIC_iOpenShutter(int channel);
[[nodiscard]] int MIC_iCloseShutter(int channel);
[[nodiscard]] int MIC_iCheckShutterStatus(int channel);
// Links (active) or unlinks the shutter channel, or the transmitted-light LED when
// transmitted is nonzero, to the camera triggers.
[[nodiscard]] int MIC_iSetShutterActive(int channel, int transmitted, int active);
[[nodiscard]] int MIC_iSetShutterDrive(int channel, double holdVolts, int fullVoltageMs);
[[nodiscard]] int MIC_iSetShutterHoldCurrent(int channel, double amps);
[[nodiscard]] int MIC_iSetShutterOpenCurrent(int channel, double amps);
[[nodiscard]] int MIC_iSetShutterOpenPulseWidth(int channel, int width);

[[nodiscard]] int MIC_iActivateTransLight(int on);
// fraction 0..1 of the configured intensity range; channel is not used.
[[nodiscard]] int MIC_iSetTransLEDIntensity(int channel, double fraction);

[[nodiscard]] int MIC_iEnableCameraTriggers();
[[nodiscard]] int MIC_iDisableCameraTriggers();

[[nodiscard]] int MIC_iEnableSsiChannel(int line);
[[nodiscard]] int MIC_iDisableSsiChannel(int line);
[[nodiscard]] int MIC_iEnableSsiTriggers(int line);
// A negative line releases every SSI line.
[[nodiscard]] int MIC_iDisableSsiTriggers(int line);

[[nodiscard]] int MIC_iEnableTtlChannel(int channel);
[[nodiscard]] int MIC_iDisableTtlChannel(int channel);
[[nodiscard]] int MIC_iEnableTtlTriggers(int channel);

// Eyepiece filter wheel: identifier 0..7, position -1..6.
[[nodiscard]] int MIC_iReadEyepieceFwId();
[[nodiscard]] int MIC_iReadEyepieceFwPos();

// The USB laser module's interface on the board.
int MIC_iPwxIsOn();
[[nodiscard]] int MIC_iSetLaserActive(int laser);
[[nodiscard]] int MIC_iSetLaserPower(int laser, int dacValue, int latch);
[[nodiscard]] int MIC_iSetLaserStrobe(int channel);
[[nodiscard]] int MIC_iInitializePWX();
[[nodiscard]] int MIC_iGetBeamExpanderPos();

// Does nothing for any model (the shutter module calls it when the light source changes).
int MIC_iNoOp();
// The DIO card's trigger input drives the camera triggers; 0 for models without a board.
[[nodiscard]] int MIC_iLinkPciDioTriggers();
[[nodiscard]] int MIC_iUnlinkPciDioTriggers();

// ---- event sequencer ----

// Programs the board's event sequencer for a triggered camera sequence (model 4; other models
// log that they cannot and return 0):
//   eventCount        events, at most 5
//   exposureSeconds   exposure of each event
//   ssiIndex          SSI line of each event of light code 101 in trigger mode 1 (else may
//                     be null)
//   repeatCount       pattern 1: passes through the event list; pattern 2: repetitions of
//                     each event
//   triggerMode       1 switches the light sources of lightCodes; 2 adds a trigger-only
//                     lead step; 3 a lead step from tick 0; others switch nothing
//   pattern           1, 2 or 3
//   repeatsPerEvent   repetitions of each event in pattern 3 (else may be null)
//   lightCodes        101 light engine, 102 transmitted light, 104 laser, per event; read in
//                     trigger mode 1 (else may be null)
//   delay             from a step's start to its light switching on, in milliseconds (0.5
//                     is 5 ticks of a tenth of a millisecond)
// Exposures are whole milliseconds, rounded half up. 0 when the board accepted the whole
// program, -1 when it refused a command or the request lacks what its mode reads.
[[nodiscard]] int MIC_iSetupEventSequence(int eventCount, const double* exposureSeconds, const int* ssiIndex, int repeatCount,
                            int triggerMode, int pattern, const int* repeatsPerEvent, const int* lightCodes,
                            double delay);
[[nodiscard]] int MIC_iStartEventSequence();
[[nodiscard]] int MIC_iStopEventSequence();

// ---- photosensor (the board's photodiode) ----

// The accumulated total, or its average per sample; cleared afterwards when reset is
// nonzero. -1.0 when the board cannot be read or cleared, or without a board.
double MIC_dReadPhotosensorValue(int reset);
double MIC_dReadPhotosensorAverage(int reset);
// Nothing to do on the board (0); -1 without one.
[[nodiscard]] int MIC_iResetPhotosensor();
// Sampling follows the camera triggers (on) or not.
[[nodiscard]] int MIC_iEnablePhotosensorTriggers(int on);
// Starts free sampling, clearing the accumulator first when reset is nonzero. Failing to
// release the triggers or to clear is logged and still answers 0.
[[nodiscard]] int MIC_iStartPhotosensorSampling(int reset);
[[nodiscard]] int MIC_iStopPhotosensorSampling();

// ---- commands ----

// "TTL,channel,state[,duration]" and "TTLOUT": user TTL output channel 1..10 on or off, and
// back after duration milliseconds.
void MIC_vTtlCommand();
// "TESTTL": cycles the user TTL outputs until a console key.
void MIC_vTestTtl();
