// The QVIO USB IO board: the transaction every board function goes through, opening and
// closing with the register reset, the module log level and the raw command "QVIO_CMD".
#include "illumination/qvio.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/usbctl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"

namespace {

UsbDevice* g_QvioBoard = nullptr;
int g_QvioLogLevel = 0;
// A transfer failed: the board is closed for every user (and the main loop shuts the
// controller down), but its handle stays so that the shut-down can still clear its
// registers, its shutters and lights among them, should the board answer again.
bool s_lost = false;
// How long the shut-down waits for a lost board's answer.
constexpr int kLostBoardTimeoutMs = 1000;

// Kept between transactions: the eyepiece check and the shutters of every exposure come
// through here, and a fresh buffer per reply would cost more than the exchange itself.
std::vector<char> s_replyText;
std::vector<uint16_t> s_replyWords;

constexpr int kCommandLen = 1024;
constexpr int kSsiLines = 7;
constexpr int kTriggers = 4;
constexpr int kTtlChannels = 10;

// The registers a reset clears, in the order the board expects them.
constexpr int kResetOrder[] = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
                               50, 2,  51, 52, 53, 4,  5,  54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 9,  14, 15};
static_assert(sizeof kResetOrder / sizeof kResetOrder[0] == 40);

bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimmed(const char* text, size_t len) {
  size_t begin = 0;
  while (begin < len && isBlank(text[begin])) ++begin;
  while (len > begin && isBlank(text[len - 1])) --len;
  return std::string(text + begin, len - begin);
}

std::string transact(const char* formatted) {
  std::string command = trimmed(formatted, strlen(formatted));
  if (g_QvioLogLevel > 2) UTL_vLogInfo("QVIO: %s: ", command.c_str());
  command += '\r';
  if (USBCTL_iSendBinaryCommand(g_QvioBoard, command.c_str(), s_replyText, s_replyWords) < 0) {
    UTL_vLogError("Failed to send QVIO command.\n");
    UTL_vLogInfo("Closing the QVIO device.\n");
    s_lost = true;
    // The main loop's check of a lost board is due at once, even when the failure came
    // from a chore that runs after it.
    MAIN_vWakeBy(0);
    return "!DSC";
  }
  // The text ends at its NUL, which also drops one the board may send.
  size_t len = strlen(s_replyText.data());
  while (len > 0 && (s_replyText[len - 1] == '\n' || s_replyText[len - 1] == '\r' || s_replyText[len - 1] == '\t'))
    --len;
  std::string reply(s_replyText.data(), len);
  if (g_QvioLogLevel > 2) UTL_vLogInfo("%s\n", reply.c_str());
  return reply;
}

}  // namespace

std::string QVIO_sCommand(const char* format, ...) {
  if (!QVIO_iIsOpen()) return "!";
  char text[kCommandLen];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  return transact(text);
}

bool QVIO_bAccepted(const std::string& reply) { return !reply.empty() && reply[0] == '~'; }

int QVIO_iReplyValue(const std::string& reply) {
  if (reply.empty()) return 0;
  long long v = strtoll(reply.c_str() + 1, nullptr, 10);
  return static_cast<int>(static_cast<uint32_t>(v));
}

int QVIO_iIsOpen() { return g_QvioBoard != nullptr && !s_lost; }

int QVIO_iOpen() {
  if (g_QvioBoard) {
    USBCTL_vCloseDevice(g_QvioBoard);
    UTL_vLogInfo("Closed already open QVIO device\n");
    g_QvioBoard = nullptr;
    s_lost = false;
  }
  g_QvioBoard = USBCTL_iOpenDevice(&USBCTL_GUID_QVIO, 0);
  if (!g_QvioBoard) {
    UTL_vLogError("Failed to open QVIO device.\n");
    g_QvioLogLevel = MAIN_iGetLogLevel();
    return -1;
  }
  std::string firmware = QVIO_sCommand("sysinf,1");
  UTL_vLogWriteF(1, "Opened QVIO version 0x1, firmware %s\n", firmware.c_str());
  const int reset = QVIO_iResetRegisters();
  g_QvioLogLevel = MAIN_iGetLogLevel();
  // A board that failed a transfer while it was being set up is closed again: not opened.
  if (s_lost) {
    USBCTL_vCloseDevice(g_QvioBoard);
    g_QvioBoard = nullptr;
    s_lost = false;
    return -1;
  }
  // One that refused to clear a register may hold an output on: not taken into use either.
  if (reset != 0) {
    UTL_vLogError("QVIO_iOpen: the board refused to clear its registers.\n");
    QVIO_vClose(0);
    return -1;
  }
  return 0;
}

namespace {
// 0 when the board answered the reset (a refusal is an answer).
OpStatus resetAnswered() {
  s_lost = false;
  if (QVIO_iResetRegisters() != 0 && !s_lost) UTL_vLogError("The QVIO device refused to clear a register.\n");
  return {s_lost ? 1 : 0};
}
}  // namespace

void QVIO_vClose(int reset) {
  if (!g_QvioBoard) return;
  if (s_lost) {
    // Lost, the board may keep a shutter open or a light on: its registers are cleared if
    // it answers now, on its handle or opened afresh (it may have gone and come back).
    if (reset && USBCTL_bRetryOnReturn(&g_QvioBoard, &USBCTL_GUID_QVIO, 0, kLostBoardTimeoutMs, resetAnswered))
      UTL_vLogInfo("The lost QVIO device answered again: its registers are cleared.\n");
  } else {
    if (reset && QVIO_iResetRegisters() != 0) UTL_vLogError("QVIO_vClose: the board refused to clear its registers.\n");
    // A transfer of the reset may have failed: the board is closed all the same.
    if (!s_lost) UTL_vLogInfo("Closing the QVIO device.\n");
  }
  USBCTL_vCloseDevice(g_QvioBoard);
  g_QvioBoard = nullptr;
  s_lost = false;
}

int QVIO_iResetRegisters() {
  int result = 0;
  for (int r : kResetOrder)
    if (!QVIO_bAccepted(QVIO_sCommand("wreg(%d, 0)", r))) result = -1;
  return result;
}

void QVIO_vSetLogLevel(int level) { g_QvioLogLevel = level; }
int QVIO_iGetLogLevel() { return g_QvioLogLevel; }

int QVIO_iCheckNotOpen() {
  if (g_QvioBoard) return 0;
  snprintf(g_Response.text, sizeof g_Response.text, "QVIO device is not open.\n");
  return 1;
}

void QVIO_vRawCommand() {
  if (QVIO_iCheckNotOpen()) return;
  // The word and its separator take 9 characters; the command runs to the line's ending (";"
  // or a backslash), which the board must not see.
  const char* line = g_pCommand->line;
  size_t len = strnlen(line, COM_LINE_LEN);
  std::string text;
  if (len > 9 && line[8] != ';' && line[8] != '\\') {
    const char* begin = line + 9;
    text = trimmed(begin, strcspn(begin, ";\\"));
  }
  if (text.empty()) {
    snprintf(g_Response.text, sizeof g_Response.text, "SYNTAX ERROR: use \"QVIO_CMD,command\"\n");
    return;
  }
  std::string reply = QVIO_sCommand("%s", text.c_str());
  UTL_vLogInfo("QVIO request: %s: %s\n", text.c_str(), reply.c_str());
  g_Response.status = 0;
  g_Response.deferred = 0;
}

int QVIO_iGetSsiChannelCount() { return kSsiLines; }
int QVIO_iGetTriggerCount() { return kTriggers; }
int QVIO_iGetTtlChannelCount() { return kTtlChannels; }
