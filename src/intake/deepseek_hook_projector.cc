#include "intake/deepseek_hook_projector.h"

#include "intake/codex_hook_projector.h"
#include "intake/hook_projection_rules.h"

namespace velmoran::intake {

std::optional<ledger::NormalizedEvent> DeepSeekHookProjector::project(std::string_view input, Instant now) {
  auto event = CodexHookProjector::project(input, now);
  if (!event || event->type == ledger::AgentEventType::ApprovalRequested ||
      event->type == ledger::AgentEventType::QuestionRequested) {
    return std::nullopt;
  }
  event->provider = "deepseek";
  event->source = std::string(kSource);
  event->eventID = "deepseek-" + event->eventID;
  return HookProjectionRules::finish(std::move(*event));
}

}  // namespace velmoran::intake
