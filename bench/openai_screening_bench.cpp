// One whole screening run over 300 candidates with the stand-in kernel as the screening kernel,
// every node answering both targets after a fixed scripted delay d. Two sweeps of at most 8 probes
// in flight cannot end before 2 × ceil(300 / 8) × d; `ratio` reports the run's wall time (the
// extraction, the kernel's test and start, both sweeps and the revision write) over that bound
// (goal: at most 1.2). `peak_nodes` is the most nodes the kernel saw probed at once.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "config_tx/transaction.hpp"
#include "openai/openai_screening.hpp"
#include "openai/screening_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::openai_policy {
namespace {

// Prepares a stored profile in Ai mode, then drives one screening task from `begin` to the written
// policy revision and measures the wall time in between. The environment supplies the pieces the
// run calls back into: the store, the screening services, the probe that tracks concurrency, the
// clock and the step that writes the result. These callbacks capture locals of the benchmark by
// reference, so those locals have to be declared before the environment and outlive the run.
constexpr std::size_t kCandidates = 300;
constexpr std::chrono::milliseconds kNodeDelay{100};

std::string profile_text() {
  std::string yaml = "proxies:\n";
  for (std::size_t i = 0; i < kCandidates; ++i) {
    // Doubled braces are fmt escapes for the literal braces of a YAML flow mapping. Node 7 becomes
    // "美国 0007" on server s7.example; the unique names keep the candidates distinct.
    yaml += fmt::format(
        "  - {{name: \"美国 {:04}\", type: socks5, server: s{}.example, port: 1080, "
        "x-standin-delay-ms: {}}}\n",
        i, i, kNodeDelay.count());
  }
  // These lines are plain literals and do not pass through fmt, so their braces stay single. The
  // group lists only DIRECT; the candidates appear under `proxies` alone.
  return yaml +
         "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
         "rules:\n  - MATCH,Proxy\n";
}

void BM_ScreeningRun(benchmark::State& state) {
  test::TempDir home;
  ::setenv("MIHOMO_BIN", QUORVINE_MIHOMO, 1);
  const runtime::AppHandle app{.resource_dir = std::nullopt, .app_data_dir = home.path()};
  auto storage = storage::AppStorage::from_root(home.path());
  if (!storage) {
    state.SkipWithError("store failed");
    return;
  }
  auto settings = *storage->settings();
  // Set on the copy in memory; it reaches the store only through save_settings below, which has to
  // succeed before the run.
  settings.proxy_mode = manual_outbound::ProxyMode::Ai;
  const std::string yaml = profile_text();
  auto profile = storage->create_profile("bench", models::InlineSource{"bench"});
  if (!storage->save_settings(settings) || !profile) {
    state.SkipWithError("store failed");
    return;
  }
  auto revision = storage->save_revision(profile->id, yaml, yaml, std::nullopt, {}, {});
  if (!revision || !storage->select_revision(profile->id, revision->id, true, std::nullopt)) {
    state.SkipWithError("store failed");
    return;
  }
  user_rules::ConfigurationMutationGuard guard;
  runtime::MihomoRuntime runtime;
  // Outlives the loop because the probe keeps updating it during the run; it is read only once the
  // loop is over.
  std::atomic<int> peak_nodes{0};
  const GenerationEnvironment environment{
      .open_store = [&]() -> Result<storage::AppStorage> { return *storage; },
      .screening = screening_test::direct_services(home.path(), QUORVINE_MIHOMO),
      .apply =
          [&](OpenAiPolicyTaskManager& manager, const ApplyRequest& request) {
            // The writer gets the same guard, and its own way to open the store, as the rest of
            // the run. Both `open_store` callbacks return the one store opened above, so the
            // revision lands beside the profile being screened.
            return write_policy_revision(
                RevisionWriter{
                    .guard = guard,
                    .open_store = [&]() -> Result<storage::AppStorage> { return *storage; },
                    .context =
                        [&](const storage::AppStorage& opened) {
                          // Built from the store the writer passes in, not from the captured one.
                          // The empty members are callbacks this benchmark has no use for; the
                          // runtime is handed over without having been started here.
                          return user_rules::AppContext{.app = app,
                                                        .storage = opened,
                                                        .guard = guard,
                                                        .runtime = runtime,
                                                        .invalidate_node_test = {},
                                                        .cancel_session_resume = {},
                                                        .cancel_openai_task = {},
                                                        .update_policy_status = {},
                                                        .build_steps = {}};
                        },
                    .running_identity = {},
                    .selection = {},
                    .update_policy_status = {}},
                manager, request);
          },
      .probe = screening_test::counting_probe(peak_nodes),
      .clock = &base::Clock::system(),
  };

  double wall_ms = 0;
  std::size_t selected = 0;
  for (auto _ : state) {
    // A fresh manager for each iteration, so no task state carries over. `begin` has to accept the
    // profile before generate_and_apply may run, and it stays outside the timed span.
    OpenAiPolicyTaskManager manager;
    if (!manager.begin(profile->id)) {
      state.SkipWithError("the task did not begin");
      return;
    }
    const RunInputs inputs{.profile_id = profile->id,
                           .auto_maintain = true,
                           .proxy_mode_revision = settings.proxy_mode_revision,
                           .running_identity = std::nullopt};
    const auto start = std::chrono::steady_clock::now();
    auto outcome = generate_and_apply(environment, manager, inputs);
    wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // SkipWithError only records the failure and does not leave the function, so the return is
    // needed to keep the counters from being filled with a failed run.
    if (!outcome) {
      state.SkipWithError(outcome.error().display().c_str());
      return;
    }
    selected = outcome->policy.selected_nodes.size();
  }
  // Adding kProbesInFlight - 1 before the integer division rounds up. With 300 candidates and 8 in
  // flight, 307 / 8 = 38 batches: 37 full ones cover 296 nodes and one more takes the last 4. Two
  // sweeps of 38 × 100 ms give a bound of 7600 ms, so the goal of 1.2 allows 9120 ms.
  const double bound_ms =
      2.0 * static_cast<double>((kCandidates + kProbesInFlight - 1) / kProbesInFlight) *
      static_cast<double>(kNodeDelay.count());
  state.counters["wall_ms"] = wall_ms;
  state.counters["bound_ms"] = bound_ms;
  state.counters["ratio"] = wall_ms / bound_ms;
  state.counters["peak_nodes"] = peak_nodes.load();
  state.counters["selected"] = static_cast<double>(selected);
}

// Real time is needed because the run mostly waits on scripted delays, which CPU time would not
// show. With one iteration, `wall_ms` and `selected` describe that single run.
BENCHMARK(BM_ScreeningRun)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quorvine::openai_policy
