/*
 * Runs a whole photo sync: it reads the library of one backup, narrows it to the photos still to
 * be sent, compresses and hashes them, then uploads them in batches. `run_gallery_sync` drives the
 * steps in a fixed order and hands one vector of `GalleryAsset` from step to step, each of which
 * filters it or fills in fields. The fan-out stages take their per-photo work from the traits
 * types. The stores for failed rows, synced ids and the checkpoint carry state between runs, so
 * photos put off in one run come back first in the next. Cancellation is checked between steps,
 * between batches and before each attempt.
 */
#include "gallery/gallery_sync_service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/cache_db.h"
#include "log/log.h"
#include "media/exif.h"
#include "media/prep_fanout.h"
#include "media/retry_stage.h"
#include "platform/env.h"
#include "sys/unique_fd.h"
#include "text/utf8.h"
#include "time/clock.h"
#include "transfer/retry.h"
#include "transfer/run_events.h"
#include "transfer/service_client.h"
#include "transfer/throughput.h"

namespace qm::gallery {

namespace fs = std::filesystem;

namespace {

// Read size of the hashing loop: 1 << 20 is 1,048,576 bytes, so a 3 MB photo needs only a few
// reads and memory use does not grow with the file.
constexpr std::size_t kShaReadBytes = 1 << 20;

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295, whereas a plain cast would
// give 705,032,704 and make a progress count jump backwards.
std::uint32_t as_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

// Does nothing without an event sink, so callers need not test for one. Both counts are narrowed
// by `as_u32` because the payload holds 32-bit numbers.
void progress(const GallerySyncService& service, GallerySyncPhase phase, std::uint64_t done, std::uint64_t total,
              std::string text) {
  // The text is moved into the payload, which is why it is taken by value.
  if (service.events) emit_gallery_progress(*service.events, {phase, as_u32(done), as_u32(total), std::move(text)});
}

// Size in bytes by `stat`, which follows symbolic links. Any failure gives nothing, so the caller
// can tell an unreadable file from an empty one.
std::optional<std::uint64_t> file_length(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// ---- the compression stage

struct CompressShared : media::detail::FanShared {
  // The permit count, sink, starting count and total go to the base, together with the function
  // that words the progress event. The other arguments are kept here as the job's read-only
  // settings.
  CompressShared(const GalleryCompressConfig& c, GalleryCompressorFn fn, GalleryIdSet already_set, std::ptrdiff_t n,
                 std::shared_ptr<runtime::EventSink> e, std::uint64_t already_done, std::uint64_t t)
      : FanShared(n, std::move(e), already_done, t, &emit_compress_progress),
        cfg(c),
        compressor(std::move(fn)),
        skip(std::move(already_set)) {}

  // Handed to the base as a plain function, so it can use only its arguments. With 3 of 10 photos
  // done the text reads "Compressing photos · 3/10".
  static void emit_compress_progress(runtime::EventSink& events, std::uint64_t done, std::uint64_t total) {
    emit_gallery_progress(events, {GallerySyncPhase::processing_images, as_u32(done), as_u32(total),
                                   fmt::format("Compressing photos · {}/{}", done, total)});
  }

  // These three are const after construction, so jobs on several threads may read them without a
  // lock. The compressor itself is called from overlapping jobs and has to bear that.
  const GalleryCompressConfig cfg;
  const GalleryCompressorFn compressor;
  const GalleryIdSet skip;
};

// A job's own copy of what it needs from the photo. Holding copies rather than references keeps
// running jobs independent of the vector of photos.
struct CompressInput {
  std::string path;
  std::string filename;
  bool lacks_latitude = false;
};

// What a job brings back. Nothing is written to the photo until `apply` gets this, and `index`
// says which photo the result belongs to.
struct CompressJob {
  std::size_t index = 0;
  error::Result<media::ProcessedImage> result;
  media::GpsPosition gps;
};

// The three steps of compression as the fan-out needs them: `input` picks and copies, `run` does
// the slow work without touching the photo, `apply` writes the result into it.
struct CompressTraits {
  using Shared = CompressShared;
  using Input = CompressInput;
  using Job = CompressJob;

  // Nothing here means no job for this photo: either it was prepared in an earlier run, or it has
  // no local file. A skipped retry photo also keeps the position stored in its row, since the GPS
  // read belongs to the job.
  static std::optional<Input> input(const GalleryAsset& a, const Shared& shared) {
    if (shared.skip.contains(a.asset_id) || !a.file_path) return std::nullopt;
    return Input{*a.file_path, a.filename, !a.latitude.has_value()};
  }
  // compress_one_photo: the permit is held by the fan-out from before the job starts until it ends.
  static Job run(std::size_t index, Input&& in, Shared& shared) {
    // The position is read from the source path, not from the compressor's result, and regardless
    // of whether compression worked. The photo is counted as finished only after both steps, and a
    // failed compression counts too, so progress can still reach the total.
    Job job;
    job.index = index;
    job.result = shared.compressor(in.path, in.filename, shared.cfg);
    if (in.lacks_latitude) job.gps = media::read_gps(in.path);
    shared.finish_one();
    return job;
  }
  // The position is applied before the compression result is looked at, so a photo whose
  // compression failed still gets its coordinates. `gps` is only set when the photo had no
  // latitude, so a latitude from the library is not overwritten.
  static void apply(GalleryAsset& a, Job&& job) {
    if (job.gps) {
      a.latitude = job.gps->latitude;
      a.longitude = job.gps->longitude;
    }
    // On success the photo points at the compressor's file from here on, and hashing and upload
    // use that file. The size must change along with the path. The type is replaced only if the
    // compressor names one.
    if (job.result) {
      a.file_path = std::move(job.result->path);
      a.file_size = job.result->size;
      if (job.result->mime) a.mime_type = std::move(job.result->mime);
      return;
    }
    log::warn(kGalleryDiag, "Gallery image compression failed — uploading original",
              {{"asset_id", a.asset_id}, {"filename", a.filename}, {"error", job.result.error().display()}});
    // After a failure the path still names the original, which is what gets uploaded. Its size is
    // looked up only when it is unknown, so that the batch's megabyte figure counts it; if that
    // fails too, it stays 0.
    if (a.file_size == 0 && a.file_path) a.file_size = file_length(*a.file_path).value_or(0);
  }
};

// ---- the hashing stage

struct HashInput {
  std::string path;
};

// The digest or the reason it could not be computed, carried back to the photo at `index`.
struct HashJob {
  std::size_t index = 0;
  error::Result<std::string> digest;
};

// Hashing uses the plain shared state of the fan-out, since a job needs nothing beyond its path.
struct HashTraits {
  using Shared = media::detail::FanShared;
  using Input = HashInput;
  using Job = HashJob;

  // A digest that is already present is kept, which is how a retry row with a stored digest avoids
  // being read again. A photo without a local file has nothing to hash.
  static std::optional<Input> input(const GalleryAsset& a, const Shared&) {
    if (a.sha256 || !a.file_path) return std::nullopt;
    return Input{*a.file_path};
  }
  static Job run(std::size_t index, Input&& in, Shared&) { return Job{index, hash_file_sha256(in.path)}; }
  // A failed hash leaves `sha256` empty and the photo in the run. It can still be uploaded, but
  // `record_batch` then has no digest to store for it.
  static void apply(GalleryAsset& a, Job&& job) {
    if (job.digest) {
      a.sha256 = std::move(*job.digest);
      return;
    }
    log::warn(kGalleryDiag, "Gallery SHA hash failed — upload will proceed without dedup signal",
              {{"asset_id", a.asset_id}, {"filename", a.filename}, {"error", job.digest.error().display()}});
  }
};

// The fan-out waits for a permit with std::counting_semaphore, which cannot be closed: the "Gallery
// semaphore acquire" and "Gallery SHA semaphore acquire" errors of a closable semaphore cannot occur.
constexpr media::detail::FanLabels kCompressLabels{
    kGalleryDiag,
    "process_gallery_images: cancelled — stopping new dispatch",
    "gallery: cancelled mid image-processing",
    "Gallery image task join failed (panic or abort) — skipping writeback",
};
// Same order of texts as above: log target, message when dispatch stops, point named by the
// cancellation error, message for a job that did not come back.
constexpr media::detail::FanLabels kHashLabels{
    kGalleryDiag,
    "hash_assets_sha256: cancelled — stopping new dispatch",
    "gallery: cancelled mid SHA hashing",
    "Gallery SHA task join failed (panic or abort) — skipping",
};

// ---- the batch loop

bool is_permanent(const error::AppError& e) {
  // Decides whether another attempt is pointless. An unknown user is final whatever the error
  // kind. Otherwise only network errors with a 4xx status are final, except 408 and 429, which ask
  // for a later try: 404 stops at once, while 429, 503 or an error without a status is tried
  // again.
  if (e.code == error::codes::auth_user_not_found) return true;
  return e.kind == error::ErrorKind::Network && e.status && *e.status >= 400 && *e.status <= 499 && *e.status != 408 &&
         *e.status != 429;
}


// Photos to save when a run ends early: the batches put off so far, then the photos from index
// `from` to the end. Callers pass the start of the current batch, so that batch is included.
// `from` must not exceed `photos.size()`.
std::vector<GalleryAsset> unsent_from(const std::vector<GalleryAsset>& deferred,
                                      const std::vector<GalleryAsset>& photos, std::size_t from) {
  std::vector<GalleryAsset> out = deferred;
  out.insert(out.end(), photos.begin() + static_cast<std::ptrdiff_t>(from), photos.end());
  return out;
}

// One batch through its attempts; the final error when none succeeded.
error::Result<GalleryUploadResponse> send_batch(const GallerySyncService& service, std::span<const GalleryAsset> batch,
                                                std::uint32_t upload_count, std::uint32_t total, bool is_final,
                                                const runtime::CancellationToken& token) {
  // The number of attempts is fixed by the shared policy, while the wait between them comes from
  // the service's options and can be set per service.
  const transfer::FixedWaitPolicy policy{transfer::kGalleryBatchPolicy.max_attempts, service.options.retry_delay};
  // One attempt may cost two requests: the repeat after a 401 happens inside it and does not use
  // up one of the policy's attempts. The cancellation check comes first, so a run cancelled during
  // a wait sends nothing more.
  const auto attempt = [&](std::uint32_t) -> error::Result<GalleryUploadResponse> {
    if (auto go = gallery_check_cancelled(token, "gallery: before batch attempt"); !go) {
      return error::fail(std::move(go.error()));
    }
    return transfer::once_more_after_401(
        [&] { return service.upload->upload_batch_attempt(batch, upload_count, total, is_final); });
  };
  // Returning true ends the attempts and makes this error the batch's result. The lost session is
  // tested first and without a log line, because the batch loop reports it when it aborts the run.
  const auto stops = [](const error::AppError& error, std::uint32_t n) {
    // Without a session no attempt could get a token again; the batch loop ends the run.
    if (error::is_session_gone(error)) return true;
    if (!is_permanent(error)) return false;
    // `n` counts from 0, so the log adds 1 and the first attempt appears as attempt 1.
    log::warn(kGalleryDiag, "Gallery batch: permanent error — not retrying (batch goes to the retry queue)",
              {{"attempt", n + 1}, {"error", error.display()}});
    return true;
  };
  // Only logs; the waiting is done by `with_fixed_waits`. The wait is cut to whole seconds for the
  // log, so 1500 ms shows as 1.
  const auto retrying = [&](const error::AppError& error, std::uint32_t n) {
    const auto delay_secs = std::chrono::duration_cast<std::chrono::seconds>(policy.wait).count();
    log::warn(kGalleryDiag, "Gallery batch: attempt failed; retrying",
              {{"attempt", n + 1},
               {"max_attempts", policy.max_attempts},
               {"retry_delay_secs", static_cast<std::int64_t>(delay_secs)},
               {"error", error.display()}});
  };
  return transfer::with_fixed_waits(policy, token, "gallery batch retry sleep", attempt, stops, retrying);
}

// Bookkeeping for photos the service has confirmed; calling it with others would mark unsent
// photos as synced. The three steps are independent: a failing store write is logged and the next
// step still runs, because the upload itself cannot be undone.
void record_batch(const GallerySyncService& service, std::span<const GalleryAsset> batch) {
  std::vector<GallerySyncedPair> pairs;
  for (const auto& a : batch) {
    // Only photos with a digest can form a pair. One without it is left out of the synced store
    // here, but its failed row is still removed below.
    if (a.sha256) pairs.push_back({*a.sha256, a.asset_id});
  }
  if (!pairs.empty()) {
    if (auto r = service.synced.record_uploaded(pairs); !r) {
      log::warn(kGalleryDiag, "Gallery: synced_store.record_uploaded failed (non-fatal)",
                {{"error", r.error().display()}, {"count", static_cast<std::uint64_t>(pairs.size())}});
    }
  }
  // Without a cache folder there is nothing to tidy, so the whole step is skipped.
  if (const auto cache = db::gallery_cache_dir()) {
    for (const auto& a : batch) {
      if (a.file_path) cleanup_gallery_cache(*a.file_path, *cache);
    }
  }
  // Ids of the whole batch are passed, including photos that never failed, as the batch does not
  // say which of them came from retry rows.
  std::vector<std::string> ids;
  for (const auto& a : batch) ids.push_back(a.asset_id);
  if (auto r = service.failed.remove_succeeded(ids); !r) {
    log::warn(kGalleryDiag, "Gallery: remove_succeeded after batch upload failed (non-fatal)",
              {{"error", r.error().display()}, {"batch_size", static_cast<std::uint64_t>(batch.size())}});
  }
}

// Stored as the error of photos the service accepted a batch for but did not name in its answer.
constexpr std::string_view kGalleryUnconfirmedText = "The service's answer to its batch did not list this photo";

// The batch's photos the reply lists by asset id, and the rest, which count as not sent.
std::pair<std::vector<GalleryAsset>, std::vector<GalleryAsset>> split_confirmed(std::span<const GalleryAsset> batch,
                                                                                 const GalleryUploadResponse& reply) {
  // The set makes each lookup cheap and ignores repeated ids in the reply. Ids that are not in the
  // batch have no effect, and both result lists keep the batch's order. If the batch is A, B, C
  // and the reply lists C and A, the result is {A, C} and {B}.
  std::unordered_set<std::string> listed;
  for (const auto& record : reply.data) listed.insert(record.asset_id);
  std::pair<std::vector<GalleryAsset>, std::vector<GalleryAsset>> out;
  for (const auto& a : batch) (listed.contains(a.asset_id) ? out.first : out.second).push_back(a);
  return out;
}

// The kept file of a retry row counts as a prepared copy only when it is one of ours.
bool is_prepared_copy(const std::string& path) {
  // Both tests are needed: the suffix alone could belong to a user's own file, and the folder
  // alone does not show that the file is a prepared JPEG. The path is normalised first so that
  // ".." parts cannot make an outside file look as if it lay in the cache. Without a cache folder
  // the answer is false.
  const auto cache = db::gallery_cache_dir();
  return cache && path.ends_with("_optimized.jpg") &&
         media::retry_stage::is_inside(fs::path(path).lexically_normal(), *cache);
}

}  // namespace

// ---- shared pieces

std::string_view phase_name(GallerySyncPhase phase) {
  // The strings end up in the progress event, so renaming one changes what listeners receive.
  switch (phase) {
    case GallerySyncPhase::reading_library: return "reading_library";
    case GallerySyncPhase::processing_images: return "processing_images";
    case GallerySyncPhase::uploading_batches: return "uploading_batches";
    case GallerySyncPhase::retrying_failed: return "retrying_failed";
    case GallerySyncPhase::complete: return "complete";
  }
  // Reached only by a value outside the enumeration, for example one cast from a number; it gives
  // the function a result on that path as well.
  return "complete";
}

// The ordered JSON type keeps the keys in the order written here. Note that the text's key is
// camel case, unlike the member.
nlohmann::ordered_json GalleryProgressPayload::to_json() const {
  return {{"phase", phase_name(phase)}, {"done", done}, {"total", total}, {"phaseText", phase_text}};
}

// The two counts describe the run so far, while the id list covers only the batch that was just
// confirmed.
nlohmann::ordered_json GalleryItemBatchPayload::to_json() const {
  return {{"totalAssets", total_assets},
          {"uploadedAssets", uploaded_assets},
          {"lastBatchAssetIds", last_batch_asset_ids}};
}

// `counters` is taken from the member `upload`, because `upload_in` has been moved from by then.
// Members are initialised in the order of their declaration, so `upload` has to stay declared
// before `counters`. A null upload service gives null counters, and the run then starts no
// throughput ticker.
GallerySyncService::GallerySyncService(std::shared_ptr<runtime::EventSink> events_in,
                                       std::shared_ptr<GalleryUploadService> upload_in, GalleryFailedStore failed_in,
                                       GallerySyncedStore synced_in, GalleryCheckpointStore checkpoint_in,
                                       GallerySyncOptions options_in)
    : events(std::move(events_in)),
      upload(std::move(upload_in)),
      failed(std::move(failed_in)),
      synced(std::move(synced_in)),
      checkpoint(std::move(checkpoint_in)),
      counters(upload ? upload->counters : nullptr),
      options(std::move(options_in)) {}

// The result of the emit is dropped on purpose of the call: a progress event that cannot be
// delivered must not end a sync.
void emit_gallery_progress(runtime::EventSink& events, const GalleryProgressPayload& payload) {
  (void)events.emit(kGalleryProgressEvent, payload.to_json());
}

// Success while the run may go on; once the token is cancelled, an error that callers pass
// straight up. `point` names the place in both the log and the error, which shows how far the run
// had come.
error::Result<void> gallery_check_cancelled(const runtime::CancellationToken& token, std::string_view point) {
  if (!token.cancelled()) return {};
  log::info(kGallerySyncTarget, "Gallery sync: cancelled", {{"point", point}});
  return error::fail(error::AppError::cancelled(std::string(point)));
}

// 0 means "not set" and selects the default permit count. The result is then held between 1 and
// `kGalleryMaxWorkers`, so there is at least one permit and a large setting cannot start an
// unbounded number of jobs.
std::size_t gallery_worker_limit(std::size_t parallelism) {
  std::size_t n = parallelism;
  if (n == 0) n = media::default_permit_count();
  return std::clamp<std::size_t>(n, 1, kGalleryMaxWorkers);
}

// ---- preparation

error::Result<void> process_gallery_images(std::vector<GalleryAsset>& photos, const GalleryIdSet& already_compressed,
                                           const GalleryCompressConfig& cfg, const GallerySyncService& service,
                                           const runtime::CancellationToken& token) {
  // Photos that need no compression count as done from the start, so the progress can reach the
  // total. With 10 photos of which 3 came from retry rows, it starts at 3 of 10 and the 7 jobs
  // bring it to 10.
  const auto already = static_cast<std::uint64_t>(std::count_if(
      photos.begin(), photos.end(), [&](const GalleryAsset& a) { return already_compressed.contains(a.asset_id); }));
  // An injected compressor takes precedence over `compress_photo`. The shared state is held by a
  // shared pointer and owns copies of the configuration and the id set, so it does not depend on
  // this call's arguments.
  auto shared = std::make_shared<CompressShared>(
      cfg, service.options.compressor ? service.options.compressor : GalleryCompressorFn(compress_photo),
      already_compressed, media::detail::permit_count(gallery_worker_limit(service.options.parallelism)),
      service.events, already, photos.size());
  return media::detail::fan_out<CompressTraits>(photos, std::move(shared), token,
                                                {service.options.pool, service.options.after_dispatch},
                                                kCompressLabels);
}

// Has to run after compression, since the digest must describe the file that will be uploaded
// rather than the original it was made from.
error::Result<void> hash_assets_sha256(std::vector<GalleryAsset>& photos, const GallerySyncService& service,
                                       const runtime::CancellationToken& token) {
  // No sink and no emit function are passed, so this stage sends no progress events of its own.
  auto shared = std::make_shared<media::detail::FanShared>(
      media::detail::permit_count(gallery_worker_limit(service.options.parallelism)), nullptr, 0, photos.size(),
      nullptr);
  return media::detail::fan_out<HashTraits>(photos, std::move(shared), token,
                                            {service.options.pool, service.options.after_dispatch}, kHashLabels);
}

// Gives 64 lower-case hex digits for the file's bytes. The file is read in pieces, so its size
// does not matter for memory, and an empty file yields the digest of zero bytes rather than an
// error.
error::Result<std::string> hash_file_sha256(const std::string& path) {
  // Takes the error number as an argument so that `errno` is read at the failing call, before
  // formatting the message could change it. The path is made valid UTF-8 because file names may
  // hold arbitrary bytes.
  const auto read_error = [&](int err) {
    return error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                 fmt::format("Gallery SHA read {}: {}", text::to_valid_utf8(path), std::strerror(err)));
  };
  // `O_NONBLOCK` keeps the open from hanging if the path turns out to be a pipe without a writer;
  // it does not change reads of regular files. The descriptor closes itself on every return below.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return error::fail(read_error(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return error::fail(error::AppError::internal("Gallery SHA: digest unavailable"));
  }
  std::vector<unsigned char> buf(kShaReadBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was consumed, so the same
      // read is simply repeated.
      if (errno == EINTR) continue;
      return error::fail(read_error(errno));
    }
    // Zero bytes means end of file. A short read is not the end, which is why the loop goes on
    // until it sees this.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". Only the first `len` bytes of
  // the buffer are part of the digest.
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0F];
  }
  return out;
}

