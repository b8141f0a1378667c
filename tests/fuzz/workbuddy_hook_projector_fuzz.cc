// Feeds arbitrary bytes to the WorkBuddy hook projector and its notification
// filter, as WorkBuddy's hook does through standard input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hook_projection_fuzz_check.h"
#include "intake/workbuddy_hook_projector.h"

using namespace velmoran::intake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto event = WorkBuddyHookProjector::project(input, velmoran::Instant::fromMillis(1'740'816'930'250));
  fuzz::checkEvent(event);
  // An ignored notification never becomes an event.
  if (WorkBuddyHookProjector::isIgnoredNotification(input) && event) std::abort();
  fuzz::checkHookName(input);
  return 0;
}
