// The stability loop's idle cost: the loop keeps an outlet among 10 healthy nodes of the stand-in
// kernel for 5 minutes of design time (run scaled down), re-checking it every 8 s as it does while
// the outlet is a candidate. `core_share` is the CPU time of this process (user and system, read
// from /proc) over those 5 minutes (goal: under 0.01 of one core); `checks` counts the loop's
// checks (each reads the selection target once; a pass that ends before it is no check) and
// `kernel_share` reports the stand-in's own share for comparison.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/sync.hpp"
#include "kernel/effective.hpp"
#include "kernel/mihomo_api.hpp"
#include "kernel_app/runtime.hpp"
#include "openai/openai_stability_loop.hpp"
#include "process_cpu.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::openai_stability {
namespace {

// Starts a kernel with a configuration built from a stored profile and its policy, waits until the
// controller answers, and only then lets the stability loop run while the benchmark thread sleeps.
// CPU readings taken before the loop starts and after it stops bracket its cost, leaving the setup
// out. One settings object feeds the store, the effective configuration and the controller client,
// so the ports have to be chosen before any of these use it.
constexpr int kNodes = 10;
constexpr std::chrono::minutes kDesignSpan{5};
// Five minutes of design time become 300 s × 0.05 = 15 s of real waiting, and the 8 s between
// checks become 0.4 s.
constexpr double kScale = 0.05;

using bench::cpu_seconds;

void BM_StabilityLoopIdle(benchmark::State& state) {
  test::TempDir home;
  ::setenv("MIHOMO_BIN", QUORVINE_MIHOMO, 1);
  const runtime::AppHandle app{.resource_dir = std::nullopt, .app_data_dir = home.path()};
  auto storage = storage::AppStorage::from_root(home.path());
  if (!storage) {
    state.SkipWithError("store failed");
    return;
  }
  auto settings = *storage->settings();
  settings.proxy_mode = manual_outbound::ProxyMode::Ai;
  // Ports are picked at run time so that the kernel does not depend on fixed ones being unused on
  // this machine.
  settings.controller_port = test::free_port();
  settings.mixed_port = test::free_port();
  std::string yaml = "proxies:\n";
  models::OpenAiPolicy policy;
  policy.enabled = true;
  policy.benchmark_version = kStabilityBenchmarkVersion;
  for (int i = 0; i < kNodes; ++i) {
    // The same string names the proxy in the YAML and the node in the policy; the policy refers to
    // nodes by name, so the two must agree.
    const std::string name = fmt::format("美国 {:02}", i);
    yaml += fmt::format(
        "  - {{name: \"{}\", type: socks5, server: s{}.example, port: 1080, "
        "x-standin-delay-ms: 20}}\n",
        name, i);
    // A record of a healthy node: both samples succeeded, and the latency equals the delay
    // scripted in the YAML above.
    policy.selected_nodes.push_back(models::OpenAiNodeScore{.name = name,
                                                            .latency_ms = 20,
                                                            .jitter_ms = 2,
                                                            .bandwidth_mbps = std::nullopt,
                                                            .score = 90,
                                                            .checked_at = {},
                                                            .connection_samples = 2,
                                                            .connection_successes = 2,
                                                            .quality_score = std::nullopt});
  }
  yaml +=
      "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
      "rules:\n  - MATCH,Proxy\n";
  auto profile = storage->create_profile("bench", models::InlineSource{"bench"});
  if (!storage->save_settings(settings) || !profile) {
    state.SkipWithError("store failed");
    return;
  }
  // The policy is stored with the revision, and the same object shapes the kernel's configuration
  // below, so the loop and the kernel work from the same ten nodes.
  auto revision = storage->save_revision(profile->id, yaml, yaml, std::nullopt, {}, policy);
  if (!revision || !storage->select_revision(profile->id, revision->id, true, std::nullopt)) {
    state.SkipWithError("store failed");
    return;
  }
  // The kernel is started with this result, not with the profile text, which knows nothing of the
  // policy or the chosen ports.
  auto built = effective::build_effective_config_with_policy(
      yaml, settings, models::RoutingMode::Rule, &policy, {});
  runtime::MihomoRuntime runtime;
  if (!built || !runtime.start(app, built->yaml)) {
    state.SkipWithError("the kernel did not start");
    return;
  }
  auto client = mihomo_api::MihomoApiClient::create(settings);
  // A started process may not be listening yet. Waiting here keeps the kernel's start-up out of
  // the readings and spares the loop early failures.
  if (!client || !client->wait_ready(std::chrono::seconds(30))) {
    state.SkipWithError("the kernel's controller did not answer");
    return;
  }
  const std::optional<user_rules::RunningIdentity> run = runtime.running_identity();
  const std::string kernel_pid = run ? std::to_string(run->process_id) : "0";

  user_rules::ConfigurationMutationGuard guard;
  // Atomic because the loop raises it while the benchmark thread sleeps.
  std::atomic<int> checks{0};
  double own = 0;
  double kernel = 0;
  for (auto _ : state) {
    // Has to be in place before the loop starts and before the sleep is computed, so that both run
    // at the same pace. Declared ahead of the manager, it is also destroyed after it.
    const base::TimeScaleForTest scale(kScale);
    StabilityManager manager;
    // The first readings come right before `start`, so the loop's own start-up is counted but the
    // store and kernel setup is not.
    const double own_before = cpu_seconds("self");
    const double kernel_before = cpu_seconds(kernel_pid);
    start(manager,
          LoopEnvironment{.guard = guard,
                          .open_store = [&]() -> Result<storage::AppStorage> { return *storage; },
                          .running_identity = [&] { return runtime.running_identity(); },
                          .clock = &base::Clock::system(),
                          .selection_target = [&]() -> Result<route_health::Target> {
                            // Counts the call, then always names the same target, so the target
                            // never changes during the run.
                            checks += 1;
                            return route_health::Target::Chatgpt;
                          }});
    std::this_thread::sleep_for(base::scaled(kDesignSpan));
    // Stopping comes before the final readings, so ending the loop is part of the measured cost.
    manager.stop();
    own = cpu_seconds("self") - own_before;
    kernel = cpu_seconds(kernel_pid) - kernel_before;
  }
  (void)runtime.stop(nullptr);
  // The divisor is the unscaled 300 s, because the scaled run does the checks of the full span in
  // 15 s. For example, 1.5 s of CPU time gives 1.5 / 300 = 0.005, within the goal; dividing by 15
  // would give 0.1 and overstate the idle cost twentyfold.
  const double span = std::chrono::duration<double>(kDesignSpan).count();
  state.counters["core_share"] = own / span;
  state.counters["kernel_share"] = kernel / span;
  state.counters["checks"] = checks.load();
}

// One iteration keeps `checks`, which adds up across iterations, in step with `own` and `kernel`,
// which each iteration overwrites.
BENCHMARK(BM_StabilityLoopIdle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quorvine::openai_stability
