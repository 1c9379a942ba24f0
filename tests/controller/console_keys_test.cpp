// Console key decoding and the key functions over a pipe.
#include <gtest/gtest.h>

#include <string>

#include "common/utl.h"
#include "controller/kp_console.h"
#include "tests/controller/core_fixture.h"

namespace {

// One decoding case: the bytes received so far, whether the input is complete (no further byte can
// follow), the key code expected and how many bytes the decoder must consume for it.
struct KeyCase {
  const char* name;
  const char* bytes;
  // Decides an ambiguous prefix: "\x1b" with 0 is KP_NEED_MORE because ESC may start a sequence,
  // while with 1 it is a lone ESC using one byte.
  int complete;
  int key;
  int used;
};

// Each case runs on its own, with the case name as the test name.
class KeyDecoding : public ::testing::TestWithParam<KeyCase> {};

// The decoder reports how many bytes it consumed through used, so that the caller can drop them
// and decode the rest of the buffer.
TEST_P(KeyDecoding, Sequence) {
  const KeyCase& c = GetParam();
  int used = 0;
  std::string b = c.bytes;
  // The decoder takes unsigned bytes and an explicit length, so a buffer holding several keys is
  // decoded one key at a time.
  EXPECT_EQ(KP_iDecodeKey(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), c.complete,
                          &used),
            c.key);
  // used is only checked once a key is produced; a KP_NEED_MORE result consumes nothing, and the
  // caller keeps the bytes until more arrive.
  if (c.key != KP_NEED_MORE) {
    EXPECT_EQ(used, c.used);
  }
}

