#pragma once
// The run-history outbox and its push, as start-up reaches them. Until the run-history store lands,
// `open` touches no file and returns a store for the path, and `flush_pending` sends nothing.
//
// Thread-safety: both types are plain values; copies may be used from any thread.

#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "auth/session_slot.h"
#include "error/app_error.h"
#include "net/http_client.h"

namespace qm::history {

class RunHistoryStore {
 public:
  // Prepares the outbox in the cache database at `path`. Error: the database cannot be opened or
  // prepared.
  static Result<RunHistoryStore> open(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  explicit RunHistoryStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct RunHistoryService {
  RunHistoryStore store;
  std::shared_ptr<net::HttpClient> client;
  std::string base_url;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::SessionSlot> session;

  // Sends `user_id`'s pending records, oldest first, stopping at the first failure. No result: the
  // service logs its own problems.
  void flush_pending(const std::string& user_id) const;
};

}  // namespace qm::history
