// Controller start-up: options, banner, configuration phase, the client handshake and
// device start-up, in the order the rest of the system relies on.
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "common/build_info.h"
#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/net.h"
#include "controller/tty.h"
#include "controller/utl_display.h"
#include "illumination/fi_motors.h"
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
#include "stage/pt_points.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"
#include "stage/xkd_keypad.h"

int g_CfgWarn = 0;
int g_EmulateStage = 0;
int g_EncoderCheck = 1;
int g_MeasureEncoderCounts = 1;
int g_EncoderResetOption = 0;
int g_PrintLoopRate = 0;
int g_StatusSupervision = 1;
int g_PresetCurrents = 0;
int g_PointLabels = 0;
char g_ProductName[32] = "Quorvane";
int g_StartupFlags = 0;
int g_DiscoveryPause = 1;
int g_ChassisType = 2;
int g_KeypadType = 3;
int g_SyncMode = 1;
int g_TavimorCommPort = 0;
int g_TavimorCommBaud = 9600;
int g_TavimorCommPredelay = 25000;
int g_RunState = 1;
double g_InactivityTimeout = 14400;

namespace {

int s_numberOfLamps = 0;

const char* kStartupFailureText =
    "Can not recover from system initialization failure. Check RK display and restart.\n";

// Ends the process at once on an interrupt; the terminal is restored first. Termination and
// hang-up go to the signal thread instead.
void dieOnSignal(int sig) {
  KP_vRestoreConsole();
  signal(sig, SIG_DFL);
  raise(sig);
}

void installExitSignals() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = dieOnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

void printBuildInfo() {
  printf("Build info:\n");
  printf("RK Version:  %.2f\n", RK_VERSION);
  printf("Subversion:  %s\n", RK_SUBVERSION);
  printf("Build:       %s\n", BUILD_sGetNumber());
  printf("Date/Time:   %s / %s\n", BUILD_sGetDate(), BUILD_sGetTime());
  printf("Computer:    %s\n", BUILD_sGetMachineName());
  printf("User:        %s\n", BUILD_sGetUserName());
  printf("Press any key to continue.\n");
  fflush(stdout);
  KP_iWaitKeyPressed();
}

// "-h": the help text from the config folder.
void printHelp() {
  std::ifstream help(std::string(CFG_sGetRootFolder()) + "/config/rk200.hlp", std::ios::binary);
  if (help) std::cout << help.rdbuf();
  std::cout.flush();
  UTL_iPressAnyKey(1);
}

// Reads one key of [Microscope Configuration] into *value (which keeps its default when the
// key is missing); warn follows -V and -ini unless the key is read quietly.
void readSystemInt(const char* file, const char* key, int* value, bool quiet = false) {
  CFG_iReadField(file, "Microscope Configuration", key, nullptr, CFG_TYPE_INT, value, nullptr, nullptr, nullptr,
                 quiet ? 0 : g_CfgWarn);
}

void readSystemLong(const char* file, const char* key, int32_t* value, bool quiet = false) {
  CFG_iReadField(file, "Microscope Configuration", key, nullptr, CFG_TYPE_LONG, nullptr, value, nullptr, nullptr,
                 quiet ? 0 : g_CfgWarn);
}

// A failed reader of the configuration phase: 0 to go on, 1 to stop.
int checkReader(int failed, const char* message = nullptr) {
  if (!failed) return 0;
  if (message) UTL_vLogError("%s", message);
  UTL_iPressAnyKey(1);
  return 1;
}

// After a failed start-up step, which has logged why; the controller exits next.
void closeCamerasAndLibrary() {
  if (IN_CALL(CAM_iClose()) != 0) UTL_vLogError("ERROR: unable to close camera(s).\n");
  // Always 0: the library only lets go of the device.
  (void)IN_CALL(TM_iClose());
}

// Runs the initial-position run of "-i0": each stage motor to its minimum (positive gain)
// or maximum (negative gain), then every position declared 0.
void moveToInitialPositions() {
  UTL_vLogInfo("Moving to initial stage coordinates: \n");
  bool failed = false;
  for (int i = 0; i < g_StageMotorCount; ++i) {
    MotorRecord* m = g_StageMotorList[i];
    if (m->gain == 0) continue;  // no direction to the travel end
    double target = m->gain > 0 ? m->minPosition : m->maxPosition;
    UTL_vLogInfo("  %s %.0lf\n", m->name, target);
    if (TM_iMoveAbsolute(&g_StageMotorList[i], 1, target, 0, 0) != 0) failed = true;
  }
  // A stage that did not get to its travel ends is not declared at 0 there.
  if (failed || TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, g_EncoderCheck, 0, 0) != 0) {
    ST_vStopStartedMoves();
    UTL_vLogError("Unable to move to the initial stage coordinates.\n");
  } else {
    UTL_vLogInfo("Setting stage position to (0,0,0)...\n");
    for (int i = 0; i < g_StageMotorCount; ++i)
      if (TM_iWritePosition(&g_StageMotorList[i], 1, 0) != 0)
        UTL_vLogError("Unable to set the %s position.\n", g_StageMotorList[i]->name);
    UTL_vLogInfo("Ready.\n");
  }
  g_RunState = 0;
}

}  // namespace

