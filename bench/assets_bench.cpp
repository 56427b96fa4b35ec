// The embedded interface files: finding a key in the generated table (against a hash map
// built at start-up from the same keys), expanding a file, and serving a route.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "context/assets/assets.hpp"

namespace {

std::vector<std::string> all_keys() {
  std::vector<std::string> keys;
  for (const auto& e : context::assets::entries()) keys.emplace_back(e.key);
  return keys;
}

void BM_FindGeneratedTable(benchmark::State& state) {
  const auto keys = all_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(context::assets::find(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_FindGeneratedTable);

// Baseline: std::unordered_map<std::string, ...>, looked up by a std::string key.
void BM_FindUnorderedMap(benchmark::State& state) {
  const auto keys = all_keys();
  std::unordered_map<std::string, const context::assets::Entry*> map;
  for (const auto& e : context::assets::entries()) map.emplace(e.key, &e);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_FindUnorderedMap);

void BM_GetLargestFile(benchmark::State& state) {
  const context::assets::Entry* largest = nullptr;
  for (const auto& e : context::assets::entries()) {
    if (!largest || e.size > largest->size) largest = &e;
  }
  for (auto _ : state) benchmark::DoNotOptimize(context::assets::get(largest->key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest->size));
  state.SetLabel(largest->key);
}
BENCHMARK(BM_GetLargestFile);

void BM_ServeRoute(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        context::assets::serve("/mail/archive/0b6f8a53-3d1e-4c8a-9f0e-2a7c1d5e9b41"));
  }
}
BENCHMARK(BM_ServeRoute);

void BM_ServeScript(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(context::assets::serve("/_app/immutable/entry/app.js"));
}
BENCHMARK(BM_ServeScript);

}  // namespace

BENCHMARK_MAIN();
