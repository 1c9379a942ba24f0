/*
 * Emulates two cameras for the camera layer. Open builds two fixed records and one pixel buffer
 * sized for the larger sensor, which both cameras share, then configures each camera to its full
 * usable area. Expose fills that buffer from a raw image file named after the image size when one
 * exists. Otherwise it makes a synthetic Gaussian spot (square images) or a noisy uniform field,
 * then simulated binning, gain and a few hot pixels. Dark writes low noise plus the same hot
 * pixels, and Read passes the buffer and the camera's record to iTransformAndCorrectImage. A
 * settled file that the buffer still holds unchanged is not read again.
 */
#include "qvcam/qvcam_emulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>

#include "common/cfg.h"
#include "qvcam/qvcam.h"

namespace {

// Each Open creates this many records, local indexes 1..kCameras.
constexpr int kCameras = 2;
constexpr int kBuild = 25;

// While set, every generator from QVCamEmulatorRandom starts from g_fixedSeed, so the same
// settings give the same images run after run.
bool g_seedFixed = false;
uint32_t g_fixedSeed = 0;

bool verbose() { return QVCamGetVerbose() != 0; }

// Largest pixel value of a record's bit depth.
int topValue(const QVCamInfo& r) { return (1 << std::clamp(r.bits, 1, 16)) - 1; }

// A value truncated and clamped to 0..top (a NaN counts as 0).
uint16_t toPixel(double v, int top) {
  // Negative values and NaN both fail v > 0 and give 0; with top 16383, 70000.7 gives 16383 and
  // 123.9 gives 123.
  if (!(v > 0)) return 0;
  if (v >= top) return static_cast<uint16_t>(top);
  return static_cast<uint16_t>(v);
}

// A value truncated to a signed 16-bit value (saturating where it would not fit) and
// then clamped to 0..top.
uint16_t toPixelVia16(double v, int top) {
  // NaN fails every comparison, so it enters this branch and v != v turns it into 0; anything at
  // or below -32768 becomes -32768, which the final clamp raises to 0.
  if (!(v > -32768.0)) v = v != v ? 0.0 : -32768.0;
  if (v > 32767.0) v = 32767.0;
  const auto s = static_cast<int16_t>(v);
  return static_cast<uint16_t>(std::clamp(static_cast<int>(s), 0, top));
}

// The pixels of a raw image file (little-endian 16-bit values, row after row, no
// header); false unless the file yields all count of them. Every exposure reads the file,
// so it goes straight into the image, swapped in place only on a big-endian host.
bool readRawImage(const std::string& path, uint16_t* image, size_t count) {
  // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* bytes = reinterpret_cast<char*>(image);
  const size_t want = count * 2;
  size_t done = 0;
  // read may deliver fewer bytes than asked, so the loop keeps going until want bytes; an
  // interrupted read is retried, end of file or an error stops it.
  while (done < want) {
    ssize_t n = read(fd, bytes + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // A short file leaves the image partly overwritten; the caller then writes a whole synthetic
  // image over it.
  if (done != want) return false;
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t k = 0; k < count; ++k) image[k] = static_cast<uint16_t>(image[k] << 8 | image[k] >> 8);
  }
  return true;
}

// A Gaussian spot centred on the image.
void gaussianSpot(const QVCamInfo& r, uint16_t* image, QVCamRand15& rng, double gain, double t, double f, int top) {
  if (verbose()) printf("iCreateImage: generating normal distribution with uniform noise...");
  // Spot width is a sixth of each side, at least 2: a 1200 x 1200 image gives sx = sy = 200.
  const int sx = r.nx / 6 > 0 ? r.nx / 6 : 2;
  const int sy = r.ny / 6 > 0 ? r.ny / 6 : 2;
  const double ax = 1.0 / (2.0 * sx * sx);
  const double ay = 1.0 / (2.0 * sy * sy);
  const double epc = r.electronsPerCount;
  uint16_t* p = image;
  for (int row = 0; row < r.ny; ++row) {
    const double y = row - r.ny / 2;
    for (int col = 0; col < r.nx; ++col) {
      const double x = col - r.nx / 2;
      // Capping the exponent at 15 keeps a small floor of signal away from the spot; v grows with
      // gain and exposure in milliseconds, and the max keeps the square root below positive.
      const double w = std::min(x * x * ax + y * y * ay, 15.0);
      const double v = std::max(std::exp(-w) * gain * t * 1000.0 + 1.5, 0.000001);
      *p++ = toPixel(rng.Next() * std::sqrt(v * epc) * f / 32767.0 + v + 50.0, top);
    }
  }
}

// A uniform field with Gaussian noise, made in pairs by the Box-Muller method.
void uniformField(const QVCamInfo& r, uint16_t* image, size_t count, QVCamRand15& rng, double gain, double t,
                  int top) {
  if (verbose()) printf("Generating simulation of uniform field with random noise...\n");
  const double epc = r.electronsPerCount;
  // E.g. camera 1 (read noise 8, 7 electrons per count, dark current 0.09) at gain 1 and 0.1 s: m
  // = 150, s = sqrt(64 + 700 + 0.009) / 7, about 3.95.
  const double m = gain * t * 1000.0 + 50.0;
  const double s = std::sqrt(static_cast<double>(r.readNoise) * r.readNoise + t * 1000.0 * epc +
                             t * r.darkCurrent) / epc;
  // Each step makes two pixels from one pair of random values.
  for (size_t k = 0; k < count; k += 2) {
    // The added 0.000001 keeps u1 above 0, so the logarithm stays finite.
    const double u1 = rng.Next() * 0.000030518204290902434 + 0.000001;
    const double a = rng.Next() * 0.00009582716147343364 + 0.000001;
    const double d = std::sqrt(2.0 * std::fabs(std::log(u1))) * s;
    image[k] = toPixelVia16(std::cos(a) * d + m, top);
    // An odd pixel count leaves the second value of the last pair without a pixel.
    if (k + 1 < count) image[k + 1] = toPixelVia16(std::sin(a) * d + m, top);
  }
  // With three or more pixels, the last pixel takes the value of the pixel two places before it.
  if (count >= 3) image[count - 1] = image[count - 3];
}

// Replaces every whole bx x by block (not the last block row and column) by its mean.
void simulateBinning(const QVCamInfo& r, uint16_t* image) {
  const int bx = r.bx, by = r.by, nx = r.nx;
  if (verbose()) printf("iCreateImage: simulating %dx%d binning...\n", bx, by);
  // The bounds are exclusive: with nx 8 and bx 2, left takes 0, 2 and 4, and columns 6..7 keep
  // their pixels.
  for (int top = 0; top < r.ny - by; top += by) {
    for (int left = 0; left < nx - bx; left += bx) {
      int sum = 0;
      for (int y = top; y < top + by; ++y) {
        for (int x = left; x < left + bx; ++x) sum += static_cast<int16_t>(image[y * nx + x]);
      }
      // Integer division truncates: a 2 x 2 block of 10, 11, 11, 12 sums to 44 and becomes 11
      // everywhere.
      const auto avg = static_cast<uint16_t>(sum / (bx * by));
      for (int y = top; y < top + by; ++y) std::fill_n(image + y * nx + left, bx, avg);
    }
  }
}

// The record of one emulated camera (local index 1 or 2) as Open makes it.
std::unique_ptr<QVCamInfo> makeRecord(int camera) {
  auto r = std::make_unique<QVCamInfo>();
  // Local index 1 gets typeNum 0, index 2 gets 1.
  r->typeNum = camera - 1;
  snprintf(r->typeName, sizeof r->typeName, "Emulator");
  snprintf(r->ccdName, sizeof r->ccdName, "Emulator");
  // A 1610 x 1410 sensor, of which 1600 x 1400 is usable and forms the initial region of interest.
  r->nomCols = r->maxCols = 1610;
  r->nomRows = r->maxRows = 1410;
  r->maxUsableCols = 1600;
  r->maxUsableRows = 1400;
  r->maxBin = r->maxBinX = r->maxBinY = 16;
  r->bx = r->by = 1;
  r->binMethod[0] = 1;
  r->binMethod[1] = 2;
  r->binMethod[2] = 1;
  r->roiX1 = r->roiY1 = 1;
  r->roiX2 = 1600;
  r->roiY2 = 1400;
  r->ox = r->oy = 1;
  r->roiType = QVCAM_ROI_SKIP;
  r->numSpeeds = 3;
  r->speeds[0] = 1000;
  r->speeds[1] = 5000;
  r->speeds[2] = 20000;
  r->speed = 1;
  r->numGains = 3;
  r->gains[0] = 1.0f;
  r->gains[1] = 4.0f;
  r->gains[2] = 0.5f;
  r->gain = 1;
  r->maxGainValue = 3;
  r->tempAdjustable = 1;
  r->tempMin = -60;
  r->tempMax = 60;
  r->exposure = 0.1f;
  r->expMin = 0.001f;
  r->expMax = 120;
  r->pixelSizeX = r->pixelSizeY = 6.8f;
  r->bits = 14;
  r->bytesPerPixel = 2;
  // Noise figures grow with the index: camera 1 gets read noise 8, 7 electrons per count, well
  // depth 229376 and dark current 0.09; camera 2 gets 11, 10, 327680 and 0.13.
  const int k = 3 * camera;
  r->readNoise = static_cast<float>(k + 5);
  r->electronsPerCount = static_cast<float>(k + 4);
  r->wellDepth = static_cast<float>((k + 4) * 2 * (1 << 14));
  r->darkCurrent = static_cast<float>(2 * camera * 0.02 + 0.05);
  return r;
}

void printConfigFailure() {
  fprintf(stderr, "Invalid CCD coordinates. Check:\n");
  fprintf(stderr, "  CCD array size, image size, binning, and skip size.\n");
}

// The image buffer an exposure goes to, or null after the message.
uint16_t* imageBuffer(void** buffer, const char* label) {
  // Both a null handle and a handle to null fail; the buffer expected is the one Config handed
  // out.
  if (!buffer || !*buffer) {
    fprintf(stderr, "%s: invalid image pointer.\n", label);
    return nullptr;
  }
  return static_cast<uint16_t*>(*buffer);
}

}  // namespace

