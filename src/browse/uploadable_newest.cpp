/*
 * Finds, for each chat, the newest message worth uploading by deferring the costly attachment
 * checks. A first pass walks each chat from the newest message down, stops at the first one with
 * text, and sets aside the newer ones that have only attachments. A second pass reads the
 * attachments of those messages in chunks and, for a backup folder, confirms their files through
 * the manifest and the disk. The last step prefers a confirmed attachment message and otherwise
 * falls back to the chat's text message.
 */
#include "browse/uploadable_newest.h"

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backup/backup_file.h"
#include "backup/manifest.h"
#include "browse/imessage_chat_list.h"
#include "db/query_lenient.h"
#include "imessage/attributed_body.h"
#include "imessage/transformer.h"
#include "log/log.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::browse {

namespace {

bool uploadable_has_text_content(const std::optional<std::string>& text,
                                 const std::optional<std::vector<std::uint8_t>>& body,
                                 const std::optional<std::string>& subject) {
  // The first of text, decoded body and subject that is present decides.
  if (text && !text->empty()) return !is_blank_message_text(*text);
  if (body) {
    // A body that does not decode leaves the decision to the subject.
    if (auto decoded = imessage::attributed_body::decode(*body)) return !is_blank_message_text(*decoded);
  }
  if (subject) return !is_blank_message_text(*subject);
  return false;
}

struct UploadableAttachmentRow {
  std::int64_t message_id = 0;
  std::optional<std::string> filename;
  std::optional<std::string> transfer_name;
  std::optional<std::string> mime_type;
};

}  // namespace

bool is_blank_message_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::decode_next(text, pos);
    // Bytes that do not decode count as content, so damaged text is not taken for blank.
    if (!cp) return false;
    if (*cp != U'\uFFFC' && !text::is_white_space(*cp)) return false;
  }
  return true;
}

