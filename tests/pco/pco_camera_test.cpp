// The camera command class over the simulated Camera Link serial library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "qvcam/pco.edge/cpco_cl_com.h"
#include "qvcam/pco.edge/pco_err.h"
#include "tests/pco/pco_support.h"

namespace {

using pcotest::hex;
using pcotest::hexText;
using pcotest::SimTest;

// Reads a named value from the simulated camera on a port (port 0 unless given). Tests use it to
// check what the commands left behind in the camera, such as "recording" or "format".
int64_t camGet(const char* name, int port = 0) { return SIM_CL(pcosim_cam_get)(port, name); }
// Sets a named value in the simulated camera to change how it behaves. Most of these are set
// before the open or before the command under test, so that the camera answers the way the test
// needs.
void camSet(const char* name, int64_t value, int port = 0) { SIM_CL(pcosim_cam_set)(port, name, value); }
// Gives how many requests the simulated camera has counted for one command code. Tests compare it
// before and after a call, or check a total, to show how many telegrams a call sent.
int requests(uint16_t code, int port = 0) { return SIM_CL(pcosim_cam_requests)(port, code); }
// Gives the bytes written to the port so far. In the silent-camera test, 8 tries of 5 bytes each
// give 40. A count of 0 shows that a refused open never reached the camera.
int64_t bytesSent(int port = 0) { return SIM_CL(pcosim_cam_bytes)(port); }
// Makes the camera on port 0 answer `code` with `error`. It first lets `skip` requests of that
// code through, then fails the next `count` of them. For example, skip 2 and count 1 on the
// bad-pixel read lets the count request and block 0 pass, then fails block 1.
void injectError(uint16_t code, uint32_t error, int skip, int count) {
  SIM_CL(pcosim_cam_inject_error)(0, code, error, skip, count);
}

// Times one call on the steady clock, so a change of the wall clock during the call cannot distort
// the result.
double secondsOf(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Camera : public SimTest {
 protected:
  // SimTest::SetUp runs first so the simulator exists before the open. ASSERT_EQ ends the test at
  // once if board 0 cannot be opened, so no later check runs against a closed camera.
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(cam.Open_Cam_Ext(0), PCO_NOERROR);
  }
  CPco_cl_com cam;
};

TEST_F(Camera, OpenReadsDescriptionConfigurationAndFirmware) {
  PcoCameraDescriptor d{};
  EXPECT_EQ(cam.PCO_GetCameraDescriptor(&d), PCO_NOERROR);
  EXPECT_EQ(d.SensorWidth(), 2560);
  EXPECT_EQ(d.SensorHeight(), 2160);
  EXPECT_EQ(d.DynamicBits(), 16);
  EXPECT_EQ(d.PixelRate(1), 286000000u);
  EXPECT_EQ(d.PixelRate(2), 0u);
  EXPECT_EQ(d.MinCoolingSetpoint(), -10);
  EXPECT_EQ(d.MaxCoolingSetpoint(), 25);

  ClTransferParameters p{};
  EXPECT_EQ(cam.PCO_GetTransferParameter(&p, sizeof p), PCO_NOERROR);
  EXPECT_EQ(p.baudrate, 115200u);
  EXPECT_EQ(p.ClockFrequency, 85000000u);
  EXPECT_EQ(p.DataFormat, 5u);

  // One size is passed for both buffers, so both must be at least that large.
  char processor[16], fpga[16];
  EXPECT_EQ(cam.GetFirmwareText(processor, fpga, sizeof processor), PCO_NOERROR);
  EXPECT_STREQ(processor, "01.20");
  EXPECT_STREQ(fpga, "02.05");
  // The open switched the time stamps off.
  EXPECT_EQ(camGet("timestamp"), 0);
}

TEST_F(Camera, InfoTextIsAlwaysTerminated) {
  // The buffer is filled with 'x' first, so a missing terminator would show in the string
  // comparison. Eight bytes hold seven characters of the info text plus the NUL.
  char text[8];
  memset(text, 'x', sizeof text);
  EXPECT_EQ(cam.PCO_GetInfo(1, text, sizeof text), PCO_NOERROR);
  EXPECT_STREQ(text, "pco.edg");
  char whole[64];
  EXPECT_EQ(cam.PCO_GetInfo(1, whole, sizeof whole), PCO_NOERROR);
  EXPECT_STREQ(whole, "pco.edge 5.5 CL (simulated camera)");
}

// This test uses SimTest rather than Camera, so the health bits can be set before the open prints
// them. health_e has two bits set and gives two error lines. The warning bit left unset must not
// be printed.
TEST_F(SimTest, OpenPrintsTheHealthBitsThatAreSet) {
  camSet("health_w", 0x8);
  camSet("health_e", 0x10002);
  camSet("health_s", 0x4);
  CPco_cl_com cam;
  testing::internal::CaptureStdout();
  ASSERT_EQ(cam.Open_Cam_Ext(0), PCO_NOERROR);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* line : {"Warning: image sensor temperature.\n", "Error: power supply temperature.\n",
                           "Error: camera interface failure.\n", "Status: recording state is on.\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(out.find("Warning: power supply voltage range."), std::string::npos);
  EXPECT_NE(out.find("Camera device 0: Main uP 01.20, variant 0\n"), std::string::npos);
}

// Board 11 and board 1 do not exist on a one-port simulator. A serial init made to fail once also
// refuses the open, without sending a byte. The later open of 0x100 succeeds on board 0.
TEST_F(SimTest, BoardsThatCannotBeOpened) {
  CPco_cl_com cam;
  EXPECT_EQ(cam.Open_Cam_Ext(11), PCO_ERR_NO_DRIVER);
  EXPECT_EQ(cam.Open_Cam_Ext(1), PCO_ERR_NO_DRIVER);  // one port only
  SIM_CL(pcosim_cl_fail)("clSerialInit", -10003, 1);
  EXPECT_EQ(cam.Open_Cam_Ext(0), PCO_ERR_NO_DRIVER);
  EXPECT_EQ(bytesSent(), 0);
  // Only the low byte names the board.
  EXPECT_EQ(cam.Open_Cam_Ext(0x100), PCO_NOERROR);
}

// While a holds board 0, b is refused before it sends anything, because the byte count does not
// change. Closing c, which holds board 1, even twice, does not free board 0. Only a's close lets b
// in.
TEST_F(SimTest, EachBoardIsOpenOnceAndClosingFreesOnlyItsOwn) {
  SIM_CL(pcosim_set_ports)(2);
  CPco_cl_com a, b, c;
  ASSERT_EQ(a.Open_Cam_Ext(0), PCO_NOERROR);
  const int64_t sent = bytesSent(0);
  EXPECT_EQ(b.Open_Cam_Ext(0), PCO_ERR_NO_DRIVER);
  EXPECT_EQ(bytesSent(0), sent);

  ASSERT_EQ(c.Open_Cam_Ext(1), PCO_NOERROR);
  EXPECT_EQ(c.Close_Cam(), PCO_NOERROR);
  EXPECT_EQ(c.Close_Cam(), PCO_NOERROR);  // already closed: only logged
  EXPECT_EQ(b.Open_Cam_Ext(0), PCO_ERR_NO_DRIVER);

  EXPECT_EQ(a.Close_Cam(), PCO_NOERROR);
  EXPECT_EQ(b.Open_Cam_Ext(0), PCO_NOERROR);
}

// 0x11 marks two supported rates. Two rates, two tries each, over two passes make 8 tries, and 8
// tries of 5 bytes give the 40 bytes checked. The second open on the same object shows that the
// failed open gave the board back.
TEST_F(SimTest, NoAnswerAtAnyRateLeavesTheCameraClosed) {
  camSet("silent", 1);
  camSet("supported", 0x11);  // 9600 and 115200: two rates, two tries each, two passes
  CPco_cl_com cam;
  EXPECT_EQ(cam.Open_Cam_Ext(0), PCO_ERR_NO_CAMERA);
  EXPECT_EQ(bytesSent(), 8 * 5);
  // The port was given back and the board is free again.
  camSet("silent", 0);
  EXPECT_EQ(cam.Open_Cam_Ext(0), PCO_NOERROR);
}

// The camera stays at its old rate, so the class reconnects at the rate it first found.
// set_baudrate still reports no error.
TEST_F(Camera, BaudRateSwitchThatTheCameraIgnoresReconnects) {
  camSet("ignore_baud_switch", 1);
  EXPECT_EQ(cam.set_baudrate(57600), PCO_NOERROR);
  ClTransferParameters p{};
  ASSERT_EQ(cam.PCO_GetTransferParameter(&p, sizeof p), PCO_NOERROR);
  EXPECT_EQ(p.baudrate, 115200u);  // the rate the camera was found at again
  EXPECT_EQ(camGet("line_code"), 1 << 4);
}

// With 0x09 the reconnect cannot find the camera, so the object is closed. Its next command fails
// with PCO_ERR_IO. After support is restored, a second object can open board 0, which shows the
// board was freed.
TEST_F(Camera, LostCameraAfterABaudRateSwitchIsClosedAndItsBoardFreed) {
  camSet("ignore_baud_switch", 1);
  camSet("supported", 0x09);  // the reconnect cannot reach 115200 any more
  EXPECT_EQ(cam.set_baudrate(57600), PCO_ERR_NO_CAMERA);
  uint16_t mode;
  EXPECT_EQ(cam.PCO_GetHotPixelMode(&mode), PCO_ERR_IO);
  camSet("supported", 0xFF);
  CPco_cl_com other;
  EXPECT_EQ(other.Open_Cam_Ext(0), PCO_NOERROR);
}

// Recording is already off after the open, so asking for state 0 costs a single exchange and no
// 0x0614 request is sent.
TEST_F(Camera, RecordingStateAlreadyInForceCostsOneTelegram) {
  const int before = requests(0);
  EXPECT_EQ(cam.PCO_SetRecordingState(0), PCO_NOERROR);
  EXPECT_EQ(requests(0) - before, 1);
  EXPECT_EQ(requests(0x0614), 0);
}

// With timebase 1,1 the 200000 is read as 200000 µs, which is 200 ms. The 100 ms the camera needs
// to start lies inside the wait, so the state is reached.
TEST_F(Camera, RecordingStateWaitsInMicroseconds) {
  // 200 ms of exposure; the camera takes 100 ms to start.
  camSet("settle_ms", 100);
  ASSERT_EQ(cam.PCO_SetTimebase(1, 1), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_SetDelayExposure(0, 200000), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_ArmCamera(), PCO_NOERROR);
  EXPECT_EQ(cam.PCO_SetRecordingState(1), PCO_NOERROR);
  EXPECT_EQ(camGet("recording"), 1);
}

// The camera never reaches the state. The elapsed time must be at least 50 ms and under 5 s, so
// the call both waits and then gives up with PCO_ERR_TIMEOUT.
TEST_F(Camera, RecordingStateThatNeverComesIsATimeOut) {
  ASSERT_EQ(cam.PCO_SetDelayExposure(0, 50000), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_ArmCamera(), PCO_NOERROR);
  camSet("stuck", 1);
  uint32_t err = 0;
  const double seconds = secondsOf([&] { err = cam.PCO_SetRecordingState(1); });
  EXPECT_EQ(err, PCO_ERR_TIMEOUT);
  EXPECT_GE(seconds, 0.05);
  EXPECT_LT(seconds, 5.0);
}

// A camera that reaches the state within the wait (20 ms of exposure, 10 ms to settle) is no
// time-out, also when each look at it holds the host up far longer (a busy machine).
TEST_F(Camera, RecordingStateReachedInTimeIsNoTimeOutOnABusyHost) {
  // 20000 µs is 20 ms of exposure. Each 0x0514 request holds the host 100 ms, far longer than the
  // 10 ms settle time.
  ASSERT_EQ(cam.PCO_SetTimebase(1, 1), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_SetDelayExposure(0, 20000), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_ArmCamera(), PCO_NOERROR);
  camSet("settle_ms", 10);
  camSet("held_code", 0x0514);
  camSet("held_ms", 100);
  EXPECT_EQ(cam.PCO_SetRecordingState(1), PCO_NOERROR);
  EXPECT_EQ(camGet("recording"), 1);
}

TEST_F(Camera, RecordingStateWaitsWithoutTheTimingQuery) {
  camSet("settle_ms", 100);
  ASSERT_EQ(cam.PCO_SetDelayExposure(0, 1), PCO_NOERROR);
  ASSERT_EQ(cam.PCO_ArmCamera(), PCO_NOERROR);
  // The 0x1012 query fails once. The state change must still wait and succeed without its answer.
  injectError(0x1012, 0x80001016, 0, 1);
  EXPECT_EQ(cam.PCO_SetRecordingState(1), PCO_NOERROR);
}

TEST_F(Camera, RefusedStateChangeIsPassedOn) {
  // Not armed: the camera will not record.
  EXPECT_EQ(cam.PCO_SetRecordingState(1), 0x80001021u);
}

// Each command's request telegram, checksum left out.
struct Encoding {
  // Printed as the test name and used by PrintTo.
  const char* name;
  // The command code under which the simulator keeps the last request, so the test can fetch it
  // after the call.
  uint16_t code;
  std::function<uint32_t(CPco_cl_com&)> call;
  // Expected bytes as hex, from the code bytes up to but not including the checksum.
  std::string request;
};

// Lets gtest print a case by its name instead of dumping the raw bytes of the struct and its
// std::function.
void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }

// Deriving from Camera means every case runs on a camera that is already open.
class CommandEncoding : public Camera, public ::testing::WithParamInterface<Encoding> {};

TEST_P(CommandEncoding, PutsItsFieldsLittleEndian) {
  GetParam().call(cam);
  uint8_t request[300] = {};
  const size_t n = SIM_CL(pcosim_cam_last_request)(0, GetParam().code, request, sizeof request);
  // Every telegram must hold the 4 header bytes and a checksum. Its third and fourth bytes give
  // the total length including the checksum: the trigger telegram has 6 bytes plus 1 checksum
  // byte, which is 0x07.
  ASSERT_GT(n, 4u);
  unsigned sum = 0;
  // The checksum is the low byte of the sum of all bytes before it.
  for (size_t i = 0; i + 1 < n; ++i) sum += request[i];
  EXPECT_EQ(request[n - 1], static_cast<uint8_t>(sum));
  EXPECT_EQ(hexText(std::vector<uint8_t>(request, request + n - 1)), GetParam().request);
}

// Sixteen zero bytes that pad the longer telegrams: with 12 leading bytes and 1 checksum byte they
// total 29 (0x1D).
const char* kZeros16 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Each field is little-endian. 286000000 is 0x110C0380 and goes out as 80 03 0C 11. A setpoint of
// -5 goes out as FB FF in two's complement. A row time of 12.3456789e-6 s goes out as 0x3039 =
// 12345, the time in nanoseconds with the fraction dropped. Some values are not sent as given:
// hot-pixel mode 2 goes out as 0, noise filter 5 as 1, and the last hw_signal argument 7 as 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandEncoding,
    ::testing::Values(
        Encoding{"trigger", 0x0412, [](CPco_cl_com& c) { return c.PCO_SetTriggerMode(2); }, "12 04 07 00 02 00"},
        Encoding{"delay_exposure", 0x0212, [](CPco_cl_com& c) { return c.PCO_SetDelayExposure(0x01020304, 0x0A0B0C0D); },
                 "12 02 0D 00 04 03 02 01 0D 0C 0B 0A"},
        Encoding{"timebase", 0x0D12, [](CPco_cl_com& c) { return c.PCO_SetTimebase(1, 2); }, "12 0D 09 00 01 00 02 00"},
        Encoding{"row_timing", 0x2312, [](CPco_cl_com& c) { return c.PCO_SetRowTiming(7, 12.3456789e-6); },
                 std::string("12 23 1D 00 01 00 00 00 39 30 00 00 ") + kZeros16},
        Encoding{"num_rows", 0x2512, [](CPco_cl_com& c) { return c.PCO_SetNumRows(5, 0x10000); },
                 std::string("12 25 1D 00 05 00 00 00 00 00 01 00 ") + kZeros16},
        Encoding{"camera_setup", 0x1210,
                 [](CPco_cl_com& c) {
                   // Only two flag words are passed; the telegram carries them followed by zero
                   // fill.
                   const uint32_t flags[2] = {0xAABBCCDD, 1};
                   return c.PCO_SetCameraSetup(1, flags);
                 },
                 "10 12 17 00 01 00 DD CC BB AA 01 00 00 00 00 00 00 00 00 00 00 00"},
        Encoding{"roi", 0x0311, [](CPco_cl_com& c) { return c.PCO_SetROI(1, 2, 0x300, 4); },
                 "11 03 0D 00 01 00 02 00 00 03 04 00"},
        Encoding{"pixel_rate", 0x0711, [](CPco_cl_com& c) { return c.PCO_SetPixelRate(286000000); },
                 "11 07 09 00 80 03 0C 11"},
        Encoding{"cooling", 0x1111, [](CPco_cl_com& c) { return c.PCO_SetCoolingSetpointTemperature(-5); },
                 "11 11 07 00 FB FF"},
        Encoding{"fan", 0x0C10, [](CPco_cl_com& c) { return c.PCO_SetFan(1, 50); }, "10 0C 0B 00 01 00 32 00 00 00"},
        Encoding{"hot_pixel_unknown", 0x1F11, [](CPco_cl_com& c) { return c.PCO_SetHotPixelMode(2); },
                 "11 1F 07 00 00 00"},
        Encoding{"hot_pixel_0x100", 0x1F11, [](CPco_cl_com& c) { return c.PCO_SetHotPixelMode(0x100); },
                 "11 1F 07 00 00 01"},
        Encoding{"noise_filter", 0x1A11, [](CPco_cl_com& c) { return c.PCO_SetNoiseFilterMode(5); },
                 "11 1A 07 00 01 00"},
        Encoding{"correction", 0x2B11, [](CPco_cl_com& c) { return c.PCO_SetCorrectionMode(1); },
                 "11 2B 0D 00 01 00 00 00 00 00 00 00"},
        Encoding{"compression", 0x3311, [](CPco_cl_com& c) { return c.SetCompressionMode(1, 2); },
                 "11 33 09 00 01 00 02 00"},
        Encoding{"wavetable", 0x1112, [](CPco_cl_com& c) { return c.PCO_SetWavetableState(3, 4); },
                 "12 11 09 00 03 00 04 00"},
        Encoding{"hw_signal", 0x1A12, [](CPco_cl_com& c) { return c.PCO_SetHWSignal(2, 1, 4, 8, 2, 7); },
                 "12 1A 11 00 02 00 01 00 04 00 08 00 02 00 01 00"},
        Encoding{"hw_signal_timing", 0x2792, [](CPco_cl_com& c) { return c.PCO_SetHWSignalTiming(1, 2, 3); },
                 std::string("92 27 1D 00 01 00 02 00 03 00 00 00 ") + kZeros16},
        Encoding{"power_down", 0x0F12, [](CPco_cl_com& c) { return c.PCO_SetPowerDownMode(1); }, "12 0F 07 00 01 00"},
        Encoding{"clear_bad_pixels", 0x2211, [](CPco_cl_com& c) { return c.PCO_ClearBadPixelList(1); },
                 "11 22 0F 00 01 00 FE AF 00 10 BA AB 00 20"},
        Encoding{"info", 0x0A10,
                 [](CPco_cl_com& c) {
                   // Only the request is checked here; the reply text written into t is not looked
                   // at.
                   char t[16];
                   return c.PCO_GetInfo(1, t, sizeof t);
                 },
                 "10 0A 09 00 01 00 00 00"}),
    [](const testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

TEST_F(Camera, QueriesReadTheirFields) {
  ASSERT_EQ(cam.PCO_SetROI(161, 9, 320, 16), PCO_NOERROR);
  uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  EXPECT_EQ(cam.PCO_GetROI(&x0, &y0, &x1, &y1), PCO_NOERROR);
  EXPECT_EQ(std::vector<int>({x0, y0, x1, y1}), std::vector<int>({161, 9, 320, 16}));

  int16_t sensor = 0, camera = 0, power = 0;
  EXPECT_EQ(cam.PCO_GetTemperature(&sensor, &camera, &power), PCO_NOERROR);
  EXPECT_EQ(std::vector<int>({sensor, camera, power}), std::vector<int>({50, 320, 350}));

  ASSERT_EQ(cam.PCO_SetFan(1, 42), PCO_NOERROR);
  uint16_t mode = 0, value = 0;
  EXPECT_EQ(cam.PCO_GetFanStatus(&mode, &value), PCO_NOERROR);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(value, 42);

  uint32_t rate = 0;
  ASSERT_EQ(cam.PCO_SetPixelRate(286000000), PCO_NOERROR);
  EXPECT_EQ(cam.PCO_GetPixelRate(&rate), PCO_NOERROR);
  EXPECT_EQ(rate, 286000000u);

  // selected starts at 9, so a field the query failed to fill would show in the comparison.
  uint16_t enabled = 0, type = 0, polarity = 0, filter = 0, selected = 9;
  ASSERT_EQ(cam.PCO_SetHWSignal(3, 1, 2, 4, 1, 1), PCO_NOERROR);
  EXPECT_EQ(cam.PCO_GetHWSignal(3, &enabled, &type, &polarity, &filter, &selected), PCO_NOERROR);
  EXPECT_EQ(std::vector<int>({enabled, type, polarity, filter, selected}), std::vector<int>({1, 2, 4, 1, 1}));

  // Null outputs are skipped.
  EXPECT_EQ(cam.PCO_GetROI(nullptr, nullptr, nullptr, nullptr), PCO_NOERROR);
}

// The two flag words come back as the counts of additional lines (12) and dark lines (4) in the
// printed setup.
TEST_F(Camera, CameraSetupIsPrinted) {
  const uint32_t flags[2] = {12, 4};
  ASSERT_EQ(cam.PCO_SetCameraSetup(1, flags), PCO_NOERROR);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cam.PCO_GetCameraSetup(1), PCO_NOERROR);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Camera setup type: 1\n  - number of total additional lines: 12\n  - number of dark lines: 4\n");
}

// An unknown timing value is still sent and answered without error. The known values are printed
// to stderr.
TEST_F(Camera, SignalTimingTelegramIsAnsweredAndUnknownTimingsNamed) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(cam.PCO_SetHWSignalTiming(1, 1, 7), PCO_NOERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PCO_SetHWSignalTiming: 7 is an unknown signal timing value.\nKnown values:\n"
            "  1 first line is exposing\n  2 all lines are exposing\n  3 last line is exposing\n"
            "  4 any line is exposing\nContinuing...\n");
}

