// Building the effective configuration of a large subscription (4 MiB: 10,000 nodes, 200 groups,
// 5,000 rules) against reading and writing the same text with yaml-cpp alone. The builder reads
// the text once (the summary is taken from the same tree) and writes it once; the goal is at most
// 0.6 times yaml-cpp's read and write. `EffectiveConfigVsYamlCpp` runs both in each iteration and
// reports the ratio and the peak memory of each (measured once, in a fresh process).
// `EffectiveWideRoot` builds from a root mapping of 390,000 keys, where every edit of the root is
// a pass over all of them.

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/effective.hpp"
#include "peak_memory.hpp"
#include "store/models.hpp"
#include "support/hostile_yaml.hpp"

namespace quorvine::effective {
namespace {

constexpr std::size_t kNodes = 10'000;
constexpr std::size_t kGroups = 200;
constexpr std::size_t kRules = 5'000;
constexpr std::size_t kTargetBytes = std::size_t{4} << 20;
// Subscription-status lines that providers mix into the node list.
constexpr const char* kPseudoNodes[] = {"剩余流量：182.4 GB", "套餐到期：2026-01-31"};

// Used both for the node definitions and for the group members, so every member refers to a node
// that exists. The names are mostly multi-byte characters.
std::string node_name(std::size_t i) {
  return "🇭🇰 香港 " + std::to_string(i) + " | IPLC";
}

// Nodes and rules have fixed counts; the groups are then padded with members until the whole text
// reaches the target size. The output is the same on every run, so timings can be compared.
std::string generate_profile() {
  std::string text =
      "mixed-port: 7890\nallow-lan: true\nmode: rule\nlog-level: info\n"
      "external-controller: 0.0.0.0:9090\n"
      "dns:\n  enable: true\n  nameserver:\n    - https://doh.example/dns-query\n"
      "proxies:\n";
  for (const char* pseudo : kPseudoNodes) {
    text += std::string("  - {name: \"") + pseudo +
            "\", type: ss, server: info.example, port: 1, cipher: aes-128-gcm, password: x}\n";
  }
  for (std::size_t i = 0; i < kNodes; ++i) {
    text += "  - {name: \"" + node_name(i) + "\", type: ss, server: n" + std::to_string(i) +
            ".example.net, port: " + std::to_string(20000 + i % 40000) +
            ", cipher: aes-256-gcm, password: \"p" + std::to_string(i * 7919) + "\", udp: true}\n";
  }
  // Built apart from the text although it goes last, because its length must be known before the
  // groups can be sized.
  std::string rules = "rules:\n";
  for (std::size_t r = 0; r < kRules; ++r) {
    // Rule r points at group r modulo 200, so each group is the target of 25 of these rules.
    rules += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example.org,G" +
             std::to_string(r % kGroups) + "\n";
  }
  rules += "  - MATCH,G0\n";

  // Members fill what is left of the target size, spread evenly over the groups.
  const std::size_t groups_start = text.size();
  // The subtraction is unsigned: nodes and rules together must stay below the target, or the
  // result wraps to a huge size. Raise the target along with the counts.
  const std::size_t groups_bytes = kTargetBytes - groups_start - rules.size();
  text += "proxy-groups:\n";
  for (std::size_t g = 0; g < kGroups; ++g) {
    // The types rotate, giving 67 url-test, 67 fallback and 66 select groups.
    const char* type = g % 3 == 0 ? "url-test" : (g % 3 == 1 ? "fallback" : "select");
    text += "  - name: G" + std::to_string(g) + "\n    type: " + type + "\n    proxies:\n";
    text += std::string("      - \"") + kPseudoNodes[g % 2] + "\"\n";
    // Each end is computed from the common start, not from the end of the previous group, so the
    // few bytes by which a group overshoots do not add up. The last group ends at the full share,
    // at most one member line over.
    const std::size_t group_end = groups_start + groups_bytes * (g + 1) / kGroups;
    for (std::size_t m = 0; text.size() < group_end; ++m) {
      // Steps of 13 share no factor with 10,000, so a group repeats no node within its first
      // 10,000 members. Group 1 starts with nodes 37, 50 and 63.
      text += "      - \"" + node_name((g * 37 + m * 13) % kNodes) + "\"\n";
    }
  }
  return text + rules;
}

// Generated on the first call and kept, so later calls cost nothing and both contenders read the
// same text.
const std::string& profile() {
  static const std::string text = generate_profile();
  return text;
}

models::AppSettings settings() {
  models::AppSettings settings;
  settings.controller_secret = "bench-secret";
  settings.network_mode = models::NetworkMode::Tun;
  return settings;
}

// Returns the size of the generated YAML, or 0 when the build failed. The size gives the
// benchmarks a value to keep alive and a way to detect failure.
std::size_t build_once(const models::AppSettings& config_settings) {
  auto built = build_effective_config_with_policy(profile(), config_settings,
                                                  models::RoutingMode::Rule, nullptr, {});
  if (!built) {
    return 0;
  }
  return built->yaml.size();
}

// The reference: the text goes through a yaml-cpp tree and back with no edits between.
std::size_t parse_and_emit_once() {
  const YAML::Node document = YAML::Load(profile());
  YAML::Emitter emitter;
  emitter << document;
  return emitter.size();
}

const std::string& wide_root() {
  static const std::string text = test::wide_root_mapping();
  return text;
}

std::size_t build_wide_root_once() {
  auto built = build_effective_config_with_policy(wide_root(), settings(),
                                                  models::RoutingMode::Rule, nullptr, {});
  return built ? built->yaml.size() : 0;
}

// A namespace-scope constant, so its initialiser runs during program start-up. The names tested
// here must match what follows "effective:" in the `peak_bytes` calls below; a name that matches
// neither test, such as "yaml-cpp", gets the yaml-cpp task. Each branch prepares its input before
// returning the task, so generating the text is not part of the task itself.
const bool kPeakChild =
    bench::serve_peak_task("effective", [](std::string_view what) -> std::function<void()> {
      if (what == "builder") {
        profile();
        return [] { benchmark::DoNotOptimize(build_once(settings())); };
      }
      if (what == "wide-root") {
        wide_root();
        return [] { benchmark::DoNotOptimize(build_wide_root_once()); };
      }
      profile();
      return [] { benchmark::DoNotOptimize(parse_and_emit_once()); };
    });

constexpr double kMiB = 1 << 20;

void BM_YamlCppParseEmit(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_and_emit_once());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile().size()));
}
BENCHMARK(BM_YamlCppParseEmit)->Unit(benchmark::kMillisecond);

