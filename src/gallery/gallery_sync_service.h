#pragma once
// One gallery run: connects the gallery source, reads the camera roll, skips what the local store and
// the service already hold, prepares the rest (a small JPEG copy when the image switch is on, then a
// SHA-256 of the file that goes up), drops content already uploaded, posts batches of ten with up to
// four attempts each and keeps the photos of failed batches for the next sync's retry mode.
//
// Progress goes out as "gallery-progress", "gallery-item-batch" and "network-lost"; a failed emit is
// dropped. A lost network, a session found gone or a cancellation during the batches ends the run with
// every unsent photo saved in the failed store (a cancellation during preparation saves nothing).
//
// The run is one blocking call on the caller's thread; preparation workers run on the blocking pool,
// at most min(4, processors) per stage, and batches go out one after another. The service object is
// owned by the caller and only read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.h"
#include "gallery/gallery_checkpoint_store.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_image_compressor.h"
#include "gallery/gallery_parser.h"
#include "gallery/gallery_synced_store.h"
#include "gallery/gallery_upload_service.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation_token.h"
#include "runtime/event_sink.h"
#include "transfer/retry.h"

namespace qm::gallery {

inline constexpr std::string_view kGallerySyncTarget = "gallery::gallery_sync_service";
inline constexpr std::string_view kGalleryProgressEvent = "gallery-progress";
inline constexpr std::string_view kGalleryItemBatchEvent = "gallery-item-batch";
inline constexpr std::size_t kGalleryBatchSize = 10;
inline constexpr std::uint32_t kGalleryTransportThreshold = 1;
inline constexpr std::size_t kGalleryMaxWorkers = 4;

enum class GallerySyncPhase { reading_library, processing_images, uploading_batches, retrying_failed, complete };

// "reading_library", "processing_images", "uploading_batches", "retrying_failed", "complete".
std::string_view phase_name(GallerySyncPhase phase);

// {phase, done, total, phaseText}
struct GalleryProgressPayload {
  GallerySyncPhase phase = GallerySyncPhase::reading_library;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::string phase_text;

  nlohmann::ordered_json to_json() const;
};

// {totalAssets, uploadedAssets, lastBatchAssetIds}
struct GalleryItemBatchPayload {
  std::uint32_t total_assets = 0;
  std::uint32_t uploaded_assets = 0;
  std::vector<std::string> last_batch_asset_ids;

  nlohmann::ordered_json to_json() const;
};

using GalleryCompressorFn =
    std::function<error::Result<media::ProcessedImage>(std::string_view src, std::string_view filename,
                                                       const GalleryCompressConfig& cfg)>;

// What a caller normally leaves alone.
struct GallerySyncOptions {
  // Between batch attempts; the count of attempts is `transfer::kGalleryBatchPolicy`'s.
  std::chrono::milliseconds retry_delay = transfer::kGalleryBatchPolicy.wait;
  std::size_t parallelism = 0;     // processors to plan for; 0: the process's. Workers: min(4, this)
  GalleryCompressorFn compressor;  // empty: compress_photo
  runtime::BlockingPool* pool = nullptr;  // null: the process-wide blocking pool
  // Test seam: called when a stage's dispatch walk has ended, before its last cancellation check.
  std::function<void()> after_dispatch;
};

struct GallerySyncService {
  GallerySyncService(std::shared_ptr<runtime::EventSink> events_in, std::shared_ptr<GalleryUploadService> upload_in,
                     GalleryFailedStore failed_in, GallerySyncedStore synced_in,
                     GalleryCheckpointStore checkpoint_in, GallerySyncOptions options_in = {});

  std::shared_ptr<runtime::EventSink> events;
  std::shared_ptr<GalleryUploadService> upload;
  GalleryFailedStore failed;
  GallerySyncedStore synced;
  GalleryCheckpointStore checkpoint;
  std::shared_ptr<transfer::ThroughputCounters> counters;  // the upload service's
  GallerySyncOptions options;
};

struct GallerySyncOutcome {
  std::uint64_t photos_uploaded = 0;
  std::uint64_t photos_in_run = 0;  // the library's photos in the window, after the selection filter
  std::uint64_t photos_unresolved = 0;
  std::uint64_t photos_pending_retry = 0;
  std::uint64_t photos_duplicate_content = 0;

  bool operator==(const GallerySyncOutcome&) const = default;
};

// Sends one "gallery-progress"; a failure is dropped.
void emit_gallery_progress(runtime::EventSink& events, const GalleryProgressPayload& payload);

// Nothing while `token` is not cancelled; otherwise INFO "Gallery sync: cancelled" with `point` and the
// Cancelled error whose message is `point`.
error::Result<void> gallery_check_cancelled(const runtime::CancellationToken& token, std::string_view point);

// The workers of one preparation stage: min(4, `parallelism` or the processors available).
std::size_t gallery_worker_limit(std::size_t parallelism);

// The compression stage: each photo with a file that is not in `already_compressed` through the
// compressor, its location read from EXIF when the library gave none; results written back in start
// order. Cancelled "gallery: cancelled mid image-processing" leaves every photo as it was.
error::Result<void> process_gallery_images(std::vector<GalleryAsset>& photos, const GalleryIdSet& already_compressed,
                                           const GalleryCompressConfig& cfg, const GallerySyncService& service,
                                           const runtime::CancellationToken& token);

// The hashing stage: the SHA-256 of each photo's file, for photos with a file and without a hash.
// Cancelled "gallery: cancelled mid SHA hashing".
error::Result<void> hash_assets_sha256(std::vector<GalleryAsset>& photos, const GallerySyncService& service,
                                       const runtime::CancellationToken& token);

// 64 lower-case hex digits, the file read in pieces. Io "Gallery SHA read {path}: {text}".
error::Result<std::string> hash_file_sha256(const std::string& path);

// The handshake and the batches of `photos` (all of them are sent; `photos.size()` is the total).
// Returns the number uploaded; a failed handshake, a lost network, a session found gone (no batch is
// tried again without one) or a cancellation is the error.
error::Result<std::uint64_t> upload_gallery_batches(const GallerySyncService& service,
                                                    const std::vector<GalleryAsset>& photos,
                                                    std::string_view backup_path,
                                                    const runtime::CancellationToken& token);

// The whole run. `selection` absent: every photo; `from`/`to` go to the parser unchanged;
// `image_processing_enabled` is the settings' switch.
error::Result<GallerySyncOutcome> run_gallery_sync(const GallerySyncService& service,
                                                   const std::filesystem::path& backup,
                                                   const std::optional<GalleryIdSet>& selection,
                                                   std::optional<GalleryTime> from, std::optional<GalleryTime> to,
                                                   bool image_processing_enabled,
                                                   const runtime::CancellationToken& token);

}  // namespace qm::gallery
