/*
 * Turns a parsed command word into a call of its handler, and builds the error text for words it
 * cannot place. COM_iPollAndParse hands COM_iDispatchCommand the record that COM_iParseCommand
 * filled. The word is looked up in kCommands through findCommand and sameWord, and the matching
 * handler runs with the port type. Handlers read their arguments from g_pCommand and answer by
 * setting g_Response, which the caller sends after dispatch. COM_bIsCommandWord exposes the same
 * lookup to COM_iLeadingAborts, so adding or renaming a table word also changes which leading "X"
 * or "C" bytes count as an abort: "CSH;" reads as a command only because "CSH" is in the table.
 */
#include "controller/com_dispatch.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_commands.h"
#include "controller/in_core.h"
#include "controller/net.h"
#include "controller/utl_display.h"
#include "illumination/fi_motors.h"
#include "illumination/flt_filter.h"
#include "illumination/lamp.h"
#include "illumination/laser.h"
#include "illumination/lcle.h"
#include "illumination/lens.h"
#include "illumination/mic.h"
#include "illumination/mt_mirror.h"
#include "illumination/oly_unit.h"
#include "illumination/ps_photosensor.h"
#include "illumination/qvio.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/gauge.h"
#include "imaging/cam_pk.h"
#include "imaging/cam_zwt.h"
#include "imaging/pk_events.h"
#include "imaging/sfio.h"
#include "stage/jys_joystick.h"
#include "stage/kp_keys.h"
#include "stage/pt_points.h"
#include "stage/st_stage.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"
#include "stage/tm_speed.h"

