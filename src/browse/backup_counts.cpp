/*
 * Counts the messages and media one backup holds for iMessage and WhatsApp, and how many are new,
 * as JSON. count_backup_messages_with runs the work through a cache keyed by backup path, gathers
 * cutoffs and floors, and passes them to the job, normally source_page_snapshot. For each source
 * the job locates the database through the manifest, counts the whole store, then replaces the new
 * figures with those judged chat by chat. A source without counts does not stop the other.
 */
#include "browse/backup_counts.h"

#include "auth/sync_window.h"
#include "backup/apple_time.h"
#include "browse/browse_state.h"
#include "browse/chat_listing.h"
#include "browse/count_job.h"
#include "browse/imessage_new_counts.h"
#include "browse/imessage_row_counts.h"
#include "browse/wa_counts.h"
#include "browse/whatsapp_new_counts.h"
#include "imessage/sms_store_shape.h"
#include "log/log.h"
#include "sync/ledger_steps.h"
#include "whatsapp/wa_store_shape.h"

namespace qm::browse {

namespace {

constexpr std::string_view kBackupCountsLog = "parse::backup_counts";

// Null stands for the whole source, so a store that was not counted stays distinct from an empty
// one, which gives zeros.
nlohmann::ordered_json bc_counts_json(const std::optional<NewContentCounts>& c) {
  if (!c) return nullptr;
  return nlohmann::ordered_json{{"total", c->total}, {"new", c->new_}, {"totalMedia", c->totalMedia}, {"newMedia", c->newMedia}};
}

// An unreadable store has no counts either, so source_page_snapshot rules that case out before it
// uses this text.
std::string bc_summary(const std::optional<NewContentCounts>& c) {
  if (!c) return "not in backup";
  return std::to_string(c->total) + " total / " + std::to_string(c->new_) + " new";
}

// Three outcomes: counts; nothing with `unreadable` set, when the store is there but cannot be
// counted; nothing with `unreadable` untouched, when the backup does not list it.
std::optional<NewContentCounts> bc_imessage(const BackupCountsInputs& in, const std::filesystem::path& manifest,
                                            std::optional<std::string>& unreadable) {
  const auto located = locate_backup_store(in.backup, manifest, "HomeDomain", "Library/SMS/sms.db");
  const auto& sms = located.file;
  // The manifest lists the store but no file was found for it, which is reported as unreadable and
  // not as absent.
  if (located.listed && !sms) unreadable = imessage::message_db_unreadable(db::kStoreFileMissing);
  // Both counts list the same attachments: each file is asked of the manifest and the disk once.
  AttachmentPresence presence;
  std::string problem;
  const auto rows = sms ? count_imessage_rows(*sms, 0, in.imessage_floor_s, in.imessage_floor_ns, in.backup, presence,
                                              &problem)
                        : std::nullopt;
  if (!rows) {
    // Without a store file no count ran and `problem` is empty; the reason set above, if there is
    // one, must stand.
    if (sms) unreadable = problem;
    log::debug(kBackupCountsLog,
               sms ? "count_backup_messages: sms.db cannot be read" : "count_backup_messages: sms.db not in backup");
    return std::nullopt;
  }
  // Filled by position: total, new, totalMedia, newMedia. The fields share one type, so reordering
  // them in the struct would swap figures without a compile error.
  NewContentCounts out{rows->messages_total, rows->messages_new, rows->attachments_total, rows->attachments_new};
  // `rows` is only set when `sms` is, so the store can be dereferenced here. Only the two new
  // figures are replaced; the totals stay those of the first count.
  if (const auto fresh = count_imessage_new_by_chat(*sms, in.cutoffs.imessage, in.imessage_floor_s, in.backup,
                                                    in.ledger, presence)) {
    out.new_ = fresh->messages;
    out.newMedia = fresh->media;
  } else {
    log::warn(kBackupCountsLog, "count_backup_messages: iMessage per-chat count failed — showing all as new");
  }
  return out;
}

std::optional<NewContentCounts> bc_whatsapp(const BackupCountsInputs& in, const std::filesystem::path& manifest,
                                            std::optional<std::string>& unreadable) {
  const auto located = locate_backup_store(in.backup, manifest, "AppDomainGroup-group.net.whatsapp.WhatsApp.shared",
                                           "ChatStorage.sqlite");
  const auto& store = located.file;
  if (located.listed && !store) unreadable = whatsapp::wa_store_unreadable(db::kStoreFileMissing);
  // Both counts judge the same media files: each is asked of the disk once.
  std::optional<commands::WaMediaPresence> media;
  // Built only when there is a store; the dereferences of `media` below are reached under that
  // same condition.
  if (store) media.emplace(in.backup, whatsapp::default_wa_file_ops());
  std::string problem;
  const auto rows =
      store ? commands::count_whatsapp_rows(*store, 0, in.whatsapp_floor_s, false, *media, &problem) : std::nullopt;
  if (!rows) {
    if (store) unreadable = problem;
    log::debug(kBackupCountsLog, store ? "count_backup_messages: ChatStorage.sqlite cannot be read"
                                       : "count_backup_messages: ChatStorage.sqlite not in backup");
    return std::nullopt;
  }
  // The totals are final here. The two new figures stand only if the per-chat count below gives
  // nothing.
  NewContentCounts out{static_cast<std::int64_t>(rows->total_count), static_cast<std::int64_t>(rows->new_count),
                       static_cast<std::int64_t>(rows->total_media), static_cast<std::int64_t>(rows->new_media)};
  if (const auto fresh = count_whatsapp_new_by_chat(*store, in.cutoffs.whatsapp, in.whatsapp_floor_s, *media)) {
    out.new_ = fresh->messages;
    out.newMedia = fresh->media;
  } else {
    log::warn(kBackupCountsLog, "count_backup_messages: WhatsApp per-chat count failed — showing all as new");
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const BackupMessageCounts& counts) {
  return nlohmann::ordered_json{{"imessage", bc_counts_json(counts.imessage)},
                                {"whatsapp", bc_counts_json(counts.whatsapp)},
                                {"unreadable", to_json(counts.unreadable)}};
}

BackupMessageCounts source_page_snapshot(const BackupCountsInputs& in) {
  const std::filesystem::path manifest = in.backup.string() + "/Manifest.db";
  BackupMessageCounts out;
  // Counts come back as the result and the reason is written into the source's own field, so a
  // failure in one source leaves the other's entry alone.
  out.imessage = bc_imessage(in, manifest, out.unreadable.imessage);
  out.whatsapp = bc_whatsapp(in, manifest, out.unreadable.whatsapp);
  const std::string imessage = out.unreadable.imessage ? "unreadable" : bc_summary(out.imessage);
  const std::string whatsapp = out.unreadable.whatsapp ? "unreadable" : bc_summary(out.whatsapp);
  log::info("sync_before", "Source-page snapshot (page load) — iMessage: " + imessage + " · WhatsApp: " + whatsapp,
            {{"phase", "page_load"}, {"imessage", imessage}, {"whatsapp", whatsapp}});
  return out;
}

error::Result<nlohmann::ordered_json> count_backup_messages(BrowseState& state, std::string backup_path) {
  return count_backup_messages_with(state, std::move(backup_path), source_page_snapshot);
}

error::Result<nlohmann::ordered_json> count_backup_messages_with(BrowseState& state, std::string backup_path,
                                                                 const BackupCountsJob& job) {
  // The lambda borrows `state`, `backup_path` and `job` from this call, so it must not be kept
  // beyond it. A call that joins a computation already running gets that one's result, and its own
  // job does not run.
  return state.backup_counts_cache->run(backup_path, [&]() -> error::Result<nlohmann::ordered_json> {
    // Taken before the fetches, so the start time handed to run_count_job covers them as well as
    // the counting.
    const auto started = std::chrono::steady_clock::now();
    const auto profile =
        fetch_count_profile(state, kBackupCountsLog, "profile fetch failed during count_backup_messages");
    BackupCountsInputs in;
    in.backup = backup_path;
    // A ledger that does not open leaves the field empty and the count goes on. This must come
    // before the cutoffs, which are fetched with it.
    if (auto ledger = sync::open_guid_ledger(state)) in.ledger.emplace(std::move(*ledger));
    in.cutoffs = fetch_per_chat_cutoffs(state, in.ledger);
    in.imessage_floor_s = auth::sync_window_start_apple_s(profile, "imessages");
    // Derived from the seconds floor just set, so both mark the same moment.
    in.imessage_floor_ns = backup::apple_seconds_to_nanos(in.imessage_floor_s);
    in.whatsapp_floor_s = auth::sync_window_start_apple_s(profile, "whatsapp");

    // The job sees `in` by reference, so the inputs must stay alive and unchanged until
    // run_count_job returns.
    auto counts =
        run_count_job<BackupMessageCounts>("count_backup_messages", kBackupCountsLog, started,
                                           [&job, &in]() -> error::Result<BackupMessageCounts> { return job(in); });
    if (!counts) return error::fail(std::move(counts.error()));
    return to_json(*counts);
  });
}

}  // namespace qm::browse
