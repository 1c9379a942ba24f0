#pragma once
// Helpers shared by the INI module's source files (not for other modules).
#include <string>

namespace cfgint {

// Reads a whole file; false when it cannot be opened or read.
bool readFile(const char* path, std::string* text);
// The three detail lines that follow a configuration warning.
void printFieldDetail(const char* path, const char* section, const char* key);

}  // namespace cfgint
