#pragma once
// Shared by the export files of the library.
#include <cstddef>

#include "stagelib/tm32usb.h"
#include "stagelib/tm_link.h"

// The library's one connection, made on first use, with the controller's full pause after
// "INIT".
TmLink& TM_link();

// A text that goes into a command as it is: false after a message when it is missing, holds
// CR or LF (it would make a second command) or is longer than room characters.
[[nodiscard]] bool TM_bPlainText(const char* who, const char* text, size_t room);

// A getter over its read export: the value read, or failure.
template <class T>
[[nodiscard]] T TM_valueOr(int (*read)(int, T*), int channel, T failure) {
  T value;
  return read(channel, &value) == 0 ? value : failure;
}
