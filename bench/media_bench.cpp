// Media preparation against libvips's own thumbnailer, in the same run and with the same
// VIPS_CONCURRENCY (set here, when unset, to what the processor uses per image):
//   (a) process_image on a 12-megapixel JPEG (4000x3000, quality 90), orientation 1 and 6, against
//       `vipsthumbnail --size 1920x1080 -o %s_t.jpg[Q=75]` invoked once over the copies. Target: the
//       `vs_vipsthumbnail` counter (median per image, ours / theirs) <= 2.0.
//   (b) process_attachments over 24 such copies, half with orientation 6, at n = min(4, processors),
//       against n vipsthumbnail processes sharing the files. Target: `vs_vipsthumbnail` (images per
//       second, ours / theirs) >= 0.5. Peak memory: run with --benchmark_filter=BM_process_attachments
//       under `/usr/bin/time -v` (target <= 640 MiB maximum resident set size).
//   (c) process_attachments over 48 such copies with one job and with four: the P = 4 run prints
//       `vs_p1` (images per second, P = 4 / P = 1; target >= 3 with at least 4 processors). Peak
//       memory: --benchmark_filter='BM_process_attachments_permits/4$' (target <= 400 MB).
// vipsthumbnail comes with libvips-tools; without it the comparisons are skipped with an error.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "imessage/attachment_processor.h"
#include "media/image_processor.h"
#include "media/media_init.h"
#include "runtime/event_sink.h"
#include "support/bench_tools.h"

