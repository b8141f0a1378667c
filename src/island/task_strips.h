#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include "island/live_task_card_presenter.h"
#include "island/task_strips_presenter.h"
#include "ledger/agent_session.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

// The running sub-agents of a task: a header with their number and one row
// each. Draws what it is given. Main thread (GUI).
class AgentStrip final : public QWidget {
  Q_OBJECT
 public:
  AgentStrip(const std::vector<state::CardAgent>& agents, const CardFontSizes& fonts, QWidget* parent = nullptr);
  const AgentStripModel& model() const { return model_; }

 private:
  AgentStripModel model_;
};

// The tools in use: one monospaced chip per tool, in order, each on one
// line. Main thread (GUI).
class ActiveToolStrip final : public QWidget {
  Q_OBJECT
 public:
  explicit ActiveToolStrip(const std::vector<state::ToolActivity>& activities, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The offer and progress of an empty-input retry of a failed Codex turn:
// "重试" asks the store to queue it, "忽略" to drop the offer. Main thread
// (GUI); the store outlives it.
class CodexRetryStrip final : public QWidget {
  Q_OBJECT
 public:
  CodexRetryStrip(state::AppState& store, const state::CodexRetryRecord& record,
                  const ledger::AgentSession& session, QWidget* parent = nullptr);
  const RetryStripModel& model() const { return model_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RetryStripModel model_;
};

}  // namespace velmoran::island
