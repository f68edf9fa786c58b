/*
 * Turns the body of a media upload reply into typed records and those into one outcome per
 * attachment. The reader stops at the first error, the digest folds results and errors into an
 * uploaded map and a failures map, and the classifier looks up a single id in the two maps. No
 * state is kept between the calls.
 */
#include "imessage/media_reply.h"

#include "json/reader.h"

namespace qm::imessage {

namespace {

using nlohmann::ordered_json;
using Duplicates = std::map<std::string, std::vector<std::string>>;

// The path is the element's JSON pointer, such as /results/2 for the third result. It goes to the
// field reader together with the duplicates found in the whole document.
error::Result<MediaUploadResultItem> read_result(const ordered_json& v, std::string path, const Duplicates& dups) {
  auto f = transfer::RecordFields::open(v, std::move(path), dups, "a result",
                                        {"success", "attachment_id", "s3_url", "error"});
  if (!f) return std::unexpected(f.error());
  MediaUploadResultItem r;
  QM_READ(r.success, f->bool_or_false("success"));
  QM_READ(r.attachment_id, f->required_int("attachment_id"));
  QM_READ(r.s3_url, f->optional_string("s3_url"));
  QM_READ(r.error, f->optional_string("error"));
  r.extra = f->extra();
  return r;
}

error::Result<MediaUploadErrorItem> read_error(const ordered_json& v, std::string path, const Duplicates& dups) {
  auto f = transfer::RecordFields::open(v, std::move(path), dups, "an error entry", {"attachment_id", "error"});
  if (!f) return std::unexpected(f.error());
  MediaUploadErrorItem e;
  QM_READ(e.attachment_id, f->required_int("attachment_id"));
  QM_READ(e.error, f->optional_string("error"));
  e.extra = f->extra();
  return e;
}

}  // namespace

error::Result<MediaUploadResponse> read_media_upload_response(std::string_view body) {
  auto doc = json::parse_reporting_duplicates(body);
  if (!doc) return transfer::refuse(doc.error());
  auto f = transfer::RecordFields::open(doc->value, "", doc->duplicates, "the media upload reply",
                                        {"success", "message", "results", "errors"});
  if (!f) return std::unexpected(f.error());
  MediaUploadResponse reply;
  // These point at arrays that are not copied, so doc has to stay alive until both loops are done.
  const ordered_json::array_t* results = nullptr;
  const ordered_json::array_t* errors = nullptr;
  QM_READ(reply.success, f->bool_or_false("success"));
  QM_READ(reply.message, f->optional_string("message"));
  QM_READ(results, f->array_or_empty("results"));
  QM_READ(errors, f->array_or_empty("errors"));
  const std::string results_path = json::pointer_append("", "results");
  const std::string errors_path = json::pointer_append("", "errors");
  // One unreadable element fails the whole reply, so a caller never gets a partial list.
  for (std::size_t i = 0; i < results->size(); ++i) {
    auto r = read_result((*results)[i], json::pointer_append(results_path, i), doc->duplicates);
    if (!r) return std::unexpected(r.error());
    reply.results.push_back(std::move(*r));
  }
  for (std::size_t i = 0; i < errors->size(); ++i) {
    auto e = read_error((*errors)[i], json::pointer_append(errors_path, i), doc->duplicates);
    if (!e) return std::unexpected(e.error());
    reply.errors.push_back(std::move(*e));
  }
  reply.extra = f->extra();
  return reply;
}

// The text contains the phrase classify_attachment_outcome searches for, so an id whose entry here
// ends up in the failures map is classified as FileMissing.
std::vector<MediaUploadErrorItem> missing_file_entries(std::span<const std::int64_t> attachment_ids) {
  std::vector<MediaUploadErrorItem> out;
  out.reserve(attachment_ids.size());
  for (const auto id : attachment_ids)
    out.push_back(MediaUploadErrorItem{id, std::string(kFileMissingError), transfer::JsonExtra::object()});
  return out;
}

MediaUploadDigest digest_media_upload_response(const MediaUploadResponse& reply) {
  MediaUploadDigest d;
  for (const auto& r : reply.results) {
    if (r.success) {
      // A success without a URL enters neither map, which leaves room for an entry in errors to
      // supply the reason.
      if (r.s3_url) d.uploaded[r.attachment_id] = *r.s3_url;
    } else {
      d.failures[r.attachment_id] = r.error.value_or("Server rejected (no error msg)");
    }
  }
  for (const auto& e : reply.errors) {
    // Results outrank errors, and among several errors for one id the first wins, because it is
    // already in failures when the next one comes.
    if (d.uploaded.contains(e.attachment_id) || d.failures.contains(e.attachment_id)) continue;
    d.failures[e.attachment_id] = e.error.value_or("Server rejected");
  }
  return d;
}

AttachmentOutcome classify_attachment_outcome(std::int64_t attachment_id,
                                              const std::unordered_map<std::int64_t, std::string>& failures,
                                              const std::unordered_map<std::int64_t, std::string>& uploaded) {
  // An id can be in both maps, for example after one successful and one failed result. Looking at
  // failures first makes it count as failed.
  if (const auto it = failures.find(attachment_id); it != failures.end()) {
    if (it->second.find("file missing on disk") != std::string::npos) return AttachmentOutcome::FileMissing();
    return AttachmentOutcome::Rejected(it->second);
  }
  if (uploaded.contains(attachment_id)) return AttachmentOutcome::Uploaded();
  // Reached for an id in neither map, which includes one the reply did not mention.
  return AttachmentOutcome::Rejected("server reported success but returned no s3_url");
}

}  // namespace qm::imessage
