// The IO board module: the transaction, open and close, the raw command and the board
// functions, in this process against the simulated board.
#include <cmath>
#include <functional>
#include <limits>

#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/qvio_fixture.h"
#include "tests/support/qvio_board.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Strings = std::vector<std::string>;

// Adds nothing to the fixture: each test starts with the board open and its transcript marked.
class Qvio : public rktest::QvioBoardTest {};

// ---- transaction, open and close ----

TEST_F(Qvio, OpenIdentifiesTheBoardAndClearsFortyRegisters) {
  // Closed without reset, so the transcript after the mark holds only what the open sends.
  QVIO_vClose(0);
  CaptureStdout();
  int opened = QVIO_iOpen();
  std::string out = GetCapturedStdout();
  ASSERT_EQ(opened, 0);
  EXPECT_NE(out.find("Opened QVIO version 0x1, firmware ~QVIO USB IO board 1.0\n"), std::string::npos) << out;
  // The open sends sysinf,1 and then the reset commands; the version and firmware printed come
  // from the simulated board's reply.
  Strings expected{"sysinf,1"};
  for (const std::string& c : rktest::qvioResetCommands()) expected.push_back(c);
  EXPECT_EQ(sent(), expected);
  // A second open replaces the first handle.
  CaptureStdout();
  opened = QVIO_iOpen();
  out = GetCapturedStdout();
  ASSERT_EQ(opened, 0);
  EXPECT_NE(out.find("Closed already open QVIO device\n"), std::string::npos);
  // 41 is sysinf,1 plus the forty reset commands, so closing the first handle sent nothing.
  EXPECT_EQ(sent().size(), 41u);
  // Closing with reset clears them again; without, sends nothing.
  QVIO_vClose(1);
  EXPECT_EQ(sent(), rktest::qvioResetCommands());
  EXPECT_FALSE(QVIO_iIsOpen());
}

TEST_F(Qvio, AClosedBoardAnswersBangWithoutAWordEvenAtLevel3) {
  QVIO_vClose(0);
  QVIO_vSetLogLevel(3);
  CaptureStdout();
  CaptureStderr();
  // Every call on a closed board returns at once: the raw command gives "!" and the board
  // functions -1, and even log level 3 writes nothing.
  std::string reply = QVIO_sCommand("rreg(%d)", 2);
  int transLight = QVIO_SetTransLight(1);
  int position = QVIO_iReadEyepiecePos();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(reply, "!");
  EXPECT_EQ(transLight, -1);
  EXPECT_EQ(position, -1);
  EXPECT_EQ(sent(), Strings{});
}

TEST_F(Qvio, OpenWithoutABoardFails) {
  QVIO_vClose(0);
  rktest::TempDir empty;
  // An empty folder as the simulation directory leaves no board to find, so the open fails with an
  // error line and the module stays closed.
  setenv("RK200_USB_SIM_DIR", empty.str().c_str(), 1);
  CaptureStderr();
  EXPECT_EQ(QVIO_iOpen(), -1);
  EXPECT_NE(GetCapturedStderr().find("Failed to open QVIO device.\n"), std::string::npos);
  EXPECT_FALSE(QVIO_iIsOpen());
}

TEST_F(Qvio, RepliesLoseTheirLineEndsAndBinaryWords) {
  sim().ask("qvio.reply rreg(7) ~12\\r\\n\\t");
  // The command text is trimmed before it is sent, and the reply loses its trailing CR, LF and
  // tab.
  EXPECT_EQ(QVIO_sCommand("  rreg(%d)\t", 7), "~12");
  EXPECT_EQ(sent(), Strings{"rreg(7)"});
  sim().ask("qvio.binary 4");
  // The reply text is "~{4}" for the four words the simulated board appends; their bytes do not
  // appear.
  EXPECT_EQ(QVIO_sCommand("rreg(2)"), "~{4}");
  // The words were read with their reply: the next reply is the next command's.
  sim().ask("qvio.reg 2 9");
  EXPECT_EQ(QVIO_sCommand("rreg(2)"), "~9");
  // A reply with nothing left reads as refused, value 0.
  sim().ask("qvio.reply wtls \\r\\n");
  // A reply of only CR LF trims to an empty string, which QVIO_SetTransLight counts as refused and
  // QVIO_iReadEyepiecePos turns into -1.
  EXPECT_EQ(QVIO_sCommand("wtls(1)"), "");
  EXPECT_EQ(QVIO_SetTransLight(1), -1);
  sim().ask("qvio.reply rreg(3) \\r");
  EXPECT_EQ(QVIO_iReadEyepiecePos(), -1);
}

