// In-band control of long operations: abort bytes and keys, parameter packets, the abort
// acknowledgement, progress messages and markers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/net.h"
#include "tests/support/client_link.h"

// The network layer's look at the client's input, as the readers call it in this test program
// (linked with --wrap): bytes a test has made ready reach the server right after the next look,
// before the reader reads, as bytes on their way do.
std::string g_arriveAfterLook;
rktest::ControllerClient* g_arrivingFrom = nullptr;

int realPeek(char* buffer, int size) __asm__("__real__Z9NET_iPeekPci");
int peekThenArrive(char* buffer, int size) __asm__("__wrap__Z9NET_iPeekPci");
int peekThenArrive(char* buffer, int size) {
  const int seen = realPeek(buffer, size);
  if (!g_arriveAfterLook.empty() && g_arrivingFrom) {
    const std::string bytes = std::move(g_arriveAfterLook);
    g_arriveAfterLook.clear();
    if (g_arrivingFrom->send(bytes)) (void)rktest::ClientLink::waitForClientBytes();
  }
  return seen;
}

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Whether done() comes true within 10 s.
template <typename Done>
bool within10s(Done done) {
  auto t0 = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const std::string kAck("\xFF\xFF\x01\x01\xFE\xFE\x02\x02", 8);

class LongOperation : public rktest::ClientLink {
 protected:
  void clientSends(const std::string& bytes) {
    ASSERT_TRUE(client.send(bytes));
    ASSERT_TRUE(waitForClientBytes());
  }
};

struct PacketCase {
  const char* name;
  const char* bytes;
  int result;
  char letter;
  int first;
  int second;
};

class PacketReader : public LongOperation, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketReader, ReadsWhatTheClientSent) {
  const PacketCase& c = GetParam();
  if (*c.bytes) clientSends(c.bytes);
  char letter = 0;
  int first = -7, second = -7;
  EXPECT_EQ(COM_iReadClientControl(&letter, &first, &second), c.result);
  if (c.result == 1) {
    EXPECT_EQ(letter, c.letter);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
  EXPECT_TRUE(client.expectSilence(0.1)) << "the packet reader acknowledges nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketReader,
    ::testing::Values(PacketCase{"a_packet", "A2150", 1, 'A', 2, 150}, PacketCase{"d_packet", "D10300", 1, 'D', 1, 300},
                      PacketCase{"a_packet_cut_short", "A215", -1, 0, 0, 0},
                      PacketCase{"letter_alone", "D", -1, 0, 0, 0},
                      PacketCase{"letter_then_a_non_digit", "Ax150", -1, 0, 0, 0},
                      PacketCase{"number_with_a_blank", "D1 300", -1, 0, 0, 0},
                      PacketCase{"abort_x", "X", -1, 0, 0, 0}, PacketCase{"abort_c", "C", -1, 0, 0, 0},
                      PacketCase{"nothing_sent", "", 0, 0, 0, 0}, PacketCase{"stray_byte", "Q", 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet that TCP delivers in pieces: the first piece waits at the server, the others
// follow from another thread 5 ms apart while the reader runs (well inside its 0.1 s wait,
// also on a loaded machine).
struct SplitCase {
  const char* name;
  std::vector<std::string> pieces;
  int result;
  char letter;
  int first;
  int second;
};

class SplitPacket : public LongOperation, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitPacket, WaitsBrieflyForTheRest) {
  const SplitCase& c = GetParam();
  clientSends(c.pieces[0]);
  std::thread writer([&] {
    for (size_t i = 1; i < c.pieces.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      client.send(c.pieces[i]);
    }
  });
  char letter = 0;
  int first = -7, second = -7;
  auto t0 = std::chrono::steady_clock::now();
  int result = COM_iReadClientControl(&letter, &first, &second);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  writer.join();
  EXPECT_EQ(result, c.result);
  if (c.result == 1) {
    EXPECT_EQ(letter, c.letter);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  } else {
    EXPECT_GE(waited, 0.09) << "a packet cut short is given the whole wait";
    EXPECT_LT(waited, 10.0) << "the wait is bounded";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitPacket,
                         ::testing::Values(SplitCase{"a_in_three_writes", {"A", "2", "150"}, 1, 'A', 2, 150},
                                           SplitCase{"d_number_split", {"D1", "03", "00"}, 1, 'D', 1, 300},
                                           SplitCase{"a_cut_short", {"A", "2", "15"}, -1, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LongOperation, AbortByteIsAcknowledged) {
  for (const char* code : {"X", "C"}) {
    clientSends(code);
    EXPECT_EQ(COM_iCheckAbort(), 1);
    EXPECT_EQ(client.readExactly(8), kAck);
  }
}

// What the client sent while a command ran, as the command's end finds it: an "X" or "C" is
// the command's (taken and acknowledged once), never a command; a whole command behind it,
// or one the client sent after a deferred reply, stays for the command reader.
struct LateCase {
  const char* name;
  const char* waiting;
  bool acknowledgedAlready;
  const char* left;  // what the command reader then finds
  bool ack;
};

class LateAbort : public LongOperation, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAbort, TheCommandTakesItsOwnAbort) {
  const LateCase& c = GetParam();
  COM_vResetResponse();  // as the command begins: no acknowledgement of an earlier test's
  clientSends(c.waiting);
  if (c.acknowledgedAlready) COM_vNoteAbortAcknowledged();
  CaptureStderr();
  COM_vTakeLateAbort();
  GetCapturedStderr();
  char left[64] = {};
  const int n = NET_iRead(left, sizeof left);
  EXPECT_EQ(std::string(left, n > 0 ? static_cast<size_t>(n) : 0), c.left);
  if (c.ack) {
    EXPECT_EQ(client.readExactly(8), kAck);
  } else {
    EXPECT_TRUE(client.expectSilence(0.1));
  }
  COM_vResetResponse();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateAbort,
    ::testing::Values(LateCase{"lone_x", "X", false, "", true}, LateCase{"lone_c", "C", false, "", true},
                      LateCase{"x_then_command", "X?;", false, "?;", true},
                      LateCase{"two_aborts_one_ack", "XX", false, "", true},
                      LateCase{"acknowledged_already", "X", true, "", false},
                      LateCase{"position_command_is_no_abort", "C;", false, "C;", false},
                      LateCase{"x_then_position_command", "XC;", false, "C;", true},
                      LateCase{"next_command_stays", "CSH;", false, "CSH;", false},
                      LateCase{"stray_byte_stays", "Q", false, "Q", false}),
    [](const auto& info) { return std::string(info.param.name); });

// After the reply (a deferred reply's motor wait, an idle chore) the client's next command may
// already wait behind its "X": the "X" or "C" at the head is its abort unless it begins that
// command. The wait's own check and the look at the end of the command take the same bytes.
struct HeadCase {
  const char* name;
  const char* waiting;
  const char* left;  // what the command reader then finds
  bool aborts;       // taken and acknowledged once
};

class AbortAfterReply : public LongOperation, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(AbortAfterReply, TakesTheAbortAndLeavesTheNextCommand) {
  const HeadCase& c = GetParam();
  for (bool waitCheck : {true, false}) {
    clientSends(c.waiting);
    CaptureStderr();
    if (waitCheck) EXPECT_EQ(COM_iCheckWaitAbort(), c.aborts ? 1 : 0) << c.waiting;
    else COM_vTakeLateAbort();
    GetCapturedStderr();
    char left[64] = {};
    const int n = NET_iRead(left, sizeof left);
    EXPECT_EQ(std::string(left, n > 0 ? static_cast<size_t>(n) : 0), c.left) << waitCheck;
    if (c.aborts) {
      EXPECT_EQ(client.readExactly(8), kAck) << waitCheck;
    }
    EXPECT_TRUE(client.expectSilence(0.1)) << waitCheck;
    COM_vResetResponse();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbortAfterReply,
    ::testing::Values(HeadCase{"lone_x", "X", "", true}, HeadCase{"lone_c", "C", "", true},
                      HeadCase{"x_then_status", "X?;", "?;", true}, HeadCase{"two_x_then_status", "XX?;", "?;", true},
                      HeadCase{"x_then_position", "XC;", "C;", true},
                      HeadCase{"x_then_camera_command", "XCAM_EXP,1;", "CAM_EXP,1;", true},
                      HeadCase{"x_line_end_then_status", "X\n?;", "?;", true},
                      HeadCase{"x_blank_then_move", "X AX,100;", "AX,100;", true},
                      HeadCase{"x_comma_then_move", "X,AX,100;", "AX,100;", true},
                      HeadCase{"x_and_line_end_alone", "X\r\n", "", true},
                      HeadCase{"x_with_an_argument", "X,QQ;", "X,QQ;", false},
                      HeadCase{"position_command", "C;", "C;", false},
                      HeadCase{"shutter_command", "CSH;", "CSH;", false},
                      HeadCase{"emission_shutter_command", "CC,1;", "CC,1;", false},
                      HeadCase{"emission_shutter_command_without_its_number", "CC;", "CC;", false},
                      HeadCase{"camera_command", "CAM_EXP,1;", "CAM_EXP,1;", false},
                      HeadCase{"point_command_of_x", "XP,1;", "XP,1;", false},
                      HeadCase{"x_as_a_command", "X;", "X;", false},
                      HeadCase{"command_before_x", "?;X", "?;X", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every reader of the client's input: whether it took an abort, and whether it acknowledges
// one. The end of a command says nothing of what it took.
struct Reader {
  const char* name;
  std::function<bool()> aborts;
  bool acknowledges;
  bool tells = true;
};

std::vector<Reader> everyReader() {
  static char letter = 0;
  static int first = 0, second = 0;
  return {
      {"abort check", [] { return COM_iCheckAbort() == 1; }, true},
      {"client's abort check", [] { return COM_iCheckClientAbort() == 1; }, true},
      {"check keeping packets", [] { return COM_iCheckAbortKeepingPackets() == 1; }, true},
      {"wait check", [] { return COM_iCheckWaitAbort() == 1; }, true},
      {"end of the command", [] { COM_vTakeLateAbort(); return true; }, true, false},
      {"packet reader", [] { return COM_iReadClientControl(&letter, &first, &second) == -1; }, false},
      {"silent poll", [] { return COM_iAbortRequested() == 1; }, false},
  };
}

// The reader takes what waits as the client's abort: it leaves left for the command reader,
// and a reader that acknowledges sends the acknowledgement once.
void takesTheAbort(const Reader& reader, rktest::ControllerClient& client, const std::string& left) {
  CaptureStderr();
  EXPECT_TRUE(reader.aborts()) << reader.name;
  GetCapturedStderr();
  char bytes[64] = {};
  const int n = NET_iRead(bytes, sizeof bytes);
  EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0), left) << reader.name;
  if (reader.acknowledges) {
    EXPECT_EQ(client.readExactly(8), kAck) << reader.name;
  }
  EXPECT_TRUE(client.expectSilence(0.1)) << reader.name;
}

// While a command runs, every reader of the client's input takes its abort alike: the run of
// "X" and "C" with the white space and commas after it is one abort, acknowledged once by the
// readers that acknowledge, and a command behind it stays for the command reader, also one
// that read together with the letter is a word of the command table ("CC;", "CSH,17;").
struct RunCase {
  const char* name;
  const char* waiting;
  const char* left;  // what the command reader then finds
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class AbortWhileACommandRuns : public LongOperation, public ::testing::WithParamInterface<RunCase> {};

TEST_P(AbortWhileACommandRuns, EveryReaderTakesTheRunAndLeavesTheCommandBehind) {
  const RunCase& c = GetParam();
  for (const Reader& reader : everyReader()) {
    COM_vResetResponse();
    COM_CommandRuns running;
    clientSends(c.waiting);
    takesTheAbort(reader, client, c.left);
  }
  COM_vResetResponse();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbortWhileACommandRuns,
    ::testing::Values(RunCase{"x_and_line_end", "X\r\n", ""}, RunCase{"x_blank_then_command", "X VERSION;", "VERSION;"},
                      RunCase{"x_comma_then_command", "X,VERSION;", "VERSION;"}, RunCase{"two_x", "XX", ""},
                      RunCase{"c_then_position_read_as_one_word", "CC;", "C;"},
                      RunCase{"c_then_shutter_read_as_one_word", "CSH,17;", "SH,17;"},
                      RunCase{"two_c", "CC", ""},
                      RunCase{"x_then_camera_command", "XCAM_EXP,1;", "CAM_EXP,1;"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader decides from one look at the client's input and takes only what that look saw: the
// client's abort that arrives right after the look, before the reader reads, is left whole for
// the next look, which takes it as one abort with what parts it from the command behind.
class AbortArrivingAfterTheLook : public LongOperation, public ::testing::WithParamInterface<RunCase> {
 protected:
  void TearDown() override {
    g_arriveAfterLook.clear();
    g_arrivingFrom = nullptr;
    LongOperation::TearDown();
  }
  // The client's bytes as the server holds them, without taking them.
  static std::string waiting() {
    char bytes[64] = {};
    const int n = realPeek(bytes, sizeof bytes);
    return std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

TEST_P(AbortArrivingAfterTheLook, NoReaderTakesABytePastItsLook) {
  const RunCase& c = GetParam();
  g_arrivingFrom = &client;
  for (const Reader& reader : everyReader()) {
    COM_vResetResponse();
    COM_CommandRuns running;
    g_arriveAfterLook = c.waiting;
    CaptureStderr();
    const bool tookIt = reader.aborts();
    GetCapturedStderr();
    EXPECT_TRUE(g_arriveAfterLook.empty()) << reader.name << ": no look";
    if (reader.tells) {
      EXPECT_FALSE(tookIt) << reader.name;
    }
    EXPECT_EQ(waiting(), c.waiting) << reader.name;
    EXPECT_TRUE(client.expectSilence(0.1)) << reader.name;
    // The next look sees it all.
    takesTheAbort(reader, client, c.left);
  }
  COM_vResetResponse();
}

INSTANTIATE_TEST_SUITE_P(Cases, AbortArrivingAfterTheLook,
                         ::testing::Values(RunCase{"x_and_line_end", "X\r\n", ""},
                                           RunCase{"x_comma_then_command", "X,VERSION;", "VERSION;"},
                                           RunCase{"x_blank_then_command", "X VERSION;", "VERSION;"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes the command reader kept behind a command's ";" were judged its abort then: they stay
// one, whatever the client sends behind them before a reader looks ("C" and then "C;" are the
// abort and the position request, never the word "CC"), also once the reply has gone.
struct KeptCase {
  const char* name;
  const char* kept;
  const char* then;
  const char* left;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class AbortKeptBehindItsCommand : public LongOperation, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(AbortKeptBehindItsCommand, StaysTheAbort) {
  const KeptCase& c = GetParam();
  for (const Reader& reader : everyReader()) {
    COM_vResetResponse();
    NET_vKeepUnread(c.kept, static_cast<int>(strlen(c.kept)));
    clientSends(c.then);
    takesTheAbort(reader, client, c.left);
  }
  COM_vResetResponse();
}

INSTANTIATE_TEST_SUITE_P(Cases, AbortKeptBehindItsCommand,
                         ::testing::Values(KeptCase{"c_then_position_command", "C", "C;", "C;"},
                                           KeptCase{"c_then_shutter_command", "C", "SH,1;", "SH,1;"},
                                           KeptCase{"x_then_another_x", "X", "X", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wait once the command has acknowledged its abort puts back what the command changed: a
// further "X" is taken without a second acknowledgement and does not end the wait.
TEST_F(LongOperation, AWaitAfterTheAcknowledgedAbortGoesOn) {
  COM_CommandRuns running;
  COM_vNoteAbortAcknowledged();
  clientSends("X");
  CaptureStderr();
  EXPECT_EQ(COM_iCheckWaitAbort(), 0);
  GetCapturedStderr();
  char left[8] = {};
  EXPECT_EQ(NET_iRead(left, sizeof left), -1) << "the X is taken";
  EXPECT_TRUE(client.expectSilence(0.1));
  COM_vResetResponse();
}

// A client that closes its connection, or whose connection is reset, aborts as its "X"
// does; nothing is sent to it, and the pause of a command ends at once.
TEST_F(LongOperation, AClientThatLeavesAbortsWithoutAnAcknowledgement) {
  for (bool reset : {false, true}) {
    if (reset) resetClient();
    else client.disconnect();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(within10s([] { return NET_iClientGone() == 1; })) << reset;
    EXPECT_EQ(COM_iPause(100000, 0), 1) << reset;
    // Durations no caller should pass still end: infinite ones on the leaving client too.
    EXPECT_EQ(COM_iPause(std::numeric_limits<double>::infinity(), 0), 1) << reset;
    EXPECT_EQ(COM_iPause(1e300, 0), 1) << reset;
    EXPECT_EQ(COM_iPause(std::nan(""), 0), 0) << reset;
    EXPECT_EQ(COM_iPause(-1, 0), 0) << reset;
    EXPECT_EQ(COM_iCheckAbort(), 1) << reset;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0) << reset;
    // The next client is nobody's abort.
    ASSERT_TRUE(client.connect(g_NetworkPort, 10));
    ASSERT_TRUE(within10s([] {
      int received = 0;
      NET_iPoll(&received);
      return NET_iIsConnected() == 1 && NET_iClientGone() == 0;
    }));
    EXPECT_EQ(COM_iCheckAbort(), 0) << reset;
    EXPECT_EQ(COM_iPause(0.06, 0), 0) << reset;
  }
}

// Bytes the client sent before it closed, still unread, do not hide that it has gone: a
// pause that only watches for it ends, and the bytes stay for whoever reads them.
TEST_F(LongOperation, AClientThatLeftIsSeenBehindTheBytesItSent) {
  clientSends("QX");
  client.disconnect();
  EXPECT_TRUE(within10s([] { return NET_iClientGone() == 1; }));
  EXPECT_EQ(COM_iPause(100000, 0), 1);
  char bytes[4] = {};
  EXPECT_EQ(NET_iRead(bytes, sizeof bytes), 2);
  EXPECT_EQ(std::string(bytes, 2), "QX");
  EXPECT_EQ(NET_iClientGone(), 1);
}

TEST_F(LongOperation, StrayByteIsLoggedAndTheOperationGoesOn) {
  clientSends("Q");
  CaptureStderr();
  EXPECT_EQ(COM_iCheckAbort(), 0);
  EXPECT_NE(GetCapturedStderr().find("Warning: unrecognized character (Q) received.\n"), std::string::npos);
  EXPECT_TRUE(client.expectSilence(0.1));
}

TEST_F(LongOperation, EscAtTheConsoleAbortsOtherKeysAreConsumed) {
  type("a");
  EXPECT_EQ(COM_iCheckAbort(), 0);
  EXPECT_EQ(KP_iKeyPressed(), 0);
  type("\x1b");
  EXPECT_EQ(COM_iCheckAbort(), 1);
  EXPECT_EQ(client.readExactly(8), kAck);
}

TEST_F(LongOperation, SilentPollSendsNothing) {
  clientSends("X");
  EXPECT_EQ(COM_iAbortRequested(), 1);
  EXPECT_EQ(COM_iAbortRequested(), 0);
  EXPECT_TRUE(client.expectSilence(0.1));
}

TEST_F(LongOperation, ProgressMessagesAndMarkers) {
  EXPECT_EQ(COM_iSendProgress(40, "Z sweep"), 14);
  EXPECT_EQ(COM_iSendProgress(100, nullptr), 7);
  EXPECT_EQ(COM_iSendStartMarker(), 2);
  EXPECT_EQ(COM_iSendEndMarker(), 1);
  EXPECT_EQ(client.readExactly(24), "PC,40,Z sweep;PC,100;\\SE");
  EXPECT_TRUE(client.expectSilence(0.1));
}

TEST_F(LongOperation, LongProgressTextKeepsTheClosingSemicolon) {
  std::string text(200, 't');
  EXPECT_EQ(COM_iSendProgress(5, text.c_str()), 79);
  EXPECT_EQ(client.readExactly(79), "PC,5," + std::string(73, 't') + ";");
}

TEST_F(LongOperation, WithoutAClientNothingWaits) {
  EXPECT_EQ(NET_iClose(0), 0);
  EXPECT_EQ(COM_iSendProgress(40, "Z sweep"), 0);
  EXPECT_EQ(COM_iSendStartMarker(), 0);
  EXPECT_EQ(COM_iSendEndMarker(), 0);
  type("\x1b");
  EXPECT_EQ(COM_iCheckAbort(), 1);  // the acknowledgement has no one to wait for
}

}  // namespace
