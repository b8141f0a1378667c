/*
 * Searches the accessibility tree over D-Bus with blocking calls and reads or operates the element
 * it finds. The constructor switches accessibility on through the session bus and opens a second
 * connection to the bus that starts; the queries check `error` first, take that connection back by
 * its name, walk from the registry to the application's windows and down, and make their last call
 * on the match. No element is kept between queries, so each one sees the tree as it stands then. A
 * bus call that fails on the way reads as an element that is absent, nameless or childless.
 */
#include "app/at_spi_client.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <QtCore/QAtomicInt>
#include <QtCore/QList>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>

#include "app/app_test_support.h"

namespace {

// An element as the tree names it: the bus name of its application and its path there.
struct AtSpiElement {
  // The two fields travel as the D-Bus structure (so), in this order; the stream operators below
  // have to keep it.
  QString service;
  QDBusObjectPath path;
};

// Qt's D-Bus registration needs both directions of streaming, although elements are only ever read
// here.
QDBusArgument& operator<<(QDBusArgument& argument, const AtSpiElement& element) {
  argument.beginStructure();
  argument << element.service << element.path;
  argument.endStructure();
  return argument;
}

// D-Bus structures carry no field names, so the fields must be read in the order in which the
// writer above puts them.
const QDBusArgument& operator>>(const QDBusArgument& argument, AtSpiElement& element) {
  argument.beginStructure();
  argument >> element.service >> element.path;
  argument.endStructure();
  return argument;
}

// One relation of an element: its type and the elements it points at.
struct AtSpiRelation {
  // On the bus a relation is (ua(so)): an unsigned type number, then an array of elements.
  uint type = 0;
  QList<AtSpiElement> targets;
};

// The list of targets is streamed through the operators of AtSpiElement, which therefore have to
// be declared before this one.
QDBusArgument& operator<<(QDBusArgument& argument, const AtSpiRelation& relation) {
  argument.beginStructure();
  argument << relation.type << relation.targets;
  argument.endStructure();
  return argument;
}

// As with the element, the order of the reads is the wire format; labelledBy() decodes its replies
// through this operator.
const QDBusArgument& operator>>(const QDBusArgument& argument, AtSpiRelation& relation) {
  argument.beginStructure();
  argument >> relation.type >> relation.targets;
  argument.endStructure();
  return argument;
}

}  // namespace

// The macro specialises a Qt template and so has to stand at global scope, after the structs are
// complete and before the constructor registers them.
Q_DECLARE_METATYPE(AtSpiElement)
Q_DECLARE_METATYPE(AtSpiRelation)

