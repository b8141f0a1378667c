/*
 * Draws the work record window and drives its loads: a scope or period change alters scope_ or
 * selected_, display() redraws from the members, and reloadIfNeeded() asks the store for intervals
 * when the load key differs. The answer comes back through finishLoad(), which drops it if
 * generation_ has moved on, then fills the list model and redraws. Rows are formatted by the model
 * when the delegate paints them. Dates reach the presenter through functions built here from a Qt
 * locale and time zone. The build functions must run before display(), which writes to their
 * widgets.
 */
#include "windows/work_timeline_window.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <QtCore/QAbstractListModel>
#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QListView>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QVBoxLayout>

#include "island/island_painter.h"
#include "island/plain_label.h"
#include "island/symbol_icons.h"
#include "island/tool_icons.h"
#include "island/window_palette.h"
#include "platform/gui/application_icon_lookup.h"
#include "platform/gui/qt_text.h"
#include "state/app_state.h"
#include "windows/escape_close.h"
#include "windows/settings_section.h"
#include "windows/settings_window_presenter.h"
#include "windows/symbol_icon.h"

namespace velmoran::windows {

namespace {

using island::IslandPainter;

// Shared by the column header, the painted rows and the separators; a width changed here moves the
// header labels and the cells together.
constexpr int kSidePadding = 24;
constexpr int kColumnSpacing = 10;
constexpr int kToolWidth = 132, kDurationWidth = 86, kStateWidth = 82;
constexpr int kRowHeight = 50;
// The close button's fill: a deeper shade of the window's sky-blue tint
// (#0EA5E9), under which white text reads at 5.9:1 (on the tint at 2.8:1).
constexpr const char* kProminentFill = "#0369A1";

// ---- Date formats ----

// A date format split into fields (a run of one pattern letter) and the
// literal text between them.
struct FormatPart {
  QString text;
  QChar field;  // null for literal text
};

// Scans left to right into fields and literals. Neighbouring literals merge into one part, so a
// field's suffix has to be looked for in just the next part. "yyyy年M月d日" gives yyyy, 年, M, 月, d,
// 日; a letter outside ASCII counts as literal text.
std::vector<FormatPart> splitFormat(const QString& format) {
  std::vector<FormatPart> parts;
  for (qsizetype i = 0; i < format.size();) {
    const QChar c = format[i];
    if (c == u'\'') {
      // A quoted literal, '' inside it being a quote.
      qsizetype end = i + 1;
      while (end < format.size()) {
        // Ends on a quote that has no second quote after it; a doubled one is stepped over in
        // twos. Without a closing quote `end` reaches the size, mid() takes what is left and the
        // outer loop stops.
        if (format[end] == u'\'' && (end + 1 >= format.size() || format[end + 1] != u'\'')) break;
        end += format[end] == u'\'' ? 2 : 1;
      }
      // The quotes stay in the text, since the pieces are joined into a format that Qt parses
      // again.
      const QString quoted = format.mid(i, end + 1 - i);
      if (!parts.empty() && parts.back().field.isNull()) {
        parts.back().text += quoted;
      } else {
        parts.push_back({quoted, QChar()});
      }
      i = end + 1;
    } else if (c.isLetter() && c.unicode() < 128) {
      qsizetype end = i;
      while (end < format.size() && format[end] == c) ++end;
      parts.push_back({format.mid(i, end - i), c});
      i = end;
    } else {
      if (parts.empty() || !parts.back().field.isNull()) parts.push_back({QString(), QChar()});
      parts.back().text += c;
      ++i;
    }
  }
  return parts;
}

// A unit suffix ("年", "月", "日") belongs to the field before it; spaces,
// punctuation and quoted words only stand between fields.
bool isUnitSuffix(const QString& literal) {
  // One space or ASCII character anywhere rules the whole literal out, so "年" is a suffix and ", "
  // is not; an empty literal is none either.
  for (QChar c : literal) {
    if (c.unicode() < 128 || !c.isLetter()) return false;
  }
  return !literal.isEmpty();
}

// 'D' stands for the weekday (a run of four or more 'd').
QChar fieldKind(const FormatPart& part) {
  // Three or more d make a weekday, so a caller that asks for "Md" gets the day number without the
  // weekday name.
  if (part.field == u'd' && part.text.size() >= 3) return u'D';
  return part.field;
}

}  // namespace

namespace {

// `format` cut down to the fields whose kinds `fields` lists, keeping their
// order, unit suffixes and the punctuation between the fields that remain.
QString keptFields(const QString& whole, const QString& fields) {
  // Works in three passes: pair fields with separators, mark what goes, join the rest. "dddd, MMMM
  // d, yyyy" cut to "Md" has the separators ", ", " " and ", "; the weekday takes the first, the
  // year the last, and "MMM d" remains.
  const std::vector<FormatPart> parts = splitFormat(whole);
  // Fields with their unit suffixes, and the separator after each but the
  // last; text before the first field or after the last is dropped.
  std::vector<std::pair<QString, QChar>> items;  // field text, kind
  std::vector<QString> separators;
  QString pending;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const FormatPart& part = parts[i];
    if (part.field.isNull()) {
      pending += part.text;
      continue;
    }
    // Separator s therefore stands between items s and s + 1, one fewer than there are items.
    // Adjacent fields get an empty one, which keeps the indexes in step.
    if (!items.empty()) separators.push_back(pending);
    pending.clear();
    // A month written out in full is shortened to MMM; M and MM stay numbers.
    QString text = part.field == u'M' && part.text.size() > 3 ? QStringLiteral("MMM") : part.text;
    if (i + 1 < parts.size() && parts[i + 1].field.isNull() && isUnitSuffix(parts[i + 1].text)) {
      text += parts[++i].text;
    }
    items.emplace_back(text, fieldKind(part));
  }
  // A dropped field takes the separator after it, the last one the one before.
  std::vector<bool> separatorDropped(separators.size(), false);
  std::vector<bool> itemKept(items.size(), false);
  for (std::size_t i = 0; i < items.size(); ++i) {
    itemKept[i] = fields.contains(items[i].second);
    // With a single item there is no separator, and size() - 1 below would wrap.
    if (itemKept[i] || separators.empty()) continue;
    separatorDropped[i < separators.size() ? i : separators.size() - 1] = true;
  }
  QString format;
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!itemKept[i]) continue;
    if (previous) {
      // Dropped fields in between still leave one separator: "MMMM d, yyyy" cut to "yM" loses the
      // ", " with the day and keeps the space, giving "MMM yyyy".
      for (std::size_t s = *previous; s < i; ++s) {
        if (!separatorDropped[s]) format += separators[s];
      }
    }
    format += items[i].first;
    previous = i;
  }
  return format;
}

}  // namespace

