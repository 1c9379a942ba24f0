#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "qvcam/qvcam.h"

namespace {

// The per-pixel loops of an image run in blocks of this many pixels and then the rest: the
// usual build (-O2) leaves loops of unknown length scalar but vectorises fixed-length ones.
constexpr size_t kBlock = 64;

// The largest of n pixels, copied to dst on the way when Copy is set, so that the
// saturation test rides along with the copy instead of taking a second pass over the raw
// image.
template <bool Copy>
inline uint16_t scanLargest(const uint16_t* __restrict src, uint16_t* __restrict dst, size_t n) {
  uint16_t top = 0;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint16_t blockTop = 0;
    for (size_t k = 0; k < kBlock; ++k) {
      const uint16_t v = src[i + k];
      if constexpr (Copy) dst[i + k] = v;
      blockTop = v > blockTop ? v : blockTop;
    }
    top = blockTop > top ? blockTop : top;
  }
  for (; i < n; ++i) {
    const uint16_t v = src[i];
    if constexpr (Copy) dst[i] = v;
    top = v > top ? v : top;
  }
  return top;
}

inline uint16_t copyWithMax(const uint16_t* src, uint16_t* dst, size_t n) { return scanLargest<true>(src, dst, n); }
inline uint16_t largestOf(const uint16_t* src, size_t n) { return scanLargest<false>(src, nullptr, n); }

struct Statistics {
  uint16_t smallest, largest;
  // Kept in integers: exact, and so equal to the sum in doubles for any image of fewer
  // than 2^37 pixels.
  uint64_t sum;
};

// Statistics of n >= 1 pixels.
Statistics statistics(const uint16_t* p, size_t n) {
  Statistics s{p[0], p[0], 0};
  size_t k = 0;
  for (; k + kBlock <= n; k += kBlock) {
    uint16_t lo = p[k], hi = p[k];
    uint32_t sum = 0;  // a block of 16-bit values cannot overflow it
    for (size_t j = 0; j < kBlock; ++j) {
      const uint16_t v = p[k + j];
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
      sum += v;
    }
    s.smallest = lo < s.smallest ? lo : s.smallest;
    s.largest = hi > s.largest ? hi : s.largest;
    s.sum += sum;
  }
  for (; k < n; ++k) {
    const uint16_t v = p[k];
    s.smallest = v < s.smallest ? v : s.smallest;
    s.largest = v > s.largest ? v : s.largest;
    s.sum += v;
  }
  return s;
}

bool needsSquare(int transform) {
  return transform == QVCAM_XFORM_TRANSPOSE || transform == QVCAM_XFORM_ROTATE_CW ||
         transform == QVCAM_XFORM_ANTI_TRANSPOSE || transform == QVCAM_XFORM_ROTATE_CCW;
}

bool isReorder(int transform) {
  return needsSquare(transform) || transform == QVCAM_XFORM_MIRROR_LR || transform == QVCAM_XFORM_MIRROR_TB ||
         transform == QVCAM_XFORM_ROTATE_180;
}

// Destination index of source pixel (row j, column i) for the reordering transforms;
// e is the row length, f the number of rows.
template <int Code>
inline size_t reorderIndex(size_t j, size_t i, size_t e, size_t f) {
  if constexpr (Code == QVCAM_XFORM_TRANSPOSE) return i * e + j;
  if constexpr (Code == QVCAM_XFORM_MIRROR_LR) return j * e + (e - 1 - i);
  if constexpr (Code == QVCAM_XFORM_MIRROR_TB) return (f - 1 - j) * e + i;
  if constexpr (Code == QVCAM_XFORM_ROTATE_180) return e * f - 1 - j * e - i;
  if constexpr (Code == QVCAM_XFORM_ROTATE_CW) return i * e + (e - 1 - j);
  if constexpr (Code == QVCAM_XFORM_ANTI_TRANSPOSE) return e * f - 1 - j - i * e;
  if constexpr (Code == QVCAM_XFORM_ROTATE_CCW) return e * (f - 1) + j - i * e;
}

// Copies the image out of the readout window into its new order; returns the largest
// pixel copied.
template <int Code>
uint16_t reorder(const uint16_t* src, size_t rowLength, uint16_t* dst, size_t e, size_t f) {
  uint16_t top = 0;
  for (size_t j = 0; j < f; ++j) {
    const uint16_t* row = src + j * rowLength;
    for (size_t i = 0; i < e; ++i) {
      const uint16_t v = row[i];
      dst[reorderIndex<Code>(j, i, e, f)] = v;
      top = v > top ? v : top;
    }
  }
  return top;
}

uint16_t reorderAny(int code, const uint16_t* src, size_t rowLength, uint16_t* dst, size_t e, size_t f) {
  switch (code) {
    case QVCAM_XFORM_TRANSPOSE: return reorder<QVCAM_XFORM_TRANSPOSE>(src, rowLength, dst, e, f);
    case QVCAM_XFORM_MIRROR_LR: return reorder<QVCAM_XFORM_MIRROR_LR>(src, rowLength, dst, e, f);
    case QVCAM_XFORM_MIRROR_TB: return reorder<QVCAM_XFORM_MIRROR_TB>(src, rowLength, dst, e, f);
    case QVCAM_XFORM_ROTATE_180: return reorder<QVCAM_XFORM_ROTATE_180>(src, rowLength, dst, e, f);
    case QVCAM_XFORM_ROTATE_CW: return reorder<QVCAM_XFORM_ROTATE_CW>(src, rowLength, dst, e, f);
    case QVCAM_XFORM_ANTI_TRANSPOSE: return reorder<QVCAM_XFORM_ANTI_TRANSPOSE>(src, rowLength, dst, e, f);
    default: return reorder<QVCAM_XFORM_ROTATE_CCW>(src, rowLength, dst, e, f);
  }
}

