#pragma once
// What the whole-sync benchmarks share: gen_backup's whole backup of a given size, and the reference
// side's inputs — sqlite3 statements that dump the stores' message rows as the store bodies' JSON,
// and the files a forward run uploads with the text fields of their multipart batches.
//
// Input split: 80 % of the messages as iMessage and SMS in 200 chats and 20 % as WhatsApp in 50
// chats, 80 % of the attachments iMessage and 20 % WhatsApp media; no photos, no Mac messages.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::test {

class FakeService;

inline constexpr std::uint64_t kWaBenchBatchBytes = 26'214'400;  // the WhatsApp run's media batch
inline constexpr std::size_t kWaBenchBatchItems = 200;

// Runs `bin`/gen_backup into `out` (the backup then lies in `out`/backup); false when it failed.
bool generate_sync_backup(const std::filesystem::path& bin, const std::filesystem::path& out, std::int64_t messages,
                          std::int64_t attachments, std::uint64_t seed);

// Puts the stand-in's two media uploads in sink mode (nothing hashed or kept); false when refused.
bool use_media_sinks(FakeService& service);

// The request arguments of a forward `sync_all_sources` of iMessage and WhatsApp from `backup`.
nlohmann::ordered_json forward_sync_args(const std::filesystem::path& backup);

// Empty when `answer` says both sources succeeded, else the answer in words.
std::string forward_sync_failure(const nlohmann::ordered_json& answer);

// The statement whose one result is the JSON of the chats whose row id modulo `shares` is `share`
// (all of them for one share): sms.db as the iMessage store body, ChatStorage.sqlite as WhatsApp's.
std::string imessage_dump_sql(int shares = 1, int share = 0);
std::string whatsapp_dump_sql(int shares = 1, int share = 0);

// One multipart part: text, or a file's path.
struct FormPart {
  std::string name;
  std::string value;
  bool file = false;
};

// One uploaded file: its path in the backup, size, and the text parts sent after it.
struct RefFile {
  std::vector<FormPart> text_parts;
  std::string path;
  std::uint64_t size = 0;
};

struct RefFiles {
  std::filesystem::path sms_db;
  std::filesystem::path wa_db;
  std::vector<RefFile> imessage;  // in batches of kAttachmentBatchItems / kAttachmentBatchBytes
  std::vector<RefFile> whatsapp;  // in batches of kWaBenchBatchItems / kWaBenchBatchBytes
};

// The stores and the files of `backup` a forward run uploads; nothing when a store cannot be read.
std::optional<RefFiles> reference_files(const std::filesystem::path& backup);

// `files` cut into batches as the runs cut them: at most `max_items` files and `max_bytes` bytes (a
// larger file alone), in order; each batch as [begin, end).
std::vector<std::pair<std::size_t, std::size_t>> reference_batches(const std::vector<RefFile>& files,
                                                                   std::size_t max_items, std::uint64_t max_bytes);

}  // namespace qm::test
