#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pvcam/pvcam_support.h"

namespace {

// Configures camera 1 again with the size, binning and window its record holds (sizes and
// binnings below 1 are refused, not kept), with an exposure of 1 s.
int configureAsIs(void*& buffer) {
  QVCamInfo* r = QVCamGetInfoPtr(1);
  if (!r) return 1;
  return QVCamConfig(1, &buffer, r->nx, r->ny, -1, -1, r->bx, r->by, -1, 1.0f);
}

using pvtest::PvcamTest;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class Acquisition : public PvcamTest {
 protected:
  void SetUp() override {
    PvcamTest::SetUp();
    ASSERT_EQ(open(pvtest::kCoolSnap), 1);
    ASSERT_EQ(QVCamSetExp(1, &buffer, 1.0f, 0), 0);
    clearTranscript();
  }

  // The configured image of camera 1, read with no transform.
  std::vector<uint16_t> read(int* result = nullptr) {
    const QVCamInfo& r = info(1);
    std::vector<uint16_t> image(static_cast<size_t>(r.nx) * r.ny);
    const int rc = QVCamRead(1, &buffer, image.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                             0, nullptr, 0, 0, QVCAM_XFORM_NONE, nullptr, nullptr);
    if (result) *result = rc;
    return image;
  }

  // True when every pixel is the simulation's pixel of frame f, for an image whose first
  // pixel comes from sensor (column, row) and steps by the binning.
  static bool holdsFrame(const std::vector<uint16_t>& image, int column, int row, int frame) {
    const QVCamInfo& r = info(1);
    for (int j = 0; j < r.ny; ++j) {
      for (int i = 0; i < r.nx; ++i) {
        if (image[static_cast<size_t>(j) * r.nx + i] != pvcamsim_pixel(column + i * r.bx, row + j * r.by, frame)) {
          ADD_FAILURE() << "pixel " << i << "," << j << " of frame " << frame;
          return false;
        }
      }
    }
    return true;
  }

  void* buffer = nullptr;
};

TEST_F(Acquisition, ExposureDeliversTheBinnedRegion) {
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(lines().back(), "pl_exp_setup_seq 0 1 1 440 951 2 264 775 2 0 10");
  EXPECT_EQ(QVCamExpose(1, &buffer, 2), 0);
  int result = -1;
  const std::vector<uint16_t> image = read(&result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(holdsFrame(image, 440, 264, 0));

  // Wait mode 3 starts the exposure and then pulses the trigger after 55 ms.
  EXPECT_EQ(QVCamExpose(1, &buffer, 3), 0);
  EXPECT_EQ(pvtest::g_dio.pulses, 1);
  EXPECT_NE(std::find(pvtest::g_sleeps.begin(), pvtest::g_sleeps.end(), 55000), pvtest::g_sleeps.end());
}

TEST_F(Acquisition, RefusedWindowKeepsTheLastOne) {
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 0);
  clearTranscript();
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamConfig(1, &buffer, 2000, 2000, 0, 0, 1, 1, QVCAM_ROI_CENTRAL, 0.01f), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid CCD coordinates. Check:\n"), std::string::npos);
  EXPECT_EQ(transcript(), "");
  EXPECT_EQ(info(1).nx, 256);
  EXPECT_EQ(info(1).bx, 2);
  EXPECT_EQ(driver().Region(1).s1, 440);
  EXPECT_EQ(QVCamExpose(1, &buffer, 2), 0);
  EXPECT_TRUE(holdsFrame(read(), 440, 264, 0));
}

// The image a completed exposure left in the camera buffer is offered where it lies when a
// read would copy it unchanged; otherwise (a window with skipped pixels, a transform, an
// exposure not complete) only the read delivers it.
TEST_F(Acquisition, CompletedImageIsOfferedWhereTheLibraryWroteIt) {
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 0);
  EXPECT_EQ(QVCamDeliveredImage(1, &buffer, QVCAM_XFORM_NONE), nullptr);  // nothing exposed yet
  ASSERT_EQ(QVCamExpose(1, &buffer, 2), 0);
  const uint16_t* direct = QVCamDeliveredImage(1, &buffer, QVCAM_XFORM_NONE);
  ASSERT_EQ(direct, static_cast<const uint16_t*>(buffer));
  EXPECT_TRUE(holdsFrame(std::vector<uint16_t>(direct, direct + 256 * 256), 440, 264, 0));
  EXPECT_EQ(QVCamDeliveredImage(1, &buffer, QVCAM_XFORM_MIRROR_LR), nullptr);

