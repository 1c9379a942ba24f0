#pragma once
// The QVIO USB IO board: 64 registers of 32 bits behind one USB bulk pipe pair. Each OUT
// transfer is one command ended by CR (blanks around it ignored) and gets one reply: "~",
// followed by the value where the command reads one, or "!" for an unknown command or a
// malformed or out-of-range argument (register 0..63, bit 0..31, SSI line 0..6, shutter
// channel 1..2, values 0..4095).
//
// Registers start at 0. Input bits keep their value when the host writes their register:
// register 3 bits 0..5 (eyepiece wheel code and identifier) and register 9 bits 4 and 12
// (user TTL inputs; bit 4 is the laser module's on state).
//
// Vocabulary: wreg(r,v), rreg(r), wrb(r,b,v), rrb(r,b), ssi(l,m) (writes register 43+l),
// rss() ("~s0,s1" from bit 0 of registers 4 and 5), wtls(v), wtli(v), rtls() (the last
// wtli value), sdac(v,c), wspwm(c,w), wsd(c,n), sysinf,1 (the firmware text).
//
// Photodiode: wpds(0|1) switches sampling; wpdf(N) while sampling runs adds N x 0.12
// samples of 1000.0 each (960 for 8000); cpd() clears count and total; rpdi() answers
// "~count,total". Nothing else counts, so a cleared accumulator stays at 0.
//
// Event sequencer: res(-1) clears the program; stb, wecc, wewr, wetl and weht each add a
// step to it; res(0) and eei(1) start it, stop() and eei(0) stop it. Nothing is played back.
//
// Kind "qvio" (interface {10E0AD08-7F56-4ED1-B9E7-3749879FECE5}, reader 512). Options,
// besides the USB ones:
//   firmware=TEXT         what "sysinf,1" answers after its "~" (escaped, see sim_text.h)
// Requests besides the USB ones (sim_usb_device.h):
//   reg R                 one line: the register's value
//   reg R V               sets the register, input bits too
//   photodiode COUNT TOTAL  what "rpdi()" answers
//   reply PREFIX TEXT     commands beginning with PREFIX (escaped, any case) still act but
//                         are answered TEXT (escaped), e.g. "~12\r\n" or "\r\n"
//   binary N              the next reply is "~{N}" and N 16-bit words (0, 1, 2...)
//   clear                 forgets these faults too
// "state" adds the LED, DAC, shutter drive and photodiode values, whether sampling runs, the
// sequencer's step count and whether it runs, and r<n>=<value> for every nonzero register.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_usb_device.h"

class SimQvio : public SimUsbDevice {
 public:
  static constexpr int kRegisters = 64;

  explicit SimQvio(std::string name);

  bool configure(const std::string& key, const std::string& value, std::string& error) override;
  bool control(const std::string& verb, const std::string& args, SimReply& reply) override;
  std::string state() const override;

  // The text reply to one command (the bytes of one OUT transfer).
  std::string answer(const std::string& command);
  uint32_t reg(int r) const { return regs_[static_cast<size_t>(r)]; }

 protected:
  void onCommand(const std::string& command) override;

 private:
  // One command: its word and integer arguments.
  struct Call {
    std::string word;
    std::vector<int64_t> args;
  };
  // A word of the vocabulary: how it is written, how many arguments it takes, and what it
  // does (an empty answer refuses it).
  struct Word {
    const char* name;
    bool parenthesised;  // "word(a,b)"; otherwise "word,a"
    int argc;
    std::string (SimQvio::*run)(const Call&);
  };
  static const Word kWords[];

  struct ReplyRule {
    std::string prefix;
    std::string text;
  };

  // Host writes leave the input bits as they are.
  void writeRegister(int r, uint32_t value);

  std::string doWriteRegister(const Call& c);
  std::string doReadRegister(const Call& c);
  std::string doWriteBit(const Call& c);
  std::string doReadBit(const Call& c);
  std::string doSsi(const Call& c);
  std::string doShutterStates(const Call& c);
  std::string doTransLightSwitch(const Call& c);
  std::string doTransLightIntensity(const Call& c);
  std::string doTransLightState(const Call& c);
  std::string doDac(const Call& c);
  std::string doShutterPwm(const Call& c);
  std::string doShutterDuration(const Call& c);
  std::string doSystemInfo(const Call& c);
  std::string doPhotodiodeRead(const Call& c);
  std::string doPhotodiodeSampling(const Call& c);
  std::string doPhotodiodeFrequency(const Call& c);
  std::string doPhotodiodeClear(const Call& c);
  std::string doSequenceReset(const Call& c);
  std::string doSequenceStep(const Call& c);
  std::string doSequenceEnable(const Call& c);
  std::string doSequenceStop(const Call& c);

  std::array<uint32_t, kRegisters> regs_{};
  int transLight_ = 0;
  int transIntensity_ = 0;
  int dac_ = 0;
  int dacChannel_ = 0;
  std::array<int, 2> shutterPwm_{};
  std::array<int, 2> shutterDuration_{};
  long photodiodeCount_ = 0;
  double photodiodeTotal_ = 0;
  bool sampling_ = false;
  long programSteps_ = 0;
  bool sequenceRunning_ = false;
  std::string firmware_ = "QVIO USB IO board 1.0";
  std::vector<ReplyRule> replyRules_;
  int binaryNext_ = -1;  // words of the next reply; -1 none
};
