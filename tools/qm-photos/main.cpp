// qm-photos: a backup's photo library from the command line, read as the program reads it.
//
//   qm-photos extract BACKUP [--from RFC3339] [--to RFC3339]   one JSON object per camera-roll photo and line
//   qm-photos library BACKUP                                   {"photos":[…],"collections":[…]}
//
// Nothing is written into BACKUP; snapshots of a library whose log holds frames go under the roaming
// folder (QUILLMERE_ROAMING_DATA_DIR), as the program's do. The log goes to standard error, at DEBUG
// unless QUILLMERE_LOG says otherwise. An error prints its JSON form on standard error and exits 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "gallery/gallery_library.h"
#include "gallery/gallery_parser.h"
#include "log/filter.h"
#include "log/sink.h"
#include "time/rfc3339.h"

namespace {

using nlohmann::ordered_json;

// Passes log lines to standard error, so standard output carries nothing but the JSON results.
// Each line is written exactly as received, with no newline added here.
class PhotosStderrSink final : public qm::log::Sink {
 public:
  void consume(const qm::log::Event&, std::string_view line) override {
    // Holding the lock across the write keeps lines logged from different threads whole and
    // unmixed.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

// An empty optional becomes JSON null instead of a missing key, so every object has the same set
// of keys. Both arms of the conditional are spelled as ordered_json because the two need a common
// type.
template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
ordered_json asset_json(const qm::gallery::GalleryAsset& a) {
  ordered_json o;
  o["asset_id"] = a.asset_id;
  o["taken_at"] = a.taken_at;
  o["filename"] = a.filename;
  o["directory"] = a.directory;
  o["latitude"] = or_null(a.latitude);
  o["longitude"] = or_null(a.longitude);
  o["file_path"] = or_null(a.file_path);
  return o;
}

ordered_json photo_json(const qm::gallery::LibraryPhoto& p) {
  ordered_json o;
  o["pk"] = p.pk;
  o["uuid"] = p.uuid;
  o["filename"] = p.filename;
  o["directory"] = p.directory;
  o["taken_at"] = p.taken_at;
  o["latitude"] = or_null(p.latitude);
  o["longitude"] = or_null(p.longitude);
  o["burst_id"] = or_null(p.burst_id);
  o["favorite"] = p.favorite;
  o["kind"] = qm::gallery::media_kind_name(p.kind);
  return o;
}

ordered_json collection_json(const qm::gallery::LibraryCollection& c) {
  ordered_json o;
  o["id"] = c.id;
  o["title"] = c.title;
  o["members"] = c.members;
  o["parent_id"] = or_null(c.parent_id);
  o["is_folder"] = c.is_folder;
  o["group"] = qm::gallery::selection_name(c.group);
  return o;
}

// Returns the exit status instead of exiting, so main still reaches its flush and sink removal
// after an error.
int report(const qm::error::AppError& e) {
  std::cerr << e.serialize().dump() << "\n";
  return 1;
}

// CLI11 check: the text must be an RFC 3339 date-time with an offset.
std::string rfc3339_check(const std::string& text) {
  // CLI11 takes an empty string as a pass and any other string as the message to show.
  return qm::time::parse_rfc3339(text) ? std::string() : "not an RFC 3339 date-time: " + text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Quillmere photo library reader"};
  // Exactly one subcommand must be given, which is why a plain else further down can stand for
  // library.
  app.require_subcommand(1);

  // Both subcommands bind their BACKUP argument to this one string, as only one of them can run.
  std::string backup;
  std::string from_text, to_text;
  auto* extract = app.add_subcommand("extract", "List the camera-roll photos a gallery sync would upload");
  extract->add_option("BACKUP", backup, "the backup folder (holding Manifest.db)")->required();
  extract->add_option("--from", from_text, "only photos taken at or after this instant")->check(rfc3339_check);
  extract->add_option("--to", to_text, "only photos taken at or before this instant")->check(rfc3339_check);
  auto* library = app.add_subcommand("library", "Print the browsing model: photos and collections");
  library->add_option("BACKUP", backup, "the backup folder (holding Manifest.db)")->required();

  // On a parse error or --help this macro returns from main, before the sink is registered.
  CLI11_PARSE(app, argc, argv);

  PhotosStderrSink sink;
  // The sink is a local registered by reference, so it has to be removed before main returns.
  qm::log::add_sink(sink);
  const char* env = std::getenv(std::string(qm::log::kFilterEnvVar).c_str());
  qm::log::set_filter(env ? qm::log::Filter::from_env() : *qm::log::Filter::parse("debug"));

  int status = 0;
  if (*extract) {
    std::optional<qm::gallery::GalleryTime> from, to;
    // Empty text means the option was not given and leaves that bound unset; either bound can be
    // used alone.
    if (!from_text.empty()) from = qm::time::parse_rfc3339(from_text);
    if (!to_text.empty()) to = qm::time::parse_rfc3339(to_text);
    auto assets = qm::gallery::gallery_parser::extract_assets(backup, from, to);
    if (!assets) {
      status = report(assets.error());
    } else {
      for (const auto& a : *assets) std::cout << asset_json(a).dump() << "\n";
    }
  } else {
    // The result has two layers: the outer one holds an error, the inner one is empty when there
    // is no library. Both are tested before **opened reaches the snapshot.
    auto opened = qm::gallery::photos_snapshot(backup);
    if (!opened) {
      status = report(opened.error());
    } else if (!*opened) {
      status = report(qm::error::AppError::parse(std::string(qm::gallery::gallery_parser::kLibraryNotFound)));
    } else {
      auto photos = qm::gallery::gallery_library::load_photos(**opened);
      // Collections are built from the photos just loaded. If those failed, a default Result fills
      // the variable and is never read, because photos is tested first below.
      auto collections = photos ? qm::gallery::gallery_library::load_collections(**opened, *photos)
                                : qm::error::Result<std::vector<qm::gallery::LibraryCollection>>{};
      if (!photos) {
        status = report(photos.error());
      } else if (!collections) {
        status = report(collections.error());
      } else {
        ordered_json out;
        // Set up front so that an empty library prints [] here; without it the key would hold
        // null.
        out["photos"] = ordered_json::array();
        for (const auto& p : *photos) out["photos"].push_back(photo_json(p));
        out["collections"] = ordered_json::array();
        for (const auto& c : *collections) out["collections"].push_back(collection_json(c));
        std::cout << out.dump() << "\n";
      }
    }
  }
  std::cout.flush();
  qm::log::remove_sink(sink);
  return status;
}
