// "QVIO_DBG": diagnostics that drive one group of the board's outputs at a time, read the
// affected register back and print a line per check with "Pass" or "Fail". They change the
// outputs and leave them in the state of their last step.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/op_status.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "illumination/qvio.h"

namespace {

constexpr int kRegSsi = 2;
constexpr int kRegShutter0 = 4;
constexpr int kRegTtl = 9;
constexpr int kShutterChannels = 2;
// Photodiode samples that "wpdf(8000)" makes the board take, and how far a count may be
// off and still pass.
constexpr int kTestFrequency = 8000;
constexpr int kExpectedSamples = 960;
constexpr int kSampleTolerance = 5;
constexpr double kSettle = 0.5;

const char* verdict(bool pass) { return pass ? "Pass" : "Fail"; }

std::string readRegister(int r) { return QVIO_sCommand("rreg(%d)", r); }

// The photodiode's count, value and average, in the board's reading order.
struct PhotodiodeReading {
  int count;
  double value;
  double average;
};
PhotodiodeReading readPhotodiode() {
  PhotodiodeReading r;
  r.count = QVIO_dReadPhotodiodeCount();
  r.value = QVIO_dReadPhotodiodeValue();
  r.average = QVIO_dReadPhotodiodeAverage();
  return r;
}

// A shutter channel after a switch: the register, the judged state and the printed state.
void reportShutter(int channel, bool wantOpen, const char* format) {
  std::string reg = readRegister(kRegShutter0 + channel);
  int judged = QVIO_ReadShutterState(channel);
  // A refused read (-1) is no open shutter.
  bool pass = wantOpen ? judged > 0 : judged == 0;
  int state = QVIO_ReadShutterState(channel);
  UTL_vLogInfo(format, channel, state, reg.c_str(), verdict(pass));
}

// Switches an output on and off again, judging its register before (clear), between (set)
// and after (clear); format takes the register's reply and the verdict. A switch the board
// refused is logged: the register read after it shows what it left.
void checkSwitch(int channel, OpStatus (*on)(int), OpStatus (*off)(int), int reg, const char* format) {
  std::string reply = readRegister(reg);
  UTL_vLogInfo(format, reply.c_str(), verdict(QVIO_bReplyEquals(reply, 0)));
  const OpStatus switchedOn = on(channel);
  if (!switchedOn.ok()) UTL_vLogInfo(" - Switch on: refused (%d)\n", switchedOn.code);
  reply = readRegister(reg);
  UTL_vLogInfo(format, reply.c_str(), verdict(QVIO_bReplyDiffers(reply, 0)));
  const OpStatus switchedOff = off(channel);
  if (!switchedOff.ok()) UTL_vLogInfo(" - Switch off: refused (%d)\n", switchedOff.code);
  reply = readRegister(reg);
  UTL_vLogInfo(format, reply.c_str(), verdict(QVIO_bReplyEquals(reply, 0)));
}

}  // namespace

const QvioTestEntry g_QvioTestTable[] = {
    {&QVIO_vTestTriggers, "Test Triggers"},     {&QVIO_vTestTtl, "Test TTL"},
    {&QVIO_vTestShutters, "Test Shutters"},     {&QVIO_vTestTransLight, "Test Trans Light"},
    {&QVIO_vTestEyepiece, "Test Eyepiece"},     {&QVIO_vTestSsi, "Test SSI"},
    {&QVIO_vTestInvertTrigger, "Test Invert Trigger"},
};
const int g_QvioTestCount = sizeof g_QvioTestTable / sizeof g_QvioTestTable[0];

bool QVIO_bReplyEquals(const std::string& reply, int n) { return QVIO_bAccepted(reply) && QVIO_iReplyValue(reply) == n; }
bool QVIO_bReplyDiffers(const std::string& reply, int n) {
  return QVIO_bAccepted(reply) && QVIO_iReplyValue(reply) != n;
}

void QVIO_vDebugCommand() {
  // The number follows the word and its separator, 9 characters in.
  const char* line = g_pCommand->line;
  long number = strnlen(line, COM_LINE_LEN) > 9 ? strtol(line + 9, nullptr, 10) : 0;
  int func = number < -1 ? -1 : number > g_QvioTestCount ? 0 : static_cast<int>(number);
  auto run = [](const QvioTestEntry& e) {
    UTL_vLogInfo("Testing: %s\n", e.name);
    e.run();
  };
  if (func == 0 || func > g_QvioTestCount) {
    UTL_vLogInfo("Usage: QVIO_DBG,func\n");
    for (int i = 0; i < g_QvioTestCount; ++i) UTL_vLogInfo(" func = %d: %s.\n", i + 1, g_QvioTestTable[i].name);
  } else if (func < 0) {
    for (int i = 0; i < g_QvioTestCount; ++i) run(g_QvioTestTable[i]);
  } else {
    run(g_QvioTestTable[func - 1]);
  }
}

namespace {

// A step of a self-test that the board refused shows in the test's output.
void step(const char* what, int result) {
  if (result != 0) UTL_vLogInfo(" - %s: refused (%d)\n", what, result);
}

}  // namespace

