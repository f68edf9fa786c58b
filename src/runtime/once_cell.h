#pragma once
// A cell filled at most once by one of the callers that ask for it.
//
// `get_or_init(compute)`: the first caller to find the cell empty runs `compute`; callers arriving
// meanwhile wait and then get a copy of the same value. When `compute` throws, the cell stays empty,
// the exception goes to that caller, and the next waiting (or later) caller runs its own `compute`.
//
// Thread-safety: every method may be called from any thread concurrently.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace qm::runtime {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  template <class F>
  T get_or_init(F&& compute) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return value_.has_value() || !running_; });
      if (value_) return *value_;
      running_ = true;
    }
    std::optional<T> computed;
    try {
      computed.emplace(std::forward<F>(compute)());
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        running_ = false;
      }
      // One waiter takes over the computation; the others keep waiting for its value.
      cv_.notify_one();
      throw;
    }
    {
      std::lock_guard lock(mu_);
      value_ = std::move(computed);
      running_ = false;
    }
    cv_.notify_all();
    std::lock_guard lock(mu_);
    return *value_;
  }

  // A copy of the value, or nothing while the cell is empty.
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool running_ = false;
};

}  // namespace qm::runtime
