#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmoran {

// Which of Qt's platforms the application runs on, decided from the session's
// environment before the Qt application exists. The island needs X11: only
// there can it sit at the top centre, stay above other windows and grab the
// approval shortcuts, so a Wayland session with XWayland runs it as an X
// client. A platform the user chose through QT_QPA_PLATFORM is kept.
// Pure; called once on the main thread.
struct QtPlatformChoice {
  // Null when the variable is unset or empty.
  using Environment = std::function<std::optional<std::string>(const char* name)>;

  // True when nothing to draw on was found; `reason` is then the line for
  // the user.
  bool noDesktop = false;
  // What to set QT_QPA_PLATFORM to; empty leaves it as it is.
  std::string platform;
  // One line for the system log: the platform and why.
  std::string reason;

  // `waylandPluginInstalled` answers whether Qt's Wayland platform plugin is there.
  static QtPlatformChoice decide(const Environment& environment, bool waylandPluginInstalled);
  // decide() on this process's environment and Qt's plugin folder.
  static QtPlatformChoice forThisProcess();
  // Sets QT_QPA_PLATFORM as decided.
  void apply() const;
};

}  // namespace velmoran
