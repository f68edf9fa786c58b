// Answering the script module through get_asset (path resolution, decompression, MIME type) against
// a plain BrotliDecoderDecompress of the same stored bytes, in the same run. Target: ratio <= 1.15
// (the `ratio` counter of BM_get_asset_vs_brotli).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "shell/assets/asset_data.h"
#include "shell/assets/asset_table.h"
#include "support/bench_compare.h"

namespace {

const qm::shell::assets::StoredAsset& script_module() {
  static const qm::shell::assets::StoredAsset* found = [] {
    for (const auto& stored : qm::shell::assets::stored_assets()) {
      if (stored.path.ends_with(".js")) return &stored;
    }
    std::abort();  // the embed tool never writes a table without the module
  }();
  return *found;
}

void served_module() {
  auto asset = qm::shell::assets::get_asset(script_module().path);
  benchmark::DoNotOptimize(asset);
}

void plain_decompress() {
  const auto& stored = script_module();
  const std::string_view packed = qm::shell::assets::stored_bytes(stored);
  std::size_t size = stored.plain_size;
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
  if (BrotliDecoderDecompress(packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &size,
                              out.get()) != BROTLI_DECODER_RESULT_SUCCESS) {
    std::abort();
  }
  benchmark::DoNotOptimize(out.get());
}

void BM_get_asset_vs_brotli(benchmark::State& state) {
  state.counters["plain_bytes"] = static_cast<double>(script_module().plain_size);
  qm::test::compare_with_plain(state, served_module, plain_decompress, 1.15);
}

}  // namespace

BENCHMARK(BM_get_asset_vs_brotli)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
