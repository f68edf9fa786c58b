/*
 * Prepares both sides of a whole-sync benchmark. A child process writes the backup; the request
 * arguments and the check of the answer serve the program's run. For the reference run, SQL makes
 * SQLite itself build the JSON bodies, and the media rows of both stores become a list of files
 * with their form fields, which is then cut into index ranges. The functions share no state, but
 * the backup must exist before its stores are read.
 */
#include "support/sync_bench.h"

#include <fmt/format.h>

#include <system_error>

#include "backup/manifest.h"
#include "db/connection.h"
#include "imessage/attachment_batches.h"
#include "support/backup_fixture.h"
#include "support/bench_tools.h"
#include "support/fake_service.h"

namespace qm::test {

namespace {

namespace fs = std::filesystem;

// The blob's name is computed from domain and relative path, so no manifest lookup is needed;
// whether the file exists is not checked here.
std::string blob_of(const fs::path& backup, std::string_view domain, const std::string& relative) {
  return backup::manifest::blob_path(backup, BackupFixture::file_id_for(domain, relative)).string();
}

// False when the database cannot be opened or the statement cannot be prepared. A query without
// rows is a success that never calls `row`.
template <class Row>
bool each_row(const fs::path& db, const char* sql, Row row) {
  auto conn = db::Connection::open(db.string(), db::kReadOnly);
  if (!conn) return false;
  auto st = conn->prepare(sql);
  if (!st) return false;
  while (st->step().value_or(false)) row(st->row());
  return true;
}

// The leading space matters because callers append this straight after a join. With 4 shares,
// share 1 gives " WHERE c.ROWID % 4 = 1", so chats 1, 5 and 9. Filtering on the chat's id rather
// than the message's keeps a conversation whole within one share.
std::string share_filter(const char* column, int shares, int share) {
  return shares <= 1 ? std::string() : fmt::format(" WHERE {} % {} = {}", column, shares, share);
}

}  // namespace

bool generate_sync_backup(const fs::path& bin, const fs::path& out, std::int64_t messages, std::int64_t attachments,
                          std::uint64_t seed) {
  // Division rounds down and WhatsApp gets the remainder, so the two parts add up to the total: 7
  // messages become 5 and 2.
  const std::int64_t im_messages = messages * 4 / 5;
  const std::int64_t im_attachments = attachments * 4 / 5;
  return run_child({(bin / "gen_backup").string(), "--out", out.string(), "--seed", std::to_string(seed),
                    "--imessages", std::to_string(im_messages), "--chats", "200", "--attachments",
                    std::to_string(im_attachments), "--whatsapp", std::to_string(messages - im_messages),
                    "--wa-chats", "50", "--wa-media", std::to_string(attachments - im_attachments), "--photos", "0",
                    "--mac", "0", "--mac-shared", "0"})
      .ok;
}

bool use_media_sinks(FakeService& service) {
  return service.set_media_upload_script({{"sink", true}}) && service.set_wa_media_upload_script({{"sink", true}});
}

nlohmann::ordered_json forward_sync_args(const fs::path& backup) {
  return {{"backupPath", backup.string()},
          {"selection", {{"imessage", true}, {"whatsapp", true}, {"gallery", false}, {"macMessages", false}}},
          {"mode", "forward"}};
}

std::string forward_sync_failure(const nlohmann::ordered_json& answer) {
  // A missing `success` counts as false, and both sources must have succeeded.
  if (answer.contains("ok") && answer["ok"]["imessage"].value("success", false) &&
      answer["ok"]["whatsapp"].value("success", false)) {
    return "";
  }
  return "the sync did not succeed: " + answer.dump();
}

// The inner query groups by chat into one object each, and the outer one gathers these into a
// single array; json(conv) embeds them as JSON instead of quoted strings. Dates are nanoseconds
// since 2001, so they are divided to seconds and moved by 978307200 to the Unix epoch: date 0
// gives 2001-01-01T00:00:00+00:00. The LEFT JOIN keeps messages without a handle, with a null
// sender, while messages in no chat drop out.
std::string imessage_dump_sql(int shares, int share) {
  return "SELECT json_group_array(json(conv)) FROM (SELECT json_object('chat_id', c.chat_identifier, 'name', "
         "c.chat_identifier, 'chat_type', 'individual', 'messages', json_group_array(json_object('message_id', "
         "m.ROWID, 'sender', h.id, 'timestamp', strftime('%Y-%m-%dT%H:%M:%S+00:00', m.date / 1000000000 + "
         "978307200, 'unixepoch'), 'content', m.text, 'is_from_me', json(CASE m.is_from_me WHEN 1 THEN 'true' ELSE "
         "'false' END), 'attachments', json('[]')))) AS conv FROM message m JOIN chat_message_join j ON "
         "j.message_id = m.ROWID JOIN chat c ON c.ROWID = j.chat_id LEFT JOIN handle h ON h.ROWID = m.handle_id" +
         share_filter("c.ROWID", shares, share) + " GROUP BY c.ROWID)";
}

// Works like the iMessage statement, but ZMESSAGEDATE is already in seconds, so only the epoch
// offset is added. The array is wrapped in an object with a fixed, wide range. A store without
// messages still yields one row, with an empty conversations array.
std::string whatsapp_dump_sql(int shares, int share) {
  return "SELECT json_object('source', 'windows', 'conversations', json_group_array(json(conv)), 'sync_range', "
         "json_object('target_from', '1980-01-01T00:00:00+00:00', 'target_to', '2100-01-01T00:00:00+00:00', "
         "'range_complete', json('false'))) FROM (SELECT json_object('chat_id', s.ZCONTACTJID, 'name', "
         "s.ZPARTNERNAME, 'chat_type', 'individual', 'messages', json_group_array(json_object('message_id', "
         "m.ZSTANZAID, 'sender', m.ZFROMJID, 'timestamp', strftime('%Y-%m-%dT%H:%M:%S+00:00', m.ZMESSAGEDATE + "
         "978307200, 'unixepoch'), 'content', m.ZTEXT, 'is_from_me', json(CASE m.ZISFROMME WHEN 1 THEN 'true' ELSE "
         "'false' END)))) AS conv FROM ZWAMESSAGE m JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION" +
         share_filter("s.Z_PK", shares, share) + " GROUP BY s.Z_PK)";
}

std::optional<RefFiles> reference_files(const fs::path& backup) {
  RefFiles files;
  files.sms_db = blob_of(backup, BackupFixture::kHomeDomain, std::string(BackupFixture::kSmsPath));
  files.wa_db = blob_of(backup, BackupFixture::kWhatsAppDomain, std::string(BackupFixture::kWhatsAppPath));
  // A failure on the first store skips the second, and either failure discards both lists.
  const bool listed =
      each_row(files.sms_db, "SELECT ROWID, filename, transfer_name FROM attachment WHERE mime_type LIKE 'image/%'",
               [&](const auto& row) {
                 const std::string stored = row.template get<std::string>(1).value_or("");
                 const std::string path =
                     blob_of(backup, BackupFixture::kMediaDomain, backup::manifest::attachment_relative_path(stored));
                 std::error_code ec;
                 // The part values are text, so the row id is converted; the coordinates are sent
                 // as empty fields.
                 files.imessage.push_back(
                     {{{"attachment_ids", std::to_string(row.template get<std::int64_t>(0).value_or(0))},
                       {"filenames", row.template get<std::string>(2).value_or("")},
                       {"latitudes", ""},
                       {"longitudes", ""}},
                      path,
                      fs::file_size(path, ec)});
               }) &&
      each_row(files.wa_db,
               "SELECT m.ZSTANZAID, s.ZCONTACTJID, i.ZMEDIALOCALPATH FROM ZWAMEDIAITEM i JOIN ZWAMESSAGE m ON "
               "m.ZMEDIAITEM = i.Z_PK JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION WHERE m.ZMESSAGETYPE = 1",
               [&](const auto& row) {
                 const std::string local = row.template get<std::string>(2).value_or("");
                 // The stored path is relative to the domain's Message folder, while the form
                 // field carries just its last component: "Media/x/a.jpg" is sent as "a.jpg".
                 const std::string path = blob_of(backup, BackupFixture::kWhatsAppDomain, "Message/" + local);
                 std::error_code ec;
                 files.whatsapp.push_back({{{"message_ids", row.template get<std::string>(0).value_or("")},
                                            {"chat_jids", row.template get<std::string>(1).value_or("")},
                                            {"filenames", fs::path(local).filename().string()}},
                                           path,
                                           fs::file_size(path, ec)});
               });
  if (!listed) return std::nullopt;
  return files;
}

// Greedy and in order: a batch grows until the next file would break a limit. With sizes 6, 5, 20,
// 3 and a limit of 10 bytes, the result is [0,1), [1,2), [2,3), [3,4). No files give no batches.
// `max_items` must be at least 1, or the outer loop never advances.
std::vector<std::pair<std::size_t, std::size_t>> reference_batches(const std::vector<RefFile>& files,
                                                                   std::size_t max_items, std::uint64_t max_bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t i = 0;
  while (i < files.size()) {
    const std::size_t begin = i;
    std::uint64_t bytes = 0;
    // The `i == begin` case admits a first file of any size; without it an oversized file would
    // leave `i` in place and the outer loop would add empty batches forever.
    while (i < files.size() && i - begin < max_items && (i == begin || bytes + files[i].size <= max_bytes)) {
      bytes += files[i].size;
      ++i;
    }
    batches.emplace_back(begin, i);
  }
  return batches;
}

}  // namespace qm::test
