#include "media/media_init.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "log/log.h"

namespace qm::media {

namespace {

constexpr std::string_view kVipsTarget = "media::image_processor";
constexpr std::string_view kExifTarget = "media::exif";
constexpr std::size_t kMaxJobs = 4;

// Class names of the only codecs backup content may reach: each format's own loader from a source
// (we open files ourselves), HEIF's for the photo tiles (called only after our sniff saw its box),
// ImageMagick's file loader for BMP (called only after our sniff saw "BM", with the coder forced),
// and the savers write_encoded_image uses.
constexpr const char* kAllowedOperations[] = {
    "VipsForeignLoadJpegSource",   "VipsForeignLoadPngSource",    "VipsForeignLoadNsgifSource",
    "VipsForeignLoadWebpSource",   "VipsForeignLoadTiffSource",   "VipsForeignLoadMagickFile",
    "VipsForeignLoadHeifSource",
    "VipsForeignSaveJpegBuffer",   "VipsForeignSavePngTarget",    "VipsForeignSaveCgifTarget",
    "VipsForeignSaveWebpBuffer",   "VipsForeignSaveTiffTarget",   "VipsForeignSaveMagickBuffer",
};

void vips_log_handler(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message,
                      gpointer /*data*/) {
  log::debug(kVipsTarget, "libvips message", {{"text", message ? message : ""}});
}

thread_local int quiet_exif = 0;

void exiv2_log_handler(int /*level*/, const char* message) {
  if (quiet_exif > 0) return;
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log::debug(kExifTarget, "exiv2 message", {{"text", text}});
}

error::Result<void> start_exiv2() {
  Exiv2::LogMsg::setHandler(exiv2_log_handler);
  Exiv2::enableBMFF(true);
  // The XMP toolkit's start-up is not thread-safe; done once here, files may be read in parallel.
  if (!Exiv2::XmpParser::initialize()) return error::fail(error::AppError::internal("exiv2 XMP start-up failed"));
  return {};
}

error::Result<void> start_vips() {
  if (vips_init("quillmere") != 0) {
    std::string why = vips_error_buffer();
    vips_error_clear();
    return error::fail(error::AppError::internal("libvips start-up failed: " + why));
  }
  g_log_set_handler("VIPS",
                    static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                    vips_log_handler, nullptr);
  vips_cache_set_max(0);
  if (std::getenv("VIPS_CONCURRENCY") == nullptr) {
    const std::size_t cpus = std::max<std::size_t>(1, available_processors());
    const std::size_t jobs = default_permit_count();
    vips_concurrency_set(static_cast<int>(std::max<std::size_t>(1, cpus / jobs)));
  }
  vips_operation_block_set("VipsForeignLoad", TRUE);
  vips_operation_block_set("VipsForeignSave", TRUE);
  for (const char* name : kAllowedOperations) vips_operation_block_set(name, FALSE);
  return {};
}

}  // namespace

error::Result<void> init_exif() {
  static std::once_flag once;
  static error::Result<void> outcome;
  std::call_once(once, [] { outcome = start_exiv2(); });
  return outcome;
}

error::Result<void> init_media() {
  static std::once_flag once;
  static error::Result<void> outcome;
  std::call_once(once, [] {
    outcome = start_vips();
    if (outcome) outcome = init_exif();
  });
  return outcome;
}

QuietExifMessages::QuietExifMessages() { ++quiet_exif; }
QuietExifMessages::~QuietExifMessages() { --quiet_exif; }

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::size_t default_permit_count() {
  const std::size_t cpus = available_processors();
  return cpus == 0 ? kMaxJobs : std::min(kMaxJobs, cpus);
}

}  // namespace qm::media
