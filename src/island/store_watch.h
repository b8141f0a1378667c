#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "state/observable.h"

namespace velmoran::island {

// The store properties one view observes, dropped together when the view
// goes. A change does not redraw at once: it queues one call of the view's
// refresh on the event loop, so a store operation that changes several
// properties is drawn once, after it has finished, and never half-way
// (the store announces a property before it has updated what is derived
// from it). Main thread, like the store.
class StoreWatch {
 public:
  // `view` receives the queued refresh; both outlive nothing of the store's.
  StoreWatch(QObject& view, std::function<void()> refresh) : view_(&view), refresh_(std::move(refresh)) {}
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;
  ~StoreWatch() {
    for (const auto& stop : stops_) stop();
  }

  // Queues a refresh after every change of `property`, which must outlive
  // this watch.
  template <typename T>
  void watch(const state::Observable<T>& property) {
    const auto id = property.observe([this] {
      always_ = true;
      changed();
    });
    stops_.push_back([&property, id] { property.unobserve(id); });
  }

  // Like watch(), but the refresh after a change of `property` runs only
  // when `shownChanged` says what the view shows from it has changed. It is
  // asked when the refresh is due, never during the store's operation.
  template <typename T>
  void watch(const state::Observable<T>& property, std::function<bool()> shownChanged) {
    const std::size_t gate = gates_.size();
    gates_.push_back(std::move(shownChanged));
    const auto id = property.observe([this, gate] {
      if (std::find(firedGates_.begin(), firedGates_.end(), gate) == firedGates_.end()) firedGates_.push_back(gate);
      changed();
    });
    stops_.push_back([&property, id] { property.unobserve(id); });
  }

 private:
  void changed() {
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(
        view_,
        [this] {
          const bool due = always_ || std::any_of(firedGates_.begin(), firedGates_.end(),
                                                  [this](std::size_t gate) { return gates_[gate](); });
          pending_ = false;
          always_ = false;
          firedGates_.clear();
          if (due) refresh_();
        },
        Qt::QueuedConnection);
  }

  QPointer<QObject> view_;
  std::function<void()> refresh_;
  bool pending_ = false;
  bool always_ = false;
  std::vector<std::function<bool()>> gates_;
  std::vector<std::size_t> firedGates_;
  std::vector<std::function<void()>> stops_;
};

}  // namespace velmoran::island