TEST_F(Qvio, Level3LogsEachCommandAndItsReplyOnOneLine) {
  QVIO_vSetLogLevel(3);
  CaptureStdout();
  (void)QVIO_sCommand("rreg(2)");  // the log line it writes is what the test reads
  // At level 2 the second command is not logged, so the output holds only one line.
  QVIO_vSetLogLevel(2);
  (void)QVIO_sCommand("rreg(3)");  // the log line it writes is what the test reads
  EXPECT_EQ(GetCapturedStdout(), "QVIO: rreg(2): ~0\n");
}

TEST_F(Qvio, AFailedTransferClosesTheBoardWithoutReset) {
  // The simulated board drops the connection, so the next transfer fails.
  sim().ask("qvio.disconnect");
  CaptureStderr();
  CaptureStdout();
  // All three are sent whatever the replies: the first fails, the others find the board closed.
  int linked = QVIO_LinkPciDioTriggers();
  std::string err = GetCapturedStderr();
  std::string out = GetCapturedStdout();
  EXPECT_EQ(linked, -1);
  EXPECT_NE(err.find("Failed to send QVIO command.\n"), std::string::npos) << err;
  EXPECT_NE(out.find("Closing the QVIO device.\n"), std::string::npos) << out;
  EXPECT_FALSE(QVIO_iIsOpen());
  // After the failure the module has closed its handle, so further commands return "!" without
  // sending anything.
  EXPECT_EQ(QVIO_sCommand("rreg(2)"), "!");
  EXPECT_EQ(sent(), Strings{});
  // The board is there again (its connection only was dropped): the close clears its
  // registers, shutters and lights among them, through the board opened afresh.
  CaptureStdout();
  // The close with reset finds the board answering again, opens it afresh and sends the forty
  // reset commands.
  QVIO_vClose(1);
  out = GetCapturedStdout();
  EXPECT_NE(out.find("The lost QVIO device answered again: its registers are cleared.\n"), std::string::npos) << out;
  const Strings reset = sent();
  EXPECT_EQ(reset.size(), 40u);
  EXPECT_EQ(reset.at(25), "wreg(4, 0)");
  EXPECT_FALSE(QVIO_iIsOpen());
}

// A board that stays silent: the close waits for it once, briefly, and gives up.
TEST_F(Qvio, ALostBoardThatStaysSilentIsGivenUpAtItsClose) {
  sim().ask("qvio.silence");
  CaptureStderr();
  // A silent board gives "!DSC" and leaves the module closed, as a failed transfer does.
  EXPECT_EQ(QVIO_sCommand("rreg(2)"), "!DSC");
  GetCapturedStderr();
  EXPECT_FALSE(QVIO_iIsOpen());
  CaptureStdout();
  CaptureStderr();
  QVIO_vClose(1);
  GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout().find("answered again"), std::string::npos);
  EXPECT_FALSE(QVIO_iIsOpen());
  // After the close the module is still closed and answers "!" as any closed board does.
  EXPECT_EQ(QVIO_sCommand("rreg(2)"), "!");
}

namespace lostboard {
// The time the main loop sees while the scripted clock is installed; only this test sets it.
double s_now = 0;
double scriptedClock() { return s_now; }
}  // namespace lostboard

TEST_F(Qvio, ALostBoardGetsTheNextMainLoopPassAtOnce) {
  // A fixed time before the periodic tasks, so every chore is scheduled from the same point.
  lostboard::s_now = 1000;
  MAIN_vSetClock(lostboard::scriptedClock);
  UTL_vPeriodicTasks();  // every chore has run: the next is due later
  double before = MAIN_dIdleWaitSeconds();
  sim().ask("qvio.disconnect");
  CaptureStderr();
  (void)QVIO_sCommand("rreg(3)");  // the transfer that fails is the point; its effect on the idle wait is read
  GetCapturedStderr();
  // A lost board makes the next idle wait zero, so the main loop runs again without sleeping.
  double after = MAIN_dIdleWaitSeconds();
  // Cleared before the checks, so the scripted clock is not left installed for later tests.
  MAIN_vSetClock(nullptr);
  EXPECT_GT(before, 0);
  EXPECT_EQ(after, 0);
}

