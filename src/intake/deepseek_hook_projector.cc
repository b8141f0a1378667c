#include "intake/deepseek_hook_projector.h"

#include <nlohmann/json.hpp>

#include "intake/codex_hook_projector.h"
#include "intake/hook_projection_rules.h"

namespace velmoran::intake {

namespace {

// The bridge hands a tool's result over as text; a command that failed ends
// with "[exit code: N]", the only sign of its failure.
bool endsWithFailedExitCode(const nlohmann::json& input) {
  const auto response = input.find("tool_response");
  if (response == input.end() || !response->is_string()) return false;
  std::string_view text = response->get_ref<const std::string&>();
  constexpr std::string_view kOpening = "[exit code: ";
  if (!text.ends_with(']')) return false;
  text.remove_suffix(1);
  const auto opening = text.rfind(kOpening);
  if (opening == std::string_view::npos) return false;
  std::string_view number = text.substr(opening + kOpening.size());
  if (number.starts_with('-')) number.remove_prefix(1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return number.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

std::optional<ledger::NormalizedEvent> DeepSeekHookProjector::project(std::string_view input, Instant now) {
  auto event = CodexHookProjector::project(input, now);
  if (!event || event->type == ledger::AgentEventType::ApprovalRequested ||
      event->type == ledger::AgentEventType::QuestionRequested) {
    return std::nullopt;
  }
  if (event->type == ledger::AgentEventType::ToolFinished) {
    // The Codex projection read the same input, so it parses.
    if (const auto object = HookProjectionRules::parseObject(input); object && endsWithFailedExitCode(*object)) {
      event->type = ledger::AgentEventType::ToolFailed;
      event->payload["error_code"] = "tool_exit_nonzero";
    }
  }
  event->provider = "deepseek";
  event->source = std::string(kSource);
  event->eventID = "deepseek-" + event->eventID;
  return HookProjectionRules::finish(std::move(*event));
}

}  // namespace velmoran::intake
