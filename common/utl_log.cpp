/*
 * Writes messages to the console and, once opened, to one log file shared by the process, rotating
 * it when it grows past kRotateBytes. UTL_iOpenLog picks the file, copies an oversized one to the
 * _old log, starts it afresh and writes a header. Each writer formats into a 1024-byte buffer,
 * takes the lock and appends: errors always reach stderr, info reaches the file only when
 * g_LogLevel is above 0, and debug lines reach only the file. Rotation runs inside the writers, so
 * the lock must let the same thread re-enter through UTL_iCloseLog, UTL_iOpenLog and their own
 * error messages.
 */
#include "common/utl_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "common/build_info.h"
#include "common/cfg.h"

int g_LogLevel = 0;

namespace {

// 5 MiB; checked at opening and after each error or info entry written to the file.
constexpr long kRotateBytes = 5242880;
constexpr const char* kRule = "======================================================\n";

FILE* g_log = nullptr;
std::string g_logPath;
// The console control handler's thread may log while the main thread does; a lock keeps
// every entry whole in the file.
std::recursive_mutex g_logMutex;

std::string basePath() { return std::string(CFG_sGetRootFolder()) + "/log/rk200_qv"; }
std::string fallbackBase() { return std::string(CFG_sGetRootFolder()); }

// Returns 0 when the end cannot be sought, so such a file is never rotated; the position is put
// back afterwards.
long fileLength(FILE* f) {
  long pos = ftell(f);
  if (fseek(f, 0, SEEK_END) != 0) return 0;
  long len = ftell(f);
  fseek(f, pos, SEEK_SET);
  return len;
}

void rotateIfLarge() {
  if (g_log && fileLength(g_log) > kRotateBytes) {
    UTL_iCloseLog();
    // A log that cannot be started again has said so; the messages go on to the console.
    (void)UTL_iOpenLog();
  }
}

// Longer messages are cut to 1023 characters plus the terminator; an encoding error leaves an
// empty message, not stale buffer content.
void formatMessage(char* buf, size_t size, const char* format, va_list ap) {
  int n = vsnprintf(buf, size, format, ap);
  if (n < 0) buf[0] = '\0';
}

}  // namespace

void UTL_vDateTimeLine(char* out, unsigned size) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  // Same 24-character form as asctime(), with its line feed.
  strftime(out, size, "%a %b %e %H:%M:%S %Y\n", &tmv);
  // asctime pads the day with a blank, as %e does.
}

const char* UTL_sGetLogPath() { return g_logPath.c_str(); }

int UTL_iOpenLog() {
  std::lock_guard<std::recursive_mutex> lock(g_logMutex);
  if (g_log) return 0;
  std::string base = basePath();
  std::string path = base + ".log";
  FILE* f = fopen(path.c_str(), "a");
  if (f) {
    // A log of normal size stays open as it is; only a large one is closed, kept as the old
    // log and started again.
    if (fileLength(f) > kRotateBytes) {
      fclose(f);
      std::error_code ec;
      std::filesystem::copy_file(path, base + "_old.log", std::filesystem::copy_options::overwrite_existing, ec);
      f = fopen(path.c_str(), "w");
      if (!f) {
        UTL_vLogError("Unable to open log file. Logging disabled.\n");
        return 1;
      }
    }
  } else {
    UTL_vLogError("Unable to open standard log file: %s.log...\n", base.c_str());
    UTL_vLogError("Saving log in: %s.log...\n", fallbackBase().c_str());
    // The fallback is the root folder's name plus ".log", so a root of /opt/qv gives /opt/qv.log
    // beside the folder. These error messages run while g_log is still null, so they reach only
    // stderr.
    path = fallbackBase() + ".log";
    f = fopen(path.c_str(), "w");
    if (!f) {
      UTL_vLogError("Unable to open log file. Logging disabled.\n");
      return 1;
    }
  }
  g_logPath = path;
  g_log = f;
  char date[64];
  UTL_vDateTimeLine(date, sizeof date);
  fputs(kRule, g_log);
  fprintf(g_log, "Instrument Controller Log (%s, %s)\n", "rk200_qv", BUILD_sGetNumber());
  // The date line brings its own line feed, so the header ends in a blank line.
  fprintf(g_log, "Date: %s\n", date);
  fflush(g_log);
  return 0;
}

int UTL_iCloseLog() {
  std::lock_guard<std::recursive_mutex> lock(g_logMutex);
  if (!g_log) return 0;
  char date[64];
  UTL_vDateTimeLine(date, sizeof date);
  fprintf(g_log, "Instrument Controller Log closed, %s", date);
  fputs(kRule, g_log);
  fflush(g_log);
  fclose(g_log);
  g_log = nullptr;
  return 0;
}

void UTL_vLogError(const char* format, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  formatMessage(msg, sizeof msg, format, ap);
  va_end(ap);
  std::lock_guard<std::recursive_mutex> lock(g_logMutex);
  fputs(msg, stderr);
  if (g_log) {
    char date[64];
    UTL_vDateTimeLine(date, sizeof date);
    // The date carries its own line feed, so each error entry is a date line followed by the
    // message.
    fprintf(g_log, "%s %s", date, msg);
    fflush(g_log);
    rotateIfLarge();
  }
  fflush(stderr);
}

void UTL_vLogErrorLine(const char* text) {
  const size_t length = text ? strlen(text) : 0;
  if (length > 0) UTL_vLogError("%s%s", text, text[length - 1] == '\n' ? "" : "\n");
}

void UTL_vLogInfo(const char* format, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  formatMessage(msg, sizeof msg, format, ap);
  va_end(ap);
  std::lock_guard<std::recursive_mutex> lock(g_logMutex);
  fputs(msg, stdout);
  if (g_LogLevel > 0 && g_log) {
    fputs(msg, g_log);
    fflush(g_log);
    rotateIfLarge();
  }
  fflush(stdout);
}

void UTL_vLogWrite(const char* text, int echo) {
  if (!text) return;
  {
    std::lock_guard<std::recursive_mutex> lock(g_logMutex);
    if (g_log) {
      fputs(text, g_log);
      fflush(g_log);
    }
  }
  if (echo) UTL_vLogInfo("%s", text);
}

void UTL_vLogWriteF(int echo, const char* format, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  formatMessage(msg, sizeof msg, format, ap);
  va_end(ap);
  UTL_vLogWrite(msg, echo);
}

void UTL_vLogDebug(int level, const char* file, int line, const char* function, const char* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(g_logMutex);
  // Kept when level is at or above g_LogLevel: with g_LogLevel 2, levels 2 and 3 are written and 1
  // is dropped. Nothing goes to the console, and nothing at all without an open log.
  if (!g_log || level < g_LogLevel) return;
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  formatMessage(msg, sizeof msg, format, ap);
  va_end(ap);
  fprintf(g_log, "%2d %s:%d %s:> %s", level, file ? file : "", line, function ? function : "", msg);
  size_t n = strlen(format);
  // The test is on format, not the expanded message, so a format ending in "%s" gets a line feed
  // even when its argument ended with one.
  if (n == 0 || format[n - 1] != '\n') fputc('\n', g_log);
  fflush(g_log);
}
