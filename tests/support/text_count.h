#pragma once
// Counting in the output of a test run. Header-only.
#include <cstddef>
#include <string>

namespace rktest {

// How often word stands in text, without overlaps.
inline size_t countOf(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

}  // namespace rktest
