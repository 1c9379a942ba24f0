#pragma once

#include <cstddef>

struct CommandRecord;

// Dispatcher result that asks the command input to send no reply at all.
constexpr int COM_NO_REPLY = 9999;

// Calls the handler of the record's command word: 0 found (or empty word), 1 not in the
// table, COM_NO_REPLY for "ADJ". Single characters match exactly, longer words regardless
// of case; an unknown word leaves "Unrecognized command" in the reply text.
int COM_iDispatchCommand(CommandRecord* record, int portType);
// Whether word (length characters, not NUL-terminated) is a word of the command table, as
// the dispatcher matches it: single characters exactly, longer words regardless of case.
bool COM_bIsCommandWord(const char* word, size_t length);