namespace velmoran::app_test_support {

namespace {

// Limits one bus call, not a whole search: a walk over many elements of a hung application can
// take many times this long. choose() uses the same figure as the limit for its list to show.
constexpr int kCallTimeoutMillis = 5000;
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kValue = QStringLiteral("org.a11y.atspi.Value");

// Qt keeps connections by name for the whole process, and connecting under a name still in use
// hands back the old connection. The one counter serves every purpose: the first client gets
// at-spi-session-0 and at-spi-accessibility-1, the next at-spi-session-2.
QString uniqueConnectionName(const char* purpose) {
  static QAtomicInt next;
  return QStringLiteral("at-spi-%1-%2").arg(QLatin1String(purpose)).arg(next.fetchAndAddRelaxed(1));
}

// Returns the whole message, so that a caller can tell an error from a successful reply without
// arguments. QDBus::Block runs no event loop while it waits, so an application served by this same
// thread could not answer.
QDBusMessage reply(QDBusConnection& bus, const AtSpiElement& element, const QString& interface, const QString& method,
                   const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(element.service, element.path.path(), interface, method);
  message.setArguments(arguments);
  return bus.call(message, QDBus::Block, kCallTimeoutMillis);
}

// The first argument of the reply to a call, or nothing on an error.
std::optional<QVariant> call(QDBusConnection& bus, const AtSpiElement& element, const QString& interface,
                             const QString& method, const QVariantList& arguments = {}) {
  // A timeout, an error and an empty reply all come out as nothing. Methods that succeed without
  // returning a value, such as Properties.Set, therefore have to go through reply() instead.
  const QDBusMessage answer = reply(bus, element, interface, method, arguments);
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return std::nullopt;
  return answer.arguments().first();
}

// A property of the element, or nothing when it has none.
std::optional<QVariant> propertyOf(QDBusConnection& bus, const AtSpiElement& element, const QString& interface,
                                   const QString& property) {
  // Get returns a D-Bus variant, so the value sits two layers deep: a QVariant that holds a
  // QDBusVariant that holds the property.
  const auto value = call(bus, element, kProperties, QStringLiteral("Get"), {interface, property});
  if (!value) return std::nullopt;
  return qvariant_cast<QDBusVariant>(*value).variant();
}

// A failed call gives the same empty string as an element without a name.
QString nameOf(QDBusConnection& bus, const AtSpiElement& element) {
  const auto value = propertyOf(bus, element, kAccessible, QStringLiteral("Name"));
  return value ? value->toString() : QString();
}

// An element that goes away during a walk gets an empty role, which matches no role that a caller
// names.
QString roleOf(QDBusConnection& bus, const AtSpiElement& element) {
  const auto value = call(bus, element, kAccessible, QStringLiteral("GetRoleName"));
  return value ? value->toString() : QString();
}

// Qt leaves the array of structures undecoded in a QDBusArgument; the cast reads it through the
// operators above. When the call fails the element counts as childless, and the walk goes on with
// its siblings.
QList<AtSpiElement> childrenOf(QDBusConnection& bus, const AtSpiElement& element) {
  const auto value = call(bus, element, kAccessible, QStringLiteral("GetChildren"));
  if (!value) return {};
  return qdbus_cast<QList<AtSpiElement>>(value->value<QDBusArgument>());
}

// Whether a label the element is labelled by is named `name`.
bool labelledBy(QDBusConnection& bus, const AtSpiElement& element, const QString& name) {
  constexpr uint kLabelledBy = 2;
  const auto value = call(bus, element, kAccessible, QStringLiteral("GetRelationSet"));
  if (!value) return false;
  // Each label costs one more call for its name, so findBelow() comes here only after the role has
  // matched.
  for (const AtSpiRelation& relation : qdbus_cast<QList<AtSpiRelation>>(value->value<QDBusArgument>())) {
    if (relation.type != kLabelledBy) continue;
    for (const AtSpiElement& label : relation.targets) {
      if (nameOf(bus, label) == name) return true;
    }
  }
  return false;
}

// The element's box in screen coordinates; empty while it does not show.
QRect extentsOf(QDBusConnection& bus, const AtSpiElement& element) {
  constexpr uint kScreenCoordinates = 0;
  const auto value = call(bus, element, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"),
                          {QVariant::fromValue(kScreenCoordinates)});
  // An element that does not answer, for instance for want of the Component interface, gets a null
  // box and so counts as not showing.
  return value ? qdbus_cast<QRect>(value->value<QDBusArgument>()) : QRect();
}

// How an element answers to a name: by its own or its label's, or only by
// the label's (a value shown as text, beside a caption of the same name).
enum class Naming { OwnOrLabel, LabelOnly };

// The first element below `element` with `role` and `name` that shows
// (has a box on the screen), and that box.
std::optional<std::pair<AtSpiElement, QRect>> findBelow(QDBusConnection& bus, const AtSpiElement& element,
                                                        const QString& role, const QString& name,
                                                        Naming naming = Naming::OwnOrLabel) {
  // Depth first: a child is tested before its own descendants, and its whole subtree before the
  // next sibling. "First" in the queries means this order.
  for (const AtSpiElement& child : childrenOf(bus, element)) {
    // The role is compared first because it takes one call, while names and labels take more. A
    // combo box captioned Theme that shows Dark matches both words under OwnOrLabel, but only
    // Theme under LabelOnly.
    if (roleOf(bus, child) == role &&
        ((naming == Naming::OwnOrLabel && nameOf(bus, child) == name) || labelledBy(bus, child, name))) {
      const QRect box = extentsOf(bus, child);
      if (!box.isEmpty()) return std::pair{child, box};
    }
    // The search goes down even when the child has no box, so a hidden match does not end it and a
    // later one that shows can still be found.
    if (auto found = findBelow(bus, child, role, name, naming)) return found;
  }
  return std::nullopt;
}

// Adds the elements below `element` that show and that `wanted` takes
// by their role.
void collectShown(QDBusConnection& bus, const AtSpiElement& element, const std::function<bool(const QString&)>& wanted,
                  std::vector<AtSpiClient::Shown>& shown) {
  // Visits in the same order as findBelow(), so a parent comes before its descendants. Taking an
  // element does not stop the descent, and box and name are asked for only when the role is
  // wanted.
  for (const AtSpiElement& child : childrenOf(bus, element)) {
    const QString role = roleOf(bus, child);
    if (wanted(role)) {
      if (const QRect box = extentsOf(bus, child); !box.isEmpty()) shown.push_back({role, nameOf(bus, child), box});
    }
    collectShown(bus, child, wanted, shown);
  }
}

// The windows named `window` (all, when empty) of the application named
// `application`.
QList<AtSpiElement> windowsOf(QDBusConnection& bus, const QString& application, const QString& window) {
  // The registry's root is the fixed entry to the tree; its children are the applications that
  // have joined the accessibility bus.
  const AtSpiElement registry{QStringLiteral("org.a11y.atspi.Registry"),
                              QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
  QList<AtSpiElement> windows;
  for (const AtSpiElement& app : childrenOf(bus, registry)) {
    // The walk does not stop at the first application of that name, so the windows of several
    // running instances all come into the list.
    if (nameOf(bus, app) != application) continue;
    for (const AtSpiElement& top : childrenOf(bus, app)) {
      if (window.isEmpty() || nameOf(bus, top) == window) windows.push_back(top);
    }
  }
  return windows;
}

// The first element that shows with `role` and `name` in the window named
// `window` (any, when empty) of the application named `application`.
std::optional<std::pair<AtSpiElement, QRect>> findElement(QDBusConnection& bus, const QString& application,
                                                          const QString& window, const QString& role,
                                                          const QString& name, Naming naming = Naming::OwnOrLabel) {
  // Windows are searched one after the other, so with an empty `window` a match in an earlier
  // window hides one in a later window.
  for (const AtSpiElement& top : windowsOf(bus, application, window)) {
    if (auto found = findBelow(bus, top, role, name, naming)) return found;
  }
  return std::nullopt;
}

}  // namespace

// Reports failure through `error` instead of throwing, and stops at the first step that fails,
// since each step needs the one before.
AtSpiClient::AtSpiClient(const std::string& sessionBusAddress) {
  qtApplication();  // a bus connection needs the application object
  // A list is a type of its own to Qt and is registered apart from its element. All four must be
  // known before a reply is decoded.
  qDBusRegisterMetaType<AtSpiElement>();
  qDBusRegisterMetaType<QList<AtSpiElement>>();
  qDBusRegisterMetaType<AtSpiRelation>();
  qDBusRegisterMetaType<QList<AtSpiRelation>>();
  // The name is stored before the attempt, so the destructor also drops a connection that failed
  // to open.
  sessionName_ = uniqueConnectionName("session");
  QDBusConnection session = QDBusConnection::connectToBus(QString::fromStdString(sessionBusAddress), sessionName_);
  if (!session.isConnected()) {
    error = "no session bus";
    return;
  }
  // As an assistive tool does: switch accessibility on, which starts the
  // accessibility bus; an application that watches for it then joins.
  const AtSpiElement status{QStringLiteral("org.a11y.Bus"), QDBusObjectPath(QStringLiteral("/org/a11y/bus"))};
  // Set succeeds with an empty reply, which call() would report as nothing, so the message type is
  // checked here. The extra QDBusVariant is needed because Set takes its value as a variant.
  if (reply(session, status, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
            {QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"), QVariant::fromValue(QDBusVariant(true))})
          .type() != QDBusMessage::ReplyMessage) {
    error = "the session bus started no accessibility bus";
    return;
  }
  const auto address = call(session, status, QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
  if (!address) {
    error = "the accessibility bus has no address";
    return;
  }
  accessibilityName_ = uniqueConnectionName("accessibility");
  // The connection object may go out of scope: Qt holds the connection under its name, and the
  // queries look it up there.
  if (!QDBusConnection::connectToBus(address->toString(), accessibilityName_).isConnected()) {
    error = "could not connect to the accessibility bus";
  }
}

// Qt would keep named connections until the process ends. A name is empty when the constructor
// stopped before that step.
AtSpiClient::~AtSpiClient() {
  if (!accessibilityName_.isEmpty()) QDBusConnection::disconnectFromBus(accessibilityName_);
  if (!sessionName_.isEmpty()) QDBusConnection::disconnectFromBus(sessionName_);
}

std::optional<QRect> AtSpiClient::find(const QString& application, const QString& window, const QString& role,
                                       const QString& name) {
  if (!error.empty()) return std::nullopt;
  QDBusConnection bus(accessibilityName_);
  const auto found = findElement(bus, application, window, role, name);
  return found ? std::optional<QRect>(found->second) : std::nullopt;
}

// Names come window by window in tree order. These are the elements' own names; a label that
// points at an element is not consulted, unlike in find().
std::vector<QString> AtSpiClient::names(const QString& application, const QString& window, const QString& role) {
  std::vector<QString> names;
  if (!error.empty()) return names;
  QDBusConnection bus(accessibilityName_);
  std::vector<Shown> found;
  for (const AtSpiElement& top : windowsOf(bus, application, window)) {
    collectShown(bus, top, [&](const QString& each) { return each == role; }, found);
  }
  for (const Shown& element : found) names.push_back(element.name);
  return names;
}

// Taking every role means three or more calls for each element, which makes this the costliest of
// the queries.
std::vector<AtSpiClient::Shown> AtSpiClient::shown(const QString& application, const QString& window) {
  std::vector<Shown> found;
  if (!error.empty()) return found;
  QDBusConnection bus(accessibilityName_);
  for (const AtSpiElement& top : windowsOf(bus, application, window)) {
    collectShown(bus, top, [](const QString&) { return true; }, found);
  }
  return found;
}

bool AtSpiClient::press(const QString& application, const QString& window, const QString& role, const QString& name) {
  if (!error.empty()) return false;
  QDBusConnection bus(accessibilityName_);
  const auto found = findElement(bus, application, window, role, name);
  if (!found) return false;
  // Actions are numbered from zero. The reply's boolean is the element's own answer, so a lost
  // call and a refusal both give false.
  const auto done = call(bus, found->first, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"),
                         {QVariant::fromValue(0)});
  return done && done->toBool();
}

bool AtSpiClient::setText(const QString& application, const QString& window, const QString& role,
                          const QString& name, const QString& text) {
  if (!error.empty()) return false;
  QDBusConnection bus(accessibilityName_);
  const auto found = findElement(bus, application, window, role, name);
  if (!found) return false;
  const auto done = call(bus, found->first, QStringLiteral("org.a11y.atspi.EditableText"),
                         QStringLiteral("SetTextContents"), {text});
  return done && done->toBool();
}

std::optional<QString> AtSpiClient::text(const QString& application, const QString& window, const QString& role,
                                         const QString& name) {
  if (!error.empty()) return std::nullopt;
  QDBusConnection bus(accessibilityName_);
  const auto found = findElement(bus, application, window, role, name);
  if (!found) return std::nullopt;
  // An end offset of -1 means up to the end of the text. An empty field gives an empty string,
  // which differs from nothing for an element that is absent or has no Text interface.
  const auto all = call(bus, found->first, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"),
                        {QVariant::fromValue(0), QVariant::fromValue(-1)});
  if (!all) return std::nullopt;
  return all->toString();
}

bool AtSpiClient::setValue(const QString& application, const QString& window, const QString& role,
                           const QString& name, double value) {
  if (!error.empty()) return false;
  QDBusConnection bus(accessibilityName_);
  const auto found = findElement(bus, application, window, role, name);
  if (!found) return false;
  // Qt answers a set with an empty reply whatever the control made of it.
  const QDBusMessage done = reply(bus, found->first, kProperties, QStringLiteral("Set"),
                                  {kValue, QStringLiteral("CurrentValue"), QVariant::fromValue(QDBusVariant(value))});
  if (done.type() != QDBusMessage::ReplyMessage) return false;
  // Reading back is what detects clamping: on a slider that ends at 100, setting 150 reads back as
  // 100, the difference is 50 and the result is false. The tolerance absorbs rounding.
  const auto now = propertyOf(bus, found->first, kValue, QStringLiteral("CurrentValue"));
  return now && std::abs(now->toDouble() - value) < 1e-9;
}

bool AtSpiClient::choose(const QString& application, const QString& window, const QString& role,
                         const QString& name, const QString& option, const std::function<void(QPoint)>& click) {
  if (!error.empty()) return false;
  QDBusConnection bus(accessibilityName_);
  const auto combo = findElement(bus, application, window, role, name);
  if (!combo) return false;
  const auto opened = call(bus, combo->first, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"),
                           {QVariant::fromValue(0)});
  if (!opened || !opened->toBool()) return false;
  // The list shows within the action's own call; the limit only guards
  // against a list that never does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMillis);
  // The loop needs no sleep because each pass waits on the bus. The deadline is checked only
  // between passes, so a slow search can overrun it.
  while (std::chrono::steady_clock::now() < deadline) {
    // Searching below the combo box, not the whole window, keeps an item of the same name in
    // another list from being clicked.
    if (const auto item = findBelow(bus, combo->first, QStringLiteral("list item"), option)) {
      // The point is in screen coordinates. True says that the click was made, not that the option
      // was taken.
      click(item->second.center());
      return true;
    }
  }
  return false;
}

std::optional<QString> AtSpiClient::shownName(const QString& application, const QString& window, const QString& role,
                                              const QString& label) {
  if (!error.empty()) return std::nullopt;
  QDBusConnection bus(accessibilityName_);
  // With OwnOrLabel, a text value captioned Plan could lose to the caption itself, which has the
  // same role and the name Plan. LabelOnly passes over the caption, and the value's own name is
  // then read.
  const auto found = findElement(bus, application, window, role, label, Naming::LabelOnly);
  if (!found) return std::nullopt;
  return nameOf(bus, found->first);
}

std::optional<double> AtSpiClient::value(const QString& application, const QString& window, const QString& role,
                                         const QString& name) {
  if (!error.empty()) return std::nullopt;
  QDBusConnection bus(accessibilityName_);
  const auto found = findElement(bus, application, window, role, name);
  if (!found) return std::nullopt;
  // An element that shows but has no Value interface also gives nothing.
  const auto now = propertyOf(bus, found->first, kValue, QStringLiteral("CurrentValue"));
  return now ? std::optional<double>(now->toDouble()) : std::nullopt;
}

std::optional<bool> AtSpiClient::checked(const QString& application, const QString& window, const QString& role,
                                         const QString& name) {
  constexpr uint kChecked = 4;
  return hasState(application, window, role, name, kChecked);
}

std::optional<bool> AtSpiClient::enabled(const QString& application, const QString& window, const QString& role,
                                         const QString& name) {
  constexpr uint kEnabled = 8;
  return hasState(application, window, role, name, kEnabled);
}

std::optional<bool> AtSpiClient::focused(const QString& application, const QString& window, const QString& role,
                                         const QString& name) {
  constexpr uint kFocused = 12;
  return hasState(application, window, role, name, kFocused);
}

// Nothing means that the element or its state set could not be read; false means that it was read
// and the bit is clear. `state` must be below 32, as only the first word is examined.
std::optional<bool> AtSpiClient::hasState(const QString& application, const QString& window, const QString& role,
                                          const QString& name, uint state) {
  if (!error.empty()) return std::nullopt;
  QDBusConnection bus(accessibilityName_);
  const auto found = findElement(bus, application, window, role, name);
  if (!found) return std::nullopt;
  // The state set is a bit field over two words; the states asked for here
  // sit in the first.
  const auto states = call(bus, found->first, kAccessible, QStringLiteral("GetState"));
  if (!states) return std::nullopt;
  const auto words = qdbus_cast<QList<uint>>(states->value<QDBusArgument>());
  if (words.isEmpty()) return std::nullopt;
  // For checked, state 4, the mask is 16; for enabled, state 8, it is 256. A first word of 272
  // holds both, while focused, state 12 with mask 4096, comes out false.
  return (words.first() & (1u << state)) != 0;
}

}  // namespace velmoran::app_test_support
