// The gallery run's preparation (compression, then SHA-256 of what goes up) against the tools a user
// would otherwise run, in the same run and with the same worker count n = min(4, processors) on both
// sides (VIPS_CONCURRENCY set, when unset, to processors / n):
//   (a) process_gallery_images + hash_assets_sha256 with the switch on, over 40 photos (24 noisy
//       4000x3000 JPEGs, 8 PNGs, 8 small JPEGs), against n `vipsthumbnail --size 1920x1080` processes
//       writing JPEGs, then n `sha256sum` processes over their outputs. Target: `vs_reference` <= 3.0
//       (our loop may encode up to three times).
//   (b) the switch-off path (the sources hashed) against n `sha256sum` processes over the same files.
//       Target: `vs_sha256sum` <= 1.25.
//   (c) peak resident memory of this process (its high-water mark; the tools run as children): `peak_rss_MiB`
//       <= 512 during (a); hashing a 300 MiB pass-through file adds `rss_growth_MiB` < 32.
// The photos are generated once into $TMPDIR/qm-gallery-prepare-photos and reused by later runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "gallery/gallery_sync_service.h"
#include "media/media_init.h"
#include "runtime/event_sink.h"
#include "support/bench_tools.h"
#include "support/image_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kNoisy = 24;
constexpr int kPng = 8;
constexpr int kSmall = 8;
constexpr std::uint64_t kLargeBytes = 300ull * 1024 * 1024;

double peak_rss_mib() { return static_cast<double>(qm::test::peak_rss_kib()) / 1024.0; }

void save(const vips::VImage& image, const fs::path& path, bool png) {
  if (png) {
    vips::VTarget target = vips::VTarget::new_to_file(path.c_str());
    image.pngsave_target(target);
    return;
  }
  VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()->set("Q", 90));
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fwrite(VIPS_AREA(blob)->data, 1, VIPS_AREA(blob)->length, out);
  std::fclose(out);
  vips_area_unref(VIPS_AREA(blob));
}

struct Fixture {
  fs::path photos;
  fs::path work;
  std::vector<fs::path> files;
  std::vector<std::string> names;
  std::size_t workers = qm::gallery::gallery_worker_limit(0);
  std::shared_ptr<qm::gallery::GallerySyncService> service;