QString timelineDateFormat(const QLocale& locale, const QString& fields) {
  return keptFields(locale.dateFormat(QLocale::LongFormat), fields);
}

QString timelineTimeFormat(const QLocale& locale) {
  // Hours either way, minutes and the AM/PM marker: no seconds, no zone.
  return keptFields(locale.timeFormat(QLocale::ShortFormat), QStringLiteral("hHmaA"));
}

TimelineEnvironment timelineEnvironment(const QLocale& locale, const QTimeZone& zone) {
  // Two steps, so that a format string is worked out once here and the returned function just
  // applies it. Locale and format are captured by copy, as the functions outlive this call.
  const auto dateText = [locale](const QString& format) {
    return [locale, format](CivilDate date) {
      return locale.toString(QDate(date.year, static_cast<int>(date.month), static_cast<int>(date.day)), format)
          .toStdString();
    };
  };
  const QString rowFormat = timelineDateFormat(locale, QStringLiteral("Md")) + u' ' + timelineTimeFormat(locale);
  TimelineDateFormats formats{
      dateText(timelineDateFormat(locale, QStringLiteral("yMdD"))),
      dateText(timelineDateFormat(locale, QStringLiteral("Md"))),
      dateText(timelineDateFormat(locale, QStringLiteral("yM"))),
      dateText(timelineDateFormat(locale, QStringLiteral("y"))),
      [locale, zone, rowFormat](Instant at) {
        return locale.toString(QDateTime::fromMSecsSinceEpoch(at.millis, zone), rowFormat).toStdString();
      },
  };
  // Qt counts Monday as 1 and Sunday as 7.
  const auto weekday = static_cast<Weekday>(static_cast<int>(locale.firstDayOfWeek()) % 7);
  TimelineCalendar calendar{[zone](Instant at) {
                              // The instant is wrapped in UTC, where it has one meaning; a local
                              // time would be ambiguous when the clocks go back.
                              return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(at.millis, QTimeZone::utc()));
                            },
                            weekday};
  return {std::move(calendar), std::move(formats)};
}

// The intervals of the shown period as list rows, formatted when painted:
// a year holds a hundred thousand of them.
class TimelineListModel final : public QAbstractListModel {
 public:
  TimelineListModel(TimelineDateFormats formats, QObject* parent)
      : QAbstractListModel(parent), formats_(std::move(formats)) {}

  // One `now` is stored for the whole set, so running intervals show durations as of the load and
  // do not tick between repaints. The reset tells the view to drop its indexes and read the row
  // count again.
  void setRecords(std::vector<ledger::WorkIntervalRecord> records, Instant now) {
    beginResetModel();
    records_ = std::move(records);
    now_ = now;
    endResetModel();
  }
  const std::vector<ledger::WorkIntervalRecord>& records() const { return records_; }
  Instant now() const { return now_; }
  TimelineRow row(int index) const { return timelineRow(records_[static_cast<std::size_t>(index)], now_, formats_); }

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(records_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount({})) return {};
    if (role == Qt::DisplayRole) return qtText(records_[static_cast<std::size_t>(index.row())].title);
    if (role == Qt::AccessibleTextRole) {
      const TimelineRow shown = row(index.row());
      return qtText(shown.title + "，" + shown.startText + "，" + shown.providerName + "，" + shown.duration + "，" +
                    shown.pill);
    }
    return {};
  }

 private:
  // Its own copy: the window's members go before its children do.
  TimelineDateFormats formats_;
  std::vector<ledger::WorkIntervalRecord> records_;
  Instant now_;
};

