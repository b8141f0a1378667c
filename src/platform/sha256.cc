#include "platform/sha256.h"

#include <nettle/sha2.h>

#include <cstdint>

namespace velmoran {

// Nettle rather than OpenSSL: a digest here must cost the hook helper
// nothing at start-up, and OpenSSL 3 builds its algorithm tables and reads
// its configuration file before the first digest.
std::string Sha256::hex(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * sizeof digest, '0');
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace velmoran
