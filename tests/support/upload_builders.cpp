/*
 * Builds in-memory upload conversations and files of a chosen size for tests.
 * `conversation_with_range` expands its bounds into a list and hands it to
 * `conversation_with_ids`; `attach` then edits such a conversation in place. Problems surface as
 * non-fatal gtest failures, so the calling test keeps running.
 */
#include "support/upload_builders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qm::test {

imessage::UploadConversation conversation_with_ids(std::string chat_id, const std::vector<std::int64_t>& ids) {
  imessage::UploadConversation conv;
  conv.chat_id = std::move(chat_id);
  // Reads the member, because the parameter has already been moved from.
  conv.name = conv.chat_id;
  conv.chat_type = "individual";
  for (const std::int64_t id : ids) {
    imessage::UploadMessage m;
    m.message_id = id;
    m.sender = "Me";
    m.is_from_me = true;
    m.timestamp = fmt::format("2024-01-01T00:00:00+00:00");
    m.content = fmt::format("m{}", id);
    conv.messages.push_back(std::move(m));
  }
  return conv;
}

imessage::UploadConversation conversation_with_range(std::string chat_id, std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> ids;
  // Both ends are included: 3 and 5 give 3, 4, 5. A `first` above `last` gives a conversation
  // without messages.
  for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
  return conversation_with_ids(std::move(chat_id), ids);
}

void attach(imessage::UploadConversation& conversation, std::int64_t message_id, std::int64_t attachment_id) {
  for (auto& m : conversation.messages) {
    if (m.message_id != message_id) continue;
    m.attachments.push_back(imessage::UploadAttachmentRef{attachment_id, "image", std::nullopt, std::nullopt});
    // Stops at the first match, so with duplicate ids the later messages get no attachment.
    return;
  }
  ADD_FAILURE() << "no message " << message_id << " in " << conversation.chat_id;
}

void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return;
  }
  // O_TRUNC has already dropped old contents, so growing the file from zero leaves it one hole
  // that reads as zero bytes.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) ADD_FAILURE() << path << ": " << std::strerror(errno);
  ::close(fd);
}

}  // namespace qm::test
