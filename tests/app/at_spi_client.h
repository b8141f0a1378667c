#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPoint>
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
  // element shows. An element also answers to the name of the label it is
  // labelled by (a row's caption), as a screen reader announces it: a combo
  // box names itself by the option it shows.
  std::optional<QRect> find(const QString& application, const QString& window, const QString& role,
                            const QString& name);
  // The names of the elements with `role` that show inside the window titled
  // `window` (rows of a list, whose names hold more than a test can know).
  std::vector<QString> names(const QString& application, const QString& window, const QString& role);
  // An element that shows, as the tree holds it.
  struct Shown {
    QString role;
    QString name;
    QRect box;  // on the screen
  };
  // Every element that shows inside the window titled `window`, the window
  // itself left out.
  std::vector<Shown> shown(const QString& application, const QString& window);
  // Runs that element's first action (a button's press), as a screen reader
  // does, wherever it is scrolled; false while none shows or on a refusal.
  // An empty `window` matches any of the application's windows.
  bool press(const QString& application, const QString& window, const QString& role, const QString& name);
  // Replaces the text of that element (a line edit); false as for press().
  bool setText(const QString& application, const QString& window, const QString& role, const QString& name,
               const QString& text);
  // The text that element holds (a line edit); nothing while it does not show.
  std::optional<QString> text(const QString& application, const QString& window, const QString& role,
                              const QString& name);
  // Sets the current value of that element (a slider, a scroll bar) through
  // its Value interface; true once it reads back as `value`, false when the
  // element clamps or refuses it. Qt moves the slider as setValue() does:
  // valueChanged follows, sliderMoved does not.
  bool setValue(const QString& application, const QString& window, const QString& role, const QString& name,
                double value);
  // Picks `option` in that combo box as a user does: its action opens the
  // list, and `click` clicks where the option shows. Qt takes a pick only
  // from the pointer or the keyboard, never from the tree, so the test's
  // pointer does the last step. False when the combo box or the option does
  // not show; what the combo box shows afterwards is read with shownName().
  bool choose(const QString& application, const QString& window, const QString& role, const QString& name,
              const QString& option, const std::function<void(QPoint)>& click);

  // The own name of the element with `role` that the label named `label`
  // labels (a row's caption): for a combo box the option it shows, for a
  // value shown as text that text; nothing while none shows.
  std::optional<QString> shownName(const QString& application, const QString& window, const QString& role,
                                   const QString& label);
  // What that element reports now: its current value, whether it is checked
  // (a switch, a checkable button); nothing while it does not show.
  std::optional<double> value(const QString& application, const QString& window, const QString& role,
                                   const QString& name);
  std::optional<bool> checked(const QString& application, const QString& window, const QString& role,
                                   const QString& name);
  // Whether that element takes input now (a button greyed out does not).
  std::optional<bool> enabled(const QString& application, const QString& window, const QString& role,
                              const QString& name);
  // Whether that element has the keyboard focus now.
  std::optional<bool> focused(const QString& application, const QString& window, const QString& role,
                              const QString& name);

 private:
  // Whether that element's state set holds AT-SPI state number `state`.
  std::optional<bool> hasState(const QString& application, const QString& window, const QString& role,
                               const QString& name, uint state);

  QString sessionName_;
  QString accessibilityName_;
};

}  // namespace velmoran::app_test_support
