/*
 * Builds three bands of a task card, each wholly in its constructor: a presenter turns the data
 * into a model, and the layouts, labels, symbols and chips are made from it. The strips have no
 * setters, so changed data needs a new strip. Child widgets are left to their Qt parents to
 * delete, hence the bare `new`. Only the retry strip acts on the store, through its two buttons;
 * the paint handlers draw just the rounded backgrounds under the children.
 */
#include "island/task_strips.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "island/card_button.h"
#include "island/elided_label.h"
#include "island/filled_shape.h"
#include "island/island_buttons.h"
#include "island/island_painter.h"
#include "island/symbol_icons.h"
#include "state/app_state.h"

namespace velmoran::island {

namespace {

QColor hex(const char* text, double opacity = 1) { return IslandPainter::qColor(text, opacity); }

// Takes the parent's font as its base, so `parent` must not be null.
ElidedLabel* label(QWidget* parent, const std::string& text, double size, QFont::Weight weight, const QColor& color) {
  auto* made = new ElidedLabel(parent);
  made->setText(text);
  made->setFont(IslandPainter::font(parent->font(), size, weight));
  made->setColor(color);
  return made;
}

// A row on a faint rounded background.
class RowBackground final : public QWidget {
 public:
  RowBackground(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // White at 9 of 255, about 3.5 % opacity, so the row only lightens what lies behind it.
    IslandPainter::fillRoundedRect(painter, QRectF(rect()), radius_, QColor(255, 255, 255, 9));
  }

 private:
  double radius_;
};

}  // namespace

// `model_` is filled before the body runs, and the widgets are built from it, not from `agents`.
// An empty list still gives the header, with a count of 0 and no rows.
AgentStrip::AgentStrip(const std::vector<state::CardAgent>& agents, const CardFontSizes& fonts, QWidget* parent)
    : QWidget(parent), model_(presentAgentStrip(agents)) {
  setObjectName(QStringLiteral("agentStrip"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 0, 4, 0);
  column->setSpacing(5);
  auto* header = new QHBoxLayout();
  header->setSpacing(6);
  header->addWidget(new SymbolView("point.3.connected.trianglepath.dotted", 11, hex("#A78BFA"), this));
  auto* count = label(this, model_.header, fonts.agentHeader, QFont::DemiBold, hex("#CBD5E1"));
  count->setObjectName(QStringLiteral("agentStripHeader"));
  header->addWidget(count);
  // Takes up the spare width, which keeps the symbol and the count together at the leading edge.
  header->addStretch(1);
  column->addLayout(header);
  for (const AgentRowModel& row : model_.rows) {
    // The background is the parent of the row's dot, labels and chip, so Qt paints it first and
    // them on top.
    auto* background = new RowBackground(9, this);
    background->setObjectName(QStringLiteral("agentRow"));
    auto* line = new QHBoxLayout(background);
    line->setContentsMargins(10, 5, 10, 5);
    line->setSpacing(8);
    auto* dot = new FilledShape(FilledShape::kRound, IslandPainter::qColor(row.dotColor), background);
    dot->setFixedSize(6, 6);
    line->addWidget(dot);
    auto* name = label(background, row.name, fonts.agentRow, QFont::DemiBold, hex("#F1F5F9"));
    name->setObjectName(QStringLiteral("agentName"));
    line->addWidget(name);
    auto* task = label(background, row.task, fonts.agentRow, QFont::Normal, hex("#7E8B9F"));
    // Ignored makes the layout disregard the text's own width, and the stretch of 1 gives the
    // label what the dot, name and chip leave over. Without it a long task text would ask for a
    // wider card.
    task->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(task, 1);
    CardButtonStyle chip;
    chip.titleSize = fonts.agentChip;
    chip.content = IslandPainter::qColor(row.chipColor);
    chip.fill = QColor(255, 255, 255, 13);
    chip.paddingX = 7;
    chip.paddingY = 2;
    line->addWidget(CardButton::chip(chip, row.statusTitle, "agentStatus", background));
    column->addWidget(background);
  }
}

// With no activities the strip still shows its symbol and caption; the caller decides whether to
// create it at all.
ActiveToolStrip::ActiveToolStrip(const std::vector<state::ToolActivity>& activities, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("toolStrip"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(11, 7, 11, 7);
  row->setSpacing(8);
  row->addWidget(new SymbolView("terminal.fill", 11, hex("#38BDF8"), this));
  row->addWidget(label(this, "活动工具", 11.5, QFont::DemiBold, hex("#94A3B8")));
  CardButtonStyle chip;
  chip.monospace = true;
  chip.titleSize = 11.5;
  chip.content = hex("#E2E8F0");
  chip.fill = hex("#38BDF8", 0.12);
  chip.paddingX = 8;
  chip.paddingY = 3;
  // One style serves every chip. A tool that occurs twice in `activities` gets two chips, since
  // nothing merges equal names.
  for (const std::string& name : presentToolStrip(activities)) {
    row->addWidget(CardButton::chip(chip, name, "toolChip", this));
  }
  // Last in the row, so the chips stay packed at the leading edge instead of spreading over the
  // width.
  row->addStretch(1);
}

void ActiveToolStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  IslandPainter::fillRoundedRect(painter, QRectF(rect()), 10, QColor(255, 255, 255, 9));
}

CodexRetryStrip::CodexRetryStrip(state::AppState& store, const state::CodexRetryRecord& record,
                                 const ledger::AgentSession& session, QWidget* parent)
    : QWidget(parent), model_(presentRetryStrip(record)) {
  setObjectName(QStringLiteral("retryStrip"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 9, 12, 9);
  row->setSpacing(10);
  auto* symbol = new SymbolView(model_.symbol, 13, hex("#FBBF24"), this);
  symbol->setObjectName(QStringLiteral("retrySymbol"));
  row->addWidget(symbol);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title = label(this, model_.title, 12.5, QFont::DemiBold, hex("#F8FAFC"));
  title->setObjectName(QStringLiteral("retryTitle"));
  texts->addWidget(title);
  texts->addWidget(label(this, model_.subtitle, 11.5, QFont::Normal, hex("#94A3B8")));
  // The texts take the spare width, which pushes the buttons to the trailing edge.
  row->addLayout(texts, 1);
  // The button exists only in a strip built while the retry is on offer; once the record moves on,
  // a strip built from the new record has none.
  if (model_.offersRetry) {
    auto* retry = new IslandPrimaryButton("重试", this);
    retry->setObjectName(QStringLiteral("retryButton"));
    // `session` is captured by value because the constructor's reference may be gone by the time
    // of the click; the store is captured by reference and has to outlive the strip. With `this`
    // as context, Qt drops the connection when the strip is destroyed.
    connect(retry, &QAbstractButton::clicked, this, [&store, session] { store.retryQueue().request(session); });
    row->addWidget(retry);
  }
  CardButtonStyle plain;
  plain.titleSize = 11.5;
  plain.titleWeight = QFont::Medium;
  plain.content = hex("#94A3B8");
  auto* ignore = new CardButton(plain, "忽略", this);
  ignore->setObjectName(QStringLiteral("retryIgnoreButton"));
  // Made in every state, so a retry already queued or submitted can be dismissed as well. It
  // captures as the retry button does.
  connect(ignore, &QAbstractButton::clicked, this, [&store, session] { store.retryQueue().ignore(session); });
  row->addWidget(ignore);
}

void CodexRetryStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  IslandPainter::fillRoundedRect(painter, QRectF(rect()), 11, hex("#FBBF24", 0.08), hex("#FBBF24", 0.22), 1);
}

}  // namespace velmoran::island
