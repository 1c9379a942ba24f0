// The grabber class over the simulated grabber library, and whole frames from the simulated
// camera through the grabber and the line reordering.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "qvcam/pco.edge/cpco_cl_com.h"
#include "qvcam/pco.edge/cpco_me4.h"
#include "qvcam/pco.edge/pco_err.h"
#include "qvcam/pco.edge/pco_vendor.h"
#include "tests/pco/pco_support.h"
#include "tests/support/wait_scale.h"

namespace {

using pcotest::SimTest;

// Reads a parameter of a simulated board, board 0 unless another is given.
int64_t fgParameter(int32_t id, int board = 0) { return SIM_FG(pcosim_fg_parameter)(board, id); }
// Counts the calls the simulated grabber library received for the named function.
int fgCalls(const char* function) { return SIM_FG(pcosim_fg_calls)(function); }
// Replaces the simulated boards with these types, in index order.
void fgBoards(std::vector<int> types) { SIM_FG(pcosim_fg_boards)(types.data(), static_cast<int>(types.size())); }

TEST_F(SimTest, BoardsAreCountedOverAcceptedTypesOnly) {
  fgBoards({FG_BOARD_AD4_CL, FG_BOARD_VD1_CL, FG_BOARD_VD4_CL});
  // iFindMEBoard(n) gives the library index of the n-th board of an accepted type. VD1 at index 1
  // is skipped, so the second accepted board is at index 2 and there is no third.
  EXPECT_EQ(iFindMEBoard(0), 0);
  EXPECT_EQ(iFindMEBoard(1), 2);
  EXPECT_EQ(iFindMEBoard(2), -1);
  fgBoards({0x123, FG_BOARD_VD4_CL});
  // The unknown type 0x123 at index 0 is skipped the same way.
  EXPECT_EQ(iFindMEBoard(0), 1);
}

class Grabber : public SimTest {
 protected:
  CPco_me4 grabber;
};

TEST_F(Grabber, Edge42OpenSetsTheCameraLinkParameters) {
  ASSERT_EQ(grabber.Open_Grabber_edge42(0), PCO_NOERROR);
  EXPECT_EQ(fgParameter(FG_CAMERA_LINK_CAMTYP), 310);
  EXPECT_EQ(fgParameter(FG_FORMAT), 3);
  EXPECT_EQ(fgParameter(FG_TRIGGERMODE), 0);
  EXPECT_EQ(fgParameter(FG_TIMEOUT), 0x7FFFFFF);
  // 0x105 is line order 0x100 with packing 5, and 2064 pixels of two bytes make the 4128-byte
  // line.
  EXPECT_EQ(grabber.DataFormat(), 0x105);
  EXPECT_EQ(grabber.Width(), 2064);
  EXPECT_EQ(fgParameter(FG_WIDTH), 4128);
  EXPECT_EQ(fgParameter(FG_HEIGHT), 2048);
  // Open again: nothing touches the board.
  EXPECT_EQ(grabber.Open_Grabber_edge42(0), PCO_NOERROR);
  EXPECT_EQ(fgCalls("Fg_Init"), 1);
}

TEST_F(Grabber, Edge55OpenNeedsAConnectedCamera) {
  SIM_FG(pcosim_fg_camstatus)(0, 0);
  // With no camera on the link, the open fails and frees the grabber it had initialised.
  EXPECT_EQ(grabber.Open_Grabber_edge55(0), PCO_ERR_NO_CAMERA);
  EXPECT_EQ(fgCalls("Fg_FreeGrabber"), 1);
  SIM_FG(pcosim_fg_camstatus)(0, 1);
  ASSERT_EQ(grabber.Open_Grabber_edge55(0), PCO_NOERROR);
  // The Edge 5.5 open sets a longer timeout than the Edge 4.2 and lines of 5120 bytes.
  EXPECT_EQ(fgParameter(FG_TIMEOUT), 0xFFFFFFF);
  EXPECT_EQ(fgParameter(FG_WIDTH), 5120);
  EXPECT_EQ(fgParameter(FG_HEIGHT), 2160);
}

class FailingStep : public Grabber, public ::testing::WithParamInterface<std::pair<const char*, uint32_t>> {};

TEST_P(FailingStep, EndsTheOpenAndFreesTheGrabber) {
  // Each name picks one library call to fail once, with a parameter number after the colon.
  SIM_FG(pcosim_fg_fail)(GetParam().first, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(grabber.Open_Grabber_edge55(0), GetParam().second);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Fg error "), std::string::npos);
  // A failed Fg_Init leaves nothing to free; each later failing step frees the grabber once.
  EXPECT_EQ(fgCalls("Fg_FreeGrabber"), std::string(GetParam().first) == "Fg_Init" ? 0 : 1);
  // The failure was one-off, so a second open runs through from scratch.
  EXPECT_EQ(grabber.Open_Grabber_edge55(0), PCO_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingStep,
                         ::testing::Values(std::make_pair("Fg_Init", PCO_ERR_NO_DRIVER),
                                           std::make_pair("Fg_getParameter:2000", PCO_ERR_DATA),
                                           std::make_pair("Fg_setParameter:11011", PCO_ERR_DATA),
                                           std::make_pair("Fg_setParameter:700", PCO_ERR_DATA),
                                           std::make_pair("Fg_setParameter:8100", PCO_ERR_DATA),
                                           std::make_pair("Fg_setParameter:600", PCO_ERR_DATA),
                                           std::make_pair("Fg_setParameter:100", PCO_ERR_DATA),
                                           std::make_pair("Fg_setParameter:200", PCO_ERR_DATA)),
                         [](const testing::TestParamInfo<std::pair<const char*, uint32_t>>& info) {
                           std::string name = info.param.first;
                           // Generated test names may hold only letters, digits and underscores,
                           // so each colon becomes an underscore.
                           for (char& c : name)
                             if (c == ':') c = '_';
                           return name;
                         });

TEST_F(Grabber, NoAcceptedBoard) {
  fgBoards({FG_BOARD_VD1_CL});
  // Only unaccepted boards are present, so the open stops before Fg_Init.
  EXPECT_EQ(grabber.Open_Grabber_edge42(0), PCO_ERR_NO_DRIVER);
  EXPECT_EQ(fgCalls("Fg_Init"), 0);
}

TEST_F(Grabber, LineLengthFollowsThePacking) {
  ASSERT_EQ(grabber.Open_Grabber_edge42(0), PCO_NOERROR);
  const std::pair<int, int> cases[] = {{5, 4128}, {7, 3096}, {8, 2064}, {0x204, 4128}};
  for (auto [format, bytes] : cases) {
    ASSERT_EQ(grabber.Set_DataFormat(format), PCO_NOERROR);
    // A width of 2060 is taken as 2064, the next multiple of 8. Line bytes follow the packing:
    // 2064 x 2 = 4128 for 5, x 1.5 = 3096 for 7, x 1 for 8, and 0x204 gives 4128 like 5.
    EXPECT_EQ(grabber.Set_Grabber_Size(2060, 2048), PCO_NOERROR);
    EXPECT_EQ(grabber.Width(), 2064);
    EXPECT_EQ(fgParameter(FG_WIDTH), bytes) << "format " << format;
  }
}

TEST_F(Grabber, FrameMemoryHasOneImageToSpare) {
  ASSERT_EQ(grabber.Open_Grabber_edge55(0), PCO_NOERROR);
  // Zero buffers are refused.
  EXPECT_EQ(grabber.Allocate_Framebuffer(0), PCO_ERR_BUFFERS);
  EXPECT_EQ(grabber.Allocate_Framebuffer(4), PCO_NOERROR);
  // Four images are asked for and five are allocated, each 2560 x 2160 pixels of two bytes.
  EXPECT_EQ(SIM_FG(pcosim_fg_last_alloc)(), 5u * 2560 * 2160 * 2);
  // A second allocation while buffers are held is refused, while freeing twice is accepted.
  EXPECT_EQ(grabber.Allocate_Framebuffer(4), PCO_ERR_BUFFERS);
  EXPECT_EQ(grabber.Free_Framebuffer(), PCO_NOERROR);
  EXPECT_EQ(grabber.Free_Framebuffer(), PCO_NOERROR);

  // 201 images of 11 MB pass 2^31 - 1 bytes: refused before the library is asked.
  const int asked = fgCalls("Fg_AllocMemEx");
  EXPECT_EQ(grabber.Allocate_Framebuffer(200), PCO_ERR_NO_MEMORY);
  EXPECT_EQ(fgCalls("Fg_AllocMemEx"), asked);

  SIM_FG(pcosim_fg_fail)("Fg_AllocMemEx", 1);
  // A failed library allocation also comes back as PCO_ERR_NO_MEMORY.
  EXPECT_EQ(grabber.Allocate_Framebuffer(2), PCO_ERR_NO_MEMORY);
}

TEST_F(Grabber, ClosingWithBuffersFreesThemFirst) {
  ASSERT_EQ(grabber.Open_Grabber_edge55(0), PCO_NOERROR);
  ASSERT_EQ(grabber.Allocate_Framebuffer(2), PCO_NOERROR);
  EXPECT_EQ(grabber.Close_Grabber(), PCO_NOERROR);
  // Close freed the buffers, so the later Free_Framebuffer makes no further library call.
  EXPECT_EQ(fgCalls("Fg_FreeMemEx"), 1);
  EXPECT_EQ(grabber.Free_Framebuffer(), PCO_NOERROR);
  EXPECT_EQ(fgCalls("Fg_FreeMemEx"), 1);
}

TEST_F(Grabber, StoppingWhatNeverStartedIsFine) {
  ASSERT_EQ(grabber.Open_Grabber_edge55(0), PCO_NOERROR);
  ASSERT_EQ(grabber.Allocate_Framebuffer(2), PCO_NOERROR);
  // Stopping when no acquisition ran is accepted, while a failing stop or start call comes back as
  // PCO_ERR_ACQUIRE.
  EXPECT_EQ(grabber.Stop_Aquire(), PCO_NOERROR);
  SIM_FG(pcosim_fg_fail)("Fg_stopAcquireEx", 1);
  EXPECT_EQ(grabber.Stop_Aquire(), PCO_ERR_ACQUIRE);
  SIM_FG(pcosim_fg_fail)("Fg_AcquireEx", 1);
  EXPECT_EQ(grabber.Start_Aquire(1), PCO_ERR_ACQUIRE);
}

TEST_F(Grabber, WaitingWithoutAcquisitionFails) {
  ASSERT_EQ(grabber.Open_Grabber_edge55(0), PCO_NOERROR);
  int number = 1;
  EXPECT_EQ(grabber.Wait_For_Image(&number, 1), PCO_ERR_WAIT_IMAGE);
  // A failed wait sets the image number to 0.
  EXPECT_EQ(number, 0);
}

TEST_F(Grabber, WaitTimesOutWhenNoFrameComes) {
  // Ten seconds at a thousandth of the time: the camera is not recording.
  SIM_CL(pcosim_set_time_scale)(0.001);
  ASSERT_EQ(grabber.Open_Grabber_edge55(0), PCO_NOERROR);
  ASSERT_EQ(grabber.Allocate_Framebuffer(2), PCO_NOERROR);
  ASSERT_EQ(grabber.Start_Aquire(0), PCO_NOERROR);
  int number = 1;
  const auto start = std::chrono::steady_clock::now();
  // Scaled to a thousandth, the wait gives up well inside the bound below and also sets the number
  // to 0.
  EXPECT_EQ(grabber.Wait_For_Image(&number, 10), PCO_ERR_WAIT_IMAGE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(rktest::scaled(0.5)));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(grabber.Stop_Aquire(), PCO_NOERROR);
}

// ---- whole frames: camera -> grabber -> reordering ----

struct FrameCase {
  const char* name;
  int model;
  // The low four bits are the packing, and the bits above them are the line order.
  int format;  // line order | packing
  int lines;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Frames : public SimTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, ArriveInSensorRowOrder) {
  const FrameCase& fc = GetParam();
  SIM_CL(pcosim_cam_set)(0, "model", fc.model);
  CPco_cl_com cam;
  CPco_me4 grabber;
  ASSERT_EQ(cam.Open_Cam_Ext(0), PCO_NOERROR);

  const int x0 = 161, y0 = 201, width = 64, height = fc.lines;
  // The ROI is 1-based and inclusive: columns 161 to 224 and rows 201 to 200 + lines.
  ASSERT_EQ(cam.PCO_SetROI(x0, y0, x0 + width - 1, y0 + height - 1), PCO_NOERROR);
  ClTransferParameters p{};
  ASSERT_EQ(cam.PCO_GetTransferParameter(&p, sizeof p), PCO_NOERROR);
  p.DataFormat = static_cast<uint32_t>(fc.format);
  ASSERT_EQ(cam.PCO_SetTransferParameter(&p, sizeof p), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_SetDelayExposure(0, 10000), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_ArmCamera(), PCO_NOERROR);

  // The grabber is opened for the model and given the same format and the region's size. It is
  // acquiring before the camera starts recording.
  ASSERT_EQ(fc.model == 42 ? grabber.Open_Grabber_edge42(0) : grabber.Open_Grabber_edge55(0), PCO_NOERROR);
  ASSERT_EQ(grabber.Set_DataFormat(fc.format), PCO_NOERROR);
  ASSERT_EQ(grabber.Set_Grabber_Size(width, height), PCO_NOERROR);
  ASSERT_EQ(grabber.Allocate_Framebuffer(2), PCO_NOERROR);
  ASSERT_EQ(grabber.Start_Aquire(1), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_SetRecordingState(1), PCO_NOERROR);

  int number = 1;
  ASSERT_EQ(grabber.Wait_For_Image(&number, 5), PCO_NOERROR);
  EXPECT_EQ(number, 1);
  void* frame = nullptr;
  ASSERT_EQ(grabber.Get_Framebuffer_adr(number, &frame), PCO_NOERROR);
  ASSERT_NE(frame, nullptr);
  std::vector<uint16_t> image(static_cast<size_t>(width) * height, 0xFFFF);
  // Reordering brings the lines, sent in the format's line order, back to sensor row order. The
  // last argument is 1 for the Edge 4.2 and 0 otherwise.
  grabber.Reorder_Frame(image.data(), frame, width, height, fc.model == 42 ? 1 : 0);

  // Expected values use zero-based sensor coordinates and the packing from the format's low four
  // bits.
  int wrong = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      if (image[static_cast<size_t>(r) * width + c] != pcosim_pixel(x0 - 1 + c, y0 - 1 + r, fc.format & 0xF)) ++wrong;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(grabber.Stop_Aquire(), PCO_NOERROR);
  EXPECT_EQ(cam.PCO_SetRecordingState(0), PCO_NOERROR);
}

// The cases are line orders 0x000 to 0x400 with 16- and 12-bit packing on the Edge 5.5, 8-bit
// once, and the Edge 4.2 with 9 lines for an odd line count.
INSTANTIATE_TEST_SUITE_P(
    Formats, Frames,
    ::testing::Values(FrameCase{"edge55_16bit_in_order", 55, 0x005, 10}, FrameCase{"edge55_16bit_edges", 55, 0x105, 10},
                      FrameCase{"edge55_16bit_centre_out", 55, 0x205, 10},
                      FrameCase{"edge55_16bit_both_up", 55, 0x305, 10},
                      FrameCase{"edge55_16bit_both_down", 55, 0x405, 10},
                      FrameCase{"edge55_12bit_in_order", 55, 0x007, 10},
                      FrameCase{"edge55_12bit_edges", 55, 0x107, 10},
                      FrameCase{"edge55_12bit_centre_out", 55, 0x207, 10},
                      FrameCase{"edge55_12bit_both_up", 55, 0x307, 10},
                      FrameCase{"edge55_12bit_both_down", 55, 0x407, 10},
                      FrameCase{"edge55_8bit", 55, 0x008, 10}, FrameCase{"edge42_16bit_odd_lines", 42, 0x005, 9},
                      FrameCase{"edge42_12bit", 42, 0x007, 10}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST_F(SimTest, SoftwareTriggerMakesOneFrame) {
  SIM_CL(pcosim_set_time_scale)(0.01);
  CPco_cl_com cam;
  CPco_me4 grabber;
  ASSERT_EQ(cam.Open_Cam_Ext(0), PCO_NOERROR);
  // In trigger mode 1, the camera makes no frame until PCO_ForceTrigger.
  ASSERT_EQ(cam.PCO_SetTriggerMode(1), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_ArmCamera(), PCO_NOERROR);
  ASSERT_EQ(grabber.Open_Grabber_edge55(0), PCO_NOERROR);
  ASSERT_EQ(grabber.Set_Grabber_Size(64, 8), PCO_NOERROR);
  ASSERT_EQ(grabber.Allocate_Framebuffer(2), PCO_NOERROR);
  ASSERT_EQ(grabber.Start_Aquire(0), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_SetRecordingState(1), PCO_NOERROR);

  int number = 1;
  // Before the trigger the wait times out, and the time scale of 0.01 keeps that short.
  EXPECT_EQ(grabber.Wait_For_Image(&number, 10), PCO_ERR_WAIT_IMAGE);
  uint16_t triggered = 0;
  EXPECT_EQ(cam.PCO_ForceTrigger(&triggered), PCO_NOERROR);
  EXPECT_EQ(triggered, 1);
  number = 1;
  // After one trigger, one frame arrives, numbered 1.
  EXPECT_EQ(grabber.Wait_For_Image(&number, 500), PCO_NOERROR);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(grabber.Stop_Aquire(), PCO_NOERROR);
}

}  // namespace