TEST_F(Qvio, ATransferThatTimesOutIsAFailedOne) {
  QVIO_vClose(0);
  // moreIni adds a second Timeout line, 200 ms, under [USB Devices] after the fixture's 2000.
  openBoard(USBCTL_sGuidText(USBCTL_GUID_QVIO) + " Timeout = 200\n");
  sim().ask("qvio.silence 1");
  CaptureStderr();
  // A transfer with no answer within the timeout fails like a dropped connection: "!DSC", an error
  // line and the board closed.
  EXPECT_EQ(QVIO_sCommand("rreg(2)"), "!DSC");
  EXPECT_NE(GetCapturedStderr().find("Failed to send QVIO command.\n"), std::string::npos);
  EXPECT_FALSE(QVIO_iIsOpen());
}

// ---- the raw command ----

TEST_F(Qvio, RawCommandSendsTheTextUpToTheLinesEnding) {
  struct Case {
    const char* line;
    const char* sent;  // "" for nothing
  };
  // Console lines end with a backslash and client lines with a semicolon; either one ends the
  // text, which is sent trimmed but otherwise unchanged. So %d, %s and %n go out literally, spaces
  // may stand for the comma, and a lower-case name is accepted.
  const Case cases[] = {
      {"QVIO_CMD,wreg(2,1);\\", "wreg(2,1)"},  // console
      {"QVIO_CMD,wreg(2,1);", "wreg(2,1)"},    // client
      {"QVIO_CMD,rreg(2)\\", "rreg(2)"},
      {"QVIO_CMD  rreg(2)  ;\r\n", "rreg(2)"},
      {"qvio_cmd,wreg(2,%d);", "wreg(2,%d)"},  // not a format
      {"QVIO_CMD,wreg(2,%s%s%n);", "wreg(2,%s%s%n)"},
      {"QVIO_CMD;", ""},
      {"QVIO_CMD", ""},
      {"QVIO_CMD, ;", ""},
      {"QVIO_CMD;wreg(2,1)", ""},
  };
  // Nothing after the first semicolon is taken, so "QVIO_CMD;wreg(2,1)" is a syntax error like an
  // empty or blank command.
  for (const Case& c : cases) {
    CaptureStdout();
    rktest::runCommand(c.line);
    std::string out = GetCapturedStdout();
    // A sent command answers status 0 with empty response text and prints the request and its
    // reply on standard output.
    if (*c.sent) {
      EXPECT_EQ(g_Response.status, 0) << c.line;
      EXPECT_STREQ(g_Response.text, "") << c.line;
      EXPECT_EQ(sent(), Strings{c.sent}) << c.line;
      EXPECT_NE(out.find(std::string("QVIO request: ") + c.sent + ": "), std::string::npos) << out;
    } else {
      EXPECT_EQ(g_Response.status, -1) << c.line;
      EXPECT_STREQ(g_Response.text, "SYNTAX ERROR: use \"QVIO_CMD,command\"\n") << c.line;
      EXPECT_EQ(sent(), Strings{}) << c.line;
    }
  }
  CaptureStdout();
  rktest::runCommand("QVIO_CMD,rreg(2);");
  // rreg(2) reads ~1 because the cases above wrote 1 to register 2 of the simulated board.
  EXPECT_NE(GetCapturedStdout().find("QVIO request: rreg(2): ~1\n"), std::string::npos);
}

TEST_F(Qvio, RawCommandWithTheBoardClosed) {
  QVIO_vClose(0);
  rktest::runCommand("QVIO_CMD,rreg(2);");
  // The raw command reports a closed board as an error and sends nothing.
  EXPECT_EQ(g_Response.status, -1);
  EXPECT_STREQ(g_Response.text, "QVIO device is not open.\n");
}

