// Normal operation: the main loop with its idle chores, the close handshake with the
// signal thread, and the shut-down sequence.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/net.h"
#include "controller/utl_display.h"
#include "illumination/flt_filter.h"
#include "illumination/lamp.h"
#include "illumination/laser.h"
#include "illumination/lcle.h"
#include "illumination/lens.h"
#include "illumination/mic.h"
#include "illumination/mt_mirror.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/pk_events.h"
#include "imaging/sfio.h"
#include "stage/jys_joystick.h"
#include "stage/kp_keys.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"
#include "stage/xkd_keypad.h"

unsigned int g_MainLoopCount = 0;
int g_IdleMode = 0;
double g_LastActivityTime = 1e38;

namespace {

// Seconds between the runs of each timed chore; every chore runs on the first idle pass.
// kLightReturn switches off a light source whose line was lost, once it takes frames again,
// closes a shutter whose close the IO board refused, once it takes it, opens the focus
// board again (its laser and wheel as they were) once it is back, and stores the ids of the
// filter sets in use that the INI file did not take, once it takes them.
enum Chore { kLasers, kSupervision, kKeypadWatch, kInactivity, kLightReturn, kChoreCount };
constexpr double kChorePeriod[kChoreCount] = {0.5, 5, 10, 600, 2};
double s_nextRun[kChoreCount] = {};

int s_keypadSeenOpen = 0;
int s_keypadRetryArmed = 0;

std::atomic<int> g_CloseRequested{0};
std::atomic<int> g_CloseAcknowledged{0};
std::atomic<bool> s_shutdownStarted{false};
// Held by the main thread for all its device work; the signal thread takes it before a
// forced shut-down.
std::timed_mutex s_devices;
bool s_holdingDevices = false;
std::thread::id s_deviceHolder;

IN_CallRecorder s_recorder = nullptr;

// The speed restore and the LMC stroke wait for the stage to stop, which nothing announces:
// while one of them is held up, the stage is looked at this often.
constexpr double kStageRecheck = 0.1;
// The stroke needs more than its quiet time since the last move; on the millisecond clock
// that is one tick later.
constexpr double kClockTick = 0.001;
// Caps a wait so that its milliseconds fit in an int; the chores wake the loop long before.
constexpr double kLongestWait = 3600;

MAIN_ClockFn s_clock = nullptr;
double loopNow() { return s_clock ? s_clock() : UTL_dGetSeconds(0); }

// The earliest next pass asked for by a module since the last wait (loop clock).
double s_wakeBy = HUGE_VAL;
// When the idle chores last ran (loop clock).
double s_choresRan = -HUGE_VAL;
// When the speed restore may next read the stage motors' busy flags (loop clock).
double s_busyFlagsDue = -HUGE_VAL;
// The value of g_SpeedsChanged when the busy flags were last read for the ramps' return.
int s_busyFlagsFor = 0;
std::vector<int> s_watched;

// Written by other threads (the close request) to end the wait at once.
int wakeFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Start time of normal operation.
struct Stamp {
  int day, month, year, hour, minute, second;
  time_t seconds;
};
Stamp s_start = {};

Stamp takeStamp() {
  Stamp s;
  UTL_iGetDate(&s.day, &s.month, &s.year);
  UTL_iGetTime(&s.hour, &s.minute, &s.second);
  s.seconds = time(nullptr);
  return s;
}

bool stageIdle() {
  for (int i = 0; i < g_StageMotorCount; ++i)
    if (g_StageMotorList[i]->busy) return false;
  return true;
}

void watchKeypad() {
  if (XKD_iIsOpen()) {
    s_keypadSeenOpen = 1;
    s_keypadRetryArmed = 0;
  } else if (s_keypadSeenOpen) {
    if (!s_keypadRetryArmed) {
      s_keypadRetryArmed = 1;
    } else if (XKD_iOpen() == 0) {
      UTL_vLogWrite("Successfully reestablished communication with keypad.\n", 0);
    } else {
      UTL_vLogError("Unable to re-establish communication with keypad!\n");
      // Unopened, the keypad takes no pattern; its handle is dropped either way.
      (void)XKD_iClose(1);
      s_keypadSeenOpen = 0;
    }
  }
}

// The steps of the close handshake. Tests shorten them with RK200_CLOSE_STEP_SECONDS
// (0.05 to 1) so that the fatal shut-down comes without a 21 s wait.
double closeStepSeconds() {
  const char* text = getenv("RK200_CLOSE_STEP_SECONDS");
  if (!text) return 1.0;
  char* end = nullptr;
  double v = strtod(text, &end);
  return (end != text && std::isfinite(v)) ? std::clamp(v, 0.05, 1.0) : 1.0;
}

// Once the fatal shut-down is due, how long it waits for the main thread to hand over the
// devices before it switches the light off without them and ends the process: a device wait
// that ignores the close request must not keep the controller alive for ever.
constexpr double kDevicesGrace = 5;

// Set by the signal thread when the fatal shut-down wants the devices; the main thread's
// device waits hand them over at their next pause (MAIN_vYieldDevices).
std::atomic<bool> s_handOver{false};
std::atomic<bool> s_handedOver{false};

// Until the close handshake is installed a termination ends the process at once, as an
// interrupt does; the terminal is restored first. Raised on this thread with the signal
// unblocked here only, so the default action applies.
[[noreturn]] void endAtOnce(int sig) {
  KP_vRestoreConsole();
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

std::atomic<bool> s_handshakeInstalled{false};

// Shut-down goes on through every step whatever one answers; a step that failed is logged,
// so that the log says what may still be on, moving or unsaved.
void logIfFailed(int status, const char* what) {
  if (status != 0) UTL_vLogError("ERROR: unable to %s.\n", what);
}

// The last resort when the main thread keeps the devices: the light goes off through the
// devices' own close calls, each bounded by its device's time-out, beside whatever the main
// thread is doing; the process ends right after, so nothing runs on those handles again.
void lightOffWithoutDevices() {
  UTL_vLogError("ERROR: the controller did not leave its device work after the close request; switching the light off and exiting.\n");
  logIfFailed(IN_CALL(LAMP_iSwitchAllOff(5)), "switch the lamps off");
  logIfFailed(IN_CALL(SH_iCloseAll()), "close the shutters");
  logIfFailed(IN_CALL(LASER_iClose(0)), "switch the lasers off");
  logIfFailed(IN_CALL(LCLE_iClose()), "switch the light engine off");
  IN_VCALL(MIC_vClose());
  UTL_iCloseLog();
}

// Sleeps in one-second steps until the main loop acknowledges the close request; after
// 21 steps (a long command is running) runs the orderly shut-down itself, once the main
// thread has handed over the devices. The steps do not go through UTL_vSleep, which the
// pending request cuts short.
void closeHandshake() {
  UTL_vLogWrite("Received a control event.\n", 1);
  g_CloseAcknowledged = 0;
  g_CloseRequested = 1;
  MAIN_vWakeLoop();
  const auto step = std::chrono::duration<double>(closeStepSeconds());
  for (int i = 0; i < 21; ++i) {
    std::this_thread::sleep_for(step);
    if (g_CloseAcknowledged) return;
  }
  s_handOver = true;
  std::unique_lock<std::timed_mutex> lock(s_devices, std::defer_lock);
  // In slices: a main loop that takes the request late runs the orderly shut-down itself.
  const auto grace = std::chrono::steady_clock::now() + std::chrono::duration<double>(kDevicesGrace);
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
    if (g_CloseAcknowledged) {
      s_handOver = false;
      return;
    }
    if (std::chrono::steady_clock::now() >= grace) {
      lightOffWithoutDevices();
      std::_Exit(255);
    }
  }
  s_handedOver = true;
  if (!g_CloseAcknowledged) MAIN_vFatalShutdown();
}

// The one place that takes termination and hang-up: every other thread, also those that
// device libraries start, inherits the blocked mask from the first lines of main.
void signalThread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (!s_handshakeInstalled) endAtOnce(sig);
    closeHandshake();
  }
}

