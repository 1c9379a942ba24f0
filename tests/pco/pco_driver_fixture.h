#pragma once
// The PCO edge driver opened through the camera interface (global camera 1) against the
// simulated libraries, under a temporary root folder; the DIO trigger pulses the simulated
// camera's trigger input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvcam/qvcam.h"
#include "qvcam/qvcam_pco_edge.h"
#include "qvcam/qvcam_pco_edge_internal.h"
#include "tests/pco/pco_support.h"
#include "tests/support/temp_dir.h"

namespace pcotest {

inline int64_t camGet(const char* name) { return SIM_CL(pcosim_cam_get)(0, name); }
inline void camSet(const char* name, int64_t value) { SIM_CL(pcosim_cam_set)(0, name, value); }
inline int camRequests(uint16_t code) { return SIM_CL(pcosim_cam_requests)(0, code); }
inline std::vector<uint8_t> lastRequest(uint16_t code) {
  std::vector<uint8_t> bytes(512);
  bytes.resize(SIM_CL(pcosim_cam_last_request)(0, code, bytes.data(), bytes.size()));
  return bytes;
}
inline uint32_t u32At(const std::vector<uint8_t>& t, size_t offset) {
  return offset + 4 <= t.size() ? PCO_dwGetU32(t.data(), offset) : 0xDEADBEEF;
}

inline OpStatus simDioTrigger(int) {
  SIM_CL(pcosim_cam_external_trigger)(0);
  return {0};
}

class DriverTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    pcoedge::vResetState();
    previousDio_ = PCOEdgeSetDioOps(PcoEdgeDioOps{&simDioTrigger});
  }
  void TearDown() override {
    // Every number, open or not: a camera that was never opened answers 1.
    for (int camera = QVCAM_MAX_CAMERAS; camera >= 1; --camera) (void)QVCamClose(camera);
    PCOEdgeSetDioOps(previousDio_);
    pcoedge::vResetState();
    SimTest::TearDown();
  }

  // Opens the camera as global camera 1; false (with the failure recorded) when it fails.
  bool open() {
    const int types[QVCAM_MAX_CAMERAS] = {QVCAM_DRIVER_PCO_EDGE, 0, 0, 0, 0, 0, 0, 0};
    int count = -1;
    const int result = QVCamOpen(&count, types);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 1);
    return result == 0 && count == 1;
  }
  QVCamInfo& info() { return *QVCamGetInfoPtr(1); }

  bool config(int nx, int ny, int bin = 1, float seconds = 0.01f) {
    void* buffer = nullptr;
    return QVCamConfig(1, &buffer, nx, ny, 0, 0, bin, bin, 0, seconds) == 0 && buffer != nullptr;
  }
  // One exposure read back as an image of the configured size.
  std::vector<uint16_t> exposeAndRead(int transform = 0) {
    void* buffer = nullptr;
    EXPECT_EQ(QVCamExpose(1, &buffer, 0), 0);
    EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_COMPLETE);
    return read(transform);
  }
  std::vector<uint16_t> read(int transform = 0, int expect = 0) {
    std::vector<uint16_t> image(static_cast<size_t>(info().nx) * static_cast<size_t>(info().ny), 0xABCD);
    void* buffer = nullptr;
    saturated = -1;
    EXPECT_EQ(QVCamRead(1, &buffer, image.data(), &largest, &smallest, &mean, nullptr, nullptr, nullptr, 0, 0, 0,
                        nullptr, 0, 1, transform, &saturated, nullptr),
              expect);
    return image;
  }

  rktest::TempDir root;
  rktest::RootFolder rootFolder{root.path()};
  float largest = 0, smallest = 0, mean = 0;
  int saturated = 0;

 private:
  PcoEdgeDioOps previousDio_{};
};

}  // namespace pcotest
