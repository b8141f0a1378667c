/*
 * Draws 16 bytes from std::random_device, marks them as a version 4 UUID and prints them in groups
 * of 8-4-4-4-12 digits.
 */
#include "platform/random_uuid.h"

#include <array>
#include <cstddef>
#include <random>

namespace velmoran {

std::string randomUuid() {
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const unsigned int word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  // Byte 6 keeps its low half, so 0xAB becomes 0x4B; byte 8 becomes 0x80 to 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace velmoran