  // Sizes and binnings below 1 are refused, not read as "keep": the record stays.
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamConfig(1, &buffer, 0, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 1);
  EXPECT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, -1, 2, QVCAM_ROI_CENTRAL, 0.01f), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Config: invalid image size 256x256 or binning -1x2.\n"),
            std::string::npos);
  EXPECT_EQ(info(1).nx, 256);
  EXPECT_EQ(info(1).bx, 2);

  ASSERT_EQ(QVCamConfig(1, &buffer, 64, 64, 8, 4, 1, 1, QVCAM_ROI_SKIP, 0.01f), 0);
  ASSERT_EQ(QVCamExpose(1, &buffer, 2), 0);
  EXPECT_EQ(QVCamDeliveredImage(1, &buffer, QVCAM_XFORM_NONE), nullptr);
}

TEST_F(Acquisition, StatusFollowsTheLibrary) {
  struct Case {
    int polls, behaviour;
    std::vector<int> statuses;
    const char* message;
  };
  const Case table[] = {
      {4, PVCAMSIM_COMPLETES, {QVCAM_STATUS_EXPOSING, QVCAM_STATUS_READING, QVCAM_STATUS_READING, QVCAM_STATUS_COMPLETE},
       ""},
      {1, PVCAMSIM_READOUT_FAILS, {QVCAM_STATUS_COMPLETE}, "GetStatus: readout failed: value out of range (C104).\n"},
      {1, PVCAMSIM_NEVER_COMPLETES, {QVCAM_STATUS_EXPOSING, QVCAM_STATUS_EXPOSING}, ""},
  };
  for (const Case& c : table) {
    SIM(pvcamsim_status)(c.polls, c.behaviour);
    ASSERT_EQ(QVCamExpose(1, &buffer, 0), 0);
    testing::internal::CaptureStderr();
    for (size_t k = 0; k < c.statuses.size(); ++k) {
      const int before = SIM(pvcamsim_calls)("pl_exp_check_status");
      EXPECT_EQ(QVCamGetStatus(1), c.statuses[k]) << c.polls << "/" << c.behaviour << " poll " << k;
      EXPECT_EQ(SIM(pvcamsim_calls)("pl_exp_check_status"), before + 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }

  // A read before the readout completed still reads, after its warning.
  SIM(pvcamsim_status)(4, PVCAMSIM_COMPLETES);
  ASSERT_EQ(QVCamExpose(1, &buffer, 0), 0);
  EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_EXPOSING);
  testing::internal::CaptureStderr();
  int result = -1;
  read(&result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Read: POSSIBLE CODING ERROR. Readout may be incomplete (last status 1, expecting 3)\n");
}

TEST_F(Acquisition, CameraThatNeverCompletesTimesOut) {
  SIM(pvcamsim_status)(1, PVCAMSIM_NEVER_COMPLETES);
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 0);
  clearTranscript();
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamExpose(1, &buffer, 2), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Wait: camera 1 timed out after ", 0), 0u) << err;
  EXPECT_EQ(lines().back(), "pl_exp_abort 0 2");
}

// A dark exposure waits in the driver for the whole image: a camera that never completes one
// keeps it waiting for the exposure and the readout, unless the client's abort ends the wait.
TEST_F(Acquisition, AnAbortEndsTheWaitForAnImageThatNeverCompletes) {
  SIM(pvcamsim_status)(1, PVCAMSIM_NEVER_COMPLETES);
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 0);
  QVCamSetStopCheck([] { return 1; });
  clearTranscript();
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QVCamDark(1, &buffer, 60.0f, 0), 1);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  QVCamSetStopCheck(nullptr);
  EXPECT_NE(err.find("Wait: camera 1: ended by an abort.\n"), std::string::npos) << err;
  // Far from the minute the exposure alone would have taken.
  EXPECT_LT(took.count(), 30.0);
  const std::vector<std::string> sent = lines();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "pl_exp_abort 0 2"), sent.end());
}

struct RetryCase {
  const char* name;
  const char* function;
  int failures;
  int result;
  int sleeps;
  int sleepUs;
  const char* first;  // the first message
  const char* last;   // the last message
};

