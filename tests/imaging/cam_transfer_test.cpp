// The pieces of the image stream: light value and multiplier, chunk arithmetic, the header
// and the byte swap, and the bias, dark and offset correction with software binning.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "imaging/cam_internal.h"

namespace {

using camdetail::Correction;

struct LightCase {
  double reading;
  int32_t value;
  uint16_t multiplier;
};

class LightFromReading : public ::testing::TestWithParam<LightCase> {};

TEST_P(LightFromReading, SplitsTheReadingIntoValueAndMultiplier) {
  const LightCase& c = GetParam();
  camdetail::Light light = camdetail::lightFromReading(c.reading);
  EXPECT_EQ(light.value, c.value);
  EXPECT_EQ(light.multiplier, c.multiplier);
}

INSTANTIATE_TEST_SUITE_P(Readings, LightFromReading,
                         ::testing::Values(LightCase{1234.7, 1234, 1}, LightCase{0, 1, 1},
                                           LightCase{5000000000.0, 1666666666, 3},
                                           // The photosensor's threshold count exceeded.
                                           LightCase{-2, 1, 0}, LightCase{1e20, 2147483647, 32767},
                                           LightCase{std::nan(""), 1, 0}));

struct ChunkCase {
  int chunkSize, cols, rows;
  int rowsPerChunk, chunks, lastChunkBytes;
};

class ChunkArithmetic : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkArithmetic, WholeRowsPerChunkAndTheRestLast) {
  const ChunkCase& c = GetParam();
  int r = camdetail::rowsPerChunk(c.chunkSize, 2, c.cols);
  EXPECT_EQ(r, c.rowsPerChunk);
  int chunks = (c.rows + r - 1) / r;
  EXPECT_EQ(chunks, c.chunks);
  EXPECT_EQ((c.rows - (chunks - 1) * r) * c.cols * 2, c.lastChunkBytes);
}

INSTANTIATE_TEST_SUITE_P(Images, ChunkArithmetic,
                         ::testing::Values(ChunkCase{32768, 512, 512, 32, 16, 32768},
                                           ChunkCase{32768, 1600, 1400, 10, 140, 32000},
                                           ChunkCase{32768, 64, 64, 256, 1, 8192},
                                           // A row longer than the chunk size goes alone.
                                           ChunkCase{100, 64, 64, 1, 64, 128},
                                           ChunkCase{4096, 64, 64, 32, 2, 4096}));

TEST(ControlBlock, FieldsLittleEndianOrAllSwapped) {
  ImageControlBlock block{};
  camdetail::fillControlBlock(&block, 512, 300, {1666666666, 3}, 32, 1, 70000.25, false);
  const unsigned char expected[24] = {0x00, 0x02, 0x2C, 0x01, 0xAA, 0x50, 0x57, 0x63, 0x03, 0x00, 0x20, 0x00,
                                      0x01, 0x00, 0x00, 0x00, 0x70, 0x11, 0x01, 0x00, 0x80, 0xB2, 0xE6, 0x0E};
  EXPECT_EQ(std::vector<unsigned char>(block.bytes, block.bytes + 24), std::vector<unsigned char>(expected, expected + 24));
  for (int i = 24; i < 128; ++i) EXPECT_EQ(block.bytes[i], 0) << i;

  ImageControlBlock swapped{};
  camdetail::fillControlBlock(&swapped, 512, 300, {1666666666, 3}, 32, 1, 70000.25, true);
  // Every 16-bit field with its two bytes exchanged, every 32-bit field reversed.
  for (int at : {0, 2, 8, 10, 12}) {
    EXPECT_EQ(swapped.bytes[at], block.bytes[at + 1]) << at;
    EXPECT_EQ(swapped.bytes[at + 1], block.bytes[at]) << at;
  }
  for (int at : {4, 16, 20})
    for (int i = 0; i < 4; ++i) EXPECT_EQ(swapped.bytes[at + i], block.bytes[at + 3 - i]) << at;
  EXPECT_EQ(swapped.bytes[0], 0x02);
  EXPECT_EQ(swapped.bytes[1], 0x00);
}

