/*
 * Picks a Qt platform from environment variables and words the reason in one line. forThisProcess
 * passes a getenv lookup and the result of a plugin search to decide, which works from these
 * arguments alone. The first match wins: an explicit choice, an X display, a Wayland display with
 * its plugin, then no desktop. Qt reads QT_QPA_PLATFORM while its application object is built, so
 * apply has to run before that.
 */
#include "platform/gui/qt_platform_choice.h"

#include <cstdlib>
#include <filesystem>

#include <QtCore/QLibraryInfo>

namespace velmoran {

namespace {

constexpr const char* kX11Only = "place the island at the top centre, keep it above other windows or grab Ctrl+Alt+Y";

}  // namespace

QtPlatformChoice QtPlatformChoice::decide(const Environment& environment, bool waylandPluginInstalled) {
  QtPlatformChoice choice;
  // The platform stays empty on this path, which makes apply leave the variable alone.
  if (const auto chosen = environment("QT_QPA_PLATFORM")) {
    choice.reason = "Velmoran runs on Qt's " + *chosen + " platform, as QT_QPA_PLATFORM asks";
    return choice;
  }
  const auto x11 = environment("DISPLAY");
  const auto wayland = environment("WAYLAND_DISPLAY");
  const auto session = environment("XDG_SESSION_TYPE");
  // Changes only the wording: with DISPLAY=:0 and WAYLAND_DISPLAY=wayland-0 the platform is xcb
  // and the reason mentions XWayland.
  const bool waylandSession = wayland.has_value() || session == "wayland";
  if (x11) {
    choice.platform = "xcb";
    choice.reason = waylandSession ? "Velmoran runs on X11 (xcb) through XWayland on " + *x11 +
                                         ": as a Wayland client it could not " + kX11Only
                                   : "Velmoran runs on X11 (xcb) on " + *x11;
    return choice;
  }
  // XDG_SESSION_TYPE=wayland alone is not enough here, as it names no display to connect to.
  if (wayland && waylandPluginInstalled) {
    choice.platform = "wayland";
    choice.reason = "Velmoran runs as a Wayland client on " + *wayland +
                    ", since this session has no X display (XWayland); it cannot " + kX11Only;
    return choice;
  }
  choice.noDesktop = true;
  choice.reason = wayland ? "velmoran: the application needs an X display (XWayland) or Qt's Wayland plugin, and "
                            "neither is here; the hook modes (--codex-hook and the others) need none"
                          : "velmoran: the application needs a desktop session (DISPLAY or WAYLAND_DISPLAY is not "
                            "set); the hook modes (--codex-hook and the others) need none";
  return choice;
}

QtPlatformChoice QtPlatformChoice::forThisProcess() {
  const auto environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty DISPLAY does not select xcb.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  const std::filesystem::path platforms =
      QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
  std::error_code ignored;  // an unreadable folder counts as no plugin
  bool wayland = false;
  for (const auto& entry : std::filesystem::directory_iterator(platforms, ignored)) {
    if (entry.path().filename().string().starts_with("libqwayland")) wayland = true;
  }
  return decide(environment, wayland);
}

void QtPlatformChoice::apply() const {
  // The last argument allows overwriting, needed when the variable exists but is empty.
  if (!platform.empty()) ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}

}  // namespace velmoran