  Fixture() {
    if (std::getenv("VIPS_CONCURRENCY") == nullptr) {
      const std::size_t cpus = std::max<std::size_t>(1, qm::media::available_processors());
      ::setenv("VIPS_CONCURRENCY", std::to_string(std::max<std::size_t>(1, cpus / workers)).c_str(), 1);
    }
    if (!qm::media::init_media()) std::abort();
    const char* base = std::getenv("TMPDIR");
    const fs::path tmp = base != nullptr && *base == '/' ? base : "/tmp";
    photos = tmp / "qm-gallery-prepare-photos";
    fs::create_directories(photos);
    for (int i = 0; i < kNoisy + kPng + kSmall; ++i) {
      const bool png = i >= kNoisy && i < kNoisy + kPng;
      const std::string name = fmt::format("IMG_{:04}.{}", i, png ? "PNG" : "JPG");
      const fs::path path = photos / name;
      if (!fs::exists(path)) {
        if (i < kNoisy) save(qm::test::media::phone_photo(4000, 3000, 12), path, false);
        else if (png) save(qm::test::media::phone_photo(1600, 1200, 4), path, true);
        else save(qm::test::media::phone_photo(640, 480, 6), path, false);
      }
      files.push_back(path);
      names.push_back(name);
    }
    std::string pattern = (tmp / "qm-gallery-prepare-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    work = pattern;
    const std::string db = (work / "quillmere.db").string();
    service = std::make_shared<qm::gallery::GallerySyncService>(
        nullptr, nullptr, qm::gallery::GalleryFailedStore::open(db, "bench").value(),
        qm::gallery::GallerySyncedStore::open(db, "bench").value(),
        qm::gallery::GalleryCheckpointStore::open(db).value());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  std::vector<qm::gallery::GalleryAsset> assets() const {
    std::vector<qm::gallery::GalleryAsset> out(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      out[i].asset_id = fmt::format("A-{}", i);
      out[i].filename = names[i];
      out[i].file_path = files[i].string();
      out[i].latitude = 1.0;  // no EXIF read: the reference tools read none either
    }
    return out;
  }
  fs::path fresh(const std::string& name) const {
    const fs::path dir = work / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_reference_s = 0;  // vipsthumbnail + sha256sum of the outputs
double g_sha256sum_s = 0;  // sha256sum of the sources

void BM_reference_prepare(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> runs;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh("thumbs");
    state.ResumeTiming();
    const auto start = Clock::now();
    const std::string target = (out / "%s_t.jpg[Q=75]").string();
    if (!qm::test::run_in_groups({"vipsthumbnail", "--size", "1920x1080", "-o", target}, f.files, f.workers, true)) {
      state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
      return;
    }
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(out)) made.push_back(e.path());
    if (!qm::test::run_in_groups({"sha256sum"}, made, f.workers, true)) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    runs.push_back(qm::test::seconds_since(start));
  }
  g_reference_s = qm::test::median(runs);
  state.counters["median_s"] = g_reference_s;
  state.counters["workers"] = static_cast<double>(f.workers);
}

// One preparation (both stages) of the 40 photos per iteration; the median seconds, or nothing after
// an error (reported on `state`).
std::optional<double> time_preparation(benchmark::State& state, bool enabled) {
  auto& f = fixture();
  std::vector<double> runs;
  for (auto _ : state) {
    state.PauseTiming();
    qm::gallery::GalleryCompressConfig cfg;
    cfg.enabled = enabled;
    cfg.out_dir = f.fresh("cache");
    auto photos = f.assets();
    qm::runtime::CancellationToken token;
    state.ResumeTiming();
    const auto start = Clock::now();
    auto done = qm::gallery::process_gallery_images(photos, {}, cfg, *f.service, token);
    if (done) done = qm::gallery::hash_assets_sha256(photos, *f.service, token);
    runs.push_back(qm::test::seconds_since(start));
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      return std::nullopt;
    }
    const auto converted = std::count_if(photos.begin(), photos.end(), [](const auto& a) { return a.mime_type; });
    state.counters["converted"] = static_cast<double>(converted);
  }
  const double m = qm::test::median(runs);
  state.counters["median_s"] = m;
  return m;
}

void BM_gallery_prepare(benchmark::State& state) {
  const auto m = time_preparation(state, true);
  if (!m) return;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  if (g_reference_s > 0) state.counters["vs_reference"] = *m / g_reference_s;
}

void BM_sha256sum_sources(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!qm::test::run_in_groups({"sha256sum"}, f.files, f.workers, true)) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    runs.push_back(qm::test::seconds_since(start));
  }
  g_sha256sum_s = qm::test::median(runs);
  state.counters["median_s"] = g_sha256sum_s;
}

void BM_gallery_switch_off(benchmark::State& state) {
  const auto m = time_preparation(state, false);
  if (m && g_sha256sum_s > 0) state.counters["vs_sha256sum"] = *m / g_sha256sum_s;
}

// First, so that the peak before it is the process's start-up size.
void BM_hash_large_passthrough(benchmark::State& state) {
  auto& f = fixture();
  const fs::path large = f.work / "large.JPG";
  {
    FILE* out = std::fopen(large.c_str(), "wb");
    if (out == nullptr) std::abort();
    const std::string chunk(1 << 20, 'q');
    for (std::uint64_t i = 0; i < kLargeBytes / chunk.size(); ++i) std::fwrite(chunk.data(), 1, chunk.size(), out);
    std::fclose(out);
  }
  const double before = peak_rss_mib();
  for (auto _ : state) {
    const auto digest = qm::gallery::hash_file_sha256(large.string());
    if (!digest) {
      state.SkipWithError(digest.error().message.c_str());
      return;
    }
  }
  state.counters["rss_growth_MiB"] = peak_rss_mib() - before;
  fs::remove(large);
}

}  // namespace

BENCHMARK(BM_hash_large_passthrough)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_reference_prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_gallery_prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_sha256sum_sources)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_gallery_switch_off)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
