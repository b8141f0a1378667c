// Following live events: running tools, pending one-time approvals and the
// delivery of the user's answers as the agent's events report them.
#include "state/live_sessions.h"

#include "state/interactions.h"
#include "state/state_host.h"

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

void LiveSessions::observeEvent(const NormalizedEvent& event) {
  if (!isLiveMode_.get()) return;
  const std::string key = event.provider + ":" + event.sessionID;
  // While the list is cut at kMaxSessions, a session left out of it is
  // followed in the ledger only, so the per-session maps stay as bounded as
  // the list. Otherwise an unknown session's entries wait for its record.
  if (capped_ && !find(key)) return;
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
      clearInteraction(key);
      break;
    case AgentEventType::SessionEnded:
      activeToolNames_.update(eraseKey);
      clearInteraction(key);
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
      approvalToolNames_.update(eraseKey);
      links_.interactions.followAgent(key, requestedInteraction(InteractionKind::Question, event));
      markRetentionDirty(key);
      break;
    case AgentEventType::ApprovalRequested:
      if (auto tool = event.payloadValue("tool_name")) {
        approvalToolNames_.update([&](auto& names) { return storeTool(names, std::move(*tool)); });
      } else {
        approvalToolNames_.update(eraseKey);
      }
      links_.interactions.followAgent(key, requestedInteraction(InteractionKind::Approval, event));
      markRetentionDirty(key);
      break;
    case AgentEventType::PlanRequested:
      // Plans are answered in the agent's own window; the card shows the
      // plan prompt from the session state alone.
      approvalToolNames_.update(eraseKey);
      if (links_.interactions.followAgent(key, std::nullopt)) markRetentionDirty(key);
      break;
  }
  // Only the selected session's card shows this session's tool and interaction.
  if (selectedID_.get() == key) rebuildSelectedCard();
  replanRetention();
}

void LiveSessions::clearInteraction(const std::string& key) {
  const auto eraseKey = [&key](auto& map) { return map.erase(key) > 0; };
  approvalToolNames_.update(eraseKey);
  if (links_.interactions.followAgentMovedOn(key)) markRetentionDirty(key);
}

void LiveSessions::confirmApprovalIfItsTool(const std::string& key, const NormalizedEvent& event) {
  const auto& interactions = links_.interactions.live().get();
  const auto it = interactions.find(key);
  if (it == interactions.end()) return;
  const CardInteraction& interaction = it->second;
  if (interaction.kind != InteractionKind::Approval || interaction.delivery != DeliveryState::Submitted ||
      interaction.selectedOption != Interactions::kAllowOnceOption) {
    return;
  }
  const auto approvedTool = approvalToolNames_->find(key);
  const auto tool = event.payloadValue("tool_name");
  if (approvedTool == approvalToolNames_->end() || !tool || *tool != approvedTool->second) return;
  links_.interactions.setDelivery(key, DeliveryState::Confirmed);
  markRetentionDirty(key);
  approvalToolNames_.update([&](auto& names) { return names.erase(key) > 0; });
  links_.notice.set(ledger::ProviderDisplayName::name(event.provider) + " 已开始执行获准的一次性工具请求");
}

void LiveSessions::markApprovalUnconfirmed(const std::string& sessionID, const std::string& requestID) {
  if (!find(sessionID)) return;
  const auto& interactions = links_.interactions.live().get();
  const auto it = interactions.find(sessionID);
  if (it == interactions.end()) return;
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
  links_.interactions.setDelivery(sessionID, next);
  markRetentionDirty(sessionID);
  approvalToolNames_.update([&](auto& names) { return names.erase(sessionID) > 0; });
  if (selectedID_.get() == sessionID) rebuildSelectedCard();
  links_.notice.set("等待审批结果超时；请回原工具确认请求状态");
  StateLedger* ledger = links_.ledger.get();
  if (!ledger) return;
  ledger->markInteractionUnconfirmed(requestID, "approval_wait_timeout", lifetime_.guard([this](Result<void, ledger::StoreError> result) {
    // The outcome in memory stands; only the record is missing.
    if (!result.ok()) links_.reportProblem("无法保存审批未确认状态");
  }));
}

}  // namespace velmoran::state