TEST(ControlBlock, TimeStampKeepsTheLowBitsOfTheSeconds) {
  ImageControlBlock block{};
  camdetail::fillControlBlock(&block, 1, 1, {1, 1}, 1, 0, 4294967296.0 + 7.5, false);
  EXPECT_EQ(block.bytes[16], 7);
  EXPECT_EQ(block.bytes[17] | block.bytes[18] | block.bytes[19], 0);
  EXPECT_EQ(block.bytes[20] | block.bytes[21] << 8 | block.bytes[22] << 16 | block.bytes[23] << 24, 500000000);
}

TEST(ByteSwap, ExchangesTheBytesOfEveryPixel) {
  std::vector<uint16_t> pixels = {0x1234, 0x00FF, 0xAB00, 0x5C5C};
  camdetail::swapPixels(pixels.data(), pixels.size());
  EXPECT_EQ(pixels, (std::vector<uint16_t>{0x3412, 0xFF00, 0x00AB, 0x5C5C}));
}

// Settings of a camera delivering cols x rows, hardware or software binning.
CamSetup setup(int cols, int rows, int method, int swMethod = 2, int fx = 1, int fy = 1, int pixelCode = 1) {
  CamSetup s{};
  s.imageCols = cols;
  s.imageRows = rows;
  s.binnedCols = cols / fx;
  s.binnedRows = rows / fy;
  s.binX = s.binY = 1;
  s.swFactorX = fx;
  s.swFactorY = fy;
  s.binningMethod = method;
  s.swBinMethod = swMethod;
  s.pixelCode = pixelCode;
  s.offset = 50;
  s.exposure = 1.0;
  return s;
}

std::vector<uint16_t> corrected(const Correction& c, std::vector<uint16_t> image, size_t outputs) {
  camdetail::correctPixels(c, image.data(), 0, outputs);
  return image;
}

struct PixelCase {
  const char* name;
  CamSetup s;
  float bias, dark1, darkBinned;
  std::vector<uint16_t> in;
  std::vector<uint16_t> out;  // the first outputs
};

class Correction_ : public ::testing::TestWithParam<PixelCase> {};

