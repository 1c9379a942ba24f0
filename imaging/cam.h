#pragma once
#include <cstddef>
#include <cstdint>

struct QVCamInfo;

// The camera module: camera start-up and shut-down, the per-camera acquisition settings,
// the bias and dark-current tables, exposure and image streaming, and the camera commands.
// Cameras are numbered 1..CAM_MAX_CAMERAS (element n-1 of every per-camera array).

constexpr int CAM_MAX_CAMERAS = 4;
// Dimensions of the bias table (binning levels, gain numbers, speed numbers, all 1-based).
constexpr int CAM_BIAS_LEVELS = 16;
constexpr int CAM_BIAS_GAINS = 8;
constexpr int CAM_BIAS_SPEEDS = 8;

// 0 or 1, from [Microscope Configuration] "Camera Control Model"; the start value of
// g_UsePciDioTriggers.
extern int g_CameraControlModel;

// Acquisition settings of one camera.
struct CamSetup {
  int imageCols, imageRows;    // what the camera delivers (after hardware binning)
  int binnedCols, binnedRows;  // what the client receives
  int binX, binY;              // hardware binning
  int swFactorX, swFactorY;    // software binning
  int pixelCode;               // sent in the image header; 1 clips sums at 32767
  double exposure;             // seconds
  int swBinMethod;             // 0 sum, 1 mean, 2 twice the mean
  int bufferSizeMb;
  int offset;          // pedestal added back after bias and dark subtraction
  double temperature;  // cooling set point; 25 or above leaves the cooling alone
  int clearCycles;
  double contrastFactorFL, contrastFactorTX;
  int skipCols, skipRows;
  int binningMethod;  // 1 software, 0 hardware
  int roiLocation;
  int readoutTransform;
};
extern CamSetup g_CamSetup[CAM_MAX_CAMERAS];

extern int g_CamCount;
extern QVCamInfo* g_CamInfoPtrs[CAM_MAX_CAMERAS];
// The "Camera Type" of each camera; 0 when it is not available.
extern int g_CamAvailable[CAM_MAX_CAMERAS];
// Shared by all cameras, large enough for the largest sensor; g_CamImageBufferPixels
// pixels (0 while there is none).
extern uint16_t* g_CamImageBuffer;
extern size_t g_CamImageBufferPixels;
extern void* g_CamDriverBuffer;
extern int g_UsePciDioTriggers;
extern int g_PciDioTriggersConfigured;
// 1 single exposures, 2 triggered grab sequence, 3 event-sequencer triggered.
extern int g_CamAcqMode;
extern int g_ImageByteSwap;
extern int g_CamCoolingOff;
// Bytes per image chunk on the network ("CAM_SET_BTCS").
extern int g_ImageChunkSize;
// Start of the last exposure, in UTL_dGetSeconds seconds.
extern double g_ExposureStartTime;

// Counts; [camera-1][level-1][gain-1][speed-1].
extern float g_CamBiasTable[CAM_MAX_CAMERAS][CAM_BIAS_LEVELS][CAM_BIAS_GAINS][CAM_BIAS_SPEEDS];
// Counts per second per binned pixel; [camera-1][level-1].
extern float g_CamDcRateTable[CAM_MAX_CAMERAS][CAM_BIAS_LEVELS];

// The 128 bytes sent before the pixels of every image; zeroed by the caller.
struct ImageControlBlock {
  unsigned char bytes[128];
};

// Start-up, chores and shut-down.
[[nodiscard]] int CAM_iOpen(int* unused);
[[nodiscard]] int CAM_iClose();
[[nodiscard]] int CAM_iCheckTemperature();
[[nodiscard]] int CAM_iRestartCooling();
[[nodiscard]] int CAM_iShutdownCooling();
// Minimum Z step time for step (um) in *time: measures the table of 20 step sizes first when it
// was never measured or remeasure is set (count steps per size, 4 below 1). 0, or 1 when the
// measurement failed (*time is then 0.001).
[[nodiscard]] int CAM_iFitMinStepTimes(int camera, int remeasure, double step, int count, double* time);
// Seconds per Z step of |step| over count steps sent back to back: 0, or 1 (time left as
// it was) for a camera outside 1..g_CamCount, a step of 0 or a count outside 1..500, and 1
// when the controller refused the move up (time left as it was) or the move back.
[[nodiscard]] int CAM_iMeasureZStepTime(int camera, double step, int count, double* time);

// Configures the camera as its settings say (size, skips, binning, window, exposure): the
// way back after a command or a measurement configured it otherwise. The driver's result.
[[nodiscard]] int CAM_iConfigureFromSetup(int camera);
// The driver's exposure back to the one the camera's settings hold, at the end of a command
// that changed it; a camera that does not take it is logged and posted (604).
void CAM_vSetExposureFromSetup(int camera);
// Clear and readout modes around triggered acquisitions: action 0 reset, 1 save, 2 set for
// an acquisition kind, 3 restore the saved clear mode.
[[nodiscard]] int iCamReadoutControl(int camera, int action, int kind);
// One throw-away exposure and readout before a triggered sequence; 1 when a step failed.
[[nodiscard]] int CAM_iPrimeExposure(int camera, double seconds, int moveZ);
// Keypad and joystick requests, reported to the client by the status report.
int CAM_iRequestAcquisition();
int CAM_iRequestSeries();
int CAM_iRequestImageSave();

