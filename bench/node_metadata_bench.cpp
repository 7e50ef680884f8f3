// Cost of reading node metadata from names, as the proxy list and the cost view do for every node
// of a profile: each iteration reads one of 10,000 realistic names, so the time column is the cost
// per name. Normalising alone is the baseline every call pays.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/node_metadata.hpp"

namespace quorvine::node_metadata {
namespace {

constexpr std::size_t kNames = 10000;

// Shapes that subscription providers use: flags, Chinese and English names, cities, line kinds,
// rates in several spellings, and the informational entries that name no region at all.
constexpr std::array<std::string_view, 20> kShapes = {
    "🇺🇸 美国 洛杉矶 {}",
    "🇭🇰 香港 IPLC {} | 1.5x",
    "HK-{} BGP",
    "日本 东京 {} 倍率:2",
    "SG Singapore {} x0.8",
    "🇹🇼 台湾 家宽 {}",
    "[Trojan] 韩国 首尔 {}",
    "🇬🇧 United Kingdom London {} 2x",
    "美国 San Jose {} [0.5倍]",
    "剩余流量：{}.45 GB",
    "套餐到期：2026-12-{}",
    "🇩🇪 德国 法兰克福 {}",
    "Turkey Istanbul {}",
    "🇦🇷 Argentina {} | 0.2x",
    "JP-Osaka-{}-Premium",
    "V2 US Seattle {} (Netflix)",
    "ＨＫ　香港 {} 专线",
    "🇸🇬 新加坡 {} 倍率：3",
    "Canada Toronto {} 1x",
    "🇷🇺 Russia Moscow {}",
};

std::vector<std::string> realistic_names() {
  std::vector<std::string> names;
  names.reserve(kNames);
  for (std::size_t i = 0; i < kNames; ++i) {
    std::string name(kShapes[i % kShapes.size()]);
    const std::string number = std::to_string(i / kShapes.size() % 100);
    name.replace(name.find("{}"), 2, number);
    names.push_back(std::move(name));
  }
  return names;
}

const std::vector<std::string>& names() {
  static const std::vector<std::string> NAMES = realistic_names();
  return NAMES;
}

void BM_Normalize(benchmark::State& state) {
  const auto& all = names();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalize(all[next]));
    next = (next + 1) % all.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Parse(benchmark::State& state) {
  const auto& all = names();
  benchmark::DoNotOptimize(parse(all.front()));  // the shared values are built once, not timed
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse(all[next]));
    next = (next + 1) % all.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_Normalize);
BENCHMARK(BM_Parse);

}  // namespace
}  // namespace quorvine::node_metadata
