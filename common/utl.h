#pragma once
#include <cstddef>

// Program clock in seconds (monotonic, millisecond steps) minus start; 0 gives the clock.
double UTL_dGetSeconds(double start);
int UTL_iSetTimerResolution();
// Sleeps seconds * 1000 milliseconds, cut to a whole number (nothing for NaN, negative or
// below a millisecond), in slices of at most 50 ms. After each slice the break hook, when
// set, may end the sleep early (the controller ends sleeps on a close request); a sleep of
// one slice always runs whole.
void UTL_vSleep(double seconds);
using UTL_SleepBreakFn = int (*)();
void UTL_vSetSleepBreak(UTL_SleepBreakFn stop);

// A scripted clock for harnesses that must not wait in real time: with hooks set,
// UTL_dGetSeconds reads now() and UTL_vSleep calls sleep(seconds) instead of sleeping.
// Null hooks restore the real clock. Set before any other thread reads the clock.
using UTL_ClockFn = double (*)();
using UTL_SleepFn = void (*)(double seconds);
void UTL_vSetClock(UTL_ClockFn now, UTL_SleepFn sleep);
int UTL_iElapsedTime(int t);
int UTL_iGetDate(int* day, int* month, int* year);   // UTC date; returns the year
int UTL_iGetTime(int* hour, int* minute, int* second);  // local time; returns the second
int UTL_iMakeDirectory(const char* path);
int UTL_iFileExists(const char* path);
int UTL_iFree(void** pointer);
// Numbers read from a file, the console or a device as sscanf's "%d", "%lf" and "%f" read them
// (leading white space skipped, the rest after the number ignored), except that a number the
// type cannot hold, or one that is nan or infinite, counts as no number: 1 when *out was
// written, 0 otherwise (*out unchanged).
int UTL_iScanInt(const char* text, int* out);
int UTL_iScanDouble(const char* text, double* out);
int UTL_iScanFloat(const char* text, float* out);
const char* UTL_sGetEnv(const char* name);
[[noreturn]] void UTL_vFatalExit(int code);

// Priority of the calling thread for time-critical work, as nice values (no real-time
// scheduling): level 10 below normal, 50 normal, 80 high, 100 highest. Any other level is
// refused with 1. A refusal by the kernel, since raising needs the privilege, is logged and
// ignored: 0, or -1 when the current priority could not be read.
int UTL_iSetPriority(int level);
// Adds the INI file and the data folder to the archive <root>/temp/rk200_qv.zip (its path goes to
// zipPath) with the archiver <root>/bin/zip, started in the root folder with the arguments
// "-ru1", the archive, the INI file and "data" (no shell). 0 when the archive exists
// afterwards (also when the archiver failed on an older one), else 1.
[[nodiscard]] int UTL_iMakeBackup(char* zipPath, size_t size);

// Key waits belong to the console-key module of the controller; the shared code reaches
// them through these hooks. Unset (as in the configuration tool) a wait returns at once.
using UTL_KeyWaitFn = int (*)();
void UTL_vSetKeyWaitHook(UTL_KeyWaitFn getKey);
// Waits for one key through the hook (no prompt); returns its code, or -1 without a hook.
int UTL_iWaitKey();
// "Press any key to continue.\n" (when prompt is set) and a key, through the hook.
int UTL_iPressAnyKey(int prompt);
// Called by UTL_vFatalExit before the process ends (the controller restores its terminal).
void UTL_vSetExitHook(void (*hook)());
