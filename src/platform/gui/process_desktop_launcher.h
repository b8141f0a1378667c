#pragma once

#include <QtCore/QObject>

#include "platform/desktop_launcher.h"

namespace velmoran {

// DesktopLauncher through `xdg-open` (links) and `gio launch` (desktop
// entries), found on PATH and started as argument vectors in a process group
// of their own; their exit status is the answer. Desktop entries are looked
// up in the XDG applications folders.
// A QObject of the main thread; its parent owns it. Children still running
// when it goes are left to finish; their answers are dropped.
class ProcessDesktopLauncher final : public QObject, public DesktopLauncher {
 public:
  static constexpr int kOpenerTimeoutMillis = 15000;

  explicit ProcessDesktopLauncher(QObject* parent);

  void openUrl(const std::string& url, std::function<void(bool opened)> done) override;
  std::vector<std::string> installedApplications(const std::vector<std::string>& desktopIds) const override;
  void launchApplication(const std::string& desktopEntryPath, Done done) override;

 private:
  // Runs `program` with `arguments`; done(empty) on exit status 0, else the reason.
  void run(const QString& program, const QStringList& arguments, Done done);
};

}  // namespace velmoran
