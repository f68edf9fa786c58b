#include "imessage/sync_service.h"

#include <algorithm>
#include <stdexcept>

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

namespace {

constexpr std::size_t kUuidTextSize = 36;
constexpr std::size_t kUuidBytes = 16;

constexpr bool sync_service_uuid_dash(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int sync_service_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void GuidMap::insert_or_assign(const GuidInfo& info) {
  auto source = static_cast<std::size_t>(std::find(sources_.begin(), sources_.end(), info.source) - sources_.begin());
  if (source == sources_.size()) sources_.push_back(info.source);
  if (source >= (std::size_t{1} << kSourceBits)) throw std::length_error("GuidMap: too many sources");
  if (!rows_.empty() && rows_.back().message_id >= info.message_id) in_order_ = false;

  const std::string_view guid = info.message_guid;
  GuidForm form = GuidForm::text;
  if (guid.size() == kUuidTextSize) {
    bool upper = false;
    bool lower = false;
    bool uuid = true;
    for (std::size_t i = 0; i < guid.size() && uuid; ++i) {
      const char c = guid[i];
      if (sync_service_uuid_dash(i)) {
        uuid = c == '-';
      } else {
        uuid = sync_service_hex_value(c) >= 0;
        upper = upper || (c >= 'A' && c <= 'F');
        lower = lower || (c >= 'a' && c <= 'f');
      }
    }
    if (uuid && !(upper && lower)) form = lower ? GuidForm::lower_uuid : GuidForm::upper_uuid;
  }
  const std::uint64_t at = guids_.size();
  if (form == GuidForm::text) {
    std::size_t n = guid.size();
    do {
      guids_ += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
      n >>= 7;
    } while (n != 0);
    guids_ += guid;
  } else {
    char bytes[kUuidBytes];
    std::size_t k = 0;
    for (std::size_t i = 0; i < guid.size(); i += sync_service_uuid_dash(i) ? 1 : 2) {
      if (sync_service_uuid_dash(i)) continue;
      bytes[k++] = static_cast<char>(sync_service_hex_value(guid[i]) << 4 | sync_service_hex_value(guid[i + 1]));
    }
    guids_.append(bytes, kUuidBytes);
  }
  rows_.push_back(Row{info.message_id, info.attachments_total, info.attachments_found,
                      at << kPackedShift | std::uint64_t{source} << kFormBits | static_cast<std::uint64_t>(form)});
}

std::string GuidMap::guid_at(const Row& row) const {
  const auto form = static_cast<GuidForm>(row.packed & ((1u << kFormBits) - 1));
  std::size_t at = row.packed >> kPackedShift;
  if (form == GuidForm::text) {
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(guids_[at++]);
      n |= std::size_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return guids_.substr(at, n);
  }
  const char* digits = form == GuidForm::upper_uuid ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(kUuidTextSize);
  for (std::size_t k = 0; k < kUuidBytes; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) text += '-';
    const auto b = static_cast<unsigned char>(guids_[at + k]);
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return text;
}

void GuidMap::reserve(std::size_t rows, std::size_t guid_bytes) {
  // A GUID kept as text takes its length's bytes too; room never used costs no memory.
  constexpr std::size_t kLengthBytes = (sizeof(std::size_t) * 8 + 6) / 7;
  rows_.reserve(rows);
  guids_.reserve(guid_bytes + rows * kLengthBytes);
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

std::optional<GuidInfo> GuidMap::find(std::int64_t message_id) const {
  const Row* row = nullptr;
  if (in_order_) {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), message_id,
                                     [](const Row& r, std::int64_t id) { return r.message_id < id; });
    if (it != rows_.end() && it->message_id == message_id) row = &*it;
  } else {
    const auto it =
        std::find_if(rows_.rbegin(), rows_.rend(), [&](const Row& r) { return r.message_id == message_id; });
    if (it != rows_.rend()) row = &*it;
  }
  if (row == nullptr) return std::nullopt;
  return GuidInfo{guid_at(*row), sources_[(row->packed >> kFormBits) & ((1u << kSourceBits) - 1)], row->message_id,
                  row->attachments_total, row->attachments_found};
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
  std::unordered_set<std::int64_t> seen;
  std::vector<GuidLedgerRow> rows;
  rows.reserve(std::min(kLedgerBatchRows, guids_.size()));
  std::size_t conversation = 0;
  std::size_t message = 0;
  std::size_t given = 0;
  const auto next_rows = [&]() -> std::span<const GuidLedgerRow> {
    rows.clear();
    for (; conversation < conversations.size(); ++conversation, message = 0) {
      const auto& messages = conversations[conversation].messages;
      for (; message < messages.size() && rows.size() < kLedgerBatchRows; ++message) {
        const auto& m = messages[message];
        if (wanted && !wanted->contains(m.message_id)) continue;
        if (!seen.insert(m.message_id).second) continue;
        if (which != LedgerRows::all && m.attachments.empty() != (which == LedgerRows::without_files)) continue;
        const auto info = guids_.find(m.message_id);
        if (!info) continue;
        std::int64_t resolved = 0;
        if (accounted != nullptr) {
          for (const auto& r : m.attachments) resolved += accounted->contains(r.attachment_id) ? 1 : 0;
        }
        rows.push_back(GuidLedgerRow{std::move(info->message_guid), std::move(info->source), m.message_id,
                                     info->attachments_total, resolved});
      }
      if (rows.size() == kLedgerBatchRows) break;
    }
    given += rows.size();
    return rows;
  };
  if (auto r = ledger_->record_guid_ledger(next_rows); !r) {
    while (!next_rows().empty()) {
    }
    log::warn("im_ledger", "GUID ledger record failed (duplicate risk only)",
              {{"error", r.error().display()}, {"rows", given}});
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