// ---- the batch loop

error::Result<std::uint64_t> upload_gallery_batches(const GallerySyncService& service,
                                                    const std::vector<GalleryAsset>& photos,
                                                    std::string_view backup_path,
                                                    const runtime::CancellationToken& token) {
  // The announced total is fixed here and used unchanged in the handshake, the batches and the
  // events, even if some photos fail later.
  const std::uint32_t to_upload = as_u32(photos.size());
  // The handshake comes before the first batch, and if it fails the function returns without
  // sending one.
  auto handshake = transfer::once_more_after_401([&] { return service.upload->send_upload_handshake(to_upload); });
  if (!handshake) return error::fail(std::move(handshake.error()));
  log::info(kGalleryDiag, "Gallery handshake sent", {{"total", to_upload}});
  progress(service, GallerySyncPhase::uploading_batches, 0, to_upload, fmt::format("Uploading {} photos", to_upload));

  // Division rounded up, so a partly filled last batch counts. If the batch size were 20, 45
  // photos would give (45 + 19) / 20 = 3 batches of 20, 20 and 5. With no photos the result is 0
  // and the loop does not run.
  const std::size_t total_batches = (photos.size() + kGalleryBatchSize - 1) / kGalleryBatchSize;
  // Counts photos the service confirmed, not photos sent, so it can lag behind the position in the
  // vector.
  std::uint64_t uploaded = 0;
  // Transport failures in a row. An accepted batch or a failure of another kind sets it back to 0.
  std::uint32_t consecutive = 0;
  std::vector<GalleryAsset> deferred;
  for (std::size_t i = 0; i < total_batches; ++i) {
    // The batch is a view into `photos`, so the vector must not change while the loop runs; the
    // parameter is const for that reason too. The last batch is cut to what is left.
    const std::size_t start = i * kGalleryBatchSize;
    const std::span<const GalleryAsset> batch(photos.data() + start,
                                              std::min(kGalleryBatchSize, photos.size() - start));
    // Caught here, the current batch has not been sent yet. It is saved together with the later
    // photos and the batches already put off, so a later sync can take them up.
    if (token.cancelled()) {
      const error::AppError cancelled = error::AppError::cancelled("gallery: between batches");
      persist_failed_batch(service.failed, unsent_from(deferred, photos, start), cancelled, backup_path);
      return error::fail(cancelled);
    }
    // Judged by position alone, so the last batch is marked as final even when earlier ones
    // failed.
    const bool is_final = i + 1 == total_batches;
    // The running count the service would reach if this batch succeeds. With 45 photos in all, 20
    // confirmed and a batch of 20, it is 40. Earlier photos that were not confirmed are not in it,
    // so the last batch may carry a number below the total.
    const auto upload_count = as_u32(std::min<std::uint64_t>(to_upload, uploaded + batch.size()));
    std::uint64_t batch_bytes = 0;
    for (const auto& a : batch) batch_bytes += a.file_size;
    const double batch_mb = static_cast<double>(batch_bytes) / 1'048'576.0;
    log::info(kGalleryDiag,
              fmt::format("Gallery batch {}/{} → server: {} photos, {:.2f} MB", i + 1, total_batches, batch.size(),
                          batch_mb),
              {{"batch_index", static_cast<std::uint64_t>(i + 1)},
               {"total_batches", static_cast<std::uint64_t>(total_batches)},
               {"batch_size", static_cast<std::uint64_t>(batch.size())},
               {"batch_mb", fmt::format("{:.2f}", batch_mb)},
               {"is_final", is_final}});
    // Tested once per batch so that the per-photo strings are built only when the log level asks
    // for them.
    if (log::enabled(log::Level::debug, media::detail::kPassthroughTarget)) {
      for (const auto& a : batch) {
        if (!a.file_path) continue;
        // The extension without its dot, so "a.HEIC" gives "HEIC". `has_extension` must hold
        // before `substr(1)`, which throws on an empty string. A name that is not valid UTF-8 is
        // logged with an empty extension.
        const std::string ext = fs::path(a.filename).has_extension() && text::is_valid_utf8(a.filename)
                                    ? fs::path(a.filename).extension().string().substr(1)
                                    : std::string();
        log::debug(media::detail::kPassthroughTarget, "pre-upload media manifest",
                   {{"pipeline", "gallery"},
                    {"path", text::to_valid_utf8(*a.file_path)},
                    {"ext", ext},
                    {"mime", a.mime_type ? log::Display{*a.mime_type} : log::Display{"None"}}});
      }
    }

    auto reply = send_batch(service, batch, upload_count, to_upload, is_final, token);
    if (reply) {
      consecutive = 0;
      // An accepted batch does not mean that each photo in it was accepted. Only those the reply
      // lists are counted and recorded as synced; the others go straight to the failed store and
      // are not tried again in this run.
      const auto [confirmed, unconfirmed] = split_confirmed(batch, *reply);
      uploaded += confirmed.size();
      record_batch(service, confirmed);
      if (!unconfirmed.empty()) {
        persist_failed_batch(service.failed, unconfirmed, error::AppError::other(std::string(kGalleryUnconfirmedText)),
                             backup_path);
      }
      // Reports the confirmed photos only, so a listener can mark exactly these as uploaded.
      if (service.events) {
        GalleryItemBatchPayload payload{to_upload, as_u32(uploaded), {}};
        for (const auto& a : confirmed) payload.last_batch_asset_ids.push_back(a.asset_id);
        (void)service.events->emit(kGalleryItemBatchEvent, payload.to_json());
      }
      progress(service, GallerySyncPhase::uploading_batches, uploaded, to_upload,
               fmt::format("Uploaded {}/{} photos", uploaded, to_upload));
      continue;
    }
    const error::AppError& error = reply.error();
    // Cancelled during an attempt or in the wait between two. This batch has no confirmed result,
    // so it is saved along with what follows, as for a cancellation between batches.
    if (error.kind == error::ErrorKind::Cancelled) {
      persist_failed_batch(service.failed, unsent_from(deferred, photos, start), error, backup_path);
      return error::fail(error);
    }
    // Without a session the remaining batches would fail the same way, so the run ends at once.
    // The photos are collected first because their number also goes into the log.
    if (error::is_session_gone(error)) {
      const std::vector<GalleryAsset> unsent = unsent_from(deferred, photos, start);
      persist_failed_batch(service.failed, unsent, error, backup_path);
      log::error(kGalleryDiag, "Gallery: aborting run — signed out",
                 {{"batch_index", static_cast<std::uint64_t>(i + 1)},
                  {"not_uploaded", static_cast<std::uint64_t>(unsent.size())},
                  {"error", error.display()}});
      return error::fail(error);
    }
    if (transfer::is_transport_failure(error)) {
      ++consecutive;
      log::warn(kGalleryDiag, "Gallery batch: transport failure recorded",
                {{"batch_index", static_cast<std::uint64_t>(i + 1)},
                 {"consecutive", consecutive},
                 {"threshold", kGalleryTransportThreshold},
                 {"error", error.display()}});
      if (consecutive >= kGalleryTransportThreshold) {
        persist_failed_batch(service.failed, unsent_from(deferred, photos, start), error, backup_path);
        if (service.events) {
          const transfer::NetworkLostPayload lost{"gallery", consecutive, kGalleryTransportThreshold};
          (void)service.events->emit(transfer::kNetworkLostEvent, lost.to_json());
        }
        log::error(kGalleryDiag, "Gallery: aborting run — network appears lost",
                   {{"consecutive", consecutive}, {"threshold", kGalleryTransportThreshold}});
        return error::fail(error::AppError::network(
            error::codes::net_lost, fmt::format("Network lost: {} consecutive transport failures (last error: {})",
                                                kGalleryTransportThreshold, error.message)));
      }
      continue;
    }
    // This failure is not a transport failure, so it breaks the row that would otherwise count
    // towards a lost network.
    consecutive = 0;
    log::warn(kGalleryDiag, "Gallery batch exhausted retries — persisting to failed store",
              {{"batch_index", static_cast<std::uint64_t>(i + 1)},
               {"batch_size", static_cast<std::uint64_t>(batch.size())},
               {"error", error.display()}});
    // Kept in memory while the later batches go on, since one refused batch need not stop the
    // others. The photos are written to the failed store after the loop, or by `unsent_from` if
    // the run ends early.
    deferred.insert(deferred.end(), batch.begin(), batch.end());
  }

  // The put-off batches had different errors, so their rows get one common text; the particular
  // error of each batch is in the log.
  if (!deferred.empty()) {
    progress(service, GallerySyncPhase::retrying_failed, 0, deferred.size(),
             fmt::format("Saved {} photos for retry on next sync", deferred.size()));
    persist_failed_batch(service.failed, deferred, error::AppError::other("Gallery batch upload exhausted retries"),
                         backup_path);
  }
  // Put-off batches do not make the call fail. The caller sees them as a count below the total and
  // as pending rows in the failed store.
  return uploaded;
}

