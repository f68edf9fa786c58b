#include "sync/ledger_steps.h"

#include <algorithm>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "auth/account_services.h"
#include "db/cache_db.h"
#include "imessage/transformer.h"
#include "log/log.h"

namespace qm::sync {

namespace {

constexpr std::string_view kLedgerTarget = "im_ledger";

bool is_available(const imessage::AttachmentDto& a) {
  return a.source_path.has_value() && imessage::transformer::is_allowed_media(a.mime_type, a.filename);
}

}  // namespace

error::Result<imessage::GuidLedger> open_guid_ledger(const auth::AccountServices& state) {
  std::optional<std::string> user_id;
  if (state.session) {
    user_id = state.session->read([](const std::optional<auth::TokenSession>& s) -> std::optional<std::string> {
      return s ? s->user_id : std::nullopt;
    });
  }
  if (!user_id)
    return error::fail(error::AppError::auth(error::codes::auth_unspecified, "GUID ledger: no user_id in session"));
  auto path = db::cache_db_path();
  if (!path) return error::fail(std::move(path.error()));
  return imessage::GuidLedger::open(std::move(*path), std::move(*user_id));
}

void clear_stale_guid_ledger(const imessage::GuidLedger& ledger, bool server_has_checkpoints) {
  if (server_has_checkpoints) return;
  const auto cleared = ledger.clear_guid_ledger();
  if (!cleared) {
    log::warn(kLedgerTarget, "stale GUID ledger clear failed", {{"error", cleared.error().display()}});
    return;
  }
  if (*cleared > 0) {
    log::warn(kLedgerTarget, "server has no iMessage sync state — stale GUID ledger cleared", {{"rows", *cleared}});
  }
}

error::Result<LedgerApplyOutcome> apply_guid_ledger(imessage::SmsParseResult& parsed,
                                                    const imessage::GuidLedger& ledger, std::string_view source,
                                                    const std::optional<std::unordered_set<std::string>>& chat_filter) {
  std::unordered_map<std::int64_t, const std::string*> chat_names;
  for (const auto& chat : parsed.chats) chat_names[chat.rowid] = &chat.chat_identifier;

  std::vector<std::string> guids;
  for (const auto& m : parsed.messages) {
    if (!m.guid) continue;
    bool look_up = !m.chat_id || chat_names.empty() || !chat_filter;
    if (!look_up) {
      const auto it = chat_names.find(*m.chat_id);
      look_up = it == chat_names.end() || chat_filter->contains(*it->second);
    }
    if (look_up) guids.push_back(*m.guid);
  }
  auto matches = ledger.lookup_guid_ledger(guids);
  if (!matches) return error::fail(std::move(matches.error()));

  std::unordered_set<std::int64_t> available;
  for (const auto& a : parsed.attachments) {
    if (is_available(a)) available.insert(a.rowid);
  }

  LedgerApplyOutcome outcome;
  std::uint64_t skipped = 0;
  std::erase_if(parsed.messages, [&](imessage::SmsMessage& m) {
    if (!m.guid) return false;
    const auto it = matches->find(*m.guid);
    if (it == matches->end()) return false;
    const imessage::GuidLedgerEntry& row = it->second;
    if (row.source == kMacLedgerSource && m.chat_id) outcome.mac_chat_ids.insert(*m.chat_id);
    const auto n = static_cast<std::int64_t>(
        std::count_if(m.attachment_ids.begin(), m.attachment_ids.end(), [&](std::int64_t id) { return available.contains(id); }));
    if (n <= row.attachments_resolved || (row.message_id != m.rowid && row.attachments_resolved != 0)) {
      ++skipped;
      return true;
    }
    m.rowid = row.message_id;
    outcome.refill_ids.insert(row.message_id);
    return false;
  });
  prune_unreferenced_attachments(parsed);
  log::info(kLedgerTarget, "GUID ledger applied",
            {{"source", source}, {"skipped", skipped}, {"refill", outcome.refill_ids.size()}});
  return outcome;
}

void prune_unreferenced_attachments(imessage::SmsParseResult& parsed) {
  std::unordered_set<std::int64_t> referenced;
  for (const auto& m : parsed.messages) referenced.insert(m.attachment_ids.begin(), m.attachment_ids.end());
  std::erase_if(parsed.attachments, [&](const imessage::AttachmentDto& a) { return !referenced.contains(a.rowid); });
}

namespace {

// `Message` const copies the GUIDs, non-const moves them out. The rows' room is taken once, so they
// never sit in memory twice while it grows.
template <class Message>
imessage::GuidMap ledger_rows_of(std::span<const imessage::AttachmentDto> attachments, std::span<Message> messages,
                                 std::string_view source) {
  std::unordered_set<std::int64_t> staged;
  for (const auto& a : attachments) {
    if (a.resolved_path) staged.insert(a.rowid);
  }
  std::size_t count = 0;
  std::size_t guid_bytes = 0;
  for (const auto& m : messages) {
    if (!m.guid) continue;
    ++count;
    guid_bytes += m.guid->size();
  }
  imessage::GuidMap rows;
  rows.reserve(count, guid_bytes);
  imessage::GuidInfo info;
  info.source = std::string(source);
  for (auto& m : messages) {
    if (!m.guid) continue;
    info.message_id = m.rowid;
    if constexpr (std::is_const_v<Message>) {
      info.message_guid = *m.guid;
    } else {
      info.message_guid = std::move(*m.guid);
      m.guid.reset();
    }
    info.attachments_total = static_cast<std::int64_t>(m.attachment_ids.size());
    info.attachments_found = static_cast<std::int64_t>(
        std::count_if(m.attachment_ids.begin(), m.attachment_ids.end(), [&](std::int64_t id) { return staged.contains(id); }));
    rows.insert_or_assign(info);
  }
  rows.settle();
  return rows;
}

}  // namespace

imessage::GuidMap take_ledger_rows(imessage::SmsParseResult& parsed, std::string_view source) {
  return ledger_rows_of(std::span<const imessage::AttachmentDto>(parsed.attachments),
                        std::span<imessage::SmsMessage>(parsed.messages), source);
}

imessage::GuidMap build_ledger_rows(const imessage::SmsParseResult& parsed, std::string_view source) {
  return ledger_rows_of(std::span<const imessage::AttachmentDto>(parsed.attachments),
                        std::span<const imessage::SmsMessage>(parsed.messages), source);
}

std::unordered_map<std::string, std::int64_t> count_backup_media_by_guid(const imessage::SmsParseResult& parsed,
                                                                         const std::unordered_set<std::string>* only) {
  std::unordered_set<std::int64_t> allowed;
  for (const auto& a : parsed.attachments) {
    if (imessage::transformer::is_allowed_media(a.mime_type, a.filename)) allowed.insert(a.rowid);
  }
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& m : parsed.messages) {
    if (!m.guid || (only != nullptr && !only->contains(*m.guid))) continue;
    counts[*m.guid] = static_cast<std::int64_t>(
        std::count_if(m.attachment_ids.begin(), m.attachment_ids.end(), [&](std::int64_t id) { return allowed.contains(id); }));
  }
  return counts;
}

