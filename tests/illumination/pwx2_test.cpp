// The laser module driver in this process against qvsim's laser module: open and close, the
// channel and its shutters, emission with its wait, the interlock, triggers, refusals,
// operations without a module and raw commands.
#include "illumination/pwx2.h"

#include <functional>
#include <string>
#include <vector>

#include "tests/illumination/pwx2_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// A substring check for output that holds more than the line under test.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Pwx2 : public rktest::Pwx2ModuleTest {
 protected:
  // The open's sysinf and wt commands are marked away, so a test's first sent() starts after them.
  // A failed open is a fatal failure.
  void open() {
    ASSERT_EQ(captured(PWX2_Open), 0);
    mark();
  }
};

TEST_F(Pwx2, OpenAndCloseSwitchTriggersAndTheSuppliesThatWereUsed) {
  EXPECT_EQ(captured(PWX2_Open), 0);
  // Opening asks for the system information, then sends wt,240 to configure the triggers.
  EXPECT_EQ(sent(), (Strings{"sysinf,1", "wt,240"}));
  EXPECT_TRUE(has(out, " - PWX system information: ~PWX X4 laser module 2.0\n")) << out;
  EXPECT_EQ(PWX2_iIsOpen(), 1);
  // Switching a supply on prints a confirmation naming the channel.
  EXPECT_EQ(captured([] { return PWX2_SetLaserPowerSupply(3, 1); }), 0);
  EXPECT_TRUE(has(out, " - Laser controller on channel 3 is now on.\n")) << out;
  EXPECT_EQ(captured(PWX2_iClose), 0);
  // Closing closes the shutters, switches off the supply turned on while open (here channel 3) and
  // clears the trigger enable with wte,0.
  EXPECT_EQ(sent(), (Strings{"wlps,3,1", "wss,0", "wlps,3,0", "wte,0"}));
  EXPECT_EQ(PWX2_iIsOpen(), 0);
  // Switched off, the supply is not switched off again by the next close.
  open();
  EXPECT_EQ(PWX2_iClose(), 0);
  EXPECT_EQ(sent(), (Strings{"wss,0", "wte,0"}));
  EXPECT_EQ(PWX2_iClose(), 0);  // closed already: nothing
  EXPECT_EQ(sent(), Strings{});
}

TEST_F(Pwx2, ACloseWhoseShuttersFailSwitchesNothingOffButReleasesTheModule) {
  open();
  EXPECT_EQ(PWX2_SetLaserPowerSupply(1, 1), 0);
  // With wss refused, the close stops after that command and the supply on channel 1 stays on.
  // Even so, the close returns 0 and the module is no longer open.
  sim().ask("pwx2.fail wss");
  EXPECT_EQ(captured(PWX2_iClose), 0);
  EXPECT_EQ(sent(), (Strings{"wlps,1,1", "wss,0"}));
  EXPECT_TRUE(has(err, "PWX2_CloseShutter: unable to close laser -1 shutter.\n")) << err;
  EXPECT_EQ(PWX2_iIsOpen(), 0);
}

// The value of key in the module's state line.
std::string stateField(rktest::QvsimProcess& sim, const std::string& key) {
  // at(0) throws if the state request returns no line.
  const std::string state = sim.ask("pwx2.state").at(0);
  const size_t at = state.find(" " + key + "=");
  if (at == std::string::npos) return "";
  // from skips the space, the key and the '='. For key emission in "... emission=1,0,0,0
  // supply=..." the value returned is 1,0,0,0, and a value at the end of the line runs to its end.
  const size_t from = at + key.size() + 2;
  return state.substr(from, state.find(' ', from) - from);
}

