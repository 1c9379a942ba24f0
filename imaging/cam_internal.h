#pragma once
// Shared by the files of the camera module and its tests; not for other modules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/op_status.h"
#include "imaging/cam.h"

struct MotorRecord;

namespace camdetail {

// Light value and multiplier of the image header (reading = value x multiplier).
struct Light {
  int32_t value;
  uint16_t multiplier;
};
Light lightFromReading(double reading);

// Rows per chunk for images of cols pixels of bytesPerPixel: whole rows that fit the
// chunk size, at least one (a row longer than a chunk goes alone).
int rowsPerChunk(int chunkSize, int bytesPerPixel, int cols);

// Fills the header fields; big-endian when swap is set, else little-endian.
void fillControlBlock(ImageControlBlock* block, int cols, int rows, Light light, int rowsPerChunk, int pixelCode,
                      double exposureStart, bool swap);

// Exchanges the two bytes of each of count pixels.
void swapPixels(uint16_t* pixels, size_t count);

// The bias, dark and offset correction of one image, with the software binning, worked
// out once from the camera's settings and then applied band by band.
struct Correction {
  enum Kind {
    kNone,            // the pixels stay as read
    kSubtract,        // each pixel minus d, modulo 65536
    kDouble,          // each pixel doubled
    kSubtractDouble,  // each pixel (pixel - d) x 2
    kBinSum,          // one output per block: base + block sum, at most limit
    kBinMean,         // trunc((base + sum) / n + 0.5)
    kBinTwiceMean,    // trunc((base + sum) x 2 / n + 0.5)
  };
  Kind kind = kNone;
  bool invalidMethod = false;  // unknown software binning method (logged by the caller)
  uint16_t d = 0;
  int32_t base = 0;
  int32_t limit = 65535;
  int fx = 1, fy = 1;
  float n = 1;
  int imageCols = 0, imageRows = 0;
  int perBand = 0, bands = 0;  // whole blocks across and down the delivered image
  size_t inputPixels = 0;      // what the per-pixel kinds work on
};
// bias: of the camera's hardware binning; dark1 and darkBinned: dark rates of binning level
// 1 and of the hardware binning.
Correction makeCorrection(const CamSetup& setup, float bias, float dark1, float darkBinned);
// Corrects the output pixels [first, last) in place. Outputs are written in order from the
// start of the image and never overtake the blocks still to be read, so successive bands
// may follow each other.
void correctPixels(const Correction& c, uint16_t* image, size_t first, size_t last);
// Per-pixel kinds: whether pixels beyond the ones sent are corrected too.
inline bool perPixel(const Correction& c) {
  return c.kind == Correction::kSubtract || c.kind == Correction::kDouble || c.kind == Correction::kSubtractDouble;
}

// The image of a scan: the scan's word begins the failure texts; text receives the failure.
struct ScanImageFailure {
  const char* word;
  char text[192];
};
// CAM_iSendImage; fromCamera lets pixels that need no change go out straight from where
// the camera left them (QVCamDeliveredImage) instead of being read into image: only for a
// caller whose reply follows the last chunk, so that no exposure can overwrite them first.
// With scan given, an image the camera could not deliver is not streamed at all ("1" goes
// out only after the read): 1 with scan->text set (posted with 604, for the caller to log); else 0.
[[nodiscard]] int sendImage(int camera, ImageControlBlock* block, uint16_t* image, int mode, int lastFlag, double lightReading,
              bool fromCamera, ScanImageFailure* scan = nullptr);

// Reads the numbers of a bias or dark-rate list (blanks, tabs and commas between them)
// into out, stopping at the first one that does not read, after max values or at the end;
// the count read.
int parseLevelList(const char* text, float* out, int max);

// Loads the camera's bias levels (speed by speed, gain by gain within a speed) and dark
// rates from its section of the INI file at path; missing keys leave zeros.
void loadBiasTables(int camera, const char* path, const QVCamInfo& info);
// Raises every bias entry of the camera's gains and speeds that is below the offset.
void floorBias(int camera, const QVCamInfo& info, int offset);

// The settings a camera starts from before its section is read.
CamSetup defaultSetup(int pixelCode);

// The INI section of a camera: "Camera" for camera 1, else "Camera n".
void sectionName(int camera, char* out, size_t size);

// The standard checks of the camera commands: argument count, camera number, range and
// availability, each with its text as the error reply; the texts of bits in logMask also
// go to the error log. True with *camera set when all pass.
enum : unsigned {
  kLogSyntax = 1,
  kLogNumber = 2,
  kLogRange = 4,
  kLogAvailable = 8,
  kLogAll = 15,
};
struct CameraCheck {
  const char* word;     // the command word of the texts
  const char* syntax;   // the usage text
  int minArgs;          // the argument count demanded
  bool exact;           // exactly minArgs, else at least
  unsigned logMask;
  bool range = true;
  bool available = true;
  const char* numberText = nullptr;  // in place of the standard camera-number text
  bool namedUnavailable = false;     // "<word>: camera n not available." in place of "No available cameras."
};
bool checkCamera(const CameraCheck& check, int* camera);

// ---- The stage calibrations (gauge slide and rotation): imaging/cam_stage_calib.cpp ----
// Between the steps of a calibration scan: KP_F1 when F1 was pressed, KP_ESC to cancel (ESC,
// a pending close request, the client's "X" or "C", which is acknowledged, or a client that
// has gone), else 0. Waiting keys are read first and only here (the client check leaves the
// console alone), so neither key is lost or taken for the client's abort; other keys are read
// and ignored.
int scanControl();
// The checks of the stage calibrations after the camera number: the camera's availability
// ("Requested camera (%d) is unavailable.", replied and logged), then the lens changer's pixel
// size (logged when missing). True with the pixel size when the camera can be calibrated.
bool stageCalibrationCamera(int camera, double* pixelSize);
// Moves the stage's X and Y motors to x and y and waits for them; false when a move was
// refused.
[[nodiscard]] bool moveStageXY(double x, double y);
// Sends the X, Y and Z motors back to where a calibration found them, without waiting.
// Starts the moves back to x, y, z: false when the controller refused one.
[[nodiscard]] bool returnStage(double x, double y, double z);
// The position of a stage motor record (0 without one).
double motorPosition(const MotorRecord* r);
// One image of a calibration scan: an exposure read into g_CamImageBuffer with the camera's
// readout transform; false when the camera failed.
[[nodiscard]] bool takeImage(int camera);

// Error reply with text; logged when log is set.
void refuse(const char* text, bool log);
void succeed();

}  // namespace camdetail

