/*
 * Turns percent escapes back into bytes in one left-to-right pass shared by a strict and a lenient
 * decoder, which differ only in whether a malformed escape ends the pass or is copied as it
 * stands.
 */
#include "platform/percent_encoding.h"

namespace velmoran {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes into `out`; false at the first malformed escape when `strict`.
bool decodeInto(std::string_view text, bool strict, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: "%4" stops at 0 + 2 < 2. "%41" gives 4 * 16 + 1 = 65, "A". Output
    // is not scanned again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '%' && strict) {
      return false;
    } else {
      out += text[i];
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> PercentEncoding::decode(std::string_view text) {
  std::string out;
  if (!decodeInto(text, /*strict=*/true, out)) return std::nullopt;
  return out;
}

std::string PercentEncoding::decodeLeniently(std::string_view text) {
  std::string out;
  decodeInto(text, /*strict=*/false, out);
  return out;
}

}  // namespace velmoran
