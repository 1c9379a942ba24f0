// links: rk_ctl
// The tokeniser and the dispatcher with the command table, fed one received block at a
// time as the command server would, with the reply built but sent nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_dispatch.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/net.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Information messages would only slow the run down; errors stay on stderr.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of at most 1023 bytes, as one receive brings it.
  if (size > COM_LINE_LEN - 1) size = COM_LINE_LEN - 1;
  CommandRecord* r = g_pCommand;
  memcpy(r->line, data, size);
  r->line[size] = '\0';
  g_LogLevel = 0;
  g_NetworkPort = 0;
  COM_vResetResponse();
  COM_iParseCommand(r->line);
  // The shutter life test ends the controller, as it must: nothing to learn from the exit.
  if (strcasecmp(r->word, "SLT") == 0) return 0;
  int result = COM_iDispatchCommand(r, COM_PORT_NETWORK);
  if (result != COM_NO_REPLY) {
    char frame[COM_REPLY_LEN + 1];
    int length = NET_iBuildFrame(g_Response.status, g_Response.kind, g_Response.text, frame);
    // One frame, closed by its only backslash, within one reply.
    if (length > COM_REPLY_LEN - 1 || frame[length - 1] != '\\' || memchr(frame, '\\', length - 1)) __builtin_trap();
  }
  g_RunState = 1;
  return 0;
}
