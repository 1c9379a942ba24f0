/*
 * Checks that escaping turns any byte string into a single line that unescapes back to the same
 * bytes, and that the unescaper refuses malformed escapes instead of guessing at them.
 */
#include "sim/sim_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SimText, EscapesToOneLineAndBack) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string line = SIM_sEscape(all);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::string back;
  ASSERT_TRUE(SIM_bUnescape(line, back));
  EXPECT_EQ(back, all);
  EXPECT_EQ(SIM_sEscape(std::string("ver\r\x00\\", 6)), "ver\\r\\x00\\\\");
}

TEST(SimText, UnescapesControlWords) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  // By these cases \s gives a space, \0 a zero byte and \x two hex digits in either case, while a
  // lone backslash, an unknown letter or a short or non-hex \x fails.
  const Case cases[] = {{"MA\\s3", true, "MA 3"},  {"a\\0b", true, std::string("a\0b", 3)},
                        {"\\x7e\\x7E", true, "~~"}, {"\\", false, ""},
                        {"\\q", false, ""},         {"\\x4", false, ""},
                        {"\\xZZ", false, ""}};
  for (const Case& c : cases) {
    std::string bytes;
    EXPECT_EQ(SIM_bUnescape(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

}  // namespace
