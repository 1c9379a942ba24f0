/*
 * Converts raw grabber lines into an image of 16-bit pixels. The packing bits of the format pick a
 * per-line converter (widen 8-bit, unpack 12-bit, or copy 16-bit) along with the source line
 * length. The line-order bits decide where each source line lands, and PCO_bLinePairRows maps each
 * source line pair to its two destination rows. Top-down frames skip the mapping, and the edge 4.2
 * flag selects its own ordering for 16-bit data.
 */
#include "qvcam/pco.edge/pco_reorder.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "qvcam/pco.edge/pco_le.h"

bool PCO_bLinePairRows(int mode, int lines, int k, int* rowEven, int* rowOdd) {
  const int n = lines / 2;
  switch (mode) {
    case PCO_ORDER_TOP_DOWN:
      *rowEven = 2 * k;
      *rowOdd = 2 * k + 1;
      return true;
    case PCO_ORDER_EDGES_TO_CENTRE:
      *rowEven = k;
      *rowOdd = lines - 1 - k;
      return true;
    case PCO_ORDER_CENTRE_OUT:
      *rowEven = n - 1 - k;
      *rowOdd = n + k;
      return true;
    case PCO_ORDER_BOTH_UP:
      *rowEven = n - 1 - k;
      *rowOdd = lines - 1 - k;
      return true;
    case PCO_ORDER_BOTH_DOWN:
      *rowEven = k;
      *rowOdd = n + k;
      return true;
    default:
      return false;
  }
}

void unpack_12bit_line(int width, uint16_t* destination, const void* source) {
  // Read as little-endian 16-bit words w0..w5, a group is the most-significant-first bit
  // stream w0 w1 ... w5: eight 12-bit fields, four in each 48-bit half.
  const auto* s = static_cast<const uint8_t*>(source);
  // Each group is 12 bytes holding 8 pixels. Width 2064 reads 258 groups, 3096 bytes, which
  // matches the source line length of w * 3 / 2; only whole groups of 8 are unpacked.
  for (int g = 0; g < width / 8; ++g, s += 12, destination += 8) {
    const uint32_t a = PCO_dwGetU32(s, 0), b = PCO_dwGetU32(s, 4), c = PCO_dwGetU32(s, 8);
    // hi holds w0 w1 w2 and lo holds w3 w4 w5, 48 bits each with the first word highest, so pixel
    // 0 is the top 12 bits of w0.
    const uint64_t hi = (uint64_t{a & 0xFFFF} << 32) | (uint64_t{a >> 16} << 16) | (b & 0xFFFF);
    const uint64_t lo = (uint64_t{b >> 16} << 32) | (uint64_t{c & 0xFFFF} << 16) | (c >> 16);
    destination[0] = static_cast<uint16_t>(hi >> 36);
    destination[1] = static_cast<uint16_t>((hi >> 24) & 0xFFF);
    destination[2] = static_cast<uint16_t>((hi >> 12) & 0xFFF);
    destination[3] = static_cast<uint16_t>(hi & 0xFFF);
    destination[4] = static_cast<uint16_t>(lo >> 36);
    destination[5] = static_cast<uint16_t>((lo >> 24) & 0xFFF);
    destination[6] = static_cast<uint16_t>((lo >> 12) & 0xFFF);
    destination[7] = static_cast<uint16_t>(lo & 0xFFF);
  }
}

// 16-bit pixels arrive little-endian and are moved as whole lines.
static_assert(std::endian::native == std::endian::little, "16-bit line copies assume a little-endian host");