namespace {

using Handler = void (*)(int portType);

// One row of the command table: a word, matched whole by sameWord, and the handler that runs for
// it.
struct CommandEntry {
  // Written in upper case, digits and punctuation. sameWord upper-cases only the client's word, so
  // a table word holding a lower-case letter could never match.
  std::string_view word;
  // Receives the port the command came from. Its outcome reaches the client only through
  // g_Response, because COM_iDispatchCommand returns 0 for every handler it calls.
  Handler handler;
};

// The plain success answer. The unused port parameter lets it stand directly in the table as a
// Handler, while QUIT and WFS call it with 0.
void acknowledge(int) {
  // With deferred cleared, motionWaitFollows in COM_iPollAndParse finds no deferred reply. An
  // abort kept behind such a command is then acknowledged there rather than left for a motion
  // wait.
  g_Response.status = 0;
  g_Response.deferred = 0;
}

// The controller's vocabulary towards the imaging client: one entry per command word.
// Words whose handlers are not built yet are absent and answer "Unrecognized command".
const CommandEntry kCommands[] = {
    {"1", acknowledge},
    {"W", acknowledge},
    {"12", acknowledge},
    {"LF", acknowledge},
    {"123", acknowledge},
    {"RPC", acknowledge},
    {"1234", acknowledge},
    {"12345", acknowledge},
    {"123456", acknowledge},
    {"1234567", acknowledge},
    {"12345678", acknowledge},
    {"123456789", acknowledge},
    {"1234567890", acknowledge},
    {"12345678901", acknowledge},
    {"QUIT",
     [](int) {
       // The run state is cleared before the reply is set. The result is 0, not COM_NO_REPLY, so
       // COM_iPollAndParse still sends the reply through COM_iRespond.
       g_RunState = 0;
       acknowledge(0);
     }},
    {"EPC", [](int) { g_EyepieceDiagnostics = g_EyepieceDiagnostics ? 0 : 1; }},
    {"?", [](int port) { COM_iReportStatusChanges(0, port); }},
    {"IDLE", [](int) { UTL_vIdleCommand(); }},
    {"INIT", [](int port) { IN_iInitCommand(port); }},
    // The client asked to be let go: it is, however the listening socket closed.
    {"DISC", [](int) { (void)NET_iClose(1); }},
    {"RST", [](int port) { IN_iResetCommand(port); }},
    {"SYNC", [](int) { COM_vSyncCommand(); }},
    {"LOCAL", [](int) { IN_iSetControlMode(1); }},
    {"REMOTE", [](int) { IN_iSetControlMode(2); }},
    {"BLITE", [](int) { IN_iBacklightCommand(); }},
    {"RESYNC", [](int) { COM_vResyncCommand(); }},
    {"VERSION", [](int) { IN_iVersionCommand(1, 0); }},
    {"VERBOSE", [](int) { IN_iVerboseCommand(); }},
    {"SETMODDBG", [](int) { IN_iSetModuleDebugCommand(); }},
    {"BLANK", [](int) { UTL_iClearScreen(); }},
    {"GETINI", [](int port) { COM_vGetIniCommand(port); }},
    {"GETBACKUP", [](int port) { COM_vGetBackupCommand(port); }},
    {"TAVIMOR", [](int) { COM_vTavimorCommand(g_pCommand); }},
    {"AS1", [](int) { UTL_iSetSystemState(1); }},
    {"RS1", [](int) { UTL_iSetSystemState(2); }},
    {"REHOME", [](int) { IN_iRehomeCommand(); }},
    {"SYSTEST", [](int) { IN_iSystemTestCommand(); }},
    {"TESTSPEED", [](int) { NET_vTestSpeedCommand(); }},
    {"TTL", [](int) { MIC_vTtlCommand(); }},
    {"TTLOUT", [](int) { MIC_vTtlCommand(); }},
    {"TESTTL", [](int) { MIC_vTestTtl(); }},
    {"QVIO_CMD", [](int) { QVIO_vRawCommand(); }},
    {"SFIO_OPEN", [](int) { SFIO_vOpenCommand(); }},
    {"SFIO_CLOSE", [](int) { SFIO_vCloseCommand(); }},
    {"SFIO_INFO", [](int) { SFIO_vInfoCommand(); }},
    {"SFIO_CMD", [](int) { SFIO_vSendCommand(); }},
    {"SFIO_SET", [](int) { SFIO_vSetCommand(); }},
    {"SFIO_MEASURE", [](int) { SFIO_vMeasureCommand(); }},
    {"SFIO_MAINTAIN", [](int) { SFIO_vMaintainCommand(); }},
    {"SFIO_LUT_MOVE", [](int) { SFIO_vLutMoveCommand(); }},
    {"SFIO_LUT_FIND", [](int) { SFIO_vLutFindCommand(); }},
    {"SFIO_READSWEEP", [](int) { SFIO_vReadSweepCommand(); }},
    {"SFIO_ZSWEEP", [](int) { SFIO_vZSweepCommand(); }},
    {"SFIO_SAMPLE", [](int) { SFIO_vSampleCommand(); }},
    {"SFIO_FF_VAL", [](int) { SFIO_vFocusValueCommand(); }},
    {"SFIO_CAL_WHEEL", [](int) { SFIO_vCalibrateWheelCommand(); }},
    {"SFIO_SET_WINDOW_OFFSET", [](int) { SFIO_SetWindowOffset(); }},
    {"SFIO_SET_NORMALIZE", [](int) { SFIO_vSetNormalizeCommand(); }},
    {"SFIO_SET_MOVE_LIMIT", [](int) { SFIO_vSetMoveLimitCommand(); }},
    {"SFIO_WATCH", [](int) { SFIO_watch(); }},
    {"SFIO_WATCHADC", [](int) { SFIO_WatchADC(); }},
    {"SFIO_FINDFOCUS", [](int) { SFIO_FindFocus(); }},
    {"CAM_EXP", [](int) { CAM_iExposeCommand(1); }},
    {"CAM_EXP2", [](int) { CAM_iExposeCommand(2); }},
    {"CAM_READ", [](int) { CAM_iReadCommand(1); }},
    {"CAM_READ2", [](int) { CAM_iReadCommand(2); }},
    {"CAM_GETTEMP", [](int) { CAM_iGetTempCommand(4, 0.02); }},
    {"CAM_SETUP", [](int) { CAM_iSetup(); }},
    {"CAM_STATUS", [](int) { CAM_iGetStatusCommand(); }},
    {"CAM_GETNUM", [](int) { CAM_iGetNumCommand(); }},
    {"CAM_GETINFO", [](int) { CAM_iGetInfoCommand(); }},
    {"CAM_SETTEMP", [](int) { CAM_iSetTempCommand(); }},
    {"CAM_SETGAIN", [](int) { CAM_iSetGainCommand(); }},
    {"CAM_SET_HTM", [](int) { CAM_iSetHyperTriggerMode(); }},
    {"CAM_SET_FAN", [](int) { CAM_iSetFanCommand(); }},
    {"CAM_SETSPEED", [](int) { CAM_iSetSpeedCommand(); }},
    {"CAM_SET_BTCS", [](int) { CAM_iSetTransferChunkSizeCommand(); }},
    {"CAM_GETOFFSET", [](int) { CAM_iGetOffsetCommand(); }},
    {"CAM_SETREADMODE", [](int) { CAM_iSetReadModeCommand(); }},
    {"CAM_SET_OAIMODE", [](int) { CAM_iSetOAIModeCommand(); }},
    {"CAM_SETBINMETHOD", [](int) { CAM_iSetBinningMethod(); }},
    {"CAM_GET_FANSTATUS", [](int) { CAM_iGetFanStatusCommand(); }},
    {"CAM_SAVE_BADPIXLIST", [](int) { CAM_iSaveBadPixListCommand(); }},
    {"CAM_UPDATE_BADPIXLIST", [](int) { CAM_iUpdateBadPixListCommand(); }},
    {"CAM_SET_BADPIXCORMODE", [](int) { CAM_iSetBadPixCorModeCommand(); }},
    {"CAM_SET_POWERDOWNMODE", [](int) { CAM_iSetPowerDownModeCommand(); }},
    {"CAM_GET_POWERDOWNMODE", [](int) { CAM_iGetPowerDownModeCommand(); }},
    {"CAM_SETCONTRASTFACTORS", [](int) { CAM_iSetContrastFactorsCommand(); }},
    {"CAM_GET_BADPIXLISTINFO", [](int) { CAM_iGetBadPixListInfoCommand(); }},
    {"CAM_SET_NOISEFILTERMODE", [](int) { CAM_iSetNoiseFilterModeCommand(); }},
    {"CAM_GET_NOISEFILTERMODE", [](int) { CAM_iGetNoiseFilterModeCommand(); }},
    {"CAM_SCANGAUGE", [](int) { CAM_iScanGaugeCommand(); }},
    {"CAM_SCANROT", [](int) { CAM_iScanRotationCommand(); }},
    {"AUTOFOCUS", [](int) { CAM_iAutoFocusCommand(); }},
    {"GET_Z_STEP_TIME", [](int) { CAM_iGetZStepTimeCommand(); }},
    {"CAM_SCANOAI", [](int) { CAM_iScanOAICommand(1); }},
    {"CAM_SCANOAI2", [](int) { CAM_iScanOAICommand(2); }},
    {"CAM_SCANDSSI", [](int) { CAM_iScanDSSICommand(); }},
    {"CAM_SCANSAMR", [](int) { CAM_iScanSAMRCommand(); }},
    {"OAI_TEST_SCAN", [](int) { CAM_iOAITestScanCommand(); }},
    {"CAM_SCANZWT", [](int) { CAM_iScanZWTCommand(); }},
    {"CAM_SCANPK", [](int) { CAM_iScanPKCommand(); }},
    {"CAM_FASTPK", [](int) { CAM_vFastPKCommand(); }},
    {"CAM_MEASURE_BLEACH", [](int) { CAM_iMeasureBleachCommand(); }},
    {"GET_PK_EVENT", [](int) { PK_iGetEventCommand(); }},
    {"SET_PK_EVENT", [](int) { PK_iSetEventCommand(); }},
    {"SET_PK_POINT", [](int) { PK_iSetPointCommand(); }},
    {"FI_SET_MOTOR_POS", [](int) { FI_vMoveMotor(0); }},
    {"SET_FSTOP_APERTURE", [](int) { FI_vMoveMotor(1); }},
    {"SET_KC_POS", [](int) { FI_vMoveMotor(2); }},
    {"SET_CVF_POS", [](int) { FI_vMoveMotor(3); }},
    {"FI_MOTOR_INFO", [](int) { FI_vMotorInfo(0); }},
    {"GET_FSTOP_INFO", [](int) { FI_vMotorInfo(1); }},
    {"GET_KC_INFO", [](int) { FI_vMotorInfo(2); }},
    {"GET_CVF_INFO", [](int) { FI_vMotorInfo(3); }},
    {"FI_HOME_MOTOR", [](int) { FI_vHomeMotor(); }},
    {"FI_CAL_TIRF_Z", [](int) { FI_vCalibrateTirfZ(); }},
    {"SET_TIRF_DEPTH", [](int) { FI_vSetTirfDepth(); }},
    {"MOVE_TIRF_DEPTH_REL", [](int) { FI_vMoveTirfDepthRel(); }},
    {"SET_TIRF_STOP", [](int) { FI_vSetTirfStop(); }},
    {"GET_TIRF_INFO", [](int) { FI_vGetTirfInfo(); }},
    {"GET_VXAFI_INFO", [](int) { FI_vGetVxaFiInfo(); }},
    {"FI_SET_LBC_POS", [](int) { FI_vSetLbcPos(); }},
    {"FI_GET_LBC_POS", [](int) { FI_vGetLbcPos(); }},
    {"FI_TEST_LBC", [](int) { FI_vTestLbc(); }},
    {"FI_SET_WAVE_POS", [](int) { FI_vSetWavePos(); }},
    {"FI_GET_WAVE_INFO", [](int) { FI_vGetWaveInfo(); }},
    {"FI_SET_TIRF_Z_POS", [](int) { FI_vSetTirfZPos(); }},
    {"FI_GET_TIRF_Z_INFO", [](int) { FI_vGetTirfZInfo(); }},
    {"FI_SET_MOTOR_INFO", [](int) { FI_vSetMotorInfo(); }},
    {"SLT", [](int) { LifeTest(); }},
    {"CAM_FINDBIAS", [](int) { CAM_iFindBiasCommand(); }},
    {"CAM_SETBIAS", [](int) { CAM_iSetBiasCommand(); }},
    {"CAM_GETBIAS", [](int) { CAM_iGetBiasCommand(); }},
    {"CAM_STABILITY", [](int) { CAM_iMeasureBiasStabilityCommand(); }},
    {"CAM_MEASUREDC", [](int) { CAM_iMeasureDCCommand(); }},
    {"CAM_TEST_RESPONSE", [](int) { CAM_iTestResponseCommand(); }},
    {"CAM_TESTLOOP", [](int) { CAM_iTestLoopCommand(); }},
    {"PCIDIO_TEST", [](int) { PCIDIO_iTestCommand(); }},
    {"PCIDIO_TRIGGER", [](int) { PCIDIO_iTriggerCommand(); }},
    {"DUMPMOVE", [](int) { TM_iDumpMoveCommand(); }},
    // The mode is a flag of the controller's own: setting it cannot fail and answers success.
    {"<", [](int) { (void)TM_iSetSyncMode(0); }},  // always 0: a flag, no device call
    {">", [](int) { (void)TM_iSetSyncMode(1); }},  // always 0: a flag, no device call
    {"TAVI_COMM_TEST", [](int) { TM_iCommTestCommand(g_MotorTable.z); }},
    {"QVIO_DBG", [](int) { QVIO_vDebugCommand(); }},
    {"PD", [](int port) { PS_iPdCommand(port); }},
    {"PSTEST", [](int) { PS_iTestCommand(); }},
    {"PSMON", [](int) { g_PhotosensorMonitor = ~g_PhotosensorMonitor; }},
    {"SH", [](int) { SH_iShutterCommand(); }},
    {"OI", [](int) { SH_OpenCommand(0); }},
    {"OC", [](int) { SH_OpenCommand(1); }},
    {"CI", [](int) { SH_CloseCommand(0); }},
    {"CC", [](int) { SH_CloseCommand(1); }},
    // The shutter layer answers these itself: success only when every shutter followed.
    {"OSH", [](int) { (void)SH_OpenActive(1); }},
    {"CSH", [](int) { (void)SH_CloseActive(1); }},
    {"SHTEST", [](int) { SH_iCycleTestCommand(); }},
    {"SET_CONT_ILL", [](int) { SH_iSetContIllCommand(); }},
    {"GET_ILL_SHUTTERS", [](int) { SH_iGetShuttersCommand(0); }},
    {"GET_CAM_SHUTTERS", [](int) { SH_iGetShuttersCommand(1); }},
    {"SH_SET_INTENSITY", [](int) { SH_iSetIntensityCommand(); }},
    {"SHUTTER_SWITCH_TEST", [](int) { SH_iSwitchTestCommand(1); }},
    {"SSI", [](int) { LCLE_iSsiCommand(); }},
    {"LLE_PWR", [](int) { LCLE_iPowerCommand(); }},
    {"SSIDEMO", [](int) { LCLE_iDemoCommand(); }},
    {"LLE_TRIGGER", [](int) { LCLE_iTriggerCommand(); }},
    {"LLE_RSTCOMM", [](int) { LCLE_iResetCommCommand(); }},
    // The reply is the command's own either way: without an INI file the conversions stay as
    // they were.
    {"RELOAD_COORD_CAL", [](int) { (void)TM_iLoadCoordTransforms(); }},
    {"AX", [](int) { ST_iMoveXAbsoluteCommand(); }},
    {"AY", [](int) { ST_iMoveYAbsoluteCommand(); }},
    {"AZ", [](int) { ST_iMoveZAbsoluteCommand(); }},
    {"AXY", [](int) { ST_iMoveXYAbsoluteCommand(); }},
    {"AXYZ", [](int) { ST_iMoveXYZAbsoluteCommand(); }},
    {"RX", [](int) { ST_iMoveXRelativeCommand(); }},
    {"RY", [](int) { ST_iMoveYRelativeCommand(); }},
    {"RZ", [](int) { ST_iMoveZRelativeCommand(); }},
    {"RXY", [](int) { ST_iMoveXYRelativeCommand(); }},
    {"RXYZ", [](int) { ST_iMoveXYZRelativeCommand(); }},
    {"RXYZT", [](int) { ST_iMoveXYZTimedCommand(); }},
    {"STOP_STAGE", [](int) { ST_vStopStageCommand(); }},
    {"STG_LIFETEST", [](int) { ST_iLifeTestCommand(); }},
    {"C", [](int) { ST_vPositionCommand(); }},
    {"L", [](int) { ST_iLmcCommand(); }},
    {"LMC", [](int) { ST_vSetLmcModeCommand(); }},
    {"RP", [](int) { ST_vReadPositionCommand(); }},
    {"RL", [](int) { ST_vReadLimitsCommand(g_StageMotorList, g_StageMotorCount); }},
    {"RLX", [](int) { ST_vReadLimitsCommand(g_MotorTable.xArray, g_XMotorCount); }},
    {"RLY", [](int) { ST_vReadLimitsCommand(g_MotorTable.yArray, g_YMotorCount); }},
    {"RLZ", [](int) { ST_vReadLimitsCommand(g_MotorTable.zArray, g_ZMotorCount); }},
    {"WLL", [](int) { ST_vSetSoftMinimumCommand(); }},
    {"WLR", [](int) { ST_vSetSoftMaximumCommand(); }},
    {"WAL", [](int) { ST_vSetControllerMinimumCommand(); }},
    {"WAR", [](int) { ST_vSetControllerMaximumCommand(); }},
    {"MAXX", [](int) { ST_vSetMaximumCommand(g_MotorTable.xArray, g_XMotorCount); }},
    {"MAXY", [](int) { ST_vSetMaximumCommand(g_MotorTable.yArray, g_YMotorCount); }},
    {"MAXZ", [](int) { ST_vSetMaximumCommand(g_MotorTable.zArray, g_ZMotorCount); }},
    {"MINX", [](int) { ST_vSetMinimumCommand(g_MotorTable.xArray, g_XMotorCount); }},
    {"MINY", [](int) { ST_vSetMinimumCommand(g_MotorTable.yArray, g_YMotorCount); }},
    {"MINZ", [](int) { ST_vSetMinimumCommand(g_MotorTable.zArray, g_ZMotorCount); }},
    {"GET_LIM", [](int) { ST_vGetLimitsCommand(); }},
    {"GETXYZLMC", [](int) { ST_vGetXyzLmcCommand(); }},
    {"SET_ACCELERATION", [](int) { IN_iSetAccelerationCommand(); }},
    {"SET_VELOCITY", [](int) { IN_iSetVelocityCommand(); }},
    {"SET_BASEVEL", [](int) { IN_iSetBaseVelocityCommand(); }},
    {"ADJUST_MOTOR_SPEED", [](int) { TM_vAdjustMotorSpeed(); }},
    {"LAMP", [](int) { LAMP_iLampCommand(); }},
    {"GET_LAMPS", [](int) { LAMP_iGetLampsCommand(); }},
    {"LAMP_CHECK", [](int) { LAMP_iCheckCommand(); }},
    {"LAMP_GETAGE", [](int) { LAMP_iGetAgeCommand(); }},
    {"LAMP_SETAGE", [](int) { LAMP_iSetAgeCommand(); }},
    {"LAMP_STATUS", [](int) { LAMP_iStatusCommand(); }},
    {"LAMP_REINIT", [](int) { LAMP_iReinitCommand(); }},
    {"LAMP_NEWBULB", [](int) { LAMP_iNewBulbCommand(); }},
    {"LAMP_WARMUPTIME", [](int) { LAMP_iWarmUpTimeCommand(); }},
    {"GET_MT", [](int) { MT_iGetInfoCommand(); }},
    {"MT_SET_POS", [](int) { MT_iSetPosCommand(); }},
    {"MT_GET_POS", [](int) { MT_iGetPosCommand(); }},
    {"MIRROR", [](int) { OLY_iMirrorCommand(); }},
    {"GET_LASER", [](int) { LASER_iGetLaserInfoCommand(0); }},
    {"GET_LASER_INFO", [](int) { LASER_iGetLaserInfoCommand(1); }},
    {"GET_LASER_NAME", [](int) { LASER_iGetLaserNameCommand(); }},
    {"GET_LASER_OPTICS_INFO", [](int) { LASER_iGetOpticsInfoCommand(); }},
    {"GET_LASER_STATUS", [](int) { LASER_iGetLaserStatusCommand(); }},
    {"GET_ACTIVE_LASER", [](int) { LASER_iGetActiveLaserCommand(); }},
    {"SET_ACTIVE_LASER", [](int) { LASER_iSetActiveLaserCommand(); }},
    {"SET_LASER_POWER", [](int) { LASER_iSetLaserPowerCommand(); }},
    {"LASERSHUT", [](int) { LASER_iLaserShutCommand(); }},
    {"OLS", [](int) { LASER_iOpenLaserShutterCommand(); }},
    {"LASER_CONNECT", [](int) { LASER_iConnectCommand(); }},
    {"QT", [](int) { LASER_iPassThroughCommand(); }},
    {"LDBG", [](int) { LASER_iDebugCommand(); }},
    {"F", [](int) { FLT_vReportPositions(); }},
    {"EX", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.ex, nullptr, nullptr, nullptr, 1); }},
    {"EM", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.em, nullptr, nullptr, nullptr, 1); }},
    {"ND", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.nd, nullptr, nullptr, nullptr, 1); }},
    {"EP", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.ep, nullptr, nullptr, nullptr, 1); }},
    {"EXEM", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.ex, g_MotorTable.em, nullptr, nullptr, 2); }},
    {"NDEX", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.nd, g_MotorTable.ex, nullptr, nullptr, 2); }},
    {"FILT", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.ex, g_MotorTable.em, g_MotorTable.nd, nullptr, 3); }},
    {"EXEMND", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.ex, g_MotorTable.em, g_MotorTable.nd, nullptr, 3); }},
    {"NDEXEM", [](int) { FLT_iMoveFiltersCommand(g_MotorTable.nd, g_MotorTable.ex, g_MotorTable.em, nullptr, 3); }},
    {"GET_EX", [](int) { COM_iReportFilterList(g_MotorTable.ex, 2); }},
    {"GET_EM", [](int) { COM_iReportFilterList(g_MotorTable.em, 2); }},
    {"GET_EP", [](int) { COM_iReportFilterList(g_MotorTable.ep, 2); }},
    {"GET_ND", [](int) { COM_iReportFilterList(g_MotorTable.nd, 1); }},
    {"GET_LENS", [](int) { COM_iReportFilterList(g_MotorTable.lens, 1); }},
    {"REX", [](int) { FLT_vMoveRelative(g_MotorTable.ex); }},
    {"REM", [](int) { FLT_vMoveRelative(g_MotorTable.em); }},
    {"RND", [](int) { FLT_vMoveRelative(g_MotorTable.nd); }},
    {"ROT", [](int) { FLT_vRotationSpeed(); }},
    {"TRAVEL", [](int) { FLT_vTravel(); }},
    {"FILTSPDTST", [](int) { FLT_vSpeedTest(); }},
    {"SET_FILTER", [](int) { FLT_vSetFilterCommand(); }},
    {"GET_FILT_SET_INFO", [](int) { FLT_vGetFilterSetInfo(); }},
    {"GET_ACTV_FILT_SET", [](int) { FLT_vGetActiveFilterSets(); }},
    {"SET_ACTV_FILT_SET", [](int) { FLT_vSetActiveFilterSets(); }},
    {"LENS", [](int) { LENS_iLensCommand(); }},
    {"MP", [](int) { PT_iMarkPoint(1); }},
    {"CP", [](int) { PT_iChangePoint(1); }},
    {"XP", [](int) { PT_iDeleteSinglePoint(1); }},
    {"DP", [](int) { PT_iDeletePoints(1, 0); }},
    {"NP", [](int) { PT_iGetNumPoints(); }},
    {"GP", [](int) { PT_iGetPoint(0); }},
    {"GP2", [](int) { PT_iGetPoint(1); }},
    // The point, trail and joystick handlers answer through the reply; their result repeats it.
    {"VP", [](int) { (void)PT_iVisitPoint(1); }},
    {"VISIT", [](int) { (void)PT_iVisitPoint(1); }},
    {"SP", [](int) { (void)PT_iSavePoints(g_pCommand->args[0]); }},
    {"LP", [](int) { (void)PT_iLoadPoints(1, g_pCommand->args[0]); }},
    {"CLRTRAIL", [](int) { PT_iClearTrail(1); }},
    {"FOR", [](int) { (void)PT_iRetrackTrail(1, 1); }},
    {"BAK", [](int) { (void)PT_iRetrackTrail(-1, 1); }},
    {"JOYCAL", [](int) { (void)JYS_iCalibrate(g_Joystick.type); }},
    {"JOYMON", [](int) { g_Joystick.monitor = g_Joystick.monitor ? 0 : 1; }},
    {"WFS",
     [](int) {
       // The wait covers every stage motor in g_StageMotorList, and the handler returns only once
       // TM_iWaitForMotors does.
       KP_vStopJog();
       // A wait that ended early has made the reply its error already; one that ended in a
       // shut-down answers nothing more.
       if (TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, g_EncoderCheck, 0, 0) != 0 && !COM_iInterrupted())
         return;
       // Reached when the wait returns 0, or when it returns nonzero while COM_iInterrupted
       // reports true. Only a nonzero wait without an interruption leaves g_Response as the wait
       // left it.
       acknowledge(0);
     }},
};

