#include "catalogs/codex_catalog_text.h"

#include <array>

#include <utf8proc.h>

#include "catalogs/codex_reader_support.h"
#include "platform/unicode_text.h"

namespace velmoran::catalogs {
namespace {

constexpr std::array<std::string_view, 11> kCodePrefixes = {
    "func ", "class ", "struct ", "enum ", "import ", "let ", "var ", "const ", "def ", "return ", "select "};

// Unicode's White_Space property, line breaks included.
bool isWhiteSpace(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isControlOrFormat(utf8proc_int32_t c) {
  const auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF;
}

// The text with white space runs folded to one space, the ends trimmed, and
// NUL, control and format characters dropped. Dropping comes first, so a
// zero-width joiner between two spaces leaves one space.
std::string cleaned(std::string_view input) {
  const std::string valid = UnicodeText::replacingInvalidUtf8(input);
  std::string out;
  out.reserve(valid.size());
  bool pendingSpace = false;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(valid.size());
  while (remaining > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &c);
    if (used <= 0) break;  // cannot happen after replacingInvalidUtf8
    if (isWhiteSpace(c)) {
      pendingSpace = !out.empty();
    } else if (!isControlOrFormat(c)) {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(used));
    }
    bytes += used;
    remaining -= used;
  }
  return out;
}

bool looksLikeCode(const std::string& text) {
  if (text.find("```") != std::string::npos || text.find_first_of("{}") != std::string::npos) return true;
  const std::string lower = CodexReaderSupport::asciiLowercased(text.substr(0, 8));
  for (const auto prefix : kCodePrefixes) {
    if (lower.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The longest prefix of whole grapheme clusters with at most `characters`
// clusters and `maxBytes` bytes.
std::string prefixOfCharacters(const std::string& text, std::size_t characters, std::size_t maxBytes) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  utf8proc_ssize_t clusterEnd = 0;  // end of the last whole cluster kept
  std::size_t count = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  while (pos < size) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes + pos, size - pos, &c);
    if (used <= 0) break;
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state)) {
      // A new cluster starts at `pos`: the one before it is whole.
      if (previous >= 0) clusterEnd = pos;
      if (count == characters) break;
      ++count;
    }
    if (static_cast<std::size_t>(pos + used) > maxBytes) break;
    previous = c;
    pos += used;
  }
  if (pos >= size) clusterEnd = size;
  return text.substr(0, static_cast<std::size_t>(clusterEnd));
}

}  // namespace

std::optional<std::string> CodexCatalogText::safeDisplayText(const std::optional<std::string_view>& text,
                                                             std::size_t characterLimit) {
  if (!text) return std::nullopt;
  std::string out = cleaned(*text);
  if (out.empty() || looksLikeCode(out)) return std::nullopt;
  out = prefixOfCharacters(out, characterLimit, kMaxBytes);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace velmoran::catalogs
