#pragma once
// The handle of a job spawned on a pool.
//
// A job's outcome is a `Result`: a job returning `Result<U>` gives it as it is, a job returning `U`
// (or nothing) gives `Result<U>` (`Result<void>`). A job that throws is reported at the boundary
// ("panic caught", see panic.h) and its outcome is `AppError` Internal `internal.unspecified`.
// Dropping the handle does not stop the job; its outcome is then discarded.
//
// Thread-safety: one handle is used by one thread at a time; the job runs on a pool thread.

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "error/app_error.h"
#include "runtime/panic.h"

namespace qm::runtime {

class ElasticPool;

namespace detail {

template <class T>
struct TaskOutput {
  using type = error::Result<T>;
};
template <class U>
struct TaskOutput<std::expected<U, error::AppError>> {
  using type = std::expected<U, error::AppError>;
};

template <class Out>
struct TaskState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Out> out;

  void set(Out value) {
    {
      std::lock_guard lock(mu);
      out.emplace(std::move(value));
    }
    cv.notify_all();
  }
};

}  // namespace detail

// The outcome type of a job returning `T`.
template <class T>
using TaskOutput = typename detail::TaskOutput<T>::type;

template <class T>
class Task {
 public:
  using Output = TaskOutput<T>;

  Task() = default;  // no job; only assignable
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool valid() const noexcept { return state_ != nullptr; }

  bool ready() const {
    std::lock_guard lock(state_->mu);
    return state_->out.has_value();
  }

  void wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->out.has_value(); });
  }

  // Waits until the job finished (true) or `stop` is requested first (false).
  bool wait(std::stop_token stop) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait(lock, stop, [&] { return state_->out.has_value(); });
  }

  // Waits and moves the outcome out; call once.
  Output get() {
    const auto state = std::move(state_);  // outlives the lock below
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->out.has_value(); });
    return std::move(*state->out);
  }

 private:
  friend class ElasticPool;

  // Wraps `job` into the closure a pool thread runs, with the boundary around it.
  template <class F>
  static std::pair<Task, std::move_only_function<void()>> bind(F job) {
    Task task;
    task.state_ = std::make_shared<detail::TaskState<Output>>();
    std::move_only_function<void()> run = [state = task.state_, job = std::move(job)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          job();
          state->set(Output{});
        } else if constexpr (std::is_same_v<T, Output>) {
          state->set(job());
        } else {
          state->set(Output(std::in_place, job()));
        }
      } catch (...) {
        report_panic(std::current_exception());
        state->set(Output(std::unexpect, error::AppError::internal("task panicked")));
      }
    };
    return {std::move(task), std::move(run)};
  }

  std::shared_ptr<detail::TaskState<Output>> state_;
};

}  // namespace qm::runtime