// ---- board functions ----

TEST_F(Qvio, BoardFunctionsSendTheirCommandsOrRefuseTheirArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<int()> call;
    // In the invert cases outputs 0 and 5 go to register 15 and inputs 4 and 9 to register 14,
    // while trigger IDs 2 and 13 both set bit 0 of register 14.
    Strings commands;
    // Laser power is clamped, not refused: 5000 is sent as 4095 and -5 as 0. A latched write puts
    // the DAC write between two writes to register 58 and a set and clear of bit 2 of register 9.
    int result;
    const char* error;  // the error line, "" for none
  };
  // Error lines number channels from 1 while the calls take them from 0: 7 is reported as 8, -1 as
  // 0, and INT_MAX as 2147483648 without wrapping.
  const Case cases[] = {
      {"ssi on", [] { return QVIO_ActivateSsiChannel(3); }, {"wrb(2,3,1)"}, 0, ""},
      {"ssi on 7", [] { return QVIO_ActivateSsiChannel(7); }, {}, -1,
       "QVIO_ActivateSsiChannel: invalid SSI channel 8 request.\n"},
      {"ssi on -1", [] { return QVIO_ActivateSsiChannel(-1); }, {}, -1,
       "QVIO_ActivateSsiChannel: invalid SSI channel 0 request.\n"},
      {"ssi on INT_MAX", [] { return QVIO_ActivateSsiChannel(2147483647); }, {}, -1,
       "QVIO_ActivateSsiChannel: invalid SSI channel 2147483648 request.\n"},
      {"ssi off", [] { return QVIO_DeactivateSsiChannel(0); }, {"wrb(2,0,0)"}, 0, ""},
      {"ssi off 9", [] { return QVIO_DeactivateSsiChannel(9); }, {}, -1,
       "QVIO_DeactivateSsiChannel: invalid SSI channel 10 request.\n"},
      {"ssi link", [] { return QVIO_LinkSsiChannel(6); }, {"ssi(6, 7)"}, 0, ""},
      {"ssi link -2", [] { return QVIO_LinkSsiChannel(-2); }, {}, -1,
       "QVIO_LinkSsiChannel: invalid SSI channel -1 request.\n"},
      {"ssi unlink", [] { return QVIO_UnlinkSsiTrigger(2); }, {"wreg(45,1)"}, 0, ""},
      {"ssi unlink all", [] { return QVIO_UnlinkSsiTrigger(-1); },
       {"wreg(43,1)", "wreg(44,1)", "wreg(45,1)", "wreg(46,1)", "wreg(47,1)", "wreg(48,1)", "wreg(49,1)"}, 0, ""},
      {"ssi unlink 7", [] { return QVIO_UnlinkSsiTrigger(7); }, {}, -1,
       "QVIO_UnlinkSsiTrigger: invalid SSI channel 8 request.\n"},
      {"ttl on 5", [] { return QVIO_ActivateTtlChannel(5); }, {"wreg(60,1)", "wrb(9,8,1)"}, 0, ""},
      {"ttl on input 4", [] { return QVIO_ActivateTtlChannel(4); }, {}, -1,
       "QVIO_ActivateTtlChannel: user TTL channel 5 is not an output channel.\n"},
      {"ttl on input 9", [] { return QVIO_ActivateTtlChannel(9); }, {}, -1,
       "QVIO_ActivateTtlChannel: user TTL channel 10 is not an output channel.\n"},
      {"ttl on INT_MAX", [] { return QVIO_ActivateTtlChannel(2147483647); }, {}, -1,
       "QVIO_ActivateTtlChannel: user TTL channel 2147483648 is not an output channel.\n"},
      {"ttl off", [] { return QVIO_DeactivateTtlChannel(2); }, {"wrb(9,2,0)", "wreg(58,1)"}, 0, ""},
      {"ttl off -1", [] { return QVIO_DeactivateTtlChannel(-1); }, {}, -1,
       "QVIO_DeactivateTtlChannel: user TTL channel 0 is not an output channel.\n"},
      {"ttl link", [] { return QVIO_LinkTtlTrigger(8); }, {"wreg(63,7)"}, 0, ""},
      {"ttl link 10", [] { return QVIO_LinkTtlTrigger(10); }, {}, -1,
       "QVIO_LinkTtlTrigger: user TTL channel 11 is not an output channel.\n"},
      {"ttl link register -1", [] { return QVIO_iWriteTtlLinkReg(-1, 7); }, {}, -1,
       "QVIO_iWriteTtlLinkReg: user TTL channel 0 is not an output channel.\n"},
      {"ttl invert 0", [] { return QVIO_SetUserTtlChannelInverted(0, 1); }, {"wrb(15,4,1)"}, 0, ""},
      {"ttl invert 5", [] { return QVIO_SetUserTtlChannelInverted(5, 1); }, {"wrb(15,8,1)"}, 0, ""},
      {"ttl invert input 4", [] { return QVIO_SetUserTtlChannelInverted(4, 1); }, {"wrb(14,4,1)"}, 0, ""},
      {"ttl invert input 9", [] { return QVIO_SetUserTtlChannelInverted(9, 0); }, {"wrb(14,5,0)"}, 0, ""},
      {"ttl invert 10", [] { return QVIO_SetUserTtlChannelInverted(10, 1); }, {}, -1,
       "QVIO_SetUserTtlChannelInverted: requested channel 10 is invalid.\n"},
      {"invert bit 16", [] { return QVIO_iWriteTtlInvertBit(16, 5); }, {"wrb(15,0,1)"}, 0, ""},
      {"trigger inputs", [] { return QVIO_EnableCameraTriggerInputs(0); }, {"wrb(1,12,0)"}, 0, ""},
      {"trigger bits", [] { return QVIO_SetCameraTriggerBits(1); },
       {"wrb(3,6,1)", "wrb(3,7,1)", "wrb(3,8,1)", "wrb(3,9,1)"}, 0, ""},
      {"trigger output 5", [] { return QVIO_EnableTriggerOuput(5, 1); }, {"wrb(1,11,1)"}, 0, ""},
      {"trigger output 6", [] { return QVIO_EnableTriggerOuput(6, 1); }, {}, -1,
       "QVIO_EnableTriggerOuput: requested trigger ID 6 invalid.\n"},
      {"invert trigger 2", [] { return QVIO_SetTriggerInverted(2, 1); }, {"wrb(14,0,1)"}, 0, ""},
      {"invert trigger 13", [] { return QVIO_SetTriggerInverted(13, 1); }, {"wrb(14,0,1)"}, 0, ""},
      {"invert trigger 12", [] { return QVIO_SetTriggerInverted(12, 0); }, {"wrb(14,10,0)"}, 0, ""},
      {"laser link", [] { return QVIO_LinkLaserToCamTriggers(8); }, {"wreg(38,7)"}, 0, ""},
      {"laser link 9", [] { return QVIO_LinkLaserToCamTriggers(9); }, {}, -1,
       "QVIO_LinkLaserToCamTriggers: laser link channel 10 is not available.\n"},
      {"dac", [] { return QVIO_SetPwxDacValue(4095); }, {"sdac(4095,3)"}, 0, ""},
      {"dac 4096", [] { return QVIO_SetPwxDacValue(4096); }, {}, -1,
       "QVIO_SetPwxDacValue: invalid PWX dac value (4096) request.\n"},
      {"dac -1", [] { return QVIO_SetPwxDacValue(-1); }, {}, -1,
       "QVIO_SetPwxDacValue: invalid PWX dac value (-1) request.\n"},
      {"laser 1", [] { return QVIO_SetPwxLaserActive(1); }, {"wrb(9,1,0)", "wreg(57,1)", "wreg(56,1)", "wrb(9,0,1)"},
       0, ""},
      {"laser 2", [] { return QVIO_SetPwxLaserActive(2); }, {"wrb(9,0,0)", "wreg(56,1)", "wreg(57,1)", "wrb(9,1,1)"},
       0, ""},
      {"laser 5", [] { return QVIO_SetPwxLaserActive(5); }, {}, -1,
       "QVIO_SetPwxLaserActive: Invalid laser channel (5) selected.\n"},
      {"laser power latched", [] { return QVIO_SetPwxLaserPower(1, 5000, 1); },
       {"wreg(58,1)", "wrb(9,2,1)", "sdac(4095,3)", "wrb(9,2,0)", "wreg(58,1)"}, 0, ""},
      {"laser power", [] { return QVIO_SetPwxLaserPower(0, -5, 0); }, {"sdac(0,3)"}, 0, ""},
      {"laser power 4", [] { return QVIO_SetPwxLaserPower(4, 100, 1); }, {}, -1,
       "QVIO_SetPwxLaserPower: requested laser ID is invalid (4,3).\n"},
      {"shutter open", [] { return QVIO_SetShutterPosition(1, 1); }, {"wrb(5,0,1)"}, 0, ""},
      {"shutter 2", [] { return QVIO_SetShutterPosition(2, 1); }, {}, -1,
       "QVIO_SetShutterPosition: invalid shutter channel 3 request.\n"},
      {"shutter state 2", [] { return QVIO_ReadShutterState(2); }, {}, -1,
       "QVIO_ReadShutterState: invalid shutter channel 3 request.\n"},
      {"shutter link", [] { return QVIO_LinkShutterCamTriggers(0); }, {"wreg(52,7)"}, 0, ""},
      {"shutter link -1", [] { return QVIO_LinkShutterCamTriggers(-1); }, {}, -1,
       "QVIO_LinkShutterCamTriggers: invalid shutter channel 0 request.\n"},
      {"shutter unlink", [] { return QVIO_UnlinkShutterCamTriggers(1); }, {"wreg(53,1)"}, 0, ""},
      {"shutter unlink 2", [] { return QVIO_UnlinkShutterCamTriggers(2); }, {}, -1,
       "QVIO_UnlinkShutterCamTriggers: invalid shutter channel 3 request.\n"},
      {"drive 12 V", [] { return QVIO_SetShutterDrive(0, 12.0, 20); }, {"wspwm(1,1846)", "wsd(1,3)"}, 0, ""},
      {"drive 18.29 V", [] { return QVIO_SetShutterDrive(1, 18.29, 4); }, {"wspwm(2,0)", "wsd(2,0)"}, 0, ""},
      {"drive 18.5 V", [] { return QVIO_SetShutterDrive(1, 18.5, 7); }, {"wspwm(2,0)", "wsd(2,1)"}, 0, ""},
      {"drive 3.8 V", [] { return QVIO_SetShutterDrive(0, 3.8, 12); }, {"wspwm(1,4095)", "wsd(1,2)"}, 0, ""},
      {"drive 0 V", [] { return QVIO_SetShutterDrive(0, 0.0, 20); }, {}, -1,
       "QVIO_SetShutterDrive: requested hold voltage is out of range (1,0.00,5366).\n"},
      {"drive 24 V", [] { return QVIO_SetShutterDrive(1, 24.0, 20); }, {}, -1,
       "QVIO_SetShutterDrive: requested hold voltage is out of range (2,24.00,-1674).\n"},
      {"drive NaN", [nan] { return QVIO_SetShutterDrive(0, nan, 20); }, {}, -1,
       "QVIO_SetShutterDrive: requested hold voltage is out of range (1,nan,0).\n"},
      {"drive huge", [] { return QVIO_SetShutterDrive(0, -1e300, 20); }, {}, -1,
       "QVIO_SetShutterDrive: requested hold voltage is out of range (1,"},
      {"drive shutter 2", [] { return QVIO_SetShutterDrive(2, 12.0, 20); }, {}, -1,
       "QVIO_SetShutterDrive: invalid shutter channel 3 request.\n"},
      {"led", [] { return QVIO_SetTransLight(1); }, {"wtls(1)"}, 0, ""},
      {"led intensity", [] { return QVIO_SetTransLightIntensity(4095); }, {"wtli(4095)"}, 0, ""},
      {"led intensity 4096", [] { return QVIO_SetTransLightIntensity(4096); }, {}, -1,
       "QVIO_SetTransLightIntensity: invalid trans light intensity 4096 request.\n"},
      {"led link", [] { return QVIO_LinkTransCamTriggers(); }, {"wreg(54,7)"}, 0, ""},
      {"led unlink", [] { return QVIO_UnlinkTransCamTriggers(); }, {"wreg(54,1)"}, 0, ""},
      {"photodiode triggers on", [] { return QVIO_EnablePhotodiodeTriggers(1); }, {"wpds(1)", "wreg(51,6)"}, 0, ""},
      {"photodiode triggers off", [] { return QVIO_EnablePhotodiodeTriggers(0); }, {"wpds(0)", "wreg(51,1)"}, 0, ""},
      {"photodiode start", [] { return QVIO_iStartPhotodiodeSampling(); }, {"wpds(1)", "wreg(51,1)", "wrb(10,3,1)"}, 0,
       ""},
      {"photodiode stop", [] { return QVIO_iStopPhotodiodeSampling(); }, {"wreg(10,0)", "wreg(51,0)", "wpds(0)"}, 0,
       ""},
      {"photodiode clear", [] { return QVIO_iClearPhotodiode(); }, {"cpd()"}, 0, ""},
      {"dio link", [] { return QVIO_LinkPciDioTriggers(); }, {"wreg(55,128)", "wreg(41,1)", "wreg(42,1)"}, 0, ""},
      {"dio unlink", [] { return QVIO_UnlinkPciDioTriggers(); }, {"wreg(55,0)"}, 0, ""},
  };
  // Each case starts with fresh error output and a fresh mark, since sent() marks again after
  // reading.
  for (const Case& c : cases) {
    CaptureStderr();
    EXPECT_EQ(c.call(), c.result) << c.what;
    std::string err = GetCapturedStderr();
    if (*c.error) {
      // rfind at position 0 checks that the error output starts with the expected text, which lets
      // the -1e300 case give only the start of its line.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.what << ": " << err;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
    EXPECT_EQ(sent(), c.commands) << c.what;
  }
}

