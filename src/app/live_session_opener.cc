/*
 * Turns a session into a request to the desktop launcher and reports the outcome as the store's
 * jump notice. The provider decides the path: a thread link, the start of an installed
 * application, or only a notice. The launcher answers through a callback, which may come after the
 * opener is gone, so each callback checks a shared flag before it touches a member.
 */
#include "app/live_session_opener.h"

#include <utility>

#include "catalogs/codex_session_id.h"
#include "platform/desktop_launcher.h"
#include "state/app_state.h"

namespace velmoran::app {

const std::vector<std::string>& LiveSessionOpener::workBuddyDesktopIds() {
  static const std::vector<std::string> ids = {"com.tencent.workbuddy.desktop", "com.workbuddy.workbuddy-ai.desktop",
                                               "workbuddy.desktop"};
  return ids;
}

const std::vector<std::string>& LiveSessionOpener::antigravityDesktopIds() {
  static const std::vector<std::string> ids = {"com.google.antigravity.desktop", "antigravity.desktop"};
  return ids;
}

std::optional<std::string> LiveSessionOpener::codexThreadUrl(std::string_view id) {
  // The readers' rule: nothing else can change what the link names.
  if (!catalogs::CodexSessionID::isSafe(id)) return std::nullopt;
  return "codex://threads/" + std::string(id);
}

LiveSessionOpener::LiveSessionOpener(DesktopLauncher& launcher, state::AppState& store)
    : launcher_(launcher), store_(store) {}

LiveSessionOpener::~LiveSessionOpener() = default;

void LiveSessionOpener::openLiveSession(const ledger::AgentSession& session) {
  if (session.provider == "codex") {
    const auto url = codexThreadUrl(session.sessionID);
    if (!url) {
      store_.setJumpNotice("Codex 会话 ID 无效，无法打开该会话");
      return;
    }
    // The weak pointer expires with the opener, whose alive_ holds the flag. The title is copied
    // because the caller's session need not live until the answer.
    launcher_.openUrl(*url, [this, alive = std::weak_ptr<bool>(alive_), title = session.title](bool opened) {
      if (!alive.lock()) return;
      store_.setJumpNotice(opened ? "已请求 Codex 打开“" + title + "”"
                                     : "无法打开 Codex 会话；请确认 Codex 已安装并支持 codex://threads 链接");
    });
    return;
  }
  if (session.provider == "workbuddy") return launchApplication(workBuddyDesktopIds(), "WorkBuddy", session);
  if (session.provider == "antigravity") return launchApplication(antigravityDesktopIds(), "Antigravity", session);
  // Reached by every provider not handled above, so a new one gets this notice until it has its
  // own branch.
  store_.setJumpNotice(session.providerDisplayName() + " 尚无受支持的会话跳转入口；请回原工具处理。");
}

void LiveSessionOpener::launchApplication(const std::vector<std::string>& desktopIds, const std::string& appName,
                                          const ledger::AgentSession& session) {
  const auto installed = launcher_.installedApplications(desktopIds);
  if (installed.empty()) {
    store_.setJumpNotice("未找到已安装的 " + appName + " 应用");
    return;
  }
  // The callback's optional carries the error text, so an empty one means success.
  launcher_.launchApplication(installed.front(), [this, alive = std::weak_ptr<bool>(alive_), appName,
                                                  title = session.title](std::optional<std::string> error) {
    if (!alive.lock()) return;
    store_.setJumpNotice(error ? "无法打开 " + appName + "：" + *error
                                  : "已切换到 " + appName + "（会话：“" + title + "”）");
  });
}

}  // namespace velmoran::app
