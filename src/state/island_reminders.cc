/*
 * Holds the island's one current reminder and turns session states into it. Each switch method
 * stores its value through Preferences first; some then clear the shown reminder, and some ask
 * QuotaState to re-plan. presentLive reads the stored switches back at each call, so a switch
 * needs no copy here to affect later reminders. Switching, presenting, showing and dismissing all
 * meet in shown_, where the last write wins.
 */
#include "state/island_reminders.h"

#include "state/preferences.h"
#include "state/quota_state.h"
#include "state/state_host.h"

namespace velmoran::state {
namespace {

using ledger::AgentSession;
using ledger::AgentSessionState;

// False for an empty slot, so callers need no separate check before comparing kinds.
bool shows(const std::optional<IslandReminder>& reminder, IslandReminderKind kind) {
  return reminder && reminder->kind == kind;
}

}  // namespace

void IslandReminders::setEnabled(bool enabled) {
  // Stored before the re-plan below, so a plan that reads this preference finds the new value.
  links_.preferences.setReminderEnabled(enabled);
  // Clears a reminder of whatever kind, plans and failures included, unlike the per-kind switches.
  if (!enabled) shown_.set(std::nullopt);
  links_.quota.replanReminders(false);
}

void IslandReminders::setStartEnabled(bool enabled) { links_.preferences.setNotifyOnStart(enabled); }

void IslandReminders::setCompletionEnabled(bool enabled) {
  links_.preferences.setNotifyOnComplete(enabled);
  if (!enabled && shows(shown_.get(), IslandReminderKind::Completion)) shown_.set(std::nullopt);
}

void IslandReminders::setQuestionEnabled(bool enabled) {
  links_.preferences.setNotifyOnQuestion(enabled);
  // A plan reminder stays: it asks for work in the tool, not an answer here.
  if (!enabled &&
      (shows(shown_.get(), IslandReminderKind::Question) || shows(shown_.get(), IslandReminderKind::Approval))) {
    shown_.set(std::nullopt);
  }
}

void IslandReminders::setQuotaLowEnabled(bool enabled) {
  links_.preferences.setNotifyOnQuotaLow(enabled);
  links_.quota.replanReminders(false);
}

void IslandReminders::setQuotaResetEnabled(bool enabled) {
  links_.preferences.setNotifyOnQuotaReset(enabled);
  links_.quota.replanReminders(false);
}

void IslandReminders::setSystemNotificationsEnabled(bool enabled, bool requestPermission) {
  links_.preferences.setSystemNotificationsEnabled(enabled);
  if (enabled && requestPermission) links_.host->requestNotificationPermission();
  links_.quota.replanReminders(false);
}

void IslandReminders::setSystemNotificationStatus(std::string status) {
  systemNotificationStatus_.set(std::move(status));
}

void IslandReminders::presentLive(const AgentSession& session) {
  const Preferences& preferences = links_.preferences;
  // The main switch comes first and also holds back failures, which skip the per-kind switches.
  // Returning leaves an earlier reminder in place.
  if (!preferences.isReminderEnabled().get()) return;
  const std::string name = session.providerDisplayName();
  // Without a project name the provider's display name stands in, so the detail line still has a
  // subject.
  const std::string project = session.projectName.value_or(name);
  const std::string waitingDetail = project + " · " + session.lastToolName.value_or("任务请求");
  IslandReminder next;
  switch (session.state) {
    case AgentSessionState::WaitingQuestion:
      if (!preferences.notifyOnQuestion().get()) return;
      next.kind = IslandReminderKind::Question;
      next.title = name + " 有请求等你处理";
      next.detail = waitingDetail;
      break;
    case AgentSessionState::WaitingApproval:
      if (!preferences.notifyOnQuestion().get()) return;
      next.kind = IslandReminderKind::Approval;
      next.title = name + " 有审批等你处理";
      next.detail = waitingDetail;
      break;
    case AgentSessionState::WaitingPlan:
      if (!preferences.notifyOnQuestion().get()) return;
      next.kind = IslandReminderKind::Plan;
      next.title = name + " 等待计划反馈";
      next.detail = waitingDetail;
      break;
    case AgentSessionState::Completed:
      if (!preferences.notifyOnComplete().get()) return;
      next.kind = IslandReminderKind::Completion;
      next.title = name + " 本轮任务已结束";
      next.detail = project;
      break;
    case AgentSessionState::Failed:
      // A failure needs the user whatever the per-kind switches say.
      next.kind = IslandReminderKind::Failure;
      next.title = name + " 任务遇到问题";
      next.detail = session.errorCode.value_or(project);
      break;
    // Detected, working, cancelled and closed sessions bring up nothing, and do not clear what is
    // shown either.
    default:
      return;
  }
  next.sessionID = session.id();
  shown_.set(std::move(next));  // a fresh id: always a new reminder
}

}  // namespace velmoran::state
