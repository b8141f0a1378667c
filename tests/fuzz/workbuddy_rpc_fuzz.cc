// Feeds arbitrary bytes to the WorkBuddy projections, as the fixture mode does
// with whatever arrives on standard input: the JSON-RPC permission request
// first, then the task and task-list documents. Every event they give must be
// WorkBuddy's and pass the same checks as a hook projector's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "hook_projection_fuzz_check.h"
#include "intake/workbuddy_projector.h"

namespace {

using velmoran::Instant;
using velmoran::intake::WorkBuddyProjector;
using velmoran::ledger::NormalizedEvent;

void check(const NormalizedEvent& event) {
  if (event.provider != "workbuddy") std::abort();
  velmoran::intake::fuzz::checkEvent(event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Instant now = Instant::fromMillis(1'740'816'930'250);
  if (const auto event = WorkBuddyProjector::projectPermissionRequest(input, now)) {
    check(*event);
    if (event->source != WorkBuddyProjector::kPermissionSource || event->payload.count("request_id") != 1) std::abort();
  }
  if (const auto event = WorkBuddyProjector::projectTask(input, now)) check(*event);
  for (const auto& event : WorkBuddyProjector::projectTasks(input, now)) check(event);
  return 0;
}