// ---- Calibrations and tests ---------------------------------------------------------------
namespace camdetail {

// Figures of a dark image taken as one row p[0..n-1]: only p[1]..p[n-2] take part, and of
// those only pixels less than 50 counts above both neighbours (hot pixels are left out).
struct DarkStats {
  double mean = 0;
  double sd = 0;          // sample standard deviation
  double meanAbsDev = 0;  // mean absolute deviation from the mean
  int excluded = 0;       // hot pixels left out
  int largest = 0;        // largest of p[1]..p[n-2], hot pixels included
};
DarkStats darkImageStats(const uint16_t* pixels, size_t count);
// The vector width of the statistics: at most lanes (16, 8, or 0 for none) when lanes is not
// negative; the width in use. The processor's widest is the default.
int darkStatsLanes(int lanes = -1);

// Side of the square window the bias is measured on: about a quarter of the sensor.
int biasSquareSize(int usableCols, int usableRows);

// The exposures of the response test from its optional arguments (nullptr: not given) and
// the camera's exposure range.
struct ResponseSeries {
  double shortest = 0, longest = 0, step = 0;
  double count = 0;  // exposures; in double, so that a tiny step cannot overflow it
};
ResponseSeries responseSeries(float e1, float e2, const double* shortest, const double* longest, const double* step);
// Largest number of exposures the response test takes.
constexpr double kMaxResponseExposures = 1000;

// The largest magnitude of a cooling set point, in degrees Celsius: a client's or an INI
// file's beyond it is no temperature (and beyond what the camera's float holds, undefined).
constexpr double kLargestSetPoint = 1000;

// The ten dark exposures of the dark-current measurement: emin to 8 s in equal steps.
constexpr int kDcImages = 10;
void dcExposureSeries(float emin, float out[kDcImages]);

// " %f" per value: the lists of the replies and of the INI keys.
void valueList(const float* values, int count, char* out, size_t size);
// " %f" per bias entry of binning levels 1..levels (at most the table's) at the camera's
// current gain and speed.
void biasList(int camera, int levels, char* out, size_t size);

// Writes one key of the camera's section, adding key and section when missing: 0, or the
// INI module's status (1 when the INI file cannot be found).
[[nodiscard]] int writeCameraKey(int camera, const char* key, const char* value);

// Opens <root>/log/<name> for appending and writes the run's heading (a rule, the date and
// an empty line); null, after the error logText when given, when it cannot be opened. A file
// above limitBytes (0: no limit) is first copied to <name>.prev.
FILE* openRecord(const char* name, const char* logText, uintmax_t limitBytes);

// Why the last calibration failed: logged as an error and kept, so that the handler answers
// with it. Cleared at the start of every measurement.
void calibrationFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* lastCalibrationFailure();
void clearCalibrationFailure();

// The camera's record, or null (with the failure text) when it has none.
const QVCamInfo* calibrationCamera(int camera);
float shortestExposure(int camera);
// Configures an image of the camera with the skips and window of its settings; false (with
// the failure text) when the camera refuses it.
[[nodiscard]] bool configureImage(int camera, int cols, int rows, int binning, float exposure);
// Takes one dark image and reads it into image, uncorrected; false (with the failure text)
// when either step failed. pause: seconds between the exposure and the read.
[[nodiscard]] bool takeDarkImage(int camera, float exposure, uint16_t* image, double pause = 0);
// Between the images of a measurement that may run for minutes: true, with the failure
// "<word>: ended by a close request.", "<word>: ended, the client has left." or "<word>:
// aborted." (the client's or the console's abort, acknowledged), when the measurement must end.
bool calibrationStopped(const char* word);
// Pixels enough for the usable sensor and for an unbinned image of cols x rows (skips that
// are negative make it larger than the sensor).
size_t sensorPixels(const QVCamInfo& info, int cols, int rows);
// A pixel buffer, or null (with failText as the failure) when there is no memory for it.
std::unique_ptr<uint16_t[]> allocatePixels(size_t count, const char* failText);

// A camera that could not be configured back from its settings on the way out of a command:
// logged and posted (604), so that the client knows its next images may not be as set up.
void configureBackFailed(int camera);

// Configures the camera back from its settings when it goes out of scope: every exit of a
// measurement after its first configuration leaves the camera as the client set it up.
class RestoreConfiguration {
 public:
  explicit RestoreConfiguration(int camera) : camera_(camera) {}
  ~RestoreConfiguration() {
    if (CAM_iConfigureFromSetup(camera_) != 0) configureBackFailed(camera_);
  }
  RestoreConfiguration(const RestoreConfiguration&) = delete;
  RestoreConfiguration& operator=(const RestoreConfiguration&) = delete;

