// The telegram layer over a pseudo-terminal, through the termios back-end, with a
// simulated camera on the far side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qvcam/pco.edge/cpco_cl_com.h"
#include "qvcam/pco.edge/pco_err.h"
#include "tests/pco/pco_support.h"

namespace {

using pcotest::hex;
using pcotest::hexText;
using Bytes = std::vector<uint8_t>;

// pty is declared first, so it is built before cam and its terminal path is set when cam opens.
class PtyTelegram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cam.Open_Cam_Ext(0), PCO_NOERROR);
    // Traffic from opening the camera is cleared so that each test sees only its own bytes.
    pty.ClearReceived();
  }

  // What the host writes reaches the peer a moment later.
  Bytes receivedAfterSettling() {
    // The peer thread records bytes asynchronously, so the test waits before reading them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pty.Received();
  }

  pcotest::PtyCamera pty;
  CPco_cl_com cam;
};

TEST_F(PtyTelegram, ArmCameraSendsItsTelegramAndAcceptsTheAnswer) {
  // Request 14 0A 05 00 23 is code 0x0A14 and length 5, with checksum 0x14 + 0x0A + 0x05 = 0x23.
  // The scripted answer sets 0x80 in the first byte and the checksum follows as 0xA3.
  pty.camera().Script(hex("94 0A 05 00 A3"));
  EXPECT_EQ(cam.PCO_ArmCamera(), PCO_NOERROR);
  EXPECT_EQ(hexText(pty.Received()), "14 0A 05 00 23");
}

TEST_F(PtyTelegram, ErrorAnswerPassesTheCameraCodeOn) {
  // The first byte 0xD4 is the normal answer's 0x94 plus 0x40. Bytes 20 10 00 80 read
  // little-endian as 0x80001020, and the checksum 0x197 keeps its low byte 0x97.
  pty.camera().Script(hex("D4 0A 09 00 20 10 00 80 97"));
  const uint32_t err = cam.PCO_ArmCamera();
  EXPECT_EQ(err, 0x80001020u);
  char text[200];
  vGetPCOErrorText(err, text, sizeof text);
  EXPECT_STREQ(text, "Firmware error 80001020 at device 'Unknown device': Command/data not supported by this hardware.");
}

TEST_F(PtyTelegram, RequestLongerThanItsBufferIsRefusedUnsent) {
  uint8_t request[5] = {0x11, 0x02, 13, 0, 0};  // says 13 bytes, has 5
  uint8_t answer[13];
  // Refused with PCO_ERR_CHECKSUM; the empty record shows nothing was written.
  EXPECT_EQ(cam.Control_Command(request, sizeof request, answer, sizeof answer), PCO_ERR_CHECKSUM);
  EXPECT_TRUE(receivedAfterSettling().empty());
}

// A faulty answer to PCO_GetROI (request 0x0211, 13 bytes of room) and what it gives; the
// outputs stay as they were, and the next command starts afresh.
struct AnswerCase {
  const char* name;
  Bytes answer;
  uint32_t expected;
  const char* stderrText;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Stores the low byte of the sum of all bytes but the last into the last byte; an empty telegram
// is returned unchanged.
Bytes withChecksum(Bytes t) {
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < t.size(); ++i) sum += t[i];
  if (!t.empty()) t[t.size() - 1] = static_cast<uint8_t>(sum);
  return t;
}

// Code and length are little-endian in bytes 0 to 3. A larger allocated makes a buffer longer than
// its header claims: header_too_short sends 13 bytes that claim 3.
Bytes telegram(uint16_t code, size_t length, size_t allocated = 0) {
  Bytes t(allocated ? allocated : length, 0);
  t[0] = static_cast<uint8_t>(code);
  t[1] = static_cast<uint8_t>(code >> 8);
  t[2] = static_cast<uint8_t>(length);
  t[3] = static_cast<uint8_t>(length >> 8);
  return withChecksum(t);
}

class FaultyAnswer : public PtyTelegram, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FaultyAnswer, IsReportedAndLeavesTheOutputs) {
  pty.camera().Script(GetParam().answer);
  // Seven each makes the sum 28, so any write to an output on failure shows up.
  uint16_t x0 = 7, y0 = 7, x1 = 7, y1 = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cam.PCO_GetROI(&x0, &y0, &x1, &y1), GetParam().expected);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().stderrText);
  if (GetParam().expected != PCO_NOERROR) {
    EXPECT_EQ(x0 + y0 + x1 + y1, 28);
  }

  // The second request is not scripted, so the simulated camera's normal answer must come through.
  EXPECT_EQ(cam.PCO_GetROI(&x0, &y0, &x1, &y1), PCO_NOERROR);
  EXPECT_EQ(x1, 2560);
  EXPECT_EQ(y1, 2160);
}

Bytes badChecksum() {
  Bytes t = telegram(0x0291, 13);
  // XOR with 0x55 changes the checksum byte, so the sum no longer matches.
  t.back() ^= 0x55;
  return t;
}

Bytes trailingNoise() {
  Bytes t = telegram(0x0291, 13);
  // Bytes 8 and 9 set x1 to 0x0A00 = 2560 before the checksum is redone; five header-like bytes
  // then follow.
  t[8] = 0x00;
  t[9] = 0x0A;
  t = withChecksum(t);
  t.insert(t.end(), {0x91, 0x02, 0x0D, 0x00, 0x77});
  return t;
}