QVCamRand15 QVCamEmulatorRandom() {
  if (g_seedFixed) return QVCamRand15(g_fixedSeed);
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Each call seeds a new generator from the clock's seconds XORed with its nanoseconds, so
  // consecutive images normally differ.
  return QVCamRand15(static_cast<uint32_t>(ts.tv_sec) ^ static_cast<uint32_t>(ts.tv_nsec));
}

void QVCamEmulatorFixSeed(uint32_t seed) {
  g_seedFixed = true;
  g_fixedSeed = seed;
}

void QVCamEmulatorUnfixSeed() { g_seedFixed = false; }

std::string QVCamEmulatorImagePath(int nx, int ny) {
  char name[64];
  snprintf(name, sizeof name, "%d_%d.CamEmulImage", nx, ny);
  // E.g. 1600 x 1400 gives <root folder>/temp/1600_1400.CamEmulImage.
  return std::string(CFG_sGetRootFolder()) + "/temp/" + name;
}

std::unique_ptr<QVCamDriver> EmulatorDriver::Create() { return std::make_unique<EmulatorDriver>(); }

EmulatorDriver::~EmulatorDriver() = default;

int EmulatorDriver::Open(int* count) {
  numCams = kCameras;
  if (count) *count = kCameras;
  if (verbose()) printf("%s\n", GetVersion(1).c_str());

  // Open replaces every record, including those of cameras closed before.
  cams.clear();
  for (int i = 1; i <= kCameras; ++i) cams.push_back(makeRecord(i));

  // The buffer is reallocated below and may come back at the same address, so the remembered file
  // must not be trusted.
  loaded_.valid = false;
  if (buffer_) {
    fprintf(stderr, "QVCamOpen: camera buffer pointer isn't NULL. Was the camera improperly closed?\n");
    buffer_.reset();
  }
  size_t bytes = 0;
  for (const auto& r : cams) {
    bytes = std::max(bytes, static_cast<size_t>(r->bytesPerPixel) * static_cast<size_t>(r->maxCols) *
                                static_cast<size_t>(r->maxRows));
  }
  // For the 1610 x 1410 sensors this is 4540200 bytes, i.e. 2270100 pixels, zero-filled; (bytes +
  // 1) / 2 rounds an odd byte count up.
  buffer_.reset(new (std::nothrow) uint16_t[(bytes + 1) / 2]());
  if (!buffer_) {
    fprintf(stderr, "QVCamOpen: unable to allocate camera buffer memory (%d bytes).\n", static_cast<int>(bytes));
    return 1;
  }

  // Both cameras start at the full 1600 x 1400 usable area with the record's skips and binning; a
  // failure returns 1 with the records kept.
  for (int i = 1; i <= kCameras; ++i) {
    const QVCamInfo& r = Rec(i);
    void* b = nullptr;
    if (Config(i, &b, r.maxUsableCols, r.maxUsableRows, r.sx, r.sy, r.bx, r.by, r.roiType, 0.1f) != 0) {
      printConfigFailure();
      return 1;
    }
    (void)SetBinMethod(i, 1, 2, 1);  // stores three values in the record: it cannot fail
  }
  return 0;
}

