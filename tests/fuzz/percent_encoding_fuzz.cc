// Checks percent decoding by its definitions: the strict reading accepts a
// text exactly when every "%" starts two hex digits; the lenient reading is
// the strict one of the same text with each stray "%" escaped as "%25"; and
// any bytes escaped (some, all or none, in either case of hex digit) decode
// back to themselves.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/percent_encoding.h"

namespace {

using velmoran::PercentEncoding;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isWellFormed(std::string_view text) {
  static const RE2* const pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // any bytes
    options.set_dot_nl(true);
    return new RE2(R"re((?:[^%]|%[0-9A-Fa-f]{2})*)re", options);
  }();
  return RE2::FullMatch(text, *pattern);
}

std::string strayPercentsEscaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
    if (text[i] == '%' && !escape) {
      out += "%25";
      continue;
    }
    out.append(text.substr(i, escape ? 3 : 1));
    if (escape) i += 2;
  }
  return out;
}

// Each byte escaped or not by the bits of `pattern`; "%" always escaped.
std::string escaped(std::string_view bytes, std::uint8_t pattern) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const unsigned bit = (pattern >> (i % 8)) & 1;
    if (byte != '%' && bit == 0) {
      out += bytes[i];
      continue;
    }
    const char* digits = (i / 8) % 2 == 0 ? kUpper : kLower;
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto strict = PercentEncoding::decode(input);
  if (strict.has_value() != isWellFormed(input)) std::abort();
  const std::string lenient = PercentEncoding::decodeLeniently(input);
  if (strict && lenient != *strict) std::abort();
  if (PercentEncoding::decode(strayPercentsEscaped(input)) != lenient) std::abort();
  if (size > 0 && PercentEncoding::decode(escaped(input.substr(1), data[0])) != input.substr(1)) std::abort();
  return 0;
}