TEST_F(Qvio, ShutterDriveClampingIsShownFromLevel2) {
  QVIO_vSetLogLevel(2);
  CaptureStdout();
  (void)QVIO_SetShutterDrive(1, 18.5, 7);  // the clamping message is what the test reads
  (void)QVIO_SetShutterDrive(0, 3.8, 12);  // the clamping message is what the test reads
  // The pulse width falls as the hold voltage rises: 12 V gives 1846, 18.5 V gives -60 and 3.8 V
  // gives 4251. Widths just outside 0 to 4095 are clamped and logged from level 2, while 5366 at 0
  // V and -1674 at 24 V are refused.
  EXPECT_EQ(GetCapturedStdout(),
            "QVIO_SetShutterDrive: requested hold voltage is out of range (2,18.50).\n"
            " setting pwm device width (-60) to minimum value (0).\n"
            "QVIO_SetShutterDrive: requested hold voltage is out of range (1,3.80).\n"
            " setting pwm device width (4251) to maximum value (4095).\n");
}

TEST_F(Qvio, RepliesAreReadIntoValues) {
  struct Case {
    const char* request;  // a qvio request before the reads, "" for none
    int count;
    double value, average;
  };
  // The average is the value over the count, so 1000 over 4 gives 250, and a count of 0 leaves the
  // value itself. A negative value reads as 0, as does an empty value field. A reply without a
  // value gives -1, and an empty or refused reply gives count -1.
  const Case photodiode[] = {
      {"photodiode 0 250.0", 0, 250.0, 250.0},  {"photodiode 4 1000.0", 4, 1000.0, 250.0},
      {"photodiode 4 -10", 4, 0.0, 0.0},        {"reply rpdi ~4", 4, -1.0, -1.0},
      {"reply rpdi ~", -1, -1.0, -1.0},         {"reply rpdi !4,100", -1, -1.0, -1.0},
      {"reply rpdi ~3,,", 3, 0.0, 0.0},
  };
  for (const Case& c : photodiode) {
    sim().ask("qvio.clear");
    sim().ask(std::string("qvio.") + c.request);
    EXPECT_EQ(QVIO_dReadPhotodiodeCount(), c.count) << c.request;
    EXPECT_DOUBLE_EQ(QVIO_dReadPhotodiodeValue(), c.value) << c.request;
    EXPECT_DOUBLE_EQ(QVIO_dReadPhotodiodeAverage(), c.average) << c.request;
  }
  sim().ask("qvio.clear");

  sim().ask("qvio.reg 5 1");
  EXPECT_EQ(QVIO_ReadShutterState(0), 0);
  EXPECT_EQ(QVIO_ReadShutterState(1), 1);
  sim().ask("qvio.reply rss ~1");
  // With rss scripted to ~1, shutter 0 reads 1 and shutter 1 reads 0; a refused rss gives -1.
  EXPECT_EQ(QVIO_ReadShutterState(0), 1);
  EXPECT_EQ(QVIO_ReadShutterState(1), 0);
  sim().ask("qvio.fail rss");
  EXPECT_EQ(QVIO_ReadShutterState(0), -1);

  sim().ask("qvio.reg 3 45");  // identifier 5, code 5
  EXPECT_EQ(QVIO_iReadEyepieceId(), 5);
  // The position is one less than the code 5.
  EXPECT_EQ(QVIO_iReadEyepiecePos(), 4);
  sim().ask("qvio.reg 9 16");
  EXPECT_EQ(QVIO_iReadBit(), 1);
  sim().ask("qvio.fail rreg");
  EXPECT_EQ(QVIO_iReadEyepieceId(), 0);
  EXPECT_EQ(QVIO_iReadEyepiecePos(), -1);
  // A value beyond int range, 4294967295, reads as -1; a refused or empty reply reads as 0.
  EXPECT_EQ(QVIO_iReplyValue("~4294967295"), -1);
  EXPECT_EQ(QVIO_iReplyValue("!DSC"), 0);
  EXPECT_EQ(QVIO_iReplyValue(""), 0);
}