void BM_EffectiveConfig(benchmark::State& state) {
  const models::AppSettings config_settings = settings();
  // Besides catching a failed build, which would otherwise be timed as a very fast one, this first
  // call generates the profile outside the timed loop.
  if (build_once(config_settings) == 0) {
    state.SkipWithError("the generated profile did not build");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_once(config_settings));
  }
  // Throughput counts the bytes of the input profile, not of the output, so it compares directly
  // with the yaml-cpp row.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile().size()));
}
BENCHMARK(BM_EffectiveConfig)->Unit(benchmark::kMillisecond);

void BM_EffectiveConfigVsYamlCpp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const models::AppSettings config_settings = settings();
  double builder_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Both contenders run back to back in every iteration, so slow drift in machine speed affects
    // both sums and mostly cancels in the ratio.
    benchmark::DoNotOptimize(build_once(config_settings));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(parse_and_emit_once());
    const auto end = Clock::now();
    builder_seconds += std::chrono::duration<double>(middle - start).count();
    baseline_seconds += std::chrono::duration<double>(end - middle).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["profile_MiB"] = static_cast<double>(profile().size()) / (1 << 20);
  state.counters["builder_ms"] = builder_seconds * 1000 / runs;
  state.counters["yaml_cpp_ms"] = baseline_seconds * 1000 / runs;
  // A ratio of summed times, which equals the ratio of the means: 300 ms against 500 ms gives 0.6,
  // just within the goal.
  state.counters["ratio"] = builder_seconds / baseline_seconds;
  // Static because the library may call this function several times while it settles on an
  // iteration count; the peak is then measured only on the first call. It sits after the loop, so
  // it adds nothing to the timings.
  static const double builder_peak = static_cast<double>(bench::peak_bytes("effective:builder"));
  static const double yaml_cpp_peak = static_cast<double>(bench::peak_bytes("effective:yaml-cpp"));
  state.counters["builder_peak_MiB"] = builder_peak / kMiB;
  state.counters["yaml_cpp_peak_MiB"] = yaml_cpp_peak / kMiB;
}
BENCHMARK(BM_EffectiveConfigVsYamlCpp)->Unit(benchmark::kMillisecond);

void BM_EffectiveWideRoot(benchmark::State& state) {
  // As above, the trial build rejects a failure and creates the cached input before timing starts.
  if (build_wide_root_once() == 0) {
    state.SkipWithError("the wide root mapping did not build");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_wide_root_once());
  }
  static const double peak = static_cast<double>(bench::peak_bytes("effective:wide-root"));
  state.counters["input_MiB"] = static_cast<double>(wide_root().size()) / kMiB;
  state.counters["peak_MiB"] = peak / kMiB;
}
BENCHMARK(BM_EffectiveWideRoot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvine::effective
