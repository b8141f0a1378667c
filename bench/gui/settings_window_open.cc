// How long the settings window takes to open: the first opening (the window
// and its first page built, laid out and painted) and later ones (the same
// window shown again), each until its first frame is drawn; then each page's
// first showing, when its rows are built.
// Run: QT_QPA_PLATFORM=offscreen build/bench/settings_window_open
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "app/shell_windows.h"
#include "windows/settings_page.h"
#include "windows/settings_window.h"
#include "island_bench_app.h"
#include "platform/gui/island_typeface.h"

namespace {

void settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Opens the window and draws one frame of it; milliseconds.
double openOnce(velmoran::app::ShellWindows& windows) {
  QElapsedTimer timer;
  timer.start();
  windows.showSettings();
  settle();
  QWidget* window = windows.settingsWindow();
  const QPixmap frame = window->grab();
  const double millis = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  if (frame.isNull()) std::printf("no frame drawn\n");
  return millis;
}

// Shows `page` and draws one frame; milliseconds.
double showPage(velmoran::windows::SettingsWindow& window, velmoran::windows::SettingsPage page) {
  QElapsedTimer timer;
  timer.start();
  window.selectPage(page);
  settle();
  const QPixmap frame = window.grab();
  const double millis = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  if (frame.isNull()) std::printf("no frame drawn\n");
  return millis;
}

}  // namespace

int main(int argc, char** argv) {
  velmoran::island_bench_app::IslandBenchApp bench(argc, argv);
  velmoran::IslandTypeface::install();
  velmoran::app::ShellWindows windows(bench.store, bench.defaults, {});

  const double first = openOnce(windows);
  std::vector<double> later;
  for (int i = 0; i < 20; ++i) {
    windows.closeSettings();
    settle();
    later.push_back(openOnce(windows));
  }
  std::printf("in order:");
  for (const double millis : later) std::printf(" %.1f", millis);
  std::printf("\n");
  std::sort(later.begin(), later.end());
  std::printf("first opening  %7.1f ms\n", first);
  std::printf("later openings %7.1f ms median, %7.1f ms worst of %zu\n", later[later.size() / 2], later.back(),
              later.size());

  // Every page once more after its first showing: the second figure is the
  // switch alone.
  velmoran::windows::SettingsWindow& window = *windows.settings();
  for (const auto page : velmoran::windows::kSettingsPages) {
    const double firstShow = showPage(window, page);
    showPage(window, velmoran::windows::SettingsPage::General);
    const double again = showPage(window, page);
    std::printf("page %-6s   %7.1f ms first, %5.1f ms again\n",
                std::string(velmoran::windows::settingsPageTitle(page)).c_str(), firstShow, again);
  }
  return 0;
}