class Retries : public Acquisition, public ::testing::WithParamInterface<RetryCase> {
 protected:
  int run(const char* name) {
    const std::string op = name;
    float celsius = 0;
    if (op == "Expose") return QVCamExpose(1, &buffer, 0);
    if (op == "Dark") return QVCamDark(1, &buffer, 1.0f, 0);
    if (op == "GetTemp") return QVCamGetTemp(1, &celsius);
    // The stored exposure: nothing else sets the camera up before the retried set-up.
    return configureAsIs(buffer);
  }
};

TEST_P(Retries, FailedCallsAreRetriedThenGivenUp) {
  const RetryCase& c = GetParam();
  void* b = nullptr;
  ASSERT_EQ(QVCamSetExp(1, &b, 1.0f, 0), 0);
  buffer = b;
  SIM(pvcamsim_fail)(c.function, c.failures);
  const int before = SIM(pvcamsim_calls)(c.function);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(c.name), c.result);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind(c.first, 0), 0u) << err.substr(0, 300);
  EXPECT_GE(err.size(), strlen(c.last));
  EXPECT_EQ(err.substr(err.size() - std::min(err.size(), strlen(c.last))), c.last);
  EXPECT_EQ(std::count(pvtest::g_sleeps.begin(), pvtest::g_sleeps.end(), c.sleepUs), c.sleeps);
  const int calls = SIM(pvcamsim_calls)(c.function) - before;
  // Given up: the two first calls and one after each pause.
  EXPECT_EQ(calls, c.result == 0 ? c.failures + 1 : c.sleeps + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Retries,
    ::testing::Values(
        RetryCase{"Expose", "pl_exp_start_seq", 3, 0, 2, 30000,
                  "Expose: unable to start camera exposure. injected failure (C107). Retrying...\n",
                  "Expose: injected failure (C107).  Retrying 3...\n"},
        // A camera that keeps refusing is given up after about 5 s of pauses (166 of 30 ms),
        // not after two minutes.
        RetryCase{"Expose", "pl_exp_start_seq", 5000, 1, 166, 30000,
                  "Expose: unable to start camera exposure. injected failure (C107). Retrying...\n",
                  "Expose: injected failure (C107).  Retrying 167...\n"
                  "Expose: too many retries of pl_exp_start_seq().  Quitting...\n"},
        RetryCase{"Dark", "pl_exp_start_seq", 1, 0, 0, 30000,
                  "Dark: unable to start camera exposure. injected failure (C107). Retrying...\n",
                  "Dark: unable to start camera exposure. injected failure (C107). Retrying...\n"},
        RetryCase{"Config", "pl_exp_setup_seq", 2, 0, 1, 60000,
                  "Config: unable to setup camera. injected failure (C107). Retrying 1...\n",
                  "Config: injected failure (C107).  Retrying 2...\n"},
        RetryCase{"Config", "pl_exp_setup_seq", 5000, 1, 83, 60000,
                  "Config: unable to setup camera. injected failure (C107). Retrying 1...\n",
                  "Config: unable to setup the camera.  Too many retries.\n"
                  "Config: last pvcam error: injected failure (C107).\n"}),
    [](const auto& info) { return std::string(info.param.name) + "_" + std::to_string(info.param.failures); });

// The client's abort (its leaving, a close request) ends the retries between two calls: the
// operation fails at once, with the shutters of the camera closed by its caller.
TEST_F(Acquisition, AnAbortEndsTheRetriesBetweenTwoCalls) {
  void* b = nullptr;
  ASSERT_EQ(QVCamSetExp(1, &b, 1.0f, 0), 0);
  buffer = b;
  static int s_asked = 0;
  s_asked = 0;
  // The abort comes while the third pause is due.
  QVCamSetStopCheck([] { return ++s_asked >= 3 ? 1 : 0; });
  SIM(pvcamsim_fail)("pl_exp_start_seq", 5000);
  const int before = SIM(pvcamsim_calls)("pl_exp_start_seq");
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamExpose(1, &buffer, 0), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  QVCamSetStopCheck(nullptr);
  SIM(pvcamsim_fail)("pl_exp_start_seq", 0);
  EXPECT_EQ(SIM(pvcamsim_calls)("pl_exp_start_seq") - before, 4);
  EXPECT_EQ(std::count(pvtest::g_sleeps.begin(), pvtest::g_sleeps.end(), 30000), 2);
  EXPECT_NE(err.find("Expose: retries ended by an abort.\n"), std::string::npos) << err;
  // Without a stop check nothing ends them early, and the camera exposes again.
  EXPECT_EQ(QVCamExpose(1, &buffer, 0), 0);
}

