#pragma once
// The text form of device bytes in transcripts and control requests.
#include <string>
#include <string_view>
#include <vector>

// One line: printable ASCII as it is, a backslash as "\\", CR "\r", LF "\n", tab "\t" and any
// other byte "\xHH".
std::string SIM_sEscape(std::string_view bytes);
// The reverse (also "\s" for a blank, so that a control word can hold one); false on a
// malformed escape.
bool SIM_bUnescape(std::string_view text, std::string& bytes);

// The pieces of text between separators, empty ones kept ("a,,b" gives three).
std::vector<std::string> SIM_SplitFields(const std::string& text, char separator);
// The words of a control request's arguments, split at white space.
std::vector<std::string> SIM_Words(const std::string& text);
// A whole integer in base and nothing else, within low..high; false otherwise (out unchanged).
bool SIM_bParseInt(const std::string& text, long low, long high, int* out, int base = 10);
