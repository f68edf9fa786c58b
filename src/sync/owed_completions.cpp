/*
 * Tells the service which chats and windows are finished, and keeps calls it has not confirmed in
 * an outbox so that later runs can repeat them. A run notes its windows first;
 * `settle_completions` then marks them due, sends the run's own completions through the callback
 * and flushes what the same family still owes. Signals are recorded before they are sent and
 * removed after they are confirmed, so a stop in between repeats a call and does not lose it. A
 * run can go on without the outbox, with its calls unrecorded. Failures gather in a
 * CompletionOutcome, whose row ids keep one settle from trying the same row twice.
 */
#include "sync/owed_completions.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>

#include "auth/account_services.h"
#include "db/cache_db.h"
#include "imessage/upload_service.h"
#include "log/log.h"
#include "sync/api_client.h"
#include "sync/range_closing.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::sync {

namespace {

constexpr std::string_view kOwedTarget = "sync_complete";

// The flushes here look rows up by these pass names, so a new pass has to join one of the two
// lists or its rows are never picked up. Mac completions belong to the iMessage family and go out
// through the same client.
constexpr std::array<std::string_view, 3> kImessageFamily{kImessageCompletionPass, kImessageBackfillCompletionPass,
                                                          kMacCompletionPass};
constexpr std::array<std::string_view, 2> kWhatsAppFamily{kWhatsAppCompletionPass, kWhatsAppBackfillCompletionPass};

// A failed removal is logged and not returned, because the call itself has already succeeded. A
// null outbox or an empty id list is a no-op, so callers need no check of their own.
void remove_rows(const transfer::CompletionOutbox* outbox, std::span<const std::int64_t> ids) {
  if (outbox == nullptr || ids.empty()) return;
  if (auto removed = outbox->remove(ids); !removed) {
    log::warn(kOwedTarget, "owed completions: a confirmed call stays in the outbox — it is sent once more next run",
              {{"error", removed.error().display()}});
  }
}

// Window, name and type keep their defaults: a signal is told apart by its pass and chat alone,
// which is also what `owed_calls` compares.
transfer::OwedCompletion chat_row(std::string_view pass, const std::string& chat) {
  transfer::OwedCompletion row;
  row.pass = std::string(pass);
  row.kind = transfer::OwedKind::chat;
  row.chat_ref = chat;
  return row;
}

// Owes a row for each id, makes the calls, then removes the confirmed rows. A failing id does not
// stop the rest: with three ids and the second failing, the outcome is 2 confirmed and 1 failed,
// and the second row stays in the outbox.
template <class Mark>
CompletionOutcome mark_each(std::span<const std::string> ids, std::string_view warning, std::string_view id_field,
                            const OwedBook& book, Mark&& mark) {
  std::vector<std::int64_t> row_ids;
  if (book.outbox != nullptr && !ids.empty()) {
    std::vector<transfer::OwedCompletion> rows;
    for (const auto& id : ids) rows.push_back(chat_row(book.pass, id));
    if (auto owed = book.outbox->owe(rows); owed) {
      row_ids = std::move(*owed);
    } else {
      log::warn(kOwedTarget, "owed completions: owing the per-chat signals failed — sending them unrecorded",
                {{"error", owed.error().display()}});
    }
  }
  CompletionOutcome outcome;
  // Confirmed rows go in one transaction after the calls: a kill before it only sends them once more.
  std::vector<std::int64_t> confirmed;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Row ids match chat ids by position, so they are used only when the counts agree. Otherwise
    // the call goes out with no row attached, and a row already written stays owed even if the
    // call is confirmed.
    const std::span<const std::int64_t> mine =
        row_ids.size() == ids.size() ? std::span<const std::int64_t>(&row_ids[i], 1) : std::span<const std::int64_t>();
    if (auto done = mark(ids[i]); !done) {
      log::warn(kOwedTarget, warning, {{"error", done.error().display()}, {std::string(id_field), ids[i]}});
      outcome.note_failure(done.error(), mine);
    } else {
      confirmed.insert(confirmed.end(), mine.begin(), mine.end());
      ++outcome.confirmed;
    }
  }
  remove_rows(book.outbox, confirmed);
  return outcome;
}