sigset_t closeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

int s_signalsTaken = -1;

void logStep(const char* text) { UTL_vLogWrite(text, 1); }

// Pauses end early on a close request, except in the shut-down, whose device pauses run whole.
// A pause is also where the main thread hands the devices over to the fatal shut-down.
int sleepBreak() {
  MAIN_vYieldDevices();
  return (g_CloseRequested == 1 && !s_shutdownStarted) ? 1 : 0;
}

}  // namespace

void IN_vSetCallRecorder(IN_CallRecorder recorder) { s_recorder = recorder; }
int IN_iRecordCall(const char* call) { return s_recorder ? s_recorder(call) : 0; }

void IN_vStampStartTime() { s_start = takeStamp(); }

void MAIN_vTakeCloseSignals() {
  if (s_signalsTaken >= 0) return;
  sigset_t set = closeSignals();
  s_signalsTaken = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 1 : 0;
  if (s_signalsTaken) std::thread(signalThread, set).detach();
}

int UTL_iInstallCtrlHandler() {
  MAIN_vTakeCloseSignals();
  if (s_signalsTaken != 1) {
    UTL_vLogError("\nERROR: Unable to install the console control handler.\n");
    return -1;
  }
  UTL_vSetSleepBreak(sleepBreak);
  s_handshakeInstalled = true;
  UTL_vLogWrite("\nThe console control handler has been installed.\n", 1);
  return 0;
}

