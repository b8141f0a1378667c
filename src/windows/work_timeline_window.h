#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <QtCore/QLocale>
#include <QtCore/QTimeZone>
#include <QtWidgets/QWidget>

#include "island/color_scheme.h"
#include "island/store_watch.h"
#include "ledger/ledger_records.h"
#include "windows/work_timeline_presenter.h"

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QListView;
class QStackedWidget;

namespace velmoran::state {
class AppState;
}

namespace velmoran::windows {

class TimelineListModel;

// The user's calendar and date texts, from a locale (first weekday, field
// order) and a time zone.
struct TimelineEnvironment {
  TimelineCalendar calendar;
  TimelineDateFormats formats;
};
TimelineEnvironment timelineEnvironment(const QLocale& locale, const QTimeZone& zone);
// The locale's long date format cut down to the given fields ('y', 'M',
// 'd' for the day, 'D' for the weekday), months abbreviated; keeps the
// locale's order, its unit suffixes ("年") and the punctuation between the
// fields that remain.
QString timelineDateFormat(const QLocale& locale, const QString& fields);
// The locale's short time format with its hour, minute and AM/PM marker
// only, in the locale's order.
QString timelineTimeFormat(const QLocale& locale);

// The work timeline: for a day, week, month or year the user picks, how long
// the agents worked (three totals) and the ledger's work intervals of that
// period, newest first. A fresh window starts on today; it keeps no state of
// the application. The ledger is read through the state, off the GUI thread;
// a read answered after the period changed is dropped. Escape or "关闭"
// closes it. Main thread (GUI); the state outlives it.
class WorkTimelineWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 860, kHeight = 650;

  // `system` is the desktop's scheme, used while the theme setting follows it.
  WorkTimelineWindow(state::AppState& store, TimelineEnvironment environment, island::ColorScheme system,
                     QWidget* parent = nullptr);
  ~WorkTimelineWindow() override;

  TimelineScope scope() const { return scope_; }
  void setScope(TimelineScope scope);
  Instant selectedDate() const { return selected_; }
  // Moves by whole periods; never past the current one.
  void movePeriod(int count);
  // Reads the shown period again.
  void refresh();

  bool isLoading() const { return loading_; }
  bool loadFailed() const { return failed_; }
  const std::vector<ledger::WorkIntervalRecord>& records() const;
  // How many reads were started: one per period shown, and one per refresh.
  std::uint64_t loadsStarted() const { return generation_; }

 Q_SIGNALS:
  // A read answered and its answer is shown (answers for an earlier period are not).
  void loaded();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void buildHeader(QWidget* parent);
  void buildNavigation(QWidget* parent);
  void buildCards(QWidget* parent);
  void buildColumnHeader(QWidget* parent);
  void buildContent(QWidget* parent);
  void applyScheme();
  // Starts a read when the shown period or the refresh count changed.
  void reloadIfNeeded();
  void finishLoad(std::uint64_t generation, bool failed, std::vector<ledger::WorkIntervalRecord> records);
  void display();

  state::AppState& store_;
  TimelineEnvironment environment_;
  island::ColorScheme system_;
  island::ColorScheme scheme_ = island::ColorScheme::Light;
  bool schemeApplied_ = false;

  TimelineScope scope_ = TimelineScope::Day;
  Instant selected_;
  bool loading_ = true;
  bool failed_ = false;
  std::int64_t refreshCount_ = 0;
  // The read whose answer is awaited, by the period and refresh it was for.
  struct LoadKey {
    TimelineScope scope;
    std::optional<Instant> start;
    std::int64_t refreshCount;
    friend bool operator==(const LoadKey&, const LoadKey&) = default;
  };
  std::optional<LoadKey> loadedKey_;
  std::uint64_t generation_ = 0;

  QHBoxLayout* columnHeaderRow_;
  QLabel* periodTitle_;
  QAbstractButton* previous_;
  QAbstractButton* next_;
  QButtonGroup* scopes_;
  std::array<QLabel*, 3> cardValues_{};
  QStackedWidget* content_;
  QLabel* statusSymbol_;
  QLabel* statusTitle_;
  QLabel* statusDescription_;
  QListView* list_;
  TimelineListModel* model_;
  island::StoreWatch watch_{*this, [this] { applyScheme(); }};
};

}  // namespace velmoran::windows
