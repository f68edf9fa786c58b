#pragma once
// A thread pool that grows while every thread is busy, so jobs blocked on a wait never starve the
// jobs queued behind them.
//
// It starts `core_threads` threads, which stay for the pool's life. A job queued while no thread is
// idle starts another thread, up to `max_threads`; beyond that jobs wait in the queue. A thread above
// the core count that stays idle for `idle_timeout` ends. Each job runs inside the panic boundary.
// Destruction runs every job still queued, then joins all threads.
//
// Thread-safety: `spawn` may be called from any thread, including from jobs of this pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "runtime/task.h"

namespace qm::runtime {

struct PoolOptions {
  std::string name;  // thread name (at most 15 bytes are kept)
  std::size_t core_threads = 1;
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_timeout{10'000};
};

// The machine's core count, at least 1.
std::size_t core_count() noexcept;

class ElasticPool {
 public:
  explicit ElasticPool(PoolOptions options);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues `job`; its handle gives the outcome (see task.h).
  template <class F>
  auto spawn(F job) -> Task<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<T>, "a job returns a value, not a reference");
    auto [task, run] = Task<T>::bind(std::move(job));
    post(std::move(run));
    return std::move(task);
  }

  // Threads currently alive (idle or busy).
  std::size_t thread_count() const;

 private:
  void post(std::move_only_function<void()> job);
  // Starts one thread; the caller holds `mu_`. False when the system refuses a thread.
  bool start_thread_locked();
  void thread_main(std::uint64_t id);

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> retired_;  // ended threads not yet joined
  std::uint64_t next_id_ = 0;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qm::runtime
