/*
 * Generates, parses and prints 16-byte identifiers. parse and text agree on byte order and dash
 * positions, so printing a parsed value gives back the same text in lower case.
 */
#include "state/uuid.h"

#include <random>

namespace velmoran::state {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  // Each thread seeds its own engine once, on first use, so no lock is needed.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::array<std::uint8_t, 16> bytes{};
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t word = engine();
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(half * 8 + i)] = static_cast<std::uint8_t>(word >> (8 * i));
  }
  // Sets the version nibble to 4 and keeps the low bits: 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to the variant 10: 0xff becomes 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The exact length keeps text[i + 1] in range and, with four dashes, leaves 32 digits for
  // exactly 16 bytes.
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, which parse
    // checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return out;
}

}  // namespace velmoran::state