// A module that stops answering costs one time-out: every later exchange fails at once, and
// a close it cannot take stays owed, handle kept, until the module answers again. The light
// is then switched off there: shutters closed, emission and supplies off.
TEST_F(Pwx2, ASilentModuleOwesItsCloseUntilItAnswersAgain) {
  // Supply, channel, emission and shutter are all set before the module falls silent, so there is
  // light left to switch off.
  open();
  ASSERT_EQ(PWX2_SetLaserPowerSupply(1, 1), 0);
  ASSERT_EQ(PWX2_SetActiveChannel(1), 0);
  ASSERT_EQ(PWX2_EnableEmission(1, 1), 0);
  ASSERT_EQ(PWX2_OpenShutter(), 0);
  sim().ask("pwx2.silence");
  // The first exchange after silence fails with a negative code.
  EXPECT_LT(captured([] { return PWX2_CheckInterlockStatus(1); }), 0);
  // From then on, the driver waits for the module to return.
  EXPECT_EQ(PWX2_iAwaitsReturn(), 1);
  mark();
  EXPECT_LT(captured(PWX2_CloseShutter), 0);
  EXPECT_EQ(sent(), Strings{}) << "a silent module is not waited for again";
  // Still silent: nothing answers the brief ask of the chore.
  EXPECT_EQ(PWX2_iRetryReturn(), -1);

  // It answers again before anything closed it: back to a known state, and usable.
  sim().ask("pwx2.answer");
  mark();
  // RetryReturn reports 1 when the module comes back while still open. It closes the shutters and
  // switches channel 1's emission off.
  EXPECT_EQ(captured(PWX2_iRetryReturn), 1);
  EXPECT_EQ(sent(), (Strings{"wss,0", "wlee,1,0"}));
  EXPECT_EQ(stateField(sim(), "shutters"), "0");
  EXPECT_EQ(stateField(sim(), "emission"), "0,0,0,0");
  // Back in a known state, the module counts as open and no return is awaited.
  EXPECT_EQ(PWX2_iIsOpen(), 1);
  EXPECT_EQ(PWX2_iAwaitsReturn(), 0);

  // Silent at its close: the close is owed and the handle kept.
  ASSERT_EQ(PWX2_EnableEmission(1, 1), 0);
  ASSERT_EQ(PWX2_OpenShutter(), 0);
  sim().ask("pwx2.silence");
  // The close returns -1 and the module no longer counts as open, but the close stays pending. A
  // retry on the still silent module gives -1.
  EXPECT_EQ(captured(PWX2_iClose), -1);
  EXPECT_TRUE(has(err, "PWX2_iClose: the laser module does not answer; it is closed as soon as it answers again.\n"))
      << err;
  EXPECT_EQ(PWX2_iIsOpen(), 0);
  EXPECT_EQ(PWX2_iClosePending(), 1);
  EXPECT_EQ(PWX2_iRetryReturn(), -1);
  EXPECT_EQ(captured(PWX2_iClose), -1);  // the shut-down asks once more
  // Shutters 1 and emission 1,0,0,0 show that neither failed close reached the module.
  EXPECT_EQ(stateField(sim(), "shutters"), "1");
  EXPECT_EQ(stateField(sim(), "emission"), "1,0,0,0");
  sim().ask("pwx2.answer");
  mark();
  // A return that completes an owed close reports 2 and sends the whole close: shutters, emission,
  // the supply on channel 1, then the triggers.
  EXPECT_EQ(captured(PWX2_iRetryReturn), 2);
  EXPECT_EQ(sent(), (Strings{"wss,0", "wlee,1,0", "wlps,1,0", "wte,0"}));
  EXPECT_EQ(stateField(sim(), "shutters"), "0");
  EXPECT_EQ(stateField(sim(), "emission"), "0,0,0,0");
  EXPECT_EQ(stateField(sim(), "supply"), "0,0,0,0");
  EXPECT_EQ(PWX2_iClosePending(), 0);
  // With the owed close done, the module opens again normally.
  EXPECT_EQ(captured(PWX2_Open), 0);
}

TEST_F(Pwx2, OpenRefusals) {
  open();
  // A second open is refused while the first is still open.
  EXPECT_EQ(captured(PWX2_Open), -1);
  EXPECT_EQ(err, "PWX2_Open: an interface to the hardware has already been opened.\n");
  EXPECT_EQ(PWX2_iClose(), 0);
  PWX2_vSetAvailable(0);
  EXPECT_EQ(captured(PWX2_Open), -1);
  EXPECT_EQ(err, "PWX2_Open: the PWX2 hardware is not available for this system.\n");
  // Availability is restored first, so the lost device, not the availability check, produces the
  // next error.
  PWX2_vSetAvailable(1);
  sim().ask("pwx2.lose");
  EXPECT_EQ(captured(PWX2_Open), -1);
  EXPECT_TRUE(has(err, "PWX2_Open: Unable to open a connection to the device.\n")) << err;
  EXPECT_EQ(PWX2_iIsOpen(), 0);
}

