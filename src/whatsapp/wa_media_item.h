#pragma once
// One WhatsApp media item of a run: a row of the chat store's media table, plus where the run found
// and staged its file. The chat store reader fills the first six fields; media resolution sets
// `blob_path`, staging sets `staged_path`, and media preparation may point `staged_path` at a
// converted copy (updating `file_size` with it).

#include <cstdint>
#include <optional>
#include <string>

namespace qm::whatsapp {

struct WaMediaItem {
  std::int64_t z_pk = 0;
  std::int64_t message = 0;                 // Z_PK of the owning message
  std::optional<std::string> local_path;    // the media path as WhatsApp recorded it
  std::int64_t file_size = 0;               // bytes; NULL reads as 0
  std::int64_t movie_duration = 0;          // NULL reads as 0
  std::optional<std::string> title;         // present only when not blank; not trimmed
  std::optional<std::string> blob_path;     // the backup blob, when it exists and is not empty
  std::optional<std::string> staged_path;   // the run's copy (or its converted copy)

  bool operator==(const WaMediaItem&) const = default;
};

}  // namespace qm::whatsapp