int UTL_iCloseRequested() {
  if (g_CloseRequested != 1) return 0;
  g_CloseAcknowledged = 1;
  return 1;
}

int UTL_iClosePending() { return g_CloseRequested == 1 ? 1 : 0; }


void MAIN_vHoldDevices() {
  s_devices.lock();
  s_deviceHolder = std::this_thread::get_id();
  s_holdingDevices = true;
}

void MAIN_vYieldDevices() {
  // Only the thread that holds them can hand them over; the signal thread's own shut-down
  // pauses come here too.
  if (!s_holdingDevices || !s_handOver || std::this_thread::get_id() != s_deviceHolder) return;
  s_devices.unlock();
  // The fatal shut-down takes them now and ends the process; this thread waits for that.
  while (!s_handedOver && s_handOver) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s_devices.lock();
}

int MAIN_iWaitForInput(int timeoutMs) {
  // The network (listener and client), the console, the wake-up and the watched descriptors;
  // kept between waits so that a pass allocates nothing.
  static std::vector<pollfd> fds;
  fds.resize(4 + s_watched.size());
  int n = NET_iGetPollFds(fds.data(), 2);
  int keyFd = KP_iGetWaitFd();
  if (keyFd == -2) return 1;
  if (keyFd >= 0) fds[n++] = {keyFd, POLLIN, 0};
  int wake = wakeFd(), wakeAt = -1;
  if (wake >= 0) {
    wakeAt = n;
    fds[n++] = {wake, POLLIN, 0};
  }
  for (int fd : s_watched) fds[n++] = {fd, POLLIN, 0};
  if (s_holdingDevices) s_devices.unlock();
  int ready = poll(fds.data(), static_cast<nfds_t>(n), timeoutMs);
  if (s_holdingDevices) s_devices.lock();
  if (ready <= 0) return 0;
  if (wakeAt >= 0 && fds[wakeAt].revents) {
    eventfd_t count;
    eventfd_read(wake, &count);
  }
  return 1;
}

void MAIN_vWaitForInput(int timeoutMs) { MAIN_iWaitForInput(timeoutMs); }

void MAIN_vWakeBy(double seconds) {
  if (std::isnan(seconds)) return;
  s_wakeBy = std::min(s_wakeBy, loopNow() + std::max(seconds, 0.0));
}

void MAIN_vWatchDescriptor(int fd) {
  if (fd >= 0 && std::find(s_watched.begin(), s_watched.end(), fd) == s_watched.end()) s_watched.push_back(fd);
}

void MAIN_vUnwatchDescriptor(int fd) { s_watched.erase(std::remove(s_watched.begin(), s_watched.end(), fd), s_watched.end()); }

void MAIN_vWakeLoop() {
  int wake = wakeFd();
  if (wake >= 0) eventfd_write(wake, 1);
}

double MAIN_dIdleWaitSeconds() {
  double now = loopNow();
  if (g_ConsoleCommandPending) return 0;
  double due = s_wakeBy;
  for (double next : s_nextRun) due = std::min(due, next);
  if (g_SpeedsChanged) due = std::min(due, now + kStageRecheck);
  if (g_PendingLmcGroup != 0) {
    // A stroke that was due when the chores last ran is held up by a moving stage.
    double stroke = g_LastMoveTime + g_LmcDelay + kClockTick;
    due = std::min(due, stroke > s_choresRan ? stroke : now + kStageRecheck);
  }
  return std::clamp(due - now, 0.0, kLongestWait);
}