// Different encodings of one key give one code: the three F1 forms ("\x1bOP", "\x1b[11~",
// "\x1b[[A") all give 315, and used is each form's full length. A reported key other than
// Ctrl+Tab, or an unknown sequence, gives KP_IGNORED and still consumes its whole length, so it is
// skipped rather than read as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyDecoding,
    ::testing::Values(KeyCase{"plain", "y", 0, 'y', 1}, KeyCase{"line_feed_is_enter", "\n", 0, 13, 1},
                      KeyCase{"lone_esc", "\x1b", 1, 27, 1}, KeyCase{"esc_may_start_sequence", "\x1b", 0, KP_NEED_MORE, 0},
                      KeyCase{"csi_waits", "\x1b[1", 0, KP_NEED_MORE, 0}, KeyCase{"broken_csi_is_esc", "\x1b[", 1, 27, 1},
                      KeyCase{"f1_ss3", "\x1bOP", 0, 315, 3}, KeyCase{"f1_vt", "\x1b[11~", 0, 315, 5},
                      KeyCase{"f1_linux", "\x1b[[A", 0, 315, 4}, KeyCase{"f3_ss3", "\x1bOR", 0, 317, 3},
                      KeyCase{"f3_vt", "\x1b[13~", 0, 317, 5}, KeyCase{"f10", "\x1b[21~", 0, 324, 5},
                      KeyCase{"f11", "\x1b[23~", 0, 389, 5}, KeyCase{"f12", "\x1b[24~", 0, 390, 5},
                      KeyCase{"ctrl_f12", "\x1b[24;5~", 0, 394, 7}, KeyCase{"ctrl_f1", "\x1b[1;5P", 0, 350, 6},
                      KeyCase{"alt_f1", "\x1b[1;3P", 0, 360, 6}, KeyCase{"up", "\x1b[A", 0, 328, 3},
                      KeyCase{"down", "\x1b[B", 0, 336, 3}, KeyCase{"left", "\x1b[D", 0, 331, 3},
                      KeyCase{"right_app_mode", "\x1bOC", 0, 333, 3}, KeyCase{"home", "\x1b[H", 0, 327, 3},
                      KeyCase{"home_vt", "\x1b[1~", 0, 327, 4}, KeyCase{"end", "\x1b[4~", 0, 335, 4},
                      KeyCase{"pgup", "\x1b[5~", 0, 329, 4}, KeyCase{"pgdn", "\x1b[6~", 0, 337, 4},
                      KeyCase{"ins", "\x1b[2~", 0, 338, 4}, KeyCase{"del", "\x1b[3~", 0, 339, 4},
                      KeyCase{"keypad_5", "\x1b[E", 0, 332, 3}, KeyCase{"ctrl_left", "\x1b[1;5D", 0, 371, 6},
                      KeyCase{"ctrl_right", "\x1b[1;5C", 0, 372, 6}, KeyCase{"alt_pgup", "\x1b[5;3~", 0, 409, 6},
                      KeyCase{"alt_b", "\x1b" "b", 0, 304, 2}, KeyCase{"alt_t", "\x1bT", 0, 276, 2},
                      KeyCase{"ctrl_tab_reported", "\x1b[9;5u", 0, KP_CTRL_TAB, 6},
                      KeyCase{"shift_tab", "\x1b[Z", 0, KP_SHIFT_TAB, 3},
                      KeyCase{"other_reported_key_is_dropped", "\x1b[97;5u", 0, KP_IGNORED, 7},
                      KeyCase{"unknown_sequence_is_dropped", "\x1b[200~", 0, KP_IGNORED, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// Console pipe input, with the key-wait hook pointing at KP_iGetKey while a test runs.
class KeysOverPipe : public rktest::ConsolePipe {
 protected:
  // The base class runs first, so the pipe is already the input when the hook is set.
  void SetUp() override {
    ConsolePipe::SetUp();
    UTL_vSetKeyWaitHook(KP_iGetKey);
  }
  // The hook is removed before the base class closes the pipe.
  void TearDown() override {
    UTL_vSetKeyWaitHook(nullptr);
    ConsolePipe::TearDown();
  }
  void press(const std::string& s) { type(s); }
};

// KP_iKeyPressed only peeks: two calls in a row both give 1. The three-byte F1 sequence then comes
// out as one key between the two letters, and once all three keys are read nothing is left.
TEST_F(KeysOverPipe, KeysInOrderAndKeyPressedDoesNotConsume) {
  EXPECT_EQ(KP_iKeyPressed(), 0);
  press("a\x1bOPb");
  EXPECT_EQ(KP_iKeyPressed(), 1);
  EXPECT_EQ(KP_iKeyPressed(), 1);
  EXPECT_EQ(KP_iGetKey(), 'a');
  EXPECT_EQ(KP_iGetKey(), KP_F1);
  EXPECT_EQ(KP_iGetKey(), 'b');
  EXPECT_EQ(KP_iKeyPressed(), 0);
}

// Nothing follows the ESC, so the read has to settle on KP_ESC rather than wait for the rest of a
// sequence.
TEST_F(KeysOverPipe, LoneEscapeAfterAPause) {
  press("\x1b");
  EXPECT_EQ(KP_iGetKey(), KP_ESC);
}

TEST_F(KeysOverPipe, FlushDiscardsEveryWaitingKey) {
  press("xyz");
  KP_vFlushKeys();
  EXPECT_EQ(KP_iKeyPressed(), 0);
}

// Once the write end is closed, each kind of wait returns at once: no key pending, KP_END_OF_INPUT
// from both key reads, 0 from the wait and -1 as the wait descriptor. A loop on the console
// therefore ends instead of blocking.
TEST_F(KeysOverPipe, EndOfInputMakesEveryWaitReturnAtOnce) {
  endInput();
  EXPECT_EQ(KP_iKeyPressed(), 0);
  EXPECT_EQ(KP_iGetKey(), KP_END_OF_INPUT);
  EXPECT_EQ(UTL_iPressAnyKey(1), KP_END_OF_INPUT);
  EXPECT_EQ(KP_iWaitKeyPressed(), 0);
  EXPECT_EQ(KP_iGetWaitFd(), -1);
}

// The length returned leaves out the "\r\n". A last line with no line end is still returned once
// input ends (6 for "second"), and the read after that gives -1.
TEST_F(KeysOverPipe, ReadLineStripsTheLineEnd) {
  press("first\r\nsecond");
  char line[64];
  EXPECT_EQ(KP_iReadLine(line, 63), 5);
  EXPECT_EQ(std::string(line, 5), "first");
  endInput();
  EXPECT_EQ(KP_iReadLine(line, 63), 6);
  EXPECT_EQ(KP_iReadLine(line, 63), -1);
}

}  // namespace

namespace {

// A function or cursor key typed at a prompt ends the line; none of its bytes is text.
TEST_F(KeysOverPipe, ReadLineEndsAtAKeysEscapeSequence) {
  // The escape sequence ends "ab" and is dropped. "cd\n" gives 2, "\x1bOR" alone gives an empty
  // line, its "\n" gives another, and "last" gives 4.
  press("ab\x1b[15~cd\n\x1bOR\nlast\n");
  char line[64];
  EXPECT_EQ(KP_iReadLine(line, 63), 2);
  EXPECT_EQ(std::string(line, 2), "ab");
  EXPECT_EQ(KP_iReadLine(line, 63), 2);
  EXPECT_EQ(std::string(line, 2), "cd");
  EXPECT_EQ(KP_iReadLine(line, 63), 0);  // F3 alone: an empty answer
  EXPECT_EQ(KP_iReadLine(line, 63), 0);  // the line end typed after it
  EXPECT_EQ(KP_iReadLine(line, 63), 4);
  EXPECT_EQ(std::string(line, 4), "last");
}

}  // namespace