int EmulatorDriver::Close(int camera) {
  if (!GetCamInfo(camera)) return 1;  // closed already: the count must not drop twice
  // numCams still counts this camera here, so only the last open camera frees the shared buffer.
  if (numCams <= 1) {
    buffer_.reset();
    loaded_.valid = false;
  }
  // The slot stays but its record is freed, so GetCamInfo then returns null for this index.
  cams[camera - 1].reset();
  --numCams;
  return 0;
}

int EmulatorDriver::Config(int camera, void** buffer, int columns, int rows, int skipX, int skipY, int binX,
                           int binY, int roiType, float seconds) {
  if (verbose()) printf("Config: configuring camera emulator...\n");
  // The buffer is handed out before any check, so even a failing Config leaves *buffer set.
  if (buffer) *buffer = buffer_.get();
  if (!buffer_) {
    fprintf(stderr, "Config: unable to obtain valid camera buffer pointer.\n");
    return 1;
  }
  QVCamInfo& r = Rec(camera);
  if (!QVCamGeometryGiven("Config", columns, rows, binX, binY)) return 1;
  const int nx = columns, ny = rows, bx = binX, by = binY;
  // A negative roiType keeps the record's current type.
  const int type = roiType >= 0 ? roiType : r.roiType;
  // The emulated readout has no skips, whatever was asked.
  (void)skipX;
  (void)skipY;
  // Only a positive time above expMin that differs by more than 0.1 ms is set: Open's 0.1 s equals
  // the default exposure and leaves it.
  if (seconds > r.expMin && seconds > 0 && std::fabs(seconds - r.exposure) > 0.0001 &&
      SetExp(camera, buffer, seconds, 0) != 0)
    return 1;
  // Skips go in as 0, matching the readout above.
  if (QVCamSetupCCDCoords(r, nx, ny, bx, by, 0, 0, type) != 0) {
    printConfigFailure();
    return 1;
  }
  if (verbose()) printf("Config: done.\n");
  return 0;
}

