#pragma once
// The sCMOS sensor is read out in line pairs and sent in one of several packings; the
// grabber stores a frame as it arrives. These functions turn such a frame into 16-bit
// pixels in sensor row order.
#include <cstdint>

// Data format word: bits 0-3 packing, bits 8-15 line-order mode.
constexpr int PCO_PACKING_MASK = 0x000F;
constexpr int PCO_PACKING_5X16 = 5;   // 16-bit pixels
constexpr int PCO_PACKING_5X12 = 7;   // 12-bit pixels, packed
constexpr int PCO_PACKING_10X8 = 8;   // 8-bit pixels
constexpr int PCO_LINE_ORDER_MASK = 0xFF00;
constexpr int PCO_ORDER_TOP_DOWN = 0x000;           // lines already in order
constexpr int PCO_ORDER_EDGES_TO_CENTRE = 0x100;    // pairs from top and bottom edge inwards
constexpr int PCO_ORDER_CENTRE_OUT = 0x200;         // pairs from the centre outwards
constexpr int PCO_ORDER_BOTH_UP = 0x300;            // both halves upwards
constexpr int PCO_ORDER_BOTH_DOWN = 0x400;          // both halves downwards

// Rows that source lines 2k and 2k + 1 (k < lines / 2) belong to in a line-order mode;
// false for a mode outside the five above.
bool PCO_bLinePairRows(int mode, int lines, int k, int* rowEven, int* rowOdd);

// Writes width x lines 16-bit pixels to destination (row r at r x width) from a frame as
// the grabber stored it. flag: 1 for the edge 4.2, whose 16-bit lines come edge-to-centre
// also when the mode says "in order". Width is a multiple of 8.
void reorder_image(uint16_t* destination, const void* source, int width, int lines, int format, int flag);

// Unpacks one line of 12-bit pixels (groups of 12 bytes, 8 pixels each).
void unpack_12bit_line(int width, uint16_t* destination, const void* source);
