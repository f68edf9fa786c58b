/*
 * Lists the iMessage and WhatsApp chats of a backup, or the iMessage chats of the Mac's own store,
 * and keeps recent results. A request's dates become a window in each store's units, and a full
 * listing cancels its predecessor before the cache is consulted. A hit only reads the
 * pending-retry counts again; a miss runs a blocking job that reads both stores at once, WhatsApp
 * on its own thread. Requests share the cancel slot and the cache, each behind its own mutex. A
 * result is stored only if it was not cancelled and neither side failed.
 */
#include "browse/chat_listing.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "backup/apple_time.h"
#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "browse/browse_state.h"
#include "browse/imessage_chat_list.h"
#include "browse/whatsapp_chat_list.h"
#include "db/cache_db.h"
#include "db/store_shape.h"
#include "imessage/failed_store.h"
#include "imessage/sms_store_shape.h"
#include "log/log.h"
#include "platform/env.h"
#include "runtime/blocking_pool.h"
#include "runtime/panic.h"
#include "time/clock.h"
#include "time/rfc3339.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_store_shape.h"

namespace qm::browse {

namespace {

constexpr std::string_view kChatListingTarget = "parse::chat_listing";
constexpr std::string_view kListingWhatsappDomain = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";

// Tests the range before multiplying, since signed overflow is undefined: 9,223,372,036 seconds
// still fits in 64 bits as nanoseconds, while 9,223,372,037 gives the largest value instead.
std::int64_t listing_saturating_ns(std::int64_t secs) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > kMax / 1'000'000'000) return kMax;
  if (secs < kMin / 1'000'000'000) return kMin;
  return secs * 1'000'000'000;
}

std::int64_t listing_apple_secs(time::SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count() - backup::kAppleEpochUnixSeconds;
}

// Gives no user both when the state has no session object and when that object holds no token
// session. The id is copied out, so nothing refers to the session after the read.
std::optional<std::string> listing_user_id(const BrowseState& state) {
  if (!state.session) return std::nullopt;
  return state.session->read([](const std::optional<auth::TokenSession>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return s->user_id;
  });
}

std::optional<ChatListKey> listing_key(const std::string& backup_path, const std::optional<std::string>& from,
                                       const std::optional<std::string>& to, const std::optional<std::string>& user,
                                       bool names_only) {
  // Neither the Mac source nor a backup whose manifest cannot be examined gets a key, and without
  // a key the listing neither reads nor fills the cache.
  if (backup_path == kMacMessagesSource) return std::nullopt;
  struct stat st {};
  if (::stat((backup_path + "/Manifest.db").c_str(), &st) != 0) return std::nullopt;
  return ChatListKey{backup_path,
                     from,
                     to,
                     user,
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     names_only};
}

std::optional<std::filesystem::path> listing_mac_chat_db() {
  const auto home = platform::env().home_dir();
  if (!home || home->empty()) return std::nullopt;
  const std::filesystem::path p = *home / "Library/Messages/chat.db";
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return p;
}

// Runs `body` as a blocking job; a failure escaping it becomes the Internal error.
template <class F>
error::Result<BackupChatLists> listing_blocking_job(F body) {
  auto job = runtime::blocking_pool().spawn([body = std::move(body)]() mutable -> error::Result<BackupChatLists> {
    try {
      return body();
    } catch (...) {
      const auto failure = std::current_exception();
      runtime::report_panic(failure);
      return error::fail(error::AppError::internal("list_backup_chats panicked: " + runtime::failure_message(failure)));
    }
  });
  return job.get();
}

}  // namespace

std::optional<time::SystemTime> parse_date_bound(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto t = time::parse_rfc3339(*text)) return t;
  // The reader gives no reason, so the reason is one fixed text.
  log::warn(kChatListingTarget, "list_backup_chats: unparseable date-range bound — ignoring",
            {{"error", "not an RFC 3339 date-time with a UTC offset"}, {"value", *text}, {"field", field}});
  return std::nullopt;
}

ChatListWindow compute_list_window(std::optional<time::SystemTime> from, std::optional<time::SystemTime> to) {
  ChatListWindow w;
  if (from) {
    w.from_secs = listing_apple_secs(*from);
    w.from_ns = listing_saturating_ns(w.from_secs);
    w.wa_from = w.from_secs;
  }
  if (to) {
    // The two upper bounds differ when `to` has a fraction. For 100.5 s after 2001, one
    // millisecond less is 100.499, so `to_secs` is 100, while `wa_to` is 100 - 1 = 99. For exactly
    // 100 s, both are 99. `to_ns` is made from the floored seconds, so it is a whole number of
    // seconds too.
    w.to_secs = listing_apple_secs(*to - std::chrono::milliseconds(1));
    w.to_ns = listing_saturating_ns(w.to_secs);
    w.wa_to = listing_apple_secs(*to) - 1;
  }
  return w;
}