// A DataFormat of 0x207 is split in two: the low byte 7 becomes the camera's format and 0x200 its
// line order.
TEST_F(Camera, TransferParametersSetTheCameraFormatAndLineOrder) {
  ClTransferParameters p{};
  ASSERT_EQ(cam.PCO_GetTransferParameter(&p, sizeof p), PCO_NOERROR);
  p.DataFormat = 0x207;
  EXPECT_EQ(cam.PCO_SetTransferParameter(&p, sizeof p), PCO_NOERROR);
  EXPECT_EQ(camGet("format"), 7);
  EXPECT_EQ(camGet("line_order"), 0x200);
  // What is read back is what the open found.
  ClTransferParameters q{};
  ASSERT_EQ(cam.PCO_GetTransferParameter(&q, sizeof q), PCO_NOERROR);
  // A set does not change the parameters kept from the open, so the format still reads back as 5.
  EXPECT_EQ(q.DataFormat, 5u);

  // A failed 0x1016 request passes its camera error code back to the caller.
  injectError(0x1016, 0x80001016, 0, 1);
  EXPECT_EQ(cam.PCO_SetTransferParameter(&p, sizeof p), 0x80001016u);
}

// model 42 stands for a camera that lacks the sCMOS output format; the low byte 7 of 0x107 still
// reaches the camera as its format.
TEST_F(SimTest, CameraWithoutTheSccmosOutputFormatTakesTransferParameters) {
  camSet("model", 42);
  CPco_cl_com cam;
  ASSERT_EQ(cam.Open_Cam_Ext(0), PCO_NOERROR);
  ClTransferParameters p{};
  ASSERT_EQ(cam.PCO_GetTransferParameter(&p, sizeof p), PCO_NOERROR);
  p.DataFormat = 0x107;
  EXPECT_EQ(cam.PCO_SetTransferParameter(&p, sizeof p), PCO_NOERROR);
  EXPECT_EQ(camGet("format"), 7);
}