void QVIO_vTestTriggers() {
  step("Start sampling", QVIO_iStartPhotodiodeSampling());
  PhotodiodeReading r = readPhotodiode();
  UTL_vLogInfo(" - Before count %d value %f avg %f\n", r.count, r.value, r.average);

  step("Clear", QVIO_iClearPhotodiode());
  step("Start sampling", QVIO_iStartPhotodiodeSampling());
  UTL_vSleep(kSettle);
  r = readPhotodiode();
  UTL_vLogInfo(" - Reset count %d value %f %f : %s\n", r.count, r.value, r.average, verdict(r.count == 0));

  step("Trigger frequency", QVIO_bAccepted(QVIO_sCommand("wpdf(%d)", kTestFrequency)) ? 0 : -1);
  UTL_vSleep(kSettle);
  step("Stop sampling", QVIO_iStopPhotodiodeSampling());
  step("Stop sampling", QVIO_iStopPhotodiodeSampling());
  r = readPhotodiode();
  UTL_vLogInfo(" - After count %d value %f %f : %s\n", r.count, r.value, r.average,
               verdict(abs(r.count - kExpectedSamples) < kSampleTolerance));

  g_Response.status = 0;
  g_Response.deferred = 0;
}

void QVIO_vTestTtl() {
  for (int channel = 0; channel < QVIO_iGetTtlChannelCount(); ++channel) {
    if (channel == 4 || channel == 9) {
      UTL_vLogInfo(" - Input Channel\n");
      continue;
    }
    checkSwitch(
        channel, [](int c) { return OpStatus{QVIO_ActivateTtlChannel(c)}; },
        [](int c) { return OpStatus{QVIO_DeactivateTtlChannel(c)}; }, kRegTtl, " - IO Ports: %s - %s\n");
  }
}

void QVIO_vTestShutters() {
  // A hold voltage the drive refuses: only its out-of-range message, nothing is sent.
  constexpr double kRefusedHoldVolts = 512.0;
  for (int channel = 0; channel < kShutterChannels; ++channel) {
    // Refused by design: the test shows the drive's out-of-range message.
    (void)QVIO_SetShutterDrive(channel, kRefusedHoldVolts, 2);
    step("Close", QVIO_SetShutterPosition(channel, 0));
    reportShutter(channel, false, " - Shutter %d is now: %d (%s) - %s\n");
    step("Open", QVIO_SetShutterPosition(channel, 1));
    reportShutter(channel, true, " - Shutter %d is now: %d (%s) - %s\n");
    step("Close", QVIO_SetShutterPosition(channel, 0));
    reportShutter(channel, false, " - Shutter %d is now: %d  (%s) - %s\n");
  }
}

void QVIO_vTestTransLight() {
  for (int intensity : {10, 1000, 4095}) {
    int r = QVIO_SetTransLightIntensity(intensity);
    std::string reply = QVIO_sCommand("rtls()");
    UTL_vLogInfo(" - Trans Light Intensity %d - %s\n", r, verdict(QVIO_bReplyEquals(reply, intensity)));
  }
  int r = QVIO_SetTransLight(1);
  UTL_vLogInfo(" - Trans Light On: %d - %s\n", r, QVIO_sCommand("rtls()").c_str());
  r = QVIO_SetTransLight(0);
  UTL_vLogInfo(" - Trans Light Off: %d - %s\n", r, QVIO_sCommand("rtls()").c_str());
  UTL_vLogInfo(" - Trans Light Intensity - %s\n", verdict(QVIO_SetTransLightIntensity(1) == 0));
  UTL_vLogInfo(" - Trans light unlink - %s\n", verdict(QVIO_UnlinkTransCamTriggers() == 0));
}

void QVIO_vTestEyepiece() {
  UTL_vLogInfo(" - Eyepiece ID: %d\n", QVIO_iReadEyepieceId());
  UTL_vLogInfo(" - Eyepiece Location: %d\n", QVIO_iReadEyepiecePos());
}

void QVIO_vTestSsi() {
  UTL_vLogInfo(" - Number of SSI Channels: %d\n", QVIO_iGetSsiChannelCount());
  step("Unlink SSI triggers", QVIO_UnlinkSsiTrigger(-1));
  for (int line = 0; line < QVIO_iGetSsiChannelCount(); ++line) {
    if (line == 4) continue;
    checkSwitch(
        line, [](int c) { return OpStatus{QVIO_ActivateSsiChannel(c)}; },
        [](int c) { return OpStatus{QVIO_DeactivateSsiChannel(c)}; }, kRegSsi, " - SSI Write: %s - %s\n");
  }
}

void QVIO_vTestInvertTrigger() {
  for (int id : {1, 2, 6, 7, 8, 10, 13}) {
    for (int inverted : {1, 0})
      UTL_vLogInfo(" - Invert : - %s\n", verdict(QVIO_SetTriggerInverted(id, inverted) == 0));
  }
}