// A module left open after a failed set-up could never be opened again.
TEST_F(Pwx2, AModuleThatRefusesItsTriggersIsReleasedAndOpensLater) {
  sim().ask("pwx2.fail wt");
  // The refused wt fails the open, yet the module is not left open, so a later open is allowed.
  EXPECT_EQ(captured(PWX2_Open), -1);
  EXPECT_TRUE(has(err, "PWX2_ConfigInputTriggers: command error received attempting to configure triggers (!).\n"))
      << err;
  EXPECT_EQ(PWX2_iIsOpen(), 0);
  sim().ask("pwx2.clear");
  EXPECT_EQ(captured(PWX2_Open), 0);
  // Both attempts show since useIni's mark, each as sysinf,1 then wt,240.
  EXPECT_EQ(sent(), (Strings{"sysinf,1", "wt,240", "sysinf,1", "wt,240"}));
}

TEST_F(Pwx2, WithoutAModuleEveryOperationSaysSoAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  // Each of these 13 operations must return -1 and print its own name with the not-opened message.
  const Case cases[] = {
      {"PWX2_OpenShutter", PWX2_OpenShutter},
      {"PWX2_CameraTrigger", [] { return PWX2_CameraTrigger(1); }},
      {"PWX2_ConfigInputTriggers", [] { return PWX2_ConfigInputTriggers(1); }},
      {"PWX2_SetActiveChannel", [] { return PWX2_SetActiveChannel(1); }},
      {"PWX2_EnableShutter", [] { return PWX2_EnableShutter(1, 1, 0); }},
      {"PWX2_Open2ndShutter", [] { return PWX2_Open2ndShutter(2, 0); }},
      {"PWX2_Close2ndShutter", PWX2_Close2ndShutter},
      {"PWX2_EnableEmission", [] { return PWX2_EnableEmission(1, 1); }},
      {"PWX2_iSetLaserPower", [] { return PWX2_iSetLaserPower(1, 5); }},
      {"PWX2_SetLaserPowerSupply", [] { return PWX2_SetLaserPowerSupply(1, 1); }},
      {"PWX2_CheckInterlockStatus", [] { return PWX2_CheckInterlockStatus(1); }},
      {"PWX2_ClearInterlockStatus", PWX2_ClearInterlockStatus},
      {"PWX2_SendControlCommand", [] { return PWX2_SendControlCommand("rls,1"); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captured(c.call), -1) << c.name;
    EXPECT_EQ(err, std::string(c.name) + ": an interface to the hardware has not been opened.\n");
  }
  // Closing the shutter is the exception: it returns 0 and prints nothing. The status read gives
  // -1 and the powered check gives 0.
  EXPECT_EQ(captured(PWX2_CloseShutter), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(PWX2_iReadLaserStatus(1), -1);
  EXPECT_EQ(PWX2_iIsLaserPowered(1), 0);
  EXPECT_EQ(sent(), Strings{});
}

TEST_F(Pwx2, TheSelectedChannelAndItsShutters) {
  open();
  struct Step {
    std::function<int()> call;
    int result;
    Strings commands;
  };
  // The table bears out one bit per channel, 1 << (channel - 1): channel 2 is 2, 3 is 4 and 4 is
  // 8. Open2ndShutter enables both bits, 2 + 4 = 6, and opens only the second (4) or, with 1, both
  // (6). With a last argument of 1, EnableShutter reads rse first: 2 + 8 = 10, and dropping the
  // selected channel's 2 leaves 8. With 0, it writes without reading.
  const Step steps[] = {
      {[] { return PWX2_SetActiveChannel(2); }, 0, {"wse,2"}},
      {PWX2_OpenShutter, 0, {"wss,2"}},
      {[] { return PWX2_Open2ndShutter(3, 0); }, 0, {"wse,6", "wss,4"}},
      {[] { return PWX2_Open2ndShutter(3, 1); }, 0, {"wse,6", "wss,6"}},
      {[] { return PWX2_Open2ndShutter(2, 0); }, -1, {}},  // the selected one
      {[] { return PWX2_Open2ndShutter(5, 0); }, -1, {}},
      {PWX2_Close2ndShutter, 0, {"wse,2"}},
      {PWX2_CloseShutter, 0, {"wss,0"}},
      {[] { return PWX2_EnableShutter(4, 1, 1); }, 0, {"rse", "wse,10"}},
      {[] { return PWX2_EnableShutter(-1, 0, 1); }, 0, {"rse", "wse,8"}},
      {[] { return PWX2_SetActiveChannel(5); }, -1, {}},
      {[] { return PWX2_SetActiveChannel(-1); }, -1, {}},
      {[] { return PWX2_SetActiveChannel(0); }, 0, {"wse,0"}},
      {PWX2_OpenShutter, -1, {}},  // none selected
      {[] { return PWX2_EnableShutter(-1, 1, 0); }, -1, {}},
      {[] { return PWX2_EnableShutter(-1, 0, 0); }, 0, {"wse,0"}},
  };
  // i numbers the steps in failure messages.
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(captured(s.call), s.result) << "step " << i << ": " << err;
    EXPECT_EQ(sent(), s.commands) << "step " << i;
    ++i;
  }
}

TEST_F(Pwx2, EmissionIsAwaitedUntilTheModuleReportsIt) {
  open();
  // The module's delay on real time: a few status reads, 0.25 s apart.
  sim().ask("pwx2.delay 0.3");
  PWX2_vSetSleep(nullptr);
  // Emission is switched off before the mark, so the list below starts with the supply.
  EXPECT_EQ(PWX2_EnableEmission(1, 0), 0);
  mark();
  EXPECT_EQ(PWX2_SetLaserPowerSupply(1, 1), 0);
  EXPECT_EQ(captured([] { return PWX2_EnableEmission(1, 1); }), 0) << err;
  Strings got = sent();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], "wlps,1,1");
  EXPECT_EQ(got[1], "wlee,1,1");
  // Every command after the enable is a status read of channel 1, repeated until the module
  // reports emission.
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], "rls,1");
  // 32 is the enable pair plus at most 30 status reads, the limit that the next test reaches.
  EXPECT_LE(got.size(), 32u);
  EXPECT_EQ(PWX2_iIsLaserPowered(1), 1);
  EXPECT_EQ(PWX2_EnableEmission(1, 0), 0);
  EXPECT_EQ(PWX2_iIsLaserPowered(1), 0);
}

