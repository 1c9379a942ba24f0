// USB device access: the command exchanges over one bulk pipe pair, the reporting of
// failures and echoes, and the device-interface GUID text form.
#include "common/usbctl.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/usbctl_internal.h"
#include "common/utl_log.h"

namespace {

// The default error reporter: with an operation name the log line reads "<function>: <text>",
// without one it is the text alone.
void logError(const char* function, const char* text) {
  if (function) UTL_vLogError("%s: %s", function, text);
  else UTL_vLogError("%s", text);
}

void logEcho(const char* line) { UTL_vLogInfo("%s", line); }

// The reporters in use. USBCTL_vSetReporter replaces them, and Quiet swaps out the error one for a
// while. g_lastError keeps the code of the latest failed transfer for USBCTL_iLastError and
// USBCTL_bDeviceGone.
USBCTL_ErrorFn g_errorFn = logError;
USBCTL_EchoFn g_echoFn = logEcho;
int g_lastError = 0;

// The failure texts go nowhere while one lives: a device that stays away is looked for every
// few seconds without filling the log.
class Quiet {
 public:
  // Saves the reporter and installs one that drops everything; the destructor puts it back. Nested
  // instances unwind like a stack: the inner one saves and restores the silent reporter, and the
  // outer one restores the real one. Copying is deleted so that the restore happens exactly once.
  Quiet() : reporter_(g_errorFn) { g_errorFn = [](const char*, const char*) {}; }
  ~Quiet() { g_errorFn = reporter_; }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  USBCTL_ErrorFn reporter_;
};

void echoLine(const char* label, const char* text) {
  std::string line = std::string(label) + text + "\n";
  g_echoFn(line.c_str());
}

// The N of a reply that begins "~{N" (read as "~{%d}" reads it); false when there is none.
bool binaryCount(const char* reply, long* count) {
  // strtol also accepts a sign, so "~{-5}" yields -5, which the binary exchange treats as a text
  // reply. An announced count too large for long is clamped to LONG_MAX so that the word limit
  // refuses it. Example: "~{300}" gives 300, while "~{x}" gives false.
  if (strncmp(reply, "~{", 2) != 0) return false;
  char* end;
  errno = 0;
  long n = strtol(reply + 2, &end, 10);
  if (end == reply + 2) return false;
  *count = (errno == ERANGE) ? LONG_MAX : n;
  return true;
}

// Adapters for USBCTL_UsbDeviceOps: they cast the opaque handle back to UsbDevice* and wrap the
// int code in an OpStatus.
void* openOp(const UsbGuid* guid, int index) { return USBCTL_iOpenDevice(guid, index); }
void closeOp(void* device) { USBCTL_vCloseDevice(static_cast<UsbDevice*>(device)); }
OpStatus sendCommandOp(void* device, const char* command, char* reply, int replySize, int echo) {
  return {USBCTL_iSendCommand(static_cast<UsbDevice*>(device), command, reply, replySize, echo)};
}
OpStatus sendBinaryOp(void* device, const char* command, std::vector<char>& replyText, std::vector<uint16_t>& data) {
  return {USBCTL_iSendBinaryCommand(static_cast<UsbDevice*>(device), command, replyText, data)};
}

}  // namespace

const UsbDeviceOps USBCTL_UsbDeviceOps = {openOp, closeOp, sendCommandOp, sendBinaryOp};

void USBCTL_vSetReporter(USBCTL_ErrorFn error, USBCTL_EchoFn echo) {
  g_errorFn = error ? error : logError;
  g_echoFn = echo ? echo : logEcho;
}

void USBCTL_vReportError(const char* function, const char* format, ...) {
  // Messages longer than 1023 characters are cut off by vsnprintf.
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_errorFn(function, text);
}

bool USBCTL_bRetryOnReturn(UsbDevice** device, const UsbGuid* guid, int index, int timeoutMs, OpStatus (*attempt)()) {
  if (!device || !guid || !attempt) return false;
  auto tryOn = [&](UsbDevice* d) {
    // The handle's usual time-out is saved and restored after the attempt, so the shortened one
    // applies only to this try.
    const int usual = USBCTL_iGetTimeout(d);
    USBCTL_vSetTimeout(d, timeoutMs);
    // A late reply to an exchange that timed out would answer the first command here.
    USBCTL_vDiscardInput(d);
    const bool ok = attempt().ok();
    USBCTL_vSetTimeout(d, usual);
    return ok;
  };
  // Quiet throughout: a device that stays away is tried every few seconds.
  Quiet quiet;
  // A null kept handle skips straight to opening the device again.
  bool ok = *device && tryOn(*device);
  if (!ok) {
    // The kept handle is closed only once a new one has opened, so when the device is absent
    // *device still holds the old handle for a later retry.
    UsbDevice* fresh = USBCTL_iOpenDevice(guid, index);
    if (fresh) {
      USBCTL_vCloseDevice(*device);
      *device = fresh;
      ok = tryOn(fresh);
    }
  }
  return ok;
}

UsbDevice* USBCTL_iOpenDeviceQuietly(const UsbGuid* guid, int index) {
  Quiet quiet;
  return USBCTL_iOpenDevice(guid, index);
}