void EmulatorDriver::CreateImage(int camera, uint16_t* image) {
  QVCamInfo& r = Rec(camera);
  if (verbose()) printf("Creating camera %d image, %dx%d, exp=%.2f secs...\n", camera, r.nx, r.ny, r.exposure);
  QVCamRand15 rng = QVCamEmulatorRandom();
  const int top = topValue(r);
  float gain = 1.0f;
  // A gain number outside the table leaves the factor 1: the image is then of unit gain.
  (void)GetGain(camera, r.gain, &gain);
  const double t = r.exposure;
  // f is the reciprocal of electrons per count, 1 when that figure is not positive.
  const double f = r.electronsPerCount > 0 ? 1.0 / r.electronsPerCount : 1.0;
  const size_t count = static_cast<size_t>(r.nx) * static_cast<size_t>(r.ny);

  const std::string path = QVCamEmulatorImagePath(r.nx, r.ny);
  if (verbose()) {
    printf("iCreateImage: Looking for an appropriate file...\n");
    printf("iCreateImage: attempting to open %s...\n", path.c_str());
  }
  // A file image is taken as it is; binning is simulated only on synthetic images.
  if (!LoadRawImage(path, image, count)) {
    if (r.nx == r.ny) {
      gaussianSpot(r, image, rng, gain, t, f, top);
    } else {
      uniformField(r, image, count, rng, gain, t, top);
    }
    if (r.bx > 1 || r.by > 1) simulateBinning(r, image);
  }

  if (verbose()) printf("Applying gain...\n");
  // Factors up to 1.001 (table entries 1 and 0.5) leave the image unchanged; gain number 2 (factor
  // 4) turns 150 into 600.
  if (gain > 1.001f) {
    for (size_t k = 0; k < count; ++k) image[k] = toPixel(static_cast<int16_t>(image[k]) * gain, top);
    // The buffer no longer holds the file's pixels, so the next exposure has to read the file
    // again.
    loaded_.valid = false;
  }
  if (verbose()) printf("Done.\n");
}

