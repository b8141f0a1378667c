/*
 * Fills the AI tools page: the local service, the tool connectors, the desktop bridge and the
 * simulated tool catalog. Each group of rows is a QObject owned by its section; it builds its
 * widgets once and then follows the state. A watched value changes, a present function turns the
 * current values into a model, and show() writes that model into the widgets. Presses travel the
 * other way, through the store, and reach the widgets again as state. Widgets have to exist before
 * the first show(), which therefore ends each constructor.
 */
#include <QtCore/QEvent>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "island/island_painter.h"
#include "island/plain_label.h"
#include "island/store_watch.h"
#include "island/symbol_icons.h"
#include "platform/gui/qt_text.h"
#include "windows/settings_pages.h"
#include "windows/settings_section.h"
#include "windows/settings_window_presenter.h"
#include "windows/tools_page_presenter.h"

namespace velmoran::windows {

namespace {

constexpr double kSymbolSize = 12;
constexpr double kCaptionPixels = 11;

// A status word after its symbol, both in the mark's tone; with `tintText`
// false the word keeps the text colour. Follows the window's scheme.
class MarkLabel final : public QWidget {
 public:
  MarkLabel(bool tintText, QWidget* parent) : QWidget(parent), tintText_(tintText) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // The circle without a brush only holds the place until the first setMark() brings a symbol
    // and a colour.
    symbol_ = new island::SymbolView("circle", kSymbolSize, Qt::NoBrush, this);
    symbol_->setObjectName(QStringLiteral("markSymbol"));
    text_ = new island::PlainLabel(this);
    text_->setObjectName(QStringLiteral("markText"));
    row->addWidget(symbol_);
    row->addWidget(text_);
  }

  void setMark(const StatusMark& mark) {
    // `applied_` lets the first mark through even if it equals a default-constructed one;
    // otherwise such a mark would leave the placeholder circle standing.
    if (mark == mark_ && applied_) return;
    mark_ = mark;
    apply();
  }

 protected:
  void changeEvent(QEvent* event) override {
    // The mark stores a tone, not a colour, so a new palette means resolving it again. Before the
    // first mark there is nothing to resolve, and during construction the child pointers may not
    // be set yet; `applied_` covers both.
    if (event->type() == QEvent::PaletteChange && applied_) apply();
    QWidget::changeEvent(event);
  }

 private:
  void apply() {
    applied_ = true;
    const QColor color = statusToneColor(mark_.tone, palette());
    // A mark without a symbol hides the icon, and the layout then gives its space to the word.
    symbol_->setVisible(!mark_.symbol.empty());
    symbol_->setSymbol(mark_.symbol, color);
    text_->setText(mark_.word);
    text_->setColor(tintText_ ? color : palette().color(QPalette::WindowText));
  }

  bool tintText_;
  bool applied_ = false;
  StatusMark mark_;
  island::SymbolView* symbol_;
  island::PlainLabel* text_;
};

// A value or caption label in a tone that follows the window's scheme.
class ToneLabel final : public island::PlainLabel {
 public:
  ToneLabel(double pixels, QWidget* parent) : PlainLabel(parent) {
    setFont(island::IslandPainter::font(font(), pixels, QFont::Normal));
    setWordWrap(true);
  }

  // Refreshes often bring the same text, so the label is rewritten only on a difference. The
  // accessible name has to be kept in step here, because SettingsSection::addRow() gives labels no
  // name of their own. The tone is applied on each call, and applyTone() stops early if nothing
  // changes.
  void display(const std::string& text, StatusTone tone) {
    if (text != text_) {
      text_ = text;
      setText(text);
      setAccessibleName(qtText(text));
    }
    tone_ = tone;
    applyTone();
  }

  // One line while the row has room for it; a narrower row wraps it. A
  // wrapping label's own hint would wrap a short error already.
  QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    // The extra pixel leaves slack so that the text does not wrap at exactly its own width: a text
    // 120 wide with no margins asks for 121, and the height is then computed for that width.
    const int width = fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2 * margin() + 1;
    return {width, heightForWidth(width)};
  }