// Clamps a corrected value to 0..top and truncates it (a NaN counts as 0).
inline uint16_t clampTruncate(double v, double top) {
  if (!(v > 0)) return 0;
  if (v > top) v = top;
  return static_cast<uint16_t>(v);
}

void correct(uint16_t* img, size_t count, uint16_t sat, const float* dark, const float* flat, float bias,
             float offset, int doCorrect) {
  if (doCorrect == 1 && dark) {
    const double top = sat + 0.001;
    const double add = static_cast<double>(offset) + 0.5;
    for (size_t k = 0; k < count; ++k) {
      const uint16_t p = img[k];
      if (flat) {
        // A saturated pixel carries no usable signal to flatten.
        if (p < sat) img[k] = clampTruncate((p - static_cast<double>(bias) - dark[k]) * flat[k] + add, top);
      } else {
        img[k] = clampTruncate(p - static_cast<double>(bias) - dark[k] + add, top);
      }
    }
    return;
  }
  double shift = static_cast<double>(offset) - bias + 0.5;
  if (shift != shift) shift = 0;  // NaN
  const int d = static_cast<int>(std::clamp(shift, -65536.0, 65536.0));
  if (d == 0) return;
  for (size_t k = 0; k < count; ++k) img[k] = static_cast<uint16_t>(std::clamp(img[k] + d, 0, int{sat}));
}

}  // namespace

int iTransformAndCorrectImage(const QVCamInfo& info, const uint16_t* source, uint16_t* image, float* largest,
                              float* smallest, float* mean, const float* dark, const float* flat, float bias,
                              float offset, int badCount, const int* badList, int doCorrect, int stats,
                              int transform, int* saturated) {
  int unusedFlag = 0;
  int& satFlag = saturated ? *saturated : unusedFlag;
  satFlag = 0;
  if (!source || !image) return 1;
  if (info.nx < 1 || info.ny < 1) return 0;

  const size_t e = static_cast<size_t>(info.nx);
  const size_t f = static_cast<size_t>(info.ny);
  const size_t count = e * f;
  const int bits = std::clamp(info.bits, 0, 16);
  const auto sat = static_cast<uint16_t>((1u << bits) - 1u);
  const bool check = QVCamGetSatCheck() != 0;
  uint16_t top = 0;  // largest raw pixel looked at, when checking

  if (needsSquare(transform) && e != f) {
    // The destination keeps rows of nx: exchanging rows and columns of a non-square
    // image would write past its end.
    fprintf(stderr, "iTransformAndCorrectImage: transform %d needs a square image (%dx%d).\n", transform,
            info.nx, info.ny);
    transform = QVCAM_XFORM_NONE;
  }

  if (transform == QVCAM_XFORM_RAW) {
    if (check) {
      top = copyWithMax(source, image, count);
    } else {
      memcpy(image, source, count * sizeof *image);
    }
  } else if (transform == QVCAM_XFORM_SAT_ONLY) {
    if (check) top = largestOf(source, count);
  } else {
    const size_t rowLength = static_cast<size_t>(info.nx0);
    const uint16_t* first = source + static_cast<size_t>(info.syb) * rowLength + static_cast<size_t>(info.sxb);
    if (isReorder(transform)) {
      top = reorderAny(transform, first, rowLength, image, e, f);
    } else {
      for (size_t j = 0; j < f; ++j) {
        const uint16_t* row = first + j * rowLength;
        uint16_t* out = image + j * e;
        if (check) {
          top = std::max(top, copyWithMax(row, out, e));
        } else {
          memcpy(out, row, e * sizeof *out);
        }
      }
    }
  }
  if (check && top >= sat) satFlag = 1;

  correct(image, count, sat, dark, flat, bias, offset, doCorrect);

  if (badCount > 0 && badList) {
    const auto limit = static_cast<int64_t>(count);
    auto inside = [limit](int index) { return index >= 0 && index < limit; };
    for (int n = 0; n < badCount; ++n) {
      const int* entry = badList + 3 * static_cast<size_t>(n);
      // An entry that points outside this image (a list made for another size) is skipped.
      if (!inside(entry[0]) || !inside(entry[1]) || !inside(entry[2])) continue;
      image[entry[0]] = static_cast<uint16_t>((image[entry[1]] + image[entry[2]]) / 2);
    }
  }

  if (stats == 1) {
    const Statistics s = statistics(image, count);
    if (smallest) *smallest = s.smallest;
    if (largest) *largest = s.largest;
    if (mean) *mean = static_cast<float>(static_cast<double>(s.sum) / static_cast<double>(count));
  }
  return 0;
}

int iTransformAndCorrectImage(int camera, uint16_t** buffer, uint16_t* image, float* largest, float* smallest,
                              float* mean, float* extra, float* dark, float* flat, float bias, float offset,
                              int badCount, const int* badList, int doCorrect, int stats, int transform,
                              int* saturated, void* last) {
  const QVCamInfo* info = QVCamGetInfoPtr(camera);
  if (!info) {
    if (saturated) *saturated = 0;
    return 1;
  }
  return iTransformAndCorrectImage(*info, buffer ? *buffer : nullptr, image, largest, smallest, mean, dark, flat,
                                   bias, offset, badCount, badList, doCorrect, stats, transform, saturated);
}

void vSleepMicroseconds(int us) {
  int ms = us / 1000;
  if (ms < 1) ms = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
