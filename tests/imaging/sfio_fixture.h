#pragma once
// The focus-board code against a scripted board and a model Z stage, in-process: the
// board's binary exchanges go to a handler the test writes, every command is recorded, the
// speed check's sleep does nothing, and Z moves land at once on the Z motor record.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/sfio_model.h"
#include "common/usbctl.h"
#include "common/utl.h"
#include "controller/simusb.h"
#include "imaging/sfio.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/ini_root.h"

namespace rktest {

// A trace of 250 words whose windows (with the default settings) read the given levels.
inline std::vector<uint16_t> traceOf(const std::vector<double>& levels) {
  std::vector<uint16_t> words;
  for (double v : levels) words.insert(words.end(), 25, static_cast<uint16_t>(v));
  words.resize(250);
  return words;
}

class SfioTest : public ::testing::Test {
 public:
  // Answers one command: the reply text and the words; the result is the exchange's (the
  // number of words, or negative for a failed transfer).
  using Handler = std::function<int(const std::string& command, std::string& reply, std::vector<uint16_t>& words)>;

 protected:
  void SetUp() override {
    current_ = this;
    savedOps_ = g_UsbDeviceOps;
    g_UsbDeviceOps = {open, close, nullptr, exchange};
    SFIO_vReset();
    g_SfioSleep = [](double) {};
    g_SfioMoveMotorZ = moveZ;
    g_MotorTable.z->position = 0;
    g_MotorTable.x->position = 0;
    writeProcessIni("");
    // The test program shares one root folder: sweep files of an earlier test would answer
    // this test's searches.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(CFG_sGetRootFolder()) / "data" / "sfio", ec);
    handler = modelBoard();
  }
  void TearDown() override {
    SFIO_vReset();
    g_UsbDeviceOps = savedOps_;
    g_SfioSleep = UTL_vSleep;
    g_SfioMoveMotorZ = savedMove_;
    g_MotorTable.z->position = 0;
    current_ = nullptr;
  }

  // The shared board model at the Z motor's position ("~" to the start and stop commands,
  // traces from its built-in table).
  static Handler modelBoard() {
    return [memory = SfioBoardModel::Memory()](const std::string& c, std::string& reply,
                                               std::vector<uint16_t>& words) mutable {
      static const SfioBoardModel model("");
      std::vector<char> text;
      int n = model.transfer(c.c_str(), g_MotorTable.z->position, memory, text, words);
      reply.assign(text.begin(), text.end());
      return n;
    };
  }
  // A board whose every trace reads the given window levels; other commands get "~" (and
  // "GBRV" "!", as from a board that cannot report its speed).
  static Handler steadyBoard(std::vector<double> levels) {
    return [levels](const std::string& c, std::string& reply, std::vector<uint16_t>& words) {
      if (c != "SEND_TRACE\r") {
        reply = c == "GBRV,1\r" ? "!" : "~";
        return 0;
      }
      words = traceOf(levels);
      return static_cast<int>(words.size());
    };
  }

  // Opens the board with the given [Sharpwell Auto Focus] keys ("Type = 1" is added).
  int openBoard(const std::string& keys = "") {
    writeProcessIni("[Sharpwell Auto Focus]\nType = 1\n" + keys);
    return SFIO_iOpen();
  }
  // A point whose error is window 0's level times delta.
  static SfioPoint window0Point(double delta = 1) {
    SfioPoint p;
    p.curve[0] = 1;
    p.delta = delta;
    p.norm = 1;
    p.threshold = 1e9;  // the first two traces always agree
    return p;
  }
  // The commands sent whose text begins with prefix.
  std::vector<std::string> sent(const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const std::string& c : commands)
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }
  int count(const std::string& command) const { return static_cast<int>(sent(command).size()); }

  Handler handler;
  std::vector<std::string> commands;
  std::vector<double> moves;  // motor Z targets in order
  int opens = 0, closes = 0;

 private:
  static void* open(const UsbGuid* guid, int index) {
    ++current_->opens;
    return *guid == USBCTL_GUID_SFIO && index == 0 ? current_ : nullptr;
  }
  static void close(void*) { ++current_->closes; }
  static OpStatus exchange(void*, const char* command, std::vector<char>& text, std::vector<uint16_t>& words) {
    current_->commands.push_back(command);
    std::string reply;
    int n = current_->handler(command, reply, words);
    text.assign(reply.begin(), reply.end());
    text.push_back('\0');
    return {n};
  }
  static OpStatus moveZ(double z) {
    current_->moves.push_back(z);
    g_MotorTable.z->position = z;
    return {0};
  }

  static inline SfioTest* current_ = nullptr;
  UsbDeviceOps savedOps_{};
  OpStatus (*savedMove_)(double) = g_SfioMoveMotorZ;
};

}  // namespace rktest