int MAIN_iGetLogLevel() { return g_LogLevel; }

int IN_iParseOptions(int argc, char** argv, int* exitCode) {
  g_LogLevel = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v") g_LogLevel = 2;
    else if (a == "-V") g_LogLevel = 3, g_CfgWarn = 1;
    else if (a == "-e" || a == "-em") g_EmulateStage = 1;
    else if (a == "-ne") g_EncoderCheck = 0;
    else if (a == "-nec") g_MeasureEncoderCounts = 0;
    else if (a == "-ini") g_CfgWarn = 1;
    else if (a == "-re") g_EncoderResetOption = 1;
    else if (a == "-t") g_PrintLoopRate = 1;
    else if (a == "-np") g_StatusSupervision = 0;
    else if (a == "-epc") g_EyepieceDiagnostics = 1;
    else if (a == "-pre") g_PresetCurrents = 1;
    else if (a == "-nopre") g_PresetCurrents = 0;
    else if (a == "-lab") g_PointLabels = 1;
    else if (a == "-nq") g_StartupFlags |= IN_NO_QUESTIONS;
    else if (a == "-i0") g_StartupFlags |= IN_INITIAL_POSITION_RUN;
    else if (a == "-nopw") g_DiscoveryPause = 0;
    else if (a == "-f" || a == "-nf" || a == "-tx" || a == "-oem") continue;
    else if (a == "-name" && i + 1 < argc) snprintf(g_ProductName, sizeof g_ProductName, "%s", argv[++i]);
    else if (a == "-h") {
      printHelp();
      *exitCode = 1;
      return 1;
    } else if (a == "-fullinfo" || a == "-ver" || a == "-info") {
      printBuildInfo();
      *exitCode = 0;
      return 1;
    } else {
      UTL_vLogError("Unrecognized command line option: %s\n", argv[i]);
      UTL_iPressAnyKey(1);
    }
  }
  return 0;
}

