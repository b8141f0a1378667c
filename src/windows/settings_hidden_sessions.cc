/*
 * Lists cards that were taken out of view, in two sections, each row with a button that restores
 * its card. A store change leads to refresh(), which presents a new model and compares it with the
 * one shown; if they differ, both list views are redrawn, reusing row widgets by id. A button only
 * calls restoreRow() with the store and its row; the row widget goes away when a later model no
 * longer lists it.
 */
#include <map>
#include <string>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "island/elided_label.h"
#include "island/store_watch.h"
#include "platform/gui/qt_text.h"
#include "windows/hidden_sessions_presenter.h"
#include "windows/settings_pages.h"
#include "windows/settings_section.h"

namespace velmoran::windows {

namespace {

// One listed card: its label, cut to the row, and the button that brings it
// back. Reused while its card stays listed.
class RestorableRowView final : public QWidget {
 public:
  RestorableRowView(SettingsStore store, QWidget* parent) : QWidget(parent), store_(store) {
    setObjectName(QStringLiteral("restorableRow"));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    label_ = new island::ElidedLabel(this);
    label_->setObjectName(QStringLiteral("restorableLabel"));
    line->addWidget(label_, 1);
    button_ = new QPushButton(this);
    line->addWidget(button_);
    // Reads row_ at the time of the click, so a reused view acts on the row it was last drawn
    // with.
    connect(button_, &QPushButton::clicked, this, [this] { restoreRow(store_, row_); });
  }

  void draw(const RestorableRow& row) {
    // The text check covers the first draw: a row equal to the default row_ would otherwise return
    // before the button got its text.
    if (row == row_ && !button_->text().isEmpty()) return;
    row_ = row;
    label_->setText(row.label);
    label_->setToolTip(island::plainToolTip(row.label));
    button_->setText(qtText(row.button));
    button_->setObjectName(row.action == RestoreAction::RestoreIgnoredSession ? QStringLiteral("restoreIgnoredButton")
                                                                              : QStringLiteral("restoreHiddenButton"));
    // Every row's button has the same text: its name says which card.
    button_->setAccessibleName(qtText(row.button + "：" + row.label));
  }

 private:
  SettingsStore store_;
  RestorableRow row_;
  island::ElidedLabel* label_;
  QPushButton* button_;
};

// The contents of one of the two sections, redrawn from a RestorableList.
class RestorableListView final : public QWidget {
 public:
  RestorableListView(SettingsStore store, SettingsSection& section) : QWidget(&section), store_(store) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(10);
    placeholder_ = new island::PlainLabel(this);
    placeholder_->setObjectName(QStringLiteral("emptyListText"));
    placeholder_->setForegroundRole(QPalette::PlaceholderText);
    column_->addWidget(placeholder_);
    unlisted_ = settingsLabel("", 11, QFont::Normal, this);
    unlisted_->setObjectName(QStringLiteral("unlistedRowsText"));
    unlisted_->setForegroundRole(QPalette::PlaceholderText);
    column_->addWidget(unlisted_);
    note_ = settingsLabel("", 11, QFont::Normal, this);
    note_->setObjectName(QStringLiteral("sectionNote"));
    note_->setWordWrap(true);
    note_->setForegroundRole(QPalette::PlaceholderText);
    column_->addWidget(note_);
    section.body()->addWidget(this);
  }

  // Matches rows by id, which must be unique within a list. Going from A, B, C to C, A, D reuses C
  // and A at positions 0 and 1, creates D at 2, and deletes B, the one left in kept.
  void draw(const RestorableList& list) {
    std::map<std::string, RestorableRowView*> kept;
    for (auto& [id, row] : rows_) kept.emplace(id, row);
    rows_.clear();
    // With the old rows out of the layout, positions count from 0 again and the inserted rows land
    // above the three labels.
    for (auto& [id, row] : kept) column_->removeWidget(row);
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
      const RestorableRow& row = list.rows[i];
      RestorableRowView* view = nullptr;
      if (const auto found = kept.find(row.id); found != kept.end()) {
        view = found->second;
        kept.erase(found);
      } else {
        view = new RestorableRowView(store_, this);
      }
      view->draw(row);
      column_->insertWidget(static_cast<int>(i), view);
      // A child created after its parent is on screen starts hidden.
      view->setVisible(true);
      rows_.emplace_back(row.id, view);
    }
    for (auto& [id, row] : kept) delete row;

    placeholder_->setVisible(list.placeholder.has_value());
    placeholder_->setText(list.placeholder.value_or(""));
    // A hidden label takes no room in the column, so the text set for a count of 0 does not show.
    unlisted_->setVisible(list.unlisted > 0);
    unlisted_->setText(qtText("另有 " + std::to_string(list.unlisted) + " 个未列出"));
    note_->setVisible(list.note.has_value());
    note_->setText(qtText(list.note.value_or("")));
  }

 private:
  SettingsStore store_;
  QVBoxLayout* column_;
  island::PlainLabel* placeholder_;
  QLabel* unlisted_;
  QLabel* note_;
  std::vector<std::pair<std::string, RestorableRowView*>> rows_;  // in the shown order
};

// Both sections, redrawn together after a change of the sessions, of live
// mode or of the demo card; a change that leaves both lists as they are
// (an event of a shown session) redraws nothing.
class HiddenAndIgnoredSections final : public QObject {
 public:
  HiddenAndIgnoredSections(SettingsStore store, SettingsSection& hidden, SettingsSection& ignored)
      : QObject(&hidden), store_(store) {
    hidden_ = new RestorableListView(store, hidden);
    ignored_ = new RestorableListView(store, ignored);
    watch_.watch(store_.liveSessions());
    watch_.watch(store_.isLiveMode());
    watch_.watch(store_.isTaskVisible());
    watch_.watch(store_.task());
    // Draws directly, not through refresh(), which would skip a first model equal to the
    // default-constructed shown_.
    draw(presentHiddenSessions(store_));
  }

 private:
  void refresh() {
    HiddenSessionsModel model = presentHiddenSessions(store_);
    if (model != shown_) draw(std::move(model));
  }

  void draw(HiddenSessionsModel model) {
    // Stored before drawing, so the lists are drawn from the same model that the next refresh()
    // compares with.
    shown_ = std::move(model);
    hidden_->draw(shown_.hidden);
    ignored_->draw(shown_.ignored);
  }

  SettingsStore store_;
  RestorableListView* hidden_;
  RestorableListView* ignored_;
  HiddenSessionsModel shown_;
  // Kept as the last member: its callback uses the views and shown_, which must exist before it
  // and outlive it.
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace

// Needs two sections, the hidden one first. That one owns the new object, while each list view
// belongs to the section it sits in.
void buildHiddenAndIgnoredSections(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  new HiddenAndIgnoredSections(context.store, *sections[0], *sections[1]);
}

}  // namespace velmoran::windows
