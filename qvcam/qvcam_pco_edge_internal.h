#pragma once
// Module state and helpers shared by the PCO edge driver's sources (and its tests).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvcam/pco.edge/cpco_cl_com.h"
#include "qvcam/pco.edge/cpco_me4.h"
#include "qvcam/qvcam_info.h"
#include "qvcam/qvcam_pco_edge.h"

namespace pcoedge {

constexpr int kCameras = 4;  // room per camera; the driver opens one
constexpr int kMapCols = 2560;  // pixel offset map: the full edge 5.5 sensor
constexpr int kMapRows = 2160;
constexpr int kMapValues = kMapCols * kMapRows;
constexpr int kMaxFrames = 15;  // frames one exposure may add up
constexpr int kBuild = 1;
constexpr const char* kVersion = "1.00";

// Capacities of the bad-pixel lists: the client's and the converted list, and the working
// list and the camera's lists.
constexpr size_t kClientListCapacity = 100;
constexpr size_t kCameraListCapacity = 4096;
// List numbers in the bad-pixel files.
constexpr int kListBottom = 0;
constexpr int kListTop = 1;
constexpr int kListClient = 10;

constexpr const char* kWorkingList = "bad_pixel_list.txt";
constexpr const char* kClientList = "bad_pixel_client_list.txt";
constexpr const char* kConvertedList = "bad_pixel_converted_list.txt";
constexpr const char* kFactoryList = "bad_pixel_factory_list.txt";
constexpr const char* kListHeader = "#pco.edge defective pixel list";

struct ConfigCache {
  int camera = -1, nx = -1, ny = -1, skipX = -1, skipY = -1, binX = -1, binY = -1, roiType = -1, speed = -1;
};
struct ExposureCache {
  int camera = -1;
  double exposure = -1;
  int method = -1, frames = -1, speed = -1, rows = -1;
};
struct FormatCache {
  int camera = -10000, nibble = -10000, readoutMode = -10000;
};

// The camera and grabber objects: made on first use and never destroyed, so nothing
// calls into the vendor libraries while the process exits.
struct Devices {
  CPco_cl_com camera[kCameras];
  CPco_me4 grabber[kCameras];
};
Devices& D();
inline CPco_cl_com& Cam(int camera) { return D().camera[camera - 1]; }
inline CPco_me4& Grabber(int camera) { return D().grabber[camera - 1]; }

// Everything else the driver keeps; one instance for the whole run. Per-camera arrays are
// indexed by local camera - 1.
struct State {
  PcoCameraDescriptor descriptor[8] = {};

  int gbEdge42[kCameras] = {};
  int giClocksPerRow[kCameras][2] = {};
  int giShutterRows[kCameras] = {};
  int giNumFramesToAdd[kCameras] = {1};
  double gdCamExposure[kCameras] = {0.1};
  float gfAverageBias[kCameras] = {100.0f};
  int giTriggerSignal[kCameras] = {3};
  int giShutterSignal[kCameras] = {2};
  int giSettingsChanged[kCameras] = {};
  // 0-based linear indexes into the readout frame.
  std::vector<int> gpiHotPixels[kCameras];

  int giTriggerMode = 1;
  int giImageNumber = 1;
  int giSeqImages = 1;
  int giSequenceActive = 0;
  int giExpTimingMethod = 1;
  int giFormatNibble = 5;
  int giReadoutMode = 0;
  int giNumDarkFrames = 1;
  int giRoiMethod = 1;
  int giNoiseFilterMode = 1;
  int giHotPixelMode = 1;
  int giTimeStampMode = 0;
  int giSaveLastImage = 0;
  int giOffsetsEnabled = 0;
  double gdFirmwareVersion = 0.0;
  ClTransferParameters gTransferParams{};

  // Buffers made by Open. The frame buffer holds one readout frame of 16-bit pixels; the
  // camera buffer is only handed out (callers expect one).
  std::unique_ptr<uint8_t[]> gpCamBuffer;
  std::unique_ptr<uint16_t[]> gpFrameBuffer;
  size_t frameCapacity = 0;  // pixels
  std::unique_ptr<int16_t[]> gpPixelOffsets;