TEST_F(Camera, BadPixelListsRoundTripInBlocks) {
  std::vector<PcoBadPixel> list;
  for (int i = 0; i < 70; ++i) list.push_back(PcoBadPixel{static_cast<uint16_t>(i), static_cast<uint16_t>(3 * i)});
  // Blocks hold up to 64 entries, so 70 entries go out as 64 + 6 in two 0x2011 requests.
  EXPECT_EQ(cam.PCO_WriteBadPixelList(0, list.data(), 70), PCO_NOERROR);
  EXPECT_EQ(requests(0x2011), 2);

  int count = 0, maximum = 0;
  EXPECT_EQ(cam.PCO_GetBadPixelNum(0, &count, &maximum), PCO_NOERROR);
  EXPECT_EQ(count, 70);
  EXPECT_EQ(maximum, 1000);
  std::vector<PcoBadPixel> back(128);
  // Room for 128 entries, two full blocks, while only 70 are stored.
  EXPECT_EQ(cam.PCO_ReadBadPixelList(0, back.data(), &count, 128), PCO_NOERROR);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(back[static_cast<size_t>(i)].y, 3 * i);

  EXPECT_EQ(cam.PCO_ClearBadPixelList(0), PCO_NOERROR);
  EXPECT_EQ(cam.PCO_GetBadPixelNum(0, &count, &maximum), PCO_NOERROR);
  EXPECT_EQ(count, 0);
  // An empty list sends nothing.
  EXPECT_EQ(cam.PCO_WriteBadPixelList(0, list.data(), 0), PCO_NOERROR);
  EXPECT_EQ(requests(0x2011), 2);
}

