#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnection>

#include <map>
#include <string>

#include "platform/notification_center.h"

class QDBusMessage;

namespace velmoran {

class Clock;

// NotificationCenter on the freedesktop Notifications service of a session
// bus. Every call is asynchronous with a deadline, so a missing, slow or
// failing service ends in an error value and never holds the event loop.
// "Authorized" means the service has an owner on the bus. Bodies are
// markup-escaped (the service may render a subset of HTML). Clicks
// (ActionInvoked) count only from the service's current unique name and for
// ids we posted. Reminders wait on a timer that re-reads the wall clock at
// least every kRecheckSeconds, so one due during a suspend fires once right
// after the resume.
// A QObject of the main thread; its parent owns it.
class DBusNotificationCenter final : public QObject, public NotificationCenter {
  Q_OBJECT

 public:
  static constexpr int kCallTimeoutMillis = 3000;
  static constexpr double kRecheckSeconds = 30.0;

  DBusNotificationCenter(QDBusConnection connection, const Clock& clock, QObject* parent);
  ~DBusNotificationCenter() override;

  void authorizationStatus(std::function<void(NotificationAuthorization)> done) override;
  void requestAuthorization(std::function<void(Result<bool, NotificationError>)> done) override;
  void post(NotificationRequest request, Done done) override;
  void schedule(std::string identifier, std::string title, std::string body, Instant at, Done done) override;
  void cancelPending(const std::vector<std::string>& identifiers) override;
  void setActivationHandler(ActivationHandler handler) override;

 private Q_SLOTS:
  void onActionInvoked(const QDBusMessage& message);
  void onNotificationClosed(const QDBusMessage& message);

 private:
  struct Pending {
    std::string title;
    std::string body;
    Instant due;
  };
  // Finds the service's unique name; none when it has no owner or does not answer.
  void resolveOwner(std::function<void(Result<QString, NotificationError>)> done);
  void rearmTimer();
  void postDueReminders();

  QDBusConnection connection_;
  const Clock& clock_;
  QString ownerName_;  // the service's unique name when last resolved
  ActivationHandler activationHandler_;
  std::map<std::string, Pending> pending_;
  // Server ids of what we posted: by our identifier (to replace) and back.
  std::map<std::string, std::uint32_t> serverIds_;
  std::map<std::uint32_t, std::map<std::string, std::string>> userInfoByServerId_;
  QTimer timer_;
};

}  // namespace velmoran
