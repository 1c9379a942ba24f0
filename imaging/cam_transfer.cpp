// The image stream: the header, the bias, dark and offset correction with software binning,
// the byte swap, and the chunks queued to the client. Nothing is copied on the way out: the
// pixels are corrected, swapped and queued band by band, so each band is still in the cache
// when the socket takes it, and the client receives the first rows while later ones are
// being corrected.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/net.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "qvcam/qvcam.h"

using namespace camdetail;

namespace {

// Markers go out by reference, so they live as long as the program.
const char kImageStart = '1';
const char kImageEnd = '2';

constexpr int kBytesPerPixel = 2;

// Truncation toward zero of a float, held within the int range (NaN gives 0).
int32_t truncToInt(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void put16(unsigned char* p, uint32_t v, bool bigEndian) {
  p[bigEndian ? 1 : 0] = static_cast<unsigned char>(v & 0xFF);
  p[bigEndian ? 0 : 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void put32(unsigned char* p, uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) p[bigEndian ? 3 - i : i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

uint16_t subtractFrom(uint16_t pixel, uint16_t d) { return static_cast<uint16_t>(pixel - d); }

// The block sum of output p: fy rows by fx columns, summed as 16-bit values into 32 bits.
uint32_t blockSum(const Correction& c, const uint16_t* image, size_t p) {
  size_t band = p / static_cast<size_t>(c.perBand);
  size_t column = p % static_cast<size_t>(c.perBand);
  const uint16_t* row = image + band * static_cast<size_t>(c.fy) * static_cast<size_t>(c.imageCols) +
                        column * static_cast<size_t>(c.fx);
  uint32_t sum = 0;
  for (int y = 0; y < c.fy; ++y, row += c.imageCols)
    for (int x = 0; x < c.fx; ++x) sum += row[x];
  return sum;
}

}  // namespace

namespace camdetail {

Light lightFromReading(double reading) {
  if (!(reading >= 0)) return {1, 0};
  double m = reading / 2147483647.0 + 1.0;
  if (m > 32767) return {INT32_MAX, 32767};
  auto multiplier = static_cast<uint16_t>(m);
  auto value = static_cast<int32_t>(reading / multiplier);
  return {value == 0 ? 1 : value, multiplier};
}

int rowsPerChunk(int chunkSize, int bytesPerPixel, int cols) {
  int64_t rowBytes = static_cast<int64_t>(std::max(1, bytesPerPixel)) * std::max(1, cols);
  int64_t rows = chunkSize / rowBytes;
  return rows < 1 ? 1 : static_cast<int>(std::min<int64_t>(rows, INT_MAX));
}

void fillControlBlock(ImageControlBlock* block, int cols, int rows, Light light, int rowsPerChunk, int pixelCode,
                      double exposureStart, bool swap) {
  unsigned char* b = block->bytes;
  put16(b + 0, static_cast<uint32_t>(cols), swap);
  put16(b + 2, static_cast<uint32_t>(rows), swap);
  put32(b + 4, static_cast<uint32_t>(light.value), swap);
  put16(b + 8, light.multiplier, swap);
  put16(b + 10, static_cast<uint32_t>(rowsPerChunk), swap);
  put16(b + 12, static_cast<uint32_t>(pixelCode), swap);
  // The controller clock: whole seconds (their low 32 bits) and nanoseconds.
  double whole = std::trunc(exposureStart);
  auto seconds = static_cast<int64_t>(whole);
  auto nanoseconds = static_cast<int64_t>((exposureStart - whole) * 1e9);
  put32(b + 16, static_cast<uint32_t>(seconds), swap);
  put32(b + 20, static_cast<uint32_t>(nanoseconds), swap);
}

void swapPixels(uint16_t* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i) pixels[i] = static_cast<uint16_t>((pixels[i] << 8) | (pixels[i] >> 8));
}

Correction makeCorrection(const CamSetup& s, float bias, float dark1, float darkBinned) {
  Correction c;
  const auto t = static_cast<float>(s.exposure);
  const auto offset = static_cast<float>(s.offset);
  c.imageCols = std::max(0, s.imageCols);
  c.imageRows = std::max(0, s.imageRows);
  c.inputPixels = static_cast<size_t>(c.imageCols) * static_cast<size_t>(c.imageRows);

  auto subtract = [&c](int32_t d) {
    c.d = static_cast<uint16_t>(d);
    c.kind = c.d != 0 ? Correction::kSubtract : Correction::kNone;
  };
  if (s.binningMethod == 0) {
    int32_t d = truncToInt(t * darkBinned + bias - offset + 0.5f);
    if (d > 0) subtract(d);
    return c;
  }
  c.fx = std::max(1, s.swFactorX);
  c.fy = std::max(1, s.swFactorY);
  const int64_t blocks = static_cast<int64_t>(c.fx) * c.fy;
  const bool binned = blocks > 1;
  c.n = static_cast<float>(blocks);
  c.perBand = c.imageCols / c.fx;
  c.bands = c.imageRows / c.fy;
  const float n = c.n;
  switch (s.swBinMethod) {
    case 0:
      if (binned) {
        c.kind = Correction::kBinSum;
        c.base = truncToInt(offset - n * bias - t * dark1 - 0.5f);
        c.limit = s.pixelCode == 1 ? 32767 : 65535;
      } else if (int32_t d = truncToInt(t * dark1 + bias - offset + 0.5f); d > 0) {
        subtract(d);
      }
      break;
    case 1:
      if (binned) {
        c.kind = Correction::kBinMean;
        c.base = truncToInt(offset * n - n * bias - t * dark1 - 0.5f);
      } else {
        subtract(truncToInt(t * dark1 + bias - offset + 0.5f));
      }
      break;
    case 2:
      if (binned) {
        c.kind = Correction::kBinTwiceMean;
        c.base = truncToInt(offset * n / 2 - n * bias - t * dark1 - 0.5f);
      } else if (int32_t d = truncToInt(t * dark1 + bias - offset / 2 + 0.5f); d < 1) {
        c.kind = Correction::kDouble;
      } else {
        c.kind = Correction::kSubtractDouble;
        c.d = static_cast<uint16_t>(d);
      }
      break;
    default:
      c.invalidMethod = true;
      break;
  }
  return c;
}

void correctPixels(const Correction& c, uint16_t* image, size_t first, size_t last) {
  switch (c.kind) {
    case Correction::kNone:
      return;
    case Correction::kSubtract:
      for (size_t i = first; i < last; ++i) image[i] = subtractFrom(image[i], c.d);
      return;
    case Correction::kDouble:
      for (size_t i = first; i < last; ++i) image[i] = static_cast<uint16_t>(image[i] * 2);
      return;
    case Correction::kSubtractDouble:
      for (size_t i = first; i < last; ++i) image[i] = static_cast<uint16_t>(subtractFrom(image[i], c.d) * 2);
      return;
    default:
      break;
  }
  // Only whole blocks of the delivered image make outputs; the rest stays as read.
  size_t outputs = static_cast<size_t>(c.perBand) * static_cast<size_t>(c.bands);
  last = std::min(last, outputs);
  for (size_t p = first; p < last; ++p) {
    int64_t total = static_cast<int64_t>(c.base) + blockSum(c, image, p);
    int32_t out = 0;
    if (c.kind == Correction::kBinSum) {
      out = static_cast<int32_t>(std::min<int64_t>(total, c.limit));
    } else {
      float scaled = c.kind == Correction::kBinMean ? static_cast<float>(total) / c.n
                                                    : static_cast<float>(total) * 2 / c.n;
      out = truncToInt(scaled + 0.5f);
    }
    image[p] = static_cast<uint16_t>(out);
  }
}

}  // namespace camdetail

namespace camdetail {

int sendImage(int camera, ImageControlBlock* block, uint16_t* image, int mode, int lastFlag, double lightReading,
              bool fromCamera, ScanImageFailure* scan) {
  if (camera < 1 || camera > CAM_MAX_CAMERAS || !block || !image) return 0;
  const CamSetup& s = g_CamSetup[camera - 1];
  const float bias = CAM_fGetBiasLevel(camera, s.binX);
  // A scan's image is announced only once it has been read: an image the camera did not give
  // is not streamed at all, so that no leftover pixels reach the client as one.
  const char* word = scan ? scan->word : "CAM_READ";
  // A failed send has dropped the client (logged): nobody is left to answer.
  if (!scan) (void)NET_iWriteChunk(&kImageStart, 1, 0);
  const Light light = lightFromReading(lightReading);
  const bool swap = g_ImageByteSwap != 0;

  const float* rates = g_CamDcRateTable[camera - 1];
  const float darkBinned = s.binX >= 1 && s.binX <= CAM_BIAS_LEVELS ? rates[s.binX - 1] : 0.0f;
  const Correction correction = makeCorrection(s, bias, rates[0], darkBinned);

  // What the camera delivers, what the settings describe and what image holds must agree:
  // otherwise the read would write past image, or the transfer read past what was delivered.
  int nx = 0, ny = 0;
  if (QVCamGetSizes(camera, &nx, &ny, nullptr, nullptr) != 0) nx = ny = 0;  // nothing delivered
  const size_t delivered = nx > 0 && ny > 0 ? static_cast<size_t>(nx) * static_cast<size_t>(ny) : 0;
  const size_t capacity = image == g_CamImageBuffer ? g_CamImageBufferPixels : correction.inputPixels;
  size_t total = static_cast<size_t>(std::max(0, s.binnedCols)) * static_cast<size_t>(std::max(0, s.binnedRows));
  const bool consistent = delivered >= 1 && delivered <= capacity && correction.inputPixels == delivered &&
                          total <= correction.inputPixels;
  int cols = std::max(0, s.binnedCols);
  int rows = std::max(0, s.binnedRows);
  char failure[160] = "";
  const uint16_t* pixels = image;
  if (!consistent) {
    snprintf(failure, sizeof failure,
             "%s: camera %d delivers %dx%d pixels; the image set up (%dx%d, sent as %dx%d) does not match.\n", word,
             camera, nx, ny, s.imageCols, s.imageRows, s.binnedCols, s.binnedRows);
    cols = rows = 0;
    total = 0;
  } else {
    // Nothing to change in the pixels: they go out from where the camera left them.
    const uint16_t* direct = fromCamera && correction.kind == Correction::kNone && !correction.invalidMethod && !swap
                                 ? QVCamDeliveredImage(camera, &g_CamDriverBuffer, s.readoutTransform)
                                 : nullptr;
    if (direct) {
      pixels = direct;
    } else if (QVCamRead(camera, &g_CamDriverBuffer, image, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                         0, 0, nullptr, 0, 0, s.readoutTransform, nullptr, nullptr) != 0) {
      snprintf(failure, sizeof failure, "%s: camera %d failed to read its image.\n", word, camera);
    }
    if (correction.invalidMethod) UTL_vLogError("Invalid SW binning type.\n");
  }
  if (scan) {
    if (failure[0] != '\0') {
      COM_iPostStatus(604, 3, failure, 0);
      snprintf(scan->text, sizeof scan->text, "%s", failure);
      return 1;
    }
    // A failed send has dropped the client (logged): nobody is left to answer.
    (void)NET_iWriteChunk(&kImageStart, 1, 0);
  }

  // The header's 16 bits say how many rows each chunk holds: a count beyond them becomes the
  // image's rows (the whole image in one chunk), so that the field is the count used.
  int chunkRows = rowsPerChunk(g_ImageChunkSize, kBytesPerPixel, cols);
  if (chunkRows > 65535) chunkRows = std::clamp(rows, 1, 65535);
  fillControlBlock(block, cols, rows, light, chunkRows, s.pixelCode, g_ExposureStartTime, swap);
  if (NET_iWriteChunk(reinterpret_cast<const char*>(block->bytes), sizeof block->bytes, 0) != 0) {
    const char* text = "CAM_READ: unable to transmit control block.\n";
    UTL_vLogError("%s", text);
    COM_iPostSendFailure(602, 3, text);
  }

  const size_t chunkPixels = static_cast<size_t>(chunkRows) * static_cast<size_t>(cols);
  const int64_t chunkLimit = static_cast<int64_t>(rows) * 10000;
  int64_t chunks = 0;
  int64_t queuedBytes = 0;
  for (size_t first = 0; first < total && chunks < chunkLimit; first += chunkPixels) {
    size_t last = std::min(total, first + chunkPixels);
    if (pixels == image) {
      correctPixels(correction, image, first, last);
      if (swap) swapPixels(image + first, last - first);
    }
    ++chunks;
    int bytes = static_cast<int>((last - first) * kBytesPerPixel);
    if (NET_iWriteChunk(reinterpret_cast<const char*>(pixels + first), bytes, 0) != 0) {
      char text[96];
      snprintf(text, sizeof text, "CAM_READ: unable send image chunk %lld.\n", static_cast<long long>(chunks));
      UTL_vLogError("%s", text);
      COM_iPostSendFailure(603, 3, text);
      continue;
    }
    queuedBytes += bytes;
  }
  // The pixels delivered beyond those sent are corrected all the same.
  if (consistent && pixels == image && perPixel(correction) && correction.inputPixels > total)
    correctPixels(correction, image, total, correction.inputPixels);

  if (failure[0] != '\0') {
    // "CAM_READ": the stream keeps its structure; the reply tells the client these pixels are
    // no image.
    UTL_vLogError("%s", failure);
    COM_iPostStatus(604, 3, failure, 0);
    snprintf(g_Response.text, sizeof g_Response.text, "%s", failure);
  } else if (queuedBytes == static_cast<int64_t>(total) * kBytesPerPixel) {
    g_Response.status = 0;
    g_Response.deferred = 0;
  } else {
    char text[128];
    snprintf(text, sizeof text, "CAM_READ: error during image transfer (%lld bytes, %lld chunks).\n",
             static_cast<long long>(queuedBytes), static_cast<long long>(chunks));
    UTL_vLogError("%s", text);
    COM_iPostSendFailure(604, 3, text);
  }
  // A failed send has dropped the client (logged): nobody is left to answer.
  if (mode == 2) (void)NET_iWriteChunk(&kImageEnd, 1, lastFlag);
  return 0;
}

}  // namespace camdetail

int CAM_iSendImage(int camera, ImageControlBlock* block, uint16_t* image, int mode, int lastFlag,
                   double lightReading) {
  return sendImage(camera, block, image, mode, lastFlag, lightReading, false);
}
