// "CAM_SCANDSSI" in this process with ready lasers: the laser module in qvsim on a scripted
// clock (the warm-up takes no time), the emulated cameras, emulated filter wheels and a real
// client connection that reads the stream. The client's control packets are typed before the
// scan, so the scan reads them after its first event.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/usbctl.h"
#include "controller/com_reply.h"
#include "controller/net.h"
#include "illumination/laser.h"
#include "illumination/mic.h"
#include "illumination/pwx2.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "tests/controller/core_fixture.h"
#include "tests/illumination/flt_fixture.h"
#include "tests/support/client_link.h"
#include "tests/support/image_client.h"
#include "tests/support/qvsim_process.h"
#include "tests/support/scan_stream.h"
#include "tests/support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kInstrument =
    "[Shutter Configuration]\nNumber of Illumination Shutters = 1\nNumber of Emission Shutters = 0\n"
    "[Illumination Shutter 1]\nShutter Name = LASER\nController Type = 3\nLight Source Type = 104\n"
    "[Laser Configuration]\nChassis Type = 3\nNumber Of Lasers = 2\n"
    "[Laser 1]\nName = 488\nChannel = 1\nWavelength = 488\nMaximum Power (mw) = 100\nMinimum Power (pct) = 10\n"
    "[Laser 2]\nName = 561\nChannel = 2\nWavelength = 561\nMaximum Power (mw) = 100\nMinimum Power (pct) = 10\n"
    "[Camera]\nCamera Type = 99\nOffset = 50\nBias Level 1 1 = 100\nBuffer Size Mb = 8\n" +
    rktest::wheelCounts(1, 1, 1, 0) +
    rktest::wheelSection("Neutral Density Filter Wheel", "Neutral", "Open 50% 10%", "0 1 2", "0 1 2") +
    rktest::wheelSection("Excitation Filter Wheel", "Excitation", "DAPI FITC TRITC Cy5", "350 490 550 650",
                         "0 1 2 3") +
    rktest::wheelSection("Emission Filter Wheel", "Emission", "DAPI FITC TRITC", "460 525 600", "0 1 2");

// Imaging on laser 1 (channel 4) through the laser shutter, one pre-sequence image, then
// sequences of one event on laser 2 (channel 5) at 30 % for 0.01 s with its reporter images.
// depletion: the depletion laser (1-based), power and seconds.
std::string dssi(int sequences, const std::string& mode, const std::string& events,
                 const std::string& depletion = "-1,0,0") {
  const int count = static_cast<int>(std::count(events.begin(), events.end(), ',') + 1) / 4;
  return "CAM_SCANDSSI,1," + depletion + ",1,50,0,1,0.05,5,4,0,0,0.01,1," + mode + "," + std::to_string(sequences) +
         "," + std::to_string(count) + "," + events + ";";
}

class Dssi : public rktest::ClientLink {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<rktest::TempDir>();
    sim_ = std::make_unique<rktest::QvsimProcess>(dir_->path() / "sim", Strings{"pwx2", "qvio"});
  }
  static void TearDownTestSuite() {
    sim_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ClientLink::SetUp();
    s_now = 1000;
    LASER_vSetClock([] { return s_now; }, [](double s) { s_now += s; });
    rktest::resetFilterState();
    rktest::writeProcessIni(usbDevices() + kInstrument);
    setenv("RK200_USB_SIM_DIR", sim_->folder().c_str(), 1);
    sim_->ask("pwx2.clear");
    sim_->ask("pwx2.restore");
    sim_->ask("pwx2.delay 0");
    PWX2_vSetAvailable(1);
    rktest::writeEmulatorImage(rktest::processRoot(), 64, 64, 1000);
    g_ImageByteSwap = 0;
    g_ImageChunkSize = 2048;
    rktest::captured([] {
      EXPECT_EQ(IN_iReadFilterWheelConfig(), 0);
      EXPECT_EQ(IN_iReadShutterConfig(), 0);
      EXPECT_EQ(LASER_iReadConfig(), 0);
      EXPECT_EQ(LASER_iInitialize(), 0);
      EXPECT_EQ(CAM_iOpen(nullptr), 0);
      s_now += 61;
      LASER_vCheckChassis();
      EXPECT_EQ(LASER_iSetPower(0, 20), 0);
      EXPECT_EQ(LASER_iSetPower(1, 20), 0);
      s_now += 1;
      LASER_vCheckChassis();
    });
    ASSERT_EQ(LASER_iLaserReady(0), 1);
    ASSERT_EQ(LASER_iLaserReady(1), 1);
    ASSERT_EQ(rktest::runCommand("CAM_SETUP,1,0.01,64,64,1,1;"), 0);
    sim_->newCommands("pwx2");
  }
  void TearDown() override {
    g_CameraControlModel = 0;
    (void)CAM_iClose();     // clean-up between tests: the next one opens the cameras afresh
    (void)LASER_iClose(1);  // clean-up between tests: the module may be gone
    g_LasersReady = g_LaserChassisOn = g_LaserChassis = 0;
    SH_vFreeShutterList();
    g_ShuttersReady = 0;
    g_ActiveLightSource = 0;
    MIC_vClose();
    // No IO board for the tests that follow.
    rktest::writeProcessIni("");
    rktest::captured(MIC_iReadConfig);
    rktest::releaseFilterState();
    (void)PWX2_iClose();  // clean-up between tests: the module may be gone
    PWX2_vSetAvailable(0);
    LASER_vSetClock(nullptr, nullptr);
    unsetenv("RK200_USB_SIM_DIR");
    ClientLink::TearDown();
  }

  static std::string usbDevices() {
    return "[USB Devices]\n" + USBCTL_sGuidText(USBCTL_GUID_PWX2) + " Timeout = 2000\n" +
           USBCTL_sGuidText(USBCTL_GUID_QVIO) + " Timeout = 2000\n";
  }
  static rktest::QvsimProcess& sim() { return *sim_; }

  // Runs the command here while a reader thread takes the stream (pause seconds after each
  // image); the stream as the client saw it.
  rktest::ScanStream scan(const std::string& command, double pause = 0) {
    rktest::ScanStream s;
    std::thread reader([&] { s = rktest::readScanStream(client, [] {}, pause, 60); });
    rktest::runCommandCaptured(command, &out, &err);
    // The reply goes out as the dispatcher's caller sends it.
    COM_iRespond(COM_PORT_NETWORK);
    reader.join();
    return s;
  }
  // The laser module's commands since the last look, its status reads left out.
  Strings module() {
    Strings got;
    for (const std::string& c : sim_->newCommands("pwx2"))
      if (c.rfind("r", 0) != 0) got.push_back(c);
    return got;
  }
  // Lets the lasers settle after the power changes of a scan.
  static void settle() {
    rktest::captured([] {
      s_now += 1;
      LASER_vCheckChassis();
    });
  }
  bool logged(const std::string& text) const { return (out + err).find(text) != std::string::npos; }

  std::string out, err;
  static inline double s_now = 0;

 private:
  static inline std::unique_ptr<rktest::TempDir> dir_;
  static inline std::unique_ptr<rktest::QvsimProcess> sim_;
};

