#pragma once
// The pool for blocking work: SQLite, file copying, hashing, zip, the credential store. Elastic (see
// elastic_pool.h) with a high cap, so a job stuck on a slow disk or a hung store does not hold up
// the others.
//
// `run_until_cancelled(token, job)` waits for the job's outcome, but answers `AppError::cancelled`
// as soon as `token` fires; the job then runs to its end in the background and its outcome is
// dropped. A token cancelled before the call answers at once and the job does not run.
//
// Thread-safety: as ElasticPool.

#include <string>
#include <type_traits>
#include <utility>

#include "runtime/cancellation_token.h"
#include "runtime/elastic_pool.h"

namespace qm::runtime {

class BlockingPool final : public ElasticPool {
 public:
  // Core count threads at start, up to 512.
  BlockingPool();
  explicit BlockingPool(PoolOptions options) : ElasticPool(std::move(options)) {}

  template <class F>
  auto run_until_cancelled(const CancellationToken& token, F job, std::string cancelled_message = "operation cancelled")
      -> TaskOutput<std::invoke_result_t<F&>> {
    if (token.cancelled()) return error::fail(error::AppError::cancelled(std::move(cancelled_message)));
    auto task = spawn(std::move(job));
    if (!task.wait(token.stop_token())) return error::fail(error::AppError::cancelled(std::move(cancelled_message)));
    return task.get();
  }
};

// The process-wide blocking pool, started on first use and never torn down.
BlockingPool& blocking_pool();

}  // namespace qm::runtime
