#pragma once

#include <functional>

#include <QtWidgets/QWidget>

#include "island/reminder_toast_presenter.h"

namespace velmoran::island {

class ElidedLabel;
class FilledShape;
class SymbolView;
class WrappedLabel;

// One in-island reminder: the kind's symbol on a tinted square, the title
// and up to two lines of detail, and a close button that runs `onDismiss`.
// At most 620 px wide; it casts its own shadow. It has no timer and keeps
// no state. Main thread (GUI).
class ReminderToast final : public QWidget {
  Q_OBJECT

 public:
  ReminderToast(const state::IslandReminder& reminder, std::function<void()> onDismiss,
                         QWidget* parent = nullptr);
  void setReminder(const state::IslandReminder& reminder);
  const ReminderToastModel& model() const { return model_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ReminderToastModel model_;
  FilledShape* symbolTile_;
  SymbolView* symbol_;
  WrappedLabel* title_;
  WrappedLabel* detail_;
};

}  // namespace velmoran::island
