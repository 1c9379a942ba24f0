#pragma once
// Helpers shared by the INI module's source files (not for other modules).
#include <string>

#include "common/cfg.h"

namespace cfgint {

// Reads a whole file; false when it cannot be opened or read.
bool readFile(const char* path, std::string* text);
// The three detail lines that follow a configuration warning.
void printFieldDetail(const char* path, const char* section, const char* key);
// Binds the module's error output to fn (NULL: the default) and returns what was bound.
CFG_ErrorPrintFn swapErrorPrint(CFG_ErrorPrintFn fn);

}  // namespace cfgint