// The idle chore reads the temperature every 5 s: a library that keeps failing is given up
// after about half a second (16 reads, 30 ms apart), with one line, and the last temperature
// read stays; a later read that succeeds is taken again.
TEST_F(Acquisition, TemperatureReadGivesUpWithinHalfASecondAndKeepsTheLastOne) {
  float known = -100;
  ASSERT_EQ(QVCamGetTemp(1, &known), 0);
  struct Case {
    int failures;
    int result;
    int calls;
    int sleeps;
  };
  const Case cases[] = {{100000, 1, 16, 15}, {3, 0, 4, 3}};
  for (const Case& c : cases) {
    SIM(pvcamsim_fail)("pl_ccd_get_tmp", c.failures);
    pvtest::g_sleeps.clear();
    const int before = SIM(pvcamsim_calls)("pl_ccd_get_tmp");
    testing::internal::CaptureStderr();
    float celsius = -200;
    EXPECT_EQ(QVCamGetTemp(1, &celsius), c.result) << c.failures;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(celsius, known) << c.failures;
    EXPECT_EQ(SIM(pvcamsim_calls)("pl_ccd_get_tmp") - before, c.calls) << c.failures;
    EXPECT_EQ(std::count(pvtest::g_sleeps.begin(), pvtest::g_sleeps.end(), 30000), c.sleeps) << c.failures;
    char line[200];
    snprintf(line, sizeof line,
             "GetTemp: pl_ccd_get_tmp() failed for 0.5 s (injected failure (C107)); the last known temperature "
             "%.2fC stays.\n",
             static_cast<double>(known));
    EXPECT_EQ(err, c.result ? line : "") << c.failures;
  }
  SIM(pvcamsim_fail)("pl_ccd_get_tmp", 0);
}

TEST_F(Acquisition, SequenceFramesFollowTheLibrarysLayout) {
  // Skipped pixels make the library's frames larger than the image.
  ASSERT_EQ(QVCamConfig(1, &buffer, 64, 64, 8, 4, 1, 1, QVCAM_ROI_SKIP, 0.01f), 0);
  ASSERT_EQ(info(1).nx0, 72);
  SIM(pvcamsim_status)(2, PVCAMSIM_COMPLETES);
  ASSERT_EQ(QVCamSetTriggerMode(1, 1, 10), 0);
  EXPECT_EQ(lines().back(), "pl_exp_setup_seq 0 10 1 0 71 1 0 67 1 0 10");
  ASSERT_EQ(QVCamStartImageGrabSequence(1), 0);
  for (int frame = 0; frame < 10; ++frame) {
    // Each poll costs one library call: the frame is there once the byte count grew.
    int before = SIM(pvcamsim_calls)("");
    EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_READING) << frame;
    EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_COMPLETE) << frame;
    EXPECT_EQ(SIM(pvcamsim_calls)(""), before + 2);
    before = SIM(pvcamsim_calls)("");
    int result = -1;
    const std::vector<uint16_t> image = read(&result);
    EXPECT_EQ(SIM(pvcamsim_calls)(""), before) << "a sequence frame is read without the library";
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(holdsFrame(image, 8, 4, frame));
  }
  // Complete: no further poll reaches the library.
  const int before = SIM(pvcamsim_calls)("");
  EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_COMPLETE);
  EXPECT_EQ(SIM(pvcamsim_calls)(""), before);

  testing::internal::CaptureStderr();
  int result = -1;
  read(&result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Read: no more frames in the sequence (10).\n");

  clearTranscript();
  EXPECT_EQ(QVCamStopImageGrabSequence(1), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"pl_exp_finish_seq 0", "pl_exp_setup_seq 0 1 1 0 71 1 0 67 1 0 10"}));
  // A new sequence starts reading at its first frame again; a second set-up replaces the
  // first one's buffer.
  ASSERT_EQ(QVCamSetTriggerMode(1, 0, 3), 0);
  ASSERT_EQ(QVCamSetTriggerMode(1, 0, 2), 0);
  ASSERT_EQ(QVCamStartImageGrabSequence(1), 0);
  EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_READING);
  EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_COMPLETE);
  EXPECT_TRUE(holdsFrame(read(), 8, 4, 0));
  EXPECT_EQ(QVCamStopImageGrabSequence(1), 0);
}

