#pragma once
// The completions a run owes the service, in the cache database's `owed_completions`: the close of a
// window (a store call with no messages and range_complete set) and a chat's sync-complete signal.
// A row is written before its call goes out and removed once the service confirms it, so a run that
// is killed or faulted leaves them for the next run and for the start-up flush.
//
// A window row starts as opened (its messages are being stored) and becomes owed once the pass that
// opened it has stored everything in it (`make_due`); only owed rows are sent. Rows are kept per pass
// ("imessage", "imessage_backfill", "mac", "whatsapp", "whatsapp_backfill"), so one pass never closes
// a window another pass has not finished. The same completion is kept once.
//
// Holds only the path; every operation opens its own connection, so any thread may call it. Failures
// are Database errors naming the step; the store never logs. Its table is emptied when another
// account signs in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"

namespace qm::transfer {

inline constexpr std::string_view kOwedCompletionsTable = "owed_completions";

enum class OwedKind { range, chat };

struct OwedCompletion {
  std::int64_t id = 0;  // set by the store
  std::string pass;
  OwedKind kind = OwedKind::range;
  std::string chat_ref;
  // The chat as the close call names it.
  std::string chat_name;
  std::string chat_type;
  // The window; empty for a chat's signal.
  std::optional<std::string> target_from;
  std::string target_to;

  bool operator==(const OwedCompletion&) const = default;
};

class CompletionOutbox {
 public:
  // Creates the table (WAL mode).
  static error::Result<CompletionOutbox> open(std::string path);

  // Windows a pass is about to open; a row already kept stays as it is.
  error::Result<void> note_opened(std::span<const OwedCompletion> rows) const;
  // The opened windows of `pass` become owed: all of them, or those of `chats`.
  error::Result<void> make_due(std::string_view pass,
                               const std::optional<std::unordered_set<std::string>>& chats) const;
  // Owes `rows` (an opened one becomes owed), in one transaction; their ids in order.
  error::Result<std::vector<std::int64_t>> owe(std::span<const OwedCompletion> rows) const;
  // The owed rows of `passes`, oldest first.
  error::Result<std::vector<OwedCompletion>> owed(std::span<const std::string_view> passes) const;
  // Every row, opened or owed, oldest first (for diagnostics and tests).
  error::Result<std::vector<OwedCompletion>> all() const;
  error::Result<void> remove(std::span<const std::int64_t> ids) const;

  const std::string& path() const { return path_; }

 private:
  explicit CompletionOutbox(std::string path) : path_(std::move(path)) {}
  error::Result<std::vector<OwedCompletion>> select(std::string_view where,
                                                    std::span<const std::string_view> passes) const;
  std::string path_;
};

}  // namespace qm::transfer
