#pragma once

struct MotorRecord;

// Start-up settings: set by the command-line options and [Microscope Configuration].
extern int g_CfgWarn;
extern int g_EmulateStage;
extern int g_EncoderCheck;
extern int g_MeasureEncoderCounts;
extern int g_EncoderResetOption;
extern int g_PrintLoopRate;
extern int g_StatusSupervision;
extern int g_PresetCurrents;
extern int g_PointLabels;
extern char g_ProductName[32];
extern int g_StartupFlags;
extern int g_DiscoveryPause;
extern int g_ChassisType;
extern int g_KeypadType;
extern int g_SyncMode;
// The serial stage motor controller (system 102): 0-based port (-1 none), baud, pre-delay (us).
extern int g_TavimorCommPort;
extern int g_TavimorCommBaud;
extern int g_TavimorCommPredelay;

// Main loop state.
extern int g_RunState;  // 0 stop, 1 local, 2 remote
extern unsigned int g_MainLoopCount;
extern int g_IdleMode;
extern double g_LastActivityTime;
extern double g_InactivityTimeout;

// Start-up flag bits.
constexpr int IN_NO_QUESTIONS = 4;
constexpr int IN_INITIAL_POSITION_RUN = 8;

// Shut-down flag bits.
constexpr int IN_SHUTDOWN_ORDERLY = 0x1;
constexpr int IN_SHUTDOWN_POWER_LOST = 0x2;
constexpr int IN_SHUTDOWN_ENCODER = 0x8;
constexpr int IN_SHUTDOWN_MEMORY = 0x10;
constexpr int IN_SHUTDOWN_FAILURE = 0x80;

// The whole program: options, start-up, normal operation and shut-down; the exit code.
int MAIN_iRun(int argc, char** argv);
// Reads the command-line options into the start-up settings: 0 to go on, or the exit code
// of an option that ends the program ("-h" 1, "-fullinfo", "-ver", "-info" 0).
int IN_iParseOptions(int argc, char** argv, int* exitCode);
int MAIN_iGetLogLevel();

int IN_iReadConfiguration();
int IN_iReadSystemConfig();
int IN_iWaitForClientInit(int* initPending);
int IN_iInitializeComponents();
void IN_vStampStartTime();
void IN_vPrintStructures();
void IN_vResetController(void* ignored, int log, int display, int version);

// Normal operation: the main loop until the run state is 0, then the orderly shut-down.
void MAIN_vRunMainLoop();
// From here on the main thread holds the devices except while it waits for input, so the
// forced shut-down of the signal thread never runs beside device work.
void MAIN_vHoldDevices();
// Where a device wait pauses: once the fatal shut-down wants the devices (a close request
// the main loop did not take in time), the main thread hands them over here and waits for
// the process to end. Nothing otherwise; any thread may call it.
void MAIN_vYieldDevices();
// Waits until a client, a connection, a console key or a watched descriptor may be waiting,
// or the loop is woken, at most timeoutMs; 1 when something ended the wait, 0 when the time
// ran out.
int MAIN_iWaitForInput(int timeoutMs);
void MAIN_vWaitForInput(int timeoutMs);
// The wait of an idle pass: until the earliest due time (the timed chores, a held-up speed
// restore or LMC stroke, a module's wake-by) or input; as MAIN_iWaitForInput.
int MAIN_iIdleWait();
// How long that wait may last, in seconds, on the loop's clock.
double MAIN_dIdleWaitSeconds();

// For modules that poll what they cannot wait on (main thread only): the next pass comes
// no later than that many seconds from now. Asked during a pass; the next wait takes the
// earliest of all requests and forgets them.
void MAIN_vWakeBy(double seconds);
// A readable watched descriptor ends the wait (main thread only). A module unwatches its
// descriptor before it closes it: a closed or failed descriptor would end every wait.
void MAIN_vWatchDescriptor(int fd);
void MAIN_vUnwatchDescriptor(int fd);
// Ends the current or the next wait at once; from any thread.
void MAIN_vWakeLoop();

// The loop's clock in seconds (UTL_dGetSeconds(0) unless tests script it). Setting it starts
// the chores' schedule afresh: every chore runs on the next idle pass.
using MAIN_ClockFn = double (*)();
void MAIN_vSetClock(MAIN_ClockFn clock);

void UTL_vPeriodicTasks();
void UTL_vIdleCommand();
int COM_iRefreshDisplay(int unused);
void IN_vShutdownController(int flags, int exit, MotorRecord* motor);
void MAIN_vFatalShutdown();

// Blocks termination and hang-up in the calling thread (and so in every thread started after
// it) and starts the one thread that takes them; until UTL_iInstallCtrlHandler they end the
// process at once. First thing in main, before any library can start a thread; once only.
void MAIN_vTakeCloseSignals();
// The close handshake with the signal thread (terminal hang-up, termination).
int UTL_iInstallCtrlHandler();
// Acknowledges a pending close request: 1 when one was pending.
int UTL_iCloseRequested();
// 1 while a close request is pending; long operations take it as an abort.
int UTL_iClosePending();

// Start-up, the idle chores and shut-down report each device call they make, in order, to
// a recorder when one is installed (the order is pinned by tests); a recorder that answers
// nonzero makes the call fail without running it.
using IN_CallRecorder = int (*)(const char* call);
void IN_vSetCallRecorder(IN_CallRecorder recorder);
int IN_iRecordCall(const char* call);
// IN_CALL for a call with a status (a recorded failure answers 1); IN_VCALL only for a call
// without one, so that a status is acted on or discarded where it is dropped, with the reason.
#define IN_CALL(call) (IN_iRecordCall(#call) ? 1 : (call))
#define IN_VCALL(call) (IN_iRecordCall(#call) ? (void)0 : (call))