int MAIN_iIdleWait() {
  // A wait within a microsecond of its due time rounds down, so that rounding never adds a
  // pass that finds nothing due.
  int ms = static_cast<int>(std::ceil(MAIN_dIdleWaitSeconds() * 1000 - 1e-3));
  s_wakeBy = HUGE_VAL;
  return MAIN_iWaitForInput(std::max(ms, 0));
}

void MAIN_vSetClock(MAIN_ClockFn clock) {
  s_clock = clock;
  std::fill(std::begin(s_nextRun), std::end(s_nextRun), 0.0);
  s_wakeBy = HUGE_VAL;
  s_choresRan = -HUGE_VAL;
  s_busyFlagsDue = -HUGE_VAL;
  s_busyFlagsFor = 0;
}

void UTL_vPeriodicTasks() {
  double now = loopNow();
  s_choresRan = now;
  // Nothing else reads the busy flags while a timed move runs: without a fresh look the
  // configured ramps would go back while it moves.
  // g_SpeedsChanged counts the timed moves since the ramps were last restored: flags read
  // before the latest one started say nothing about it, so it gets a read of its own first.
  if (g_SpeedsChanged && (now >= s_busyFlagsDue || s_busyFlagsFor != g_SpeedsChanged)) {
    s_busyFlagsDue = now + kStageRecheck;
    s_busyFlagsFor = g_SpeedsChanged;
    // Always 0: a motor whose status could not be read keeps its flag, and the restore below
    // waits for the stage to be idle.
    (void)IN_CALL(ST_iUpdateStageBusyFlags());
  }
  bool idle = stageIdle();
  if (g_SpeedsChanged && idle && s_busyFlagsFor == g_SpeedsChanged) {
    if (IN_CALL(TM_iRestoreSpeeds(g_StageMotorList, g_StageMotorCount)) != 0)
      UTL_vLogError("ERROR: the stage controller did not take back the configured speeds.\n");
    g_SpeedsChanged = 0;
    s_busyFlagsFor = 0;
  }
  if (g_PendingLmcGroup != 0 && idle && now - g_LastMoveTime > g_LmcDelay) {
    g_LmcDelay = -FLT_MAX;
    // Nobody waits for the stroke: one cut short is logged, the wait has read the stage back, and
    // the stroke is not due again.
    if (IN_CALL(TM_iWaitAxisGroup(g_PendingLmcGroup, g_LmcReset, 0)) != 0)
      UTL_vLogError("The stage did not take its backlash stroke.\n");
  }
  auto due = [&](Chore c) {
    if (now < s_nextRun[c]) return false;
    s_nextRun[c] = loopNow() + kChorePeriod[c];
    return true;
  };
  if (due(kLasers)) IN_VCALL(LASER_vCheckChassis());
  // A stage controller that answers again gets the stops it missed as soon as it does; what
  // is still owed stays in the records for the next pass, so the result needs no action here.
  (void)IN_CALL(TM_iCatchUp());
  if (due(kSupervision)) {
    // The motor check reacts itself (the encoder-error or lost-chassis shut-down); its result
    // only says that it did.
    (void)IN_CALL(TM_iCheckMotorStatus(g_AllMotorList, g_AllMotorCount, g_EncoderResetOption));
    // A temperature that cannot be read is logged and posted to the client (607) by the check
    // itself, and read again on the next pass; nothing else depends on it here.
    (void)IN_CALL(CAM_iCheckTemperature());
    if (g_IdleMode && now - g_LastActivityTime < g_InactivityTimeout) {
      g_LastActivityTime = now;
      g_IdleMode = 0;
      // 1 only when the cooling was never shut down; a camera that refuses is logged inside.
      (void)IN_CALL(CAM_iRestartCooling());
      IN_VCALL(SFIO_idle(0));
    }
  }
  if (due(kKeypadWatch)) watchKeypad();
  // What is still owed (-1) stays owed inside each module and is tried at the next due pass.
  if (due(kLightReturn)) {
    (void)IN_CALL(LCLE_iRetryOff());
    (void)IN_CALL(SH_iRetryOwedCloses());
    (void)IN_CALL(SFIO_iRetryReturn());
    // An id the file still refuses stays owed (its first failure was logged) and is written at
    // the next pass or at the shut-down; the filter sets are in use either way, and nobody waits
    // for it.
    (void)IN_CALL(FLT_iStoreOwedSetIds());
  }
  if (due(kInactivity) && !g_IdleMode && now - g_LastActivityTime > g_InactivityTimeout) {
    g_LastActivityTime = -1e38;
    g_IdleMode = 1;
    // 1 only when the cooling is already off; a camera that refuses is logged inside.
    (void)IN_CALL(CAM_iShutdownCooling());
    IN_VCALL(SFIO_idle(1));
  }
}

