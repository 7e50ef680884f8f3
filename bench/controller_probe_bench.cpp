// 256 measured probes at once against stand-in nodes that answer after fixed delays (10 to
// 200 ms). The client must not serialise them: the wall time of the round should stay close to
// the longest single delay. `ratio` reports wall time / longest delay. The stand-in serves its
// controller with 64 threads (the kernel has no such cap), so the probes are spread over eight
// stand-in kernels with 32 probes each.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mihomo_api.hpp"
#include "kernel_standin/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::mihomo_api {
namespace {

constexpr std::size_t kProbes = 256;
constexpr std::size_t kKernels = 8;
constexpr std::size_t kNodes = 20;
constexpr int kShortestDelayMs = 10;
constexpr int kLongestDelayMs = 200;
constexpr std::uint64_t kProbeLimitMs = 2'000;
constexpr std::string_view kSecret = "bench-secret";
constexpr std::string_view kControllerLine = "RESTful API listening at: 127.0.0.1:";
constexpr std::chrono::seconds kStartupLimit{10};

int node_delay(std::size_t node) {
  return kShortestDelayMs +
         static_cast<int>(node * (kLongestDelayMs - kShortestDelayMs) / (kNodes - 1));
}

struct Kernel {
  test::TempDir home;
  std::unique_ptr<test::ChildProcess> process;
  std::optional<MihomoApiClient> client;
};

// Starts one stand-in with the fixed-delay nodes; no client when it did not start.
void start_kernel(Kernel& kernel) {
  const test::TempDir& home = kernel.home;
  std::string yaml = "mixed-port: 0\nproxies:\n";
  for (std::size_t i = 0; i < kNodes; ++i) {
    yaml += "  - {name: \"node " + std::to_string(i) +
            "\", type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: " +
            std::to_string(node_delay(i)) + "}\n";
  }
  yaml += "rules:\n  - MATCH,DIRECT\n";
  const auto config = home.path() / "config.yaml";
  std::ofstream(config) << yaml;
  kernel.process = std::make_unique<test::ChildProcess>(
      test::ChildOptions{.program = QUORVINE_STANDIN_PATH,
                         .args = {"-d", home.path().string(), "-f", config.string(), "-ext-ctl",
                                  "127.0.0.1:0", "-secret", std::string(kSecret)},
                         .env = {},
                         .stdin_text = {}});
  const auto line = kernel.process->wait_for_line(kControllerLine, kStartupLimit);
  if (!line) {
    return;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  auto client = MihomoApiClient::build_client(port, std::string(kSecret));
  if (client) {
    kernel.client = std::move(client).value();
  }
}

void BM_ConcurrentMeasuredProbes(benchmark::State& state) {
  std::vector<Kernel> kernels(kKernels);
  for (Kernel& kernel : kernels) {
    start_kernel(kernel);
    if (!kernel.client) {
      state.SkipWithError("stand-in kernel did not start");
      return;
    }
  }

  double worst_ratio = 0;
  std::size_t failures = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::jthread> probes;
    std::vector<MeasuredProbe> results(kProbes);
    probes.reserve(kProbes);
    for (std::size_t i = 0; i < kProbes; ++i) {
      probes.emplace_back([&, i, copy = kernels[i % kKernels].client->clone()] {
        results[i] = copy.measured_probe("node " + std::to_string(i % kNodes),
                                         "http://127.0.0.1:9/", kProbeLimitMs, "204");
      });
    }
    probes.clear();
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    worst_ratio = std::max(worst_ratio, wall_ms / kLongestDelayMs);
    for (const MeasuredProbe& result : results) {
      failures += result.state == node_test::NodeState::Passed ? 0 : 1;
    }
  }
  state.counters["ratio"] = worst_ratio;
  state.counters["failed_probes"] = static_cast<double>(failures);
}

BENCHMARK(BM_ConcurrentMeasuredProbes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace
}  // namespace quorvine::mihomo_api