// A report exposure beyond the camera's longest (the emulator's is 120 s) is refused before
// the sequences: every wait for it would last that long.
TEST_F(Dssi, AReportExposureBeyondTheCamerasRangeIsRefused) {
  const rktest::ScanStream s = scan("CAM_SCANDSSI,1,-1,0,0,1,50,0,1,0.05,5,4,0,0,120.5,1,0,1,1,5,30,0.01,1;");
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_FALSE(s.started);
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(s.reply, "!SCANDSSI: report image exposure too long.\n\\");
  EXPECT_FLOAT_EQ(static_cast<float>(g_CamSetup[0].exposure), 0.01f);
}

TEST_F(Dssi, PreSequenceAndReporterImagesBetweenTheMarkers) {
  rktest::ScanStream s = scan(dssi(2, "0", "5,30,0.01,2"));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.started);
  ASSERT_EQ(s.images.size(), 5u) << out << err;
  for (const rktest::StreamedImage& image : s.images) EXPECT_TRUE(image.allPixels(950));
  EXPECT_FALSE(s.aborted);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_TRUE(logged("SCANDSSI: total number of requested images is 4.")) << out << err;
  const Strings sent = module();
  const Strings opened{"wse,3", "wss,2"}, closed{"wse,1"};
  auto at = [&](const Strings& part, size_t from) {
    return std::search(sent.begin() + static_cast<long>(from), sent.end(), part.begin(), part.end()) - sent.begin();
  };
  const size_t power = std::find(sent.begin(), sent.end(), "wlep,2,30.00") - sent.begin();
  ASSERT_LT(power, sent.size()) << ::testing::PrintToString(sent);
  const size_t open1 = at(opened, power), close1 = at(closed, open1);
  const size_t open2 = at(opened, close1), close2 = at(closed, open2);
  EXPECT_LT(close2, sent.size()) << ::testing::PrintToString(sent);
}

TEST_F(Dssi, DepletionPulsesItsOwnLaserAndImagingGoesOnWithTheImagingLaser) {
  rktest::ScanStream s = scan(dssi(1, "0", "5,30,0.01,1", "2,40,1"));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 2u) << out << err;
  EXPECT_FALSE(s.aborted);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_TRUE(logged(" - Fluorophore depletion finished.")) << out << err;
  const Strings sent = module();
  const auto depletion = std::find(sent.begin(), sent.end(), "wlep,2,40.00");
  ASSERT_NE(depletion, sent.end()) << ::testing::PrintToString(sent);
  // The event's pulse through its second shutter needs the imaging laser active again, and
  // comes at the event's power.
  const auto power = std::find(depletion + 1, sent.end(), "wlep,2,30.00");
  const Strings opened{"wse,3", "wss,2"};
  EXPECT_NE(std::search(power, sent.end(), opened.begin(), opened.end()), sent.end())
      << ::testing::PrintToString(sent);
}

