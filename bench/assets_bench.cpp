// Time to serve the largest file of the embedded front end (lookup and
// decompression into a fresh buffer, as every request does).
#include <benchmark/benchmark.h>

#include "context/frontend_assets.h"

namespace {

using namespace orvel;

std::string largest_key() {
    const auto& bundle = frontend_asset_bundle();
    std::string key;
    std::size_t largest = 0;
    for (const auto& entry : bundle.entries())
        if (entry.file_length >= largest) {
            largest = entry.file_length;
            key = std::string(entry.key);
        }
    return key;
}

void BM_ServeLargestAsset(benchmark::State& state) {
    const auto& bundle = frontend_asset_bundle();
    auto key = largest_key();
    state.SetLabel(key);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = serve_asset(bundle, key);
        bytes += response ? response->body.size() : 0;
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMillisecond);

void BM_ServeIndexPage(benchmark::State& state) {
    const auto& bundle = frontend_asset_bundle();
    for (auto _ : state) benchmark::DoNotOptimize(serve_asset(bundle, "/"));
}
BENCHMARK(BM_ServeIndexPage);

}  // namespace
