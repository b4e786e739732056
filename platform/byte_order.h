#pragma once
// Explicit byte order of fields in files and packets, independent of the machine's own order:
// little-endian 32-bit fields in the index and category files, big-endian (network order) 16-bit
// fields in ICMP and NetBIOS packets.
#include <cstdint>

namespace mvplat {

inline void PutLe32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t GetLe32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

inline void PutBe16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

inline uint16_t GetBe16(const uint8_t* in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }

}  // namespace mvplat
