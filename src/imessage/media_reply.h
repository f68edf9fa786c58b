#pragma once
// The service's reply to an iMessage attachment batch (POST "/imessages/media_upload/windows") and the
// rule that turns one reply into one outcome per sent item. The reply is read under the strict rules
// of transfer/record_reader.h; classification uses only `results` and `errors`.
//
// Plain values and pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transfer/record_reader.h"

namespace qm::imessage {

inline constexpr std::string_view kFileMissingError = "file missing on disk (temp dir cleared)";

struct MediaUploadResultItem {
  bool success = false;                 // "success", default false
  std::int64_t attachment_id = 0;       // "attachment_id", required
  std::optional<std::string> s3_url;    // "s3_url"
  std::optional<std::string> error;     // "error"
  transfer::JsonExtra extra = transfer::JsonExtra::object();
};

struct MediaUploadErrorItem {
  std::int64_t attachment_id = 0;    // "attachment_id", required
  std::optional<std::string> error;  // "error"
  transfer::JsonExtra extra = transfer::JsonExtra::object();
};

struct MediaUploadResponse {
  bool success = false;                        // "success", default false
  std::optional<std::string> message;          // "message"
  std::vector<MediaUploadResultItem> results;  // "results", null refused
  std::vector<MediaUploadErrorItem> errors;    // "errors", null refused
  transfer::JsonExtra extra = transfer::JsonExtra::object();
};

// The reply, or the reader's error text (a missing or duplicate field, a wrong type, trailing text).
error::Result<MediaUploadResponse> read_media_upload_response(std::string_view body);

// One entry per id, in order, with the error "file missing on disk (temp dir cleared)".
std::vector<MediaUploadErrorItem> missing_file_entries(std::span<const std::int64_t> attachment_ids);

struct MediaUploadDigest {
  std::unordered_map<std::int64_t, std::string> uploaded;  // id -> s3_url
  std::unordered_map<std::int64_t, std::string> failures;  // id -> reason
};

// Results first (a later result for an id replaces the earlier value in its map), then the `errors`
// entries whose id is in neither map.
MediaUploadDigest digest_media_upload_response(const MediaUploadResponse& reply);

struct AttachmentOutcome {
  enum class Kind { Uploaded, FileMissing, Rejected };
  Kind kind = Kind::Rejected;
  std::string reason;  // Rejected only

  static AttachmentOutcome Uploaded() { return {Kind::Uploaded, {}}; }
  static AttachmentOutcome FileMissing() { return {Kind::FileMissing, {}}; }
  static AttachmentOutcome Rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }

  bool operator==(const AttachmentOutcome&) const = default;
};

// Failures first: FileMissing when the reason contains "file missing on disk", else Rejected(reason);
// then Uploaded; otherwise Rejected("server reported success but returned no s3_url").
AttachmentOutcome classify_attachment_outcome(std::int64_t attachment_id,
                                              const std::unordered_map<std::int64_t, std::string>& failures,
                                              const std::unordered_map<std::int64_t, std::string>& uploaded);

}  // namespace qm::imessage
