// Launch at login and the global approval shortcuts.
#include <algorithm>

#include "state/app_state.h"

namespace velmoran::state {

namespace {

constexpr std::string_view kNoShortcutApproval = "当前没有可以处理的一次性审批";

}  // namespace

void AppState::requestLaunchAtLogin(bool enabled) {
  host_->launchAtLoginChanged(enabled);
}

void AppState::setGlobalApprovalShortcuts(bool enabled) {
  preferences_.settings().globalApprovalShortcuts.set(enabled);
  host_->globalApprovalShortcutsChanged(enabled);
}

void AppState::handleApprovalShortcut(bool allow) {
  const auto& interaction = task_->interaction;
  const std::string option(allow ? kAllowOnceOption : kDenyOnceOption);
  if (!canSubmitIslandInteraction() || !interaction || interaction->kind != InteractionKind::Approval ||
      std::find(interaction->options.begin(), interaction->options.end(), option) == interaction->options.end()) {
    notice_.set(std::string(kNoShortcutApproval));
    return;
  }
  // The submission reports its own progress.
  selectInteractionOption(option);
  submitSelectedInteraction();
}

}  // namespace velmoran::state
