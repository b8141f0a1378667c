/*
 * Posts and schedules desktop notifications over D-Bus and hands clicks back to the application.
 * post() sends Notify and, once the reply brings the server's id, files that id under the caller's
 * identifier and the userInfo under the id, where the two signal slots look it up. schedule()
 * keeps reminders in pending_, which a single timer serves, and postDueReminders() sends them
 * through post(). ownerName_ gates the incoming signals: until resolveOwner() or a post has been
 * answered it is empty and they are dropped.
 */
#include "platform/gui/dbus_notification_center.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtCore/QtDebug>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

#include <algorithm>
#include <utility>

#include "platform/clock.h"

namespace velmoran {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Builds an error from any reply that is not a usable answer. `detail` keeps the raw name and text
// for the log, `message` is for the user. A normal reply that merely lacks arguments has neither
// name nor text, so its detail is just ": " and its message the generic one.
NotificationError errorOf(const QDBusMessage& reply) {
  NotificationError error;
  error.detail = (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
  // The bus answers for a name nobody owns, or that it failed to start on
  // a call; its English text would reach the user.
  const QString name = reply.errorName();
  if (name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner") ||
      name == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
      name.startsWith(QStringLiteral("org.freedesktop.DBus.Error.Spawn."))) {
    error.code = NotificationError::Code::NoService;
    error.message = "未检测到通知服务";
    return error;
  }
  error.message = reply.errorMessage().isEmpty() ? "系统通知服务没有响应" : reply.errorMessage().toStdString();
  return error;
}

// Calls `done(reply)` on the main thread once the call has answered or timed out.
template <typename F>
void whenAnswered(QObject* context, const QDBusPendingCall& call, F done) {
  // The watcher and the connection both belong to `context`, so if that is destroyed first, `done`
  // is never called and cannot touch a dead object. deleteLater() is used because the watcher is
  // still emitting its signal here.
  auto* watcher = new QDBusPendingCallWatcher(call, context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [watcher, done = std::move(done)]() mutable {
                     watcher->deleteLater();
                     done(watcher->reply());
                   });
}

}  // namespace

DBusNotificationCenter::DBusNotificationCenter(QDBusConnection connection, const Clock& clock, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), clock_(clock) {
  // Single shot, because the wait differs each time: rearmTimer() works it out anew after every
  // change to pending_.
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { postDueReminders(); });
  // Sender filtering is ours (onActionInvoked): the service name is left open
  // so a restarted daemon's clicks still arrive.
  connection_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(QDBusMessage)));
  connection_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                      SLOT(onNotificationClosed(QDBusMessage)));
}

DBusNotificationCenter::~DBusNotificationCenter() {
  connection_.disconnect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                         SLOT(onActionInvoked(QDBusMessage)));
  connection_.disconnect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                         SLOT(onNotificationClosed(QDBusMessage)));
}

// Asks the bus itself and not the notification service, so the question does not start the
// service. A failed lookup leaves ownerName_ as it was.
void DBusNotificationCenter::resolveOwner(std::function<void(Result<QString, NotificationError>)> done) {
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("/org/freedesktop/DBus"),
                                                     QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("GetNameOwner"));
  call << kService;
  whenAnswered(this, connection_.asyncCall(call, kCallTimeoutMillis),
               [this, done = std::move(done)](const QDBusMessage& reply) {
                 if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                   return done(Err(errorOf(reply)));
                 }
                 ownerName_ = reply.arguments().constFirst().toString();
                 done(ownerName_);
               });
}

// Every failure, a timeout included, is reported as NotDetermined; the error itself is dropped.
// requestAuthorization() is the call that passes it on.
void DBusNotificationCenter::authorizationStatus(std::function<void(NotificationAuthorization)> done) {
  resolveOwner([done = std::move(done)](Result<QString, NotificationError> owner) {
    done(owner.ok() ? NotificationAuthorization::Authorized : NotificationAuthorization::NotDetermined);
  });
}

void DBusNotificationCenter::requestAuthorization(std::function<void(Result<bool, NotificationError>)> done) {
  // The desktop asks no permission of its own: a present service is consent.
  resolveOwner([done = std::move(done)](Result<QString, NotificationError> owner) {
    if (!owner.ok()) return done(Err(owner.error()));
    done(true);
  });
}