// Folds only ASCII a to z. Every other byte, digits, '_' and bytes above 127 included, passes
// through unchanged and must then equal the table byte exactly.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when the client's word of len bytes is exactly the table word, with case ignored for words
// of two or more characters. The word need not be NUL-terminated at len: COM_iLeadingAborts passes
// a pointer into the received text with the length of the word alone.
bool sameWord(std::string_view tableWord, const char* word, size_t len) {
  // The length test comes first, so a prefix never matches. "CAM" of length 3 fails against
  // "CAM_EXP" of size 7 before any byte is compared.
  if (tableWord.size() != len) return false;
  // Single-character words compare exactly, without case folding. "C;" reaches the "C" handler,
  // while "c;" matches no entry and is answered as unrecognised.
  if (len == 1) return tableWord[0] == word[0];
  // Each client byte is upper-cased before the comparison. For "cam_exp", length 7, the bytes
  // become "CAM_EXP" and the word matches, while "cam_exp2" has length 8 and matches only
  // "CAM_EXP2".
  for (size_t i = 0; i < len; ++i)
    if (upper(word[i]) != tableWord[i]) return false;
  return true;
}

// A linear scan in table order that returns the first matching row, or nullptr when none matches.
// An entry added with a word already present would never be reached.
const CommandEntry* findCommand(const char* word, size_t len) {
  for (const CommandEntry& e : kCommands)
    if (sameWord(e.word, word, len)) return &e;
  return nullptr;
}

