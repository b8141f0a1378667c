/*
 * Keeps one process-wide motion flag and tells subscribers when it flips. Desktop changes go
 * through set() just as direct calls do, so the last writer wins. Observers receive no value and
 * read enabled() themselves.
 */
#include "island/reduce_motion.h"

#include <utility>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusConnection>

#include "platform/gui/desktop_animation_setting.h"

namespace velmoran::island {

namespace {

struct MotionState {
  bool reduce = false;
  ReduceMotion::ObserverId nextId = 1;
  std::vector<std::pair<ReduceMotion::ObserverId, std::function<void()>>> observers;
  DesktopAnimationSetting* desktop = nullptr;
};

MotionState& motion() {
  static MotionState state;
  return state;
}

}  // namespace

bool ReduceMotion::enabled() { return motion().reduce; }

void ReduceMotion::set(bool reduce) {
  MotionState& state = motion();
  if (state.reduce == reduce) return;
  // Stored before the calls below, so an observer that reads enabled() sees the new value.
  state.reduce = reduce;
  const auto observers = state.observers;  // an observer may subscribe someone new
  for (const auto& entry : observers) entry.second();
}

void ReduceMotion::followDesktop() {
  MotionState& state = motion();
  // Without an application object nothing is set up and a later call can still succeed; after
  // that, further calls keep the first listener.
  if (state.desktop != nullptr || QCoreApplication::instance() == nullptr) return;
  state.desktop = new DesktopAnimationSetting(
      QDBusConnection::sessionBus(), [](bool animationsEnabled) { set(!animationsEnabled); },
      QCoreApplication::instance());
}

ReduceMotion::ObserverId ReduceMotion::observe(std::function<void()> observer) {
  MotionState& state = motion();
  // Ids count up from 1, so an old id never matches a later observer.
  const ObserverId id = state.nextId++;
  state.observers.emplace_back(id, std::move(observer));
  return id;
}

void ReduceMotion::unobserve(ObserverId id) {
  std::erase_if(motion().observers, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace velmoran::island
