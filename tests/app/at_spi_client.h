#pragma once

#include <optional>
#include <string>

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtDBus/QDBusConnection>

namespace velmoran::app_test_support {

// The desktop's accessibility tree as an assistive tool reads it: the
// accessibility bus that the session bus names, the registry's applications,
// and each element's role, name and box on the screen. Main thread of a test
// process with a Qt application object.
class AtSpiClient {
 public:
  // Starts the accessibility bus on the session bus at `sessionBusAddress`,
  // as a desktop session does at login, and connects to it.
  explicit AtSpiClient(const std::string& sessionBusAddress);
  ~AtSpiClient();
  AtSpiClient(const AtSpiClient&) = delete;
  AtSpiClient& operator=(const AtSpiClient&) = delete;

  // Empty once connected; otherwise what failed.
  std::string error;

  // The screen box of the first element with `role` (AT-SPI's role name,
  // such as "push button") and accessible `name` inside the window titled
  // `window` of the application named `application`; nothing while no such
  // element shows.
  std::optional<QRect> find(const QString& application, const QString& window, const QString& role,
                            const QString& name);
  // Runs that element's first action (a button's press), as a screen reader
  // does, wherever it is scrolled; false while none shows or on a refusal.
  // An empty `window` matches any of the application's windows.
  bool press(const QString& application, const QString& window, const QString& role, const QString& name);
  // Replaces the text of that element (a line edit); false as for press().
  bool setText(const QString& application, const QString& window, const QString& role, const QString& name,
               const QString& text);

 private:

  QString sessionName_;
  QString accessibilityName_;
};

}  // namespace velmoran::app_test_support
