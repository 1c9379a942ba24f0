#pragma once

struct CommandRecord;

// Dispatcher result that asks the command input to send no reply at all.
constexpr int COM_NO_REPLY = 9999;

// Calls the handler of the record's command word: 0 found (or empty word), 1 not in the
// table, COM_NO_REPLY for "ADJ". Single characters match exactly, longer words regardless
// of case; an unknown word leaves "Unrecognized command" in the reply text.
int COM_iDispatchCommand(CommandRecord* record, int portType);