error::Result<std::map<std::int64_t, std::int64_t>> uploadable_max_rowids(db::Connection& conn,
                                                                          std::string_view source) {
  const bool mac = source == kMacMessagesSource;

  auto chats_st = conn.prepare("SELECT DISTINCT chat_id FROM chat_message_join");
  if (!chats_st) return error::fail(chats_st.error().app("uploadable_max_rowids: chats prepare"));
  const auto chat_ids = db::query_lenient(
      *chats_st, [](const db::Row& r) { return r.get<std::int64_t>(0); }, "uploadable_max_rowids: chats");

  // One statement serves all chats through ?1. NULL types count as 0. The guid column of
  // qm_uploaded must hold no NULL, since NOT IN would then be true for no row. Descending message
  // ids are what "newest" means here, not dates.
  auto per_chat = conn.prepare(
      "SELECT m.ROWID, m.text, m.attributedBody, m.subject, EXISTS (SELECT 1 FROM message_attachment_join maj WHERE "
      "maj.message_id = m.ROWID) FROM chat_message_join cmj INNER JOIN message m ON m.ROWID = cmj.message_id WHERE "
      "cmj.chat_id = ?1 AND COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type, 0) = 0 AND m.guid "
      "NOT IN (SELECT guid FROM qm_uploaded) AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL) ORDER BY "
      "cmj.message_id DESC");
  if (!per_chat) return error::fail(per_chat.error().app("uploadable_max_rowids: messages prepare"));

  std::map<std::int64_t, std::int64_t> newest_text;
  std::vector<std::pair<std::int64_t, std::int64_t>> pending;  // (chat, message), newest first per chat
  std::int64_t dropped = 0;
  for (const std::int64_t chat : chat_ids) {
    // The previous chat may have stopped halfway at its first text message, and SQLite refuses to
    // bind a statement that is still being stepped.
    per_chat->reset();
    if (auto b = per_chat->bind(1, chat); !b) return error::fail(b.error().app("uploadable_max_rowids: messages bind"));
    for (;;) {
      auto more = per_chat->step();
      if (!more) {
        // A failed step ends only this chat's read; whatever it has already set aside still
        // counts, and the next chat starts afresh after the reset.
        ++dropped;
        break;
      }
      if (!*more) break;
      auto row = per_chat->row()
                     .columns<std::int64_t, std::optional<std::string>, std::optional<std::vector<std::uint8_t>>,
                              std::optional<std::string>, std::int64_t>();
      if (!row) {
        ++dropped;
        continue;
      }
      const auto& [rowid, text, body, subject, has_attachments] = *row;
      if (uploadable_has_text_content(text, body, subject)) {
        newest_text[chat] = rowid;
        // Older messages cannot win any more, so everything set aside for this chat is newer than
        // its text message.
        break;
      }
      if (has_attachments != 0) pending.emplace_back(chat, rowid);
    }
  }
  // Ends the last chat's read, which may still be open after an early stop.
  per_chat->reset();
  if (dropped > 0) {
    log::warn("row_drop", "rows dropped due to row-level mapping errors",
              {{"context", "uploadable_max_rowids: messages"}, {"dropped", dropped}});
  }

  std::set<std::int64_t> uploadable;
  std::vector<std::pair<std::int64_t, std::string>> work;  // (message, manifest relative path)
  // With 1,200 messages set aside, the chunks hold 500, 500 and 200 ids. The statement is built
  // anew for each, as its number of placeholders follows n.
  for (std::size_t start = 0; start < pending.size(); start += kUploadableIdChunk) {
    const std::size_t n = std::min(kUploadableIdChunk, pending.size() - start);
    std::string sql =
        "SELECT maj.message_id, a.filename, a.transfer_name, a.mime_type FROM message_attachment_join maj INNER JOIN "
        "attachment a ON a.ROWID = maj.attachment_id WHERE maj.message_id IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto st = conn.prepare(sql);
    if (!st) return error::fail(st.error().app("uploadable_max_rowids: attachments prepare"));
    for (std::size_t i = 0; i < n; ++i) {
      // SQLite numbers parameters from 1, the loop from 0. A message that belongs to two chats may
      // be bound twice, which the set of results absorbs.
      if (auto b = st->bind(static_cast<int>(i + 1), pending[start + i].second); !b) {
        return error::fail(b.error().app("uploadable_max_rowids: attachments bind"));
      }
    }
    const auto rows = db::query_lenient(
        *st,
        [](const db::Row& r) -> db::SqlResult<UploadableAttachmentRow> {
          auto c = r.columns<std::int64_t, std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>>();
          if (!c) return std::unexpected(c.error());
          auto& [id, filename, transfer, mime] = *c;
          return UploadableAttachmentRow{id, std::move(filename), std::move(transfer), std::move(mime)};
        },
        "uploadable_max_rowids: attachments");
    for (const auto& a : rows) {
      // The transfer name is preferred unless it is missing or empty; then the file name serves,
      // and with neither the check gets an empty name. The view points into the row, which
      // outlives it.
      const std::string_view name = a.transfer_name && !a.transfer_name->empty() ? std::string_view(*a.transfer_name)
                                    : a.filename                                 ? std::string_view(*a.filename)
                                                                                 : std::string_view();
      if (!imessage::transformer::is_allowed_media(a.mime_type, name)) continue;
      if (mac) {
        uploadable.insert(a.message_id);
      } else if (a.filename) {
        work.emplace_back(a.message_id, backup::manifest::attachment_relative_path(*a.filename));
      }
    }
  }

  // The manifest is opened only when there are paths to check, so chats decided by text alone do
  // not depend on it.
  if (!work.empty()) {
    std::vector<std::string> paths;
    paths.reserve(work.size());
    for (const auto& w : work) paths.push_back(w.second);
    const std::filesystem::path folder(source);
    auto ids = backup::manifest::lookup_attachment_file_ids(folder / "Manifest.db", paths);
    if (!ids) return error::fail(std::move(ids.error()));
    backup::BackupFileLooks blobs(folder);
    for (const auto& [message, path] : work) {
      // One attachment that is there is enough, so the remaining ones of the message need no disk
      // look.
      if (uploadable.contains(message)) continue;
      auto it = ids->find(path);
      if (it == ids->end() || !backup::manifest::is_valid_file_id(it->second)) continue;
      if (blobs.stat_file(backup::manifest::blob_relative_path(it->second))) uploadable.insert(message);
    }
  }

  std::map<std::int64_t, std::int64_t> result;
  for (const auto& [chat, message] : pending) {
    // Messages were set aside newest first within each chat, so the first confirmed one is the
    // newest.
    if (!result.contains(chat) && uploadable.contains(message)) result.emplace(chat, message);
  }
  // emplace leaves an existing entry alone. If a chat has text row 40 and set-aside rows 45 and
  // 42, and only 42 is confirmed, the result is 42; if neither is, it is 40.
  for (const auto& [chat, message] : newest_text) result.emplace(chat, message);  // keeps a newer pending entry
  return result;
}

}  // namespace qm::browse
