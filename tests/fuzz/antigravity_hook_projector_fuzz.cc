// Feeds arbitrary bytes to the Antigravity hook projector and its
// acknowledgement, as Antigravity's hook does through standard input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hook_projection_fuzz_check.h"
#include "intake/antigravity_hook_projector.h"

using namespace velmoran::intake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::checkEvent(AntigravityHookProjector::project(input, velmoran::Instant::fromMillis(1'740'816'930'250)));
  const auto ack = AntigravityHookProjector::acknowledgementJSON(input);
  if (ack != "{}\n" && ack != "{\"decision\":\"stop\"}\n") std::abort();
  fuzz::checkHookName(input);
  return 0;
}
