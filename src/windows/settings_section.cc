/*
 * Builds the boxes and rows a settings page is made of, plus the label and colour helpers that
 * pages share. A section is a heading over a painted group widget; whatever is added later becomes
 * a child of that group and goes into its column, top to bottom in call order. Switches go through
 * the general row path and so get the same caption, buddy and dimming as a control passed in from
 * outside, while a slider row lays itself out as one widget. Qt parents own the widgets, so the
 * returned pointers are for use, not for deletion.
 */
#include "windows/settings_section.h"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "island/island_painter.h"
#include "island/plain_label.h"
#include "island/window_palette.h"
#include "platform/gui/qt_text.h"
#include "windows/focused_wheel_filter.h"

namespace velmoran::windows {

namespace {

// The rounded box behind a section's rows.
class SectionGroup final : public QWidget {
 public:
  explicit SectionGroup(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(palette().color(QPalette::AlternateBase));
    // A 1-pixel pen is centred on the path it follows, so the box is pulled in by half a pixel. In
    // a 200 by 80 group the outline runs from 0.5 to 199.5 and from 0.5 to 79.5, which keeps its
    // full width inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

// Dims a row's caption with its control, so a disabled switch reads as
// disabled from its label too.
class CaptionFollower final : public QObject {
 public:
  // The caption is the parent, so the follower goes with it, and Qt drops an event filter whose
  // object is destroyed.
  CaptionFollower(QLabel& caption, QWidget& control) : QObject(&caption), caption_(caption) {
    // The filter hears later changes only, so the state the control already has is copied once
    // here.
    caption.setEnabled(control.isEnabled());
    control.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The event also arrives when an ancestor is disabled, and isEnabled() then gives the
    // effective state. The cast holds because the filter is installed on a QWidget alone.
    if (event->type() == QEvent::EnabledChange) caption_.setEnabled(static_cast<QWidget*>(watched)->isEnabled());
    return false;
  }

 private:
  QLabel& caption_;
};

}  // namespace

SettingsSection::SettingsSection(std::string_view title, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settingsSection"));
  setAccessibleName(qtText(title));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  QLabel* heading = settingsLabel(title, 13, QFont::DemiBold, this);
  heading->setObjectName(QStringLiteral("sectionTitle"));
  heading->setContentsMargins(4, 0, 0, 0);
  column->addWidget(heading);
  group_ = new SectionGroup(this);
  group_->setMinimumHeight(36);
  body_ = new QVBoxLayout(group_);
  body_->setContentsMargins(14, 10, 14, 10);
  body_->setSpacing(10);
  column->addWidget(group_);
}

void SettingsSection::addRow(std::string_view label, QWidget* control) {
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  auto* caption = new island::PlainLabel(group_);
  caption->setText(label);
  caption->setBuddy(control);
  new CaptionFollower(*caption, *control);
  row->addWidget(caption);
  row->addStretch(1);
  control->setParent(group_);
  // A value shown as text keeps its text as its name, so a screen reader
  // reads the value; the caption still labels it through the buddy.
  if (control->accessibleName().isEmpty() && !qobject_cast<QLabel*>(control)) {
    // A name the caller set before adding the row survives.
    control->setAccessibleName(qtText(label));
  }
  row->addWidget(control);
  body_->addLayout(row);
}

QCheckBox* SettingsSection::addSwitch(std::string_view label, const char* name, QObject* context,
                                      std::function<void(bool)> changed) {
  auto* toggle = new QCheckBox(group_);
  toggle->setObjectName(QString::fromUtf8(name));
  addRow(label, toggle);
  onSwitchChanged(toggle, context, std::move(changed));
  return toggle;
}

SettingsSection::SliderRow SettingsSection::addSliderRow(std::string_view label, const char* name, int valueWidth,
                                                         std::string_view accessibleName) {
  auto* row = new QWidget(group_);
  row->setObjectName(QString::fromUtf8(name) + QStringLiteral("Row"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* caption = new island::PlainLabel(row);
  caption->setText(label);
  // The sliders of a page start in one column: no label here is longer
  // than four characters.
  caption->setMinimumWidth(caption->fontMetrics().horizontalAdvance(QStringLiteral("最大高度")));
  layout->addWidget(caption);
  auto* slider = new QSlider(Qt::Horizontal, row);
  slider->setObjectName(QString::fromUtf8(name) + QStringLiteral("Slider"));
  // An empty argument counts as not given and falls back to the visible label.
  slider->setAccessibleName(qtText(accessibleName.empty() ? label : accessibleName));
  caption->setBuddy(slider);
  FocusedWheelFilter::install(*slider);
  layout->addWidget(slider, 1);
  auto* value = new island::PlainLabel(row);
  value->setObjectName(QString::fromUtf8(name) + QStringLiteral("Value"));
  // The UI font's digits share one advance, so right-aligned values stay put.
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // A fixed width keeps the slider from changing length as the value's text grows or shrinks.
  value->setFixedWidth(valueWidth);
  value->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(value);
  body_->addWidget(row);
  return {row, slider, value};
}

QPushButton* SettingsSection::addButton(std::string_view text) {
  auto* button = new QPushButton(qtText(text), group_);
  button->setAccessibleName(button->text());
  // The style's own margin leaves the text against the frame.
  button->setMinimumWidth(button->sizeHint().width() + 16);
  body_->addWidget(button, 0, Qt::AlignLeft);
  return button;
}

QLabel* SettingsSection::addNote(std::string_view text) {
  QLabel* note = settingsLabel(text, 11, QFont::Normal, group_);
  note->setObjectName(QStringLiteral("sectionNote"));
  note->setWordWrap(true);
  note->setForegroundRole(QPalette::PlaceholderText);
  body_->addWidget(note);
  return note;
}

void onSwitchChanged(QCheckBox* toggle, QObject* context, std::function<void(bool)> changed) {
  // The connection keeps the callable until `context` or the toggle is destroyed, so what it
  // captures by reference must live as long.
  QObject::connect(toggle, &QCheckBox::toggled, context, std::move(changed));
}

QColor statusToneColor(StatusTone tone, const QPalette& palette) {
  const island::WindowColors& colors = island::windowColors(island::windowScheme(palette));
  switch (tone) {
    case StatusTone::Green: return colors.green;
    case StatusTone::Orange: return colors.orange;
    case StatusTone::Cyan: return colors.cyan;
    // Leaves the switch for the palette's own colour, since this tone does not come from the
    // scheme's table.
    case StatusTone::Secondary: break;
  }
  return palette.color(QPalette::PlaceholderText);
}

QLabel* settingsLabel(std::string_view text, double pixels, QFont::Weight weight, QWidget* parent) {
  auto* label = new island::PlainLabel(parent);
  label->setText(text);
  label->setFont(island::IslandPainter::font(label->font(), pixels, weight));
  return label;
}

QLabel* settingsValueLabel(std::string_view text, QWidget* parent) {
  auto* label = new island::PlainLabel(parent);
  label->setText(text);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace velmoran::windows