TEST_P(Correction_, GivesTheClientsPixels) {
  const PixelCase& c = GetParam();
  Correction k = camdetail::makeCorrection(c.s, c.bias, c.dark1, c.darkBinned);
  std::vector<uint16_t> image = corrected(k, c.in, c.out.size());
  EXPECT_EQ(std::vector<uint16_t>(image.begin(), image.begin() + static_cast<long>(c.out.size())), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Correction_,
    ::testing::Values(
        // Hardware binning, bias 100, offset 50: d = 50, subtracted modulo 65536.
        PixelCase{"Hardware", setup(2, 1, 0), 100, 0, 0, {1000, 40}, {950, 65526}},
        // The dark rate of the hardware binning, times the exposure, adds to d.
        PixelCase{"HardwareDark", setup(2, 1, 0), 100, 1, 10, {1000, 60}, {940, 0}},
        // The bias below the offset: nothing is added back.
        PixelCase{"HardwareNoNegative", setup(2, 1, 0), 20, 0, 0, {1000, 40}, {1000, 40}},
        PixelCase{"SumUnbinned", setup(2, 1, 1, 0), 100, 0, 0, {1000, 40}, {950, 65526}},
        // Mean, unbinned: a negative d (trunc(-29.5) = -29) is subtracted too, as a 16-bit value.
        PixelCase{"MeanUnbinnedNegative", setup(2, 1, 1, 1), 20, 0, 0, {1000, 65535}, {1029, 28}},
        // Twice the mean, unbinned: d = trunc(100 - 25 + 0.5) = 75.
        PixelCase{"TwiceMeanUnbinned", setup(2, 1, 1, 2), 100, 0, 0, {1000, 75}, {1850, 0}},
        PixelCase{"TwiceMeanUnbinnedDoubles", setup(2, 1, 1, 2), 10, 0, 0, {1000, 40}, {2000, 80}},
        // 2 x 2 mean: trunc(200 - 400 - 0.5) = -200; (-200 + 460) / 4 + 0.5 gives 65.
        PixelCase{"Mean2x2", setup(2, 2, 1, 1, 2, 2), 100, 0, 0, {100, 110, 120, 130}, {65}},
        // 2 x 2 sum clipped at 32767 with pixel code 1, at 65535 with code 2.
        PixelCase{"Sum2x2Clipped", setup(2, 2, 1, 0, 2, 2, 1), 100, 0, 0, {9000, 9000, 9000, 9000}, {32767}},
        PixelCase{"Sum2x2Code2", setup(2, 2, 1, 0, 2, 2, 2), 100, 0, 0, {9000, 9000, 9000, 9000}, {35650}},
        // Twice the mean: trunc(100 - 400 - 0.5) = -300; (-300 + 4000) x 2 / 4 + 0.5 gives 1850.
        PixelCase{"TwiceMean2x2", setup(2, 2, 1, 2, 2, 2), 100, 0, 0, {1000, 1000, 1000, 1000}, {1850}},
        // Blocks band by band, left to right: a 4 x 2 image binned 2 x 1.
        PixelCase{"MeanBlockOrder", setup(4, 2, 1, 1, 2, 1), 50, 0, 0, {10, 20, 30, 40, 50, 60, 70, 80},
                  {15, 35, 55, 75}},
        // An unknown method leaves the pixels as read.
        PixelCase{"Unknown", setup(2, 2, 1, 5, 2, 2), 100, 0, 0, {1000, 40, 7, 8}, {1000, 40, 7, 8}}),
    [](const ::testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

TEST(Correction, UnknownMethodIsReported) {
  EXPECT_TRUE(camdetail::makeCorrection(setup(2, 2, 1, 5, 2, 2), 0, 0, 0).invalidMethod);
  EXPECT_FALSE(camdetail::makeCorrection(setup(2, 2, 1, 1, 2, 2), 0, 0, 0).invalidMethod);
}

// The transfer corrects band by band right before each chunk goes out: any split of the
// outputs into bands must give what one pass gives, binning in place included.
TEST(Correction, BandsGiveWhatOnePassGives) {
  std::mt19937 random(7);
  std::vector<uint16_t> image(48 * 30);
  for (uint16_t& p : image) p = static_cast<uint16_t>(random() % 4000 + 100);
  for (int method : {0, 1, 2}) {
    for (auto [fx, fy] : {std::pair{1, 1}, {2, 3}, {3, 2}, {4, 5}}) {
      Correction c = camdetail::makeCorrection(setup(48, 30, 1, method, fx, fy, 2), 120.5f, 0.2f, 0.8f);
      size_t outputs = static_cast<size_t>(48 / fx) * (30 / fy);
      std::vector<uint16_t> once = corrected(c, image, outputs);
      std::vector<uint16_t> banded = image;
      for (size_t first = 0; first < outputs;) {
        size_t last = std::min(outputs, first + 1 + random() % 37);
        camdetail::correctPixels(c, banded.data(), first, last);
        first = last;
      }
      EXPECT_EQ(std::vector<uint16_t>(banded.begin(), banded.begin() + static_cast<long>(outputs)),
                std::vector<uint16_t>(once.begin(), once.begin() + static_cast<long>(outputs)))
          << "method " << method << " " << fx << "x" << fy;
    }
  }
}

// Factors that do not divide the delivered image bin only its whole blocks and never read
// past it.
TEST(Correction, OnlyWholeBlocksOfTheDeliveredImage) {
  CamSetup s = setup(5, 3, 1, 0, 2, 2, 2);
  s.binnedCols = 3;  // more than the whole blocks across
  Correction c = camdetail::makeCorrection(s, 50, 0, 0);
  EXPECT_EQ(c.perBand, 2);
  EXPECT_EQ(c.bands, 1);
  std::vector<uint16_t> image = {1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 7, 7, 7, 7, 7};
  std::vector<uint16_t> out = corrected(c, image, 9);
  // base = trunc(50 - 200 - 0.5) = -150.
  EXPECT_EQ(out[0], static_cast<uint16_t>(-150 + 1 + 2 + 10 + 20));
  EXPECT_EQ(out[1], static_cast<uint16_t>(-150 + 3 + 4 + 30 + 40));
  EXPECT_EQ(std::vector<uint16_t>(out.begin() + 2, out.end()), std::vector<uint16_t>(image.begin() + 2, image.end()));
}

}  // namespace