TEST_F(Pwx2, EmissionThatNeverComesOnIsSwitchedOffAfterThirtyReads) {
  open();
  // Channel 2's emission is made never to come on.
  sim().ask("pwx2.emission 2 never");
  EXPECT_EQ(PWX2_SetLaserPowerSupply(2, 1), 0);
  mark();
  EXPECT_EQ(captured([] { return PWX2_EnableEmission(2, 1); }), -1);
  Strings expected{"wlee,2,1"};
  for (int i = 0; i < 30; ++i) expected.push_back("rls,2");
  expected.push_back("wlee,2,0");
  EXPECT_EQ(sent(), expected);
  // 30 reads 0.25 s apart give 7.5 s, all taken on the scripted clock.
  EXPECT_DOUBLE_EQ(s_slept, 7.5);
}

TEST_F(Pwx2, EmissionOnAChannelWithoutSupplyOrRefused) {
  open();
  EXPECT_EQ(PWX2_SetLaserPowerSupply(3, 0), 0);
  mark();
  EXPECT_EQ(captured([] { return PWX2_EnableEmission(3, 1); }), -1);
  // With the supply off, one status read ends the wait: emission is switched off again and the
  // error shows (3,0).
  EXPECT_EQ(sent(), (Strings{"wlee,3,1", "rls,3", "wlee,3,0"}));
  EXPECT_TRUE(has(err, "PWX2_EnableEmission: requested channel is currently not powered (3,0).\n")) << err;
  sim().ask("pwx2.fail wlee");
  EXPECT_EQ(captured([] { return PWX2_EnableEmission(1, 1); }), -1);
  // A refused enable prints the command sent and the module's reply under the message.
  EXPECT_EQ(err,
            "PWX2_EnableEmission: improper acknowledge attempting to set new emission control (!).\n"
            " - cmd: wlee,1,1\n - err: !\n");
  // Channel 0 is rejected as invalid.
  EXPECT_EQ(captured([] { return PWX2_EnableEmission(0, 1); }), -1);
  EXPECT_EQ(err, "PWX2_EnableEmission: requested channel is invalid (0,4).\n");
}

