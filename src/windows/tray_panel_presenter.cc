/*
 * Turns application state into the text, colours and entries of the tray panel.
 * TrayPanelInput::from copies what the panel needs out of the store, and presentTrayPanel then
 * decides everything from that copy without touching the store again. One active-session count
 * feeds both subtitle and dot, and one card condition decides both the card and the row that shows
 * or hides the task.
 */
#include "windows/tray_panel_presenter.h"

#include <algorithm>

#include "island/island_top_bar_presenter.h"
#include "ledger/session_reducer.h"
#include "state/app_state.h"
#include "windows/tools_page_presenter.h"

namespace velmoran::windows {

namespace {

using island::Color;

// The checks run from strongest to weakest: demo beats everything, then the listening text, then a
// count, then the last session. The final line dereferences the selected session, so the empty
// check must stay before it.
std::string statusSubtitle(const TrayPanelInput& input, int active) {
  if (input.isDemoMode) return "本地演示 · " + std::string(state::TaskStatusInfo::title(input.taskStatus));
  if (!input.isLiveMode) return "本机监听已就绪 · 等待事件";
  if (active > 0) return std::to_string(active) + " 个会话活跃中";
  if (!input.selectedLiveSession) return "暂无进行中的会话";
  return input.selectedLiveSession->providerDisplayName() + " · 最近会话";
}

// Outside the demo the dot follows the sessions even while the subtitle
// still says the application only listens.
Color statusDot(const TrayPanelInput& input, int active) {
  if (input.isDemoMode) return Color::hex(input.taskStatus == state::TaskStatus::Working ? "#38BDF8" : "#34D399");
  // Must come before the scan: an empty list has nothing waiting and would otherwise turn the dot
  // sky blue instead of slate.
  if (active == 0) return Color::hex("#64748B");
  const bool waiting =
      std::any_of(input.liveRootSessions.begin(), input.liveRootSessions.end(), [](const ledger::AgentSession& s) {
        return !s.isHidden && ledger::SessionReducer::isWaiting(s.state);
      });
  return Color::hex(waiting ? "#FBBF24" : "#38BDF8");
}

TrayRow row(TrayAction action, std::string title, std::string symbol, const char* tint) {
  return {action, std::move(title), std::move(symbol), Color::hex(tint), false};
}

}  // namespace

TrayPanelInput TrayPanelInput::from(const state::AppState& store) {
  TrayPanelInput input;
  input.isDemoMode = store.isDemoMode().get();
  input.isLiveMode = store.live().isLiveMode().get();
  input.selectedLiveSession = store.live().selectedSession();
  const state::TaskCard& task = store.task().get();
  input.taskTitle = task.title;
  input.taskStatus = task.status;
  input.taskProgress = task.progress;
  input.isTaskVisible = store.isTaskVisible().get();
  input.liveRootSessions = store.live().rootSessions();
  input.received = presentReceivedProviders(store.live().sessions().get());
  // Slot i belongs to kToolConnectorProviders[i]. The array has four slots, so that table must not
  // outgrow it.
  for (std::size_t i = 0; i < kToolConnectorProviders.size(); ++i) {
    input.hookInstalled[i] = store.connections().installed(kToolConnectorProviders[i]).get();
  }
  return input;
}

TrayPanelModel presentTrayPanel(const TrayPanelInput& input) {
  TrayPanelModel model;
  const int active = island::islandActiveCount(input.liveRootSessions);
  model.subtitle = statusSubtitle(input, active);
  model.dot = statusDot(input, active);

  // Demo mode needs no session for its card; live mode needs a selected one.
  const bool hasCard = input.isDemoMode || (input.isLiveMode && input.selectedLiveSession.has_value());
  if (hasCard) {
    TrayCurrentCard card;
    // The fallback is reached only in demo mode, since a live card requires a session. A session
    // selected during the demo still lends its provider.
    card.provider = input.selectedLiveSession ? input.selectedLiveSession->provider : "codex";
    card.title = input.taskTitle;
    card.chip = input.isTaskVisible ? "显示中" : "已收起";
    card.chipColor = Color::hex(input.isTaskVisible ? "#38BDF8" : "#94A3B8");
    // A demo progress of 1.3 becomes 1.0; a live card leaves the value empty.
    if (input.isDemoMode) card.progress = std::clamp(input.taskProgress, 0.0, 1.0);
    model.card = std::move(card);
  }

  // DeepSeek Harness sessions say nothing of our hook, so only the hook lights its pill.
  const bool received[] = {input.received.codex, input.received.workBuddy, input.received.antigravity, false};
  // Names, received flags and hookInstalled are joined by index, so reordering one means
  // reordering all three.
  const char* names[] = {"Codex", "WorkBuddy", "Antigravity", "DeepSeek"};
  for (std::size_t i = 0; i < model.pills.size(); ++i) {
    model.pills[i] = {names[i], input.hookInstalled[i] || received[i]};
  }

  model.rows.push_back(row(TrayAction::ExpandIsland, "展开灵动岛面板", "menubar.dock.rectangle", "#38BDF8"));
  model.rows.push_back(row(TrayAction::OpenTimeline, "查看工作记录", "clock.arrow.circlepath", "#818CF8"));
  if (hasCard) {
    model.rows.push_back(row(TrayAction::ToggleTaskVisibility, input.isTaskVisible ? "收起当前任务" : "恢复当前任务",
                             input.isTaskVisible ? "eye.slash" : "eye", "#34D399"));
  }
  model.rows.push_back(row(TrayAction::OpenSettings, "应用设置与连接器", "slider.horizontal.3", "#A78BFA"));
  // Live and demo flags are tested separately. With neither set there are five rows, this one
  // included; demo without live gives seven.
  if (!input.isLiveMode) {
    model.rows.push_back(row(TrayAction::OpenDemoControls, "打开演示控制", "play.rectangle", "#FBBF24"));
  }
  if (input.isDemoMode) {
    model.rows.push_back(row(TrayAction::ResetDemoTask, "重置模拟任务", "arrow.counterclockwise", "#94A3B8"));
  }
  model.rows.push_back(row(TrayAction::OpenWelcome, "首次连接引导", "sparkles", "#22D3EE"));
  model.quit = row(TrayAction::Quit, "退出Velmoran", "power", "#FB7185");
  // row() builds every entry as non-destructive, so the flag is set afterwards.
  model.quit.destructive = true;
  return model;
}

}  // namespace velmoran::windows
