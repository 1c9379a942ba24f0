/*
 * Two test models whose answer is spelled out by the command itself. The USB one answers unescaped
 * text, a block of words or an echo prefixed with "~". The serial one answers unescaped bytes or
 * the body with " +" and CR LF appended. Both recognise "text," through scriptedText, which
 * unescapes the rest with SIM_bUnescape.
 */
#include "sim/sim_scripted.h"

#include <cstdlib>

#include "sim/sim_text.h"

namespace {

// The unescaped text after "text,", or false.
bool scriptedText(const std::string& command, std::string& bytes) {
  // A malformed escape makes this false as well, so such a command falls through and is echoed
  // back rather than sent as text.
  return command.compare(0, 5, "text,") == 0 && SIM_bUnescape(std::string_view(command).substr(5), bytes);
}

}  // namespace

SimScriptedUsb::SimScriptedUsb(std::string name) : SimUsbDevice("scripted", std::move(name), kGuid, 512) {}

void SimScriptedUsb::onCommand(const std::string& command) {
  std::string bytes;
  if (scriptedText(command, bytes)) {
    sendText(bytes);
  } else if (command.compare(0, 6, "words,") == 0) {
    const char* p = command.c_str() + 6;
    char* end;
    // strtol stops at the first non-digit, leaving end on the comma before the first given word,
    // if there is one.
    long n = strtol(p, &end, 10);
    // A count that is unparsable, zero, negative or above 1<<20 gives no words at all.
    std::vector<uint16_t> words(n > 0 && n <= (1 << 20) ? static_cast<size_t>(n) : 0);
    for (size_t i = 0; i < words.size(); ++i) {
      // The default pattern is word i = 0x0101 * (i + 1), cut to 16 bits: 0x0101, 0x0202,
      // 0x0303...
      words[i] = static_cast<uint16_t>(0x0101 * (i + 1));
      // Given words are parsed in base 0, so 0x hex and leading-zero octal are accepted. Once they
      // run out, end no longer sits on a comma and the pattern continues. For example,
      // "words,4,7,8" gives 7, 8, 0x0303, 0x0404.
      if (*end == ',') words[i] = static_cast<uint16_t>(strtol(end + 1, &end, 0));
    }
    sendWords(words);
  } else if (command != "none") {
    // Any other command, an empty one included, is echoed behind "~".
    sendText("~" + command);
  }
}

bool SimScriptedUsb::control(const std::string& verb, const std::string& args, SimReply& reply) {
  if (verb != "push") return SimUsbDevice::control(verb, args, reply);
  std::string bytes;
  // An empty or malformed text is reported in reply.error; the request still returns true because
  // the verb was handled here.
  if (!SIM_bUnescape(args, bytes) || bytes.empty()) reply.error = "push needs a text";
  else sendText(bytes);
  return true;
}

SimScriptedSerial::SimScriptedSerial(std::string name)
    : SimSerialDevice("scripted-serial", std::move(name), 0, "\r\n") {}

void SimScriptedSerial::onCommand(const std::string& command) {
  // The command arrives with its two-byte CR LF terminator, because SimSerialDevice::onBytes cuts
  // after it. Dropping the last two characters leaves the bare body.
  std::string body = command.substr(0, command.size() - 2);
  std::string bytes;
  if (scriptedText(body, bytes)) sendBytes(bytes);
  else if (body != "none") sendBytes(body + " +\r\n");
}