 protected:
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::PaletteChange && !applying_) applyTone();
    PlainLabel::changeEvent(event);
  }

 private:
  void applyTone() {
    const QColor color = statusToneColor(tone_, palette());
    // Leaves the palette alone when the text colour is already right, so a repeated refresh causes
    // no palette change.
    if (palette().color(QPalette::WindowText) == color) return;
    // Changing the colour can change this label's palette, and Qt delivers that PaletteChange to
    // changeEvent() before the call returns. The flag keeps it from entering applyTone() a second
    // time.
    applying_ = true;
    setColor(color);
    applying_ = false;
  }

  // The text last given to display(), kept in the models' string type so that it can be compared
  // without converting.
  std::string text_;
  StatusTone tone_ = StatusTone::Secondary;
  bool applying_ = false;
};

// The body layout is installed on the rounded group itself, so its parent widget is that box.
// Widgets created under it are painted over the box and are disabled together with it.
QWidget* groupOf(SettingsSection& section) { return section.body()->parentWidget(); }

QPushButton* textButton(const std::string& text, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(qtText(text), parent);
  button->setObjectName(name);
  button->setAccessibleName(button->text());
  // The style's hint leaves the title touching the bevel.
  button->setMinimumWidth(button->sizeHint().width() + 16);
  return button;
}

// "本地状态服务": the ledger's verdict, the receiver, the ledger's line, the
// latest notice when it says something else, and the note.
class LocalServiceRows final : public QObject {
 public:
  LocalServiceRows(SettingsStore store, SettingsSection& section) : QObject(&section), store_(store) {
    QWidget* group = groupOf(section);
    ledger_ = new MarkLabel(true, group);
    ledger_->setObjectName(QStringLiteral("ledgerStatus"));
    section.addRow("SQLite 账本", ledger_);
    receiver_ = new ToneLabel(13, group);
    receiver_->setObjectName(QStringLiteral("receiverStatus"));
    receiver_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    section.addRow("事件接收器", receiver_);
    persistence_ = new ToneLabel(kCaptionPixels, group);
    persistence_->setObjectName(QStringLiteral("persistenceStatus"));
    section.body()->addWidget(persistence_);
    recent_ = new ToneLabel(kCaptionPixels, group);
    recent_->setObjectName(QStringLiteral("recentStatus"));
    section.body()->addWidget(recent_);
    // One model serves both the note and the first show(). The note is set only here, so later
    // changes of the state do not reach it.
    const LocalServiceModel model = present();
    section.addNote(model.note);

    watch_.watch(store_.persistenceStatus());
    watch_.watch(store_.backendNotice());
    watch_.watch(store_.eventReceiverStatus());
    show(model);
  }

 private:
  LocalServiceModel present() const {
    return presentLocalService(store_.persistenceStatus().get(), store_.backendNotice().get(),
                               store_.eventReceiverStatus().get());
  }

  void show(const LocalServiceModel& model) {
    ledger_->setMark(model.ledger);
    receiver_->display(model.receiver, model.receiverTone);
    persistence_->display(model.persistence, StatusTone::Secondary);
    recent_->setVisible(model.recent.has_value());
    // Without a notice the text is emptied too, so the hidden label keeps no old words or
    // accessible name.
    recent_->display(model.recent.value_or(""), StatusTone::Secondary);
  }

  SettingsStore store_;
  MarkLabel* ledger_;
  ToneLabel* receiver_;
  ToneLabel* persistence_;
  ToneLabel* recent_;
  // Declared last and so destroyed first, while the store its callback reads still exists.
  island::StoreWatch watch_{*this, [this] { show(present()); }};
};