int IN_iReadSystemConfig() {
  UTL_vLogInfo("Determining system configuration...\n");
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;

  int model = 0;
  readSystemInt(file, "Quorvane Model", &model);
  readSystemInt(file, "Tavimor System", &g_ChassisType);
  UTL_vLogInfo("Configuring a model %3d (Tavimor %d)...\n", model, g_ChassisType);
  if (g_ChassisType != 0 && g_ChassisType != 102 && g_ChassisType != 103) UTL_vLogError("Invalid Tavimor type!\n");
  if (g_ChassisType == 0) g_EmulateStage = 1;
  if (g_ChassisType == 102) {
    int32_t baud = g_TavimorCommBaud;
    readSystemInt(file, "Tavimor Comm Port", &g_TavimorCommPort);
    readSystemLong(file, "Tavimor Comm Baud", &baud);
    readSystemInt(file, "Tavimor Comm Predelay", &g_TavimorCommPredelay, true);
    g_TavimorCommBaud = baud;
    if (g_LogLevel >= 1)
      UTL_vLogInfo("Tavimor comm port %d selected (%ld baud, %d usec predelay)\n", g_TavimorCommPort,
                   static_cast<long>(baud), g_TavimorCommPredelay);
    g_TavimorCommPort = (g_TavimorCommPort >= 1 && g_TavimorCommPort <= 5) ? g_TavimorCommPort - 1 : -1;
  }
  readSystemInt(file, "Photosensor Type", &g_PhotosensorType);
  readSystemInt(file, "Photosensor Read Method", &g_PhotosensorReadMethod);
  int serialPort = 0;
  int32_t serialBaud = 19200;
  readSystemInt(file, "Serial Communication Port Number", &serialPort);
  readSystemLong(file, "Serial Baud Rate", &serialBaud);
  readSystemInt(file, "Keypad Type", &g_KeypadType, true);
  readSystemInt(file, "Network Port", &g_NetworkPort);
  // A port for this run only (the demo's --port): the INI file keeps its own.
  if (const char* port = UTL_sGetEnv("RK200_NETWORK_PORT"); port && *port) {
    char* end = nullptr;
    errno = 0;
    const long value = strtol(port, &end, 10);
    if (errno == 0 && *end == '\0' && value >= 1 && value <= 65535)
      g_NetworkPort = static_cast<int>(value);
    else
      UTL_vLogError("RK200_NETWORK_PORT \"%s\" is no port number; the INI file's port %d is used.\n", port,
                    g_NetworkPort);
  }
  CFG_iReadField(file, "Microscope Configuration", "Inactivity Timeout", nullptr, CFG_TYPE_DOUBLE, nullptr, nullptr,
                 nullptr, &g_InactivityTimeout, g_CfgWarn);
  readSystemInt(file, "Number of Lamps", &s_numberOfLamps);
  readSystemInt(file, "Camera Control Model", &g_CameraControlModel, true);
  if (g_LogLevel >= 1) {
    UTL_vLogInfo("Photosensor type=%d\n", g_PhotosensorType);
    UTL_vLogInfo("Photosensor read method=%d\n", g_PhotosensorReadMethod);
    UTL_vLogInfo("Comm port %d selected (%ld baud)\n", serialPort, static_cast<long>(serialBaud));
    UTL_vLogInfo("Net port %d\n", g_NetworkPort);
  }
  if (g_KeypadType > 4 || g_KeypadType < 0) {
    UTL_vLogError("ERROR: attempted to configure invalid keypad type %d, default set.\n", g_KeypadType);
    g_KeypadType = 0;
  } else if (g_KeypadType != 0) {
    UTL_vLogInfo("Configuring Keypad type %d...\n", g_KeypadType);
  }
  if (g_InactivityTimeout < 10) g_InactivityTimeout = 14400;
  if (g_CameraControlModel != 0 && g_CameraControlModel != 1) {
    UTL_vLogError("ERROR: invalid camera control model %d, default set.\n", g_CameraControlModel);
    g_CameraControlModel = 0;
  } else {
    UTL_vLogInfo("Configuring camera control model %d...\n", g_CameraControlModel);
  }
  if (g_LogLevel == 3) UTL_iPressAnyKey(1);
  return 0;
}

