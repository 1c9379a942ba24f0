// Exports: connection, version answers, flags and the raw command.
#include <cstdio>
#include <cstring>

#include "stagelib/tm_library.h"

namespace {

constexpr int kBuildNumber = 35;
constexpr int kDllVersion = 0x710;

}  // namespace

// Built on the first call and destroyed at program exit, when ~TmLink closes any open device;
// every export shares this single object and its state.
TmLink& TM_link() {
  static TmLink link;
  return link;
}

bool TM_bPlainText(const char* who, const char* text, size_t room) {
  if (!text) {
    fprintf(stderr, "%s: no text given.\n", who);
    return false;
  }
  // Bounded at room + 1 so the scan stops one past the limit: with room 126, a 127-character text
  // measures 127 and is refused, and a longer or unterminated one is never read further.
  size_t length = strnlen(text, room + 1);
  if (length > room) {
    fprintf(stderr, "%s: text longer than %zu characters.\n", who, room);
    return false;
  }
  // Runs only after the length check passed, so the terminator is known to lie within room + 1
  // characters.
  if (strpbrk(text, "\r\n")) {
    fprintf(stderr, "%s: text holds a line break.\n", who);
    return false;
  }
  return true;
}

// CTM32 has no members, so both assignments only return *this.
CTM32& CTM32::operator=(const CTM32&) { return *this; }
CTM32& CTM32::operator=(CTM32&&) { return *this; }

extern "C" {

int tm_init(void) { return TM_link().init(); }

void tm_exit(void) { TM_link().exit(); }

int tm_setcomm(int port, int baud) {
  TM_link().setComm(port, baud);
  return 0;
}

void tm_setdebugcomm(int on) { TM_link().setEcho(on); }

int tm_get_version(void) { return kBuildNumber; }

int tm_read_dll_version(int* version) {
  if (version) *version = kDllVersion;
  return 0;
}

int tm_get_dll_version(void) {
  int version = 0;
  return tm_read_dll_version(&version) == 0 ? version : 0;
}

double tm_get_firmware_ver(void) { return TM_link().firmware(); }

int tm_read_initialized(int* initialized) {
  // A null pointer stores nothing and the answer is still 0.
  if (initialized) *initialized = TM_link().initialized();
  return 0;
}

int tm_get_initialized(void) { return TM_link().initialized(); }

int tm_get_silent(void) { return TM_link().silent() ? 1 : 0; }

int tm_probe(void) { return TM_link().probe(); }

int tm_get_link_state(void) { return static_cast<int>(TM_link().state()); }

double tm_get_silent_seconds(void) { return TM_link().silentSeconds(); }

int tm_write_initialized(int value) {
  TM_link().setInitialized(value);
  return 0;
}

int tm_send_command(const char* text, char** reply) {
  TmLink& link = TM_link();
  // The text, CR and NUL fill the command buffer at most.
  if (!TM_bPlainText("tm_send_command", text, TmLink::kCommandSize - 2) || !link.format("%s", text)) return -1;
  // A refused command fails like a failed exchange, and reply is then left as the caller set it.
  if (link.exchange() < 0 || !link.accepted()) return -1;
  if (reply) *reply = link.replyBuffer();
  return 0;
}

}  // extern "C"