// "\nUnrecognized command: %s", then ",%s" per argument and a line feed, kept short enough
// for the error frame ("!", the text, the closing backslash) to stay within a reply.
void setUnrecognized(const CommandRecord* r) {
  // Room for the error frame: "!" in front of the text and a closing backslash after it take two
  // of the three bytes held back.
  constexpr size_t kMax = COM_REPLY_LEN - 3;
  char* text = g_Response.text;
  size_t len = 0;
  // Copies a piece only whole; a piece that would not fit is dropped entirely. No NUL is written
  // here, since the end of setUnrecognized terminates the text.
  auto append = [&](const char* piece) {
    size_t n = strlen(piece);
    // The limit is kMax - 1 so that the closing line feed still fits. The text before it is at
    // most kMax - 1 bytes, and with the line feed at most kMax, with the NUL at index kMax.
    if (len + n > kMax - 1) return false;  // one byte stays for the final line feed
    memcpy(text + len, piece, n);
    len += n;
    return true;
  };
  // The return values of these two appends are not checked. If the word does not fit, the text
  // goes on without it, and the argument loop still tries its pieces.
  append("\nUnrecognized command: ");
  append(r->word);
  // Arguments are added in order until the first one that does not fit, and none after it are
  // tried. A command with word "FOO" and arguments "1" and "2" gives the 23-byte header plus
  // "FOO", ",1", ",2" and a line feed: 31 bytes.
  for (int i = 0; i < r->argCount; ++i) {
    // Sized for a comma, an argument of at most COM_ARG_LEN - 1 characters and its NUL. The parser
    // keeps every argument slot terminated within COM_ARG_LEN bytes, and the memcpy copies that
    // NUL so that strlen in append can measure the piece.
    char piece[COM_ARG_LEN + 1];
    piece[0] = ',';
    memcpy(piece + 1, r->args[i], strlen(r->args[i]) + 1);
    if (!append(piece)) break;
  }
  text[len++] = '\n';
  text[len] = '\0';
}

}  // namespace

