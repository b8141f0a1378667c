/*
 * Binds two grabbed keys to two stored actions. enable() starts from a clean state through
 * disable(), installs the press handler once and grabs both keys; the handler passes each press to
 * pressed(), which picks the action by key id. The handler outlives disable(), so a late press
 * finds an empty action and does nothing.
 */
#include "app/global_approval_hot_keys.h"

#include <utility>

namespace velmoran::app {

GlobalApprovalHotKeys::GlobalApprovalHotKeys(GlobalKeyGrabber& grabber) : grabber_(grabber) {}

GlobalApprovalHotKeys::~GlobalApprovalHotKeys() { disable(); }

Result<void, GlobalHotKeyError> GlobalApprovalHotKeys::enable(Action onAllow, Action onDeny) {
  disable();
  onAllow_ = std::move(onAllow);
  onDeny_ = std::move(onDeny);
  if (!handlerInstalled_) {
    auto installed =
        grabber_.installHandler([this, alive = std::weak_ptr<bool>(alive_)](int id, std::chrono::milliseconds at) {
          if (alive.lock()) pressed(id, at);
        });
    if (!installed.ok()) return Err(installed.error());
    handlerInstalled_ = true;
  }
  auto allow = grabber_.grab(kAllowId, kAllowLetter);
  if (!allow.ok()) return Err(allow.error());
  auto deny = grabber_.grab(kDenyId, kDenyLetter);
  if (!deny.ok()) {
    // Released by hand: the grabbed flags are set only once both keys are held, so disable() would
    // not release this one.
    grabber_.ungrab(kAllowId);
    return Err(deny.error());
  }
  allowGrabbed_ = true;
  denyGrabbed_ = true;
  return {};
}

void GlobalApprovalHotKeys::disable() {
  if (allowGrabbed_) grabber_.ungrab(kAllowId);
  if (denyGrabbed_) grabber_.ungrab(kDenyId);
  allowGrabbed_ = false;
  denyGrabbed_ = false;
  onAllow_ = nullptr;
  onDeny_ = nullptr;
}

void GlobalApprovalHotKeys::pressed(int id, std::chrono::milliseconds pressedAt) {
  // Copied first: the action may disable the shortcuts and drop itself.
  Action action;
  if (id == kAllowId) action = onAllow_;
  if (id == kDenyId) action = onDeny_;
  if (action) action(pressedAt);
}

}  // namespace velmoran::app