bool EmulatorDriver::LoadRawImage(const std::string& path, uint16_t* image, size_t count) {
  struct stat st;
  // A missing file forgets the remembered one, and the caller then makes a synthetic image.
  if (stat(path.c_str(), &st) != 0) {
    loaded_.valid = false;
    return false;
  }
  LoadedFile now;
  now.valid = true;
  now.path = path;
  now.image = image;
  now.count = count;
  now.device = st.st_dev;
  now.inode = st.st_ino;
  now.size = st.st_size;
  now.modified[0] = st.st_mtim.tv_sec;
  now.modified[1] = st.st_mtim.tv_nsec;
  now.changed[0] = st.st_ctim.tv_sec;
  now.changed[1] = st.st_ctim.tv_nsec;
  auto same = [](const LoadedFile& a, const LoadedFile& b) {
    // Every field must match, image pointer and pixel count included, so the same file read into
    // another buffer or at another size is read again.
    return a.valid && b.valid && a.path == b.path && a.image == b.image && a.count == b.count &&
           a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified[0] == b.modified[0] &&
           a.modified[1] == b.modified[1] && a.changed[0] == b.changed[0] && a.changed[1] == b.changed[1];
  };
  // A match means the buffer still holds this file's pixels, so nothing is read.
  if (same(loaded_, now)) return true;
  // Forgotten before reading, because a failing read can leave the buffer partly overwritten.
  loaded_.valid = false;
  if (!readRawImage(path, image, count)) return false;
  // File time stamps are coarse: a file changed within the last second could change again
  // without a new time stamp, so it is read again at every exposure until it has settled.
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  // E.g. at wall time 1000 s, a file modified and changed at 998 s is remembered; one changed at
  // 999 s is read again next time.
  const int64_t settled = static_cast<int64_t>(wall.tv_sec) - 1;
  if (now.modified[0] < settled && now.changed[0] < settled) loaded_ = now;
  return true;
}

bool EmulatorDriver::AddHotPixels(const QVCamInfo& r, uint16_t* image) const {
  static const int points[5][2] = {{80, 100}, {390, 120}, {650, 500}, {450, 600}, {700, 640}};
  static const int amounts[5] = {10, 12, 14, 16, 18};
  const double squared = static_cast<double>(r.exposure) * r.exposure;
  // The addition wraps at 16 bits, so only the low bits of the amount matter.
  const auto e = static_cast<uint64_t>(std::clamp(squared, 0.0, 1e18));
  bool changed = false;
  for (int n = 0; n < 5; ++n) {
    int index = 0;
    int xy[2] = {points[n][0], points[n][1]};
    // Points that the record's coordinate conversion rejects are skipped.
    if (QVCamConvertCoords(r, &index, xy, 1) != 0) continue;
    const auto amount = static_cast<uint16_t>((amounts[n] * e) & 0xFFFFu);
    image[index] = static_cast<uint16_t>(image[index] + amount);
    changed = changed || amount != 0;
  }
  // Tells Expose whether the image now differs from a loaded file.
  return changed;
}