std::optional<std::filesystem::path> locate_backup_file(const std::filesystem::path& backup,
                                                        const std::filesystem::path& manifest, std::string_view domain,
                                                        std::string_view relative_path) {
  return locate_backup_store(backup, manifest, domain, relative_path).file;
}

LocatedStore locate_backup_store(const std::filesystem::path& backup, const std::filesystem::path& manifest,
                                 std::string_view domain, std::string_view relative_path) {
  auto id = backup::manifest::lookup_file_id(manifest, domain, relative_path);
  // A failed lookup, an unlisted file and a malformed id all end here as not listed. The id must
  // be checked before `blob_path` makes it part of a path.
  if (!id || !*id || !backup::manifest::is_valid_file_id(**id)) return {};
  std::filesystem::path blob = backup::manifest::blob_path(backup, **id);
  if (auto file = backup::stat_backup_file(blob); !file) {
    // A plainly missing copy is not logged here; `enumerate_chats` logs it with the store's name.
    // Other refusals are logged here because the returned value does not carry their reason.
    if (file.error().problem != backup::BackupFileProblem::missing) {
      log::warn(kChatListingTarget, "backup file refused, counted as missing", {{"reason", file.error().message()}});
    }
    return {true, std::nullopt};
  }
  return {true, std::move(blob)};
}

void refresh_pending_retry(BackupChatLists& lists, const std::optional<std::string>& cache_db_path) {
  if (!cache_db_path) return;
  if (auto store = imessage::FailedStore::open(*cache_db_path)) {
    if (auto pending = store->pending_by_chat()) {
      for (auto& row : lists.imessage) {
        const auto it = pending->find(row.chat_id);
        // A chat absent from the retry store is set to 0, not skipped: a cached row saying 3 must
        // drop to 0 once nothing is pending. If the store cannot be opened or read, the rows keep
        // the counts they had.
        row.media_pending_retry = it != pending->end() ? it->second : 0;
      }
    }
  }
  if (auto store = whatsapp::WaFailedStore::open(*cache_db_path)) {
    if (auto pending = store->pending_by_chat()) {
      for (auto& row : lists.whatsapp) {
        const auto it = pending->find(row.chat_id);
        row.media_pending_retry = it != pending->end() ? it->second : 0;
      }
    }
  }
}

std::optional<BackupChatLists> chat_list_cache_get(ChatListCache& cache, const ChatListKey& key) {
  std::lock_guard lock(cache.mu);
  const auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  // Returns a copy, so the caller can refresh its counts outside the lock without changing the
  // stored entry.
  return it->second;
}

void chat_list_cache_put(ChatListCache& cache, const ChatListKey& key, BackupChatLists lists) {
  std::lock_guard lock(cache.mu);
  // With 8 entries held, a ninth key clears them all and is then the only one, while replacing the
  // result of a key already held keeps the other seven.
  if (cache.entries.size() >= kChatListCacheCapacity && !cache.entries.contains(key)) cache.entries.clear();
  cache.entries.insert_or_assign(key, std::move(lists));
}

// Hands each listing its own part of the window: iMessage takes the nanosecond and second bounds,
// WhatsApp only the `wa_` pair.
ChatListSources ChatListSources::real() {
  ChatListSources s;
  s.imessage = [](const std::filesystem::path& db, const std::string& source, const ChatListWindow& w,
                  const std::optional<imessage::GuidLedger>& ledger, const runtime::CancellationToken& token,
                  bool names_only) {
    return list_imessage_chats(db, source, w.from_ns, w.to_ns, w.from_secs, w.to_secs, ledger, token, names_only);
  };
  s.whatsapp = [](const std::filesystem::path& store, const ChatListWindow& w, const runtime::CancellationToken& token,
                  bool names_only) { return list_whatsapp_chats(store, w.wa_from, w.wa_to, token, names_only); };
  return s;
}

