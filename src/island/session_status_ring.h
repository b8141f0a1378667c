#pragma once

#include <string>

#include <QtGui/QImage>

class QPainter;
#include <QtWidgets/QWidget>

#include "ledger/normalized_event.h"

namespace velmoran::island {

// The round state mark of a session: the tool's icon inside a ring coloured
// for the state, with a corner badge on a finished one. This draws the
// resting look; the motion (spinning arc, breathing, badge pop) belongs to
// the task card's ring work. Main thread (GUI).
class SessionStatusRing final : public QWidget {
  Q_OBJECT

 public:
  SessionStatusRing(const std::string& provider, ledger::AgentSessionState state, double size,
                    QWidget* parent = nullptr);
  void setSession(const std::string& provider, ledger::AgentSessionState state);
  ledger::AgentSessionState state() const { return state_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paintRing(QPainter& painter) const;

  std::string provider_;
  ledger::AgentSessionState state_;
  double size_;
  QImage applicationIcon_;
};

}  // namespace velmoran::island
