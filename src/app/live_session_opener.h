#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/agent_session.h"

namespace velmoran {
class DesktopLauncher;
}

namespace velmoran::state {
class AppState;
}

namespace velmoran::app {

// Jumps from a live card to the agent's own tool: a Codex session by its
// thread link, WorkBuddy and Antigravity by starting their installed
// application; DeepSeek Harness has no target. Every outcome is the jump's
// notice, which the island shows whatever else it shows. Main thread;
// borrows the launcher and the store, which outlive it.
class LiveSessionOpener {
 public:
  // Desktop entries tried in order; the first installed one is started.
  static const std::vector<std::string>& workBuddyDesktopIds();
  static const std::vector<std::string>& antigravityDesktopIds();

  // "codex://threads/<id>", or none unless the identifier is 1 to 160 bytes
  // of ASCII letters, digits, ".", "_" and "-".
  static std::optional<std::string> codexThreadUrl(std::string_view id);

  LiveSessionOpener(DesktopLauncher& launcher, state::AppState& store);
  ~LiveSessionOpener();
  LiveSessionOpener(const LiveSessionOpener&) = delete;
  LiveSessionOpener& operator=(const LiveSessionOpener&) = delete;

  void openLiveSession(const ledger::AgentSession& session);

 private:
  void launchApplication(const std::vector<std::string>& desktopIds, const std::string& appName,
                         const ledger::AgentSession& session);

  DesktopLauncher& launcher_;
  state::AppState& store_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmoran::app