// The library counts a sequence's bytes in 32 bits: a sequence of more is refused before the
// library is asked (its count would wrap and the frames overrun the buffer), and the camera
// stays on single images.
TEST_F(Acquisition, ASequenceBeyondTheLibrarysByteCountIsRefused) {
  ASSERT_EQ(QVCamConfig(1, &buffer, 512, 512, 0, 0, 1, 1, QVCAM_ROI_SKIP, 0.01f), 0);
  clearTranscript();
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetTriggerMode(1, 1, 8192), 1);  // 8192 frames of 512 KiB: 4 GiB
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SetTriggerMode: 8192 images do not fit one sequence buffer (1).\n");
  EXPECT_EQ(lines(), std::vector<std::string>{});
  ASSERT_EQ(QVCamSetTriggerMode(1, 1, 2), 0);
  EXPECT_EQ(QVCamStopImageGrabSequence(1), 0);
}

// Without the card's interrupt no frame of a strobed or bulb sequence would be seen: the
// trigger mode is refused and the camera stays on timed exposures.
TEST_F(Acquisition, AnInterruptTheCardDoesNotInstallRefusesTheContinuousModes) {
  pvtest::g_dio.installFails = true;
  for (int mode : {3, 4}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(QVCamSetTriggerMode(1, mode, 3), 1) << mode;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SetTriggerMode: unable to install the trigger card's interrupt.\n");
  }
  EXPECT_EQ(pvtest::g_dio.installs, 2);
  pvtest::g_dio.installFails = false;
  ASSERT_EQ(QVCamSetTriggerMode(1, 4, 3), 0);
  EXPECT_EQ(QVCamStopImageGrabSequence(1), 0);
}

// A sequence the library did not finish is a failed stop; the driver is back on single
// images all the same.
TEST_F(Acquisition, AStopTheLibraryRefusesFailsAndSingleImagesComeBack) {
  ASSERT_EQ(QVCamSetTriggerMode(1, 1, 10), 0);
  ASSERT_EQ(QVCamStartImageGrabSequence(1), 0);
  SIM(pvcamsim_fail)("pl_exp_finish_seq", 1);
  clearTranscript();
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamStopImageGrabSequence(1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "StopImageGrabSequence: unable to stop the sequence (1).\n");
  EXPECT_EQ(lines().back().rfind("pl_exp_setup_seq 0 1 ", 0), 0u) << lines().back();  // one image again
  SIM(pvcamsim_fail)("pl_exp_finish_seq", 0);
}

TEST_F(Acquisition, TriggerModeCodes) {
  struct Case {
    int mode;
    const char* function;
    int code;
  };
  const Case table[] = {{3, "pl_exp_setup_cont", 2}, {4, "pl_exp_setup_cont", 1}, {1, "pl_exp_setup_seq", 0},
                        {2, "pl_exp_setup_seq", 0},  {5, "pl_exp_setup_seq", 5},  {9, "pl_exp_setup_seq", 0}};
  for (const Case& c : table) {
    clearTranscript();
    ASSERT_EQ(QVCamSetTriggerMode(1, c.mode, 3), 0) << c.mode;
    const std::vector<std::string> w = words(lines().back());
    ASSERT_EQ(w[0], c.function) << c.mode;
    const size_t field = w[0] == "pl_exp_setup_seq" ? 10 : 9;
    EXPECT_EQ(w.at(field), std::to_string(c.code)) << c.mode;
    EXPECT_EQ(QVCamStopImageGrabSequence(1), 0);
  }
  EXPECT_EQ(pvtest::g_dio.installs, 2);
  EXPECT_EQ(pvtest::g_dio.lastSource, 1);
  EXPECT_EQ(pvtest::g_dio.removes, 2);

  // Without circular buffers a triggered acquisition is refused and the camera stays timed.
  SIM(pvcamsim_set)(0, "circular", 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(QVCamSetTriggerMode(1, 4, 3), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Circular buffers not supported cam num 1\n");
  clearTranscript();
  EXPECT_EQ(QVCamExpose(1, &buffer, 0), 0);
  EXPECT_EQ(lines().at(0), "pl_exp_start_seq 0");
}

TEST_F(Acquisition, VariableTimedExposureTakesAtMost65Seconds) {
  ASSERT_EQ(QVCamSetTriggerMode(1, 5, 3), 0);
  clearTranscript();
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVCamSetExp(1, &buffer, 70.0f, 0), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("too long for a variable-timed sequence"), std::string::npos);
  EXPECT_EQ(transcript(), "");
  EXPECT_FLOAT_EQ(info(1).exposure, 1.0f);
  EXPECT_EQ(QVCamSetExp(1, &buffer, 2.5f, 0), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"pl_set_param 0 0x06030001 2500"});
}