namespace {

void widen_8bit_line(int width, uint16_t* destination, const void* source) {
  const auto* s = static_cast<const uint8_t*>(source);
  for (int i = 0; i < width; ++i) destination[i] = s[i];
}

void copy_16bit_line(int width, uint16_t* destination, const void* source) {
  memcpy(destination, source, static_cast<size_t>(width) * 2);
}

using LineFn = void (*)(int, uint16_t*, const void*);

// Moves line pairs to their rows; every source line is sourceLineBytes long.
void reorder_pairs(uint16_t* destination, const uint8_t* source, int width, int lines, int mode,
                   size_t sourceLineBytes, LineFn line) {
  const size_t w = static_cast<size_t>(width);
  // Only whole pairs are placed, lines / 2 of them.
  for (int k = 0; k < lines / 2; ++k) {
    int even = 0, odd = 0;
    PCO_bLinePairRows(mode, lines, k, &even, &odd);
    line(width, destination + static_cast<size_t>(even) * w, source + (2 * static_cast<size_t>(k)) * sourceLineBytes);
    line(width, destination + static_cast<size_t>(odd) * w, source + (2 * static_cast<size_t>(k) + 1) * sourceLineBytes);
  }
}

// Edge 4.2 with 16-bit pixels and the "in order" mode: odd source lines fill the rows from
// the bottom up, even ones from the top down; with an odd count the last even line meets
// them in the middle row.
void reorder_edge42(uint16_t* destination, const uint8_t* source, int width, int lines) {
  const size_t w = static_cast<size_t>(width);
  const size_t lineBytes = w * 2;
  for (int i = 1, row = lines - 1; i < lines; i += 2, --row)
    memcpy(destination + static_cast<size_t>(row) * w, source + static_cast<size_t>(i) * lineBytes, lineBytes);
  for (int i = 0, row = 0; i < lines; i += 2, ++row)
    memcpy(destination + static_cast<size_t>(row) * w, source + static_cast<size_t>(i) * lineBytes, lineBytes);
}

// Probes PCO_bLinePairRows with two lines only to learn whether the mode is known.
bool validMode(int mode) {
  int a, b;
  return PCO_bLinePairRows(mode, 2, 0, &a, &b);
}

}  // namespace

void reorder_image(uint16_t* destination, const void* source, int width, int lines, int format, int flag) {
  const int packing = format & PCO_PACKING_MASK;
  const int mode = format & PCO_LINE_ORDER_MASK;
  const auto* src = static_cast<const uint8_t*>(source);
  const size_t w = static_cast<size_t>(width);
  const char* name = nullptr;
  LineFn line = nullptr;
  size_t sourceLineBytes = 0;
  switch (packing) {
    case PCO_PACKING_5X16:
      name = "5x16";
      line = copy_16bit_line;
      sourceLineBytes = w * 2;
      break;
    case PCO_PACKING_5X12:
      name = "5x12";
      line = unpack_12bit_line;
      sourceLineBytes = w * 3 / 2;
      break;
    case PCO_PACKING_10X8:
      name = "10x8";
      line = widen_8bit_line;
      sourceLineBytes = w;
      break;
    default:
      fprintf(stderr, "reorder_image: %d is an invalid data format.\n", format);
      return;
  }
  // Both format checks run before the size test, so a bad format is reported even for an empty
  // image.
  if (!validMode(mode)) {
    fprintf(stderr, "reorder_image %s: %d is an invalid data format.\n", name, format);
    return;
  }
  if (width <= 0 || lines <= 0) return;

  // Top-down needs no row mapping. A 16-bit frame is one copy of the whole frame, and other
  // packings are converted line by line in source order; flag selects the edge 4.2 order, and only
  // for 16-bit data.
  if (mode != PCO_ORDER_TOP_DOWN) {
    reorder_pairs(destination, src, width, lines, mode, sourceLineBytes, line);
  } else if (packing == PCO_PACKING_5X16 && flag) {
    reorder_edge42(destination, src, width, lines);
  } else if (packing == PCO_PACKING_5X16) {
    memcpy(destination, src, w * static_cast<size_t>(lines) * 2);
  } else {
    for (int i = 0; i < lines; ++i) line(width, destination + static_cast<size_t>(i) * w, src + static_cast<size_t>(i) * sourceLineBytes);
  }
}