namespace {

// The four cells of a row, lined up with the column header.
struct RowColumns {
  QRectF session, tool, duration, state;
};
// Laid out from the right: the three fixed cells take their widths first and the session gets what
// is left. A row from 0 to 800 has the state from 694 to 776, the duration from 598 to 684, the
// tool from 456 to 588 and the session from 24 to 446.
RowColumns rowColumns(const QRectF& row) {
  const double right = row.right() - kSidePadding;
  RowColumns columns;
  columns.state = QRectF(right - kStateWidth, row.top(), kStateWidth, row.height());
  columns.duration = QRectF(columns.state.left() - kColumnSpacing - kDurationWidth, row.top(), kDurationWidth,
                            row.height());
  columns.tool = QRectF(columns.duration.left() - kColumnSpacing - kToolWidth, row.top(), kToolWidth, row.height());
  const double left = row.left() + kSidePadding;
  columns.session = QRectF(left, row.top(), columns.tool.left() - kColumnSpacing - left, row.height());
  return columns;
}

class TimelineRowDelegate final : public QStyledItemDelegate {
 public:
  TimelineRowDelegate(const TimelineListModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

  // The width of 0 asks for nothing, so rows do not force a horizontal scroll bar; the fixed
  // height is what lets the list use uniform item sizes.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {0, kRowHeight}; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const TimelineRow row = model_.row(index.row());
    const QPalette& palette = option.palette;
    const island::WindowColors& colors = island::windowColors(island::windowScheme(palette));
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF rect = QRectF(option.rect);
    // The first row has the column header right above it. The half pixel puts the 1 px line in the
    // middle of a pixel row, so antialiasing does not smear it over two.
    if (index.row() > 0) {
      painter->setPen(QPen(colors.separator, 1));
      painter->drawLine(QPointF(rect.left() + kSidePadding, rect.top() + 0.5),
                        QPointF(rect.right() - kSidePadding, rect.top() + 0.5));
    }
    const RowColumns columns = rowColumns(rect);
    const QFont base = option.font;

    // Session: the title over its start.
    const QFont titleFont = IslandPainter::font(base, 13.5, QFont::DemiBold);
    const QFont caption = IslandPainter::font(base, 11, QFont::Normal);
    const QFontMetricsF titleMetrics(titleFont), captionMetrics(caption);
    const double top = rect.top() + (rect.height() - titleMetrics.height() - 3 - captionMetrics.height()) / 2;
    painter->setFont(titleFont);
    painter->setPen(colors.text);
    const QRectF titleRect(columns.session.left(), top, columns.session.width(), titleMetrics.height());
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(qtText(row.title), Qt::ElideRight, titleRect.width()));
    painter->setFont(caption);
    painter->setPen(colors.secondaryText);
    painter->drawText(QRectF(columns.session.left(), titleRect.bottom() + 3, columns.session.width(),
                             captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      captionMetrics.elidedText(qtText(row.startText), Qt::ElideRight, columns.session.width()));

    // Tool: its icon, rounded, and its name.
    const QRectF icon(columns.tool.left(), columns.tool.center().y() - 8, 16, 16);
    {
      // Saved and restored on its own so that the rounded clip ends with the icon; left in place
      // it would cut off the name, the duration and the pill.
      painter->save();
      QPainterPath clip;
      clip.addRoundedRect(icon, 4, 4);
      painter->setClipPath(clip);
      island::ProviderClientIcon::paint(*painter, row.provider, icon, applicationIcon(row.provider));
      painter->restore();
    }
    const QFont medium = IslandPainter::font(base, 11, QFont::Medium);
    painter->setFont(medium);
    painter->setPen(colors.text);
    const QRectF name(icon.right() + 6, columns.tool.top(), columns.tool.right() - icon.right() - 6,
                      columns.tool.height());
    painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetricsF(medium).elidedText(qtText(row.providerName), Qt::ElideRight, name.width()));

    // Running time, right-aligned so the units line up.
    painter->drawText(columns.duration, Qt::AlignRight | Qt::AlignVCenter, qtText(row.duration));

    // The state pill.
    const QFont pillFont = IslandPainter::font(base, 11, QFont::DemiBold);
    const QFontMetricsF pillMetrics(pillFont);
    const QString pill = qtText(row.pill);
    // 8 px at either end of the text. The pill hangs from the cell's right edge and grows to the
    // left, so it lines up with the right-aligned header label.
    const double pillWidth = pillMetrics.horizontalAdvance(pill) + 16;
    const double pillHeight = pillMetrics.height() + 6;
    const QRectF pillRect(columns.state.right() - pillWidth, columns.state.center().y() - pillHeight / 2, pillWidth,
                          pillHeight);
    const std::string color(row.pillColor);
    IslandPainter::fillCapsule(*painter, pillRect, IslandPainter::qColor(color.c_str(), 0.12));
    painter->setFont(pillFont);
    painter->setPen(IslandPainter::qColor(color.c_str()));
    painter->drawText(pillRect, Qt::AlignCenter, pill);
    // The row the keyboard is on, while the list has the keyboard: the
    // scheme's accent ring, as round the window's other controls.
    if (option.state & QStyle::State_HasFocus) {
      painter->setPen(QPen(colors.accent, 2));
      painter->setBrush(Qt::NoBrush);
      // Inset by 12 px at the sides and 2 px above and below, so the 2 px ring stays within the
      // row and clear of the text, which starts at 24 px.
      painter->drawRoundedRect(rect.adjusted(kSidePadding / 2, 2, -kSidePadding / 2, -2), 8, 8);
    }
    painter->restore();
  }

