#include "platform/unicode_text.h"

#include <utf8proc.h>

namespace velmoran {

namespace {

template <typename Visit>
bool forEachScalar(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t scalar = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &scalar);
    if (used <= 0 || scalar < 0) return false;
    if (!visit(scalar)) return true;
    bytes += used;
    remaining -= used;
  }
  return true;
}

}  // namespace

bool UnicodeText::isValidUtf8(std::string_view text) {
  return forEachScalar(text, [](utf8proc_int32_t) { return true; });
}

bool UnicodeText::containsControlCharacter(std::string_view text) {
  bool found = false;
  const bool valid = forEachScalar(text, [&](utf8proc_int32_t scalar) {
    const auto category = utf8proc_category(scalar);
    found = category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF;
    return !found;
  });
  return found || !valid;
}

std::string_view UnicodeText::prefixOfBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes so a scalar is never split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace velmoran
