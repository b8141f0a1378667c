#pragma once

#include <memory>
#include <utility>

namespace velmoran::state {

// A token the state's components hand to their waiting work (timers, ledger
// answers), so a task that outlives its component does nothing. Main thread.
class Lifetime {
 public:
  // Runs `body` only while the owner of this token is alive.
  template <typename F>
  auto guard(F body) const {
    return [alive = std::weak_ptr<const int>(alive_), body = std::move(body)](auto&&... args) mutable {
      if (alive.expired()) return;
      body(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace velmoran::state