 private:
  // Looked up once per tool: the lookup reads desktop entries.
  const QImage& applicationIcon(const std::string& provider) const {
    // The image is kept per provider as the lookup returned it, even an empty one, so a tool
    // without an icon is not looked up again at the next paint. A map leaves its nodes in place,
    // so returned references stay valid as more are added.
    auto found = icons_.find(provider);
    if (found == icons_.end()) {
      found = icons_.emplace(provider, ApplicationIconLookup::shared().icon(
                                           island::ProviderClientIcon::desktopIDs(provider))).first;
    }
    return found->second;
  }

  const TimelineListModel& model_;
  mutable std::map<std::string, QImage> icons_;
};

// A summary card: symbol and title over the value, on the tint.
class SummaryCard final : public QWidget {
 public:
  // The title is written once; display() later replaces the value through value(). The tint is
  // copied into a string, as painting passes it to qColor() as a C string.
  SummaryCard(const TimelineCard& card, QWidget* parent) : QWidget(parent), tint_(card.tint) {
    setObjectName(qtText(card.symbol) + QStringLiteral("Card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    auto* heading = new QHBoxLayout();
    heading->setSpacing(6);
    heading->addWidget(new island::SymbolView(card.symbol, 12, IslandPainter::qColor(tint_.c_str()), this));
    title_ = settingsLabel(card.title, 11, QFont::Medium, this);
    title_->setForegroundRole(QPalette::PlaceholderText);
    heading->addWidget(title_);
    heading->addStretch(1);
    column->addLayout(heading);
    value_ = settingsLabel(card.value, 22, QFont::Bold, this);
    value_->setObjectName(QStringLiteral("cardValue"));
    column->addWidget(value_);
  }
  QLabel* value() const { return value_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    IslandPainter::fillRoundedRect(painter, QRectF(rect()), 14, IslandPainter::qColor(tint_.c_str(), 0.08),
                                   IslandPainter::qColor(tint_.c_str(), 0.18), 1);
  }

 private:
  std::string tint_;
  QLabel* title_;
  QLabel* value_;
};

// The previous or next period: a chevron on a faint circle, fainter while disabled.
class PeriodButton final : public QAbstractButton {
 public:
  // Keeps the pointer, not the text, so `symbol` must outlive the button; the callers pass
  // literals. Accessible name and tooltip both carry the name, since the button draws no text.
  PeriodButton(const char* symbol, const QString& name, QWidget* parent) : QAbstractButton(parent), symbol_(symbol) {
    setAccessibleName(name);
    setToolTip(name);
    setFixedSize(28, 28);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab but not focused by a click, so pressing it with the mouse does not bring up
    // the ring.
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor text = palette().color(QPalette::WindowText);
    QColor circle = text;
    circle.setAlphaF(isEnabled() ? 0.06f : 0.02f);
    IslandPainter::fillCircle(painter, QRectF(rect()), circle);
    if (!isEnabled()) text.setAlphaF(0.3f);
    const double side = island::SymbolIcons::side(12);
    island::SymbolIcons::paint(painter, symbol_, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                               text);
    if (hasFocus()) {
      painter.setPen(QPen(island::windowColors(island::windowScheme(palette())).accent, 2));
      painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
  }

 private:
  const char* symbol_;
};

// The scope picker's track and its segments: the checked one lifted.
class ScopeTrack final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.07f);
    IslandPainter::fillRoundedRect(painter, QRectF(rect()), 7, track);
  }
};

// Exclusivity comes from the QButtonGroup the segments are put in; a segment alone would just
// toggle.
class ScopeSegment final : public QAbstractButton {
 public:
  ScopeSegment(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setAccessibleName(label);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF inner = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (isChecked()) {
      IslandPainter::fillRoundedRect(painter, inner, 5, palette().color(QPalette::Light));
    }
    if (hasFocus()) {
      painter.setPen(QPen(island::windowColors(island::windowScheme(palette())).accent, 1.5));
      painter.drawRoundedRect(inner, 5, 5);
    }
    painter.setFont(IslandPainter::font(font(), 13, isChecked() ? QFont::DemiBold : QFont::Normal));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
};

// The ring round a button that has the keyboard: 2 px of the scheme's
// accent along the button's edge, rounded by `radius`.
void paintFocusRing(QPainter& painter, const QWidget& button, double radius) {
  // Inset by 1 px, half the pen, so the stroke lies inside the widget and is not cut off at its
  // edge. The painter keeps this pen and empty brush afterwards; a caller that goes on drawing
  // sets its own.
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(button.palette().color(QPalette::Highlight), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(button.rect()).adjusted(1, 1, -1, -1), radius, radius);
}

// A button the widget style draws, with the window's focus ring: the
// style's own focus outline stands 1.3:1 off its resting edge in the light
// scheme, too faint to find.
class HeaderButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The style paints first, through a painter of its own that is finished on return; the ring
    // then goes on top. Two painters cannot be active on one widget at a time.
    QPushButton::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    // The style's own corners are rounded by about 3 px.
    paintFocusRing(painter, *this, 3);
  }
};

