#include "imessage/sync_service.h"

#include <algorithm>

#include "log/log.h"
#include "platform/huge_pages.h"

namespace qm::imessage {

AttachmentUploadItem item_from_failed_row(const FailedAttachmentRow& row) {
  return AttachmentUploadItem{row.attachment_id, row.message_id, row.chat_id,  row.file_path, row.filename,
                              row.mime_type,     row.latitude,   row.longitude, 0};
}

error::Result<SyncService> SyncService::create(std::shared_ptr<runtime::EventSink> app,
                                               std::shared_ptr<UploadService> upload, std::string cache_db_path,
                                               std::string backup_path) {
  auto store = FailedStore::open(std::move(cache_db_path));
  if (!store) return error::fail(std::move(store.error()));
  return SyncService(std::move(app), std::move(upload), std::move(*store), std::move(backup_path));
}

void GuidMap::insert_or_assign(const GuidInfo& info) {
  auto source = static_cast<std::uint32_t>(std::find(sources_.begin(), sources_.end(), info.source) - sources_.begin());
  if (source == sources_.size()) sources_.push_back(info.source);
  if (!rows_.empty() && rows_.back().message_id >= info.message_id) in_order_ = false;
  rows_.push_back(Row{info.message_id, info.attachments_total, info.attachments_found, guids_.size(),
                      static_cast<std::uint32_t>(info.message_guid.size()), source});
  guids_ += info.message_guid;
}

void GuidMap::reserve(std::size_t rows, std::size_t guid_bytes) {
  rows_.reserve(rows);
  guids_.reserve(guid_bytes);
}

void GuidMap::settle() {
  if (in_order_) return;
  // Of rows with one id the one added last counts.
  std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.message_id < b.message_id; });
  auto last = std::unique(rows_.rbegin(), rows_.rend(),
                          [](const Row& a, const Row& b) { return a.message_id == b.message_id; });
  rows_.erase(rows_.begin(), last.base());
  in_order_ = true;
}

std::optional<std::size_t> GuidMap::position(std::int64_t message_id) const {
  if (in_order_) {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), message_id,
                                     [](const Row& r, std::int64_t id) { return r.message_id < id; });
    if (it != rows_.end() && it->message_id == message_id) return static_cast<std::size_t>(it - rows_.begin());
    return std::nullopt;
  }
  const auto it = std::find_if(rows_.rbegin(), rows_.rend(), [&](const Row& r) { return r.message_id == message_id; });
  if (it == rows_.rend()) return std::nullopt;
  return static_cast<std::size_t>(rows_.rend() - it) - 1;
}

std::optional<GuidInfo> GuidMap::find(std::int64_t message_id) const {
  const auto at = position(message_id);
  if (!at) return std::nullopt;
  const Row& row = rows_[*at];
  return GuidInfo{std::string(guid_at(*at)), sources_[row.source], row.message_id, row.attachments_total,
                  row.attachments_found};
}

SyncService& SyncService::with_guid_ledger(GuidLedger ledger, GuidMap guids) {
  ledger_.emplace(std::move(ledger));
  guids_ = std::move(guids);
  guids_.settle();
  return *this;
}

void SyncService::record_in_ledger(std::span<const UploadConversation> conversations, const AttachmentIdSet* accounted,
                                   LedgerRows which) const {
  if (!ledger_) return;
  // The rows with files are a few of a whole run's messages: only their ids are looked for among
  // the first occurrences, not every message id of the run.
  std::optional<std::unordered_set<std::int64_t>> wanted;
  if (which == LedgerRows::with_files) {
    wanted.emplace();
    for (const auto& c : conversations) {
      for (const auto& m : c.messages) {
        if (!m.attachments.empty()) wanted->insert(m.message_id);
      }
    }
  }
  // The rows go in GUID order, all of them, not batch by batch: into a ledger that holds none of
  // them yet the upserts then append to its tree instead of splitting pages all over it. A pick is
  // the map's place of the row and its resolved count, so sorting a commit's worth costs a few MB.
  struct Pick {
    std::uint32_t at = 0;
    std::uint32_t resolved = 0;
  };
  std::vector<Pick> picks;
  {
    std::unordered_set<std::int64_t> seen;
    for (const auto& c : conversations) {
      for (const auto& m : c.messages) {
        if (wanted && !wanted->contains(m.message_id)) continue;
        if (!seen.insert(m.message_id).second) continue;
        if (which != LedgerRows::all && m.attachments.empty() != (which == LedgerRows::without_files)) continue;
        const auto at = guids_.position(m.message_id);
        if (!at) continue;
        std::uint32_t resolved = 0;
        if (accounted != nullptr) {
          for (const auto& r : m.attachments) resolved += accounted->contains(r.attachment_id) ? 1 : 0;
        }
        picks.push_back(Pick{static_cast<std::uint32_t>(*at), resolved});
      }
    }
  }
  // Stable: of two messages with one GUID the first keeps its source and message id, as before.
  std::stable_sort(picks.begin(), picks.end(),
                   [&](const Pick& a, const Pick& b) { return guids_.guid_at(a.at) < guids_.guid_at(b.at); });
  std::vector<GuidLedgerRow> rows;
  rows.reserve(std::min(kLedgerBatchRows, picks.size()));
  std::size_t given = 0;
  const auto next_rows = [&]() -> std::span<const GuidLedgerRow> {
    rows.clear();
    for (; given < picks.size() && rows.size() < kLedgerBatchRows; ++given) {
      const Pick& p = picks[given];
      rows.push_back(GuidLedgerRow{std::string(guids_.guid_at(p.at)), guids_.source_at(p.at),
                                   guids_.message_id_at(p.at), guids_.attachments_total_at(p.at), p.resolved});
    }
    return rows;
  };
  if (auto r = ledger_->record_guid_ledger(next_rows); !r) {
    log::warn("im_ledger", "GUID ledger record failed (duplicate risk only)",
              {{"error", r.error().display()}, {"rows", picks.size()}});
  }
  // A commit of many rows fills its connection's page cache, freed with the connection into this
  // thread's arena: given back, the next chunk's body does not come on top of it.
  platform::return_freed_heap();
}

