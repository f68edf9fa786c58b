#include "runtime/elastic_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "log/log.h"

namespace qm::runtime {

std::size_t core_count() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

ElasticPool::ElasticPool(PoolOptions options) : options_(std::move(options)) {
  std::lock_guard lock(mu_);
  const std::size_t core = std::min(options_.core_threads, options_.max_threads);
  for (std::size_t i = 0; i < core; ++i) {
    if (!start_thread_locked()) break;
  }
}

ElasticPool::~ElasticPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Jobs still running may start more threads while the queue drains; join until none are left.
  for (;;) {
    std::vector<std::thread> joinable;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, thread] : threads_) joinable.push_back(std::move(thread));
      threads_.clear();
      for (auto& thread : retired_) joinable.push_back(std::move(thread));
      retired_.clear();
    }
    if (joinable.empty()) break;
    for (auto& thread : joinable) thread.join();
  }
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void ElasticPool::post(std::move_only_function<void()> job) {
  std::vector<std::thread> ended;
  bool run_here = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    // Every idle thread will take one queued job; more jobs than that need another thread.
    if (queue_.size() > idle_ && alive_ < options_.max_threads) {
      if (!start_thread_locked() && alive_ == 0) {
        // No thread will ever take it: run it on this thread rather than lose it.
        job = std::move(queue_.back());
        queue_.pop_back();
        run_here = true;
      }
    }
    ended.swap(retired_);
  }
  if (!run_here) wake_.notify_one();
  for (auto& thread : ended) thread.join();
  if (run_here) run_caught(job);
}

bool ElasticPool::start_thread_locked() {
  const std::uint64_t id = next_id_++;
  try {
    threads_.emplace(id, std::thread([this, id] { thread_main(id); }));
  } catch (const std::system_error& e) {
    log::warn("runtime", "pool thread start failed", {{"pool", options_.name}, {"error", e.what()}});
    return false;
  }
  ++alive_;
  return true;
}

void ElasticPool::thread_main(std::uint64_t id) {
  if (!options_.name.empty()) {
    pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.idle_timeout, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken && alive_ > options_.core_threads) {
        // Idle too long above the core count: hand our handle to whoever joins next.
        if (const auto self = threads_.find(id); self != threads_.end()) {
          retired_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        break;
      }
      continue;
    }
    std::move_only_function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_caught(job);
    job = nullptr;  // the job's captures die outside the lock
    lock.lock();
  }
  --alive_;
}

}  // namespace qm::runtime