error::Result<BackupChatLists> enumerate_chats(const ChatEnumeration& job, const ChatListSources& sources) {
  const std::filesystem::path backup(job.backup_path);
  const std::filesystem::path manifest = job.backup_path + "/Manifest.db";
  const bool mac = job.backup_path == kMacMessagesSource;
  // Atomic because both threads may set it. `lists` needs no lock: each thread writes only its own
  // side's members, and the whole is read after the join. Both are declared outside the block so
  // that they outlive the thread.
  std::atomic<bool> side_failed{false};
  BackupChatLists lists;

  {
    std::jthread whatsapp_side([&] {
      try {
        const auto store =
            mac ? LocatedStore{} : locate_backup_store(backup, manifest, kListingWhatsappDomain, "ChatStorage.sqlite");
        if (!store.file) {
          if (store.listed) {
            log::warn(kChatListingTarget, "list_backup_chats: ChatStorage.sqlite listed but not in the backup folder");
            lists.unreadable.whatsapp = whatsapp::wa_store_unreadable(db::kStoreFileMissing);
          } else {
            log::debug(kChatListingTarget, "list_backup_chats: ChatStorage.sqlite not in backup — WhatsApp empty");
          }
          return;
        }
        auto rows = sources.whatsapp(*store.file, job.window, *job.token, job.names_only);
        if (rows) {
          lists.whatsapp = std::move(*rows);
        } else {
          side_failed = true;
          log::warn(kChatListingTarget, "list_backup_chats: WhatsApp enumeration failed; returning empty",
                    {{"error", rows.error().message}});
          // A cancelled read says nothing about the store's condition, so it is not reported as
          // unreadable.
          if (rows.error().kind != error::ErrorKind::Cancelled) {
            lists.unreadable.whatsapp = whatsapp::wa_store_unreadable(rows.error());
          }
        }
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is caught here and
        // any rows are dropped. One thrown on the iMessage side instead leaves the block, which
        // joins this thread first, and becomes the job's Internal error.
        runtime::report_panic(std::current_exception());
        lists.whatsapp.clear();
        side_failed = true;
        log::warn(kChatListingTarget, "list_backup_chats: WhatsApp listing thread panicked; returning empty");
      }
    });

    // The Mac source has no manifest, so a missing chat.db counts as not listed: an empty list
    // without an unreadable mark.
    const auto db = mac ? LocatedStore{false, listing_mac_chat_db()}
                        : locate_backup_store(backup, manifest, "HomeDomain", "Library/SMS/sms.db");
    if (!db.file) {
      if (db.listed) {
        log::warn(kChatListingTarget, "list_backup_chats: sms.db listed but not in the backup folder");
        lists.unreadable.imessage = imessage::message_db_unreadable(db::kStoreFileMissing);
      } else {
        log::debug(kChatListingTarget, "list_backup_chats: sms.db not in backup — iMessage empty");
      }
    } else {
      auto rows = sources.imessage(*db.file, job.backup_path, job.window, job.ledger, *job.token, job.names_only);
      if (rows) {
        lists.imessage = std::move(*rows);
      } else {
        side_failed = true;
        log::warn(kChatListingTarget, "list_backup_chats: iMessage enumeration failed; returning empty",
                  {{"error", rows.error().message}});
        if (rows.error().kind != error::ErrorKind::Cancelled)
          lists.unreadable.imessage = imessage::message_db_unreadable(rows.error());
      }
    }
  }  // joins the WhatsApp side

  log::info("sync_before",
            "list_backup_chats: enumerated " + std::to_string(lists.imessage.size()) + " iMessage + " +
                std::to_string(lists.whatsapp.size()) + " WhatsApp chats",
            {{"imessage_chats", lists.imessage.size()}, {"whatsapp_chats", lists.whatsapp.size()}});

  // Checked before the cache is filled, so that a listing cut short by cancellation is not stored
  // as a complete one.
  if (job.token->cancelled()) return error::fail(error::AppError::cancelled("list_backup_chats: superseded"));
  // Stores a copy before the retry counts are refreshed; a later hit refreshes them for itself.
  if (job.key && job.cache && !side_failed) chat_list_cache_put(*job.cache, *job.key, lists);
  refresh_pending_retry(lists, job.cache_db_path);
  return lists;
}

