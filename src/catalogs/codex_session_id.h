#pragma once

#include <cstddef>
#include <string_view>

namespace velmoran::catalogs {

// The rule every Codex reader applies to a thread identifier before it goes
// into a request: 1 to 160 bytes, each one of A-Z, a-z, 0-9, ".", "_" and "-".
// Pure; any thread.
struct CodexSessionID {
  static constexpr std::size_t kMaxBytes = 160;

  static constexpr bool isSafe(std::string_view id) {
    if (id.empty() || id.size() > kMaxBytes) return false;
    for (const char c : id) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
      if (!allowed) return false;
    }
    return true;
  }
};

}  // namespace velmoran::catalogs