void IN_vPrintStructures() {
  auto printList = [](const char* title, MotorRecord* const* list, int count, const char* separator) {
    std::string line = title;
    for (int i = 0; i < count; ++i) line += std::string(list[i]->name) + separator;
    UTL_vLogInfo("%s", line.c_str());
  };
  printList("\n  Stage Motors: ", g_StageMotorList, g_StageMotorCount, "");
  printList("\n  Stage XY Motors: ", g_XyMotorList, g_XyMotorCount, "");
  printList("\n  Stage Z Motors: ", &g_MotorTable.z, g_ZMotorCount, "");
  printList("\n  Filter Motors: ", g_FilterMotorList, g_FilterMotorCount, "");
  printList("\n  All Motors: ", g_AllMotorList, g_AllMotorCount, ",");
  UTL_vLogInfo("\n");
  UTL_vLogInfo("%d motorized filter wheels (2).\n", g_FilterMotorCount);
}

int IN_iReadConfiguration() {
  g_RunState = 1;
  UTL_iSetTimerResolution();
  if (checkReader(IN_CALL(IN_iReadSystemConfig())) || checkReader(IN_CALL(IN_iReadStageConfig())) ||
      checkReader(IN_CALL(MIC_iReadConfig())) || checkReader(IN_CALL(LCLE_iReadConfig())) ||
      checkReader(IN_CALL(IN_iReadFilterWheelConfig())) || checkReader(IN_CALL(IN_iReadShutterConfig())) ||
      checkReader(IN_CALL(LASER_iReadConfig())) || checkReader(IN_CALL(FI_iReadConfig())) ||
      checkReader(IN_CALL(IN_iReadJoystickConfig())) ||
      checkReader(IN_CALL(LENS_iReadConfig()), "No lens configuration information in INI file.\n") ||
      checkReader(IN_CALL(MT_iReadConfig()), "No mirror turret configuration information in INI file.\n"))
    return 1;
  if (g_LogLevel >= 2) {
    IN_vPrintStructures();
    if (g_LogLevel == 3) UTL_iPressAnyKey(1);
  }
  if (IN_CALL(NET_iOpen()) != 0) {
    UTL_vLogError("ERROR: unable to initialize network port.\n");
    return 1;
  }
  if (g_DiscoveryPause) {
    UTL_vLogInfo("Pause 50 seconds for operating system to complete device discovery.\n");
    UTL_vSleep(50);
  }
  if (g_KeypadType == 4 && IN_CALL(XKD_iOpen()) != 0) {
    UTL_vLogError("ERROR:  unable to open X-Keys keypad/joystick.\n");
    return 0;
  }
  if (IN_CALL(XKD_iSetStartupLeds()) != 0) UTL_vLogError("IN_iReadConfiguration: error setting start-up LED state.\n");
  return 0;
}

int IN_iWaitForClientInit(int* initPending) {
  *initPending = 0;
  UTL_vLogInfo("Waiting for client connection...\n");
  UTL_vLogInfo("F1 to continue initialization, ESC to quit.\n");
  KP_vFlushKeys();
  CommandRecord* r = g_pCommand;
  for (;;) {
    if (KP_iKeyPressed()) {
      int key = KP_iGetKey();
      if (key == KP_ESC) return 1;
      if (key == KP_F1) {
        UTL_vLogInfo("\nREMOVE OBJECTIVES AND SLIDES FROM THE STAGE OPENING.\n"
                     "Press \"Y\" when ready to continue initialization. ");
        int answer = KP_iGetKeyEcho();
        UTL_vLogInfo("\n\n");
        return (answer == 'Y' || answer == 'y') ? 0 : 1;
      }
      KP_vFlushKeys();
    }
    int received = 0;
    NET_iPoll(&received);
    if (received) {
      COM_vResetResponse();
      COM_iParseCommand(r->line);
      if (g_LogLevel >= 1 && r->word[0] != '?') UTL_vLogInfo("Client command: %s \n", r->word);
      bool isInit = !r->overflow && strcasecmp(r->word, "INIT") == 0;
      if (isInit && strcasecmp(r->args[0], "XYZ") == 0) {
        *initPending = 1;
        g_Response.status = 0;
        g_Response.deferred = 0;
        return 0;
      }
      if (isInit) {
        g_Response.status = 0;
        g_Response.kind = 3;
        snprintf(g_Response.text, sizeof g_Response.text, "Lower the objective turret before continuing.\n");
        COM_iRespond(COM_PORT_NETWORK);
      } else if (!r->overflow && strcasecmp(r->word, "DISC") == 0) {
        // The client asked to be let go: it is, however the listening socket closed.
        (void)NET_iClose(1);
      } else {
        g_Response.status = -3;
        snprintf(g_Response.text, sizeof g_Response.text, "Controller did not receive INIT message.\n");
        COM_iRespond(COM_PORT_NETWORK);
      }
      continue;
    }
    MAIN_vWaitForInput(50);
  }
}

