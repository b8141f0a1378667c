#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmoran {

// Opens links and installed applications through the desktop's own opener
// (`xdg-open`, `gio launch`), started with an argument vector, never a shell,
// in a process group of its own. Main thread; `done` is called once, later,
// on the main thread. Nothing here waits for the child.
class DesktopLauncher {
 public:
  // Empty on success, else the reason in the user's words.
  using Done = std::function<void(std::optional<std::string> error)>;

  virtual ~DesktopLauncher() = default;
  // Opens a URL with its registered handler; done(true) when the opener
  // reported success.
  virtual void openUrl(const std::string& url, std::function<void(bool opened)> done) = 0;
  // The path of the installed desktop entry of each id ("workbuddy.desktop"),
  // for the ids that are installed, in the given order.
  virtual std::vector<std::string> installedApplications(const std::vector<std::string>& desktopIds) const = 0;
  // Starts the application of a desktop entry path.
  virtual void launchApplication(const std::string& desktopEntryPath, Done done) = 0;
};

}  // namespace velmoran
