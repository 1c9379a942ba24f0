// What the controller streams to the client besides replies, end to end: the speed test's
// pattern, the INI file and backup downloads, and a client that vanishes in the middle.
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/e2e_harness.h"

namespace {

using rktest::ControllerClient;
using rktest::ControllerTest;

class Streaming : public ControllerTest {
 protected:
  // An archiver at <root>/bin/zip that runs body (the archive is "$2").
  void archiver(const std::string& body) {
    std::filesystem::path p = root.path() / "bin" / "zip";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // Without the execute bit the controller could not run the script as its archiver.
    chmod(p.c_str(), 0755);
  }
  // A download: the size line, that many bytes, then the command's reply.
  struct Download {
    std::string sizeLine, bytes, reply;
  };
  Download download(ControllerClient& client, const std::string& command) {
    Download d;
    EXPECT_TRUE(client.send(command));
    d.sizeLine = client.readToBackslash(kTimeout);
    // A size line that begins with '!' is an error, and a bare "\\" is one byte long, so neither
    // makes the test read a body. For "5\\", stoul stops at the backslash and gives 5.
    if (d.sizeLine.size() > 1 && d.sizeLine[0] != '!')
      d.bytes = client.readExactly(std::stoul(d.sizeLine), kTimeout);
    d.reply = client.readToBackslash(kTimeout);
    return d;
  }
};

TEST_F(Streaming, TestSpeedSendsThePatternThenTheSpeedReply) {
  start();
  ControllerClient client = connectAndInit();
  ASSERT_TRUE(client.send("TESTSPEED;"));
  std::string pattern = client.readExactly(128, kTimeout);
  ASSERT_EQ(pattern.size(), 128u);
  EXPECT_EQ(pattern.substr(0, 2), std::string("\x00\x7B", 2));
  EXPECT_EQ(pattern.substr(2, 2), std::string("\x00\x00", 2));
  EXPECT_EQ(pattern.substr(32, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(pattern.substr(64, 2), "\x04\xD2");
  EXPECT_EQ(pattern.substr(126, 2), "\x30\x39");
  // An rfind at position 0 is a prefix test: the transfer time that follows the prefix varies.
  EXPECT_EQ(client.readToBackslash(kTimeout).rfind("Transfer Speed: 128 bytes, ", 0), 0u);
}

TEST_F(Streaming, GetIniSendsTheFileAsItIs) {
  start({}, "[Camera]\r\nBuffer Size Mb = 16\r\nNote = a\\b\r\n");
  ControllerClient client = connectAndInit();
  std::string ini = rktest::readFile(root.iniPath());
  Download d = download(client, "GETINI;");
  EXPECT_EQ(d.sizeLine, std::to_string(ini.size()) + "\\");
  EXPECT_EQ(d.bytes, ini);
  EXPECT_EQ(d.reply, "\\");
  // An INI file emptied meanwhile is sent as what it is.
  std::ofstream(root.iniPath(), std::ios::trunc).close();
  d = download(client, "GETINI;");
  EXPECT_EQ(d.sizeLine, "0\\");
  EXPECT_EQ(d.reply, "\\");
}

TEST_F(Streaming, GetBackupSendsTheArchiveTheArchiverMade) {
  start();
  ControllerClient client = connectAndInit();
  // The archive's fifth byte is a backslash, the reply terminator, so only the size line lets the
  // client read past it. The archiver's other arguments are written to args.txt, which the test
  // expects to find in the root folder.
  archiver("printf 'PK\\003\\004\\\\' > \"$2\"; echo \"$1 $3 $4\" > args.txt");
  Download d = download(client, "GETBACKUP;");
  EXPECT_EQ(d.sizeLine, "5\\");
  EXPECT_EQ(d.bytes, "PK\x03\x04\\");
  EXPECT_EQ(d.reply, "\\");
  EXPECT_EQ(rktest::readFile(root.path() / "args.txt"), "-ru1 config/rk200_qv.ini data\n");
}

TEST_F(Streaming, GetBackupWithoutAnArchiverSaysSo) {
  start();
  ControllerClient client = connectAndInit();
  EXPECT_EQ(client.request("GETBACKUP;"),
            "!GETBACKUP: Unable to find backup file " + (root.path() / "temp/rk200_qv.zip").string() + "\\");
  // A plain reply after the error shows the controller still serves this client.
  EXPECT_EQ(client.request("SYNC,1;"), "\\");
}

TEST_F(Streaming, ClientVanishingInATransferLeavesTheServerServingTheNext) {
  start();
  ControllerClient first = connectAndInit();
  // 100,000,000 bytes, so only the first MiB is read and most of the transfer is still unsent when
  // the client leaves.
  archiver("head -c 100000000 /dev/zero > \"$2\"");
  ASSERT_TRUE(first.send("GETBACKUP;"));
  EXPECT_EQ(first.readToBackslash(kTimeout), "100000000\\");
  EXPECT_EQ(first.readExactly(1 << 20, kTimeout).size(), 1u << 20);
  // A zero linger makes close send a reset and drop unsent data, instead of closing gracefully.
  linger hard = {1, 0};
  setsockopt(first.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  first.disconnect();
  ControllerClient next = connect();
  EXPECT_EQ(next.request("SYNC,1;"), "\\");
  EXPECT_TRUE(controller.running());
  EXPECT_EQ(next.request("QUIT;"), "\\");
  // QUIT answers twice, first "\\" and then "Q\\", before the process exits with status 0.
  EXPECT_EQ(next.readToBackslash(kTimeout), "Q\\");
  EXPECT_EQ(controller.waitForExit(kTimeout), 0);
}

}  // namespace
