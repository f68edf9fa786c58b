/*
 * Exercises the thread pools: growth while jobs block, queueing at the cap, retirement of idle
 * threads, draining on destruction and the cancellable run. Where timing matters, jobs and test
 * meet at a Gate, which counts arrivals and holds jobs back until release(), so the order of
 * events does not rest on sleeps. A job's outcome comes back through its Task as a Result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/worker_pool.h"
#include "runtime_fixture.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

// A counter of started jobs and a gate they wait behind; shared so a job may outlive the test body.
struct Gate {
  // Guards started and open. Both change under it before notify_all, so a waiter cannot miss a
  // change between testing its condition and going to sleep.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0;
  bool open = false;

  void arrive() {
    std::lock_guard lock(mu);
    ++started;
    cv.notify_all();
  }
  // Waits (bounded, so a starving pool fails instead of hanging) until `n` jobs started.
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns at once if the gate is already open; false means that 60 s passed with it shut.
  bool wait_open() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return open; });
  }
};

// Each job holds its thread until the last one has started, so the batch succeeds only if the pool
// runs all n at once. With 8 cores n is 11: a pool held to 8 threads would leave 3 jobs queued,
// and the running ones would time out and return false.
template <class Pool>
void expect_jobs_waiting_for_the_last_all_complete(Pool& pool) {
  const std::size_t n = core_count() + 3;
  auto gate = std::make_shared<Gate>();
  std::vector<Task<bool>> tasks;
  for (std::size_t i = 0; i < n; ++i) {
    tasks.push_back(pool.spawn([gate, n] {
      gate->arrive();
      return gate->wait_started(n);
    }));
  }
  for (auto& task : tasks) {
    const auto out = task.get();
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out) << "a job never saw the last one start";
  }
}

TEST_F(Runtime, PoolsRunMoreWaitingTasksThanCores) {
  expect_jobs_waiting_for_the_last_all_complete(worker_pool());
  expect_jobs_waiting_for_the_last_all_complete(blocking_pool());
}

// Three gated jobs meet a cap of two threads: two run, and the third stays queued until release()
// lets a thread finish its job.
TEST_F(Runtime, PoolGrowsToItsCapThenQueuesAndRetiresIdleThreads) {
  ElasticPool pool(PoolOptions{.name = "qm-test", .core_threads = 1, .max_threads = 2, .idle_timeout = 1ms});
  auto gate = std::make_shared<Gate>();
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(pool.spawn([gate] {
      gate->arrive();
      gate->wait_open();
    }));
  }
  ASSERT_TRUE(gate->wait_started(2));
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_FALSE(tasks[2].ready());
  {
    // started is a plain integer written by the jobs' threads, so it has to be read under the
    // gate's mutex.
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->started, 2u);
  }
  gate->release();
  for (auto& task : tasks) EXPECT_TRUE(task.get().has_value());

  // Retirement runs on the pool's own (real) timer; poll for it.
  for (int i = 0; i < 10'000 && pool.thread_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  // The pool shrinks to core_threads, not to zero. The loop above gives it at least 10 s (10'000
  // polls of 1 ms) before this check fails.
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(pool.spawn([] { return 5; }).get(), 5);
}

TEST_F(Runtime, PoolDestructionRunsQueuedJobs) {
  // Declared outside the block so that the tasks outlive the pool.
  std::vector<Task<int>> tasks;
  {
    ElasticPool pool(PoolOptions{.name = "qm-test", .core_threads = 1, .max_threads = 1});
    for (int i = 0; i < 20; ++i) tasks.push_back(pool.spawn([i] { return i; }));
  }
  for (int i = 0; i < 20; ++i) {
    // Asks without waiting: the pool's destructor must not return before the queued jobs have run.
    ASSERT_TRUE(tasks[i].ready());
    EXPECT_EQ(tasks[i].get(), i);
  }
}

TEST_F(Runtime, TaskOutcomeIsAResult) {
  ElasticPool pool(PoolOptions{.name = "qm-test", .core_threads = 1, .max_threads = 2});
  Task<void> nothing = pool.spawn([] {});
  EXPECT_TRUE(nothing.get().has_value());

  Task<std::string> text = pool.spawn([] { return std::string("v"); });
  EXPECT_EQ(text.get(), "v");

  // A Result job's own error passes through unchanged.
  Task<error::Result<int>> failed =
      pool.spawn([]() -> error::Result<int> { return error::fail(error::AppError::parse("bad row")); });
  const error::Result<int> out = failed.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), error::AppError::parse("bad row"));
}

TEST_F(Runtime, RunUntilCancelledAnswersWhileTheJobIsBlocked) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  CancellationToken token;
  // Cancels after the job has arrived, so the job has surely started, and cannot have got past the
  // gate, when the token changes. Being declared after the token, this thread is joined before the
  // token is destroyed.
  std::jthread canceller([&] {
    if (gate->wait_started(1)) token.cancel();
  });

  const error::Result<int> out = blocking_pool().run_until_cancelled(
      token,
      [gate, finished]() -> error::Result<int> {
        gate->arrive();
        gate->wait_open();
        *finished = true;
        return 1;
      },
      "Mac Messages: during parse");

  // The gate is still shut, so the call returned without waiting for the job.
  EXPECT_FALSE(*finished);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), error::AppError::cancelled("Mac Messages: during parse"));
  gate->release();  // the job ends in the background; its 1 is dropped
}

TEST_F(Runtime, RunUntilCancelledGivesTheResultOrSkipsACancelledJob) {
  CancellationToken token;
  EXPECT_EQ(blocking_pool().run_until_cancelled(token, [] { return 42; }), 42);

  // With the token cancelled beforehand the job must not start at all. No message is passed here,
  // so the error carries the default text.
  token.cancel();
  bool ran = false;
  const auto out = blocking_pool().run_until_cancelled(token, [&ran] {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, error::ErrorKind::Cancelled);
  EXPECT_EQ(out.error().message, "operation cancelled");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qm::runtime
