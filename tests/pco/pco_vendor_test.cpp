/*
 * Loading the vendor libraries and what a missing library does to the camera and grabber opens.
 * PCO_pLoadClSerLib and PCO_pLoadFgLib return null with an error naming the path or the first
 * missing symbol, and a repeated good load returns the same pointer. With the library variables
 * pointing at absent files, both opens return PCO_ERR_NO_DRIVER, iFindMEBoard returns -1, and
 * stderr names each path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qvcam/pco.edge/cpco_cl_com.h"
#include "qvcam/pco.edge/cpco_me4.h"
#include "qvcam/pco.edge/pco_err.h"
#include "qvcam/pco.edge/pco_vendor.h"
#include "tests/pco/pco_support.h"

namespace {

using pcotest::SimTest;

TEST(VendorLibrary, MissingLibraryIsNamed) {
  std::string error;
  EXPECT_EQ(PCO_pLoadClSerLib("/no/such/libclser.so", &error), nullptr);
  EXPECT_NE(error.find("/no/such/libclser.so"), std::string::npos) << error;
}

TEST(VendorLibrary, MissingSymbolIsNamed) {
  // The stage controller library has none of the camera libraries' functions.
  const std::string other = RK_BIN_DIR "/libtm32usb.so";
  std::string error;
  EXPECT_EQ(PCO_pLoadClSerLib(other, &error), nullptr);
  // clGetNumSerialPorts is the symbol the message names for a library that has none of them.
  EXPECT_EQ(error, "symbol clGetNumSerialPorts missing in \"" + other + "\"");
  // The simulated serial library loaded as a grabber library fails on Fg_Init.
  EXPECT_EQ(PCO_pLoadFgLib(PCOSIM_CLSER_LIB, &error), nullptr);
  EXPECT_NE(error.find("symbol Fg_Init missing"), std::string::npos) << error;
}

TEST(VendorLibrary, LoadsOnceAndResolvesEverySymbol) {
  std::string error;
  const PcoClSerLib* lib = PCO_pLoadClSerLib(PCOSIM_CLSER_LIB, &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_EQ(PCO_pLoadClSerLib(PCOSIM_CLSER_LIB, &error), lib);
  uint32_t ports = 0;
  // A status of 0 with at least one port shows the resolved pointer reaches the simulation.
  EXPECT_EQ(lib->clGetNumSerialPorts(&ports), 0);
  EXPECT_GE(ports, 1u);
}

TEST_F(SimTest, CameraAndGrabberWithoutTheirLibrariesDoNotOpen) {
  // Overrides the paths SimTest::SetUp set, for this test only.
  setenv(PCO_CLSER_ENV, "/no/such/clser.so", 1);
  setenv(PCO_FG_ENV, "/no/such/fglib.so", 1);
  CPco_cl_com camera;
  CPco_me4 grabber;
  testing::internal::CaptureStderr();
  EXPECT_EQ(camera.Open_Cam_Ext(0), PCO_ERR_NO_DRIVER);
  EXPECT_EQ(grabber.Open_Grabber_edge55(0), PCO_ERR_NO_DRIVER);
  EXPECT_EQ(iFindMEBoard(0), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Open_Cam_Ext: cannot load \"/no/such/clser.so\""), std::string::npos) << err;
  EXPECT_NE(err.find("cannot load \"/no/such/fglib.so\""), std::string::npos) << err;
}

}  // namespace
