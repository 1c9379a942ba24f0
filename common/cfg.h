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
[[nodiscard]] int CFG_iGetConfigFileName(char* out, size_t size = CFG_PATH_LEN);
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

// ---- Writers ----------------------------------------------------------------------------
// Every writer rewrites the whole file safely: the new text goes to a temporary file in the
// file's own folder, is flushed to disk and renamed over the file, under an advisory lock on
// "<file>.lock"; a failed call leaves the file as it was and no temporary file behind. Headers
// are recognised by the reader's rule and keys by their whole name (text before "=") on
// non-comment lines. Every writer empties the read cache. Added lines take the file's line
// end (CRLF when its first line ends so).

// Replaces the key line in the first section called section (case matters, as for the
// reader), drops it (remove), or adds "key = value" at the end of the section when create is
// set and remove is not; a missing section is appended with the key when create is set.
// With backup the old file is kept first (tag "rplc"). 0 done (also when the key was neither
// found nor created); 1 no section or key given; 11 no file; 12 the file could not be
// rewritten (or backed up); 13 the section is missing and not created.
[[nodiscard]] int CFG_iWriteField(const char* path, const char* section, const char* key, const char* value, int warn,
                                  int create, int remove, int backup);
// CFG_iWriteField without its messages: for a write that is tried again every few seconds
// until the file takes it, whose first failure was logged already.
[[nodiscard]] int CFG_iWriteFieldQuietly(const char* path, const char* section, const char* key, const char* value,
                                         int create);
// Several keys of one section in one rewrite, each as CFG_iWriteField writes it with create
// set: the file then holds all of the new lines or, when the call fails, none of them. A
// missing section is appended with every key. With backup the old file is kept first, once
// (tag "rplc"). 0 done; 1 no section or a missing key; 11 no file; 12 the file could not be
// rewritten (or backed up).
[[nodiscard]] int CFG_iWriteFields(const char* path, const char* section, const char* const* keys,
                                   const char* const* values, int count, int backup);
// Writes line after every header called section (without regard to case), result 1; when
// none is there and append is set, a blank line and line at the end of the file, result 2;
// otherwise result 0. 1 no section given, 11 no file, 12 the file could not be rewritten.
[[nodiscard]] int CFG_iInsertAfterSectionHeader(const char* path, const char* section, const char* line, int* result,
                                                int append);
// Removes the header and the lines of every section called section (without regard to
// case), up to the next header. With backup the old file is kept first (tag "rmv").
// 0 removed; 1 not found, no name given, or a file error.
[[nodiscard]] int CFG_iRemoveEntireSection(const char* path, const char* section, int unused, int backup);
// The same, but the comment lines right above the next header (the next section's own) stay.
[[nodiscard]] int CFG_iRemoveSectionKeepingNextComment(const char* path, const char* section);
// Removes the key lines of key (whole name, without regard to case) from every section whose
// name is exactly section (without regard to case). 0 removed, 1 nothing removed (or no
// section or key given), 11 no file, 12 the file could not be rewritten.
[[nodiscard]] int CFG_iRemoveField(const char* path, const char* section, const char* key);
// Writes every header called oldName (without regard to case) as "[newName]"; changed 1 when
// one was. 0 (also when none was), 1 on a file error or a missing name.
[[nodiscard]] int CFG_iRenameSection(const char* path, const char* oldName, int* changed, const char* newName);
// Looks for both texts in the file's lines without regard to case (an empty or NULL text is
// in every line). 0, or 1 when the file cannot be read.
[[nodiscard]] int CFG_iFindStrings(const char* path, const char* text1, int* found1, const char* text2,
                                   int* found2);
// Copies the file to rk200_qv_YYYY-MM-DD-hhmm_<tag>.ini in the folder the file lies in (the
// config folder of its root folder; <root>/config for a bare file name) (local date and
// time); an earlier backup of the same minute is kept and the new one named ..._<tag>_2.ini,
// _3 and so on. 0 done, 1 the copy failed (message given).
[[nodiscard]] int CFG_iBackupConfigFile(const char* path, const char* tag);
// Reads up to n numbers ("%lf") from text split at blanks, tabs and line feeds (text is
// modified), stopping at the first token that is not a number; returns the count read.
int CFG_iParseDoubleList(char* text, int n, double* out);
// Copies source into destination with A-Z lowered; returns 0.
int CFG_vLowerCaseCopy(const char* source, char* destination);

// The one-shot migration of a file written for the older shutter wiring to the MIC layout
// (shutter channels and light-source types, a [MIC] section, filter-set light sources). The
// old file is kept first (tag "micmod"). Returns 0, or the status of the step that failed.
// Once it has changed the file, also when it stopped part-way, "MIC Port Address" of
// [Microscope Configuration] is gone, so the file is never converted twice.
[[nodiscard]] int CFG_iApplyMicShutterUpdates(const char* path, int micPortAddress);