  ConfigCache configCache;
  ExposureCache exposureCache;
  FormatCache formatCache;
  int lastRows = -1;
  int rowTimingPending = 1;

  PcoEdgeDioOps dio;
  // The open driver object, whose records the module functions use.
  const QVCamDriver* owner = nullptr;
};

State& S();
// Puts every module value back to its start value and frees the buffers (closes nothing;
// the DIO ops stay): for test programs that open the driver many times.
void vResetState();

// The record of a local camera, or null.
QVCamInfo* record(int camera);
bool validCamera(int camera);
// Row time in seconds at the record's speed: clocks per row / speed in kHz / 1000.
double dRowTime(int camera, const QVCamInfo& r);
// Seconds to whole microseconds for the camera, truncated (a float's representation error
// just below a whole microsecond is not cut off), within 0..2^32-1.
uint32_t dwMicroseconds(double seconds);

// The driver's console messages (standard output), written out at once: an operator or a
// program watching the console sees them when they happen, whatever the stream is.
void vSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vReportPCOError(const char* label, const char* call, uint32_t code);
[[nodiscard]] int iRearmCamera(int camera, const char* label);
[[nodiscard]] int iSetHWSignals(int camera, int signal, int enable);
[[nodiscard]] int iSetDataCompressionMode(int camera, QVCamInfo* info);
[[nodiscard]] int iSetPCOImageFormat(int camera, int nibble, int readoutMode);

// Image read.
[[nodiscard]] int iReadSingleImageFromME4(QVCamInfo* record, int camera, uint16_t* frame);
void vBinFlipAndCrop(uint16_t* image, const uint16_t* frame, const QVCamInfo* record, int transform);
void vImageStats(const uint16_t* image, int count, float* smallest, float* largest, float* mean, int* saturated);
// The offset map's centre subtracted from a readout frame of mx x my pixels.
void vSubtractOffsets(uint16_t* frame, int mx, int my, const int16_t* map);
// Each hot pixel becomes the mean of its left and right neighbour.
void vFixHotPixels(uint16_t* frame, size_t pixels, const std::vector<int>& hot);

// Files.
std::string sDataPath(const char* name);
// "qvcam.ini" in the working folder, else in <root>/config/; empty when neither exists.
std::string sQVCamIniPath();
void iLoadQVCamIni(QVCamInfo* record, int camera);
void vParseHotPixList(int camera, const char* text);
void vParseHotPixList(QVCamInfo* record, int camera, const char* text);
[[nodiscard]] int iLoadPixelOffsets(int camera, const char* path, int16_t* map);
// Entries of one list number; 1 when the file does not open or holds more than capacity
// entries of that list.
[[nodiscard]] int iReadBadPixelListFile(int list, const char* path, std::vector<PcoBadPixel>* entries, size_t capacity);
[[nodiscard]] int iWriteBadPixelListToFile(int list, const char* path, const PcoBadPixel* entries, int count, bool newFile);
// A list file made anew with list 1 then list 0, replacing the old one at once. 0, or the
// number of the list that could not be written (a file that cannot be made counts as list 1).
[[nodiscard]] int iWriteTopAndBottom(const char* path, const std::vector<PcoBadPixel>& top, const std::vector<PcoBadPixel>& bottom,
                       int* failedList);
[[nodiscard]] int iSortBadPixelListFile();
[[nodiscard]] int iRemoveDuplicateBadPixelsFromFile();
[[nodiscard]] int iConvertFromImageToCcdCoordinate();
[[nodiscard]] int iRemoveBadListFromFile();
[[nodiscard]] int iReadAndSaveBadPixelList(int camera);
[[nodiscard]] int iWriteBadPixelListToCamera(int camera);
// The dated backup's file name for a UTC time.
std::string sBackupName(int64_t utcSeconds);

}  // namespace pcoedge
