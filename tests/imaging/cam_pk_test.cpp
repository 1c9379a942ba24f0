// The PK scans' slot count and the bleach measurement's spot search and background.
#include "imaging/cam_pk.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

TEST(PkSlots, WholeGroupsThatFitAndAtLeastThePreEventImages) {
  constexpr uint64_t MB = 1048576;
  struct Case {
    const char* name;
    uint64_t frame, buffer;
    int pre;
    std::vector<int> counts;
    uint64_t slots;
  };
  const Case cases[] = {
      {"groups of 6, 6, 6, 2 in 16 MB of 2 MB frames", 2 * MB, 16 * MB, 0, {6, 6, 6, 2}, 6},
      {"everything fits", 2 * MB, 100 * MB, 0, {6, 6, 6, 2}, 20},
      {"a group that only just fills the buffer is left out", 2 * MB, 12 * MB, 0, {6, 6}, 0},
      {"the pre-event images always", 2 * MB, 16 * MB, 10, {6, 6}, 10},
      {"no buffer", 2 * MB, 0, 3, {6}, 3},
      {"no images", 2 * MB, 16 * MB, 0, {0}, 0},
      // Client counts this large must not wrap.
      {"huge pre-event count", 1ull << 30, 1ull << 40, INT_MAX, {INT_MAX}, INT_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CAM_uPKSlotCount(c.frame, c.buffer, c.pre, c.counts.data(), static_cast<int>(c.counts.size())), c.slots)
        << c.name;
}

TEST(BleachSpot, FirstSmallestWindowInRowOrder) {
  // 5 x 5: the single centre window.
  std::vector<float> flat(25, 1.0f);
  BleachSpot spot = CAM_sFindBleachSpot(flat.data(), 5, 5);
  EXPECT_EQ(spot.row, 2);
  EXPECT_EQ(spot.col, 2);

  // 7 x 6 with one dark pixel at row 3, column 4: every window over it has the same mean, and
  // the first of them in row-by-row order is centred on row 2, column 3.
  std::vector<float> q(42, 1.0f);
  q[3 * 7 + 4] = 0.1f;
  spot = CAM_sFindBleachSpot(q.data(), 7, 6);
  EXPECT_EQ(spot.row, 2);
  EXPECT_EQ(spot.col, 3);
  EXPECT_NEAR(CAM_dWindowMean(q.data(), 7, 2, 3), (8 + 0.1) / 9, 1e-6);

  std::vector<float> small(16, 1.0f);
  spot = CAM_sFindBleachSpot(small.data(), 4, 4);
  EXPECT_EQ(spot.row, -1) << "no window fits a 4 x 4 image";
}

TEST(BleachFraction, BackgroundAndFraction) {
  struct Case {
    const char* name;
    double a, b1, b2, bias, background, fraction;
  };
  const Case cases[] = {
      {"nothing changed", 1000, 1000, 1000, 100, 0, 0},
      // The dark image as bright as the spot: nothing fell, so nothing was bleached.
      {"nothing changed at the bias", 1000, 1000, 1000, 1000, 0, 0},
      {"nothing fell first, then it did", 1000, 1000, 900, 0, 1000, 0},
      {"a fall after each pulse", 1000, 500, 400, 100, 275, 0.8},
      {"a background above the fallen value", 100, 90, 10, 0, 7100.0 / 70, 1},
  };
  for (const Case& c : cases) {
    double background = -1, fraction = -1;
    CAM_vBleachFraction(c.a, c.b1, c.b2, c.bias, &background, &fraction);
    EXPECT_NEAR(background, c.background, 1e-9) << c.name;
    EXPECT_NEAR(fraction, c.fraction, 1e-9) << c.name;
  }
}

}  // namespace
