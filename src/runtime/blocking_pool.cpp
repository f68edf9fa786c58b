#include "runtime/blocking_pool.h"

namespace qm::runtime {

BlockingPool::BlockingPool()
    : ElasticPool(PoolOptions{.name = "qm-blocking",
                              .core_threads = core_count(),
                              .max_threads = 512,
                              .idle_timeout = std::chrono::seconds{10}}) {}

BlockingPool& blocking_pool() {
  // Never destroyed: jobs may still run while the process exits.
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

}  // namespace qm::runtime
