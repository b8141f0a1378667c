// Feeds arbitrary bytes to the Codex and DeepSeek Harness projectors and the
// Codex acknowledgement decision, as an agent's hook does through standard
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hook_projection_fuzz_check.h"
#include "intake/codex_hook_projector.h"
#include "intake/deepseek_hook_projector.h"

using namespace velmoran::intake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto now = velmoran::Instant::fromMillis(1'740'816'930'250);
  const auto codex = CodexHookProjector::project(input, now);
  fuzz::checkEvent(codex);
  const auto deepseek = DeepSeekHookProjector::project(input, now);
  fuzz::checkEvent(deepseek);
  if (deepseek && (!codex || deepseek->eventID != "deepseek-" + codex->eventID)) std::abort();
  (void)CodexHookProjector::requiresJSONAcknowledgement(input);
  fuzz::checkHookName(input);
  return 0;
}
