/*
 * Process-wide helpers over the C library: a monotonic program clock and a sliced sleep, both
 * replaceable by scripted hooks, plus calendar reads, file and environment probes, and
 * range-checked number parsing. The hooks are plain globals set through their setters, and each
 * clock, sleep, key-wait or exit call reads them afresh, so hooks must be installed before those
 * calls begin. UTL_vFatalExit ties the key-wait and exit hooks together before ending the process.
 */
#include "common/utl.h"

#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/utl_log.h"

namespace {
UTL_KeyWaitFn g_keyWait = nullptr;
void (*g_exitHook)() = nullptr;
UTL_SleepBreakFn g_sleepBreak = nullptr;
UTL_ClockFn g_scriptedNow = nullptr;
UTL_SleepFn g_scriptedSleep = nullptr;

// Longest wait between checks of the break hook, so a close request ends a sleep within about 50
// ms.
constexpr int64_t kSleepSliceMs = 50;

void sleepSlice(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

void UTL_vSetSleepBreak(UTL_SleepBreakFn stop) { g_sleepBreak = stop; }

void UTL_vSetClock(UTL_ClockFn now, UTL_SleepFn sleep) {
  g_scriptedNow = now;
  g_scriptedSleep = sleep;
}

double UTL_dGetSeconds(double start) {
  // A scripted clock is never mixed with the real one, so start must come from the same scripted
  // source.
  if (g_scriptedNow) return g_scriptedNow() - start;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, as the millisecond clock gives them; 64-bit, so no wrap.
  int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return static_cast<double>(ms) * 0.001 - start;
}

int UTL_iSetTimerResolution() { return 0; }

void UTL_vSleep(double seconds) {
  if (g_scriptedSleep) {
    g_scriptedSleep(seconds);
    return;
  }
  double msd = seconds * 1000.0;
  if (!(msd >= 1.0)) return;  // also NaN
  // Whole milliseconds; a sleep too long to count in them is cut to what fits, and the
  // break hook (the close request) ends it long before.
  constexpr double kLongestMs = 9.0e15;
  // Capping before the cast keeps infinity and huge values out of the int64_t conversion.
  int64_t left = static_cast<int64_t>(msd < kLongestMs ? msd : kLongestMs);
  // The first slice always runs, so that a short device pause keeps its length.
  for (;;) {
    // For 0.12 s, 120 ms runs as slices of 50, 50 and 20; the break hook is asked after the first
    // two only, since the last leaves nothing and returns first.
    int64_t slice = left < kSleepSliceMs ? left : kSleepSliceMs;
    sleepSlice(slice);
    left -= slice;
    if (left <= 0 || (g_sleepBreak && g_sleepBreak())) return;
  }
}

int UTL_iElapsedTime(int t) {
  auto now = static_cast<uint32_t>(time(nullptr));
  // Unsigned subtraction wraps modulo 2^32, so the difference stays right across a wrap of the
  // 32-bit seconds count: t = -1 and a reading of 5 give 6.
  return static_cast<int>(now - static_cast<uint32_t>(t));
}

int UTL_iGetDate(int* day, int* month, int* year) {
  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  if (day) *day = tmv.tm_mday;
  if (month) *month = tmv.tm_mon + 1;
  if (year) *year = tmv.tm_year + 1900;
  return tmv.tm_year + 1900;
}

int UTL_iGetTime(int* hour, int* minute, int* second) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  if (hour) *hour = tmv.tm_hour;
  if (minute) *minute = tmv.tm_min;
  if (second) *second = tmv.tm_sec;
  return tmv.tm_sec;
}

int UTL_iMakeDirectory(const char* path) {
  if (path) {
    std::error_code ec;
    std::filesystem::create_directory(path, ec);
  }
  return 0;
}

int UTL_iFileExists(const char* path) {
  struct stat st;
  return (path && stat(path, &st) == 0) ? 1 : 0;
}

// Returns 1 when there is nothing to free; otherwise frees and clears the caller's pointer, so a
// second call returns 1 instead of freeing again.
int UTL_iFree(void** pointer) {
  if (!pointer || !*pointer) return 1;
  free(*pointer);
  *pointer = nullptr;
  return 0;
}

const char* UTL_sGetEnv(const char* name) { return name ? getenv(name) : nullptr; }

void UTL_vSetKeyWaitHook(UTL_KeyWaitFn getKey) { g_keyWait = getKey; }
void UTL_vSetExitHook(void (*hook)()) { g_exitHook = hook; }

int UTL_iWaitKey() { return g_keyWait ? g_keyWait() : -1; }

int UTL_iPressAnyKey(int prompt) {
  if (!g_keyWait) return 0;
  if (prompt) UTL_vLogInfo("Press any key to continue.\n");
  return g_keyWait();
}

void UTL_vFatalExit(int code) {
  UTL_vLogInfo("\n");
  // Only -1 and 1 wait for a key; any other code goes straight to the exit hook and exit.
  if (code == -1) {
    UTL_vLogInfo("\nAn error has occurred and the controller has\n");
    UTL_vLogInfo("shutdown. Note any messages above before continuing.\n");
    UTL_vLogInfo("\nPress any key to close window. > ");
    UTL_iWaitKey();
  } else if (code == 1) {
    UTL_vLogInfo("\nPress any key to close window. > ");
    UTL_iWaitKey();
  }
  if (g_exitHook) g_exitHook();
  exit(code);
}

int UTL_iScanInt(const char* text, int* out) {
  if (!text || !out) return 0;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  // strtol reads into long, which may be wider than int: with a 64-bit long "3000000000" raises no
  // ERANGE but fails the INT_MAX check, "12abc" gives 12, and "abc" leaves end at text.
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
  *out = static_cast<int>(v);
  return 1;
}

namespace {
// A finite number as convert (strtod, strtof) reads it from the start of text.
template <typename T>
int scanFinite(const char* text, T* out, T (*convert)(const char*, char**)) {
  if (!text || !out) return 0;
  char* end = nullptr;
  const T v = convert(text, &end);
  // isfinite turns away "nan" and "inf" text as well as overflow to HUGE_VAL; errno is not read,
  // so an underflow toward zero is accepted.
  if (end == text || !std::isfinite(v)) return 0;
  *out = v;
  return 1;
}
}  // namespace

int UTL_iScanDouble(const char* text, double* out) { return scanFinite(text, out, strtod); }

int UTL_iScanFloat(const char* text, float* out) { return scanFinite(text, out, strtof); }
