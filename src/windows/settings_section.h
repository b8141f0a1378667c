#pragma once

#include <functional>
#include <string_view>

#include <QtWidgets/QWidget>

#include "windows/status_tone.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace velmoran::windows {

// One titled section of a settings page: the title over a rounded group that
// holds the section's rows, in the colours of the window's palette. A page
// builder fills the body; the section owns what is added. Main thread (GUI).
class SettingsSection final : public QWidget {
  Q_OBJECT

 public:
  SettingsSection(std::string_view title, QWidget* parent);

  // Where the section's rows go, top to bottom.
  QVBoxLayout* body() const { return body_; }
  // A row: the label at the leading edge, the control at the trailing one.
  // The label names the control for assistive tools unless it has a name
  // or is itself a text (a value), which its caption then labels.
  void addRow(std::string_view label, QWidget* control);
  // A switch row named `name`; a click hands the new value to `changed`,
  // which runs while `context` lives.
  QCheckBox* addSwitch(std::string_view label, const char* name, QObject* context, std::function<void(bool)> changed);
  // A slider row: the label, the slider over the free width, and the value
  // text right-aligned in `valueWidth`. The row is one widget, so disabling
  // it dims all three. Named `name` + "Slider" / "Value"; the slider's
  // accessible name is `accessibleName`, else the label. The caller sets
  // its range and steps. The wheel moves the slider only once focused.
  struct SliderRow {
    QWidget* row = nullptr;
    QSlider* slider = nullptr;
    QLabel* value = nullptr;
  };
  SliderRow addSliderRow(std::string_view label, const char* name, int valueWidth,
                         std::string_view accessibleName = {});
  // A button on a row of its own, at the leading edge, named by its text.
  QPushButton* addButton(std::string_view text);
  // The section's closing note, in the caption font and the secondary colour.
  QLabel* addNote(std::string_view text);

 private:
  QWidget* group_;
  QVBoxLayout* body_;
};

// Hands every change of `toggle` to `changed` while `context` lives: a
// click, a key, and an assistive tool's toggle, which emits no clicked().
// A change made under a QSignalBlocker (a page showing the state's value)
// is not handed on.
void onSwitchChanged(QCheckBox* toggle, QObject* context, std::function<void(bool)> changed);

// The colour `tone` is drawn in under `palette`'s scheme; Secondary is the
// palette's placeholder colour.
QColor statusToneColor(StatusTone tone, const QPalette& palette);

// A plain-text label of `text` in the base font at `pixels` and `weight`,
// for the window's titles and notes.
QLabel* settingsLabel(std::string_view text, double pixels, QFont::Weight weight, QWidget* parent);
// A plain-text label of `text` in the body font and the secondary colour,
// for a row's value.
QLabel* settingsValueLabel(std::string_view text, QWidget* parent);

}  // namespace velmoran::windows
