#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/global_key_grabber.h"
#include "platform/result.h"

namespace velmoran::app {

// The two system-wide approval shortcuts: Ctrl+Alt+Y allows and Ctrl+Alt+N
// denies the pending one-time approval. A press calls the matching action on
// the main thread with the moment the key went down (the grabber's
// pressedAt); what it answers is the store's business.
// Off (no keys, no actions) → enable → on (both keys grabbed) → disable → off.
// A failed enable leaves no key grabbed. Main thread. Borrows the grabber,
// which outlives it.
class GlobalApprovalHotKeys {
 public:
  static constexpr int kAllowId = 1;
  static constexpr int kDenyId = 2;
  static constexpr char kAllowLetter = 'y';
  static constexpr char kDenyLetter = 'n';

  explicit GlobalApprovalHotKeys(GlobalKeyGrabber& grabber);
  ~GlobalApprovalHotKeys();
  GlobalApprovalHotKeys(const GlobalApprovalHotKeys&) = delete;
  GlobalApprovalHotKeys& operator=(const GlobalApprovalHotKeys&) = delete;

  // Drops any previous keys and actions, then grabs both keys. When the
  // press handler cannot be installed the actions stay stored but no key is
  // grabbed; when the deny key is taken the allow key is released again.
  using Action = std::function<void(std::chrono::milliseconds pressedAt)>;
  [[nodiscard]] Result<void, GlobalHotKeyError> enable(Action onAllow, Action onDeny);
  // Releases the keys and drops the actions; the press handler stays.
  void disable();
  bool isEnabled() const { return allowGrabbed_ && denyGrabbed_; }

 private:
  void pressed(int id, std::chrono::milliseconds pressedAt);

  GlobalKeyGrabber& grabber_;
  bool handlerInstalled_ = false;
  bool allowGrabbed_ = false;
  bool denyGrabbed_ = false;
  Action onAllow_;
  Action onDeny_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmoran::app
