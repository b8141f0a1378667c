#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::intake {

// Reads a hook's standard input and finds the hook's name in it. The hook
// helper and the projectors' acknowledgement decisions share it. Pure
// functions over their arguments; any thread.
struct HookStdinReader {
  struct Input {
    std::string bytes;       // at most the limit
    bool truncated = false;  // the input held more bytes than the limit
  };

  // Reads `fd` to its end in 16 KiB chunks, keeping the first `limit` bytes
  // and dropping the rest, so memory stays bounded however much arrives.
  // EINTR is retried; any other read error ends the input there.
  static Input read(int fd, std::size_t limit);

  // The value of the first "hook_event_name" or "hookEventName" key in the
  // raw text: a quoted key, optional white space, a colon, optional white
  // space and a quoted value without quotation mark or backslash. Works on
  // text that is not JSON or was cut at the limit. None unless the value is
  // 1 to 64 bytes without control characters (invalid UTF-8 in the value
  // counts as U+FFFD). A single linear pass: no backtracking, no recursion.
  static std::optional<std::string> hookEventName(std::string_view bytes);

  static constexpr std::size_t kReadChunkBytes = 16384;
  static constexpr std::size_t kMaxHookNameBytes = 64;
};

}  // namespace velmoran::intake
