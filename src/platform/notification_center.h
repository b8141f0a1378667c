#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran {

// Whether the desktop may show our notifications. On Linux the freedesktop
// service either answers on the session bus (Authorized) or it does not
// (NotDetermined: with no service nothing was granted or refused yet);
// Denied and Provisional exist for callers that rank them.
enum class NotificationAuthorization { NotDetermined, Denied, Authorized, Provisional };

// A notification request the service refused, or could not be reached for.
struct NotificationError {
  enum class Code {
    Failed,     // the service refused or did not answer in time
    NoService,  // no notification service runs on the session bus
  };

  std::string message;  // shown after a Chinese prefix, e.g. "本机通知发送失败："
  std::string detail;   // the D-Bus error name and text, for the log
  Code code = Code::Failed;

  std::string description() const { return message; }
};

// One immediate notification. The identifier is ours: posting again under the
// same identifier replaces the shown notification.
struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;  // plain text; the service layer escapes it
  std::map<std::string, std::string> userInfo;
  bool playSound = false;
};

// The desktop's notification service: immediate notifications, reminders due
// at a wall-clock instant, and clicks on what we posted.
// Lives on the main thread. Every `done` is called exactly once, later, on the
// main thread, never from inside the call and never after the centre is gone.
// Nothing here blocks: a missing or slow service ends in an error value.
class NotificationCenter {
 public:
  using Done = std::function<void(Result<void, NotificationError>)>;
  // The user info of a notification we posted, when the user clicked it.
  using ActivationHandler = std::function<void(const std::map<std::string, std::string>& userInfo)>;

  virtual ~NotificationCenter() = default;

  virtual void authorizationStatus(std::function<void(NotificationAuthorization)> done) = 0;
  // True when notifications can be shown; an unreachable service is an error.
  virtual void requestAuthorization(std::function<void(Result<bool, NotificationError>)> done) = 0;
  virtual void post(NotificationRequest request, Done done) = 0;
  // Replaces any pending reminder with this identifier; then, only when `at`
  // lies in the future, keeps one that is posted (title, body, default sound,
  // no user info) once the wall clock reaches `at`, also after a suspend.
  virtual void schedule(std::string identifier, std::string title, std::string body, Instant at, Done done) = 0;
  // Drops the pending reminders with these identifiers; unknown ones are ignored.
  virtual void cancelPending(const std::vector<std::string>& identifiers) = 0;
  virtual void setActivationHandler(ActivationHandler handler) = 0;
};

}  // namespace velmoran