void UTL_vIdleCommand() {
  g_LastActivityTime = -1e38;
  s_nextRun[kInactivity] = -1e38;
  UTL_vLogWrite("Idle mode timeout override requested, idle mode is now pending.", 1);
  g_Response.status = 0;
}

int COM_iRefreshDisplay(int) {
  UTL_vUpdateDisplay(0);
  return 0;
}

void MAIN_vRunMainLoop() {
  while (g_RunState != 0) {
    if (UTL_iCloseRequested()) {
      UTL_vLogWrite("Received console closing control event, shutting down RK200.\n", 1);
      break;
    }
    int received = 0;
    COM_iPollAndParse(COM_PORT_NETWORK, &received);
    if (!received) {
      UTL_vPeriodicTasks();
      if (XKD_iIsOpen()) XKD_iPollKeypad();
      KP_iProcessKey(1, nullptr);
      if (MIC_iCheckDeviceLost()) {
        UTL_vLogError("ERRROR: Fatal communication error with USB IO device--forcing shutdown!\n");
        IN_vShutdownController(IN_SHUTDOWN_ORDERLY, 1, nullptr);
      }
      JYS_vPoll();
      FLT_vCheckEyepieceWheel();
      UTL_vUpdateDisplay(0);
      SFIO_vMonitor();
    }
    ++g_MainLoopCount;
    // No core is burnt while idle: a pass without a command sleeps until something is due
    // or input arrives, also just after a command. Polling on for the client's next command
    // instead took a core from the client streaming an image and slowed the round trip of
    // plain commands as well.
    if (!received && g_RunState != 0) MAIN_iIdleWait();
  }
  IN_vShutdownController(IN_SHUTDOWN_ORDERLY, 0, nullptr);
}

void MAIN_vFatalShutdown() { IN_vShutdownController(IN_SHUTDOWN_ORDERLY, 1, nullptr); }