// Bias at the camera's current gain and speed; 0 outside the table.
float CAM_fGetBiasLevel(int camera, int binning);
// 0, or 1 (nothing stored) outside the table.
[[nodiscard]] int CAM_iSetBiasLevel(int camera, int binning, float value);
// The camera's bit depth and largest value: 0, or 1 (nothing stored) for a bad number.
[[nodiscard]] int CAM_iGetBitDepth(int camera, int* bits, double* maxValue);

// Waits until the camera reports its image complete, at most the exposure plus 5 s; 1 on
// time-out. sleep: 1 ms between polls, else a shorter pause.
[[nodiscard]] int CAM_iWaitForExposure(int camera, double seconds, int sleep);
// Reads the camera's image into image, corrects bias, offset and dark signal, bins in
// software when asked and queues "1", the block and the pixel rows to the client (mode 2
// adds "2", queued with lastFlag as its completion flag). The block and image must stay
// untouched until the network has sent them. Sets the reply status 0 when every byte was
// queued and the camera delivered its image; an image whose set-up does not match what the
// camera delivers, or that would not fit image (g_CamImageBufferPixels for the shared
// buffer, else the set-up's imageCols x imageRows), goes out as a header of 0 x 0 pixels
// with an error reply. Returns 0.
[[nodiscard]] int CAM_iSendImage(int camera, ImageControlBlock* block, uint16_t* image, int mode, int lastFlag,
                   double lightReading);

// Command handlers.
void CAM_iSetup();
void CAM_iExposeCommand(int variant);
void CAM_iReadCommand(int variant);
// Forgets which cameras' last exposure failed, as after a fresh start (their next read
// answers success with whatever pixels they hold).
void CAM_vForgetFailedExposures();
void CAM_iGetNumCommand();
void CAM_iGetStatusCommand();
void CAM_iGetInfoCommand();
void CAM_iGetTempCommand(int reads, double interval);
void CAM_iGetOffsetCommand();
void CAM_iGetFanStatusCommand();
void CAM_iGetNoiseFilterModeCommand();
void CAM_iGetPowerDownModeCommand();
void CAM_iGetBadPixListInfoCommand();
void CAM_iSetTempCommand();
void CAM_iSetGainCommand();
void CAM_iSetSpeedCommand();
void CAM_iSetReadModeCommand();
void CAM_iSetBinningMethod();
void CAM_iSetHyperTriggerMode();
void CAM_iSetFanCommand();
void CAM_iSetNoiseFilterModeCommand();
void CAM_iSetPowerDownModeCommand();
void CAM_iSetBadPixCorModeCommand();
void CAM_iSaveBadPixListCommand();
void CAM_iUpdateBadPixListCommand();
void CAM_iSetContrastFactorsCommand();
void CAM_iSetOAIModeCommand();
void CAM_iSetTransferChunkSizeCommand();

// Autofocus: "AUTOFOCUS" (0, or 1 after a refusal or a camera failure); the passes of one focus
// method (the best Z and whether the last pass found a plane; 1, with nothing found, when a
// pass's camera failed, which ends the passes); one Z sweep (0 when it ran to its end, 1 after a
// camera failure).
int CAM_iAutoFocusCommand();
[[nodiscard]] int CAM_iAutoFocus(int camera, int focusMethod, int calcMethod, double dof, double maxRange, int currentBinX,
                   int currentBinY, int afBinX, int afBinY, double startZ, double* bestZ, int* found);
[[nodiscard]] int CAM_iFindBestFocus(int camera, int calcMethod, int exposureTest, double startZ, double* bestZ, double backoff,
                       double step, double range, int binX, int binY, int* found);
// "GET_Z_STEP_TIME".
int CAM_iGetZStepTimeCommand();
// "CAM_SCANOAI" (format 1) and "CAM_SCANOAI2" (format 2): 0 after a completed or aborted scan,
// 1 after a refusal or failure. "OAI_TEST_SCAN": thirty Z sweeps without a camera.
int CAM_iScanOAICommand(int format);
int CAM_iScanOAI(int format);
void CAM_iOAITestScanCommand();
// "CAM_SCANDSSI" and "CAM_SCANSAMR", the photo-activation scans: 0 after a run (also one that
// failed or was aborted part way, for SAMR), -1 after a refusal or a failure.
int CAM_iScanDSSICommand();
int CAM_iScanSAMRCommand();

// Calibrations: 0, or 1 after a refusal or a failure (logged). The bias is stored at the
// camera's current gain and speed; save writes the camera's INI key as well.
[[nodiscard]] int CAM_iFindBias(int camera, int levels, int save);
[[nodiscard]] int CAM_iSetBias(int camera, int level, int save);
[[nodiscard]] int CAM_iMeasureBiasStability(int camera, double duration, double delay);
[[nodiscard]] int CAM_iMeasureDC(int camera, int levels, int save);

void CAM_iFindBiasCommand();
void CAM_iSetBiasCommand();
void CAM_iGetBiasCommand();
void CAM_iMeasureBiasStabilityCommand();
void CAM_iMeasureDCCommand();
// Service tests of a camera and of the DIO trigger card; "SLT" ends the controller.
void CAM_iTestResponseCommand();
void CAM_iTestLoopCommand();
void LifeTest();
void PCIDIO_iTestCommand();
void PCIDIO_iTriggerCommand();
