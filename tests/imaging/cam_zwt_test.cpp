// The Z, wavelength and time scan's choices: the camera acquisition mode under DIO-card
// triggering and the place of each image in its time point's slots.
#include "imaging/cam_zwt.h"

#include <gtest/gtest.h>

#include "imaging/cam.h"
#include "imaging/cam_scan.h"

namespace {

TEST(ZwtMode, GrabSequenceOnlyForAFastHeldOpenSeries) {
  struct Case {
    int numZ, numW, numT;
    double tLapse;
    int shType, mode;
  };
  const Case cases[] = {
      {1, 1, 100, 0, 3, 2},       {1, 1, 100, 0.001, 3, 3}, {1, 1, 100, 0.0008, 3, 2}, {2, 1, 100, 0, 3, 3},
      {1, 2, 100, 0, 3, 3},       {1, 1, 1, 0, 3, 3},       {1, 1, 100, 0, 2, 3},
  };
  const int savedFlag = g_UsePciDioTriggers, savedMode = g_CamAcqMode;
  g_UsePciDioTriggers = 1;
  for (const Case& c : cases)
    EXPECT_EQ(CAM_iZWTAcquisitionMode(c.numZ, c.numW, c.numT, c.tLapse, c.shType), c.mode)
        << c.numZ << " " << c.numW << " " << c.numT << " " << c.tLapse << " " << c.shType;
  g_UsePciDioTriggers = 0;
  g_CamAcqMode = 1;
  EXPECT_EQ(CAM_iZWTAcquisitionMode(1, 1, 100, 0, 3), 1) << "without DIO triggering the mode stays";
  g_UsePciDioTriggers = savedFlag;
  g_CamAcqMode = savedMode;
}

TEST(ZwtSlots, EachOrderFillsItsTimePointInTakingOrder) {
  // Two waves, three planes, two slot sets: image (w, p) of time point t goes to
  // slot (t mod 2) x 6 + index.
  ImageSlots slots;
  ASSERT_TRUE(slots.allocateSets(2, 6, 4));
  struct Case {
    int order, t, w, p;
    size_t slot;
  };
  const Case cases[] = {
      {ZWT_ORDER_PLANE, 0, 0, 0, 0}, {ZWT_ORDER_PLANE, 0, 1, 0, 1}, {ZWT_ORDER_PLANE, 0, 0, 1, 2},
      {ZWT_ORDER_PLANE, 1, 1, 2, 11}, {ZWT_ORDER_PLANE, 2, 1, 2, 5}, {ZWT_ORDER_WAVE, 0, 0, 2, 2},
      {ZWT_ORDER_WAVE, 0, 1, 0, 3}, {ZWT_ORDER_WAVE, 1, 1, 2, 11}, {ZWT_ORDER_WAVE, 3, 0, 1, 7},
  };
  for (const Case& c : cases) {
    const size_t i = CAM_zZWTImageIndex(c.order, c.w, c.p, 2, 3);
    EXPECT_EQ(slots.slot(c.t, static_cast<int>(i)), c.slot) << c.order << " t" << c.t << " w" << c.w << " p" << c.p;
  }
  // One wave: the plane is the index.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(CAM_zZWTImageIndex(ZWT_ORDER_PLANE, 0, p, 1, 3), static_cast<size_t>(p));
  // The last image taken in a time point, whatever the order, closes the last set.
  EXPECT_TRUE(slots.lastOfLastSet(1, static_cast<int>(CAM_zZWTImageIndex(ZWT_ORDER_WAVE, 1, 2, 2, 3))));
  EXPECT_TRUE(slots.lastOfLastSet(1, static_cast<int>(CAM_zZWTImageIndex(ZWT_ORDER_PLANE, 1, 2, 2, 3))));
}

}  // namespace
