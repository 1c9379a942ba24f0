// What the command server streams to the client besides replies: image chunks through the
// ring, confirmed messages, files and the speed test's pattern.
//
// The ring keeps, per slot, a descriptor of the caller's buffer (pointer, length) and whether
// a wait for that slot is expected (the last chunk of a run and slot 2999 carry one). The
// slots from the head on form one ordered queue, handed to the socket with batched
// non-blocking sendmsg calls whenever a chunk is queued, a plain send is made or a wait runs.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "controller/net_internal.h"

using namespace netdetail;

namespace {

constexpr int kCanceled = 10004;
constexpr int kNotConnected = 10057;
// One sendmsg takes at most this many buffers, or about this many bytes.
constexpr int kBatchBuffers = 1024;
constexpr size_t kBatchBytes = 4u << 20;

struct Slot {
  const char* data;
  int length;
  // A wait for this slot is expected (an event on the other system).
  bool marked;
};

Slot s_ring[NET_RING_SLOTS] = {};
int s_slot = 0;       // the last slot used; 0 when the ring is empty
int s_head = 1;       // the first slot whose bytes have not all gone to the socket
int s_headSent = 0;   // bytes of the head slot already gone
int s_ringError = 0;  // the error that dropped queued bytes since the ring last started
uint64_t s_pumped = 0;

constexpr int kPatternBytes = 128;
unsigned char s_pattern[kPatternBytes];

bool queueEmpty() { return s_head > s_slot; }

// The ring starts again at slot 1 with nothing queued.
void restartRing() {
  s_slot = 0;
  s_head = 1;
  s_headSent = 0;
  s_ringError = 0;
}

// Moves the head past n bytes handed to the socket and past empty slots.
void advance(size_t n) {
  while (s_head <= s_slot) {
    size_t left = static_cast<size_t>(std::max(0, s_ring[s_head].length - s_headSent));
    if (n < left) {
      s_headSent += static_cast<int>(n);
      return;
    }
    n -= left;
    ++s_head;
    s_headSent = 0;
  }
}

// Pumps until the queue is empty, waiting for the socket to take more: 0, or the error
// that dropped the queue. With a close request waiting, a client that takes nothing for a
// second is given up, so that the shut-down can run.
int drainQueue() {
  for (;;) {
    int error = 0;
    int queued = pumpQueue(&error);
    if (queued == 0) return s_ringError;
    if (queued < 0) return error;
    pollfd p = {clientFd(), POLLOUT, 0};
    if (poll(&p, 1, 1000) == 0 && UTL_iClosePending()) {
      loseClient(kCanceled);
      return kCanceled;
    }
  }
}

// Takes the next slot for a buffer; marked asks for the wait mark, which a slot still
// holding one from an earlier run cannot take (inUse is then logged).
int takeSlot(const char* data, int length, bool marked, const char* inUse) {
  int slot = ++s_slot;
  Slot& s = s_ring[slot];
  if (marked) {
    if (s.marked && inUse) UTL_vLogError("%s", inUse);
    s.marked = true;
  }
  s.data = data;
  s.length = std::max(0, length);
  return slot;
}

// The speed reply's text: bytes, seconds and, when time passed, the rate.
void speedReply(int bytes, double seconds) {
  if (seconds > 0)
    snprintf(g_Response.text, sizeof g_Response.text, "Transfer Speed: %d bytes, %.4f secs, %.0f Kb/sec\n", bytes,
             seconds, bytes / (seconds * 1024));
  else
    snprintf(g_Response.text, sizeof g_Response.text, "Transfer Speed: %d bytes, %.4f secs\n", bytes, seconds);
  UTL_vLogInfo("%s", g_Response.text);
}

int fileFailure(const char* text) {
  UTL_vLogError("%s", text);
  return 1;
}

// Sends all of a file block, in as many budgets as it takes while each one moves bytes.
bool sendBlock(const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    int piece = static_cast<int>(std::min<size_t>(length - done, 1u << 30));
    int n = NET_iSendData(data + done, piece, 30.0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int netdetail::pumpQueue(int* wsaError) {
  if (queueEmpty()) return 0;
  int fd = clientFd();
  if (fd < 0) {
    dropQueue(kNotConnected);
    *wsaError = kNotConnected;
    return -1;
  }
  for (;;) {
    iovec iov[kBatchBuffers];
    int count = 0;
    size_t bytes = 0;
    for (int i = s_head; i <= s_slot && count < kBatchBuffers && bytes < kBatchBytes; ++i) {
      int skip = i == s_head ? s_headSent : 0;
      int left = s_ring[i].length - skip;
      if (left <= 0) continue;
      iov[count++] = {const_cast<char*>(s_ring[i].data) + skip, static_cast<size_t>(left)};
      bytes += static_cast<size_t>(left);
    }
    if (count == 0) {
      advance(0);
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!connectionLost(errno)) return 1;
      *wsaError = NET_iWsaError(errno);
      loseClient(*wsaError);
      return -1;
    }
    s_pumped += static_cast<uint64_t>(n);
    advance(static_cast<size_t>(n));
    if (queueEmpty()) return 0;
    if (static_cast<size_t>(n) < bytes) return 1;
  }
}

uint64_t netdetail::pumpedBytes() { return s_pumped; }

void netdetail::dropQueue(int wsaError) {
  s_head = s_slot + 1;
  s_headSent = 0;
  if (wsaError) s_ringError = wsaError;
}

void netdetail::resetRing(bool logOpen) {
  for (int i = 1; i < NET_RING_SLOTS; ++i) {
    if (!s_ring[i].marked) continue;
    if (logOpen) UTL_vLogError("NET_iClose: overlap event %d is still open. Attempting to close...\n", i);
    s_ring[i].marked = false;
  }
  restartRing();
}

// 64 little-endian words i / 16, except 123, 1234 and 12345 in big-endian byte order at
// words 0, 32 and 63, so that the client can see how its reads split and swap the bytes.
void netdetail::buildTestPattern() {
  for (int i = 0; i < kPatternBytes / 2; ++i) {
    uint16_t w = static_cast<uint16_t>(i / 16);
    if (i == 0) w = 0x7B00;
    if (i == 32) w = 0xD204;
    if (i == 63) w = 0x3930;
    s_pattern[2 * i] = static_cast<unsigned char>(w & 0xFF);
    s_pattern[2 * i + 1] = static_cast<unsigned char>(w >> 8);
  }
}

int NET_iGetChunkSlot() { return s_slot; }

int NET_iPumpChunks() {
  int error = 0;
  int result = pumpQueue(&error);
  if (result < 0) {
    UTL_vLogError("NET_iPumpChunks: WSA error %d\n", error);
    NET_vLogWsaError(error);
  }
  return result;
}

int NET_iWriteChunk(const char* buffer, int size, int last) {
  if (clientFd() < 0) return 1;
  if (g_LogLevel >= 3) UTL_vLogError("TCP: write %d bytes.\n", size);
  if (s_slot > NET_RING_SLOTS - 2) {
    if (NET_iWaitForLastChunk() != 0) return 1;
    if (g_LogLevel >= 1) UTL_vLogWrite("NET_iWriteChunk: restarting circular buffer...\n", 1);
  }
  takeSlot(buffer, size, last || s_slot + 1 == NET_RING_SLOTS - 1,
           "NET_iWriteChunk: event already in use. Wrap-around or event creation error.\n");
  int error = 0;
  if (pumpQueue(&error) < 0) {
    UTL_vLogError("NET_iWriteChunk: WSASend, WSA error %d\n", error);
    NET_vLogWsaError(error);
  }
  return 0;
}

int NET_iWaitForLastChunk() {
  double start = UTL_dGetSeconds(0);
  if (s_slot < 1) {
    UTL_vLogError("NET_iWaitForLastChunk: SW error, invalid buffer number.\n");
    return 1;
  }
  Slot& last = s_ring[s_slot];
  // Unmarked, the chunks are waited for all the same: the caller reuses its buffers next.
  if (!last.marked) UTL_vLogError("NET_iWaitForLastChunk: event not present or already completed.\n");
  int result = 0;
  if (int error = drainQueue()) {
    UTL_vLogError("NET_iWaitForLastChunk: error waiting for buffers to clear. Last buf=%d, WSA error %d\n", s_slot,
                  error);
    NET_vLogWsaError(error);
    result = 1;
  }
  last.marked = false;
  restartRing();
  double took = UTL_dGetSeconds(start);
  if (took > 0.3) UTL_vLogInfo("NET: waited for last chunk %.4f seconds.\n", took);
  return result;
}

int NET_iSendMessageConfirmed(int code, int kind, const char* text) {
  if (clientFd() < 0) return 1;
  if (!text) text = "";
  char frame[COM_REPLY_LEN + 1];
  int length = NET_iBuildFrame(code, kind, text, frame);
  if (s_slot > NET_RING_SLOTS - 2 && NET_iWaitForLastChunk() != 0) {
    UTL_vLogError("NET_iSendMessageConfirmed: failure sending %s\n", text);
    return 1;
  }
  int slot = takeSlot(frame, length, true, nullptr);
  int error = drainQueue();
  s_ring[slot].marked = false;
  s_ring[slot].data = nullptr;
  if (error == 0) return 0;
  UTL_vLogError("NET_iSendMessageConfirmed: WSA error %d\n", error);
  NET_vLogWsaError(error);
  return 1;
}

int NET_iSendFile(const char* path) {
  UTL_vLogWriteF(1, "Sending file %s to network client.\n", path);
  int fd = clientFd();
  if (fd < 0) return fileFailure("ERROR: The network socket is not currently active!\n");
  struct stat st;
  if (stat(path, &st) != 0) return fileFailure("ERROR: Unable to find requested file!\n");
  int socketBuffer = 0;
  socklen_t len = sizeof socketBuffer;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, &len) != 0 || socketBuffer <= 0)
    return fileFailure("ERROR: Unable to determine network socket statistics.\n");