// The good answer code is 0x0291, the request 0x0211 with 0x80 set. flag_bit_only sets 0x40
// instead, foreign_code changes the high byte, and camera_error sets both bits and carries
// 0x80031016.
INSTANTIATE_TEST_SUITE_P(
    Answers, FaultyAnswer,
    ::testing::Values(
        AnswerCase{"flag_bit_only", telegram(0x0251, 13), PCO_ERR_DATA, ""},
        AnswerCase{"foreign_code", telegram(0x0391, 13), PCO_ERR_IO, ""},
        AnswerCase{"header_too_short", telegram(0x0291, 3, 13), PCO_ERR_IO, ""},
        AnswerCase{"longer_than_room", telegram(0x0291, 20), PCO_ERR_CHECKSUM, ""},
        AnswerCase{"bad_checksum", badChecksum(), PCO_ERR_CHECKSUM, ""},
        AnswerCase{"block_too_large", telegram(0x0291, 600, 512), PCO_ERR_CHECKSUM,
                   "Control_Command: return block size too large 600/512\n"},
        AnswerCase{"camera_error", hex("D1 02 09 00 16 10 03 80 85"), 0x80031016, ""},
        AnswerCase{"trailing_noise", trailingNoise(), PCO_NOERROR, ""}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(PtyTelegram, SilentCameraTimesOut) {
  // A silent camera never answers, and the read gives PCO_ERR_IO.
  pty.camera().Set("silent", 1);
  uint16_t mode = 0;
  EXPECT_EQ(cam.PCO_GetHotPixelMode(&mode), PCO_ERR_IO);
}

// The telegrams of a bad-pixel list read, as (code, block) pairs.
std::vector<std::pair<int, int>> listRequests(const Bytes& bytes) {
  std::vector<std::pair<int, int>> out;
  for (size_t i = 0; i + 4 <= bytes.size();) {
    const size_t length = bytes[i + 2] | (bytes[i + 3] << 8);
    out.emplace_back(bytes[i] | (bytes[i + 1] << 8), bytes[i + 6] | (bytes[i + 7] << 8));
    i += length;
  }
  return out;
}

TEST_F(PtyTelegram, BadPixelListOfSeventyEntriesFillsTwoBlocks) {
  std::vector<uint16_t> xy;
  for (int i = 0; i < 70; ++i) {
    xy.push_back(static_cast<uint16_t>(10 + i));
    xy.push_back(static_cast<uint16_t>(2000 - i));
  }
  pty.camera().SetBadPixels(1, xy.data(), 70);
  std::vector<PcoBadPixel> pixels(130, PcoBadPixel{0x1234, 0x1234});
  int count = -1;
  EXPECT_EQ(cam.PCO_ReadBadPixelList(1, pixels.data(), &count, 128), PCO_NOERROR);
  EXPECT_EQ(count, 70);
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(pixels[static_cast<size_t>(i)].x, 10 + i);
    EXPECT_EQ(pixels[static_cast<size_t>(i)].y, 2000 - i);
  }
  // The AND equals 0xFFFF only if both x and y are 0xFFFF, so slots 70 to 127 must be filled while
  // slot 128, past the limit, keeps 0x1234.
  for (int i = 70; i < 128; ++i) EXPECT_EQ(pixels[static_cast<size_t>(i)].x & pixels[static_cast<size_t>(i)].y, 0xFFFF);
  EXPECT_EQ(pixels[128].x, 0x1234);
  const std::vector<std::pair<int, int>> blocks = {{0x2111, 0}, {0x2111, 0}, {0x2111, 1}};
  EXPECT_EQ(listRequests(pty.Received()), blocks);
}

TEST_F(PtyTelegram, BadPixelListLongerThanTheTableIsRefused) {
  std::vector<uint16_t> xy(140, 5);
  pty.camera().SetBadPixels(0, xy.data(), 70);
  std::vector<PcoBadPixel> pixels(70, PcoBadPixel{0x1234, 0x1234});
  int count = 0;
  testing::internal::CaptureStderr();
  // With a limit of 64, a 70-entry list fails, the output stays unchanged, and only one request
  // went out.
  EXPECT_EQ(cam.PCO_ReadBadPixelList(0, pixels.data(), &count, 64), PCO_ERR_CHECKSUM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PCO_ReadBadPixelList: list of 70 entries exceeds 64.\n");
  for (const PcoBadPixel& p : pixels) EXPECT_EQ(p.x, 0x1234);
  EXPECT_EQ(listRequests(pty.Received()).size(), 1u);
}

TEST(PtyBaudRate, CameraAt9600IsFoundAndSwitchedTo115200) {
  pcotest::PtyCamera pty;
  pty.camera().Set("baud", 9600);
  CPco_cl_com cam;
  EXPECT_EQ(cam.Open_Cam_Ext(0), PCO_NOERROR);
  // Opening the camera found it at 9600 and switched the line to 115200.
  EXPECT_EQ(pty.camera().Get("baud"), 115200);
  ClTransferParameters p{};
  ASSERT_EQ(cam.PCO_GetTransferParameter(&p, sizeof p), PCO_NOERROR);
  EXPECT_EQ(p.baudrate, 115200u);

  // The camera side takes nothing above 115200: refused before a byte goes out.
  pty.ClearReceived();
  // Rejected before sending; the empty record confirms it, and the next command still works at
  // 115200.
  EXPECT_EQ(cam.set_baudrate(230400), PCO_ERR_BAUDRATE);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(pty.Received().empty());
  uint16_t mode = 9;
  EXPECT_EQ(cam.PCO_GetPowerDownMode(&mode), PCO_NOERROR);
  EXPECT_EQ(mode, 0);
}

}  // namespace