void ConfirmedLedgerRows::add(std::span<const UploadConversation> chunk) {
  if (!pending_.empty() && chunk.data() != pending_.data() + pending_.size()) flush();
  pending_ = pending_.empty() ? chunk : std::span(pending_.data(), pending_.size() + chunk.size());
  for (const auto& c : chunk) messages_ += c.messages.size();
  if (messages_ >= kLedgerRowsPerCommit) flush();
}

void ConfirmedLedgerRows::flush() {
  if (pending_.empty()) return;
  service_.record_in_ledger(pending_, nullptr, SyncService::LedgerRows::without_files);
  pending_ = {};
  messages_ = 0;
}

void record_uploaded_guids(const SyncService& service, std::span<const UploadConversation> conversations,
                           const AttachmentIdSet& confirmed) {
  const bool refers_to_files = std::any_of(conversations.begin(), conversations.end(), [](const auto& c) {
    return std::any_of(c.messages.begin(), c.messages.end(), [](const auto& m) { return !m.attachments.empty(); });
  });
  // Without a file to count every row went in with its chunk.
  if (!refers_to_files) return;
  AttachmentIdSet accounted = confirmed;
  if (auto queued = service.failed_store().load_retryable()) {
    for (const auto& row : *queued) accounted.insert(row.attachment_id);
  } else {
    log::warn("im_ledger", "retry queue read failed; ledger counts only uploaded files",
              {{"error", queued.error().display()}});
  }
  service.record_in_ledger(conversations, &accounted, SyncService::LedgerRows::with_files);
}

std::vector<AttachmentUploadItem> build_attachment_items(std::span<const UploadConversation> conversations,
                                                         std::span<const AttachmentDto> dtos) {
  std::unordered_map<std::int64_t, const AttachmentDto*> by_id;
  by_id.reserve(dtos.size());
  for (const auto& d : dtos) by_id[d.rowid] = &d;

  std::vector<AttachmentUploadItem> items;
  std::size_t refs = 0;
  std::size_t no_dto = 0;
  std::size_t no_path = 0;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      for (const auto& r : m.attachments) {
        ++refs;
        const auto it = by_id.find(r.attachment_id);
        if (it == by_id.end()) {
          ++no_dto;
          log::warn("im_diag",
                    "build_attachment_items: AttachmentDto missing for attachment_id in JSON payload — server will "
                    "have a NULL-s3_url row for this id",
                    {{"attachment_id", r.attachment_id}, {"message_id", m.message_id}, {"chat_id", c.chat_id}});
          continue;
        }
        const AttachmentDto& dto = *it->second;
        if (!dto.resolved_path) {
          ++no_path;
          log::warn("im_diag",
                    "build_attachment_items: resolved_path is None for an attachment the transformer included — "
                    "server will have a NULL-s3_url row for this id (transformer filter drift)",
                    {{"attachment_id", r.attachment_id},
                     {"message_id", m.message_id},
                     {"chat_id", c.chat_id},
                     {"filename", dto.filename}});
          continue;
        }
        items.push_back(AttachmentUploadItem{dto.rowid, m.message_id, c.chat_id, *dto.resolved_path, dto.filename,
                                             dto.mime_type, dto.latitude, dto.longitude, dto.total_bytes});
      }
    }
  }
  log::info("im_diag", "build_attachment_items: ready for /media_upload",
            {{"attachment_refs_in_json", refs},
             {"attachment_items_to_upload", items.size()},
             {"dropped_no_dto", no_dto},
             {"dropped_no_path", no_path}});
  return items;
}

bool backfill_before(const transfer::MessageRef& a, const transfer::MessageRef& b,
                     std::span<const UploadConversation> conversations) {
  return conversations[a.conversation].messages[a.message].message_id <
         conversations[b.conversation].messages[b.message].message_id;
}

std::vector<transfer::MessageRef> backfill_order(std::span<const UploadConversation> conversations,
                                                 std::int64_t limit) {
  return transfer::oldest_first_by(conversations, limit, [](const UploadMessage& m) { return m.message_id; });
}

std::vector<UploadConversation> regroup_backfill_batch(std::span<const UploadConversation> conversations,
                                                       std::span<const transfer::MessageRef> batch) {
  return transfer::regroup_batch_by(conversations, batch, [](const UploadMessage& m) { return m.message_id; });
}

}  // namespace qm::imessage
