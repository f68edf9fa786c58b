/*
 * Gives photos without a thumbnail a JPEG tile in a cache folder. Planning writes the future tile
 * path into the listing row and returns a job; pool workers later take jobs from the front of the
 * queue, make the file and emit an event. The waiting jobs, the tiles being made, the remembered
 * failures, the sink and the worker count share one mutex, which is free while a photo is decoded
 * or an event sent. Workers end when nothing waits, so a later submit starts new ones.
 */
#include "gallery/gallery_photo_tiles.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gallery/gallery_photos_db.h"
#include "log/log.h"
#include "media/image_decode.h"
#include "media/image_processor.h"
#include "media/media_init.h"
#include "runtime/blocking_pool.h"
#include "runtime/panic.h"

namespace qm::gallery {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTileNameHexDigits = 32;
constexpr std::size_t kAccountHexDigits = 16;

// Each hash byte adds two digits, so 32 digits use the first 16 bytes. The final resize drops the
// extra digit of an odd request.
std::string sha256_hex(std::string_view text, std::size_t digits) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len && out.size() < digits; ++i) out += fmt::format("{:02x}", md[i]);
  out.resize(std::min(out.size(), digits));
  return out;
}

// `lstat` does not follow links, so a link under the tile's name counts as no tile.
bool regular_file_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view failure_name(PhotoTileFailure failure) {
  return failure == PhotoTileFailure::unsupported ? "unsupported" : "unreadable";
}

// Hashing keeps the folder name to hex digits whatever the user id contains. "signed-out" has
// letters no hash has, so the two cannot clash.
fs::path account_tiles_dir(const fs::path& root, const std::optional<std::string>& user_id) {
  return root / (user_id ? sha256_hex(*user_id, kAccountHexDigits) : std::string("signed-out"));
}

std::vector<PhotoTileJob> plan_photo_tiles(std::vector<GalleryAlbumAsset>& rows, std::string_view backup,
                                           const fs::path& dir) {
  std::vector<PhotoTileJob> jobs;
  for (auto& row : rows) {
    if (!row.thumbnailPath.empty() || row.resolvedPath.empty()) continue;
    struct stat st {};
    if (::lstat(row.resolvedPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string file_id = fs::path(row.resolvedPath).filename().string();
    // Newlines keep neighbouring fields apart, and nanoseconds are padded to nine digits: 5 ns
    // after second 12 reads "12.000000005". Changing this text renames every tile, so files
    // already made are no longer found.
    const std::string key = fmt::format("{}\n{}\n{}\n{}.{:09}", backup, file_id, st.st_size,
                                        static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    row.thumbnailPath = (dir / (sha256_hex(key, kTileNameHexDigits) + ".jpg")).string();
    // The tile path also serves as the job's key in the queue's waiting, in-flight and failed
    // records.
    jobs.push_back(PhotoTileJob{.asset_id = row.assetId, .source = row.resolvedPath, .tile = row.thumbnailPath});
  }
  return jobs;
}

std::expected<void, PhotoTileError> make_photo_tile(const PhotoTileJob& job) {
  auto opened = media::ImageSource::open(job.source, media::SourceFormats::with_heif);
  // Failing while the format is still being guessed means no decoder fits; a failure at a later
  // stage means the file itself is at fault.
  if (!opened) {
    const auto failure = opened.error().stage == media::SourceStage::guess ? PhotoTileFailure::unsupported
                                                                             : PhotoTileFailure::unreadable;
    return std::unexpected(PhotoTileError{failure, opened.error().message});
  }
  if (auto too_large = opened->pixel_limit_error()) {
    return std::unexpected(PhotoTileError{PhotoTileFailure::unreadable, std::move(*too_large)});
  }
  auto image = opened->thumbnail(kPhotoTileBox);
  if (!image) return std::unexpected(PhotoTileError{PhotoTileFailure::unreadable, image.error().message});

  // Only the tile's own folder is made: a folder above it that is gone (the cache wiped, a test's
  // folder removed) stays gone.
  const fs::path tile(job.tile);
  // `EEXIST` is the usual result once a first tile was made. Other errors are marked as not
  // lasting, so the queue tries again on a later listing.
  if (::mkdir(tile.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PhotoTileError{PhotoTileFailure::unreadable, std::strerror(errno), false});
  }
  vips::VImage rgb;
  try {
    rgb = media::detail::rgb_for_jpeg(*image);
  } catch (const vips::VError& e) {
    return std::unexpected(PhotoTileError{PhotoTileFailure::unreadable, media::vips_error_text(e)});
  }
  if (auto written = media::write_encoded_image(rgb, tile, media::ImageFormat::Jpeg, kPhotoTileQuality); !written) {
    return std::unexpected(PhotoTileError{PhotoTileFailure::unreadable, written.error().message, false});
  }
  return {};
}

// With zero workers `submit` would start none, and `wait_idle` would block for good once a job
// waited.
PhotoTileQueue::PhotoTileQueue(std::size_t workers) : workers_(std::max<std::size_t>(1, workers)) {}

PhotoTileQueue& PhotoTileQueue::shared() {
  // Never destroyed: a worker may still finish a tile while the process exits.
  static auto* queue = new PhotoTileQueue(media::default_permit_count());
  return *queue;
}

void PhotoTileQueue::submit(std::vector<PhotoTileJob> jobs, std::shared_ptr<runtime::EventSink> sink) {
  std::size_t start = 0;
  {
    std::lock_guard lock(mu_);
    if (sink) sink_ = std::move(sink);
    // These views point into the strings of `jobs`, so the set must be done with before the loop
    // below moves the jobs away.
    std::unordered_set<std::string_view> fresh;
    for (const auto& j : jobs) fresh.insert(j.tile);
    std::erase_if(waiting_, [&](const PhotoTileJob& j) { return fresh.contains(j.tile); });
    // Pushing to the front in reverse keeps the order: A, B submitted while X waits gives A, B, X.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (!in_flight_.contains(it->tile)) waiting_.push_front(std::move(*it));
    }
    if (!waiting_.empty() && running_ < workers_) {
      // With 4 workers allowed, 1 running and 2 jobs waiting, 2 more start. They are counted here,
      // under the lock, so another `submit` cannot start too many and `wait_idle` cannot see zero
      // before they begin.
      start = std::min(workers_ - running_, waiting_.size());
      running_ += start;
    }
  }
  for (std::size_t i = 0; i < start; ++i) {
    std::ignore = runtime::blocking_pool().spawn([this] { drain(); });
  }
}

void PhotoTileQueue::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0 && waiting_.empty(); });
}