// A bordered button tinted for the window's main action, drawn here rather
// than by the widget style, which lightens the tint under its white text.
// While it has the keyboard a ring in the scheme's accent runs round it,
// clear of the fill so it stands out against the page.
class ProminentButton final : public QPushButton {
 public:
  static constexpr int kRingRoom = 3;

  ProminentButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // Roles set explicitly on a widget survive a palette change in its parent, so the fill and the
    // white text stay when applyScheme() sets a new window palette.
    QPalette tinted = palette();
    tinted.setColor(QPalette::Button, IslandPainter::qColor(kProminentFill));
    tinted.setColor(QPalette::ButtonText, Qt::white);
    setPalette(tinted);
    setCursor(Qt::PointingHandCursor);
  }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(titleFont());
    // Text width plus 2 * (14 + 3) = 34 px and text height plus 2 * (6 + 3) = 18 px: padding
    // inside the fill, then the ring's room. Rounded up so that a fraction of a pixel does not cut
    // the text.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 2 * (14 + kRingRoom),
            static_cast<int>(std::ceil(metrics.height())) + 2 * (6 + kRingRoom)};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(kRingRoom, kRingRoom, -kRingRoom, -kRingRoom);
    QColor fill = palette().color(QPalette::Button);
    // Pressed is tested first, because the pointer is normally over the button then too and the
    // hover shade would win.
    if (isDown()) {
      fill = fill.darker(125);
    } else if (underMouse()) {
      fill = fill.darker(110);
    }
    IslandPainter::fillRoundedRect(painter, box, 6, fill);
    // The ring runs 2 px outside the fill's edge, so its radius is 6 + 2 = 8 and the curves stay
    // parallel. Its stroke covers the outer 2 px, leaving 1 px of page before the fill begins at
    // 3.
    if (hasFocus()) paintFocusRing(painter, *this, 8);
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.setFont(titleFont());
    painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text());
  }

 private:
  QFont titleFont() const { return IslandPainter::font(font(), 13, QFont::DemiBold); }
};

// The object name is more than a label: applyScheme() finds the refresh button by it to set its
// icon.
QPushButton* headerButton(const QString& text, const QString& name, QWidget* parent) {
  auto* button = new HeaderButton(text, parent);
  button->setObjectName(name);
  button->setAccessibleName(text);
  button->setMinimumWidth(button->sizeHint().width() + 12);
  return button;
}

}  // namespace

// Builds the page from top to bottom; the build functions append to the page's column, so their
// order is the order on screen. applyScheme() comes after them because it calls display(), which
// writes to the title, cards and content. The first read starts last, when the widgets its answer
// touches exist.
WorkTimelineWindow::WorkTimelineWindow(state::AppState& store, TimelineEnvironment environment,
                                       island::ColorScheme system, QWidget* parent)
    : QWidget(parent, Qt::Window), store_(store), environment_(std::move(environment)), system_(system),
      selected_(store.now()) {
  setObjectName(QStringLiteral("workTimeline"));
  setWindowTitle(QStringLiteral("AI 工作记录"));
  // The shell lowers the minimum where the screen has less room: the list
  // gives up its height first, and the page scrolls only where the window
  // is smaller than the page's least size.
  setFixedSize(kWidth, kHeight);
  setAutoFillBackground(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("timelineScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  // Tab goes to the controls inside, and the page scrolls to the one that
  // takes the keyboard; the page itself has nothing to show focused.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* page = new QWidget(scroll);
  scroll->setWidget(page);
  outer->addWidget(scroll);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  buildHeader(page);
  buildNavigation(page);
  buildCards(page);
  buildColumnHeader(page);
  buildContent(page);

  watch_.watch(store_.preferences().settings().theme);
  applyScheme();
  display();
  reloadIfNeeded();
}

// A read still running for this window is no one's any more.
WorkTimelineWindow::~WorkTimelineWindow() { store_.live().cancelWorkIntervals(); }

void WorkTimelineWindow::keyPressEvent(QKeyEvent* event) {
  // Escape is the "关闭" button's key wherever the focus is.
  if (closesOnEscape(*this, *event)) return;
  QWidget::keyPressEvent(event);
}

bool WorkTimelineWindow::eventFilter(QObject* watched, QEvent* event) {
  // The bar's width is what lies right of the viewport. QRect::right() is the last pixel inside,
  // hence the 1: a list 800 wide with a viewport 786 wide gives 800 - 785 - 1 = 14, and a right
  // margin of 38 keeps the labels over the cells.
  if (watched == list_->viewport() && event->type() == QEvent::Resize) {
    const int beside = list_->width() - list_->viewport()->geometry().right() - 1;
    QMargins margins = columnHeaderRow_->contentsMargins();
    margins.setRight(kSidePadding + std::max(0, beside));
    columnHeaderRow_->setContentsMargins(margins);
  }
  return QWidget::eventFilter(watched, event);
}

void WorkTimelineWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
}

void WorkTimelineWindow::buildHeader(QWidget* parent) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(kSidePadding, 22, kSidePadding, 16);
  row->setSpacing(14);
  row->addWidget(new island::CompanionBrandIcon(40, parent));
  auto* titles = new QVBoxLayout();
  titles->setSpacing(3);
  titles->addWidget(settingsLabel("AI 工作记录", 19, QFont::Bold, parent));
  QLabel* subtitle = settingsLabel("本机 SQLite 运行时段账本 · 不含对话内容", 11, QFont::Normal, parent);
  subtitle->setForegroundRole(QPalette::PlaceholderText);
  titles->addWidget(subtitle);
  row->addLayout(titles);
  row->addStretch(1);
  QPushButton* refreshButton = headerButton(QStringLiteral("刷新"), QStringLiteral("refreshButton"), parent);
  refreshButton->setIconSize(QSize(14, 14));
  connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
  row->addWidget(refreshButton);
  auto* closeButton = new ProminentButton(QStringLiteral("关闭"), parent);
  closeButton->setObjectName(QStringLiteral("closeButton"));
  closeButton->setAccessibleName(closeButton->text());
  closeButton->setDefault(false);
  connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
  row->addWidget(closeButton);
  static_cast<QVBoxLayout*>(parent->layout())->addLayout(row);
}