// One tool's section: status, event line, undelivered events, the connect
// and disconnect buttons and the note.
class ConnectorRows final : public QObject {
 public:
  ConnectorRows(SettingsStore store, std::string_view provider, SettingsSection& section)
      : QObject(&section), store_(store), provider_(provider) {
    QWidget* group = groupOf(section);
    const QString id = qtText(provider);
    status_ = new MarkLabel(true, group);
    status_->setObjectName(id + QStringLiteral("Status"));
    section.addRow("连接状态", status_);
    events_ = new ToneLabel(13, group);
    events_->setObjectName(id + QStringLiteral("EventStatus"));
    events_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    section.addRow("事件状态", events_);
    failures_ = new ToneLabel(kCaptionPixels, group);
    failures_->setObjectName(id + QStringLiteral("FailureLine"));
    section.body()->addWidget(failures_);

    // Has to come before present(), which reads this cached flag and not the sessions.
    received_ = receivedNow();
    const ConnectorModel model = present();
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    // The titles come from this first model only; later refreshes change whether the buttons are
    // enabled, not what they say.
    connect_ = textButton(model.connectLabel, id + QStringLiteral("ConnectButton"), group);
    disconnect_ = textButton(model.disconnectLabel, id + QStringLiteral("DisconnectButton"), group);
    buttons->addWidget(connect_, 0, Qt::AlignVCenter);
    buttons->addWidget(disconnect_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    section.body()->addLayout(buttons);
    section.addNote(model.note);
    // A press changes no widget here. The section moves when the connection flags watched below
    // change.
    QObject::connect(connect_, &QPushButton::clicked, this, [this] { store_.connectTool(provider_); });
    QObject::connect(disconnect_, &QPushButton::clicked, this, [this] { store_.disconnectTool(provider_); });

    const state::ToolConnections& connections = store_.connections();
    watch_.watch(connections.installed(provider_));
    watch_.watch(connections.connecting(provider_));
    watch_.watch(connections.providerHealth());
    watch_.watch(store_.helperFailureSummary());
    // Every event rewrites the sessions; only a first or last session of
    // this tool changes what the section shows.
    watch_.watch(store_.liveSessions(), [this] { return receivedNow() != received_; });
    show(model);
  }

 private:
  // Picks this tool's flag out of the summary for all providers. An id outside the three below
  // reads as false whatever the sessions hold, so a further tool that reports events needs its own
  // branch.
  bool receivedNow() const {
    const ReceivedProviders received = presentReceivedProviders(store_.liveSessions().get());
    if (provider_ == "codex") return received.codex;
    if (provider_ == "workbuddy") return received.workBuddy;
    if (provider_ == "antigravity") return received.antigravity;
    return false;
  }

  ConnectorModel present() const {
    const state::ToolConnections& connections = store_.connections();
    const ConnectorFacts facts{connections.installed(provider_).get(), connections.connecting(provider_).get(),
                               received_};
    return presentConnector(provider_, facts, connections.providerHealth().get(), store_.helperFailureSummary().get());
  }

  void refresh() {
    // Updated before present() so that the model sees the new value, and so that the sessions
    // watch compares the next event with what is now on screen.
    received_ = receivedNow();
    show(present());
  }

  void show(const ConnectorModel& model) {
    status_->setMark(model.status);
    events_->display(model.eventStatus, StatusTone::Secondary);
    failures_->setVisible(model.failureLine.has_value());
    failures_->display(model.failureLine.value_or(""), StatusTone::Secondary);
    enableButtons(model);
  }

  // A focused button that goes disabled hands the keyboard to the next
  // control, which the form then scrolls into view, away from the row the
  // user pressed. The row keeps it instead: for as long as neither button
  // takes presses no control has it, then the one that does again gets
  // it, unless the user put it elsewhere meanwhile.
  void enableButtons(const ConnectorModel& model) {
    QWidget* window = connect_->window();
    // This is the window's own record of its focus widget, which it keeps while another window is
    // active, so the rule below also works in the background.
    QWidget* focused = window->focusWidget();
    if ((focused == connect_ && !model.connectEnabled) || (focused == disconnect_ && !model.disconnectEnabled)) {
      // Must happen before setEnabled(false), since Qt moves the focus on as soon as the focused
      // widget is disabled. Clearing it first leaves the window with no focus widget, which is the
      // state tested below.
      focused->clearFocus();
      keepsKeyboard_ = true;
    }
    connect_->setEnabled(model.connectEnabled);
    disconnect_->setEnabled(model.disconnectEnabled);
    if (!keepsKeyboard_) return;
    // A focus widget at this point means the user has tabbed or clicked elsewhere, so the claim on
    // the keyboard lapses.
    if (window->focusWidget() != nullptr) {
      keepsKeyboard_ = false;
      return;
    }
    // Say Connect is pressed and the model disables both buttons: the focus is cleared, the flag
    // is set and this loop finds no taker. A later model enables Disconnect alone; the window
    // still has no focus widget, so Disconnect gets the keyboard and the flag drops. If both are
    // enabled, Connect comes first.
    for (QPushButton* button : {connect_, disconnect_}) {
      if (!button->isEnabled()) continue;
      button->setFocus(Qt::OtherFocusReason);
      keepsKeyboard_ = false;
      return;
    }
  }

  SettingsStore store_;
  // An owned copy, because the click handlers and refreshes run long after the constructor's
  // string_view argument may have ended.
  std::string provider_;
  bool received_ = false;
  MarkLabel* status_;
  ToneLabel* events_;
  ToneLabel* failures_;
  QPushButton* connect_;
  QPushButton* disconnect_;
  // The row holds the keyboard for its buttons while both are disabled.
  bool keepsKeyboard_ = false;
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

// "Codex Desktop 岛内答题": the bridge's switch, which shows the state's
// value and asks the state for a change, and the bridge's own status line.
class DesktopBridgeRows final : public QObject {
 public:
  DesktopBridgeRows(SettingsStore store, SettingsSection& section) : QObject(&section), store_(store) {
    QWidget* group = groupOf(section);
    const DesktopBridgeModel model = present();
    switch_ = new QCheckBox(group);
    switch_->setObjectName(QStringLiteral("codexDesktopSwitch"));
    section.addRow(model.switchLabel, switch_);
    status_ = new ToneLabel(13, group);
    status_->setObjectName(QStringLiteral("codexDesktopStatus"));
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    section.addRow("连接状态", status_);
    section.addNote(model.note);
    onSwitchChanged(switch_, this, [this](bool wanted) {
      store_.setCodexDesktopIPCEnabled(wanted);
      // Shows what the state holds after the request, not what was wanted. If the state stays off
      // after a click to on, the watched values may not have changed at all, and this call is what
      // puts the box back.
      show(present());
    });

    watch_.watch(store_.codexDesktopIPCEnabled());
    watch_.watch(store_.codexDesktopIPCStatus());
    show(model);
  }

 private:
  DesktopBridgeModel present() const {
    return presentDesktopBridge(store_.codexDesktopIPCEnabled().get(), store_.codexDesktopIPCStatus().get());
  }

  void show(const DesktopBridgeModel& model) {
    // Without the blocker setChecked() would emit toggled(), and the handler would send the value
    // just read from the state back to it as a user's request.
    const QSignalBlocker block(switch_);
    switch_->setChecked(model.enabled);
    status_->display(model.status, StatusTone::Secondary);
  }

  SettingsStore store_;
  QCheckBox* switch_;
  ToneLabel* status_;
  island::StoreWatch watch_{*this, [this] { show(present()); }};
};

// "本地模拟工具目录": the note and the two bulk buttons, then one row per
// catalog tool with its switch, or "未接入" where it cannot be simulated.
class ToolCatalogRows final : public QObject {
 public:
  ToolCatalogRows(SettingsStore store, SettingsSection& section) : QObject(&section), store_(store) {
    QWidget* group = groupOf(section);
    const ToolCatalogModel model = presentToolCatalog(store_.connectedTools().get());
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    // The note wraps beside the buttons where the window is narrow.
    auto* note = new ToneLabel(kCaptionPixels, group);
    note->setObjectName(QStringLiteral("sectionNote"));
    note->display(model.note, StatusTone::Secondary);
    header->addWidget(note, 1);
    QPushButton* common = textButton(model.commonButton, QStringLiteral("commonToolsButton"), group);
    QPushButton* all = textButton(model.allButton, QStringLiteral("allToolsButton"), group);
    header->addWidget(common);
    header->addWidget(all);
    section.body()->addLayout(header);
    QObject::connect(common, &QPushButton::clicked, this, [this] { store_.connectCommonToolsForDemo(); });
    QObject::connect(all, &QPushButton::clicked, this, [this] { store_.connectAllToolsForDemo(); });

    for (const ToolCatalogRow& entry : model.rows) {
      Row row;
      auto* line = new QHBoxLayout();
      line->setSpacing(12);
      row.mark = new MarkLabel(false, group);
      row.mark->setObjectName(QStringLiteral("catalogTool"));
      line->addWidget(row.mark);
      line->addStretch(1);
      if (entry.hasSwitch) {
        row.toggle = new QCheckBox(group);
        row.toggle->setObjectName(QStringLiteral("catalogSwitch"));
        row.toggle->setAccessibleName(qtText(entry.switchName));
        line->addWidget(row.toggle);
        // Captures the name and not `entry`, which belongs to a model that ends with the
        // constructor.
        onSwitchChanged(row.toggle, this, [this, name = entry.name](bool wanted) {
          store_.setDemoToolConnected(name, wanted);
          // Redraws from the state, so a switch whose change was not taken returns to its real
          // position.
          show(presentToolCatalog(store_.connectedTools().get()));
        });
      } else {
        QLabel* unavailable = settingsLabel(model.unavailableText, kCaptionPixels, QFont::Normal, group);
        unavailable->setForegroundRole(QPalette::PlaceholderText);
        line->addWidget(unavailable);
      }
      section.body()->addLayout(line);
      // Entries without a switch are stored as well; leaving them out would shift the positions
      // show() relies on.
      rows_.push_back(row);
    }

    watch_.watch(store_.connectedTools());
    show(model);
  }

 private:
  // Pointers only, since the group owns the widgets. A null `toggle` marks a tool that has no
  // switch.
  struct Row {
    MarkLabel* mark = nullptr;
    QCheckBox* toggle = nullptr;
  };

  void show(const ToolCatalogModel& model) {
    // The catalog is fixed, so its rows and the model's pair up by position.
    for (std::size_t i = 0; i < rows_.size() && i < model.rows.size(); ++i) {
      rows_[i].mark->setMark(model.rows[i].mark);
      if (rows_[i].toggle == nullptr) continue;
      // Blocks one toggle at a time, for the length of its own update, so that filling in the
      // catalog does not call setDemoToolConnected() for the rows it touches.
      const QSignalBlocker block(rows_[i].toggle);
      rows_[i].toggle->setChecked(model.rows[i].switchOn);
    }
  }

  SettingsStore store_;
  std::vector<Row> rows_;
  island::StoreWatch watch_{*this, [this] { show(presentToolCatalog(store_.connectedTools().get())); }};
};

}  // namespace

// The sections must come in page order and number at least seven: the local service at 0, the
// first connector at 1, the bridge at 2, the other connectors from 3 and the catalog at 6. The row
// objects are not kept here because each is a child of its section and is deleted with it.
void buildToolsPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  new LocalServiceRows(context.store, *sections[0]);
  new ConnectorRows(context.store, kToolConnectorProviders[0], *sections[1]);
  new DesktopBridgeRows(context.store, *sections[2]);
  for (std::size_t i = 1; i < kToolConnectorProviders.size(); ++i) {
    // The bridge sits between the first connector and the rest, hence the offset: connector 1 goes
    // to section 3 and connector 3 to section 5. A connector 4 would land on section 6, the
    // catalog's, so a longer list needs new positions here.
    new ConnectorRows(context.store, kToolConnectorProviders[i], *sections[2 + i]);
  }
  new ToolCatalogRows(context.store, *sections[6]);
}

}  // namespace velmoran::windows