namespace {

// Tells the service the gallery source is connected unless it says so already; failures only warn.
void gallery_connect_handshake(const GallerySyncService& service) {
  // Three outcomes: connected, not connected, and check failed. The last two both send the connect
  // signal, because after a failed check the state is unknown and leaving the source unconnected
  // would be worse than a needless signal.
  auto status = transfer::once_more_after_401([&] { return service.upload->get_data_sources_status(); });
  if (status && *status) {
    log::info(kGalleryDiag, "Gallery: server reports already connected — skipping connect signal");
  } else if (status) {
    log::info(kGalleryDiag, "Gallery: server reports not yet connected — sending connect signal");
    if (auto c = service.upload->send_connect_signal(); !c) {
      log::warn(kGalleryDiag, "Gallery: connect signal failed (non-fatal — sync will continue)",
                {{"error", c.error().display()}});
    }
  } else {
    log::warn(kGalleryDiag, "Gallery: data-sources/status check failed — attempting connect signal anyway",
              {{"error", status.error().display()}});
    if (auto c = service.upload->send_connect_signal(); !c) {
      log::warn(kGalleryDiag, "Gallery: connect signal failed after status-check failure (non-fatal)",
                {{"error", c.error().display()}});
    }
  }
}

// Keeps only the chosen ids. An empty set therefore drops all photos, unlike a missing selection,
// for which the caller does not call this at all.
void gallery_apply_selection(std::vector<GalleryAsset>& photos, const GalleryIdSet& selection) {
  const std::uint64_t before = photos.size();
  std::erase_if(photos, [&](const GalleryAsset& a) { return !selection.contains(a.asset_id); });
  const std::uint64_t dropped = before - photos.size();
  log::info(
      kGalleryDiag,
      fmt::format("Gallery: selection filter applied ({} asset_ids in set, {} dropped)", selection.size(), dropped),
      {{"before_selection", before},
       {"after_selection", static_cast<std::uint64_t>(photos.size())},
       {"selection_dropped", dropped}});
}

// Retry mode: the rows of this backup that still have tries left, sent first and not compressed again.
struct GalleryRetrySet {
  // True as soon as the store returned a row, even if the files of those rows turn out to be gone.
  bool active = false;
  std::vector<GalleryAsset> photos;
  // Ids of the rows whose file still exists. They keep these photos out of the compressor and let
  // `gallery_upload_set` remove their library twins.
  GalleryIdSet already_compressed;
  // Ids whose kept file can no longer be read; their rows are deleted at the end of
  // `gallery_retry_set`.
  std::vector<std::string> dropped_missing;
};

GalleryRetrySet gallery_retry_set(const GallerySyncService& service, const std::string& backup_path,
                                  std::uint64_t parsed) {
  GalleryRetrySet retry;
  // A store that cannot be read is treated like one without rows, so the run goes on in normal
  // mode.
  const auto rows = service.failed.load_retryable(backup_path).value_or(std::vector<GalleryFailedRow>{});
  retry.active = !rows.empty();
  if (retry.active) {
    log::info(kGalleryDiag, "Gallery: entering retry mode (failed_media has rows for this backup)",
              {{"parsed", parsed}, {"failed_media_count", static_cast<std::uint64_t>(rows.size())}});
  }
  for (const auto& row : rows) {
    struct stat st {};
    // A row without its file cannot be resent. Its id stays out of `already_compressed`, so the
    // same photo, if the library still lists it, goes through this run as an ordinary one and is
    // prepared anew.
    if (::stat(row.file_path.c_str(), &st) != 0) {
      retry.dropped_missing.push_back(row.asset_id);
      continue;
    }
    // Rebuilds the photo from its row. The stored digest comes along, so hashing leaves it alone
    // when it is present. The size is taken from the file as it is now, not from the row.
    GalleryAsset a;
    a.asset_id = row.asset_id;
    a.filename = row.filename;
    a.taken_at = row.taken_at;
    a.latitude = row.latitude;
    a.longitude = row.longitude;
    a.sha256 = row.sha256;
    a.file_path = row.file_path;
    // A kept original (switch off, or a failed compression) goes up as what it is.
    if (is_prepared_copy(row.file_path)) a.mime_type = "image/jpeg";
    a.file_size = static_cast<std::uint64_t>(st.st_size);
    retry.already_compressed.insert(a.asset_id);
    retry.photos.push_back(std::move(a));
  }
  if (!retry.dropped_missing.empty()) {
    // One call for all dropped ids. If it fails, the rows simply remain and are looked at again by
    // the next run.
    if (auto r = service.failed.remove_succeeded(retry.dropped_missing); !r) {
      log::warn(
          kGalleryDiag, "Gallery: removing dropped (file-missing) failed_media rows failed (non-fatal)",
          {{"error", r.error().display()}, {"dropped", static_cast<std::uint64_t>(retry.dropped_missing.size())}});
    }
  }
  return retry;
}

// The asset ids not to send again: the local synced set pruned to the server's, united with the server's.
GalleryIdSet gallery_already_synced(const GallerySyncService& service) {
  // With local ids {A, B} and server ids {B, C}, pruning removes A and the union gives {B, C}, so
  // A is sent again. If pruning the store fails, A stays and the result is {A, B, C}. If the
  // server cannot be asked, the result is {A, B}; if the local set cannot be read, it is the
  // server's alone.
  GalleryIdSet skip;
  if (auto local = service.synced.synced_asset_ids()) {
    skip = std::move(*local);
  } else {
    log::warn(kGalleryDiag,
              "Gallery: reading synced asset_id set failed — skipping the pre-compression skip (will re-compress "
              "already-synced photos this run). Check cache-DB integrity.",
              {{"error", local.error().display()}});
  }
  if (auto server = service.upload->get_gallery_sync_state()) {
    log::info(kGalleryDiag, "Gallery: server sync-state fetched — union drives the pre-upload skip",
              {{"server_synced", static_cast<std::uint64_t>(server->size())},
               {"local_synced", static_cast<std::uint64_t>(skip.size())}});
    // The set in memory is pruned only when the store was, so that both keep the same view of
    // which local ids still count.
    if (auto pruned = service.synced.prune_to_server_set(*server)) {
      std::erase_if(skip, [&](const std::string& id) { return !server->contains(id); });
    } else {
      log::warn(kGalleryDiag, "Gallery prune before pre-upload skip failed — stale local rows may over-skip",
                {{"error", pruned.error().display()}});
    }
    // Adds photos the service holds but this cache does not know of, for example after the cache
    // was lost.
    skip.insert(server->begin(), server->end());
  } else {
    log::warn(kGalleryDiag,
              "Gallery: /gallery/sync-state fetch failed — pre-upload skip uses the local set only (server sha256 "
              "dedup still applies)",
              {{"error", server.error().display()}});
  }
  return skip;
}

// Counts where photos left the run, filled in by the steps in turn and read for the logs, the
// final text and the outcome. `duplicate_content` is only a tally and does not by itself mean that
// those photos were removed.
struct GalleryFunnel {
  std::uint64_t skipped_already_synced = 0;
  std::uint64_t unresolved = 0;
  std::uint64_t refused = 0;
  std::uint64_t duplicate_content = 0;
  std::uint64_t sha_skipped = 0;
};

// Photos whose file is not theirs (gallery_parser: `refusal`) are recorded as failed with the reason,
// out of tries, so no retry sends them either, and leave this run.
void gallery_refuse_files(const GallerySyncService& service, std::vector<GalleryAsset>& photos, GalleryRetrySet& retry,
                          const std::string& backup_path, GalleryFunnel& funnel) {
  // Ids are collected first and erased afterwards, since the loop is still reading `photos`. A
  // photo is refused only if it carries a reason and has a file to name in the row.
  GalleryIdSet refused;
  for (const auto& a : photos) {
    if (!a.refusal || !a.file_path) continue;
    refused.insert(a.asset_id);
    const GalleryFailedRow row{.asset_id = a.asset_id,
                               .backup_path = backup_path,
                               .file_path = *a.file_path,
                               .filename = a.filename,
                               .taken_at = a.taken_at,
                               .retry_count = transfer::kRowRetryLimit,
                               .error_message = *a.refusal,
                               .latitude = a.latitude,
                               .longitude = a.longitude};
    // A failed write is only logged: the photo still leaves this run, because keeping it out does
    // not depend on the row.
    if (auto r = service.failed.save_failed(row); !r) {
      log::warn(kGalleryDiag, "Gallery failed-store write failed",
                {{"asset_id", a.asset_id}, {"error", r.error().display()}});
    }
  }
  if (refused.empty()) return;
  // Both lists have to be cleaned. A refused photo left among the retry rows would be put back
  // into the run by `gallery_upload_set`.
  std::erase_if(photos, [&](const GalleryAsset& a) { return refused.contains(a.asset_id); });
  std::erase_if(retry.photos, [&](const GalleryAsset& a) { return refused.contains(a.asset_id); });
  funnel.refused = refused.size();
  log::warn(kGalleryDiag, "Gallery: photos whose backup file is far larger than recorded are not uploaded",
            {{"refused", funnel.refused}});
}

// Drops what is synced already or has no local file, and puts the retry rows first.
void gallery_upload_set(std::vector<GalleryAsset>& photos, const GalleryIdSet& skip, GalleryRetrySet& retry,
                        GalleryFunnel& funnel) {
  // Synced photos go before those without a file, so a photo that is both counts as synced and not
  // as unresolved. Each count is the difference in size around its own step, which is why the
  // steps must not be merged.
  if (!skip.empty()) {
    const std::uint64_t before = photos.size();
    std::erase_if(photos, [&](const GalleryAsset& a) { return skip.contains(a.asset_id); });
    funnel.skipped_already_synced = before - photos.size();
  }
  const std::uint64_t before_unresolved = photos.size();
  std::erase_if(photos, [](const GalleryAsset& a) { return !a.file_path; });
  funnel.unresolved = before_unresolved - photos.size();

  // The library copy of a retried photo is removed first, otherwise it would be sent twice. The
  // rows are put in after the skip filter, so that filter does not apply to them. They are moved,
  // so `retry.photos` must not be read afterwards.
  if (retry.active) {
    std::erase_if(photos, [&](const GalleryAsset& a) { return retry.already_compressed.contains(a.asset_id); });
    photos.insert(photos.begin(), std::make_move_iterator(retry.photos.begin()),
                  std::make_move_iterator(retry.photos.end()));
  }
}

// Compresses and hashes the upload set, then drops what the service holds already by content.
error::Result<void> gallery_prepare_photos(const GallerySyncService& service, std::vector<GalleryAsset>& photos,
                                           const GalleryRetrySet& retry, bool image_processing_enabled,
                                           const runtime::CancellationToken& token, GalleryFunnel& funnel) {
  // Taken before the content de-dup, so it is the number of photos being prepared, which can be
  // higher than the number uploaded.
  const std::uint64_t counted = photos.size();
  progress(service, GallerySyncPhase::processing_images, 0, counted, fmt::format("Compressing {} photos", counted));
  GalleryCompressConfig cfg;
  cfg.out_dir = db::gallery_cache_dir();
  cfg.enabled = image_processing_enabled;
  // Order matters: compression may change a photo's file, hashing reads that file, and the content
  // filter needs the digests. An error from either stage ends the preparation and is passed up.
  if (auto done = process_gallery_images(photos, retry.already_compressed, cfg, service, token); !done) {
    return error::fail(std::move(done.error()));
  }
  if (auto done = hash_assets_sha256(photos, service, token); !done) return error::fail(std::move(done.error()));

  std::unordered_set<std::string> unique;
  std::uint64_t with_sha = 0;
  for (const auto& a : photos) {
    if (!a.sha256) continue;
    ++with_sha;
    unique.insert(*a.sha256);
  }
  // Digests x, x, y give 3 photos with a digest and 2 distinct ones, so 1 duplicate. The
  // comparison guards the unsigned subtraction. Nothing is removed here.
  funnel.duplicate_content = with_sha > unique.size() ? with_sha - unique.size() : 0;
  if (unique.size() < with_sha) {
    log::info(kGalleryDiag, "Gallery: in-run SHA duplicates detected",
              {{"photos_duplicate_content", funnel.duplicate_content},
               {"unique_shas", static_cast<std::uint64_t>(unique.size())},
               {"total_with_sha", with_sha}});
  }
  if (const std::uint64_t no_sha = photos.size() - with_sha; no_sha > 0) {
    log::warn(kGalleryDiag,
              fmt::format("Gallery: {} photos have no SHA after hashing — they'll upload but won't be dedup-skipped "
                          "next sync (re-upload risk). See earlier SHA-hash warnings.",
                          no_sha),
              {{"no_sha", no_sha}, {"total", static_cast<std::uint64_t>(photos.size())}});
  }
  // Unlike the earlier skip by asset id, this compares content, so it also finds a photo the
  // service holds under another id. It shortens `photos`, possibly to nothing, which the caller
  // has to check.
  funnel.sha_skipped = apply_sha_dedup(photos, service.synced, service.failed, retry.active);
  if (funnel.sha_skipped > 0) {
    log::info(kGalleryDiag, "Gallery: SHA dedup filter dropped already-on-server photos",
              {{"sha_skipped", funnel.sha_skipped}, {"remaining", static_cast<std::uint64_t>(photos.size())}});
  }
  return {};
}

// The quiet end of a run, used both when no photo was left to prepare and when the content filter
// dropped the last one. It still sends the `complete` phase, so listeners see the run finish, and
// records a checkpoint of 0, whose result is ignored.
GallerySyncOutcome gallery_nothing_to_upload(const GallerySyncService& service, std::uint64_t parsed,
                                             std::uint64_t in_run, std::string_view mode, std::uint64_t retried_count,
                                             const GalleryFunnel& funnel) {
  log::info(kGalleryDiag,
            fmt::format("Gallery: nothing to upload — funnel: {} parsed → {} asset_id-skipped, {} SHA-skipped, {} "
                        "iCloud-only → 0 to upload",
                        parsed, funnel.skipped_already_synced, funnel.sha_skipped, funnel.unresolved),
            {{"parsed", parsed},
             {"mode", mode},
             {"skipped_already_synced", funnel.skipped_already_synced},
             {"sha_skipped", funnel.sha_skipped},
             {"unresolved", funnel.unresolved},
             {"retried_count", retried_count}});
  // If photos were left out for lack of a local file, the text says so, since a plain "No photos
  // to sync" would hide why nothing was sent.
  progress(service, GallerySyncPhase::complete, 0, 0,
           funnel.unresolved > 0
               ? fmt::format("No photos available locally. {} are in iCloud — disable iCloud Photos to "
                             "sync them.",
                             funnel.unresolved)
               : std::string("No photos to sync"));
  (void)service.checkpoint.record(0);
  return GallerySyncOutcome{0, in_run, funnel.unresolved + funnel.refused, 0, funnel.duplicate_content};
}

}  // namespace

