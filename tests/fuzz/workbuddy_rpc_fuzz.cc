// Feeds arbitrary bytes to the WorkBuddy projections, as the fixture mode does
// with whatever arrives on standard input: the JSON-RPC permission request
// first, then the task and task-list documents. Every event they give must
// pass validation and survive the wire form unchanged, since the helper sends
// exactly encoded() and the application decodes and validates it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "intake/workbuddy_projector.h"
#include "ledger/agent_event_validator.h"
#include "ledger/normalized_event.h"

namespace {

using velmoran::Instant;
using velmoran::intake::WorkBuddyProjector;
using velmoran::ledger::AgentEventValidator;
using velmoran::ledger::NormalizedEvent;

void check(const NormalizedEvent& event) {
  if (event.provider != "workbuddy") std::abort();
  if (!AgentEventValidator::validate(event).ok()) std::abort();
  const auto line = event.encoded();
  if (!line) std::abort();
  const auto decoded = NormalizedEvent::decode(*line);
  if (!decoded.ok() || !(decoded.value() == event)) std::abort();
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