TEST_F(Dssi, AnAbortDuringTheDepletionPulseIsAcknowledgedOnceAndEndsTheScan) {
  ASSERT_TRUE(client.send("X"));
  rktest::ScanStream s = scan(dssi(2, "0", "5,30,0.01,1", "2,40,5"));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.started);
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(s.acks, 1);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.reply.front(), '!') << s.reply;
  EXPECT_FALSE(logged(" - Fluorophore depletion finished.")) << out << err;
}

TEST_F(Dssi, PowerPacketsChangeTheNextPulseAndABadIndexAborts) {
  ASSERT_TRUE(client.send("A0050"));
  rktest::ScanStream s = scan(dssi(2, "0", "5,30,0.01,1"));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 3u);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_TRUE(logged(" - adjusting activation channel 0 to new 50 percent power.")) << out << err;
  const Strings sent = module();
  const auto second = std::find(sent.begin(), sent.end(), "wlep,2,50.00");
  ASSERT_NE(second, sent.end()) << ::testing::PrintToString(sent);
  EXPECT_NE(std::find(second, sent.end(), "wse,3"), sent.end()) << "the next pulse comes at the new power";

  settle();
  ASSERT_TRUE(client.send("A9050"));
  s = scan(dssi(3, "0", "5,30,0.01,1"));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_TRUE(s.aborted);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.images.size(), 2u) << "the pre-sequence image and the first event's";
  EXPECT_EQ(s.reply.front(), '!') << s.reply;
  EXPECT_TRUE(logged(" - power change request event index 9 is invalid.")) << out << err;
}

TEST_F(Dssi, AZeroDurationPacketSwitchesToContinuousActivation) {
  ASSERT_TRUE(client.send("D00000"));
  rktest::ScanStream s = scan(dssi(2, "1", "5,30,0.01,1"));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 3u);
  EXPECT_EQ(s.reply, "\\");
  const Strings sent = module();
  // Pulses with a continuous imaging laser open the event laser's shutter on both lines; from
  // the packet on it stays open and no pulse closes it.
  const Strings both{"wse,3", "wss,3"};
  const auto first = std::search(sent.begin(), sent.end(), both.begin(), both.end());
  ASSERT_NE(first, sent.end()) << ::testing::PrintToString(sent);
  const auto second = std::search(first + 1, sent.end(), both.begin(), both.end());
  EXPECT_NE(second, sent.end()) << ::testing::PrintToString(sent);
}

TEST_F(Dssi, ASlowClientGetsEveryImageAsItWasTaken) {
  // Without an image file the emulated camera makes every image anew, each with its own noise.
  ASSERT_EQ(rktest::runCommand("CAM_SETUP,1,0.01,64,48,1,1;"), 0);
  // Small socket buffers on both ends keep the chunks of a sequence queued at the controller
  // while it takes the next images.
  pollfd fds[2];
  ASSERT_EQ(NET_iGetPollFds(fds, 2), 2);
  const int small = 4096;
  setsockopt(fds[1].fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  rktest::ScanStream s = scan(dssi(2, "0", "5,30,0.01,3,5,30,0.01,3"), 0.05);
  ASSERT_TRUE(s.why.empty()) << s.why;
  ASSERT_EQ(s.images.size(), 13u);
  for (size_t i = 1; i < s.images.size(); ++i) {
    EXPECT_EQ(s.images[i].header.rows, 48u) << i;
    EXPECT_FALSE(s.images[i].bytes == s.images[i - 1].bytes) << "image " << i << " went out as the next one";
  }
  EXPECT_EQ(s.reply, "\\");
}

TEST_F(Dssi, TheFastCameraControlRunsTheSequenceOnTheIoBoard) {
  rktest::writeProcessIni(usbDevices() + kInstrument + "[MIC]\nChassis Model = 4\n");
  sim().ask("qvio.clear");
  sim().ask("qvio.restore");
  int opened = -1;
  rktest::captured([&] { opened = MIC_iReadConfig() == 0 ? MIC_iOpen() : -1; });
  ASSERT_EQ(opened, 0);
  sim().newCommands("qvio");
  g_CameraControlModel = 1;
  rktest::ScanStream s = scan(dssi(2, "0", "5,30,0.01,2"));
  ASSERT_TRUE(s.why.empty()) << s.why;
  EXPECT_EQ(s.images.size(), 5u);
  EXPECT_EQ(s.reply, "\\");
  EXPECT_EQ(g_CamAcqMode, 1);
  const Strings board = sim().newCommands("qvio");
  const auto find = [&](const std::string& c, Strings::const_iterator from) {
    return std::find(from, board.end(), c);
  };
  const auto program =
      std::find_if(board.begin(), board.end(), [](const std::string& c) { return c.rfind("wewr(", 0) == 0; });
  ASSERT_NE(program, board.end()) << ::testing::PrintToString(board);
  const auto started = find("eei(1)", program);
  ASSERT_NE(started, board.end()) << ::testing::PrintToString(board);
  const auto stopped = find("stop()", started);
  ASSERT_NE(stopped, board.end()) << ::testing::PrintToString(board);
  EXPECT_NE(find("eei(0)", stopped), board.end()) << ::testing::PrintToString(board);
}

}  // namespace