void WorkTimelineWindow::buildNavigation(QWidget* parent) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(kSidePadding, 0, kSidePadding, 16);
  row->setSpacing(10);
  auto* period = new QHBoxLayout();
  period->setSpacing(4);
  previous_ = new PeriodButton("chevron.left", QStringLiteral("上一个统计周期"), parent);
  previous_->setObjectName(QStringLiteral("previousPeriodButton"));
  // Not disabled by display(), unlike next_: at the first year movedTimelineDate() hands back the
  // same selection and nothing is read.
  connect(previous_, &QAbstractButton::clicked, this, [this] { movePeriod(-1); });
  period->addWidget(previous_);
  periodTitle_ = settingsLabel("", 14, QFont::DemiBold, parent);
  periodTitle_->setObjectName(QStringLiteral("periodTitle"));
  periodTitle_->setAlignment(Qt::AlignCenter);
  periodTitle_->setContentsMargins(8, 0, 8, 0);
  periodTitle_->setMinimumWidth(168);
  period->addWidget(periodTitle_);
  next_ = new PeriodButton("chevron.right", QStringLiteral("下一个统计周期"), parent);
  next_->setObjectName(QStringLiteral("nextPeriodButton"));
  connect(next_, &QAbstractButton::clicked, this, [this] { movePeriod(1); });
  period->addWidget(next_);
  row->addLayout(period);
  row->addSpacing(16);
  row->addStretch(1);

  auto* picker = new ScopeTrack(parent);
  picker->setObjectName(QStringLiteral("scopePicker"));
  picker->setAccessibleName(QStringLiteral("工作记录统计范围"));
  picker->setFixedWidth(230);
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  // Exclusive by default, so checking one segment clears the others. The ids are the enum's values
  // and are cast back in the click handler.
  scopes_ = new QButtonGroup(this);
  for (TimelineScope scope : kTimelineScopes) {
    auto* segment = new ScopeSegment(qtText(timelineScopeLabel(scope)), picker);
    segment->setObjectName(QStringLiteral("scope") + QString::number(static_cast<int>(scope)));
    segment->setChecked(scope == scope_);
    scopes_->addButton(segment, static_cast<int>(scope));
    segments->addWidget(segment, 1);
  }
  // idClicked comes from a press, not from setChecked(), so setScope() can check the segment
  // without calling itself again. A press on the checked segment does arrive, and ends in
  // reloadIfNeeded() with an unchanged key.
  connect(scopes_, &QButtonGroup::idClicked, this, [this](int id) { setScope(static_cast<TimelineScope>(id)); });
  row->addWidget(picker);
  static_cast<QVBoxLayout*>(parent->layout())->addLayout(row);
}

void WorkTimelineWindow::buildCards(QWidget* parent) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(kSidePadding, 0, kSidePadding, 18);
  row->setSpacing(12);
  // Empty totals give the titles, symbols and tints plus zero values to start with. display()
  // writes into cardValues_ by the same index, so both rely on the order timelineCards() returns.
  const auto cards = timelineCards({});
  for (std::size_t i = 0; i < cards.size(); ++i) {
    auto* card = new SummaryCard(cards[i], parent);
    cardValues_[i] = card->value();
    row->addWidget(card, 1);
  }
  static_cast<QVBoxLayout*>(parent->layout())->addLayout(row);
}

