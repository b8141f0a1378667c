#include "intake/hook_stdin_reader.h"

#include <unistd.h>

#include <cerrno>

#include "intake/hook_text.h"
#include "platform/unicode_text.h"

namespace velmoran::intake {

namespace {

constexpr std::string_view kKeys[] = {"hook_event_name", "hookEventName"};

// Skips pattern spaces from `pos`; returns the first position after them.
std::size_t skipSpaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    char32_t scalar = 0;
    const std::size_t used = HookText::decode(text, pos, scalar);
    if (!HookText::isPatternSpace(scalar)) break;
    pos += used;
  }
  return pos;
}

// Matches the rest of the pattern after a quoted key ending before `pos`;
// the value's bytes when it matches.
std::optional<std::string_view> matchValue(std::string_view text, std::size_t pos) {
  pos = skipSpaces(text, pos);
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  pos = skipSpaces(text, pos + 1);
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  const std::size_t begin = pos + 1;
  // Quotation mark and backslash are ASCII, so they never sit inside a
  // multi-byte sequence and a byte search finds exactly them.
  const std::size_t end = text.find_first_of("\"\\", begin);
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return text.substr(begin, end - begin);
}

}  // namespace

HookStdinReader::Input HookStdinReader::read(int fd, std::size_t limit) {
  Input input;
  char buffer[kReadChunkBytes];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const auto count = static_cast<std::size_t>(n);
    const std::size_t remaining = limit - input.bytes.size();
    if (remaining < count) input.truncated = true;
    if (remaining > 0) input.bytes.append(buffer, remaining < count ? remaining : count);
  }
  return input;
}

std::optional<std::string> HookStdinReader::hookEventName(std::string_view text) {
  // Every match starts at a quotation mark that opens one of the keys, so
  // trying each such mark in order finds the leftmost match. Each try reads
  // at most up to the next quotation mark, which keeps the scan linear.
  for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"', quote + 1)) {
    for (const std::string_view key : kKeys) {
      const std::size_t keyEnd = quote + 1 + key.size();
      if (keyEnd >= text.size() || text.compare(quote + 1, key.size(), key) != 0 || text[keyEnd] != '"') continue;
      const auto value = matchValue(text, keyEnd + 1);
      if (!value) continue;
      std::string name = UnicodeText::replacingInvalidUtf8(*value);
      if (!UnicodeText::isSafeLabel(name, kMaxHookNameBytes)) return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace velmoran::intake