// False for a null word, otherwise whether the table holds the word of exactly length bytes under
// sameWord's rules. COM_iLeadingAborts asks it with the length before the separator, so for
// "CSH,17;" it asks for "CSH" with length 3.
bool COM_bIsCommandWord(const char* word, size_t length) { return word && findCommand(word, length) != nullptr; }

// Runs the handler for the record's word and returns 0, or returns 1 for an unrecognised or
// overflowing command after writing its error text. COM_NO_REPLY, returned for "ADJ", makes
// COM_iPollAndParse return before COM_iRespond, so no reply is sent.
int COM_iDispatchCommand(CommandRecord* record, int portType) {
  // Bounded at COM_WORD_LEN - 1 bytes, the most COM_iParseCommand stores before its NUL, so the
  // length never runs past the word buffer.
  size_t len = strnlen(record->word, COM_WORD_LEN - 1);
  // An overflow skips the lookup altogether. Even a word that appears in the table is then
  // answered as unrecognised; after an argument overflow the parser has emptied the arguments, so
  // only the word is shown.
  if (!record->overflow) {
    // An empty word, as in a line that is just ";", runs no handler and returns 0.
    // COM_iPollAndParse then sends the response just as COM_vResetResponse left it.
    if (len == 0) return 0;
    if (const CommandEntry* e = findCommand(record->word, len)) {
      e->handler(portType);
      return 0;
    }
  }
  // Reached for an overflow or for a word that is not in the table. The error text is written even
  // for "ADJ", although that reply is then not sent.
  setUnrecognized(record);
  // "ADJ" is matched in any case because its length is 3, and it is not a table word, so it always
  // reaches this line. Without overflow it returns COM_NO_REPLY, which also keeps
  // motionWaitFollows from being passed to COM_vTakeLateAbort.
  if (!record->overflow && sameWord("ADJ", record->word, len)) return COM_NO_REPLY;
  // Every other unrecognised or overflowing command returns 1, and COM_iPollAndParse then sends
  // the error text set above.
  return 1;
}