void WorkTimelineWindow::buildColumnHeader(QWidget* parent) {
  auto* header = new QWidget(parent);
  header->setObjectName(QStringLiteral("columnHeader"));
  header->setAutoFillBackground(true);
  header->setBackgroundRole(QPalette::Base);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(kSidePadding, 10, kSidePadding, 10);
  row->setSpacing(kColumnSpacing);
  columnHeaderRow_ = row;
  // Order, widths and spacing mirror rowColumns(). A width of 0 marks the stretching column, which
  // takes the rest as the session cell does.
  const struct {
    const char* text;
    int width;
    Qt::Alignment alignment;
  } columns[] = {{"会话", 0, Qt::AlignLeft}, {"AI 工具", kToolWidth, Qt::AlignLeft},
                 {"运行时长", kDurationWidth, Qt::AlignRight}, {"状态", kStateWidth, Qt::AlignRight}};
  for (const auto& column : columns) {
    QLabel* label = settingsLabel(column.text, 11, QFont::DemiBold, header);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setAlignment(column.alignment | Qt::AlignVCenter);
    if (column.width > 0) {
      label->setFixedWidth(column.width);
      row->addWidget(label);
    } else {
      row->addWidget(label, 1);
    }
  }
  static_cast<QVBoxLayout*>(parent->layout())->addWidget(header);
}

void WorkTimelineWindow::buildContent(QWidget* parent) {
  // Pages are added in the order loading, status, list, and display() picks them by the indexes 0,
  // 1 and 2.
  content_ = new QStackedWidget(parent);
  content_->setObjectName(QStringLiteral("timelineContent"));
  // Three rows, or the empty period's symbol and its two lines.
  content_->setMinimumHeight(3 * kRowHeight);

  auto* loading = new QWidget(content_);
  loading->setObjectName(QStringLiteral("loadingView"));
  auto* loadingColumn = new QVBoxLayout(loading);
  loadingColumn->addStretch(1);
  auto* spinner = new QProgressBar(loading);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(160);
  loadingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
  QLabel* loadingText = settingsLabel(timelineContent(true, false, false).title, 12, QFont::Normal, loading);
  loadingText->setForegroundRole(QPalette::PlaceholderText);
  loadingColumn->addWidget(loadingText, 0, Qt::AlignHCenter);
  loadingColumn->addStretch(1);
  content_->addWidget(loading);

  auto* status = new QWidget(content_);
  status->setObjectName(QStringLiteral("statusView"));
  auto* statusColumn = new QVBoxLayout(status);
  statusColumn->setSpacing(8);
  statusColumn->addStretch(1);
  statusSymbol_ = new QLabel(status);
  statusSymbol_->setObjectName(QStringLiteral("statusSymbol"));
  statusColumn->addWidget(statusSymbol_, 0, Qt::AlignHCenter);
  statusTitle_ = settingsLabel("", 17, QFont::Bold, status);
  statusTitle_->setObjectName(QStringLiteral("statusTitle"));
  statusColumn->addWidget(statusTitle_, 0, Qt::AlignHCenter);
  statusDescription_ = settingsLabel("", 12, QFont::Normal, status);
  statusDescription_->setObjectName(QStringLiteral("statusDescription"));
  statusDescription_->setForegroundRole(QPalette::PlaceholderText);
  statusDescription_->setAlignment(Qt::AlignCenter);
  statusDescription_->setWordWrap(true);
  // Full width, so the wrapped lines get their height; the page's margins
  // keep them short.
  statusColumn->setContentsMargins(160, 0, 160, 0);
  statusColumn->addWidget(statusDescription_);
  statusColumn->addStretch(1);
  content_->addWidget(status);

  model_ = new TimelineListModel(environment_.formats, this);
  list_ = new QListView(content_);
  list_->setObjectName(QStringLiteral("intervalList"));
  list_->setAccessibleName(QStringLiteral("工作时段"));
  list_->setModel(model_);
  list_->setItemDelegate(new TimelineRowDelegate(*model_, list_));
  // One height for every row: the view then never measures a hundred
  // thousand of them.
  list_->setUniformItemSizes(true);
  // Nothing is selected, but the current row still moves with the arrow keys; the delegate marks
  // it with its ring.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // The scroll bar narrows the rows; the header follows them.
  list_->viewport()->installEventFilter(this);
  content_->addWidget(list_);

  static_cast<QVBoxLayout*>(parent->layout())->addWidget(content_, 1);
}

void WorkTimelineWindow::applyScheme() {
  const ColorScheme scheme = settingsColorScheme(store_.preferences().settings().theme.get(), system_);
  // A call that changes nothing is cut short. schemeApplied_ lets the first call through even when
  // scheme_ already holds the same value.
  if (schemeApplied_ && scheme == scheme_) return;
  schemeApplied_ = true;
  scheme_ = scheme;
  const island::WindowColors& colors = island::windowColors(scheme);
  QPalette palette = island::windowPalette(scheme);
  palette.setColor(QPalette::Base, colors.group);
  setPalette(palette);
  // The icon is made in a fixed colour and does not follow the palette, so it is made again for
  // the new scheme.
  for (QAbstractButton* button : findChildren<QAbstractButton*>(QStringLiteral("refreshButton"))) {
    button->setIcon(symbolIcon("arrow.clockwise", colors.text, 14));
  }
  // The status symbol is a pixmap too and is rendered in display() from scheme_.
  display();
}

