#include "controller/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/net_internal.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"

int g_NetworkPort = 0;

using namespace netdetail;

namespace {

constexpr int kMaxFailedAccepts = 20;
constexpr int kMinSendBuffer = 8388608;

int s_listenFd = -1;  // the service is open while this is a socket
int s_clientFd = -1;  // a client is connected while this is a socket
// The client has closed its sending side: nothing more will arrive from it, but replies
// may still reach it, so it stays the client until the next connection replaces it.
bool s_peerClosed = false;
// The client's connection failed (reset, aborted) since the main loop last polled for a
// command: a long operation running for it takes that as its abort.
bool s_clientLost = false;
int s_failedAccepts = 0;
// Bytes of the last block that came behind its command and belong to it (its abort): read
// before anything of the socket's, until the next block is read.
char s_unread[COM_LINE_LEN];
int s_unreadCount = 0;
int s_sendBufferSize = kMinSendBuffer;

bool disabled() { return g_NetworkPort < 1; }
bool clientReady() { return !disabled() && s_clientFd >= 0; }

void logSocketError(const char* format, int code) {
  UTL_vLogError(format, code);
  NET_vLogWsaError(code);
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Network errors that accept passes on from an already failed connection: try again.
bool acceptCanRetry(int e) {
  switch (e) {
    case EAGAIN:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The one way bytes leave for the client; every plain send (writes, data, replies and
// messages) goes through it. Queued chunks go first: while some are left the send would
// block, so what was issued earlier reaches the client earlier.
int sendToClient(const char* data, int length, int* wsaError) {
  int queued = pumpQueue(wsaError);
  if (queued < 0) return -1;
  if (queued > 0) {
    *wsaError = kWouldBlock;
    return -1;
  }
  for (;;) {
    ssize_t n = send(s_clientFd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    *wsaError = NET_iWsaError(errno);
    if (connectionLost(errno)) loseClient(*wsaError);
    return -1;
  }
}

// "Buffer Size Mb" of [Camera] in bytes, at least 8 MiB. The kernel doubles what it is
// given for its bookkeeping, so the figure stays below half the int range.
int sendBufferSizeFromIni() {
  int mb = 0;
  CFG_iReadField(CFG_sGetConfigFileName(), "Camera", "Buffer Size Mb", nullptr, CFG_TYPE_INT, &mb, nullptr, nullptr,
                 nullptr, g_CfgWarn);
  int64_t bytes = static_cast<int64_t>(mb) * 1048576;
  if (bytes < kMinSendBuffer) bytes = kMinSendBuffer;
  if (bytes > INT_MAX / 2) bytes = INT_MAX / 2;
  return static_cast<int>(bytes);
}

// Linux caps SO_SNDBUF at net.core.wmem_max; SO_SNDBUFFORCE passes the cap where the
// process may.
bool setSendBuffer(int fd) {
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &s_sendBufferSize, sizeof s_sendBufferSize) == 0 ||
         setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s_sendBufferSize, sizeof s_sendBufferSize) == 0;
}

void setNoDelay(int fd) {
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    logSocketError("NET_iOpen: setsockopt, WSA error %d\n", NET_iWsaError(errno));
}

// Accepted sockets inherit both settings from the listening socket; they are set again so
// that nothing depends on that.
void configureClient(int fd) {
  setNoDelay(fd);
  if (!setSendBuffer(fd)) logSocketError("NET_iOpen: setsockopt, WSA error %d\n", NET_iWsaError(errno));
}

// 0: a new client, or none waiting; 1: a failed accept.
int acceptClient() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(s_listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (acceptCanRetry(errno)) return 0;
    ++s_failedAccepts;
    int code = NET_iWsaError(errno);
    UTL_vLogError("NET_iInit: accept, count %d, WSA error %d\n", s_failedAccepts, code);
    NET_vLogWsaError(code);
    if (s_failedAccepts > kMaxFailedAccepts) UTL_vFatalExit(-1);
    return 1;
  }
  // The ring starts afresh for the new client: whatever was queued, and any failure met on
  // the way, belonged to the old one.
  resetRing(false);
  s_unreadCount = 0;
  if (s_clientFd >= 0 && close(s_clientFd) != 0) {
    s_clientFd = -1;
    close(fd);
    logSocketError("NET_iPoll: closesocket, WSA error %d\n", NET_iWsaError(errno));
    return 1;
  }
  configureClient(fd);
  s_clientFd = fd;
  s_peerClosed = false;
  s_clientLost = false;
  if (g_LogLevel >= 1) {
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    UTL_vLogInfo("NET_iPoll: accepted a connection from %s\n", addr);
  }
  return 0;
}

// Whether the client has closed its sending side, whatever of its bytes still waits to be
// read; those stay for whoever reads them next.
bool peerShutDown(int fd) {
  pollfd p = {fd, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// One non-blocking send: the bytes accepted, 0 when disabled or not connected, else -1
// with the error in *wsaError (logged unless the send would block).
int writeOnce(const char* data, int length, int* wsaError) {
  *wsaError = 0;
  if (!clientReady()) return 0;
  int n = sendToClient(data, length, wsaError);
  if (n >= 0 || *wsaError == kWouldBlock) return n;
  int textLen = static_cast<int>(strnlen(data, static_cast<size_t>(length)));
  if (textLen >= 206)
    UTL_vLogError("NET_iWrite: send error %d while sending > 200 bytes.\n", *wsaError);
  else
    UTL_vLogError("NET_iWrite: send error %d while sending %.*s.\n", *wsaError, textLen, data);
  NET_vLogWsaError(*wsaError);
  return -1;
}

}  // namespace

int netdetail::clientFd() { return clientReady() ? s_clientFd : -1; }

bool netdetail::connectionLost(int e) { return e != EAGAIN && e != EINTR && e != ENOBUFS && e != ENOMEM; }

void netdetail::loseClient(int wsaError) {
  dropQueue(wsaError);
  if (s_clientFd >= 0) s_clientLost = true;
  closeFd(s_clientFd);
  s_unreadCount = 0;
  s_peerClosed = false;
}

int NET_iWsaError(int e) {
  switch (e) {
    case EAGAIN: return kWouldBlock;
    case ECONNABORTED: return kAborted;
    case ECONNRESET:
    case EPIPE: return kReset;
    case ENOBUFS: return 10055;
    case ENOTCONN: return 10057;
    case EINTR: return 10004;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EBADF:
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EOPNOTSUPP: return 10045;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETRESET: return 10052;
    case ESHUTDOWN: return 10058;
    case EMFILE: return 10024;
    default: return e;
  }
}

void NET_vLogWsaError(int code) {
  static const struct {
    int code;
    const char* text;
  } kTexts[] = {
      {6, "The hEvent parameter of the WSAOVERLAPPED structure does not contain a valid event object handle.\n"},
      {87, "One of the parameters is unacceptable.\n"},
      {995, "The overlapped operation has been canceled due to the closure of the socket, or the execution of the "
            "SIO_FLUSH command in WSAIoctl.\n"},
      {996, "The fWait parameter is FALSE and the I/O operation has not yet completed.\n"},
      {997, "An overlapped operation was successfully initiated and completion will be indicated at a later time.\n"},
      {10004, "A blocking Windows Socket 1.1 call was canceled through WSACancelBlockingCall.\n"},
      {10013, "The requested address is a broadcast address, but the appropriate flag was not set.\n"},
      {10014, "The lpWSAData is not a valid pointer.\n"},
      {10014, "One or more of the lpOverlapped, lpcbTransfer, or lpdwFlags parameters are not a valid part of the "
              "user address space.\n"},
      {10014, "The lpBuffers, lpNumberOfBytesSent, lpOverlapped, lpCompletionRoutine parameter is not totally "
              "contained in a valid part of the user address space.\n"},
      {10022, "The socket has not been bound with bind or the socket is not created with the overlapped flag.\n"},
      {10035, "There are too many outstanding overlapped I/O requests.\n"},
      {10036, "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing a "
              "callback function.\n"},
      {10038, "The descriptor is not a socket.\n"},
      {10040, "The socket is message oriented, and the message is larger than the maximum supported by the "
              "underlying transport.\n"},
      {10045, "MSG_OOB was specified, but the socket is not stream-style such as type SOCK_STREAM, OOB data is not "
              "supported in the communication domain associated with this socket, MSG_PARTIAL is not supported, or "
              "the socket is unidirectional and supports only receive operations.\n"},
      {10050, "The network subsystem has failed.\n"},
      {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation "
              "was in progress.\n"},
      {10053, "The network connection was terminated due to a time-out or other failure.\n"},
      {10054, "The network connection was reset by the remote side.\n"},
      {10055, "The Windows Sockets provider reports a buffer deadlock (\"WSAENOBUFS\").\n"},
      {10057, "The socket is not connected.\n"},
      {10058, "The socket has been shut down; it is not possible to WSASend on a socket after shutdown has been "
              "invoked with how set to SD_SEND or SD_BOTH.\n"},
      {10067, "Limit on the number of tasks supported by the Windows Sockets implementation has been reached.\n"},
      {10091, "Indicates that the underlying network subsystem is not ready for network communication.\n"},
      {10092, "The version of Windows Sockets support requested is not provided by this particular Windows Sockets "
              "implementation.\n"},
      {10093, "A successful WSAStartup call must occur before using this function.\n"},
  };
  for (const auto& t : kTexts)
    if (t.code == code) UTL_vLogError("%s", t.text);
}

int NET_iOpen() {
  if (disabled()) return 0;
  if (s_listenFd >= 0) return 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logSocketError("NET_iOpen: socket, WSA error %d\n", NET_iWsaError(errno));
    return 1;
  }
  if (g_LogLevel >= 1) UTL_vLogInfo("NET_iOpen: socket %lld\n", static_cast<long long>(fd));
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(g_NetworkPort));
  s_sendBufferSize = sendBufferSizeFromIni();
  const char* failure = nullptr;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    failure = "NET_iOpen: setsockopt, WSA error %d\n";
  else if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    failure = "NET_iOpen: bind, WSA error %d\n";
  else if (listen(fd, 5) != 0)
    failure = "NET_iOpen: listen, WSA error %d\n";
  else if (!setSendBuffer(fd))
    failure = "NET_iOpen: setsockopt, WSA error %d\n";
  if (failure) {
    logSocketError(failure, NET_iWsaError(errno));
    close(fd);
    return 1;
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &granted, &len);
  UTL_vLogWriteF(0, "NET_iOpen: send buffer of %d bytes asked, the socket holds %d.\n", s_sendBufferSize, granted);
  setNoDelay(fd);
  s_listenFd = fd;
  resetRing(false);
  buildTestPattern();
  return 0;
}

int NET_iGetSendBufferSize() { return s_sendBufferSize; }

int NET_iPoll(int* received) {
  if (disabled()) return 0;
  *received = 0;
  // Between commands a lost client is nobody's abort any more, and the last block is done with.
  s_clientLost = false;
  s_unreadCount = 0;
  // A server that does not listen yet has logged why; the next poll tries again.
  if (s_listenFd < 0) (void)NET_iOpen();
  if (acceptClient() != 0) return 1;
  if (s_clientFd < 0 || s_peerClosed) return 0;

  char* line = g_pCommand->line;
  ssize_t n = recv(s_clientFd, line, COM_LINE_LEN - 1, MSG_DONTWAIT);
  if (n < 0) {
    line[0] = '\0';
    return 1;
  }
  if (n == 0) {
    s_peerClosed = true;
    return 0;
  }
  line[n] = '\0';
  *received = 1;
  return 0;
}

int NET_iClose(int notifyClient) {
  if (disabled()) return 0;
  if (s_listenFd < 0) return 1;
  UTL_vLogInfo("Closing network service...\n");
  // The connection is closed next whatever became of this last reply.
  if (notifyClient) (void)NET_iRespondToClient(0, -1, "", 0);
  int result = 0;
  if (close(s_listenFd) != 0) {
    logSocketError("NET_iClose: closesocket, WSA error %d\n", NET_iWsaError(errno));
    result = 1;
  }
  s_listenFd = -1;
  resetRing(true);
  closeFd(s_clientFd);
  s_unreadCount = 0;
  if (g_LogLevel >= 1) UTL_vLogError("Disconnected from network port.\n");
  s_peerClosed = false;
  return result;
}

int NET_iIsConnected() { return s_clientFd >= 0 ? 1 : 0; }

int NET_iDrainInput(int first, int second) {
  if (first || second) s_unreadCount = 0;
  if (!clientReady() || s_peerClosed) return 0;
  char discard[255];
  for (int pass : {first, second}) {
    if (!pass) continue;
    while (NET_iRead(discard, sizeof discard) > 0) {
    }
  }
  return 0;
}

namespace {
// Takes up to size of the bytes kept unread into buffer: the count.
int takeUnread(char* buffer, int size) {
  const int n = size < s_unreadCount ? size : s_unreadCount;
  memcpy(buffer, s_unread, static_cast<size_t>(n));
  memmove(s_unread, s_unread + n, static_cast<size_t>(s_unreadCount - n));
  s_unreadCount -= n;
  return n;
}
}  // namespace

int NET_iKeptUnread() { return clientReady() ? s_unreadCount : 0; }

void NET_vKeepUnread(const char* bytes, int count) {
  if (count < 0) count = 0;
  if (count > static_cast<int>(sizeof s_unread)) count = static_cast<int>(sizeof s_unread);
  memcpy(s_unread, bytes, static_cast<size_t>(count));
  s_unreadCount = count;
}

int NET_iRead(char* buffer, int size) {
  if (!clientReady() || size <= 0) return 0;
  if (s_unreadCount > 0) return takeUnread(buffer, size);
  if (s_peerClosed) return 0;
  ssize_t n = recv(s_clientFd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n == 0) s_peerClosed = true;
  if (n < 0 && connectionLost(errno)) {
    // A reset connection would answer every later read the same way: it is gone.
    int code = NET_iWsaError(errno);
    UTL_vLogError("NET_iRead: receive error %d, the client is gone.\n", code);
    loseClient(code);
    return 0;
  }
  return n < 0 ? -1 : static_cast<int>(n);
}

int NET_iPeek(char* buffer, int size) {
  if (!clientReady() || size <= 0) return 0;
  const int kept = size < s_unreadCount ? size : s_unreadCount;
  memcpy(buffer, s_unread, static_cast<size_t>(kept));
  if (s_peerClosed || kept == size) return kept;
  ssize_t n = recv(s_clientFd, buffer + kept, static_cast<size_t>(size - kept), MSG_DONTWAIT | MSG_PEEK);
  if (n > 0) return kept + static_cast<int>(n);
  if (n == 0) s_peerClosed = true;
  else if (connectionLost(errno)) loseClient(NET_iWsaError(errno));
  return s_clientFd >= 0 ? kept : 0;
}

int NET_iClientGone() {
  if (disabled()) return 0;
  if (s_clientFd >= 0 && !s_peerClosed) {
    // A look without taking anything: bytes waiting stay for whoever reads them next.
    char c;
    ssize_t n = recv(s_clientFd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0) s_peerClosed = true;
    else if (n < 0 && connectionLost(errno)) loseClient(NET_iWsaError(errno));
  }
  // Bytes the client sent before it closed (an "X" nobody has read yet) hide the end of the
  // stream from the look above; the socket itself knows that nothing more will come.
  if (s_clientFd >= 0 && !s_peerClosed && peerShutDown(s_clientFd)) return 1;
  return (s_clientLost || (s_clientFd >= 0 && s_peerClosed)) ? 1 : 0;
}

int NET_iWaitForInput(double seconds) {
  if (!clientReady()) return 0;
  if (s_unreadCount > 0) return 1;
  if (s_peerClosed) return 0;
  pollfd fd = {s_clientFd, POLLIN, 0};
  int ms = seconds > 0 ? static_cast<int>(seconds * 1000.0 + 0.999) : 0;
  int n;
  do {
    n = poll(&fd, 1, ms);
  } while (n < 0 && errno == EINTR);
  // An error without bytes would make every retry return at once; treat it as nothing coming.
  return (n == 1 && (fd.revents & POLLIN)) ? 1 : 0;
}

int NET_iWrite(const char* data, int length) {
  int error = 0;
  int n = writeOnce(data, length, &error);
  return (n < 0 && (error == kAborted || error == kReset)) ? -2 : n;
}

int NET_iSendData(const char* data, int length, double budgetSeconds) {
  if (!clientReady()) return 0;
  double start = UTL_dGetSeconds(0);
  double budgetStart = start;
  uint64_t queueMoved = pumpedBytes();
  int sent = 0;
  int attempts = 0;
  while (sent < length) {
    ++attempts;
    int error = 0;
    int n = writeOnce(data + sent, length - sent, &error);
    if (n > 0) sent += n;
    else if (n == 0 || error != kWouldBlock) break;
    if (pumpedBytes() != queueMoved) {
      // Chunks issued earlier are still going out ahead of the data: the budget is the
      // data's own, as it would be if the socket had taken the data behind them.
      queueMoved = pumpedBytes();
      budgetStart = UTL_dGetSeconds(0);
    }
    double elapsed = UTL_dGetSeconds(budgetStart);
    if (elapsed > budgetSeconds) break;
    if (n < 0) {
      // The socket takes nothing more for now: wait until it does, within the budget.
      pollfd p = {s_clientFd, POLLOUT, 0};
      double left = budgetSeconds - elapsed;
      poll(&p, 1, left > 0.1 ? 100 : static_cast<int>(left * 1000) + 1);
    }
  }
  if (attempts > 20000) printf("NET_SENDDATA: waited for %.2f seconds.\n", UTL_dGetSeconds(start));
  return sent;
}

int NET_iBuildFrame(int status, int kind, const char* text, char* out) {
  if (!text) text = "";
  constexpr size_t kRoom = COM_REPLY_LEN - 1;  // the backslash takes the byte of the NUL
  int n;
  if (status == 0) n = snprintf(out, kRoom, "%s", text);
  else if (status == -1) n = snprintf(out, kRoom, "!%s", text);
  else n = snprintf(out, kRoom, "!!%d,%d,%s", status, kind, *text ? text : " ");
  if (n < 0) n = 0;
  if (n > static_cast<int>(kRoom) - 1) n = static_cast<int>(kRoom) - 1;
  out[n] = '\\';
  out[n + 1] = '\0';
  return n + 1;
}

int NET_iRespondToClient(int status, int kind, const char* text, int deferred) {
  if (disabled()) return 0;
  if (clientReady()) {
    char frame[COM_REPLY_LEN + 1];
    int length = NET_iBuildFrame(status, kind, text, frame);
    if (NET_iSendData(frame, length, 15.0) < length) UTL_vLogError("NET_iRespondToClient: error sending %s\n", frame);
  }
  // A client that has left gets no reply, but the motion it was promised is not left running
  // for the next client to find: the waits see it gone, stop the motors and read them back.
  if (deferred) {
    {
      // The reply has gone: what the client sends now is read as between commands. Its next
      // command ("CSH;", "CC,1;") waits for the motion; an "X" or "C" of its own stops it.
      // The waits are bounded by the motion the client was promised.
      TM_WaitsAfterReply afterReply;
      // Wheels stopped short of their filters stand on none; the next move reads where they are.
      if (TM_iWaitForMotors(g_FilterMotorList, g_FilterMotorCount, g_EncoderCheck, 0, 0) != 0)
        for (int i = 0; i < g_FilterMotorCount; ++i) g_FilterMotorList[i]->currentStop = -1;
      // The reply has gone: a stroke cut short is logged, and the stage read back where it stands.
      if (TM_iWaitAxisGroup(g_PendingLmcGroup, g_LmcReset, 0) != 0)
        UTL_vLogError("The stage did not take its backlash stroke after the reply.\n");
      // The reply has gone: a position not read keeps the last one read, and the next command
      // reads it again.
      if (g_ChassisType < 101) (void)ST_vUpdatePositions();
    }
    // The client's "X" during the wait belongs to this command, also when the wait ended
    // before it looked (a controller that stopped answering). A command behind it, or one that
    // begins with its letter ("CSH;"), is the client's next.
    COM_vTakeLateAbort();
  }
  return 0;
}

bool NET_bMotionAfterReply() {
  return TM_bAnyMotorMoves(g_FilterMotorList, g_FilterMotorCount) ||
         TM_bAxisGroupMoves(g_PendingLmcGroup, g_LmcReset, 0);
}

int NET_iGetPollFds(struct pollfd* fds, int max) {
  int n = 0;
  if (disabled()) return 0;
  if (s_listenFd >= 0 && n < max) fds[n++] = {s_listenFd, POLLIN, 0};
  if (s_clientFd >= 0 && !s_peerClosed && n < max) fds[n++] = {s_clientFd, POLLIN, 0};
  return n;
}
