/*
 * Tells which message and photo sources can be read, and counts attachments still waiting for a
 * retry. Detection takes one of two paths: the special Mac address probes the live Messages
 * database, while any other text is treated as a backup folder whose manifest is searched for
 * known files. Lookup and probe errors become false flags instead of failing the command.
 */
#include "backup/manifest.h"
#include "commands/report_commands.h"
#include "commands/sync_run_command.h"
#include "db/cache_db.h"
#include "db/connection.h"
#include "gallery/gallery_photos_db.h"
#include "imessage/failed_store.h"
#include "log/log.h"
#include "platform/env.h"

namespace qm::commands {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kMacMessagesPath = "mac://messages";

// A lookup that fails counts as a path the manifest does not list.
bool manifest_lists(const std::string& manifest_path, std::string_view domain, std::string_view relative_path) {
  auto id = backup::manifest::lookup_file_id(manifest_path, domain, relative_path);
  // Two layers are checked: the outer one is whether the lookup worked, the inner one whether it
  // found an id.
  return id && id->has_value();
}

ordered_json available_sources(bool imessage, bool whatsapp, bool gallery, bool mac_messages) {
  return {{"imessage", imessage}, {"whatsapp", whatsapp}, {"gallery", gallery}, {"macMessages", mac_messages}};
}

}  // namespace

error::Result<void> probe_mac_messages() {
  const auto home = platform::env().home_dir();
  if (!home)
    return error::fail(
        error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified, "Cannot resolve home directory"));
  const auto path = *home / "Library" / "Messages" / "chat.db";
  auto conn = db::Connection::open(path.native(), db::kReadOnly);
  if (!conn) return error::fail(conn.error().app("Cannot open chat.db"));
  auto st = conn->prepare("SELECT COUNT(*) FROM message LIMIT 1");
  if (!st) return error::fail(st.error().app("Cannot read chat.db"));
  // The query has to be stepped to prove that rows can be read, as preparing only compiles it.
  // COUNT gives one row even for an empty table, so a database without messages still passes.
  auto row = st->step();
  if (!row) return error::fail(row.error().app("Cannot read chat.db"));
  return {};
}

error::Result<ordered_json> detect_available_sources(state::AppState&, std::string backup_path) {
  if (backup_path == kMacMessagesPath) {
    // The probe's error text is dropped here, and both the iMessage and the Mac flag take its
    // outcome.
    const bool readable = probe_mac_messages().has_value();
    return available_sources(readable, false, false, readable);
  }
  // Joined as text, as the front end names the folder.
  const std::string manifest = backup_path + "/Manifest.db";
  const bool imessage = manifest_lists(manifest, "HomeDomain", "Library/SMS/sms.db");
  const bool whatsapp = manifest_lists(manifest, "AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite");
  const bool gallery = gallery::photos_db_relative_paths(backup_path);
  return available_sources(imessage, whatsapp, gallery, false);
}

error::Result<ordered_json> count_pending_failed_attachments(state::AppState&) {
  auto path = db::cache_db_path();
  // An unresolved cache path is returned as an error, unlike the store failures below, which
  // answer 0.
  if (!path) return error::fail(std::move(path.error()));
  auto store = imessage::FailedStore::open(*path);
  if (!store) {
    log::warn(kCommandsTarget, "count_pending_failed_attachments: store open failed; reporting 0",
              {{"error", store.error().display()}});
    return 0;
  }
  auto count = store->count_pending_or_failed();
  if (!count) {
    log::warn(kCommandsTarget, "count_pending_failed_attachments: count query failed; reporting 0",
              {{"error", count.error().display()}});
    return 0;
  }
  // A 0 can therefore mean either nothing waiting or a failed read; only the WARN line tells them
  // apart.
  return static_cast<std::uint64_t>(*count);
}

}  // namespace qm::commands
