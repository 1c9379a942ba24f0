#include "controller/simusb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/ini_root.h"
#include "tests/support/temp_dir.h"

namespace {

// The focus board reached as the imaging code reaches it: through the process-wide device
// operations switched to simulation.
class SimUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    rktest::processRoot();  // no sweep file there
    SIMUSB_vReset();
    SIMUSB_vSelectSimulation();
    board = g_UsbDeviceOps.open(&USBCTL_GUID_SFIO, 0);
    ASSERT_NE(board, nullptr);
  }
  void TearDown() override { SIMUSB_vReset(); }

  // One binary exchange: the reply text as the caller sees it (up to the first NUL), the
  // raw reply bytes and the result.
  int exchange(const char* command) {
    text.clear();
    words.clear();
    return g_UsbDeviceOps.sendBinaryCommand(board, command, text, words).code;
  }
  std::string raw() const { return std::string(text.begin(), text.end()); }

  void* board = nullptr;
  std::vector<char> text;
  std::vector<uint16_t> words;
};

TEST_F(SimUsb, AnswersTheBoardCommands) {
  struct Case {
    const char* command;
    std::string reply;
  };
  const Case cases[] = {
      {"SYSINF,1\r", std::string("~3.141\0", 7)},
      {"get_adc1", std::string("0\n\0~", 4)},
      {"GET_ADC1", std::string("1\n\0~", 4)},
      {"get_adc1", std::string("2\n\0~", 4)},
      {"sbv,1,250", "~"},
      {"gbv", "~250"},
      {"sbv", "~"},  // too short to carry a value: the value stays
      {"gbv", "~250"},
      {"BME,1", "~"},
      {"afc", "~"},
      {"af,3", "~"},
      {"AFI", "~"},
      {"gbrv", "!"},
      {"", "!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(c.command), 0) << c.command;
    EXPECT_EQ(raw(), c.reply) << c.command;
  }
}

TEST_F(SimUsb, SendTraceAtZeroUsesTheBuiltInTable) {
  ASSERT_EQ(exchange("send_trace"), 250);
  const double atZero[] = {10993.7, 5807.14, 1460.57, 792.571, 2387.71, 1523.14, 2064.14, 1993.29, 12507.9, 6577.57};
  for (int w = 0; w < 10; ++w)
    for (int k = 0; k < 25; ++k) ASSERT_EQ(words[w * 25 + k], static_cast<uint16_t>(atZero[w])) << w << "," << k;
  EXPECT_TRUE(text.empty());
}

TEST_F(SimUsb, TheTextExchangeAndUnknownHandlesAnswerOne) {
  char reply[16] = "";
  EXPECT_EQ(g_UsbDeviceOps.sendCommand(board, "sysinf", reply, 15, 0).code, 1);
  UsbGuid neverOpened = USBCTL_GUID_QVIO;
  EXPECT_EQ(g_UsbDeviceOps.sendBinaryCommand(&neverOpened, "sysinf", text, words).code, 1);
  EXPECT_EQ(g_UsbDeviceOps.sendBinaryCommand(nullptr, "sysinf", text, words).code, 1);
  EXPECT_EQ(g_UsbDeviceOps.open(&USBCTL_GUID_QVIO, 0), nullptr);
  void* laser = g_UsbDeviceOps.open(&USBCTL_GUID_PWX2, 0);
  ASSERT_NE(laser, nullptr);
  EXPECT_EQ(g_UsbDeviceOps.sendBinaryCommand(laser, "wss,1\r", text, words).code, 1);
  EXPECT_TRUE(text.empty());
}

TEST_F(SimUsb, TheRegistryIsKeyedByTheGuidsValue) {
  EXPECT_EQ(exchange("sbv,1,77"), 0);
  g_UsbDeviceOps.close(board);  // closing changes nothing
  {
    UsbGuid copy = USBCTL_GUID_SFIO;  // another address, the same interface
    void* again = g_UsbDeviceOps.open(&copy, 0);
    ASSERT_NE(again, nullptr);
    board = again;
  }
  // The value outlives the reopen; the handle outlives the caller's GUID.
  EXPECT_EQ(exchange("gbv"), 0);
  EXPECT_EQ(raw(), "~77");
}

// Sweep rows from <root>/data/sfio/sweep10x.csv: ascending Z, 11 fields a row.
class SimSfioSweep : public ::testing::Test {
 protected:
  rktest::TempDir dir;
  std::string write(const std::string& csv) { return dir.write("sweep10x.csv", csv); }
};

TEST_F(SimSfioSweep, LoadsRowsOfElevenFieldsAndInterpolates) {
  std::string path = write(
      "# comment line: one field\n"
      "-1,100,200,300,400,500,600,700,800,900,1000\n"
      "\"0\",110,210,310,410,510,610,710,810,910,1010\r\n"  // a quoted field and a CR
      "0.5,1,2,3,4,5,6,7,8,9\n"                               // ten fields: skipped
      "0.7,1,2,3,4,5,6,7,8,9,1\\q\n"                          // a broken escape: skipped
      "1,120,x,320,420,520,620,720,820,920,1020\n");            // not a number: 0
  double z = 0.5;
  SimSFIO board(path, [&] { return z; });
  ASSERT_EQ(board.rows().size(), 3u);
  EXPECT_DOUBLE_EQ(board.interpolateSweep(0.5)[0], 115);
  EXPECT_DOUBLE_EQ(board.interpolateSweep(0.5)[1], 105);  // towards the 0 of "x"
  EXPECT_DOUBLE_EQ(board.interpolateSweep(-2)[0], 90);    // before the first row
  EXPECT_DOUBLE_EQ(board.interpolateSweep(3)[0], 140);    // beyond the last row

  std::vector<char> text;
  std::vector<uint16_t> words;
  ASSERT_EQ(board.transfer("send_trace", text, words), 250);
  EXPECT_EQ(words[0], 115);
  EXPECT_EQ(words[25 * 9 + 24], 1015);
}

TEST_F(SimSfioSweep, ASingleRowOrNoFileFallsBackToTheBuiltInTable) {
  SimSFIO oneRow(write("0,1,2,3,4,5,6,7,8,9,10\n"));
  EXPECT_TRUE(oneRow.rows().empty());
  SimSFIO none((dir.path() / "missing.csv").string());
  EXPECT_DOUBLE_EQ(none.interpolateSweep(0)[0], 10993.7);
}

TEST(SimSfioBuiltIn, ExtendsTheEndSegmentsAndPeaksWhereGiven) {
  const auto& table = SimSFIO::builtInSweep();
  ASSERT_EQ(table.size(), 2001u);
  SimSFIO board("/nonexistent");
  // +25 lies on the line through Z = 20 and 19.98.
  double slope = (table[1][1] - table[0][1]) / (table[1][0] - table[0][0]);
  EXPECT_NEAR(board.interpolateSweep(25)[0], table[0][1] + slope * 5, 1e-6);
  EXPECT_DOUBLE_EQ(board.interpolateSweep(-20)[8], 503);

  const double peaks[][2] = {{1, 0.16}, {9, -0.62}, {8, 3.28}, {2, -2.74}, {7, -9.40}};
  for (const auto& [window, z] : peaks) {
    size_t best = 0;
    for (size_t k = 0; k < table.size(); ++k)
      if (table[k][static_cast<int>(window)] > table[best][static_cast<int>(window)]) best = k;
    EXPECT_NEAR(table[best][0], z, 0.5) << "window " << window;
  }
}

TEST(SimSfioTrace, SamplesAreCutToIntegersThen16Bits) {
  rktest::TempDir dir;
  std::string path = dir.write("s.csv",
                               "0,-1.5,70000.9,1e300,0,0,0,0,0,0,0\n"
                               "1,-1.5,70000.9,1e300,0,0,0,0,0,0,0\n");
  SimSFIO board(path, [] { return 0.5; });
  std::vector<char> text;
  std::vector<uint16_t> words;
  ASSERT_EQ(board.transfer("SEND_TRACE", text, words), 250);
  EXPECT_EQ(words[0], 0xFFFF);                        // -1
  EXPECT_EQ(words[25], static_cast<uint16_t>(70000));  // 70000 mod 65536
  EXPECT_EQ(words[50], 0xFFFF);                       // cut to the int range first
}

}  // namespace