namespace {

namespace fs = std::filesystem;
using qm::test::median;
using qm::test::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kSingleCopies = 8;
constexpr int kBatch = 24;
constexpr int kPermitBatch = 48;

// A photograph-like picture: smooth light and colour with fine grain, about 4 MB at quality 90.
std::string photo_jpeg() {
  const vips::VImage xy = vips::VImage::xyz(kWidth, kHeight);
  const vips::VImage x = xy[0] / static_cast<double>(kWidth);
  const vips::VImage y = xy[1] / static_cast<double>(kHeight);
  const vips::VImage grain = vips::VImage::gaussnoise(kWidth, kHeight, vips::VImage::option()->set("sigma", 9.0));
  const vips::VImage r = x * 160 + (y * 6.3).sin() * 20 + grain;
  const vips::VImage g = y * 140 + (x * 9.1).cos() * 25 + grain;
  const vips::VImage b = (x + y) * 90 + 30 + grain;
  const vips::VImage rgb = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  VipsBlob* blob = rgb.jpegsave_buffer(vips::VImage::option()->set("Q", 90)->set("strip", true));
  std::string out(static_cast<const char*>(VIPS_AREA(blob)->data), VIPS_AREA(blob)->length);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

void set_orientation(const fs::path& path, int value) {
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  image->exifData()["Exif.Image.Orientation"] = static_cast<std::uint16_t>(value);
  image->writeMetadata();
}

struct Fixture {
  fs::path root;
  fs::path upright;  // orientation 1
  fs::path turned;   // orientation 6
  std::size_t permits = qm::media::default_permit_count();

  Fixture() {
    if (std::getenv("VIPS_CONCURRENCY") == nullptr) {
      const std::size_t cpus = std::max<std::size_t>(1, qm::media::available_processors());
      ::setenv("VIPS_CONCURRENCY", std::to_string(std::max<std::size_t>(1, cpus / permits)).c_str(), 1);
    }
    if (!qm::media::init_media()) std::abort();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/qm-media-bench-XXXXXX", base != nullptr && *base == '/' ? base : "/tmp");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    const std::string bytes = photo_jpeg();
    upright = root / "upright.jpg";
    turned = root / "turned.jpg";
    for (const auto& p : {upright, turned}) {
      FILE* out = std::fopen(p.c_str(), "wb");
      if (out == nullptr) std::abort();
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
    }
    set_orientation(upright, 1);
    set_orientation(turned, 6);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // `count` fresh copies in their own folder, alternating upright and turned when `mixed`.
  std::vector<fs::path> copies(const std::string& folder, int count, const fs::path& source, bool mixed) {
    const fs::path dir = root / folder;
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<fs::path> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(dir / fmt::format("IMG_{:04}.JPG", i));
      fs::copy_file(mixed && i % 2 == 1 ? turned : source, out.back());
    }
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `groups` vipsthumbnail processes at once, each over its own share of `files`.
bool run_vipsthumbnail(const std::vector<fs::path>& files, std::size_t groups) {
  return qm::test::run_in_groups({"vipsthumbnail", "--size", "1920x1080", "-o", "%s_t.jpg[Q=75]"}, files, groups);
}

double g_thumbnail_per_image[2] = {0, 0};  // seconds, by orientation: set by BM_vipsthumbnail
double g_thumbnail_rate = 0;               // images per second: set by BM_vipsthumbnail_parallel

void BM_vipsthumbnail(benchmark::State& state) {
  auto& f = fixture();
  const bool turned = state.range(0) == 6;
  std::vector<double> per_image;
  for (auto _ : state) {
    state.PauseTiming();
    const auto files = f.copies("thumb", kSingleCopies, turned ? f.turned : f.upright, false);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!run_vipsthumbnail(files, 1)) {
      state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
      return;
    }
    per_image.push_back(seconds_since(start) / kSingleCopies);
  }
  g_thumbnail_per_image[turned ? 1 : 0] = median(per_image);
  state.counters["median_ms_per_image"] = median(per_image) * 1000;
}

void BM_process_image(benchmark::State& state) {
  auto& f = fixture();
  const bool turned = state.range(0) == 6;
  qm::media::ImageProcessingConfig cfg;
  cfg.enabled = true;
  std::vector<double> per_image;
  for (auto _ : state) {
    state.PauseTiming();
    const auto files = f.copies("single", 1, turned ? f.turned : f.upright, false);
    state.ResumeTiming();
    const auto start = Clock::now();
    const auto r = qm::media::process_image(files[0].string(), files[0].filename().string(), cfg);
    per_image.push_back(seconds_since(start));
    if (!r || !r->converted) {
      state.SkipWithError(r ? "not converted" : r.error().message.c_str());
      return;
    }
  }
  state.counters["median_ms_per_image"] = median(per_image) * 1000;
  state.counters["source_MB"] = static_cast<double>(fs::file_size(turned ? f.turned : f.upright)) / 1e6;
  const double theirs = g_thumbnail_per_image[turned ? 1 : 0];
  if (theirs > 0) state.counters["vs_vipsthumbnail"] = median(per_image) / theirs;
}

void BM_vipsthumbnail_parallel(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> rates;
  for (auto _ : state) {
    state.PauseTiming();
    const auto files = f.copies("thumb-batch", kBatch, f.upright, true);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!run_vipsthumbnail(files, f.permits)) {
      state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
      return;
    }
    rates.push_back(kBatch / seconds_since(start));
  }
  g_thumbnail_rate = median(rates);
  state.counters["images_per_s"] = g_thumbnail_rate;
  state.counters["processes"] = static_cast<double>(f.permits);
}

class NullSink final : public qm::runtime::EventSink {
 public:
  qm::error::Result<void> emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

// `files` as the attachments of a run, all staged.
std::vector<qm::imessage::AttachmentDto> staged_attachments(const std::vector<fs::path>& files) {
  std::vector<qm::imessage::AttachmentDto> list(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    list[i].rowid = static_cast<std::int64_t>(i);
    list[i].filename = files[i].filename().string();
    list[i].resolved_path = files[i].string();
    list[i].mime_type = "image/jpeg";
  }
  return list;
}

// Images per second of each timed process_attachments call over `count` fresh copies; empty after
// a failure, which is reported on `state`.
std::vector<double> time_process_attachments(benchmark::State& state, int count, const qm::media::PrepOptions& options) {
  auto& f = fixture();
  auto sink = std::make_shared<NullSink>();
  qm::media::ImageProcessingConfig cfg;
  cfg.enabled = true;
  std::vector<double> rates;
  for (auto _ : state) {
    state.PauseTiming();
    auto list = staged_attachments(f.copies("batch", count, f.upright, true));
    qm::runtime::CancellationToken cancel;
    state.ResumeTiming();
    const auto start = Clock::now();
    const auto r = qm::imessage::process_attachments(sink, list, cfg, cancel, options);
    rates.push_back(count / seconds_since(start));
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return {};
    }
  }
  return rates;
}

void BM_process_attachments(benchmark::State& state) {
  const auto rates = time_process_attachments(state, kBatch, {});
  if (rates.empty()) return;
  state.counters["images_per_s"] = median(rates);
  state.counters["jobs"] = static_cast<double>(fixture().permits);
  if (g_thumbnail_rate > 0) state.counters["vs_vipsthumbnail"] = median(rates) / g_thumbnail_rate;
}

double g_one_job_rate = 0;

void BM_process_attachments_permits(benchmark::State& state) {
  qm::media::PrepOptions options;
  options.permits = static_cast<std::size_t>(state.range(0));
  const auto rates = time_process_attachments(state, kPermitBatch, options);
  if (rates.empty()) return;
  const double rate = median(rates);
  state.counters["images_per_s"] = rate;
  if (options.permits == 1) {
    g_one_job_rate = rate;
  } else if (g_one_job_rate > 0) {
    state.counters["vs_p1"] = rate / g_one_job_rate;
  }
}

}  // namespace

BENCHMARK(BM_vipsthumbnail)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_process_image)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_vipsthumbnail_parallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_process_attachments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_process_attachments_permits)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