// Writes one row per chat and repeats the window's bounds in each, which lets `owed_calls` gather
// them into one close call again. The type reader is passed in because one source keeps the chat
// type as text and the other as an enum.
template <class Stub>
std::vector<transfer::OwedCompletion> rows_of(std::string_view pass, const std::optional<std::string>& target_from,
                                              const std::string& target_to, std::span<const Stub> stubs,
                                              std::string_view (*type_text)(const Stub&)) {
  std::vector<transfer::OwedCompletion> rows;
  rows.reserve(stubs.size());
  for (const auto& s : stubs) {
    transfer::OwedCompletion row;
    row.pass = std::string(pass);
    row.kind = transfer::OwedKind::range;
    row.chat_ref = s.chat_id;
    row.chat_name = s.name;
    row.chat_type = std::string(type_text(s));
    row.target_from = target_from;
    row.target_to = target_to;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string_view imessage_type(const imessage::UploadConversation& c) { return c.chat_type; }
std::string_view whatsapp_type(const whatsapp::WaConversation& c) { return whatsapp::to_text(c.chat_type); }

// The owed rows as the calls that send them: per pass and window one close call with its chats, per
// chat one signal; in the order the first row of each was owed.
struct OwedCall {
  bool whatsapp = false;
  transfer::OwedKind kind = transfer::OwedKind::range;
  RunWindow window;
  std::string chat;  // a signal's chat
  // Not empty once the call is in the list; the search in `owed_calls` reads the first row's pass.
  std::vector<transfer::OwedCompletion> rows;
};

// Groups rows in the order given. Range rows for chats A and B in window 1, then A in window 2,
// make two calls: one closing A and B, one closing A. Signals for the same pass and chat share one
// call whatever their number.
std::vector<OwedCall> owed_calls(std::vector<transfer::OwedCompletion> rows, bool whatsapp) {
  std::vector<OwedCall> calls;
  for (auto& row : rows) {
    const RunWindow window{row.target_from, row.target_to};
    auto call = std::find_if(calls.begin(), calls.end(), [&](const OwedCall& c) {
      return c.kind == row.kind && c.rows.front().pass == row.pass &&
             (row.kind == transfer::OwedKind::range ? c.window == window : c.chat == row.chat_ref);
    });
    if (row.kind == transfer::OwedKind::range && call != calls.end() &&
        std::any_of(call->rows.begin(), call->rows.end(), [&](const auto& r) { return r.chat_ref == row.chat_ref; })) {
      // The repeated chat starts another call for the same window. The search stops at the first
      // matching call, so each further repeat of that chat gets a call of its own.
      call = calls.end();  // a chat goes once per call
    }
    if (call == calls.end()) {
      // Starts without rows, but the row is added below before the next search looks at
      // `rows.front()`.
      calls.push_back(OwedCall{whatsapp, row.kind, window, row.chat_ref, {}});
      // Adding to the vector may move its storage, so the iterator has to be taken afresh.
      call = std::prev(calls.end());
    }
    call->rows.push_back(std::move(row));
  }
  return calls;
}

std::vector<std::int64_t> ids_of(const std::vector<transfer::OwedCompletion>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

}  // namespace

// The span points at arrays with static storage, so callers may keep it.
std::span<const std::string_view> family_passes(CompletionFamily family) {
  if (family == CompletionFamily::whatsapp) return kWhatsAppFamily;
  return kImessageFamily;
}

// Count and first error are set together, because the log lines and `completion_failure`
// dereference the error as soon as `failed` is above 0. `ids` is empty when the failed call had no
// row in the outbox.
void CompletionOutcome::note_failure(const error::AppError& error, std::span<const std::int64_t> ids) {
  ++failed;
  if (!first_error) first_error = error;
  failed_ids.insert(failed_ids.end(), ids.begin(), ids.end());
}

void CompletionOutcome::add(CompletionOutcome other) {
  confirmed += other.confirmed;
  failed += other.failed;
  // The earlier error wins, so the order of the `add` calls decides which failure is reported in
  // the end.
  if (!first_error) first_error = std::move(other.first_error);
  failed_ids.insert(failed_ids.end(), other.failed_ids.begin(), other.failed_ids.end());
}

// Both failures lead to a warning and none, which lets a sync go ahead when the cache database
// cannot be used.
std::optional<transfer::CompletionOutbox> open_completion_outbox() {
  auto path = db::cache_db_path();
  if (!path) {
    log::warn(kOwedTarget, "owed completions: cache database unavailable — completions are sent unrecorded",
              {{"error", path.error().display()}});
    return std::nullopt;
  }
  auto outbox = transfer::CompletionOutbox::open(*path);
  if (!outbox) {
    log::warn(kOwedTarget, "owed completions: outbox unavailable — completions are sent unrecorded",
              {{"error", outbox.error().display()}});
    return std::nullopt;
  }
  return std::move(*outbox);
}

std::vector<transfer::OwedCompletion> window_rows(std::string_view pass, const std::optional<std::string>& target_from,
                                                  const std::string& target_to,
                                                  std::span<const imessage::UploadConversation> stubs) {
  return rows_of(pass, target_from, target_to, stubs, &imessage_type);
}

std::vector<transfer::OwedCompletion> window_rows(std::string_view pass, const std::optional<std::string>& target_from,
                                                  const std::string& target_to,
                                                  std::span<const whatsapp::WaConversation> stubs) {
  return rows_of(pass, target_from, target_to, stubs, &whatsapp_type);
}

std::vector<transfer::OwedCompletion> with_chat_signals(std::vector<transfer::OwedCompletion> rows) {
  // The size is fixed before the loop, as the rows added below must not be visited. Two range rows
  // become four: the two windows first, then their two signals.
  const std::size_t windows = rows.size();
  for (std::size_t i = 0; i < windows; ++i) {
    // `chat_row` copies the pass and chat into a new row before `push_back` can move the storage
    // its arguments point into.
    if (rows[i].kind == transfer::OwedKind::range) rows.push_back(chat_row(rows[i].pass, rows[i].chat_ref));
  }
  return rows;
}

// Call it before the run's completions are settled: `make_due` in `settle_completions` is what
// turns a run's windows into owed ones. A failure here costs only the record, and the run goes on.
void note_opened_windows(const OwedBook& book, std::span<const transfer::OwedCompletion> rows) {
  if (book.outbox == nullptr || rows.empty()) return;
  if (auto noted = book.outbox->note_opened(rows); !noted) {
    log::warn(kOwedTarget, "owed completions: noting the run's windows failed — a kill now leaves them in progress",
              {{"error", noted.error().display()}, {"pass", book.pass}});
  }
}

// With an empty book the signals go out unrecorded, which is how `send_owed_completions` repeats
// rows that are in the outbox already.
CompletionOutcome mark_chats_complete(const imessage::UploadService& client, std::span<const std::string> ids,
                                      std::string_view warning, const OwedBook& book) {
  return mark_each(ids, warning, "chat_id", book, [&](const std::string& id) { return client.mark_chat_sync_complete(id); });
}

CompletionOutcome mark_wa_chats_complete(const whatsapp::WaUploadService& client, std::span<const std::string> jids,
                                         std::string_view warning, const OwedBook& book) {
  return mark_each(jids, warning, "chat_jid", book,
                   [&](const std::string& jid) { return client.mark_chat_sync_complete(jid); });
}

// Sends one family's owed rows, grouped into calls, and leaves out the ids in `skip`. `cancel` is
// handed to the close calls only; the per-chat signals do not look at it.
CompletionOutcome send_owed_completions(const ApiClient& api, const transfer::CompletionOutbox& outbox,
                                        CompletionFamily family, const runtime::CancellationToken& cancel,
                                        std::span<const std::int64_t> skip) {
  CompletionOutcome outcome;
  auto rows = outbox.owed(family_passes(family));
  // The outcome returned here has no failures, so an outbox that cannot be read does not by itself
  // make a settle fail.
  if (!rows) {
    log::warn(kOwedTarget, "owed completions: reading the outbox failed — they are sent at a later run",
              {{"error", rows.error().display()}});
    return outcome;
  }
  // Rows that failed moments ago in the same settle are left out, otherwise they would be sent
  // again at once and counted twice.
  std::erase_if(*rows, [&](const transfer::OwedCompletion& r) {
    return std::find(skip.begin(), skip.end(), r.id) != skip.end();
  });
  if (rows->empty()) return outcome;
  const bool whatsapp = family == CompletionFamily::whatsapp;
  log::info(kOwedTarget, "owed completions: sending what earlier runs left unconfirmed",
            {{"source", whatsapp ? "whatsapp" : "imessage"}, {"rows", rows->size()}});
  std::vector<std::int64_t> signalled;
  for (auto& call : owed_calls(std::move(*rows), whatsapp)) {
    const auto ids = ids_of(call.rows);
    if (call.kind == transfer::OwedKind::chat) {
      const std::vector<std::string> chat{call.chat};
      const std::string_view warning = "owed completions: per-chat sync-complete failed — stays owed";
      // The rows are owed already: the signal goes out and is removed, with the others, once confirmed.
      CompletionOutcome one = whatsapp ? mark_wa_chats_complete(*api.whatsapp, chat, warning, {})
                                       : mark_chats_complete(*api.upload, chat, warning, {});
      if (one.failed == 0) {
        // One confirmed signal settles the whole group: three rows for the same pass and chat mean
        // one call and three rows removed.
        signalled.insert(signalled.end(), ids.begin(), ids.end());
      } else {
        // The signal went out with an empty book and knows no row ids, so the group's ids are put
        // in here to report which rows stay owed.
        one.failed_ids = ids;
      }
      outcome.add(std::move(one));
      continue;
    }
    if (whatsapp) {
      // The stubs are rebuilt from the stored id, name and type and hold no messages.
      std::vector<whatsapp::WaConversation> stubs;
      for (const auto& r : call.rows) {
        whatsapp::WaConversation stub;
        stub.chat_id = r.chat_ref;
        stub.name = r.chat_name;
        // A stored type other than "group", an empty one included, is sent as an individual chat.
        stub.chat_type = r.chat_type == "group" ? whatsapp::WaChatType::Group : whatsapp::WaChatType::Individual;
        stubs.push_back(std::move(stub));
      }
      // The close gets the outbox and the row ids itself, so range rows are not added to
      // `signalled`.
      outcome.add(send_whatsapp_close(*api.whatsapp, cancel, call.window, stubs, &outbox, ids));
    } else {
      std::vector<imessage::UploadConversation> stubs;
      for (const auto& r : call.rows) {
        imessage::UploadConversation stub;
        stub.chat_id = r.chat_ref;
        stub.name = r.chat_name;
        stub.chat_type = r.chat_type;
        stubs.push_back(std::move(stub));
      }
      outcome.add(send_imessage_close(*api.upload, cancel, call.window, stubs, &outbox, ids));
    }
  }
  // Signals are removed in one go after the loop. If the process stops before this, those already
  // confirmed are still owed and go out once more.
  remove_rows(&outbox, signalled);
  return outcome;
}

// A failure is logged but not returned, so calls left over from earlier runs cannot stop a new one
// from starting.
void send_owed_before_run(const auth::AccountServices& state, CompletionFamily family,
                          const runtime::CancellationToken& cancel) {
  const auto outbox = open_completion_outbox();
  if (!outbox) return;
  const ApiClient api(state);
  const CompletionOutcome sent = send_owed_completions(api, *outbox, family, cancel);
  if (sent.failed > 0) {
    log::warn(kOwedTarget, "owed completions: still unconfirmed before the run — tried again at its end",
              {{"failed", sent.failed}, {"error", sent.first_error->display()}});
  }
}

void send_owed_at_launch(const auth::AccountServices& state) {
  const auto outbox = open_completion_outbox();
  if (!outbox) return;
  const ApiClient api(state);
  // Nothing cancels this token, so the close calls at launch run to their own end. A failure in
  // the iMessage family does not keep the WhatsApp rows from being tried.
  const runtime::CancellationToken never;
  for (const auto family : {CompletionFamily::imessage, CompletionFamily::whatsapp}) {
    const CompletionOutcome sent = send_owed_completions(api, *outbox, family, never);
    if (sent.failed > 0) {
      log::warn(kOwedTarget, "owed completions: launch flush left calls unconfirmed — sent again at the next sync",
                {{"failed", sent.failed}, {"error", sent.first_error->display()}});
    }
  }
}

error::Result<void> settle_completions(const auth::AccountServices& state, const runtime::CancellationToken& cancel,
                                       CompletionFamily family, std::string_view pass, std::string_view source,
                                       const std::optional<std::unordered_set<std::string>>& scope,
                                       const RunCompletions& send) {
  const auto outbox = open_completion_outbox();
  if (outbox) {
    // Marking comes before sending, so that a run stopped during the calls leaves its windows
    // owed. If marking fails, the calls are still made.
    if (auto due = outbox->make_due(pass, scope); !due) {
      log::warn(kOwedTarget, "owed completions: the run's windows could not be marked owed — sent at a later run",
                {{"error", due.error().display()}, {"pass", pass}});
    }
  }
  const ApiClient api(state);
  // The book points into `outbox`, which must therefore outlive the callback.
  const OwedBook book{outbox ? &*outbox : nullptr, pass};
  CompletionOutcome outcome = send(api, book);
  // Older rows go after the run's own. Passing the failed ids keeps a call that was just refused
  // from being repeated straight away.
  if (outbox) outcome.add(send_owed_completions(api, *outbox, family, cancel, outcome.failed_ids));
  // Failures of older rows count too, so a run whose own calls were all confirmed can still end in
  // an error here.
  if (outcome.failed == 0) return {};
  return error::fail(completion_failure(source, outcome));
}

// No filter gives none, while an empty filter gives an empty set; the two must stay distinct for
// `make_due`. Chats named twice collapse into one.
std::optional<std::unordered_set<std::string>> completion_scope(const std::optional<std::vector<std::string>>& filter) {
  if (!filter) return std::nullopt;
  return std::unordered_set<std::string>(filter->begin(), filter->end());
}

error::AppError completion_failure(std::string_view source, const CompletionOutcome& outcome) {
  // Needs at least one noted failure, since the first error is dereferenced without a check.
  const error::AppError& first = *outcome.first_error;
  // Starting from a copy keeps the first error's kind and code, so callers can still branch on
  // them; only the message is replaced, with that error's text at its end.
  error::AppError error = first;
  error.message = fmt::format(
      "{}: the service did not confirm {} of the run's completion calls; they are sent again at the next sync: {}",
      source, outcome.failed, first.display());
  return error;
}

}  // namespace qm::sync
