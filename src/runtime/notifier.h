#pragma once
// Wakes every task that registered before `notify_all`; keeps no wake-up for later arrivals.
//
// A waiter registers first and then re-checks its condition, so a wake-up between the check and the
// wait is never lost:
//
//   if (ready) return;                        // 1. fast path
//   auto waiter = notifier.register_waiter(); // 2. register
//   if (ready) return;                        // 3. re-check
//   waiter.wait_for(3s, clock);               // 4. released by any notify_all after step 2
//
// `wait_until(d, clock, ready)` does these steps for a predicate. The setter must make its condition
// true before calling `notify_all`. Waits go through the clock given (the environment's in the program).
//
// Thread-safety: every method may be called from any thread concurrently; a `Waiter` belongs to the
// thread that uses it.

#include <mutex>
#include <stop_token>

#include "time/clock.h"

namespace qm::runtime {

class Notifier {
 public:
  class Waiter {
   public:
    // True when a `notify_all` came after registration (also before this call); false on time-out.
    bool wait_for(time::Duration d, time::Clock& clock) const;

   private:
    friend class Notifier;
    explicit Waiter(std::stop_token token) : token_(std::move(token)) {}
    std::stop_token token_;
  };

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Waiter register_waiter();
  // Releases every waiter registered so far.
  void notify_all();

  // Steps 1 to 4 above for `ready`. True when `ready()` held, false when `d` elapsed without it.
  template <class Pred>
  bool wait_until(time::Duration d, time::Clock& clock, Pred ready) {
    if (ready()) return true;
    const Waiter waiter = register_waiter();
    if (ready()) return true;
    waiter.wait_for(d, clock);
    return ready();
  }

 private:
  std::mutex mu_;
  // One generation of waiters shares a stop source; a notification stops it and starts the next.
  std::stop_source generation_;
};

}  // namespace qm::runtime
