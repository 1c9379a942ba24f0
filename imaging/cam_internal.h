#pragma once
// Shared by the files of the camera module and its tests; not for other modules.
#include <cstddef>
#include <cstdint>

#include "imaging/cam.h"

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
};
bool checkCamera(const CameraCheck& check, int* camera);

// Error reply with text; logged when log is set.
void refuse(const char* text, bool log);
void succeed();

}  // namespace camdetail