error::Result<BackupChatLists> run_chat_listing(BrowseState& state, std::string backup_path,
                                                std::optional<std::string> from_date,
                                                std::optional<std::string> to_date, bool names_only,
                                                const ChatListSources& sources) {
  const auto started = platform::env().clock().now_mono();
  const auto from = parse_date_bound("fromDate", from_date);
  const auto to = parse_date_bound("toDate", to_date);
  const ChatListWindow window = compute_list_window(from, to);

  std::optional<std::string> user_id;
  // A names-only pass neither waits for the session nor has a user, so it opens no ledger and its
  // key is the same for every user.
  if (!names_only) {
    auth::wait_session_ready(state);
    user_id = listing_user_id(state);
  }
  std::optional<std::string> cache_path;
  if (auto p = db::cache_db_path()) cache_path = std::move(*p);
  std::optional<imessage::GuidLedger> ledger;
  if (user_id && cache_path) {
    if (auto opened = imessage::GuidLedger::open(*cache_path, *user_id)) ledger = std::move(*opened);
  }
  // Taken before the stores are read: if the manifest changes during the listing, the result stays
  // under the old size and time, and the next request misses. The dates go in as text, so two
  // spellings of one instant are separate entries.
  const auto key = listing_key(backup_path, from_date, to_date, user_id, names_only);

  auto token = std::make_shared<runtime::CancellationToken>();
  // Cancelling the old token and storing the new one happen under one lock, so two full listings
  // starting together cannot both miss each other. This comes before the cache lookup, so even a
  // hit stops the older listing. A names-only pass never enters the slot, so `cancel_chat_list`
  // does not reach it.
  if (!names_only && state.chat_list_cancel) {
    std::lock_guard lock(state.chat_list_cancel->mu);
    if (state.chat_list_cancel->token && *state.chat_list_cancel->token) (*state.chat_list_cancel->token)->cancel();
    state.chat_list_cancel->token = token;
  }

  if (key && state.chat_list_cache) {
    if (auto cached = chat_list_cache_get(*state.chat_list_cache, *key)) {
      auto result =
          listing_blocking_job([lists = std::move(*cached), cache_path]() mutable -> error::Result<BackupChatLists> {
            refresh_pending_retry(lists, cache_path);
            return lists;
          });
      if (!result && result.error().kind == error::ErrorKind::Internal) return result;
      log::info(kChatListingTarget, "[PERF] list_backup_chats total",
                {{"ms", time::millis_since(started, platform::env().clock())},
                 {"names_only", names_only},
                 {"cache_hit", true},
                 {"imessage_chats", result ? result->imessage.size() : 0},
                 {"whatsapp_chats", result ? result->whatsapp.size() : 0}});
      return result;
    }
  }

  // Filled by position, so the values must follow the field order of `ChatEnumeration`.
  // `backup_path` can be moved now because the key has already been built from it.
  ChatEnumeration job{
      std::move(backup_path), window, std::move(ledger), names_only, key, state.chat_list_cache, cache_path, token};
  // `sources` may be the default argument's temporary. Capturing it by reference works because
  // `listing_blocking_job` waits for the job to finish before returning.
  auto result = listing_blocking_job([job = std::move(job), &sources]() { return enumerate_chats(job, sources); });
  // Only an exception caught by `listing_blocking_job` skips the timing log, and it is recognised
  // by its text, so this prefix must match the one written there. Other errors, such as Cancelled,
  // are logged with `ok` false.
  if (!result && result.error().kind == error::ErrorKind::Internal &&
      result.error().message.starts_with("list_backup_chats panicked: ")) {
    return result;
  }
  log::info(kChatListingTarget, "[PERF] list_backup_chats total",
            {{"ms", time::millis_since(started, platform::env().clock())},
             {"names_only", names_only},
             {"cache_hit", false},
             {"ok", result.has_value()}});
  return result;
}

error::Result<nlohmann::ordered_json> list_backup_chats(BrowseState& state, std::string backup_path,
                                                        std::optional<std::string> from_date,
                                                        std::optional<std::string> to_date) {
  auto lists = run_chat_listing(state, std::move(backup_path), std::move(from_date), std::move(to_date), false);
  if (!lists) return error::fail(std::move(lists.error()));
  return to_json(*lists);
}

error::Result<nlohmann::ordered_json> list_backup_chat_names(BrowseState& state, std::string backup_path,
                                                             std::optional<std::string> from_date,
                                                             std::optional<std::string> to_date) {
  auto lists = run_chat_listing(state, std::move(backup_path), std::move(from_date), std::move(to_date), true);
  if (!lists) return error::fail(std::move(lists.error()));
  return to_json(*lists);
}

// Succeeds with JSON null whether or not a listing was running; the cancelled listing's own caller
// gets the Cancelled error.
error::Result<nlohmann::ordered_json> cancel_chat_list(BrowseState& state) {
  if (state.chat_list_cancel) state.chat_list_cancel->cancel();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace qm::browse
