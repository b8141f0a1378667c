// Following live events: running tools, pending one-time approvals and the
// delivery of the user's answers as the agent's events report them.
#include "state/app_state.h"

namespace velmoran::state {

using ledger::AgentEventType;
using ledger::NormalizedEvent;

namespace {

CardInteraction requestedInteraction(InteractionKind kind, const NormalizedEvent& event) {
  CardInteraction interaction;
  interaction.kind = kind;
  interaction.delivery = DeliveryState::Idle;
  interaction.requestID = event.payloadValue("request_id");
  if (kind == InteractionKind::Question) {
    interaction.title = "等待原工具输入";
    interaction.prompt = "原工具正在等待你的回答。";
  } else {
    interaction.title = "一次性审批请求";
    interaction.prompt =
        ledger::ProviderDisplayName::name(event.provider) + " 正在等待工具批准。工具输入不会保存在Velmoran中。";
    interaction.options = {std::string(Interactions::kAllowOnceOption), std::string(Interactions::kDenyOnceOption)};
  }
  return interaction;
}

}  // namespace

void AppState::observeLiveEvent(const NormalizedEvent& event) {
  if (!isLiveMode_.get()) return;
  const std::string key = event.provider + ":" + event.sessionID;
  // While the list is cut at kMaxLiveSessions, a session left out of it is
  // followed in the ledger only, so the per-session maps stay as bounded as
  // the list. Otherwise an unknown session's entries wait for its record.
  if (liveSessionsCapped_ && !findLiveSession(key)) return;
  // In place: copying a map of every session to erase one entry made each
  // event cost as much as all sessions held.
  const auto eraseKey = [&key](auto& map) { return map.erase(key) > 0; };
  const auto storeTool = [&key](auto& names, std::string tool) {
    const auto [it, added] = names.try_emplace(key, tool);
    if (!added && it->second == tool) return false;
    it->second = std::move(tool);
    return true;
  };
  switch (event.type) {
    case AgentEventType::SessionDetected:
    case AgentEventType::SessionStarted:
    case AgentEventType::SubagentStarted:
    case AgentEventType::SubagentFinished:
    case AgentEventType::UsageUpdated:
      break;
    case AgentEventType::UserPrompt:
    case AgentEventType::InteractionCancelled:
      clearLiveInteraction(key);
      break;
    case AgentEventType::SessionEnded:
      activeToolNames_.update(eraseKey);
      clearLiveInteraction(key);
      break;
    case AgentEventType::ToolStarted:
      if (auto tool = event.payloadValue("tool_name")) {
        activeToolNames_.update([&](auto& names) { return storeTool(names, std::move(*tool)); });
      } else {
        activeToolNames_.update(eraseKey);
      }
      confirmApprovalIfItsTool(key, event);
      break;
    case AgentEventType::ToolFinished:
    case AgentEventType::ToolFailed:
      activeToolNames_.update(eraseKey);
      confirmApprovalIfItsTool(key, event);
      break;
    case AgentEventType::QuestionRequested:
      interactions_->codexQuestionRequests_.update(eraseKey);
      interactions_->approvalToolNames_.update(eraseKey);
      interactions_->live_.mutate(
          [&](auto& interactions) { interactions[key] = requestedInteraction(InteractionKind::Question, event); });
      markRetentionDirty(key);
      break;
    case AgentEventType::ApprovalRequested:
      interactions_->codexQuestionRequests_.update(eraseKey);
      if (auto tool = event.payloadValue("tool_name")) {
        interactions_->approvalToolNames_.update([&](auto& names) { return storeTool(names, std::move(*tool)); });
      } else {
        interactions_->approvalToolNames_.update(eraseKey);
      }
      interactions_->live_.mutate(
          [&](auto& interactions) { interactions[key] = requestedInteraction(InteractionKind::Approval, event); });
      markRetentionDirty(key);
      break;
    case AgentEventType::PlanRequested:
      // Plans are answered in the agent's own window; the card shows the
      // plan prompt from the session state alone.
      interactions_->codexQuestionRequests_.update(eraseKey);
      interactions_->approvalToolNames_.update(eraseKey);
      if (interactions_->live_->contains(key)) {
        interactions_->live_.mutate(eraseKey);
        markRetentionDirty(key);
      }
      break;
  }
  // Only the selected session's card shows this session's tool and interaction.
  if (selectedLiveSessionID_.get() == key) rebuildSelectedCard();
  replanRetention();
}

void AppState::clearLiveInteraction(const std::string& key) {
  const auto eraseKey = [&key](auto& map) { return map.erase(key) > 0; };
  interactions_->codexQuestionRequests_.update(eraseKey);
  interactions_->approvalToolNames_.update(eraseKey);
  const auto it = interactions_->live_->find(key);
  if (it == interactions_->live_->end()) return;
  markRetentionDirty(key);
  switch (it->second.delivery) {
    case DeliveryState::Submitted:
      // The answer went out, but the agent moved on without the event that
      // would have confirmed it.
      interactions_->live_.mutate([&](auto& interactions) { interactions[key].delivery = DeliveryState::Unconfirmed; });
      break;
    case DeliveryState::Idle:
      interactions_->live_.mutate(eraseKey);
      break;
    default:
      break;  // the card goes on showing the outcome
  }
}

void AppState::confirmApprovalIfItsTool(const std::string& key, const NormalizedEvent& event) {
  const auto it = interactions_->live_->find(key);
  if (it == interactions_->live_->end()) return;
  const CardInteraction& interaction = it->second;
  if (interaction.kind != InteractionKind::Approval || interaction.delivery != DeliveryState::Submitted ||
      interaction.selectedOption != Interactions::kAllowOnceOption) {
    return;
  }
  const auto approvedTool = interactions_->approvalToolNames_->find(key);
  const auto tool = event.payloadValue("tool_name");
  if (approvedTool == interactions_->approvalToolNames_->end() || !tool || *tool != approvedTool->second) return;
  interactions_->live_.mutate([&](auto& interactions) { interactions[key].delivery = DeliveryState::Confirmed; });
  markRetentionDirty(key);
  interactions_->approvalToolNames_.update([&](auto& names) { return names.erase(key) > 0; });
  notice_.set(ledger::ProviderDisplayName::name(event.provider) + " 已开始执行获准的一次性工具请求");
}

void AppState::markLiveApprovalUnconfirmed(const std::string& sessionID, const std::string& requestID) {
  if (!findLiveSession(sessionID)) return;
  const auto it = interactions_->live_->find(sessionID);
  if (it == interactions_->live_->end()) return;
  const CardInteraction& interaction = it->second;
  if (interaction.kind != InteractionKind::Approval || interaction.requestID != requestID) return;
  DeliveryState next;
  if (interaction.delivery == DeliveryState::Idle) {
    next = DeliveryState::Expired;  // the user never answered in time
  } else if (interaction.delivery == DeliveryState::Submitted) {
    next = DeliveryState::Unconfirmed;  // answered, but the agent's side did not take it in time
  } else {
    return;
  }
  interactions_->live_.mutate([&](auto& interactions) { interactions[sessionID].delivery = next; });
  markRetentionDirty(sessionID);
  interactions_->approvalToolNames_.update([&](auto& names) { return names.erase(sessionID) > 0; });
  if (selectedLiveSessionID_.get() == sessionID) rebuildSelectedCard();
  notice_.set("等待审批结果超时；请回原工具确认请求状态");
  StateLedger* ledger = persistenceStore_.get();
  if (!ledger) return;
  ledger->markInteractionUnconfirmed(requestID, "approval_wait_timeout", guarded([this](Result<void, ledger::StoreError> result) {
    // The outcome in memory stands; only the record is missing.
    if (!result.ok()) setBackendNotice("无法保存审批未确认状态");
  }));
}

}  // namespace velmoran::state
