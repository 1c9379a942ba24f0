#pragma once
#include <cstdarg>

// Process-wide log level (0..3); every module gates its detail on it.
extern int g_LogLevel;

// 0, or 1 when no log file could be opened (said on the console; logging is then off).
[[nodiscard]] int UTL_iOpenLog();
int UTL_iCloseLog();

void UTL_vLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A text logged as an error and ended with a line feed where it has none: a reply logged as
// the client receives it may lack one, and the next message must not run into it.
void UTL_vLogErrorLine(const char* text);
void UTL_vLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void UTL_vLogWrite(const char* text, int echo);
void UTL_vLogWriteF(int echo, const char* format, ...) __attribute__((format(printf, 2, 3)));
void UTL_vLogDebug(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Writes the current local time as "Thu Dec 10 19:17:00 2026\n" into out (at least 26 bytes).
void UTL_vDateTimeLine(char* out, unsigned size);

// Where the log lives: <root>/log/rk200_qv.log, else <root>.log.
const char* UTL_sGetLogPath();
