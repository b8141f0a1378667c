/*
 * Builds the lists of cards taken out of the island from the store's current state, and carries
 * out the button of a row. Each row holds its action and session id as data, so restoreRow needs
 * just the store and that row. Restoring changes the store and not the model, which has to be
 * built again to show the result.
 */
#include "windows/hidden_sessions_presenter.h"

#include "windows/settings_store.h"

namespace velmoran::windows {

namespace {

std::string sessionLabel(const ledger::AgentSession& session) {
  // An empty project name counts as none, so the title stands in instead of a blank label.
  if (session.projectName && !session.projectName->empty()) return *session.projectName;
  return session.title;
}

RestorableList sessionList(const std::vector<ledger::AgentSession>& sessions, const char* button,
                           RestoreAction action) {
  RestorableList list;
  for (const auto& session : sessions) {
    // Checked before the push, so the list stops at exactly 200 rows: 203 sessions give 200 rows
    // and 3 unlisted, while 200 sessions end the loop normally and leave unlisted at 0.
    if (list.rows.size() == kMaxRestorableRows) {
      list.unlisted = sessions.size() - kMaxRestorableRows;
      break;
    }
    list.rows.push_back({session.id(), sessionLabel(session), button, action});
  }
  return list;
}

}  // namespace

HiddenSessionsModel presentHiddenSessions(const SettingsStore& store) {
  HiddenSessionsModel model;
  if (store.isLiveMode().get()) {
    model.hidden = sessionList(store.hiddenLiveRootSessions(), "恢复显示", RestoreAction::ShowLiveSession);
    if (model.hidden.rows.empty()) model.hidden.placeholder = "没有已隐藏的 AI 工具会话";
  } else if (store.isTaskVisible().get()) {
    model.hidden.placeholder = "没有已隐藏的任务";
  } else {
    // The id can stay empty because restoreRow does not read it for ShowDemoTask.
    model.hidden.rows.push_back({"", store.task().get().title, "恢复显示", RestoreAction::ShowDemoTask});
    model.hidden.note = "隐藏不会停止任务；恢复后继续显示当前状态。";
  }

  model.ignored = sessionList(store.ignoredLiveRootSessions(), "恢复会话", RestoreAction::RestoreIgnoredSession);
  if (model.ignored.rows.empty()) {
    model.ignored.placeholder = "没有已忽略的 AI 工具会话";
  } else {
    model.ignored.note = "忽略只隐藏这张会话卡，不改变任务状态；后续事件不会自动恢复显示。";
  }
  return model;
}

void restoreRow(const SettingsStore& store, const RestorableRow& row) {
  switch (row.action) {
    case RestoreAction::ShowLiveSession:
      store.setLiveSessionHidden(row.id, false);
      return;
    case RestoreAction::ShowDemoTask:
      // The store's toggle acts on whatever card is shown: a row drawn
      // before the card came back, or before live mode began, must neither
      // hide it again nor touch a live card.
      if (!store.isLiveMode().get() && !store.isTaskVisible().get()) store.toggleVisibility();
      return;
    case RestoreAction::RestoreIgnoredSession:
      store.restoreIgnoredLiveSession(row.id);
      return;
  }
}

}  // namespace velmoran::windows