// A status that cannot be read is no emission: its bits would have read as on (-1).
TEST_F(Pwx2, AStatusThatCannotBeReadEndsTheWait) {
  open();
  EXPECT_EQ(PWX2_SetLaserPowerSupply(1, 1), 0);
  sim().ask("pwx2.fail rls");
  mark();
  EXPECT_EQ(captured([] { return PWX2_EnableEmission(1, 1); }), -1);
  // The failed read ends the wait after one rls, and emission is switched off again.
  EXPECT_EQ(sent(), (Strings{"wlee,1,1", "rls,1", "wlee,1,0"}));
  // Status reads fail with distinct codes: -4 for a refused read, -2 for channel 5 and -3 once the
  // module is lost.
  EXPECT_EQ(PWX2_iReadLaserStatus(1), -4);
  EXPECT_EQ(PWX2_iReadLaserStatus(5), -2);
  sim().ask("pwx2.lose");
  EXPECT_EQ(PWX2_iReadLaserStatus(1), -3);
}

TEST_F(Pwx2, TheInterlock) {
  open();
  // A closed interlock reads 0 and an open one reads 1, each with one ris.
  EXPECT_EQ(PWX2_CheckInterlockStatus(1), 0);
  sim().ask("pwx2.interlock open");
  EXPECT_EQ(PWX2_CheckInterlockStatus(1), 1);
  EXPECT_EQ(sent(), (Strings{"ris", "ris"}));
  // A latched event is cleared and, with recheck, read once more.
  sim().ask("pwx2.interlock ready");
  sim().ask("pwx2.latch");
  EXPECT_EQ(PWX2_CheckInterlockStatus(1), 0);
  EXPECT_EQ(sent(), (Strings{"ris", "cis", "ris"}));
  sim().ask("pwx2.latch");
  // Without recheck, the latched event is cleared but not read again, and 1 is returned.
  EXPECT_EQ(PWX2_CheckInterlockStatus(0), 1);
  EXPECT_EQ(sent(), (Strings{"ris", "cis"}));
  sim().ask("pwx2.fail ris");
  EXPECT_EQ(captured([] { return PWX2_CheckInterlockStatus(1); }), -1);
  EXPECT_EQ(err, "PWX2_CheckInterlockStatus: invalid current status response.\n");
  sim().ask("pwx2.lose");
  // A lost module gives a negative code and a different message from the refused read's.
  EXPECT_LT(captured([] { return PWX2_CheckInterlockStatus(1); }), 0);
  EXPECT_TRUE(has(err, "PWX2_CheckInterlockStatus: error during current interlock status retrieval.\n")) << err;
}

TEST_F(Pwx2, CameraTriggerMaskAndItsFlag) {
  open();
  // 16 is refused and 15 accepted. Setting the mask sends nothing, since the command list below
  // holds only the two wte writes.
  EXPECT_EQ(captured([] { return PWX2_SetTriggerMask(16); }), -1);
  EXPECT_EQ(err, "PWX2_SetTriggerMask: requested trigger mask is invalid (16,4).\n");
  ASSERT_EQ(PWX2_SetTriggerMask(15), 0);
  // Taking the flag once first drops any flag left by earlier calls.
  PWX2_iTakeInterlockFlag();
  EXPECT_EQ(PWX2_CameraTrigger(1), 0);
  // Enabling the trigger sends the stored mask as wte,15 and raises the flag, which the first take
  // returns and clears.
  EXPECT_EQ(PWX2_iTakeInterlockFlag(), 1);
  EXPECT_EQ(PWX2_iTakeInterlockFlag(), 0);
  // Disabling sends wte,0 and raises no flag.
  EXPECT_EQ(PWX2_CameraTrigger(0), 0);
  EXPECT_EQ(PWX2_iTakeInterlockFlag(), 0);
  EXPECT_EQ(sent(), (Strings{"wte,15", "wte,0"}));
  // The test ends with the mask at 1.
  ASSERT_EQ(PWX2_SetTriggerMask(1), 0);
}