 private:
  int camera_;
};

}  // namespace camdetail

// ---- Autofocus and the timed Z steps --------------------------------------------------------
namespace camdetail {

// The Z moves and the clock of the timed Z steps (the step-time table and the OAI Z train):
// one relative move of the Z axis without waiting (TM_iMoveRelative's status), and
// UTL_dGetSeconds(0). Tests put a model stage and clock here.
struct ZStepTiming {
  OpStatus (*moveRelative)(double distance);
  double (*now)();
};
extern ZStepTiming g_ZStepTiming;

// Step size of table entry k: 0.1, 0.2, ... summed in 32-bit floating point.
constexpr int kStepTableSize = 20;
float stepTableSize(int k);
// The minimum step time for |step| from the table (entry trunc(|step| / 0.1), the smallest
// tabulated size above it) or, beyond it, from the line; at least 1e-9.
double lookUpStepTime(const float table[kStepTableSize], double slope, double intercept, double step);
// Forgets the measured table, as at program start (tests).
void resetStepTable();

// Pixels of the rows and columns this far from the edges take no part in the image figures
// (statistics and metric) of an autofocus image.
constexpr int kStatisticsBorder = 3;
constexpr int kMetricBorder = 8;

// Figures of an autofocus image's interior (kStatisticsBorder from each edge): the smallest
// and largest pixel, each at least as far as the centre pixel, and the mean (0 when the
// interior is empty).
struct ImageFigures {
  int minimum = 0, maximum = 0;
  double mean = 0;
};
ImageFigures imageFigures(const uint16_t* pixels, int columns, int rows);
// The figures and dFocusMetric's result in one pass over the image, once the threshold is
// known.
void figuresAndMetric(const uint16_t* pixels, int columns, int rows, double threshold, int referenceMax,
                      double exponent, int calcMethod, ImageFigures* figures, double* metric, int* count);
// The vector width of the figures and the metric: at most lanes (16, 8, or 0 for none) when
// lanes is not negative; the width in use. The processor's widest is the default.
int focusLanes(int lanes = -1);

}  // namespace camdetail

// x to the integer power n by repeated multiplication; n below 2 gives x.
double dIntPower(double x, int n);
// Contrast metric of one 16-bit image (bright objects for method 0 and 1, dark objects on a
// bright background for method 2) and the number of pixel comparisons behind it. Returns 0.
double dFocusMetric(const uint16_t* pixels, int columns, int rows, double threshold, int referenceMax,
                    double exponent, int calcMethod, double* metric, int* count);
// Index, Z and mark ('+' first, '-' last, '|' between) of the largest (or, with pickMinimum,
// the smallest) of n values; 1 with nothing set when n is below 3.
int iPickBestFocusPoint(const double* values, const double* zValues, int n, double* z, int* index, char* mark,
                        int pickMinimum);
// Raises an exposure below 0.03 s and below floor to the smaller of 0.03 s and floor.
void vClampMinExposure(double floor, double* exposure);
