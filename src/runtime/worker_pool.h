#pragma once
// The pool that runs commands and sync runs as tasks. Elastic (see elastic_pool.h): a task that waits
// on another task, a lock or a blocking job keeps its thread, and the pool grows past the core count
// so that the tasks queued behind it still run.
//
// Thread-safety: as ElasticPool.

#include "runtime/elastic_pool.h"

namespace qm::runtime {

class WorkerPool final : public ElasticPool {
 public:
  // Core count threads at start, up to 256.
  WorkerPool();
  explicit WorkerPool(PoolOptions options) : ElasticPool(std::move(options)) {}
};

// The process-wide worker pool, started on first use and never torn down.
WorkerPool& worker_pool();

}  // namespace qm::runtime
