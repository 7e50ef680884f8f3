// Cost of scrubbing log texts in their worst shapes; it should grow linearly with the length and
// stop growing past the 4096-character cut.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/app_log.hpp"

namespace quorvine::app_log {
namespace {

constexpr std::size_t kOversized = std::size_t{1} << 20;

// Repeats `unit` (ASCII) until the text holds exactly `chars` characters.
std::string fill(std::string_view unit, std::size_t chars) {
  std::string text;
  text.reserve(chars + unit.size());
  while (text.size() < chars) {
    text += unit;
  }
  text.resize(chars);
  return text;
}

std::string urls(std::size_t chars) {
  return fill("https://a.example/p?q=1 ", chars);
}
std::string keys(std::size_t chars) {
  return fill("sk-AbC_12-xyz ", chars);
}
std::string home_paths(std::size_t chars) {
  return fill("/Users/someone/Library/Application Support/a b c/file.yaml\n", chars);
}
std::string key_words(std::size_t chars) {
  return fill("token= Authorization: Bearer x password passwd=\"v\" apikey bearer ", chars);
}

// Non-ASCII text, where every character is looked up for the format characters that are dropped.
std::string wide_text(std::size_t chars) {
  constexpr std::string_view kUnit = "节点连接超时，";  // 7 characters of 3 bytes
  std::string text;
  for (std::size_t i = 0; i < chars; ++i) {
    text.append(kUnit.substr((i % 7) * 3, 3));
  }
  return text;
}

template <std::string (*Make)(std::size_t)>
void BM_Sanitize(benchmark::State& state) {
  const std::size_t chars = static_cast<std::size_t>(state.range(0));
  const std::string text = Make(chars);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sanitize(text));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

BENCHMARK_TEMPLATE(BM_Sanitize, urls)->Arg(1024)->Arg(4096)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_Sanitize, keys)->Arg(1024)->Arg(4096)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_Sanitize, home_paths)->Arg(1024)->Arg(4096)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_Sanitize, key_words)->Arg(1024)->Arg(4096)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_Sanitize, wide_text)->Arg(1024)->Arg(4096)->Complexity(benchmark::oN);

// Everything past the cut must cost (almost) nothing.
BENCHMARK_TEMPLATE(BM_Sanitize, key_words)->Arg(kOversized);

}  // namespace
}  // namespace quorvine::app_log
