// The Olympus control unit: one command line, one reply line, each exchange bounded by the
// 5 s read time-out.
#include "illumination/oly_unit.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/tty.h"

namespace {

// The INI section that OLY_iReadConfig reads both of its keys from.
constexpr const char* kSection = "Olympus Control Unit";
// Longest reply kept; the reply buffer has one byte more for a terminator, and the %64s widths in
// the position parse match it.
constexpr int kReplyLength = 64;
// Bounds each exchange: a unit that does not answer within 5 s makes exchange report ReadFailed.
constexpr int kReplyTimeoutMs = 5000;

// The "Motorized Mirror Unit" value; while it is 0, opening and closing succeed without touching
// the port, and position queries and moves are refused.
int s_configured = 0;
// Zero-based port index, the configured channel minus one; -1 until a configuration with a channel
// is read.
int s_port = -1;

// Separates purge or send failures from read failures, so callers can log which side of the
// exchange failed.
enum class Exchange { Ok, SendFailed, ReadFailed };

// Sends the command with CR LF and reads the reply line into reply (without its line end).
Exchange exchange(const char* command, std::string* reply) {
  // A reply that came after an earlier exchange gave up would otherwise be taken for the
  // answer to this command, and every later one would be off by one.
  if (TTY_iPurgePort(s_port, 1) != 0) return Exchange::SendFailed;
  // The unit's lines end with CR LF, the same terminator that OLY_iOpen sets for reads.
  std::string line = std::string(command) + "\r\n";
  if (TTY_iSend(s_port, line.data(), static_cast<int>(line.size()), 0) != 0) return Exchange::SendFailed;
  char buffer[kReplyLength + 1] = "";
  int received = 0;
  // A read may end early at the CR LF terminator, so received can be shorter than the buffer.
  if (TTY_iRead(s_port, buffer, kReplyLength, kReplyTimeoutMs, &received) != 0) return Exchange::ReadFailed;
  // Copies exactly the received bytes, so the zeroed buffer's terminator is not relied on.
  reply->assign(buffer, static_cast<size_t>(received));
  while (!reply->empty() && (reply->back() == '\r' || reply->back() == '\n')) reply->pop_back();
  return Exchange::Ok;
}

// Any '+' anywhere in the reply counts as acceptance; a reply without one is treated as a command
// error.
bool acknowledged(const std::string& reply) { return reply.find('+') != std::string::npos; }

}  // namespace

void OLY_vClearConfig() {
  s_configured = 0;
  s_port = -1;
}

int OLY_iIsConfigured() { return s_configured; }

int OLY_iReadConfig() {
  // Clearing first stops a configuration without the unit from keeping a port left over from an
  // earlier read.
  OLY_vClearConfig();
  char ini[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(ini, sizeof ini) != 0) return 1;
  int configured = 0;
  // The result is not checked: an unreadable key leaves configured at 0, which counts as no unit.
  CFG_iReadField(ini, kSection, "Motorized Mirror Unit", nullptr, CFG_TYPE_INT, &configured, nullptr, nullptr, nullptr,
                 0);
  if (configured == 0) {
    UTL_vLogInfo(" - Olympus Control Unit is not configured.\n");
    return 0;
  }
  s_configured = configured;
  UTL_vLogInfo(" - Configuring an Olympus Control Unit...\n");
  int channel = 0;
  if (CFG_iReadField(ini, kSection, "Olympus Control Channel", nullptr, CFG_TYPE_INT, &channel, nullptr, nullptr,
                     nullptr, 1) != 0) {
    UTL_vLogError("  - Unable to determine Olympus Control Unit communication channel.\n");
    return 1;
  }
  UTL_vLogInfo("  - Comm port %d (192E2N)\n", channel);
  // For example, channel 1 gives port index 0.
  s_port = channel - 1;
  return 0;
}

int OLY_iOpen() {
  UTL_vLogInfo("Opening Olympus Control Unit - \n");
  if (!s_configured) return 0;
  // 19200 baud, 8 data bits, even parity, 2 stop bits; the terminator makes each read end at a
  // line end.
  if (TTY_iOpenPort(s_port, 19200, 8, TTY_PARITY_EVEN, 2, 0) != 0 ||
      TTY_iSetPortRXTerminator(s_port, "\r\n", 2) != 0)
    return 1;
  std::string reply;
  // The unit must accept remote mode before it takes any "1MU" command.
  switch (exchange("1LOG IN", &reply)) {
    case Exchange::SendFailed:
      UTL_vLogError(" - Error: unable to set Remote Mode.\n");
      return 1;
    case Exchange::ReadFailed:
      UTL_vLogError(" - Error: invalid response attempting to set Remote Mode.\n");
      return 1;
    case Exchange::Ok:
      break;
  }
  if (!acknowledged(reply)) {
    UTL_vLogError(" - Error: command error attempting to set Remote Mode.\n");
    return 1;
  }
  UTL_vLogInfo(" - Remote Mode enabled successfully.\n");
  return 0;
}