TEST_F(Camera, LostBadPixelBlockIsAFailure) {
  // 130 pixels make three blocks of 64 + 64 + 2. Every coordinate is 7, so anything read from the
  // camera is easy to tell apart.
  std::vector<uint16_t> xy(2 * 130, 7);
  SIM_CL(pcosim_cam_bad_pixels)(0, 1, xy.data(), 130);
  // Count, block 0, then block 1 fails: block 2 is neither asked for nor made up.
  injectError(0x2111, 0x80001013, 2, 1);
  // The buffer starts filled with {1, 1} and holds 192 entries, three blocks. pixels[64], the
  // first entry of the failed block 1, must keep its 1.
  std::vector<PcoBadPixel> pixels(192, PcoBadPixel{1, 1});
  int count = 0;
  EXPECT_EQ(cam.PCO_ReadBadPixelList(1, pixels.data(), &count, 192), 0x80001013u);
  EXPECT_EQ(requests(0x2111), 3);
  EXPECT_EQ(pixels[0].x, 7);
  EXPECT_EQ(pixels[64].x, 1);

  // Writing goes on after a lost block but does not report success.
  std::vector<PcoBadPixel> list(130, PcoBadPixel{2, 2});
  // The first block fails, yet all three blocks are sent. The first error is what the call
  // returns.
  injectError(0x2011, 0x80001012, 0, 1);
  EXPECT_EQ(cam.PCO_WriteBadPixelList(1, list.data(), 130), 0x80001012u);
  EXPECT_EQ(requests(0x2011), 3);
}

TEST_F(Camera, VerboseLevelPrintsSignalsAndTables) {
  // The level is set through the class, not the object, so every object shares it. It is put back
  // to 0 right after the capture, so later tests do not print at this level.
  CPco_cl_com::SetLogLevel(1);
  testing::internal::CaptureStdout();
  uint16_t enabled;
  EXPECT_EQ(cam.PCO_GetHWSignal(0, &enabled, nullptr, nullptr, nullptr, nullptr), PCO_NOERROR);
  EXPECT_EQ(cam.PrintLutList(), PCO_NOERROR);
  const std::string out = testing::internal::GetCapturedStdout();
  CPco_cl_com::SetLogLevel(0);
  EXPECT_NE(out.find("  HW signal 0 current state:\n  Enabled  1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Camera has 2 lookup tables\n  Lookup Table 1\n  Description sqrt 16 to 8 bit\n"
                     "  Identifier  5650\n  InputWidth  16\n  OutputWidth 08\n"),
            std::string::npos)
      << out;
}

}  // namespace