std::optional<imessage::ReadMark> stored_read_mark(const imessage::GuidLedger& ledger, std::string_view source,
                                                   const std::string& backup, std::int64_t from_seconds,
                                                   std::string_view target) {
  auto mark = ledger.read_mark(source, backup);
  if (!mark) {
    log::warn(target, "read mark unavailable — reading the whole window",
              {{"source", source}, {"error", mark.error().display()}});
    return std::nullopt;
  }
  if (!*mark || (*mark)->from_seconds > from_seconds) return std::nullopt;
  return std::move(**mark);
}

void keep_read_mark(const imessage::GuidLedger* ledger, std::string_view source, const std::string& backup,
                    const std::optional<imessage::ReadMark>& mark, std::uint64_t queued, std::string_view target) {
  if (ledger == nullptr || !mark || queued != 0) return;
  if (auto written = ledger->write_read_mark(source, backup, *mark); !written) {
    log::warn(target, "read mark write failed (the next run reads the whole window)",
              {{"source", source}, {"error", written.error().display()}});
  }
}

std::uint64_t apply_backup_gaps(const imessage::GuidLedger* ledger,
                                const std::unordered_map<std::string, std::int64_t>& backup_counts) {
  // Only unseen Mac rows are counted, and with none there is nothing to mark.
  if (ledger == nullptr || backup_counts.empty()) return 0;
  const auto incomplete = ledger->guid_ledger_incomplete();
  if (!incomplete) {
    log::warn(kLedgerTarget, "backup gaps: ledger read failed", {{"error", incomplete.error().display()}});
    return 0;
  }
  std::vector<std::string> selected;
  std::uint64_t photos = 0;
  for (const auto& [guid, count] : backup_counts) {
    const auto it = incomplete->find(guid);
    if (it == incomplete->end() || it->second.backup_seen) continue;
    selected.push_back(guid);
    if (count > it->second.attachments_resolved) {
      photos += static_cast<std::uint64_t>(count - it->second.attachments_resolved);
    }
  }
  if (selected.empty()) return 0;
  if (const auto marked = ledger->mark_backup_seen(selected); !marked) {
    log::warn(kLedgerTarget, "backup gaps: marking failed", {{"error", marked.error().display()}});
    return 0;
  }
  log::info(kLedgerTarget, "backup couldn't supply Mac-missing photos",
            {{"messages", selected.size()}, {"photos", photos}});
  return photos;
}

}  // namespace qm::sync