// ---- the run

error::Result<GallerySyncOutcome> run_gallery_sync(const GallerySyncService& service, const fs::path& backup,
                                                   const std::optional<GalleryIdSet>& selection,
                                                   std::optional<GalleryTime> from, std::optional<GalleryTime> to,
                                                   bool image_processing_enabled,
                                                   const runtime::CancellationToken& token) {
  // Held in the run's scope: every way out stops the ticker.
  std::jthread ticker =
      service.counters ? transfer::throughput_ticker(service.events, service.counters) : std::jthread{};
  // A monotonic clock, so the duration logged at the end is not distorted if the system time is
  // changed during the run.
  const auto started = platform::env().clock().now_mono();
  const std::string backup_path = backup.string();
  if (auto go = gallery_check_cancelled(token, "gallery: start"); !go) return error::fail(std::move(go.error()));

  // Returns nothing to check, as a failed signal does not stop the sync; only a cancellation does,
  // and that is tested next.
  gallery_connect_handshake(service);
  if (auto go = gallery_check_cancelled(token, "gallery: after connect handshake"); !go) {
    return error::fail(std::move(go.error()));
  }
  progress(service, GallerySyncPhase::reading_library, 0, 0, "Reading photos library");

  auto extracted = gallery_parser::extract_assets(backup, from, to);
  if (!extracted) return error::fail(std::move(extracted.error()));
  std::vector<GalleryAsset> photos = std::move(*extracted);
  const std::uint64_t parsed = photos.size();
  // No early return here: retry rows may still have photos to send even when the library gives
  // none.
  if (parsed == 0) {
    log::warn(kGalleryDiag,
              "Gallery: parser returned 0 in-scope photos — empty library, or Photos.sqlite missing / unrecognized "
              "schema.",
              {{"backup_path", text::to_valid_utf8(backup_path)}});
  }
  if (selection) gallery_apply_selection(photos, *selection);
  // What the run reports as its photos: the selection's, never the rest of the library.
  const std::uint64_t in_run = photos.size();

  GalleryRetrySet retry = gallery_retry_set(service, backup_path, parsed);
  // Counted now because refusing may remove rows and `gallery_upload_set` moves them out of the
  // set.
  const std::uint64_t retried_count = retry.photos.size();
  const GalleryIdSet skip = gallery_already_synced(service);
  GalleryFunnel funnel;
  // Must come before the upload set is built, as it cleans the library list and the retry list
  // while they are still separate.
  gallery_refuse_files(service, photos, retry, backup_path, funnel);
  gallery_upload_set(photos, skip, retry, funnel);
  if (service.events) transfer::emit_already_sent(*service.events, "gallery", funnel.skipped_already_synced);
  const std::uint64_t counted = photos.size();
  const std::string_view mode = retry.active ? "retry" : "normal";
  log::info(kGalleryDiag, "Gallery: upload set computed",
            {{"parsed", parsed},
             {"mode", mode},
             {"skipped_already_synced", funnel.skipped_already_synced},
             {"unresolved", funnel.unresolved},
             {"retried_count", retried_count},
             {"dropped_missing", static_cast<std::uint64_t>(retry.dropped_missing.size())},
             {"to_upload", counted}});

  if (auto go = gallery_check_cancelled(token, "gallery: before processing"); !go)
    return error::fail(std::move(go.error()));
  // Skipped for an empty set, which would otherwise announce "Compressing 0 photos".
  if (counted > 0) {
    if (auto done = gallery_prepare_photos(service, photos, retry, image_processing_enabled, token, funnel); !done) {
      return error::fail(std::move(done.error()));
    }
  }
  // Tested after preparation rather than through `counted`, because the content filter may have
  // emptied the vector in between.
  if (photos.empty()) return gallery_nothing_to_upload(service, parsed, in_run, mode, retried_count, funnel);

  if (auto go = gallery_check_cancelled(token, "gallery: before handshake"); !go)
    return error::fail(std::move(go.error()));
  // The loop announces and counts the photos that are still sent, after the content de-dup.
  const std::uint64_t to_upload = photos.size();
  auto uploaded = upload_gallery_batches(service, photos, backup_path, token);
  if (!uploaded) return error::fail(std::move(uploaded.error()));

  // The photos are already uploaded, so a checkpoint that cannot be written is logged and does not
  // turn the run into a failure.
  if (auto r = service.checkpoint.record(static_cast<std::int64_t>(*uploaded)); !r) {
    log::warn(kGalleryDiag, "Gallery checkpoint write failed (non-fatal)", {{"error", r.error().display()}});
  }
  // An unreadable count is taken as 0, and a negative one is raised to 0 before the cast, which
  // would otherwise turn it into a huge number.
  const auto pending =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, service.failed.pending_count().value_or(0)));
  progress(service, GallerySyncPhase::complete, *uploaded, to_upload,
           fmt::format("Gallery sync complete · {} uploaded, {} pending retry", *uploaded, pending));
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(platform::env().clock().now_mono() - started);
  log::info("resync", "Gallery sync complete",
            {{"source", "gallery"},
             {"photos_in_run", in_run},
             {"photos_uploaded", *uploaded},
             {"photos_unresolved", funnel.unresolved},
             {"photos_pending_retry", pending},
             {"duration_secs", static_cast<std::int64_t>(elapsed.count())}});
  // `in_run` was fixed after the selection, before filtering and before retry rows were added, so
  // the number uploaded need not match it. Photos without a local file and refused ones are
  // reported as one sum.
  return GallerySyncOutcome{*uploaded, in_run, funnel.unresolved + funnel.refused, pending, funnel.duplicate_content};
}

}  // namespace qm::gallery
