#pragma once

#include <optional>
#include <string>

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include "island/reduce_motion.h"
#include "ledger/normalized_event.h"

class QPainter;
class QVariantAnimation;

namespace velmoran::island {

// The round state mark of a session: the tool's icon inside a ring styled
// for the state (SessionStatusRingMapper): a spinning gradient arc while it
// works, a ring that breathes in once on each change into a waiting state,
// and a corner badge that pops in for a completed or failed one. Reduced
// motion stops all three; the resting look stays. The widget reaches
// kOverhang beyond the ring on every side, where the arc's glow lies.
// Keeps only its animation state; no callbacks. Main thread (GUI).
class SessionStatusRing final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kOverhang = 3;

  SessionStatusRing(const std::string& provider, ledger::AgentSessionState state, double size,
                    QWidget* parent = nullptr);
  ~SessionStatusRing() override;
  void setSession(const std::string& provider, ledger::AgentSessionState state);
  ledger::AgentSessionState state() const { return state_; }
  double ringSize() const { return size_; }
  QSize sizeHint() const override;
  // Whether the arc turns now: shown, working and reduced motion off.
  bool isSpinning() const;
  // The turn of the arc as last painted, in degrees.
  double arcDegrees() const { return arcDegrees_; }
  double badgeScale() const { return badgeScale_; }
  // The opacity of the second circle of a waiting ring (0.45 to 1).
  double breatheOpacity() const { return breatheOpacity_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void paintLayers(QPainter& painter) const;
  void firstAppearance();
  void stateChanged(std::optional<ledger::AgentSessionState> previous);
  void startStatusAnimation();
  void popBadge();
  void syncSpin();
  void motionChanged();
  void updateAccessibleName();

  std::string provider_;
  ledger::AgentSessionState state_;
  double size_;
  QImage applicationIcon_;
  std::optional<ledger::AgentSessionState> lastState_;
  double arcDegrees_ = 0;
  double badgeScale_ = 1.0;
  double breatheOpacity_ = 0.45;
  QVariantAnimation* breathe_;
  QVariantAnimation* pop_;
  ReduceMotion::ObserverId motionObserver_;
};

}  // namespace velmoran::island
