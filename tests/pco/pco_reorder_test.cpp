/*
 * Checks reorder_image and unpack_12bit_line by building synthetic frames in which every pixel of
 * source line i holds 100 + i. Each frame is reordered into a destination prefilled with a
 * sentinel, and the test reads back which source line landed in each row. The line-order modes run
 * in both the 16-bit and the packed 12-bit form. Further tests cover the flag argument, odd line
 * counts, the 12-bit bit order and 8-bit widening. Invalid data formats go through a CPco_me4
 * grabber, which must print an exact message and leave the destination untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "qvcam/pco.edge/cpco_me4.h"
#include "qvcam/pco.edge/pco_err.h"
#include "qvcam/pco.edge/pco_reorder.h"

namespace {

// Sixteen pixels make two groups of eight, which is the unit frame12 packs, so each 12-bit line is
// 24 bytes.
constexpr int kWidth = 16;
// Fills the destination before reordering so that rows never written stand out; rowSources reports
// them as -1.
constexpr uint16_t kUntouched = 0xBEEF;

// A frame of `lines` source lines in 16-bit packing; every pixel of line i holds 100 + i.
std::vector<uint8_t> frame16(int lines) {
  // Two bytes per pixel with only the low byte set, so each little-endian 16-bit value reads 100 +
  // i; this fits a byte while i stays at or below 155.
  std::vector<uint8_t> f(static_cast<size_t>(kWidth) * lines * 2);
  for (int i = 0; i < lines; ++i)
    for (int c = 0; c < kWidth; ++c) f[(static_cast<size_t>(i) * kWidth + c) * 2] = static_cast<uint8_t>(100 + i);
  return f;
}

// The same in the packed 12-bit form: groups of eight 12-bit pixels as a
// most-significant-first stream, sent as little-endian 16-bit words.
std::vector<uint8_t> frame12(int lines) {
  std::vector<uint8_t> f;
  for (int i = 0; i < lines; ++i) {
    const uint16_t p = static_cast<uint16_t>(100 + i);
    for (int g = 0; g < kWidth / 8; ++g) {
      // Three stream bytes hold two copies of p, most significant bits first: for p = 100 = 0x064
      // they are 06 40 64.
      const uint8_t b[3] = {static_cast<uint8_t>(p >> 4), static_cast<uint8_t>(((p & 0xF) << 4) | (p >> 8)),
                            static_cast<uint8_t>(p & 0xFF)};
      uint8_t stream[12];
      // Eight pixels are 12 bytes, which is four repeats of the 3-byte pair.
      for (int j = 0; j < 12; ++j) stream[j] = b[j % 3];
      // Swaps each byte pair so the stream arrives as little-endian words: stream bytes 06 40 are
      // stored as 40 06.
      for (int j = 0; j < 12; j += 2) {
        f.push_back(stream[j + 1]);
        f.push_back(stream[j]);
      }
    }
  }
  return f;
}

// Source line each destination row came from (-1 when the row was not written).
std::vector<int> rowSources(const std::vector<uint8_t>& source, int lines, int format, int flag) {
  std::vector<uint16_t> out(static_cast<size_t>(kWidth) * lines, kUntouched);
  reorder_image(out.data(), source.data(), kWidth, lines, format, flag);
  std::vector<int> from;
  for (int r = 0; r < lines; ++r) {
    const uint16_t v = out[static_cast<size_t>(r) * kWidth];
    // Every column of a row must match column 0, which proves the whole row came from a single
    // source line.
    for (int c = 1; c < kWidth; ++c) EXPECT_EQ(out[static_cast<size_t>(r) * kWidth + c], v) << "row " << r;
    from.push_back(v == kUntouched ? -1 : v - 100);
  }
  return from;
}

// Expected placement for one line-order mode, given as the destination row of each of the four
// source lines.
struct OrderCase {
  int mode;
  std::vector<int> rowOfLine;  // destination row of source lines 0, 1, 2, 3
};

// gtest prints the parameter with this in failure messages, instead of dumping the struct bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class LineOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LineOrder, FourLinesGoToTheirRowsInBothPackings) {
  std::vector<int> expected(4);
  // Inverts rowOfLine into the source line expected per row: mode 0x100 {0, 3, 1, 2} becomes {0,
  // 2, 3, 1}.
  for (int i = 0; i < 4; ++i) expected[static_cast<size_t>(GetParam().rowOfLine[static_cast<size_t>(i)])] = i;
  // The mode is ORed with the packing, and both packings must give the same placement.
  EXPECT_EQ(rowSources(frame16(4), 4, GetParam().mode | PCO_PACKING_5X16, 0), expected);
  EXPECT_EQ(rowSources(frame12(4), 4, GetParam().mode | PCO_PACKING_5X12, 0), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, LineOrder,
                         ::testing::Values(OrderCase{0x000, {0, 1, 2, 3}}, OrderCase{0x100, {0, 3, 1, 2}},
                                           OrderCase{0x200, {1, 2, 0, 3}}, OrderCase{0x300, {1, 3, 0, 2}},
                                           OrderCase{0x400, {0, 2, 1, 3}}),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           // Names each instance by the mode's high byte, so 0x300 becomes mode_3.
                           return "mode_" + std::to_string(info.param.mode >> 8);
                         });

TEST(Reorder, Edge42SixteenBitLinesComeFromBothEdges) {
  // Source lines 0..4 go to rows 0, 4, 1, 3, 2: the odd line count meets in the middle.
  EXPECT_EQ(rowSources(frame16(5), 5, PCO_PACKING_5X16, 1), (std::vector<int>{0, 2, 4, 3, 1}));
  // The flag means nothing to the packed form.
  EXPECT_EQ(rowSources(frame12(5), 5, PCO_PACKING_5X12, 1), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Reorder, OddLineCountInPairModesLeavesOneRowAndDropsTheLastLine) {
  EXPECT_EQ(rowSources(frame16(5), 5, 0x100 | PCO_PACKING_5X16, 0), (std::vector<int>{0, 2, -1, 3, 1}));
}

TEST(Reorder, TwelveBitGroupsUnpackMostSignificantFirst) {
  // Bytes swapped to 43 21 87 65: 0x43 x 16 + 0x2, then 0x1 x 256 + 0x87.
  const uint8_t example[12] = {0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0, 0, 0, 0, 0};
  uint16_t px[8];
  // Eight pixels consume exactly one 12-byte group.
  unpack_12bit_line(8, px, example);
  EXPECT_EQ(px[0], 0x432);
  EXPECT_EQ(px[1], 0x187);

  // Stream 123 456 789 ABC DEF 012 345 678 as swapped 16-bit words.
  const uint8_t group[12] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE, 0x34, 0x12, 0x78, 0x56};
  unpack_12bit_line(8, px, group);
  const uint16_t expected[8] = {0x123, 0x456, 0x789, 0xABC, 0xDEF, 0x012, 0x345, 0x678};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(px[i], expected[i]) << i;
}

// Values from 0xF0 up would show as 0xFFF0 and above if a byte were sign-extended while widening.
TEST(Reorder, EightBitPixelsWidenInOrder) {
  std::vector<uint8_t> source(16);
  for (int i = 0; i < 16; ++i) source[static_cast<size_t>(i)] = static_cast<uint8_t>(0xF0 + i);
  std::vector<uint16_t> out(16, kUntouched);
  // Width 8 and two lines take all 16 bytes; mode 0 and flag 0 keep source order, so output index
  // i holds source byte i.
  reorder_image(out.data(), source.data(), 8, 2, PCO_PACKING_10X8, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0xF0 + i);
}

// A data format and the exact text it must print to stderr.
struct InvalidCase {
  int format;
  const char* message;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << "format " << c.format; }

class InvalidFormat : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidFormat, PrintsAndLeavesTheDestination) {
  const std::vector<uint8_t> source = frame16(4);
  std::vector<uint16_t> out(static_cast<size_t>(kWidth) * 4, kUntouched);
  // Capture starts before the grabber is built, so anything it prints lands in the compared text.
  testing::internal::CaptureStderr();
  // Through the grabber, whose stored data format decides.
  CPco_me4 grabber;
  // The grabber stores these formats without complaint; they are rejected only when a frame is
  // reordered.
  ASSERT_EQ(grabber.Set_DataFormat(GetParam().format), PCO_NOERROR);
  grabber.Reorder_Frame(out.data(), source.data(), kWidth, 4, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().message);
  EXPECT_EQ(out, std::vector<uint16_t>(out.size(), kUntouched));
}

// Messages name the packing of the low byte (5, 7, 8) and print the whole format in decimal, for
// example 0x0505 as 1285. The formats 0x0106 and 0x0004 get no packing name.
INSTANTIATE_TEST_SUITE_P(
    Formats, InvalidFormat,
    ::testing::Values(InvalidCase{0x0505, "reorder_image 5x16: 1285 is an invalid data format.\n"},
                      InvalidCase{0x0107 | 0x0800, "reorder_image 5x12: 2311 is an invalid data format.\n"},
                      InvalidCase{0x0508, "reorder_image 10x8: 1288 is an invalid data format.\n"},
                      InvalidCase{0x0106, "reorder_image: 262 is an invalid data format.\n"},
                      InvalidCase{0x0004, "reorder_image: 4 is an invalid data format.\n"}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return "format_" + std::to_string(info.param.format); });

}  // namespace
