#pragma once
// The completions a run owes the service (window closes, per-chat sync-complete), kept in the cache
// database's outbox (`transfer::CompletionOutbox`) from before each call until the service confirms it.
// A pass notes the windows it opens before its first store call; once it has stored everything it
// read, they become owed together with its own closes and signals, and every call goes out. What a
// killed or faulted run left is sent at the start of the next run of its source and at launch. A
// call that still fails after its retries fails the run's source.
//
// Runs on the caller's thread; the calls go out one after another.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"
#include "runtime/cancellation_token.h"
#include "transfer/completion_outbox.h"

namespace qm::auth {
struct AccountServices;
}
namespace qm::sync {
class ApiClient;
}
namespace qm::imessage {
class UploadService;
}
namespace qm::whatsapp {
class WaUploadService;
struct WaConversation;
}  // namespace qm::whatsapp
namespace qm::imessage {
struct UploadConversation;
}

namespace qm::sync {

inline constexpr std::string_view kImessageCompletionPass = "imessage";
inline constexpr std::string_view kImessageBackfillCompletionPass = "imessage_backfill";
inline constexpr std::string_view kMacCompletionPass = "mac";
inline constexpr std::string_view kWhatsAppCompletionPass = "whatsapp";
inline constexpr std::string_view kWhatsAppBackfillCompletionPass = "whatsapp_backfill";

// The passes that share one service client: iMessage and Mac Messages, or WhatsApp.
enum class CompletionFamily { imessage, whatsapp };
std::span<const std::string_view> family_passes(CompletionFamily family);

// What a set of completion calls came to.
struct CompletionOutcome {
  std::size_t confirmed = 0;
  std::size_t failed = 0;
  std::optional<error::AppError> first_error;
  std::vector<std::int64_t> failed_ids;  // outbox rows of the failed calls

  void note_failure(const error::AppError& error, std::span<const std::int64_t> ids);
  void add(CompletionOutcome other);
};

// Where a pass keeps what it owes. Without an outbox the calls still go out and nothing is kept.
struct OwedBook {
  const transfer::CompletionOutbox* outbox = nullptr;
  std::string_view pass;
};

// The cache database's outbox; nothing (after a WARN) when it cannot be opened.
std::optional<transfer::CompletionOutbox> open_completion_outbox();

// Range rows of `pass` in one window, one per closing stub (its chat, name and type).
std::vector<transfer::OwedCompletion> window_rows(std::string_view pass, const std::optional<std::string>& target_from,
                                                  const std::string& target_to,
                                                  std::span<const imessage::UploadConversation> stubs);
std::vector<transfer::OwedCompletion> window_rows(std::string_view pass, const std::optional<std::string>& target_from,
                                                  const std::string& target_to,
                                                  std::span<const whatsapp::WaConversation> stubs);

// `rows` and, for each chat among them, its sync-complete signal (a pass that signals its chats owes
// them also for chats a killed run stored but the next one has nothing left to send of).
std::vector<transfer::OwedCompletion> with_chat_signals(std::vector<transfer::OwedCompletion> rows);

// Notes the windows a pass is about to open; a failure is one WARN (the run goes on).
void note_opened_windows(const OwedBook& book, std::span<const transfer::OwedCompletion> rows);

// Per-chat sync-complete of `ids`, each owed first; a failed call is one WARN with `warning`.
CompletionOutcome mark_chats_complete(const imessage::UploadService& client, std::span<const std::string> ids,
                                      std::string_view warning, const OwedBook& book = {});
CompletionOutcome mark_wa_chats_complete(const whatsapp::WaUploadService& client, std::span<const std::string> jids,
                                         std::string_view warning, const OwedBook& book = {});

// Sends every owed row of `family` but `skip`, grouped by window in the order they were owed; a
// confirmed call's rows are removed.
CompletionOutcome send_owed_completions(const ApiClient& api, const transfer::CompletionOutbox& outbox,
                                        CompletionFamily family, const runtime::CancellationToken& cancel,
                                        std::span<const std::int64_t> skip = {});

// Before a run of `family` reads anything: what earlier runs still owe goes out (failures are logged;
// the run's own end tries them again).
void send_owed_before_run(const auth::AccountServices& state, CompletionFamily family,
                          const runtime::CancellationToken& cancel);

// At launch, with a session: what any run still owes goes out.
void send_owed_at_launch(const auth::AccountServices& state);

// The end of a pass that stored everything it read: its opened windows of `scope` (nullopt: all)
// become owed, `send` makes this run's calls, then the rest its family owes goes out. Fails with
// "{source}: the service did not confirm …" when a call failed for good.
using RunCompletions = std::function<CompletionOutcome(const ApiClient& api, const OwedBook& book)>;
error::Result<void> settle_completions(const auth::AccountServices& state, const runtime::CancellationToken& cancel,
                                       CompletionFamily family, std::string_view pass, std::string_view source,
                                       const std::optional<std::unordered_set<std::string>>& scope,
                                       const RunCompletions& send);

// The chats a pass read: all (nullopt) without a chat filter, else the selected ones.
std::optional<std::unordered_set<std::string>> completion_scope(const std::optional<std::vector<std::string>>& filter);

// The run's failure for `outcome` (which holds failures): the first error's kind and code.
error::AppError completion_failure(std::string_view source, const CompletionOutcome& outcome);

}  // namespace qm::sync
