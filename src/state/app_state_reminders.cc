// Reminder switches, the island's reminder, jump requests and the demo
// tool connections.
#include "state/demo_tool_catalog.h"
#include "state/app_state.h"

namespace velmoran::state {
namespace {

using ledger::AgentSession;
using ledger::AgentSessionState;

// An empty slot matches no kind, so callers can ask about the reminder on show without first
// checking that there is one.
bool shows(const std::optional<IslandReminder>& reminder, IslandReminderKind kind) {
  return reminder && reminder->kind == kind;
}

}  // namespace

// Switching off clears the reminder on show whatever its kind, failures included, while the
// per-kind setters below clear only kinds of their own. The re-plan comes after the preference is
// stored, in both directions.
void AppState::setReminderEnabled(bool enabled) {
  preferences_.setReminderEnabled(enabled);
  if (!enabled) reminder_.set(std::nullopt);
  replanQuotaReminders(false);
}

void AppState::setStartReminderEnabled(bool enabled) { preferences_.setNotifyOnStart(enabled); }

// Only a completion reminder is cleared here; a question or failure on show outlives this switch.
void AppState::setCompletionReminderEnabled(bool enabled) {
  preferences_.setNotifyOnComplete(enabled);
  if (!enabled && shows(reminder_.get(), IslandReminderKind::Completion)) reminder_.set(std::nullopt);
}

// Questions, approvals and plans share this one switch: presentLiveReminder checks it for all
// three before it shows a new reminder.
void AppState::setQuestionReminderEnabled(bool enabled) {
  preferences_.setNotifyOnQuestion(enabled);
  // A plan reminder stays: it asks for work in the tool, not an answer here.
  if (!enabled && (shows(reminder_.get(), IslandReminderKind::Question) ||
                   shows(reminder_.get(), IslandReminderKind::Approval))) {
    reminder_.set(std::nullopt);
  }
}

void AppState::setQuotaLowReminderEnabled(bool enabled) {
  preferences_.setNotifyOnQuotaLow(enabled);
  replanQuotaReminders(false);
}

void AppState::setQuotaResetReminderEnabled(bool enabled) {
  preferences_.setNotifyOnQuotaReset(enabled);
  replanQuotaReminders(false);
}

// Permission is asked for only when switching on, and only if the caller wants it, so stored
// settings can be put back without a system prompt.
void AppState::setSystemNotificationsEnabled(bool enabled, bool requestPermission) {
  preferences_.setSystemNotificationsEnabled(enabled);
  if (enabled && requestPermission) host_->requestNotificationPermission();
  replanQuotaReminders(false);
}

void AppState::setSystemNotificationStatus(std::string status) { systemNotificationStatus_.set(std::move(status)); }

// The master switch is checked first, then the switch of the kind. Each early return leaves the
// reminder already on show untouched, and states without a case here, such as Working, bring up
// none.
void AppState::presentLiveReminder(const AgentSession& session) {
  if (!preferences_.isReminderEnabled().get()) return;
  const std::string name = session.providerDisplayName();
  const std::string project = session.projectName.value_or(name);
  // A project "demo" with the tool "Bash" reads "demo · Bash"; a session with neither falls back
  // to the provider's name and the generic text, as in "Codex · 任务请求".
  const std::string waitingDetail = project + " · " + session.lastToolName.value_or("任务请求");
  IslandReminder next;
  switch (session.state) {
    case AgentSessionState::WaitingQuestion:
      if (!preferences_.notifyOnQuestion().get()) return;
      next.kind = IslandReminderKind::Question;
      next.title = name + " 有请求等你处理";
      next.detail = waitingDetail;
      break;
    case AgentSessionState::WaitingApproval:
      if (!preferences_.notifyOnQuestion().get()) return;
      next.kind = IslandReminderKind::Approval;
      next.title = name + " 有审批等你处理";
      next.detail = waitingDetail;
      break;
    case AgentSessionState::WaitingPlan:
      if (!preferences_.notifyOnQuestion().get()) return;
      next.kind = IslandReminderKind::Plan;
      next.title = name + " 等待计划反馈";
      next.detail = waitingDetail;
      break;
    case AgentSessionState::Completed:
      if (!preferences_.notifyOnComplete().get()) return;
      next.kind = IslandReminderKind::Completion;
      next.title = name + " 本轮任务已结束";
      next.detail = project;
      break;
    case AgentSessionState::Failed:
      // A failure needs the user whatever the per-kind switches say.
      next.kind = IslandReminderKind::Failure;
      next.title = name + " 任务遇到问题";
      // The error code is the more telling detail; without one the project stands in, itself
      // falling back to the provider's name.
      next.detail = session.errorCode.value_or(project);
      break;
    default:
      return;
  }
  reminder_.set(std::move(next));  // a fresh id: always a new reminder
}

void AppState::dismissReminder() { reminder_.set(std::nullopt); }

// The checks run from the user's setting to the mode to the target, and each refusal ends in a
// notice. The host is reached only in live mode and with a session to open.
void AppState::requestJump(const std::optional<AgentSession>& session) {
  if (preferences_.settings().disableTaskJump.get()) {
    notice_.set("任务卡跳转已禁用；请在设置 → 界面中重新开启");
    return;
  }
  if (!live_->isLiveMode().get()) {
    notice_.set("已生成模拟跳转请求：Codex · " + preferences_.settings().cursorOpenLocation.get() + "；不会启动真实工具");
    return;
  }
  const std::optional<AgentSession> target = session ? session : live_->selectedSession();
  if (!target) {
    notice_.set("暂无可打开的进行中会话");
    return;
  }
  // Set before the host is called, so that a notice raised during the jump replaces this one
  // instead of being overwritten by it.
  notice_.set("正在打开" + target->providerDisplayName() + "…");
  host_->jumpToSession(*target);
}

void AppState::connectAllToolsForDemo() {
  auto names = DemoToolCatalog::connectableNameSet();
  // Counted before the move, because a moved-from set no longer has a size to rely on.
  const std::size_t count = names.size();
  connectedTools_.set(std::move(names));
  notice_.set("已模拟配置 " + std::to_string(count) + " 个连接器；没有扫描本机应用或安装 Hook");
}

void AppState::connectCommonToolsForDemo() { connectedTools_.set(DemoToolCatalog::commonNameSet()); }

void AppState::setDemoToolConnected(std::string_view name, bool connected) {
  connectedTools_.set(DemoToolCatalog::toggled(name, connectedTools_.get(), connected));
}

}  // namespace velmoran::state