  int64_t size = st.st_size;
  size_t bufferSize = static_cast<size_t>(std::min<int64_t>(socketBuffer, 2 * size));
  std::unique_ptr<char[]> buffer(bufferSize ? new (std::nothrow) char[bufferSize] : nullptr);
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rb"), fclose);
  if (bufferSize && !buffer) return fileFailure("ERROR: Unable to allocate send buffer memory for transfer!\n");
  if (!file) return fileFailure("ERROR: Unable to open requested file for reading!\n");

  char modified[32] = "";
  ctime_r(&st.st_mtime, modified);
  UTL_vLogInfo("Socket Buffer Size: %ld\n", static_cast<long>(socketBuffer));
  UTL_vLogInfo("Size: %ld\n", static_cast<long>(size));
  UTL_vLogInfo("Modified: %s", modified);

  char head[32];
  int headLength = snprintf(head, sizeof head, "%ld\\", static_cast<long>(size));
  if (NET_iSendData(head, headLength, 5.0) != headLength)
    return fileFailure("ERROR: Unable to send requested file through network.\n");
  for (int64_t left = size; left > 0;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(bufferSize)));
    size_t got = fread(buffer.get(), 1, want, file.get());
    if (got < want)
      return fileFailure(feof(file.get()) ? "ERROR: End of file reached before transfer completed.\n"
                                          : "ERROR: Problems encountered during file read.\n");
    if (!sendBlock(buffer.get(), got)) return fileFailure("ERROR: Unable to send requested file through network.\n");
    left -= static_cast<int64_t>(got);
  }
  return 0;
}

void NET_vTestSpeedCommand() {
  if (g_NetworkPort < 1) return;
  g_Response.status = 0;
  g_Response.deferred = 0;
  constexpr int kPiece = 16;
  constexpr int kMaxAttempts = 100000;
  double start = UTL_dGetSeconds(0);
  int sent = 0;
  int attempts = 0;
  while (sent < kPatternBytes && attempts < kMaxAttempts) {
    ++attempts;
    int n = NET_iWrite(reinterpret_cast<const char*>(s_pattern) + sent, std::min(kPiece, kPatternBytes - sent));
    if (n > 0) sent += n;
  }
  double seconds = UTL_dGetSeconds(start);
  if (sent < kPatternBytes) {
    UTL_vLogError("Incomplete image transfer (%d bytes, %d expected).\n", sent, kPatternBytes);
    if (attempts >= kMaxAttempts) UTL_vLogError("Unable to complete transfer. Too many retries.\n");
  }
  speedReply(sent, seconds);
}
