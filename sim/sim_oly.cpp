/*
 * Simulates a line-based serial device that answers CRLF-terminated commands. It handles a login
 * toggle, a query and a setter for a position from 1 to 6, and gives an error reply for anything
 * else. A scripted reply set by the next request replaces exactly one computed answer. position
 * and next are its own control verbs, on top of the serial ones.
 */
#include "sim/sim_oly.h"

#include <cstdlib>

#include "sim/sim_text.h"

namespace {

std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Echoes the first word, so "1XY 5" gives "1XY !,E0001".
std::string errorReply(const std::string& body) { return body.substr(0, body.find(' ')) + " !,E0001"; }

}  // namespace

SimOly::SimOly(std::string name) : SimSerialDevice("oly", std::move(name), 2, "\r\n") {}

std::string SimOly::answer(const std::string& command) {
  std::string body = withoutLineEnd(command);
  std::string reply;
  if (body == "1LOG IN" || body == "1LOG OUT") {
    loggedIn_ = body == "1LOG IN";
    reply = "1LOG +";
  } else if (body == "1MU?") {
    reply = "1MU " + std::to_string(position_);
  } else if (body.size() == 5 && body.compare(0, 4, "1MU ") == 0 && body[4] >= '1' && body[4] <= '6') {
    position_ = body[4] - '0';
    reply = "1MU +";
  } else {
    reply = errorReply(body);
  }
  // The command has already taken effect. The scripted text is sent in place of its answer, as
  // given and with no CRLF added.
  if (next_) {
    std::string scripted = *next_;
    next_.reset();
    return scripted;
  }
  return reply + "\r\n";
}

void SimOly::onCommand(const std::string& command) { sendBytes(answer(command)); }

std::string SimOly::refusal(const std::string& command) const { return errorReply(withoutLineEnd(command)) + "\r\n"; }

bool SimOly::control(const std::string& verb, const std::string& args, SimReply& reply) {
  if (verb == "position") {
    char* end;
    long n = strtol(args.c_str(), &end, 10);
    // *end rejects trailing text, such as "3x".
    if (args.empty() || *end || n < 1 || n > 6) reply.error = "usage: " + name() + ".position 1..6";
    else position_ = static_cast<int>(n);
  } else if (verb == "next") {
    std::string bytes;
    if (args.empty() || !SIM_bUnescape(args, bytes)) reply.error = "usage: " + name() + ".next TEXT";
    else next_ = bytes;
  } else if (verb == "clear") {
    // Also drops a pending scripted reply before the shared faults are cleared.
    next_.reset();
    return SimSerialDevice::control(verb, args, reply);
  } else {
    return SimSerialDevice::control(verb, args, reply);
  }
  return true;
}

std::string SimOly::state() const {
  return SimSerialDevice::state() + " position=" + std::to_string(position_) + " loggedin=" + (loggedIn_ ? "1" : "0") +
         " next=" + (next_ ? SIM_sEscape(*next_) : "-");
}
