#pragma once
// The gallery's client of the service: whether the gallery source is connected, the connect signal,
// the asset ids the service holds, and the photo batch upload (with its empty handshake).
//
// Every request is one attempt of the same routine: a token from the session (else Auth
// "ensure_valid_token: …" and nothing is sent), a Bearer header and a per-request time-out; a 401
// whose detail names a missing user ends the session (the sync state never reads a 401 body), any
// other 401 forces a refresh and fails with Network 401; other statuses become Network errors with
// the body (cut to 64 KiB). The sync state and the connect signal repeat once after a 401; the status
// check leaves that to its caller and the batch upload to the batch loop. Gallery requests do not use
// the retry loop of the other upload calls.
//
// Replies are read strictly (transfer::RecordFields): only whitespace after the object, a listed key
// twice, a wrong type or null is an error; unlisted keys are accepted.
//
// Thread-safety: the service keeps no state between requests except the shared throughput counters;
// it may be used from several threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gallery/gallery_parser.h"
#include "gallery/gallery_synced_store.h"
#include "net/multipart.h"
#include "transfer/record_reader.h"
#include "transfer/service_client.h"
#include "transfer/throughput.h"

namespace qm::gallery {

inline constexpr std::string_view kGalleryUploadTarget = "gallery::gallery_upload_service";

struct GalleryUploadOptions {
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);  // status, connect, sync state
  std::chrono::milliseconds upload_timeout = std::chrono::seconds(600);  // a whole batch
};

struct UploadedRecord {
  std::int64_t id = 0;
  std::string asset_id;
  std::optional<std::string> s3_uri;
  std::optional<std::string> sha256;
  transfer::JsonExtra extra = transfer::JsonExtra::object();
};

struct GalleryUploadResponse {
  bool success = false;
  std::vector<UploadedRecord> data;
  std::string message;
  transfer::JsonExtra extra = transfer::JsonExtra::object();
};

// The readers of the three reply records; errors are the reader's text.
error::Result<GalleryIdSet> read_gallery_sync_state(std::string_view body);
error::Result<bool> read_data_sources_status(std::string_view body);
error::Result<GalleryUploadResponse> read_gallery_upload_response(std::string_view body);

// A batch's form and the bodies streaming its files (kept to tell a file's read error after a failed send).
struct GalleryBatchForm {
  struct File {
    std::string asset_id;
    std::string path;
    transfer::ThroughputBody body;
  };
  net::MultipartForm form;
  std::vector<File> files;
};

class GalleryUploadService final : public transfer::ServiceClient {
 public:
  // `base_url` loses every trailing "/"; the counters start at 0; `tokens` defaults to `auth` bound to
  // `session`.
  GalleryUploadService(std::shared_ptr<net::HttpClient> http, std::string base_url,
                       std::shared_ptr<auth::AuthService> auth, std::shared_ptr<auth::SessionSlot> session,
                       GalleryUploadOptions options = {}, std::shared_ptr<transfer::TokenAccess> tokens = nullptr);

  // GET gallery/sync-state: the asset ids the service holds. Repeats once after a 401.
  error::Result<GalleryIdSet> get_gallery_sync_state() const;
  // GET data-sources/status: whether the gallery source is connected. No repeat.
  error::Result<bool> get_data_sources_status() const;
  // POST gallery/upload with is_connected=true. Repeats once after a 401.
  error::Result<void> send_connect_signal() const;

  // One attempt of one batch: its files streamed, then sync_progress, upload_count, total_count.
  error::Result<GalleryUploadResponse> upload_batch_attempt(std::span<const GalleryAsset> photos,
                                                            std::uint32_t upload_count, std::uint32_t total_count,
                                                            bool is_final) const;
  // The same request without photos, announcing `total_count`.
  error::Result<GalleryUploadResponse> send_upload_handshake(std::uint32_t total_count) const;

  // The parts of one request, each file opened and sized now (nothing is read yet); counted on `request`.
  static error::Result<GalleryBatchForm> build_batch_form(std::span<const GalleryAsset> photos,
                                                          std::uint32_t upload_count, std::uint32_t total_count,
                                                          bool is_final, const transfer::ThroughputRequest& request);
  // POST gallery/upload_with_status; a reply whose `success` is false is an Other error.
  error::Result<GalleryUploadResponse> post_batch_upload(GalleryBatchForm form) const;

  const GalleryUploadOptions& options() const { return options_; }

 private:
  GalleryUploadOptions options_;
};

// "image/jpeg", "image/png", "image/heic" (.heic and .heif), "image/webp", else "application/octet-stream".
std::string content_type_for_extension(std::string_view file_name);
// The file name's stem (else the asset id), a dot and the extension the content type implies (else the
// name's own, else "jpg").
std::string upload_file_name(std::string_view file_name, std::string_view content_type, std::string_view asset_id);
// A UTC taken-at text as the PC's local wall-clock time at that instant, with milliseconds; the 1970
// placeholder and texts that do not read as a date and time come back unchanged.
std::string taken_date_for_upload(std::string_view taken_at);

}  // namespace qm::gallery