int USBCTL_iLastError() { return g_lastError; }
void USBCTL_vSetLastError(int error) { g_lastError = error; }

// 38 characters fit in the 40-byte buffer: two braces, 32 hex digits, four hyphens, plus the NUL.
std::string USBCTL_sGuidText(const UsbGuid& g) {
  char text[40];
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
           g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

bool USBCTL_bParseGuid(const char* text, UsbGuid* out) {
  if (!text || !out) return false;
  bool braced = text[0] == '{';
  const char* p = text + (braced ? 1 : 0);
  // 8-4-4-4-12 hexadecimal digits.
  static const int kGroups[] = {8, 4, 4, 4, 12};
  uint8_t bytes[16];
  int nibbles = 0;
  // Each hex digit fills half a byte, high half first, so the 32 digits become 16 bytes in reading
  // order. A NUL inside the text fails the hex test, so the walk never runs past the string's end.
  for (int g = 0; g < 5; ++g) {
    if (g > 0 && *p++ != '-') return false;
    for (int i = 0; i < kGroups[g]; ++i, ++p) {
      int v;
      if (*p >= '0' && *p <= '9') v = *p - '0';
      else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
      else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
      else return false;
      if (nibbles % 2 == 0) bytes[nibbles / 2] = static_cast<uint8_t>(v << 4);
      else bytes[nibbles / 2] |= static_cast<uint8_t>(v);
      ++nibbles;
    }
  }
  // A closing brace is required exactly when there was an opening one, and nothing may follow.
  if (braced && *p++ != '}') return false;
  if (*p != '\0') return false;
  // The first three fields are read big-endian from the bytes: "10E0AD08" gives data1 =
  // 0x10E0AD08.
  out->data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  out->data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  out->data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  memcpy(out->data4, bytes + 8, 8);
  return true;
}

int USBCTL_iSendCommand(UsbDevice* device, const char* command, char* reply, int replySize, int echo) {
  if (!command || !reply || replySize < 0) return -1;
  if (echo) echoLine("USB XMIT: ", command);
  int length = static_cast<int>(strlen(command));
  // writeData returns a negative value on any failure, so a single comparison with length catches
  // both failed and partial writes. An empty command writes nothing and goes straight to reading.
  if (writeData(device, command, length) < length) return -1;
  if (readData(device, reply, replySize) < 0) return -1;
  if (echo) echoLine("USB RECV: ", reply);
  return 0;
}

int USBCTL_iSendBinaryCommand(UsbDevice* device, const char* command, std::vector<char>& replyText,
                              std::vector<uint16_t>& data) {
  if (!command) return -1;
  int length = static_cast<int>(strlen(command));
  if (writeData(device, command, length) < length) {
    USBCTL_vReportError(nullptr, "Failed to send USB command: ");
    USBCTL_vReportError(nullptr, "%s", command);
    USBCTL_vReportError(nullptr, "\n");
    return -1;
  }
  // One byte more than the transfer for the NUL that readData writes after it.
  replyText.assign(USBCTL_BINARY_REPLY_LEN + 1, '\0');
  int received = readData(device, replyText.data(), USBCTL_BINARY_REPLY_LEN);
  if (received < 0) {
    USBCTL_vReportError(nullptr, "Failed to send command %s.\nUSB read error = %d\n", command, USBCTL_iLastError());
    return -1;
  }
  // The vector's size minus one is then the count of reply bytes.
  replyText.resize(static_cast<size_t>(received) + 1);
  replyText[static_cast<size_t>(received)] = '\0';

  data.clear();
  long words;
  // A reply not starting with "~{", or announcing 0 or fewer words, is a plain text reply: data
  // stays empty and the result is 0.
  if (!binaryCount(replyText.data(), &words) || words <= 0) return 0;
  // The cap also keeps 2 × words inside int: 1048576 words is 2097152 bytes.
  if (words > USBCTL_MAX_BINARY_WORDS) {
    USBCTL_vReportError(nullptr, "Refused binary response to %s command.\nAnnounced %ld words, at most %d.\n",
                        command, words, USBCTL_MAX_BINARY_WORDS);
    return -1;
  }
  int expected = static_cast<int>(words) * 2;
  // One byte beyond the expected count is needed for the NUL that readData writes.
  std::vector<unsigned char> bytes(static_cast<size_t>(expected) + 1);
  // The whole block must arrive in a single transfer; a shorter one is refused below.
  received = readData(device, bytes.data(), expected);
  if (received < 0) {
    USBCTL_vReportError(nullptr, "Failed to read binary response to command %s.\nUSB read error = %d\n", command,
                        USBCTL_iLastError());
    return -1;
  }
  if (received != expected) {
    USBCTL_vReportError(nullptr, "Missing data in response to %s command.\nExpected %d bytes. Received %d bytes.\n",
                        command, expected, received);
    return -1;
  }
  data.resize(static_cast<size_t>(words));
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return static_cast<int>(data.size());
}

// Example: the QVIO GUID at index 0 gives "usb/{10E0AD08-7F56-4ED1-B9E7-3749879FEC E5}-0" without
// the space.
std::string USBCTL_sSimSocketName(const std::string& guidText, int index) {
  return "usb/" + guidText + "-" + std::to_string(index);
}
