/*
 * Builds a store from a path alone and gives the flush an empty body.
 */
#include "history/run_history.h"

namespace qm::history {

Result<RunHistoryStore> RunHistoryStore::open(const std::string& path) { return RunHistoryStore(path); }

void RunHistoryService::flush_pending(const std::string& /*user_id*/) const {}

}  // namespace qm::history