void IN_vShutdownController(int flags, int exit, MotorRecord* motor) {
  if (s_shutdownStarted.exchange(true)) return;
  char notice[512] = "Q";
  int noticeStatus = 0;
  if (flags & IN_SHUTDOWN_ENCODER) {
    if (motor) {
      // The notice names the last known position: read now, or the one before.
      (void)TM_iReadPositions(&motor, 1);
      snprintf(notice, sizeof notice,
               "Shutting down the controller due to an encoder error on %s...\nLast known %s position: %.3f\n",
               motor->name, motor->name, motor->position);
    } else {
      snprintf(notice, sizeof notice, "Shutting down the controller due to an encoder error...\n");
    }
    UTL_vLogError("%s", notice);
    strncat(notice, "\\Q", sizeof notice - strlen(notice) - 1);
    logIfFailed(IN_CALL(TM_iStop(g_AllMotorList, g_AllMotorCount)), "stop the motors");
    noticeStatus = -1;
  }
  if (flags & IN_SHUTDOWN_MEMORY) {
    snprintf(notice, sizeof notice, "Shutting down the controller due to a memory error...\n");
    UTL_vLogError("%s", notice);
    strncat(notice, "\\Q", sizeof notice - strlen(notice) - 1);
    noticeStatus = -1;
  }
  if (g_LogLevel >= 2) logStep("Starting controller shutdown procedure...\n");
  if (g_LogLevel == 3) UTL_iPressAnyKey(1);

  logStep("Attempting to close lamps...\n");
  logIfFailed(IN_CALL(LAMP_iSwitchAllOff(300)), "switch the lamps off");
  if (flags & IN_SHUTDOWN_ORDERLY) {
    logIfFailed(IN_CALL(LAMP_iSaveAll()), "save the bulb ages");
    logIfFailed(IN_CALL(FLT_iStoreOwedSetIds()) < 0, "store the active filter set IDs");
    logStep("Attempting to close stages...\n");
    // Always 0: the retract is offered on the console, whose answer decides it.
    (void)IN_CALL(ST_iRetractOnExit());
    logStep("Attempting to close filter wheels...\n");
    IN_VCALL(FLT_vFreeFilterData());
    logStep("Attempting to close shutter control...\n");
    logIfFailed(IN_CALL(SH_iCloseAll()), "close the shutters");
    logStep("Attempting to stop all motors...\n");
    logIfFailed(IN_CALL(TM_iStop(g_AllMotorList, g_AllMotorCount)), "stop the motors");
    logIfFailed(IN_CALL(TM_iWaitForMotors(g_AllMotorList, g_AllMotorCount, g_EncoderCheck, 1, 0)),
                "see every motor stopped");
  }
  logStep("Attempting to close cameras...\n");
  if (IN_CALL(CAM_iClose()) != 0) UTL_vLogError("ERROR: unable to close camera(s).\n");
  logStep("Attempting to close photosensor control...\n");
  if (IN_CALL(PS_iClose()) != 0) UTL_vLogError("ERROR: unable to close the photosensor.\n");
  logStep("Attempting to close PK compononents...\n");
  IN_VCALL(PK_vFreeEventLists());
  logStep("Attempting to close laser control...\n");
  logIfFailed(IN_CALL(LASER_iClose(1)), "close the laser module");
  logStep("Attempting to close SFIO control...\n");
  IN_VCALL(SFIO_close());
  logStep("Attempting to close mirror turret control...\n");
  logIfFailed(IN_CALL(MT_iClose()), "log out of the mirror turret");
  logStep("Attempting to close SSI control...\n");
  logIfFailed(IN_CALL(LCLE_iClose()), "switch the light engine off");
  logStep("Attempting to close IO devices...\n");
  IN_VCALL(MIC_vClose());
  logStep("Notifying client of shutdown...\n");
  // A client that is gone cannot be told; the connections are closed below either way.
  (void)IN_CALL(NET_iRespondToClient(noticeStatus, 4, notice, 0));
  logStep("Closing display control...\n");
  UTL_iCloseDisplay();
  g_DisplayMode = 2;
  if (flags & IN_SHUTDOWN_POWER_LOST) {
    UTL_vLogError("\nERROR: the motion control chassis appears to have lost power.\n");
    UTL_vLogError("         Either the unit is off, the AC power line voltage has dropped,\n");
    UTL_vLogError("         or the power supply has failed.\n");
  }
  logStep("Requesting shutter control exit...\n");
  IN_VCALL(SH_vFreeShutterList());
  logStep("Attempting to close tavimor control...\n");
  logIfFailed(IN_CALL(TM_iClose()), "close the stage controller library");
  logStep("Closing lens information...\n");
  IN_VCALL(LENS_vClose());
  logStep("Closing connections with client...\n");
  UTL_vSleep(0.8);
  // The process ends next: a socket that did not close cleanly is released with it.
  (void)IN_CALL(NET_iClose(0));
  logStep("Attempting to close keypad control...\n");
  logIfFailed(IN_CALL(XKD_iClose((flags & IN_SHUTDOWN_ORDERLY) ? 0 : 1)), "set the keypad's closing pattern");

  Stamp stop = takeStamp();
  if (g_LogLevel >= 1)
    UTL_vLogWriteF(1, "Controller started at %02i:%02i:%02i on %02i/%02i/%04i\n", s_start.hour, s_start.minute,
                   s_start.second, s_start.month, s_start.day, s_start.year);
  UTL_vLogWriteF(1, "Controller stopped at %02i:%02i:%02i on %02i/%02i/%04i\n", stop.hour, stop.minute, stop.second,
                 stop.month, stop.day, stop.year);
  double seconds = difftime(stop.seconds, s_start.seconds);
  if (g_PrintLoopRate && s_start.seconds != 0 && seconds > 0)
    UTL_vLogWriteF(1, "Main loop rate=%10.4lf cycles/second (%ld cycles)\n", g_MainLoopCount / seconds,
                   static_cast<long>(g_MainLoopCount));
  UTL_iCloseLog();
  if (exit) UTL_vFatalExit((flags & IN_SHUTDOWN_ORDERLY) ? 0 : -1);
}
