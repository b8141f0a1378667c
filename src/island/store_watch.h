#pragma once

#include <functional>
#include <vector>

#include "state/observable.h"

namespace velmoran::island {

// The store properties one view observes, dropped together when the view
// goes. Main thread, like the store.
class StoreWatch {
 public:
  StoreWatch() = default;
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;
  ~StoreWatch() {
    for (const auto& stop : stops_) stop();
  }

  // Calls `changed` after every change of `property`; `property` must
  // outlive this watch.
  template <typename T>
  void watch(const state::Observable<T>& property, std::function<void()> changed) {
    const auto id = property.observe(std::move(changed));
    stops_.push_back([&property, id] { property.unobserve(id); });
  }

 private:
  std::vector<std::function<void()>> stops_;
};

}  // namespace velmoran::island
