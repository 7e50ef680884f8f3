// A node test round over 1,000 nodes against the stand-in kernel, each node answering its delay
// test after a fixed scripted delay d. With 4 probes in flight the round cannot end before
// ceil(1000 / 4) × d; `ratio` reports the round's wall time over that bound (goal: at most 1.1).
// `cpu_ms` and `cpu_percent` are this process's CPU time (user and system) during the round, the
// kernel's own excluded. `single_probe_ms` is one bare delay request of one node measured in the
// same run, and `ratio_to_single` the round's time over ceil(1000 / 4) such requests: on a loaded
// machine the kernel's own answer takes longer than d, and this ratio shows what the round adds.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kernel/mihomo_api.hpp"
#include "kernel_standin/child_process.hpp"
#include "selection/node_test.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::node_test {
namespace {

constexpr std::size_t kNodes = 1'000;
constexpr std::chrono::milliseconds kNodeDelay{20};
constexpr std::string_view kSecret = "bench-secret";
constexpr std::string_view kControllerLine = "RESTful API listening at: 127.0.0.1:";
constexpr std::chrono::seconds kStartupLimit{60};
constexpr std::chrono::seconds kRoundLimit{120};

std::string profile_text() {
  std::string yaml = "mixed-port: 0\nproxies:\n";
  std::string members;
  for (std::size_t i = 0; i < kNodes; ++i) {
    yaml += fmt::format(
        "  - {{name: \"node {:04}\", type: http, server: 127.0.0.1, port: 1, "
        "x-standin-delay-ms: {}}}\n",
        i, kNodeDelay.count());
    members += fmt::format("{}\"node {:04}\"", i == 0 ? "" : ", ", i);
  }
  return yaml + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" + members +
         "]}\nrules:\n  - MATCH,DIRECT\n";
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_NodeTestRound(benchmark::State& state) {
  test::TempDir home;
  const std::string yaml = profile_text();
  const auto config = home.path() / "config.yaml";
  std::ofstream(config) << yaml;
  test::ChildProcess kernel(
      test::ChildOptions{.program = QUORVINE_STANDIN_PATH,
                         .args = {"-d", home.path().string(), "-f", config.string(), "-ext-ctl",
                                  "127.0.0.1:0", "-secret", std::string(kSecret)},
                         .env = {},
                         .stdin_text = {}});
  const auto line = kernel.wait_for_line(kControllerLine, kStartupLimit);
  auto storage = storage::AppStorage::from_root(home.path() / "data");
  if (!line || !storage) {
    state.SkipWithError("stand-in kernel or store did not start");
    return;
  }
  auto settings = *storage->settings();
  settings.controller_port =
      static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  settings.controller_secret = std::string(kSecret);
  settings.proxy_mode = manual_outbound::ProxyMode::Manual;
  auto profile = storage->create_profile("bench", models::InlineSource{"bench"});
  if (!storage->save_settings(settings) || !profile) {
    state.SkipWithError("store failed");
    return;
  }
  auto revision = storage->save_revision(profile->id, yaml, yaml, std::nullopt, {}, {});
  if (!revision || !storage->select_revision(profile->id, revision->id, true, yaml)) {
    state.SkipWithError("store failed");
    return;
  }
  runtime::RuntimeStatus status;
  status.phase = models::RuntimePhase::Running;
  status.pid = static_cast<std::uint32_t>(kernel.pid());
  status.started_at = base::now_utc();
  user_rules::ConfigurationMutationGuard guard;
  const Environment environment{
      .manager = std::make_shared<NodeTestManager>(),
      .guard = &guard,
      .open_store = [&]() -> Result<storage::AppStorage> { return *storage; },
      .runtime_status = [&] { return status; },
      .policy_generation_running = {},
      .spawn = {},
  };
  const StartArgs request{profile->id, revision->id, settings.proxy_mode_revision};

  // One bare request at a time, through the same client the round uses.
  constexpr int kSingleProbes = 20;
  auto client = mihomo_api::MihomoApiClient::create(settings);
  if (!client) {
    state.SkipWithError("no controller client");
    return;
  }
  (void)client->measured_probe("node 0000", kManualTestUrl, kManualProbeTimeoutMs, kManualExpected);
  const auto single_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSingleProbes; ++i) {
    (void)client->measured_probe("node 0001", kManualTestUrl, kManualProbeTimeoutMs,
                                 kManualExpected);
  }
  const double single_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - single_start)
          .count() /
      kSingleProbes;

  double wall_ms = 0;
  double used_cpu_ms = 0;
  std::size_t passed = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto started = start_kind(environment, request, Kind::Manual);
    if (!started) {
      state.SkipWithError(started.error().display().c_str());
      return;
    }
    std::optional<Snapshot> seen;
    while (std::chrono::steady_clock::now() - start < kRoundLimit) {
      seen = environment.manager->snapshot();
      if (seen && seen->finished_at) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    used_cpu_ms = cpu_ms() - cpu_before;
    if (!seen || seen->phase != Phase::Completed) {
      state.SkipWithError("the round did not complete");
      return;
    }
    passed = static_cast<std::size_t>(
        std::ranges::count(seen->nodes, NodeState::Passed, &NodeResult::state));
  }
  const double bound_ms =
      static_cast<double>((kNodes + kProbesInFlight - 1) / kProbesInFlight) * kNodeDelay.count();
  state.counters["wall_ms"] = wall_ms;
  state.counters["bound_ms"] = bound_ms;
  state.counters["ratio"] = wall_ms / bound_ms;
  state.counters["single_probe_ms"] = single_ms;
  state.counters["ratio_to_single"] =
      wall_ms / (static_cast<double>((kNodes + kProbesInFlight - 1) / kProbesInFlight) * single_ms);
  state.counters["cpu_ms"] = used_cpu_ms;
  state.counters["cpu_percent"] = 100.0 * used_cpu_ms / wall_ms;
  state.counters["passed"] = static_cast<double>(passed);
}

BENCHMARK(BM_NodeTestRound)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quorvine::node_test