namespace {

// Filter wheels that were not positioned do not end the start-up: the instrument serves on
// without them, they are reported, and a wheel whose home search did not end is taken to no
// filter until "REHOME" searches again. Always true.
bool positionFilterWheels() {
  if (IN_CALL(FLT_iPositionOnAxis()) != 0) {
    const char* text = "Unable to initialize filter wheel.  Check installation and reinitialize.\n";
    UTL_vLogError("%s", text);
    COM_iPostStatus(901, 3, text, 0);
  }
  return true;
}

// Whether the start-up goes on after a device start with this result. A start that the client's
// "X" or leaving cut short is the start-up's error, not its end: the illuminator's motors it did
// not home are not moved until "REHOME" homes them (their error is queued), a focus board it did
// not open stays closed until "SFIO_OPEN", and the other devices start. A start that failed of
// itself ends the start-up.
bool startedOrCutShort(int failed) { return failed == 0 || COM_iInterrupted() != 0; }

}  // namespace

int IN_iInitializeComponents() {
  UTL_vLogInfo("Beginning initialization...\n");
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) return 1;

  if (IN_CALL(MIC_iOpen()) != 0) {
    IN_VCALL(MIC_vClose());
    UTL_vLogError("ERROR: unable to initialize the MIC I/O interface.\n");
    COM_iPostStatus(1200, 0, "ERROR: unable to initialize the MIC I/O interface.\n", 0);
    return 1;
  }
  if (IN_CALL(TTY_iInit()) != 0) {
    UTL_vLogError("ERROR: unable to initialize serial control ports.\n");
    return 1;
  }
  if (IN_CALL(PS_iOpen()) != 0) {
    UTL_vLogError("ERROR: unable to initialize the photosensor.\n");
    return 1;
  }
  if (IN_CALL(LAMP_iInitialize(s_numberOfLamps)) != 0) UTL_vLogError("WARNING: unable to initialize lamp module.\n");
  if (IN_CALL(KP_iInitialize()) != 0) UTL_vLogError("ERROR: unable to open keypad.\n");
  int unused = 0;
  if (IN_CALL(CAM_iOpen(&unused)) != 0) UTL_vLogError("ERROR: unable to open a camera.\n");
  if (IN_CALL(IN_iInitializeStageChassis()) != 0) {
    if (IN_CALL(CAM_iClose()) != 0) UTL_vLogError("ERROR: unable to close camera(s).\n");
    UTL_vLogError("Quitting due to initialization problems.\n");
    return 1;
  }
  // A setting the controller refused is logged inside, by motor; the stage initialisation
  // next fails start-up when the controller no longer answers.
  (void)IN_CALL(IN_iPushMotorSettings(g_AllMotorList, g_AllMotorCount));
  if (IN_CALL(ST_iInitializeStage()) != 0 || IN_CALL(LCLE_iOpen()) != 0 || IN_CALL(SH_iInitialize()) != 0 ||
      !startedOrCutShort(IN_CALL(FI_iInitialize())) || !positionFilterWheels() || IN_CALL(MT_iInitialize()) != 0) {
    closeCamerasAndLibrary();
    return 1;
  }
  if (g_LogLevel == 3) {
    UTL_iPressAnyKey(1);
    UTL_iClearScreen();
    TM_vPrintMotorInfo(g_AllMotorList, g_AllMotorCount);
    UTL_iPressAnyKey(1);
  }
  if (IN_CALL(ST_iEnableLimitSwitches()) != 0 || IN_CALL(PT_iInitTrail()) != 0 ||
      IN_CALL(LASER_iInitialize()) != 0) {
    closeCamerasAndLibrary();
    return 1;
  }
  IN_VCALL(PK_vInitialize());
  if (!startedOrCutShort(IN_CALL(SFIO_iOpen()))) {
    closeCamerasAndLibrary();
    return 1;
  }
  double fit = 0;
  // Always 0: a Z step that could not be measured keeps its table entry.
  (void)IN_CALL(CAM_iFitMinStepTimes(1, 1, 0.2, -1, &fit));
  if (IN_CALL(JYS_iIsCalibrated()) == 0) {
    const char* text = "WARNING: The joystick is not calibrated, it has been disabled.";
    COM_iPostStatus(403, 3, text, 0);
    UTL_vLogError("%s\n", text);
  }
  CFG_iReadField(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (g_KeypadType == 4 && IN_CALL(XKD_iSetReadyLeds()) != 0)
    UTL_vLogError("IN_iInitializeComponents: error setting ready LED state.\n");
  return 0;
}

