#pragma once
// Little-endian fields of byte arrays: the camera's telegrams and the sCMOS transfer
// packings are little-endian whatever the host, so fields are put and taken byte by byte.
#include <cstddef>
#include <cstdint>

inline void PCO_vPutU16(uint8_t* p, size_t offset, uint16_t v) {
  p[offset] = static_cast<uint8_t>(v);
  p[offset + 1] = static_cast<uint8_t>(v >> 8);
}

inline void PCO_vPutU32(uint8_t* p, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t PCO_wGetU16(const uint8_t* p, size_t offset) {
  return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}

inline int16_t PCO_sGetS16(const uint8_t* p, size_t offset) {
  return static_cast<int16_t>(PCO_wGetU16(p, offset));
}

inline uint32_t PCO_dwGetU32(const uint8_t* p, size_t offset) {
  return static_cast<uint32_t>(p[offset]) | (static_cast<uint32_t>(p[offset + 1]) << 8) |
         (static_cast<uint32_t>(p[offset + 2]) << 16) | (static_cast<uint32_t>(p[offset + 3]) << 24);
}