void PhotoTileQueue::drain() {
  for (;;) {
    PhotoTileJob job;
    {
      std::lock_guard lock(mu_);
      // Finding the list empty and lowering the count happen under one lock: a job submitted
      // before is taken here, one submitted after sees the lower count and can start a worker.
      if (waiting_.empty()) {
        --running_;
        if (running_ == 0) idle_.notify_all();
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
      // Marked under the same lock as the removal, so `submit` cannot find the tile in neither
      // place and queue it twice.
      in_flight_.insert(job.tile);
    }
    // One photo that throws fails alone; the worker goes on with the next.
    std::ignore = runtime::run_caught([&] { run(job); });
    std::lock_guard lock(mu_);
    in_flight_.erase(job.tile);
  }
}

void PhotoTileQueue::run(const PhotoTileJob& job) {
  std::optional<PhotoTileFailure> known;
  {
    std::lock_guard lock(mu_);
    if (const auto it = failed_.find(job.tile); it != failed_.end()) known = it->second;
  }
  // The lock is already released here, as `announce` takes the same mutex.
  if (known) return announce(job, known);
  if (regular_file_at(job.tile)) return;
  auto made = make_photo_tile(job);
  if (made) return announce(job, std::nullopt);
  log::info(kGalleryDiag, "photo tile not made",
            {{"asset_id", job.asset_id}, {"reason", failure_name(made.error().failure)}, {"error", made.error().message}});
  if (made.error().lasting) {
    std::lock_guard lock(mu_);
    failed_.emplace(job.tile, made.error().failure);
  }
  announce(job, made.error().failure);
}

void PhotoTileQueue::announce(const PhotoTileJob& job, std::optional<PhotoTileFailure> failure) {
  std::shared_ptr<runtime::EventSink> sink;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the sink alive if `submit` replaces it meanwhile, and a slow `emit`
    // does not hold up the other workers.
    sink = sink_;
  }
  if (!sink) return;
  nlohmann::ordered_json payload{{"assetId", job.asset_id}, {"thumbnailPath", job.tile}, {"ready", !failure}};
  if (failure) payload["reason"] = failure_name(*failure);
  if (auto sent = sink->emit(kPhotoTileEvent, payload); !sent) {
    log::debug(kGalleryDiag, "photo-tile event lost", {{"error", sent.error().message}});
  }
}

}  // namespace qm::gallery
