#pragma once
// Builders for the upload tests: conversations with given message ids and attachment references,
// and sparse files of an exact size (no data written, so tens of MiB cost nothing).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "imessage/transformer.h"

namespace qm::test {

// A conversation `chat_id` holding one short message per id, in the order given, with timestamps
// rising with the id.
imessage::UploadConversation conversation_with_ids(std::string chat_id, const std::vector<std::int64_t>& ids);
// The same for the ids first..last inclusive.
imessage::UploadConversation conversation_with_range(std::string chat_id, std::int64_t first, std::int64_t last);
// Adds an image reference `attachment_id` to the message `message_id` (which must exist).
void attach(imessage::UploadConversation& conversation, std::int64_t message_id, std::int64_t attachment_id);

// Creates (or truncates) `path` as a sparse file of exactly `size` bytes; fails the current test on error.
void make_sparse_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace qm::test