TEST_F(Qvio, RefusalsStopOrCountAsTheFunctionSays) {
  sim().ask("qvio.fail wreg(44,");
  sim().ask("qvio.fail wreg(47,");
  // Unlinking all seven keeps going past refusals: two refusals give -2, and all seven writes are
  // still sent.
  EXPECT_EQ(QVIO_UnlinkSsiTrigger(-1), -2);
  EXPECT_EQ(sent().size(), 7u);
  sim().ask("qvio.clear");
  sim().ask("qvio.fail wrb(3,7");
  // Setting the trigger bits stops at the first refused write, so only two of the four are sent.
  EXPECT_EQ(QVIO_SetCameraTriggerBits(0), -1);
  EXPECT_EQ(sent(), (Strings{"wrb(3,6,0)", "wrb(3,7,0)"}));
  sim().ask("qvio.clear");
  sim().ask("qvio.fail wspwm");
  // The shutter drive stops after its refused pwm write and sends no wsd.
  EXPECT_EQ(QVIO_SetShutterDrive(0, 12.0, 20), -1);
  EXPECT_EQ(sent(), Strings{"wspwm(1,1846)"});
  sim().ask("qvio.clear");
  sim().ask("qvio.fail wrb(9,0,1)");
  // The refused wrb(9,0,1) ends the call, and nothing after it is sent.
  EXPECT_EQ(QVIO_SetPwxLaserActive(3), -1);
  EXPECT_EQ(sent(), (Strings{"wreg(56,1)", "wrb(9,0,1)"}));
  // A refused output bit leaves the line linked as it was.
  sim().ask("qvio.clear");
  sim().ask("qvio.fail wrb(9,1,0)");
  EXPECT_EQ(QVIO_DeactivateTtlChannel(1), -1);
  EXPECT_EQ(sent(), Strings{"wrb(9,1,0)"});
  // A latched power write answers for the latch; the DAC failure is only logged.
  sim().ask("qvio.clear");
  sim().ask("qvio.fail sdac");
  CaptureStderr();
  EXPECT_EQ(QVIO_SetPwxLaserPower(2, 100, 1), 0);
  EXPECT_NE(GetCapturedStderr().find("QVIO_SetPwxLaserPower: Unable to set requested laser power. (err=-1).\n"),
            std::string::npos);
  // Without the latch the DAC write decides the result, so its refusal returns -1.
  EXPECT_EQ(QVIO_SetPwxLaserPower(2, 100, 0), -1);
}

}  // namespace
