// What the command server streams besides replies: image chunks through the ring, confirmed
// messages, files, and the send buffer it asks for.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller/com_reply.h"
#include "controller/net.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/client_link.h"
#include "tests/support/ini_root.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using namespace std::chrono_literals;

constexpr int kChunk = 64 * 1024;

// Chunks to stream: chunk i is slice i % count of a pool of distinct 32-bit words, so that a
// chunk lost, doubled or out of place shows in the bytes.
class ChunkPool {
 public:
  explicit ChunkPool(int count = 61) : count_(count), words_(static_cast<size_t>(count) * kChunk / 4) {
    for (size_t i = 0; i < words_.size(); ++i) words_[i] = static_cast<uint32_t>(i);
  }
  const char* chunk(int i) const {
    return reinterpret_cast<const char*>(words_.data()) + static_cast<size_t>(i % count_) * kChunk;
  }

 private:
  int count_;
  std::vector<uint32_t> words_;
};

// Reads chunks 0..count-1 from fd (slowly for the first few with slowStart) and compares
// them with the pool: true when all of them arrived intact and in order.
bool readChunks(int fd, const ChunkPool& pool, int count, bool slowStart) {
  timeval limit = {60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<char> buffer(kChunk);
  for (int i = 0; i < count; ++i) {
    size_t got = 0;
    while (got < static_cast<size_t>(kChunk)) {
      size_t want = kChunk - got;
      if (slowStart && i < 16) {
        want = std::min<size_t>(want, 4096);
        std::this_thread::sleep_for(1ms);
      }
      ssize_t n = recv(fd, buffer.data() + got, want, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    if (memcmp(buffer.data(), pool.chunk(i), kChunk) != 0) return false;
  }
  return true;
}

class ChunkRing : public rktest::ClientLink {};

TEST_F(ChunkRing, FiveThousandChunksReachASlowReaderCompleteAndInOrder) {
  constexpr int kCount = 5000;
  ChunkPool pool;
  bool intact = false;
  std::thread reader([&] {
    std::this_thread::sleep_for(300ms);
    intact = readChunks(client.fd(), pool, kCount, true);
  });
  for (int i = 0; i < kCount; ++i) {
    int result = NET_iWriteChunk(pool.chunk(i), kChunk, i == kCount - 1);
    EXPECT_EQ(result, 0) << "chunk " << i;
    if (result != 0) break;
    if (i == NET_RING_SLOTS - 2) {
      EXPECT_EQ(NET_iGetChunkSlot(), NET_RING_SLOTS - 1);
    }
    // The 3000th chunk first waits for the 2999 before it, then starts the ring again.
    if (i == NET_RING_SLOTS - 1) {
      EXPECT_EQ(NET_iGetChunkSlot(), 1);
    }
  }
  EXPECT_EQ(NET_iWaitForLastChunk(), 0);
  EXPECT_EQ(NET_iGetChunkSlot(), 0);
  reader.join();
  EXPECT_TRUE(intact);
}

// More chunks than the socket buffers hold (65 MB) are queued while the client does not read
// yet: the message and the reply must wait behind them.
TEST_F(ChunkRing, MessageAndReplyIssuedAfterQueuedChunksArriveAfterThem) {
  constexpr int kCount = 1000;
  ChunkPool pool;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(NET_iWriteChunk(pool.chunk(i), kChunk, i == kCount - 1), 0);
  bool intact = false;
  std::string tail;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    intact = readChunks(client.fd(), pool, kCount, false);
    tail = client.readToBackslash();
    tail += client.readToBackslash();
  });
  EXPECT_EQ(COM_iPostStatus(502, 1, "Stage lost power.", 1), 0);
  EXPECT_EQ(NET_iRespondToClient(0, 4, "done", 0), 0);
  EXPECT_EQ(NET_iWaitForLastChunk(), 0);
  reader.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(tail, "!!502,1,Stage lost power.\\done\\");
}

TEST_F(ChunkRing, WaitWithAnEmptyRingFails) {
  CaptureStderr();
  EXPECT_EQ(NET_iWaitForLastChunk(), 1);
  EXPECT_NE(GetCapturedStderr().find("NET_iWaitForLastChunk: SW error, invalid buffer number.\n"), std::string::npos);
}

TEST_F(ChunkRing, VanishedClientDropsTheQueueAndTheNextClientIsServed) {
  ChunkPool pool;
  for (int i = 0; i < 600; ++i) ASSERT_EQ(NET_iWriteChunk(pool.chunk(i), kChunk, 0), 0);
  resetClient();
  // The reset is seen by the next send that the queue tries.
  for (int i = 0; i < 500 && NET_iIsConnected(); ++i) {
    // Queued while the client is there; the loop ends once the reset is seen.
    (void)NET_iWriteChunk(pool.chunk(i), kChunk, 0);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(NET_iIsConnected(), 0);
  EXPECT_EQ(NET_iWriteChunk(pool.chunk(0), kChunk, 1), 1);
  CaptureStderr();
  EXPECT_EQ(NET_iWaitForLastChunk(), 1);
  EXPECT_NE(GetCapturedStderr().find("NET_iWaitForLastChunk: error waiting for buffers to clear."), std::string::npos);
  EXPECT_EQ(NET_iGetChunkSlot(), 0);

  ASSERT_TRUE(client.connect(g_NetworkPort, 10));
  ASSERT_TRUE(acceptClient());
  EXPECT_EQ(NET_iWriteChunk(pool.chunk(1), 8, 1), 0);
  EXPECT_EQ(NET_iWaitForLastChunk(), 0);
  EXPECT_EQ(NET_iRespondToClient(0, 4, "next", 0), 0);
  EXPECT_EQ(client.readExactly(8), std::string(pool.chunk(1), 8));
  EXPECT_EQ(client.readToBackslash(), "next\\");
}

TEST_F(ChunkRing, ImmediateStatusGoesOutAtOnceAndFailsWithoutAClient) {
  EXPECT_EQ(COM_iPostStatus(502, 1, "Motion chassis lost power.", 1), 0);
  EXPECT_EQ(client.readToBackslash(), "!!502,1,Motion chassis lost power.\\");
  EXPECT_EQ(NET_iClose(0), 0);
  EXPECT_EQ(COM_iPostStatus(502, 1, "Motion chassis lost power.", 1), 1);
}

struct FileCase {
  const char* name;
  const char* content;  // null: no such file
  int result;
  const char* wire;
};

class FileTransfer : public rktest::ClientLink, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileTransfer, SizeLineThenTheBytes) {
  const FileCase& c = GetParam();
  rktest::TempDir dir;
  std::string path = (dir.path() / "file.bin").string();
  if (c.content) dir.write("file.bin", c.content);
  EXPECT_EQ(NET_iSendFile(path.c_str()), c.result);
  EXPECT_EQ(NET_iRespondToClient(0, 4, "", 0), 0);
  EXPECT_EQ(client.readExactly(strlen(c.wire) + 1), std::string(c.wire) + "\\");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTransfer,
                         ::testing::Values(FileCase{"empty_file", "", 0, "0\\"},
                                           FileCase{"bytes_as_they_are", "a=1\r\n\\x", 0, "7\\a=1\r\n\\x"},
                                           FileCase{"missing_file", nullptr, 1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BufferCase {
  const char* name;
  const char* ini;
  int bytes;
};

class SendBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(SendBuffer, FollowsBufferSizeMbWithAFloorOf8MiB) {
  rktest::writeProcessIni(GetParam().ini);
  g_NetworkPort = rktest::freeTcpPort();
  EXPECT_EQ(NET_iOpen(), 0);
  EXPECT_EQ(NET_iGetSendBufferSize(), GetParam().bytes);
  EXPECT_EQ(NET_iClose(0), 0);
  g_NetworkPort = 0;
}

INSTANTIATE_TEST_SUITE_P(Cases, SendBuffer,
                         ::testing::Values(BufferCase{"mb_16", "[Camera]\nBuffer Size Mb = 16\n", 16777216},
                                           BufferCase{"mb_4", "[Camera]\nBuffer Size Mb = 4\n", 8388608},
                                           BufferCase{"missing", "[Camera]\n", 8388608},
                                           BufferCase{"beyond_the_socket_range", "[Camera]\nBuffer Size Mb = 4096\n",
                                                      INT_MAX / 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadCommands, AnswerOnlyTheNetworkPort) {
  rktest::processRoot();
  for (const char* word : {"GETINI", "GETBACKUP"}) {
    rktest::runCommand(std::string(word) + ";", COM_PORT_CONSOLE);
    EXPECT_EQ(g_Response.status, -1);
    EXPECT_EQ(std::string(g_Response.text), std::string(word) + ": Requested port type 3 is not currently implemented!");
  }
}

}  // namespace