int MAIN_iRun(int argc, char** argv) {
  MAIN_vTakeCloseSignals();
  installExitSignals();
  KP_vOpenConsole();
  g_DisplayMode = 2;
  // Nothing may be written (not even the log) before the root folder is known: a folder that
  // is not there is none, and the log's fallback beside it would land outside any root folder.
  std::error_code rootError;
  if (CFG_sGetRootFolder()[0] == '\0' || !std::filesystem::is_directory(CFG_sGetRootFolder(), rootError)) {
    UTL_vLogError("Unable to determine the SW location.\n");
    UTL_iPressAnyKey(1);
    UTL_vFatalExit(-1);
  }
  // A log that cannot be opened has said so; the controller runs on with the console's messages.
  (void)UTL_iOpenLog();
  int exitCode = 0;
  if (IN_iParseOptions(argc, argv, &exitCode)) UTL_vFatalExit(exitCode);

  UTL_iClearScreen();
  UTL_vLogInfo("\n\n\n\n                 Initializing the %s Controller.\n\n", g_ProductName);
  UTL_vLogInfo("                            version %.2f, build %s\n\n", RK_VERSION, BUILD_sGetNumber());
  UTL_vLogInfo("                                Please wait...\n\n");
  if (g_EmulateStage) UTL_vLogInfo("Note: emulating Tavimor system.\n");
  UTL_vLogInfo("\n\n");
  UTL_vLogInfo("Initialization status:\n");

  if (IN_iReadConfiguration() != 0) UTL_vFatalExit(1);
  int initPending = 0;
  if (IN_iWaitForClientInit(&initPending) != 0) {
    // The process ends next; a pattern the keypad refused is logged by the close.
    if (XKD_iIsOpen()) (void)XKD_iClose(0);
    UTL_vFatalExit(1);
  }
  if (IN_iInitializeComponents() != 0) {
    if (initPending) COM_iPostStatus(400, 0, kStartupFailureText, 1);
    UTL_vFatalExit(-1);
  }
  UTL_iInstallCtrlHandler();
  MAIN_vHoldDevices();
  if (g_StartupFlags & IN_INITIAL_POSITION_RUN) {
    moveToInitialPositions();
  } else {
    g_DisplayMode = 0;
    UTL_iOpenDisplayWindow(1, 1);
    UTL_vUpdateDisplay(1);
    UTL_vLogInfo("Starting normal operation...\n");
    if (g_LogLevel == 3) UTL_iPressAnyKey(1);
  }
  IN_vStampStartTime();
  if (initPending) COM_iRespond(COM_PORT_NETWORK);
  MAIN_vRunMainLoop();
  return 0;
}
