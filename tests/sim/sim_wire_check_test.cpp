// What the simulated devices report to a host that checks everything reaching them (the
// instrument fuzz target): a value a device cannot take (malformed, beyond a register's width
// or the device's range) is reported with the device and the command before it is refused;
// what the device takes, and words it does not know at all, are not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_lcle.h"
#include "sim/sim_pwx2.h"
#include "sim/sim_qvio.h"

namespace {

std::vector<std::string> s_reports;

void report(const std::string& device, const std::string& command, const std::string& why) {
  s_reports.push_back(device + " " + command + ": " + why);
}

struct Case {
  const char* command;
  bool reported;
};

class WireCheck : public ::testing::Test {
 protected:
  void SetUp() override { SimDevice::setWireCheck(report); }
  void TearDown() override { SimDevice::setWireCheck(nullptr); }
  // Each command on its own, as the device's answer takes it.
  template <class Answer>
  void expect(std::initializer_list<Case> cases, Answer answer) {
    for (const Case& c : cases) {
      s_reports.clear();
      answer(std::string(c.command) + "\r");
      EXPECT_EQ(!s_reports.empty(), c.reported) << c.command;
    }
  }
};

TEST_F(WireCheck, TheIoBoardReportsValuesBeyondItsRegisters) {
  SimQvio board("qvio");
  expect({{"wreg(3,4294967295)", false},
          {"wtli(4095)", false},
          {"res(-1)", false},
          {"wreg(64,1)", true},
          {"wreg(1,4294967296)", true},
          {"wreg(1,-2147483649)", true},
          {"wtli(4096)", true},
          {"wrb(1,32,1)", true},
          {"wreg(1,nan)", true},
          {"sdac(1,2.5)", true},
          {"res(2)", true},
          {"hello(1)", false},
          {"wreg(1)", false}},
         [&](const std::string& command) { board.answer(command); });
  s_reports.clear();
  EXPECT_EQ(board.answer("wtli(5000)\r"), "!");
  ASSERT_EQ(s_reports.size(), 1u);
  EXPECT_EQ(s_reports[0].rfind("qvio wtli(5000): ", 0), 0u) << s_reports[0];
}

TEST_F(WireCheck, TheLaserModuleReportsPowersAndChannelsBeyondItsRange) {
  SimPwx2 lasers("pwx2");
  std::string error;
  ASSERT_TRUE(lasers.configure("maxpower", "50", error)) << error;
  expect({{"wlep,1,50.00", false},
          {"wlep,1,0", false},
          {"rls,4", false},
          {"wlep,1,50.01", true},
          {"wlep,1,nan", true},
          {"wlep,1,inf", true},
          {"wlep,1,-1", true},
          {"wlep,5,1", true},
          {"wss,16", true},
          {"hello,1", false}},
         [&](const std::string& command) { lasers.answer(command); });
  EXPECT_EQ(lasers.answer("wlep,2,60\r"), "!");
}

// The light engine's frames arrive as bytes on its port.
class Engine : public SimLcle {
 public:
  Engine() : SimLcle("lcle") {}
  using SimLcle::onBytes;
};

TEST_F(WireCheck, TheLightEngineReportsBytesThatAreNoFrame) {
  Engine engine;
  expect({{"\x4F\x7F\x50", false}, {"\x53\x18\x03\x08\x0F\xF0\x50", false}, {"\x4F\x7F\x51", true}, {"\x99", true}},
         [&](const std::string& bytes) { engine.onBytes(bytes.substr(0, bytes.size() - 1)); });
}

}  // namespace
