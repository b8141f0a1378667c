#include "platform/unicode_text.h"

#include <algorithm>
#include <string>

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

// The index after the terminal escape sequence that starts at text[at] (ESC):
// CSI ("ESC [" up to a final byte from @ to ~), OSC ("ESC ]" up to BEL or
// "ESC \\"), else ESC and the byte after it.
std::size_t afterEscape(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size()) return i;
  if (text[i] == '[') {
    for (++i; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return i;
  }
  if (text[i] == ']') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\a') return i + 1;
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    }
    return i;
  }
  return i + 1;
}

}  // namespace

std::string UnicodeText::printableLine(std::string_view bytes) {
  const std::string text = replacingInvalidUtf8(bytes);
  std::string out;
  bool pendingBreak = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i = afterEscape(text, i);
      continue;
    }
    // A line's indent adds nothing to one line.
    if (pendingBreak && (text[i] == ' ' || text[i] == '\t')) {
      ++i;
      continue;
    }
    utf8proc_int32_t scalar = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                       static_cast<utf8proc_ssize_t>(text.size() - i), &scalar);
    const std::size_t step = used > 0 ? static_cast<std::size_t>(used) : 1;  // valid UTF-8 by now
    const auto category = utf8proc_category(scalar);
    // U+2028 and U+2029 (the only line and paragraph separators) end a line
    // in the journal's viewers and in editors as a newline does.
    if (text[i] == '\n' || text[i] == '\r' || category == UTF8PROC_CATEGORY_ZL ||
        category == UTF8PROC_CATEGORY_ZP) {
      pendingBreak = !out.empty();
      i += step;
      continue;
    }
    if (text[i] == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (category != UTF8PROC_CATEGORY_CC && category != UTF8PROC_CATEGORY_CF) {
      if (pendingBreak) out += " | ";
      pendingBreak = false;
      out.append(text, i, step);
    }
    i += step;
  }
  return out;
}

std::string_view UnicodeText::suffixOfBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t start = text.size() - maxBytes;
  // Step over continuation bytes so a scalar is never split.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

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

std::string_view UnicodeText::prefixOfCharacters(std::string_view text, std::size_t maxCharacters) {
  if (text.size() <= maxCharacters) return text;  // every character is at least one byte
  std::size_t characters = 0;
  std::size_t offset = 0;
  std::size_t end = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  const bool complete = forEachScalar(text, [&](utf8proc_int32_t scalar) {
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, scalar, &state)) {
      if (characters == maxCharacters) return false;
      ++characters;
    }
    previous = scalar;
    // The scalar's length, from its lead byte (the text is known to be well-formed here).
    const auto lead = static_cast<unsigned char>(text[offset]);
    offset += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    end = offset;
    return true;
  });
  (void)complete;  // an ill-formed byte ends the prefix where the last whole scalar ended
  return text.substr(0, end);
}

std::string UnicodeText::replacingInvalidUtf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      const unsigned char c = at(i + good);
      const bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (good == length) out.append(bytes.substr(i, length));
    else out += kReplacement;
    i += good;
  }
  return out;
}

std::string_view UnicodeText::trimmingNonAlphanumerics(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t first = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t scalar = -1;
    utf8proc_ssize_t used = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &scalar);
    if (used <= 0) used = 1;  // a byte that is not UTF-8 counts as a separator
    bool alphanumeric = false;
    if (scalar >= 0) {
      switch (utf8proc_category(scalar)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
          alphanumeric = true;
          break;
        default:
          break;
      }
    }
    if (alphanumeric) {
      first = std::min(first, at);
      end = at + static_cast<std::size_t>(used);
    }
    at += static_cast<std::size_t>(used);
  }
  return first < end ? text.substr(first, end - first) : std::string_view();
}

}  // namespace velmoran
