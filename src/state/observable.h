#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace velmoran::state {

// Whether a write that stores an equal value still tells the observers
// (values without equality always do).
// Card-like values (the task card, the quota chips) notify on every write so
// a view redraws even when a rebuild happens to produce the same card.
enum class NotifyPolicy { OnChange, Always };

// One observable property of the state object: a value plus the observers
// that want to hear when it changes. Main thread only, like its owner.
//
// Observers are called after the new value is stored, in the order they
// subscribed. An observer may read any property but must not unsubscribe
// another observer of the same property while being called.
template <typename T>
class Observable {
 public:
  using ObserverId = std::uint64_t;

  explicit Observable(T initial = T{}, NotifyPolicy policy = NotifyPolicy::OnChange)
      : value_(std::move(initial)), policy_(policy) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  // Stores `value`; tells the observers when it differs from the old one
  // (or always, by policy). Returns whether observers were told.
  bool set(T value) {
    if constexpr (std::equality_comparable<T>) {
      if (policy_ == NotifyPolicy::OnChange && value == value_) return false;
    }
    value_ = std::move(value);
    notify();
    return true;
  }

  // Changes the value in place; a change of one field counts as a change of
  // the whole property.
  template <typename F>
  bool mutate(F&& change) {
    if (policy_ == NotifyPolicy::Always || !std::equality_comparable<T>) {
      change(value_);
      notify();
      return true;
    }
    T next = value_;
    change(next);
    return set(std::move(next));
  }

  // Changes the value in place, without the copy mutate() compares with;
  // `change` answers whether it changed anything, and only then are the
  // observers told. For large values of which an event changes one entry.
  template <typename F>
  bool update(F&& change) {
    if (!change(value_)) return false;
    notify();
    return true;
  }

  // For a change spread over several steps and several properties: edit()
  // gives the value to change in place, and changed() then tells the
  // observers once. Only the property's owner calls them.
  T& edit() { return value_; }
  void changed() { notify(); }

  // Subscribing does not modify the value, so views holding a const
  // reference can observe.
  ObserverId observe(std::function<void()> observer) const {
    const ObserverId id = nextId_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
  }
  void unobserve(ObserverId id) const {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  void notify() {
    // A copy, so an observer that subscribes someone new does not invalidate
    // the loop.
    const auto observers = observers_;
    for (const auto& entry : observers) entry.second();
  }

  T value_;
  NotifyPolicy policy_;
  mutable std::vector<std::pair<ObserverId, std::function<void()>>> observers_;
  mutable ObserverId nextId_ = 1;
};

}  // namespace velmoran::state