struct ContinuousCase {
  int mode;
  int code;
  const char* failure;
};

class Continuous : public Acquisition, public ::testing::WithParamInterface<ContinuousCase> {
 protected:
  // The grab starts on the set-up made before it, and its first pulse delivers the first frame.
  void grabsTheFirstFrame() {
    ASSERT_EQ(QVCamStartImageGrabSequence(1), 0);
    ASSERT_EQ(QVCamExpose(1, &buffer, 0), 0);
    EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_COMPLETE);
    int result = -1;
    EXPECT_TRUE(holdsFrame(read(&result), 440, 264, 0));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(QVCamStopImageGrabSequence(1), 0);
  }
};

TEST_P(Continuous, EachPulseDeliversTheNextFrame) {
  const ContinuousCase& c = GetParam();
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 0);
  ASSERT_EQ(QVCamSetTriggerMode(1, c.mode, 0), 0);
  EXPECT_EQ(words(lines().back()).at(9), std::to_string(c.code));
  ASSERT_EQ(QVCamStartImageGrabSequence(1), 0);
  EXPECT_EQ(pvtest::g_dio.installs, 1);
  EXPECT_EQ(QVCamGetStatus(1), 0);  // nothing arrived yet
  for (int frame = 0; frame < 5; ++frame) {
    pvtest::g_sleeps.clear();
    ASSERT_EQ(QVCamExpose(1, &buffer, 0), 0);
    EXPECT_EQ(pvtest::g_dio.pulses, frame + 1);
    EXPECT_EQ(QVCamGetStatus(1), QVCAM_STATUS_COMPLETE);
    int result = -1;
    EXPECT_TRUE(holdsFrame(read(&result), 440, 264, frame));
    EXPECT_EQ(result, 0);
    // Bulb frames of at most 512 KiB give the camera 5 ms after each read.
    EXPECT_EQ(std::count(pvtest::g_sleeps.begin(), pvtest::g_sleeps.end(), 5000), c.code == 2 ? 1 : 0);
  }
  pvtest::g_dio.pulseFails = true;
  clearTranscript();
  testing::internal::CaptureStdout();
  EXPECT_EQ(QVCamExpose(1, &buffer, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.failure);
  EXPECT_EQ(lines(), std::vector<std::string>{"pl_exp_abort 0 2"});

  clearTranscript();
  EXPECT_EQ(QVCamStopImageGrabSequence(1), 0);
  EXPECT_EQ(pvtest::g_dio.removes, 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"pl_exp_stop_cont 0 2", "pl_exp_finish_seq 0",
                                               "pl_exp_setup_seq 0 1 1 440 951 2 264 775 2 0 10"}));
}

// A scan sets its clearing and exposure after the trigger mode and before its grab: the
// continuous acquisition stays the camera's set-up, with the new exposure, and the grab starts.
TEST_P(Continuous, ClearingAndExposureSetBeforeTheGrabKeepItsSetUp) {
  const ContinuousCase& c = GetParam();
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 0);
  ASSERT_EQ(QVCamSetTriggerMode(1, c.mode, 3), 0);
  clearTranscript();
  ASSERT_EQ(QVCamSetClear(1, 1, 1, 0), 0);
  ASSERT_EQ(QVCamSetExp(1, &buffer, 0.05f, 0), 0);
  const std::string code = std::to_string(c.code);
  EXPECT_EQ(lines(), (std::vector<std::string>{"pl_ccd_set_clear_mode 0 1", "pl_ccd_set_pmode 0 4",
                                               "pl_ccd_set_clear_cycles 0 1",
                                               "pl_exp_setup_cont 0 1 440 951 2 264 775 2 " + code + " 10 1",
                                               "pl_exp_setup_cont 0 1 440 951 2 264 775 2 " + code + " 50 1"}));
  grabsTheFirstFrame();
}

