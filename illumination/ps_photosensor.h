#pragma once
// The photosensor: the IO board's photodiode (types 4 and 5, through the MIC front), a
// simulated sensor giving random values 0..32767 (type 100), or none. The camera exposures
// arm it before an exposure and read it afterwards into the image header; the client arms
// and reads it with "PD".

// [Microscope Configuration] "Photosensor Type" and "Photosensor Read Method" (1 the single
// value, any other the average), read by the system configuration reader.
extern int g_PhotosensorType;
extern int g_PhotosensorReadMethod;

// The last reading; the image header carries value (1 until the first reading, as for a
// sensor that cannot be read).
struct PhotosensorReading {
  double value = 1.0;
  // Shown by the monitor; 1.0 once a read found no readable sensor.
  double millivolts = 0.0;
};
extern PhotosensorReading g_PhotosensorReading;
// While nonzero, "PD,R" logs a monitor line; "PSMON" inverts every bit of it.
extern int g_PhotosensorMonitor;

// Device start-up and shut-down: neither fails (the open only logs a board that cannot be
// reset).
[[nodiscard]] int PS_iOpen();
[[nodiscard]] int PS_iClose();
// For the board types the MIC operation's result; the others do nothing and answer 0.
[[nodiscard]] int PS_iReset();
[[nodiscard]] int PS_iEnableTriggers(int on);
[[nodiscard]] int PS_iStopSamplingIfMic();
// PS_iStartSampling for the board types; 0 for the others, which have nothing to start.
[[nodiscard]] int PS_iStartSamplingIfMic(int reset);
// For the board types the MIC operation's result; -1 for every other type.
[[nodiscard]] int PS_iStartSampling(int reset);
[[nodiscard]] int PS_iStopSampling();
// A reading after an exposure: the board's value (read method 1) or average, cleared after
// the read when reset is nonzero; a random value for type 100; 0.0 for the others.
double PS_dRead(int reset);
// Stores the reading (always clearing the board) in reading's value: 1.0 for a type without
// a sensor. 0, or -1 when the board was not read (its -1.0 then stands in the value).
[[nodiscard]] int PS_iReadInto(PhotosensorReading* reading);
// Arms the sensor for the next reading: 0 on the board types (-1 when the board refused); 1
// for the others, which reset the last reading to 0.
[[nodiscard]] int PS_iArm();
// The reading of "PD,R" into g_PhotosensorReading and reading: 0, or 1 when there is no
// sensor to read (value 1.0).
[[nodiscard]] int PS_iReadPhotosensor(PhotosensorReading* reading);

// "PD,A" (arm, answered before arming) and "PD,R" (read and report); port is where the
// command came from.
int PS_iPdCommand(int port);
// "PSTEST[,line]": the response test on that SSI line, or the noise test.
int PS_iTestCommand();
// Readings against the on-time of SSI line `line`, from first to last seconds.
int PS_vTestResponse(int line, double first, double last, double step);
// Passes of count readings with their spread, until ESC, the end of console input, the
// client's "X" or "C" (acknowledged), its leaving or a close request; the controller goes on
// serving keys meanwhile, and the client's other bytes are ignored.
int PS_vTestNoise(int count, double settle);
