// Feeds arbitrary bytes to the Antigravity hook projector and its
// acknowledgement, as Antigravity's hook does through standard input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hook_projection_fuzz_check.h"
#include "intake/antigravity_hook_projector.h"
#include "platform/unicode_text.h"

using namespace velmoran::intake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::checkEvent(AntigravityHookProjector::project(input, velmoran::Instant::fromMillis(1'740'816'930'250)));
  const auto ack = AntigravityHookProjector::acknowledgementJSON(input);
  const bool stops = ack == "{\"decision\":\"stop\"}\n";
  if (!stops && ack != "{}\n") std::abort();
  // Antigravity stops its agent on {"decision":"stop"}: only a Stop hook may
  // get it. The hook name must stand quoted in the input for that.
  if (stops && input.find("\"Stop\"") == std::string_view::npos) std::abort();
  // On text the regular expression can read, it decides the answer.
  if (velmoran::UnicodeText::isValidUtf8(input) && stops != (fuzz::referenceHookName(input) == "Stop")) std::abort();
  fuzz::checkHookName(input);
  return 0;
}
