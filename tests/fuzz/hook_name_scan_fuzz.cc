// Checks the hook-name scan against the regular expression it stands in
// for, "(?:hook_event_name|hookEventName)"\s*:\s*"([^"\\]*)" with \s as
// tab, line feed, form feed, carriage return and the Unicode separators,
// on every valid UTF-8 input. The scan exists so that no backtracking
// engine meets 256 KiB of hook input; RE2 (linear as well) is the reference.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "intake/hook_stdin_reader.h"
#include "platform/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!velmoran::UnicodeText::isValidUtf8(input)) return 0;
  static const RE2 pattern(R"re("(?:hook_event_name|hookEventName)"[\t\n\f\r\p{Z}]*:[\t\n\f\r\p{Z}]*"([^"\\]*)")re");
  std::string capture;
  std::optional<std::string> want;
  if (RE2::PartialMatch(input, pattern, &capture) &&
      velmoran::UnicodeText::isSafeLabel(capture, velmoran::intake::HookStdinReader::kMaxHookNameBytes)) {
    want = capture;
  }
  if (velmoran::intake::HookStdinReader::hookEventName(input) != want) std::abort();
  return 0;
}