int EmulatorDriver::Dark(int camera, void** buffer, float, int) {
  uint16_t* image = imageBuffer(buffer, "Dark");
  if (!image) return 1;
  if (verbose()) printf("Generating simulation of dark current...\n");
  const QVCamInfo& r = Rec(camera);
  QVCamRand15 rng = QVCamEmulatorRandom();
  const size_t count = static_cast<size_t>(r.nx) * static_cast<size_t>(r.ny);
  // Seconds and wait mode are ignored; values scatter around 64.
  for (size_t k = 0; k < count; ++k) image[k] = static_cast<uint16_t>((rng.Next() - 16384) * (1.0 / 512) + 64);
  AddHotPixels(r, image);
  // The dark frame overwrote the buffer, so a loaded file must be read again.
  loaded_.valid = false;
  return 0;
}

int EmulatorDriver::Expose(int camera, void** buffer, int) {
  if (verbose()) printf("Expose.\n");
  uint16_t* image = imageBuffer(buffer, "Expose");
  if (!image) return 1;
  CreateImage(camera, image);
  // Hot pixels added to a file image mean the buffer no longer holds the file.
  if (AddHotPixels(Rec(camera), image)) loaded_.valid = false;
  return 0;
}

int EmulatorDriver::Read(int camera, void** buffer, uint16_t* image, float* largest, float* smallest, float* mean,
                         float*, float* dark, float* flat, float bias, float offset, int badCount,
                         const int* badList, int correct, int stats, int transform, int* saturated, void*) {
  // A null handle passes a null source, which iTransformAndCorrectImage answers with 1.
  const auto* source = buffer ? static_cast<const uint16_t*>(*buffer) : nullptr;
  return iTransformAndCorrectImage(Rec(camera), source, image, largest, smallest, mean, dark, flat, bias, offset,
                                   badCount, badList, correct, stats, transform, saturated);
}

int EmulatorDriver::ReadNext(int, void**, uint16_t*, float*, float*, float*, float*, float*, float*, float, float,
                             int, const int*, int, int, int, int*, void*) {
  fprintf(stderr, "ReadNext: not yet implemented in qvcam_emulator.\n");
  return 1;
}

// n is ignored: r.nx values are written, so row must hold the configured width.
int EmulatorDriver::ReadRow(int camera, uint16_t* row, int) {
  if (!row) return 1;
  const QVCamInfo& r = Rec(camera);
  QVCamRand15 rng = QVCamEmulatorRandom();
  // In row mode the level stays 50.1 whatever the exposure; otherwise 0.1 s gives 450.1.
  const double level = rowMode_ ? 50.1 : r.exposure * 4000.0 + 50.1;
  for (int i = 0; i < r.nx; ++i) row[i] = toPixel((rng.Next() - 16384) * (1.0 / 512) + level, 65535);
  return 0;
}

int EmulatorDriver::SetExp(int camera, void** buffer, float seconds, int) {
  // Any time is accepted, unchecked against expMin and expMax, and the buffer is handed out as in
  // Config.
  if (buffer) *buffer = buffer_.get();
  Rec(camera).exposure = seconds;
  return 0;
}

int EmulatorDriver::SetGain(int camera, int gain) {
  QVCamInfo& r = Rec(camera);
  if (gain < 1 || gain > r.numGains) return 1;
  r.gain = gain;
  return 0;
}

int EmulatorDriver::GetGain(int camera, int gain, float* factor) {
  const QVCamInfo& r = Rec(camera);
  if (factor) *factor = 1.0f;
  // The factor is set to 1 first, so a rejected number still yields unit gain, which CreateImage
  // relies on.
  if (gain < 1 || gain > r.numGains || gain > QVCAM_MAX_GAINS) return 1;
  if (factor) *factor = r.gains[gain - 1];
  return 0;
}

int EmulatorDriver::SetSpeed(int camera, int speed) {
  QVCamInfo& r = Rec(camera);
  if (speed < 1 || speed > r.numSpeeds) return 1;
  r.speed = speed;
  return 0;
}

int EmulatorDriver::SetTemp(int camera, float celsius) {
  QVCamInfo& r = Rec(camera);
  // Set point and reading both take the value at once; no cooling is simulated.
  if (celsius < r.tempMin || celsius > r.tempMax) return 1;
  r.temp = r.tempSetPoint = celsius;
  return 0;
}

int EmulatorDriver::GetTemp(int camera, float* celsius) {
  if (celsius) *celsius = Rec(camera).temp;
  return 0;
}

