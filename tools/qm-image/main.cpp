// qm-image: the image preparation of a sync run, on one file, from the command line.
//
//   qm-image process SRC --name NAME [--enabled]   prints {"path","mime","size","converted"}
//   qm-image gallery SRC --name NAME [--enabled] [--out-dir DIR]
//                                                  the gallery compressor with a run's settings; prints
//                                                  the same object (copies go to DIR, by default the
//                                                  gallery cache beside the cache database)
//   qm-image gps FILE                              prints "LAT LON" or "none"
//
// The log goes to standard error, at DEBUG unless QUILLMERE_LOG says otherwise.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/cache_db.h"
#include "gallery/gallery_image_compressor.h"
#include "log/filter.h"
#include "log/sink.h"
#include "media/exif.h"
#include "media/image_processor.h"
#include "media/media_init.h"

namespace {

class StderrSink final : public qm::log::Sink {
 public:
  void consume(const qm::log::Event&, std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Quillmere image preparation, one file at a time"};
  app.require_subcommand(1);

  std::string src;
  std::string name;
  bool enabled = false;
  auto* process = app.add_subcommand("process", "Prepare SRC for upload as the sync runs do");
  process->add_option("SRC", src, "the file to read")->required();
  process->add_option("--name", name, "the attachment's own file name (its extension decides)")->required();
  process->add_flag("--enabled", enabled, "image processing switched on (off by default, as in the settings)");

  std::string gallery_src;
  std::string gallery_name;
  std::string out_dir;
  bool gallery_enabled = false;
  auto* gallery = app.add_subcommand("gallery", "Prepare SRC as a gallery run does");
  gallery->add_option("SRC", gallery_src, "the photo's file")->required();
  gallery->add_option("--name", gallery_name, "the photo's name in the library (its extension decides)")->required();
  gallery->add_flag("--enabled", gallery_enabled, "image processing switched on (off by default, as in the settings)");
  gallery->add_option("--out-dir", out_dir, "where the copy goes (default: the gallery cache)");

  std::string gps_file;
  auto* gps = app.add_subcommand("gps", "Print the EXIF GPS position of FILE");
  gps->add_option("FILE", gps_file, "the image")->required();

  CLI11_PARSE(app, argc, argv);

  StderrSink sink;
  qm::log::add_sink(sink);
  const char* env = std::getenv(std::string(qm::log::kFilterEnvVar).c_str());
  qm::log::set_filter(env ? qm::log::Filter::from_env() : *qm::log::Filter::parse("debug"));

  int status = 0;
  if (auto ready = qm::media::init_media(); !ready) {
    std::cerr << ready.error().message << "\n";
    status = 2;
  } else if (*process || *gallery) {
    qm::error::Result<qm::media::ProcessedImage> result;
    if (*process) {
      qm::media::ImageProcessingConfig cfg;
      cfg.enabled = enabled;
      result = qm::media::process_image(src, name, cfg);
    } else {
      qm::gallery::GalleryCompressConfig cfg;
      cfg.enabled = gallery_enabled;
      cfg.out_dir = out_dir.empty() ? qm::db::gallery_cache_dir() : std::optional<std::filesystem::path>(out_dir);
      result = qm::gallery::compress_photo(gallery_src, gallery_name, cfg);
    }
    if (result) {
      nlohmann::ordered_json out;
      out["path"] = result->path;
      out["mime"] = result->mime ? nlohmann::ordered_json(*result->mime) : nlohmann::ordered_json(nullptr);
      out["size"] = result->size;
      out["converted"] = result->converted;
      std::cout << out.dump() << "\n";
    } else {
      std::cerr << result.error().serialize().dump() << "\n";
      status = 1;
    }
  } else {
    const auto position = qm::media::read_gps(gps_file);
    std::cout << (position ? fmt::format("{} {}", position->latitude, position->longitude) : std::string("none"))
              << "\n";
  }
  qm::log::remove_sink(sink);
  return status;
}