int OLY_iClose() {
  if (!s_configured) return 0;
  UTL_vLogInfo("Closing Olympus Control Unit - \n");
  std::string reply;
  if (exchange("1LOG OUT", &reply) != Exchange::Ok) {
    UTL_vLogError(" - Error: invalid response attempting to disable Remote Mode.\n");
    return 1;
  }
  if (!acknowledged(reply)) {
    UTL_vLogError(" - Error: command error attempting to disable Remote Mode.\n");
    return 1;
  }
  // The port is closed only after an acknowledged log-out.
  if (TTY_iClosePort(s_port) != 0) {
    UTL_vLogError(" - Error: Unable to close control port.\n");
    return 1;
  }
  UTL_vLogInfo(" - Remote Mode disabled successfully.\n");
  return 0;
}

int OLY_iGetCurrentMirrorPosition() {
  if (!s_configured) {
    UTL_vLogError("OLY_iGetCurrentMirrorPosition: motorized mirror turret is not available!\n");
    return -1;
  }
  std::string reply;
  switch (exchange("1MU?", &reply)) {
    case Exchange::SendFailed:
      UTL_vLogError("OLY_iGetCurrentMirrorPosition: unable to query the current turret position!\n");
      return -1;
    case Exchange::ReadFailed:
      UTL_vLogError("OLY_iGetCurrentMirrorPosition: unable to retrieve the current turret position!\n");
      return -1;
    case Exchange::Ok:
      break;
  }
  // Empty after the line end was stripped: nothing to parse.
  if (reply.empty()) {
    UTL_vLogError("OLY_iGetCurrentMirrorPosition: position response from device is invalid!\n");
    return -1;
  }
  // "1MU 3": the second blank-separated word.
  int position = -1;
  char first[kReplyLength + 1], second[kReplyLength + 1];
  // Tracing "1MU 3": first is "1MU", second is "3", so position is 3. A one-word reply leaves
  // position at -1, which the range check then rejects.
  if (sscanf(reply.c_str(), "%64s %64s", first, second) == 2 && sscanf(second, "%d", &position) != 1) position = -1;
  if (position < 1 || position > 6) {
    UTL_vLogError("OLY_iGetCurrentMirrorPosition: invalid position (%d) received!\n", position);
    return -1;
  }
  return position;
}

int OLY_iMoveMirrorToPosition(int position) {
  // Checked before configured, so a bad position is refused without anything being sent.
  if (position < 1 || position > 6) {
    UTL_vLogError("OLY_iMoveMirrorToPosition: invalid position (%d)\n", position);
    return 1;
  }
  if (!s_configured) {
    UTL_vLogError("OLY_iMoveMirrorToPosition: motorized mirror turret is not available!\n");
    return 1;
  }
  char command[16];
  // For example, position 4 gives "1MU 4"; 16 bytes hold any int.
  snprintf(command, sizeof command, "1MU %d", position);
  std::string reply;
  switch (exchange(command, &reply)) {
    case Exchange::SendFailed:
      UTL_vLogError("OLY_iMoveMirrorToPosition: unable to send set position command.\n");
      return 1;
    case Exchange::ReadFailed:
      UTL_vLogError("OLY_iMoveMirrorToPosition: invalid response attempting to set position.\n");
      return 1;
    case Exchange::Ok:
      break;
  }
  if (!acknowledged(reply)) {
    UTL_vLogError("OLY_iMoveMirrorToPosition: command error attempting to set position.\n");
    return 1;
  }
  return 0;
}

void OLY_iMirrorCommand() {
  int position = 0;
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &position, nullptr, nullptr, 1) != 0) {
    snprintf(g_Response.text, sizeof g_Response.text, "SYNTAX ERROR: use \"MIRROR,position\"\n");
    return;
  }
  // The argument is taken in the unit's 1..6 numbering, not the turret's 0..5.
  if (OLY_iMoveMirrorToPosition(position) != 0) {
    snprintf(g_Response.text, sizeof g_Response.text, "MIRROR: Unable to move to requested position (%d)\n",
             position);
    return;
  }
  // Only a successful move clears the status; on failure the error text above stands.
  g_Response.status = 0;
}
