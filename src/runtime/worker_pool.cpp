#include "runtime/worker_pool.h"

namespace qm::runtime {

WorkerPool::WorkerPool()
    : ElasticPool(PoolOptions{.name = "qm-worker",
                              .core_threads = core_count(),
                              .max_threads = 256,
                              .idle_timeout = std::chrono::seconds{10}}) {}

WorkerPool& worker_pool() {
  // Never destroyed: tasks may still run while the process exits.
  static WorkerPool* const pool = new WorkerPool();
  return *pool;
}

}  // namespace qm::runtime
