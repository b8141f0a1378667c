// Checks the hook-name scan against the regular expression it stands in
// for (referenceHookName) on every valid UTF-8 input. The scan exists so
// that no backtracking engine meets 256 KiB of hook input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hook_projection_fuzz_check.h"
#include "intake/hook_stdin_reader.h"
#include "platform/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!velmoran::UnicodeText::isValidUtf8(input)) return 0;
  if (velmoran::intake::HookStdinReader::hookEventName(input) != velmoran::intake::fuzz::referenceHookName(input)) {
    std::abort();
  }
  return 0;
}
