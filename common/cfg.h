#pragma once
#include <cstddef>
#include <cstdint>

// Size of the buffers that hold INI paths.
constexpr size_t CFG_PATH_LEN = 1024;
// Size of the text out buffer of CFG_iReadField (the value is cut to 253 characters).
constexpr size_t CFG_TEXT_LEN = 254;

// Type codes of CFG_iReadField.
enum : int {
  CFG_TYPE_TEXT = 0,
  CFG_TYPE_INT = 1,
  CFG_TYPE_DOUBLE = 2,
  CFG_TYPE_STRING = 3,
  CFG_TYPE_FLOAT = 4,
  CFG_TYPE_LONG = 5,
};

// Root folder: $rk200_qv when set (also when empty), else /opt/rk200_qv.
const char* CFG_sGetRootFolder();
// <root>/config/rk200_qv.ini, built once on first use.
const char* CFG_sGetConfigFileName();
// Copies the file name into out; 1 (out emptied, message logged) when the file is missing.
int CFG_iGetConfigFileName(char* out, size_t size = CFG_PATH_LEN);
const char* CFG_sGetEnv(const char* name);

// Reads one key of one section. The numeric out variable of the type keeps its preset
// value unless the conversion succeeds. A NULL or empty path only empties the cache (1).
int CFG_iReadField(const char* path, const char* section, const char* key, char* text, int type,
                   int* intOut, int32_t* longOut, float* floatOut, double* doubleOut, int warn);

// Empties the one-section read cache (every writer calls it).
void CFG_vDropCache();

// The module's error output: the controller binds it to the error log, the
// configuration tool to standard error. The text is a finished message.
using CFG_ErrorPrintFn = void (*)(const char* text);
void CFG_vSetErrorPrint(CFG_ErrorPrintFn fn);
// Formats and sends a message through the bound error output.
void CFG_vErrorPrintF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Shared by the reader and the writers: the section name of a header line (without its
// line feed), or false when the line is not a header. The reader's rule: "[" first or
// second, at least 3 characters, a "]" after the "["; blanks before the "]" are dropped
// and anything after it is ignored.
bool CFG_bParseHeader(const char* line, size_t len, const char** nameBegin, size_t* nameLen);