TEST_F(Pwx2, RefusedCommandsNameTheirReply) {
  open();
  // Channel 1 is selected first, so the shutter calls get as far as sending their commands.
  EXPECT_EQ(PWX2_SetActiveChannel(1), 0);
  struct Case {
    const char* prefix;
    std::function<int()> call;
    const char* message;
  };
  const Case cases[] = {
      {"wlep", [] { return PWX2_iSetLaserPower(1, 12.5); },
       "PWX2_iSetLaserPower: improper acknowledge attempting to set new power level (!).\n"},
      {"wlps", [] { return PWX2_SetLaserPowerSupply(2, 1); },
       "PWX2_SetLaserPowerSupply: unable to turn on laser 2 power supply!\n"},
      {"wte", [] { return PWX2_CameraTrigger(1); }, "PWX2_CameraTrigger: unable to enable camera trigger for channel 1.\n"},
      {"wss", PWX2_OpenShutter, "PWX2_OpenShutter: unable to open laser 1 shutter.\n"},
      {"wse", [] { return PWX2_Open2ndShutter(2, 0); }, "PWX2_Open2ndShutter: unable to enable laser 2 shutter.\n"},
      {"wss", [] { return PWX2_Open2ndShutter(2, 0); }, "PWX2_Open2ndShutter: unable to open laser 2 shutter.\n"},
      {"wse", PWX2_Close2ndShutter, "PWX2_Close2ndShutter: unable to disable laser alternate shutter.\n"},
      {"wse", [] { return PWX2_EnableShutter(1, 1, 0); },
       "PWX2_EnableShutter: improper acknowledge attempting to set new shutter control (!).\n"},
      {"cis", PWX2_ClearInterlockStatus,
       "PWX2_ClearInterlockStatus: improper acknowledge attempting to clear interlocks (!).\n"},
  };
  for (const Case& c : cases) {
    // Each refusal is injected by command prefix and cleared afterwards, so only the named command
    // fails. Open2ndShutter is tried twice, to reach first its wse and then its wss.
    sim().ask(std::string("pwx2.fail ") + c.prefix);
    EXPECT_EQ(captured(c.call), -1) << c.message;
    EXPECT_EQ(err, c.message);
    sim().ask("pwx2.clear");
  }
  // A refused read of the enable mask is logged and the write goes on from 0.
  sim().ask("pwx2.fail rse");
  mark();
  // The refused rse does not stop the call: it returns 0, and channel 3's bit alone gives wse,4.
  EXPECT_EQ(captured([] { return PWX2_EnableShutter(3, 1, 1); }), 0);
  EXPECT_EQ(err, "PWX2_EnableShutter: invalid current status response.\n");
  EXPECT_EQ(sent(), (Strings{"rse", "wse,4"}));
}

TEST_F(Pwx2, RawCommandsAreCutAndTheirAnswerLogged) {
  open();
  // The module's reply to a raw command is printed on stdout.
  EXPECT_EQ(captured([] { return PWX2_SendControlCommand("ris"); }), 0);
  EXPECT_EQ(out, "~8\n");
  std::string longText(300, 'x');
  EXPECT_EQ(captured([&] { return PWX2_SendControlCommand(longText.c_str()); }), 0);
  EXPECT_EQ(out, "!\n");
  // The 300-character command reaches the module cut to 255 characters, and the module answers it
  // with !.
  EXPECT_EQ(sent(), (Strings{"ris", std::string(255, 'x')}));
  sim().ask("pwx2.lose");
  // A lost module makes the transfer fail with a negative code.
  EXPECT_LT(captured([] { return PWX2_SendControlCommand("rls,1"); }), 0);
  EXPECT_TRUE(has(err, "PWX2_SendControlCommand: unable to transfer command to controller.\n")) << err;
}

TEST_F(Pwx2, TheEchoShowsEveryExchange) {
  open();
  // The first toggle turns the echo on and the second turns it off. The sent line is echoed with
  // its CR LF ending.
  PWX2_vToggleDebug();
  captured([] { return PWX2_CheckInterlockStatus(1); });
  PWX2_vToggleDebug();
  EXPECT_TRUE(has(out, "USB XMIT: ris\r\n")) << out;
  EXPECT_TRUE(has(out, "USB RECV: ~8\n")) << out;
  captured([] { return PWX2_CheckInterlockStatus(1); });
  // With the echo off, the same call prints nothing.
  EXPECT_EQ(out, "");
}

}  // namespace