void WorkTimelineWindow::setScope(TimelineScope scope) {
  // selected_ stays, so going from a day to a month shows the month around that day, and going
  // back returns to it.
  scope_ = scope;
  if (QAbstractButton* segment = scopes_->button(static_cast<int>(scope))) segment->setChecked(true);
  display();
  reloadIfNeeded();
}

void WorkTimelineWindow::movePeriod(int count) {
  // The cap at the present can shorten a step: from 20 May with today at 5 June, one month on
  // gives 5 June, which still lies in the wanted month.
  selected_ = movedTimelineDate(scope_, selected_, count, store_.now(), environment_.calendar);
  display();
  reloadIfNeeded();
}

void WorkTimelineWindow::refresh() {
  // The count is part of the load key, so the same period counts as not yet loaded and is read
  // again.
  ++refreshCount_;
  reloadIfNeeded();
}

const std::vector<ledger::WorkIntervalRecord>& WorkTimelineWindow::records() const { return model_->records(); }

void WorkTimelineWindow::reloadIfNeeded() {
  const auto period = timelinePeriod(scope_, selected_, environment_.calendar);
  // Keyed by the period's start, not by selected_, so two moments in one week share a load. The
  // scope is included because a day, a month and a year can begin at the same instant, as on 1
  // January.
  const LoadKey key{scope_, period ? std::optional(period->start) : std::nullopt, refreshCount_};
  if (loadedKey_ == key) return;
  // Recorded at the start of a read, so a failed one is not repeated by itself; refresh() changes
  // the key and tries again.
  loadedKey_ = key;
  // Taken even when no read follows, so an answer still under way for the last period is dropped
  // in finishLoad().
  const std::uint64_t generation = ++generation_;
  // Emptied at once, so that the cards do not show the last period's sums under the new title.
  model_->setRecords({}, store_.now());
  if (!period) {
    loading_ = false;
    display();
    return;
  }
  // Set before the request is made: should the answer come during the call, finishLoad() has the
  // last word.
  loading_ = true;
  failed_ = false;
  display();
  // Turns null when the window is destroyed, so an answer that arrives later finds nothing to
  // touch.
  QPointer<WorkTimelineWindow> self(this);
  store_.live().workIntervals(
      period->start, period->end,
      [self, generation](Result<std::vector<ledger::WorkIntervalRecord>, ledger::StoreError> result) {
        if (!self) return;
        if (result.ok()) {
          self->finishLoad(generation, false, std::move(result.value()));
        } else {
          self->finishLoad(generation, true, {});
        }
      });
}

void WorkTimelineWindow::finishLoad(std::uint64_t generation, bool failed,
                                    std::vector<ledger::WorkIntervalRecord> records) {
  // An answer for a period no longer shown.
  if (generation != generation_) return;
  loading_ = false;
  failed_ = failed;
  // The model is filled before display(), which takes the totals and the test for an empty period
  // from it. `now` is the moment of the answer, not of the request.
  model_->setRecords(std::move(records), store_.now());
  display();
  Q_EMIT loaded();
}

// Brings the widgets in line with the members and asks the store for no intervals, so callers can
// run it after a change without starting a read. The loaded records are summed up again on each
// call.
void WorkTimelineWindow::display() {
  const auto period = timelinePeriod(scope_, selected_, environment_.calendar);
  periodTitle_->setText(qtText(timelinePeriodTitle(scope_, period, environment_.formats)));
  periodTitle_->setAccessibleName(periodTitle_->text());
  // Without a period for either moment the check answers true, so the button is off then as well.
  next_->setEnabled(!isCurrentTimelinePeriod(scope_, selected_, store_.now(), environment_.calendar));
  // Uses the model's `now`, not the present one, so the total agrees with the durations in the
  // rows.
  const auto cards = timelineCards(timelineTotals(model_->records(), model_->now()));
  for (std::size_t i = 0; i < cards.size(); ++i) {
    cardValues_[i]->setText(qtText(cards[i].value));
    cardValues_[i]->setAccessibleName(qtText(cards[i].title + " " + cards[i].value));
  }
  const TimelineContent content = timelineContent(loading_, failed_, !model_->records().empty());
  switch (content.kind) {
    case TimelineContent::Kind::Loading:
      content_->setCurrentIndex(0);
      break;
    case TimelineContent::Kind::Failed:
    case TimelineContent::Kind::Empty: {
      const QColor color = island::windowColors(scheme_).secondaryText;
      statusSymbol_->setPixmap(symbolIcon(content.symbol, color, 40).pixmap(QSize(40, 40), devicePixelRatioF()));
      statusTitle_->setText(qtText(content.title));
      statusDescription_->setText(qtText(content.description));
      content_->setCurrentIndex(1);
      break;
    }
    case TimelineContent::Kind::List:
      content_->setCurrentIndex(2);
      break;
  }
}

}  // namespace velmoran::windows
