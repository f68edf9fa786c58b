// The photo grid's tiles of one screen: 24 photos of 12 MP (4032x3024 JPEGs, as a phone takes them) in
// a generated backup without thumbnail files. Measured through the command: `list_album_assets`
// answers, then the tiles are made in the background; `ready_after_listing_s` is the time from the
// answer until every tile is on disk (target <= 1 s), `listing_s` the answer itself. Against, in the
// same run: `vipsthumbnail --size 320x320` over the same 24 files, as many processes at once as we
// make tiles at once (`vs_vipsthumbnail` is ours over theirs). Also printed: the most descriptors held
// and the resident set's growth while the tiles were made (bounded by the workers, not the photos).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/gallery_commands.h"
#include "db/cache_db.h"
#include "gallery/gallery_photo_tiles.h"
#include "media/media_init.h"
#include "state/app_state.h"
#include "support/backup_fixture.h"
#include "support/bench_tools.h"
#include "support/image_fixtures.h"
#include "support/photos_db_builder.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kScreen = 24;
constexpr int kWidth = 4032;
constexpr int kHeight = 3024;

struct Fixture {
  qm::test::ScratchDir data;
  qm::test::ScratchDir scratch;
  std::unique_ptr<qm::test::BackupFixture> backup;
  std::vector<fs::path> files;
  qm::state::AppState app;
  std::size_t workers = qm::media::default_permit_count();

  Fixture() {
    ::setenv("QUILLMERE_ROAMING_DATA_DIR", data.path().c_str(), 1);
    if (!qm::media::init_media()) std::abort();
    backup = std::make_unique<qm::test::BackupFixture>();
    qm::test::PhotosDbBuilder library;
    const std::string jpeg = qm::test::media::encode(qm::test::media::phone_photo(kWidth, kHeight, 12),
                                                     qm::media::ImageFormat::Jpeg, 90);
    for (int i = 0; i < kScreen; ++i) {
      const std::string name = fmt::format("IMG_{:04}.JPG", i);
      // Each photo its own bytes (a different comment), so no file is another's copy.
      const std::string id = backup->add_file(qm::test::BackupFixture::kCameraRollDomain, "Media/DCIM/100APPLE/" + name,
                                              qm::test::media::pad(jpeg, qm::media::ImageFormat::Jpeg, jpeg.size() + 64 + i));
      files.push_back(backup->blob(id));
      library.asset({.uuid = fmt::format("P{}", i), .created = 100.0 * i, .filename = name, .directory = "DCIM/100APPLE"});
    }
    backup->place_photos(library.write(scratch.path() / "Photos.sqlite"));
    app.asset_scope = std::make_shared<qm::shell::AssetScope>();
  }
  fs::path fresh(const fs::path& dir) const {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_vipsthumbnail_s = 0;

void BM_vipsthumbnail_screen(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> runs;
  for (auto _ : state) {
    const fs::path out = f.fresh(f.scratch.path() / "vipsthumbnail");
    const auto start = std::chrono::steady_clock::now();
    const std::string target = (out / "%s.jpg[Q=75]").string();
    if (!qm::test::run_in_groups({"vipsthumbnail", "--size", "320x320", "-o", target}, f.files, f.workers, true)) {
      state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
      return;
    }
    runs.push_back(qm::test::seconds_since(start));
  }
  g_vipsthumbnail_s = qm::test::median(runs);
  state.counters["median_s"] = g_vipsthumbnail_s;
  state.counters["processes"] = static_cast<double>(f.workers);
}

void BM_photo_tiles_screen(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ready, listing;
  long descriptors = 0;
  double rss_growth_mib = 0;
  for (auto _ : state) {
    f.fresh(*qm::db::photo_tiles_dir());
    qm::test::reset_peak_rss();
    const long rss_before = qm::test::resident_kib();
    qm::test::DescriptorPeak peak;
    const auto start = std::chrono::steady_clock::now();
    auto rows = qm::commands::list_album_assets(f.app, f.backup->folder().string(), "__all__");
    const auto answered = std::chrono::steady_clock::now();
    if (!rows || rows->size() != kScreen) {
      state.SkipWithError("the listing failed");
      return;
    }
    qm::gallery::PhotoTileQueue::shared().wait_idle();
    ready.push_back(qm::test::seconds_since(answered));
    descriptors = std::max(descriptors, peak.stop());
    rss_growth_mib = std::max(rss_growth_mib, static_cast<double>(qm::test::peak_rss_kib() - rss_before) / 1024.0);
    listing.push_back(std::chrono::duration<double>(answered - start).count());
    for (const auto& r : *rows) {
      if (!fs::is_regular_file(r["thumbnailPath"].get<std::string>())) {
        state.SkipWithError("a tile is missing");
        return;
      }
    }
  }
  const double m = qm::test::median(ready);
  state.counters["ready_after_listing_s"] = m;
  state.counters["listing_s"] = qm::test::median(listing);
  state.counters["workers"] = static_cast<double>(f.workers);
  state.counters["peak_descriptors"] = static_cast<double>(descriptors);
  state.counters["rss_growth_MiB"] = rss_growth_mib;
  if (g_vipsthumbnail_s > 0) state.counters["vs_vipsthumbnail"] = m / g_vipsthumbnail_s;
  std::printf("photo tiles: %d photos of %dx%d ready %.3f s after the listing (target <= 1), listing %.3f s; "
              "vipsthumbnail %.3f s (%zu processes); ours/theirs %.2f; peak %ld descriptors, resident +%.0f MiB\n",
              kScreen, kWidth, kHeight, m, qm::test::median(listing), g_vipsthumbnail_s, f.workers,
              g_vipsthumbnail_s > 0 ? m / g_vipsthumbnail_s : 0.0, descriptors, rss_growth_mib);
}

BENCHMARK(BM_vipsthumbnail_screen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_photo_tiles_screen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
