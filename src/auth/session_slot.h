#pragma once
// The signed-in session in memory: an optional `TokenSession` behind a read-write lock, shared by the
// application state with every command, run and the session teardown. Empty when signed out.
//
// Many readers or one writer at a time. `read`/`write` run a function under the lock; keep it short
// and never block on the network or the credential store inside it. Tokens of a session that is
// replaced or cleared are zeroed before the old value goes.
//
// Thread-safety: every method may be called from any thread concurrently.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "auth/token_session.h"

namespace qm::auth {

class SessionSlot {
 public:
  SessionSlot() = default;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot();

  // A copy of the session, or nothing when signed out.
  std::optional<TokenSession> get() const;
  bool has_session() const;

  // Puts `session` in the slot (nothing clears it); the earlier one is wiped.
  void set(std::optional<TokenSession> session);
  void clear() { set(std::nullopt); }

  // Runs `f(const std::optional<TokenSession>&)` under the read lock and returns its result.
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&, const std::optional<TokenSession>&> {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(std::as_const(session_));
  }

  // Runs `f(std::optional<TokenSession>&)` under the write lock and returns its result.
  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F&, std::optional<TokenSession>&> {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(session_);
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<TokenSession> session_;
};

}  // namespace qm::auth