void DBusNotificationCenter::post(NotificationRequest request, Done done) {
  QVariantMap hints;
  if (request.playSound) {
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  } else {
    hints.insert(QStringLiteral("suppress-sound"), true);
  }
  // A repeated post under an identifier still on record sends the earlier server id, which asks
  // the service to replace that notification; 0 asks for a new one.
  const auto previous = serverIds_.find(request.identifier);
  const std::uint32_t replaces = previous == serverIds_.end() ? 0 : previous->second;

  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // The explicit uint and int keep the argument types to what Notify's signature demands. Actions
  // go in pairs of key and label, "default" being the click on the notification itself, and -1
  // leaves the expiry time to the service. Only the body is escaped, as the title is not markup.
  call << QStringLiteral("Velmoran") << QVariant::fromValue<uint>(replaces) << QString() << qt(request.title)
       << qt(request.body).toHtmlEscaped() << QStringList{QStringLiteral("default"), QStringLiteral("打开")} << hints
       << QVariant::fromValue<int>(-1);
  // `call` already holds its own copies of the texts, so `request` can move into the callback,
  // which still needs its identifier and userInfo.
  whenAnswered(this, connection_.asyncCall(call, kCallTimeoutMillis),
               [this, request = std::move(request), done = std::move(done)](const QDBusMessage& reply) mutable {
                 if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                   if (done) done(Err(errorOf(reply)));
                   return;
                 }
                 const std::uint32_t id = reply.arguments().constFirst().toUInt();
                 // Whoever answered becomes the sender whose clicks count, so a post needs no
                 // resolveOwner() before it.
                 ownerName_ = reply.service();
                 serverIds_[request.identifier] = id;
                 userInfoByServerId_[id] = std::move(request.userInfo);
                 if (done) done({});
               });
}

void DBusNotificationCenter::schedule(std::string identifier, std::string title, std::string body, Instant at,
                                      Done done) {
  // Erasing first makes a second schedule() under the same identifier a replacement. A time that
  // is not in the future leaves nothing pending, yet `done` still reports success.
  pending_.erase(identifier);
  if (at > clock_.now()) pending_[std::move(identifier)] = Pending{std::move(title), std::move(body), at};
  rearmTimer();
  // Keeping the reminder cannot fail; the answer still comes later, as promised.
  QTimer::singleShot(0, this, [done = std::move(done)] {
    if (done) done({});
  });
}

void DBusNotificationCenter::cancelPending(const std::vector<std::string>& identifiers) {
  for (const auto& identifier : identifiers) pending_.erase(identifier);
  rearmTimer();
}

void DBusNotificationCenter::setActivationHandler(ActivationHandler handler) {
  activationHandler_ = std::move(handler);
}

// Must run after every change to pending_, since the one timer serves the earliest reminder.
void DBusNotificationCenter::rearmTimer() {
  if (pending_.empty()) {
    timer_.stop();
    return;
  }
  Instant next = pending_.begin()->second.due;
  for (const auto& [identifier, reminder] : pending_) next = std::min(next, reminder.due);
  // The timer runs on the monotonic clock, which stops during a suspend:
  // waking at least every kRecheckSeconds re-reads the wall clock.
  const double wait = std::clamp(next.secondsSince(clock_.now()), 0.0, kRecheckSeconds);
  timer_.start(static_cast<int>(wait * 1000.0 + 0.5));
}

// Due reminders leave pending_ before they are posted, so each is sent once, and a failed post is
// logged but not retried. A wake-up with nothing due only re-arms the timer.
void DBusNotificationCenter::postDueReminders() {
  const Instant now = clock_.now();
  std::vector<NotificationRequest> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.due <= now) {
      NotificationRequest request;
      request.identifier = it->first;
      request.title = std::move(it->second.title);
      request.body = std::move(it->second.body);
      request.playSound = true;
      due.push_back(std::move(request));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  rearmTimer();
  for (auto& request : due) {
    // Copied before `request` is moved away, for use in the log line.
    const std::string identifier = request.identifier;
    post(std::move(request), [identifier](Result<void, NotificationError> posted) {
      if (!posted.ok()) {
        qWarning("Velmoran: reminder %s not shown: %s", identifier.c_str(), posted.error().detail.c_str());
      }
    });
  }
}

void DBusNotificationCenter::onActionInvoked(const QDBusMessage& message) {
  // Only the service we posted to may report a click, and only on our ids.
  if (ownerName_.isEmpty() || message.service() != ownerName_ || message.arguments().size() < 2) return;
  const std::uint32_t id = message.arguments().constFirst().toUInt();
  const auto it = userInfoByServerId_.find(id);
  if (it == userInfoByServerId_.end()) return;
  // A copy, so that the handler's argument stays valid even if the map entry is erased while the
  // handler runs.
  const auto userInfo = it->second;
  if (activationHandler_) activationHandler_(userInfo);
}

// Forgets the id in both maps, so the next post under that identifier sends 0 and opens a new
// notification. A click that arrives after this signal finds no userInfo and is ignored.
void DBusNotificationCenter::onNotificationClosed(const QDBusMessage& message) {
  if (ownerName_.isEmpty() || message.service() != ownerName_ || message.arguments().isEmpty()) return;
  const std::uint32_t id = message.arguments().constFirst().toUInt();
  userInfoByServerId_.erase(id);
  for (auto it = serverIds_.begin(); it != serverIds_.end(); ++it) {
    if (it->second == id) {
      serverIds_.erase(it);
      break;
    }
  }
}

}  // namespace velmoran