int EmulatorDriver::GetExpRange(int camera, float* shortest, float* longest) {
  const QVCamInfo& r = Rec(camera);
  if (shortest) *shortest = r.expMin;
  if (longest) *longest = r.expMax;
  return 0;
}

int EmulatorDriver::GetNumCams(int* count) {
  if (count) *count = numCams;
  return 0;
}

int EmulatorDriver::GetNumGains(int camera, int* count) {
  if (count) *count = Rec(camera).numGains;
  return 0;
}

int EmulatorDriver::GetShutterCloseDelay(int camera, float* seconds) {
  if (seconds) *seconds = Rec(camera).closeDelay;
  return 0;
}

int EmulatorDriver::GetShutterOpenDelay(int camera, float* seconds) {
  if (seconds) *seconds = Rec(camera).openDelay;
  return 0;
}

int EmulatorDriver::GetRollShtrSweepTime(int, double* milliseconds) {
  if (milliseconds) *milliseconds = 0;  // no rolling shutter
  return 0;
}

int EmulatorDriver::GetClear(int, int* preClear, int* cycles, int* postClear) {
  if (preClear) *preClear = 1;
  if (cycles) *cycles = 2;
  if (postClear) *postClear = 1;
  return 0;
}

int EmulatorDriver::SetBinMethod(int camera, int a, int b, int c) {
  QVCamInfo& r = Rec(camera);
  r.binMethod[0] = a;
  r.binMethod[1] = b;
  r.binMethod[2] = c;
  return 0;
}

int EmulatorDriver::SetReadoutMode(int, int mode) {
  // Modes 0..4 are accepted but not stored.
  if (mode >= 0 && mode <= 4) return 0;
  fprintf(stderr, "SetReadoutMode: invalid readout mode.\n");
  return 1;
}

int EmulatorDriver::StartRowMode(int, int, void*, int, int64_t last) {
  // Row mode is on only when the last argument is 0; any other value turns it off.
  rowMode_ = last == 0 ? 1 : 0;
  return 0;
}

int EmulatorDriver::FinishRowMode(int, int, int) {
  rowMode_ = 0;
  return 0;
}

int EmulatorDriver::SetFlag(int, std::intptr_t, int) {
  if (verbose()) printf("SetFlag:\n");
  return 0;
}

std::string EmulatorDriver::GetVersion(int) { return szFormatVersion(kBuild, "Emulator", "2.00"); }

// Every image counts as complete at once, so there is nothing to wait for.
int EmulatorDriver::GetStatus(int) { return QVCAM_STATUS_COMPLETE; }
int EmulatorDriver::Wait(int, int) { return 0; }
int EmulatorDriver::SetClrMode(int, int, float, int) { return 0; }
int EmulatorDriver::SetClrMode(int, int) { return 0; }
int EmulatorDriver::SetGain(int, int, int) { return 0; }
int EmulatorDriver::SetTriggerMode(int, int, int) { return 0; }
int EmulatorDriver::StartImageGrabSequence(int) { return 0; }
int EmulatorDriver::StopImageGrabSequence(int) { return 0; }
int EmulatorDriver::SetClear(int, int, int, int) { return 0; }
int EmulatorDriver::SetShutterCloseDelay(int, float) { return 0; }
int EmulatorDriver::SetShutterOpenDelay(int, float) { return 0; }
int EmulatorDriver::BackupBadPixelList(int) { return 0; }
int EmulatorDriver::UpdateBadPixelList(int, int) { return 0; }
int EmulatorDriver::SetBadPixelCorrectionMode(int, int) { return 0; }
int EmulatorDriver::GetBadPixelListInfo(int) { return 0; }
int EmulatorDriver::SetNoiseFilterMode(int, int) { return 0; }
int EmulatorDriver::GetNoiseFilterMode(int) { return 0; }
int EmulatorDriver::SetFan(int, int, int) { return 0; }
int EmulatorDriver::GetFanStatus(int) { return 0; }
int EmulatorDriver::SetPowerDownMode(int, int) { return 0; }
int EmulatorDriver::GetPowerDownMode(int) { return 0; }
int EmulatorDriver::Reserved51(int) { return 0; }
