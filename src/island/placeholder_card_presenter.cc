/*
 * Decides the wording, colours and buttons of the cards shown when there is no task to display,
 * without creating widgets. The waiting card depends on which hooks are installed, read from the
 * store into ConnectorFlags; the empty cards depend only on their kind. Each button carries an
 * Action, which the widget side carries out.
 */
#include "island/placeholder_card_presenter.h"

#include "state/app_state.h"

namespace velmoran::island {

using Action = PlaceholderButton::Action;

ConnectorFlags ConnectorFlags::from(const state::AppState& store) {
  const auto& connections = store.connections();
  // Filled by position, so the order must match the fields of ConnectorFlags.
  return {connections.installed("codex").get(), connections.installed("workbuddy").get(),
          connections.installed("antigravity").get(), connections.installed("deepseek").get()};
}

// The first message needs Codex plus a missing WorkBuddy or Antigravity; the second needs all four
// off. Everything else gets the third, for example WorkBuddy alone.
std::string waitingMessage(const ConnectorFlags& flags) {
  if (flags.codex && (!flags.workBuddy || !flags.antigravity)) {
    return "Codex Hook 已写入本机（首次需在 /hooks 审阅信任）；WorkBuddy 与 Antigravity "
           "本机会话目录已自动监听，也可点击下方按钮一键启用工具级 Hook。";
  }
  if (!flags.codex && !flags.workBuddy && !flags.antigravity && !flags.deepSeek) {
    return "本机已支持 Codex、WorkBuddy、Antigravity 与 DeepSeek Harness。发起对话或前往设置启用 Hook "
           "后即可实时追踪任务。";
  }
  return "本地监听已就绪；在 Codex、WorkBuddy、Antigravity 或 DeepSeek Harness "
         "中发起对话后，实时任务卡会立即在此呈现。";
}

// Yields two to four buttons, since each connect button appears only while its hook is missing.
WaitingCardModel presentWaitingCard(const ConnectorFlags& flags) {
  WaitingCardModel model;
  model.message = waitingMessage(flags);
  model.buttons.push_back({"收起灵动岛", false, Action::Collapse});
  if (!flags.workBuddy) model.buttons.push_back({"连接 WorkBuddy", true, Action::ConnectWorkBuddy});
  if (!flags.antigravity) model.buttons.push_back({"连接 Antigravity", true, Action::ConnectAntigravity});
  model.buttons.push_back({"连接器设置", false, Action::OpenSettings});
  return model;
}

EmptyCardModel presentEmptyCard(EmptyCardModel::Kind kind) {
  if (kind == EmptyCardModel::Kind::IgnoredSessions) {
    return {"eye.slash.circle.fill",
            Color::hex("#64748B"),
            "暂无显示的会话",
            Color::hex("#E2E8F0"),
            "已忽略的会话可在设置中随时恢复",
            Color::hex("#64748B"),
            {{"收起", false, Action::Collapse}, {"打开设置", true, Action::OpenSettings}},
            14};
  }
  return {"checkmark.seal.fill",
          Color::hex("#38BDF8"),
          "暂无进行中的会话",
          Color::hex("#F1F5F9"),
          "当 Codex、WorkBuddy 或 Antigravity 发起新任务时会自动在此呈现",
          Color::hex("#94A3B8"),
          {{"收起灵动岛", false, Action::Collapse}, {"打开设置", true, Action::OpenSettings}},
          15};
}

}  // namespace velmoran::island