// The same for a configuration made between the trigger mode and the grab.
TEST_P(Continuous, AConfigurationBeforeTheGrabKeepsItsSetUp) {
  const ContinuousCase& c = GetParam();
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.01f), 0);
  ASSERT_EQ(QVCamSetTriggerMode(1, c.mode, 3), 0);
  clearTranscript();
  ASSERT_EQ(QVCamConfig(1, &buffer, 256, 256, 0, 0, 2, 2, QVCAM_ROI_CENTRAL, 0.02f), 0);
  EXPECT_EQ(lines().back(), "pl_exp_setup_cont 0 1 440 951 2 264 775 2 " + std::to_string(c.code) + " 20 1");
  grabsTheFirstFrame();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Continuous,
    ::testing::Values(ContinuousCase{4, 1, "StartImageGrabSequence: Failed to generate external trigger!\n"},
                      ContinuousCase{3, 2, "StartImageGrabSequence: Failed to a generate external trigger!\n"}),
    [](const auto& info) { return info.param.code == 1 ? std::string("strobed") : std::string("bulb"); });

TEST_F(PvcamTest, DarkExposureKeepsTheShutterClosed) {
  struct Case {
    const char* name;
    const char* darkMs;   // the dark exposure's set-up
    const char* afterMs;  // the set-up left behind
  };
  const Case table[] = {{"CoolSNAP HQ2", "500", "500"}, {"CoolSNAP ES", "0", "1000"}};
  for (const Case& c : table) {
    ASSERT_EQ(open(std::string("[camera]\nname = ") + c.name + "\nsize = 100 100\nmax_gain = 3\n"), 1);
    void* buffer = nullptr;
    ASSERT_EQ(QVCamSetExp(1, &buffer, 1.0f, 0), 0);
    ASSERT_EQ(configureAsIs(buffer), 0);
    clearTranscript();
    EXPECT_EQ(QVCamDark(1, &buffer, 0.5f, 0), 0);
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 5u) << transcript();
    EXPECT_EQ(l[0], "pl_shtr_set_open_mode 0 0");
    EXPECT_EQ(words(l[1]).back(), c.darkMs) << c.name;
    EXPECT_EQ(l[2], "pl_exp_start_seq 0");
    EXPECT_EQ(l[3], "pl_shtr_set_open_mode 0 1");
    EXPECT_EQ(words(l[4]).back(), c.afterMs) << c.name;
    pvtest::closeAll();
  }
}

// A dark that fails half-way (its set-up refused, its start given up) still opens the shutter
// for exposures again and sets the camera up for the record's exposure: every later image would
// be dark otherwise.
TEST_F(PvcamTest, ADarkThatFailsOpensTheShutterAgain) {
  struct Case {
    const char* function;
    int call;  // the failing call of function, 0: every call until disarmed
  };
  const Case table[] = {{"pl_exp_setup_seq", 1}, {"pl_exp_start_seq", 0}};
  for (const Case& c : table) {
    ASSERT_EQ(open("[camera]\nname = CoolSNAP HQ2\nsize = 100 100\nmax_gain = 3\n"), 1);
    void* buffer = nullptr;
    ASSERT_EQ(QVCamSetExp(1, &buffer, 1.0f, 0), 0);
    ASSERT_EQ(configureAsIs(buffer), 0);
    clearTranscript();
    if (c.call > 0) SIM(pvcamsim_fail_call)(c.function, c.call);
    else SIM(pvcamsim_fail)(c.function, 5000);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(QVCamDark(1, &buffer, 0.5f, 0), 1) << c.function;
    ::testing::internal::GetCapturedStderr();
    SIM(pvcamsim_fail)(c.function, 0);
    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 3u) << transcript();
    EXPECT_EQ(l[l.size() - 2], "pl_shtr_set_open_mode 0 1") << c.function << "\n" << transcript();
    EXPECT_EQ(words(l.back()).back(), "500") << c.function << "\n" << transcript();
    pvtest::closeAll();
  }
}

}  // namespace
