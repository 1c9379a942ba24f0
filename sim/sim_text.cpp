/*
 * Turns device bytes into a one-line escaped text and back, and splits control text into fields,
 * words and bounded integers. Every escape SIM_sEscape writes is one that SIM_bUnescape reads, so
 * escaping and then unescaping gives back the same bytes.
 */
#include "sim/sim_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

std::string SIM_sEscape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // Switching on the unsigned value sends bytes above 0x7F to the hex branch instead of
    // comparing them as negative chars.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += ch;
        } else {
          char hex[5];
          // hex[5] holds exactly "\xHH" and its NUL; byte 0x1B gives "\x1B".
          snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        }
    }
  }
  return out;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool SIM_bUnescape(std::string_view text, std::string& bytes) {
  bytes.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // A lone backslash at the end is malformed.
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\': bytes += '\\'; break;
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 't': bytes += '\t'; break;
      case 's': bytes += ' '; break;
      // Only one zero is read: "\01" gives a NUL followed by '1'.
      case '0': bytes += '\0'; break;
      case 'x': {
        // Two hex digits must follow the x, so "\x4" and "\xG1" fail while "\x41" appends 0x41.
        // Both digits are then skipped.
        int hi = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        int lo = hi >= 0 ? hexDigit(text[i + 2]) : -1;
        if (lo < 0) return false;
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::vector<std::string> SIM_SplitFields(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t next = text.find(separator, at);
    // "a,,b" gives "a", "", "b"; empty text gives one empty field, and a trailing separator gives
    // an empty last field.
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

std::vector<std::string> SIM_Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Any run of white space separates words; empty or blank text gives none.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool SIM_bParseInt(const std::string& text, long low, long high, int* out, int base) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, base);
  // Leading blanks pass through strtol, but any trailing character fails. Because low and high are
  // longs, the caller must keep them within int.
  if (*end || errno == ERANGE || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}
