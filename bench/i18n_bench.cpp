// Cost of the message catalogs: building a bundle on first use (parsing a catalog of the real
// size class) and one translated lookup, against a lookup in the source language as baseline.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "store/i18n.hpp"

namespace quorvine::i18n {
namespace {

constexpr std::size_t kEntries = 2000;
constexpr std::size_t kKeyDigits = 14;
constexpr std::size_t kPlaceableEvery = 8;
constexpr std::size_t kLiteralEvery = 50;
constexpr std::string_view kBenchLanguage = "fr";

// A catalog shaped like the real ones: header, hashed keys, mostly plain Chinese sentences, some
// with positional variables and a few string literals.
std::string generated_catalog() {
  std::string catalog =
      "# Quorvine fr\n# Application messages. Preserve named parameters when editing "
      "translations.\n\n";
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::string source =
        "订阅下载未完成，请检查当前网络路径后重试。第 " + std::to_string(i) + " 条";
    catalog += "ui-" + base::sha256_hex(source).substr(0, kKeyDigits) + " = ";
    if (i % kLiteralEvery == 0) {
      catalog += "{ \"状态冲突: {0}\" }\n";
    } else if (i % kPlaceableEvery == 0) {
      catalog += "Le téléchargement { $p1 } a échoué après { $p2 } tentatives.\n";
    } else {
      catalog +=
          "Le téléchargement de l’abonnement n’a pas abouti, entrée " + std::to_string(i) + ".\n";
    }
  }
  return catalog;
}

void BM_CatalogFirstUse(benchmark::State& state) {
  const std::string catalog = generated_catalog();
  const auto source = [&catalog](std::string_view id) -> std::optional<std::string_view> {
    if (id == kBenchLanguage) {
      return catalog;
    }
    return std::nullopt;
  };
  activate(resolve_preference(kBenchLanguage));
  for (auto _ : state) {
    state.PauseTiming();
    CATALOGS.replace_source_for_test(source);  // forgets the bundle built last time
    state.ResumeTiming();
    benchmark::DoNotOptimize(message("missing-key"));
  }
  CATALOGS.replace_source_for_test({});
  state.counters["entries"] = static_cast<double>(kEntries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(catalog.size()));
}
BENCHMARK(BM_CatalogFirstUse)->Unit(benchmark::kMicrosecond);

template <const char* Language>
void BM_Text(benchmark::State& state) {
  activate(resolve_preference(Language));
  benchmark::DoNotOptimize(text("正在刷新…"));  // builds the bundles outside the loop
  for (auto _ : state) {
    benchmark::DoNotOptimize(text("  正在刷新…  "));
  }
}

constexpr char kSource[] = "zh-Hans";
constexpr char kTranslated[] = "de";
BENCHMARK_TEMPLATE(BM_Text, kSource);
BENCHMARK_TEMPLATE(BM_Text, kTranslated);

void BM_MessageWithArguments(benchmark::State& state) {
  activate(resolve_preference("en"));
  const fluent::Arguments arguments = {{"count", std::int64_t{12}},
                                       {"target", std::string("Proxy")}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(message("native-apply-routes", arguments));
  }
}
BENCHMARK(BM_MessageWithArguments);

}  // namespace
}  // namespace quorvine::i18n
