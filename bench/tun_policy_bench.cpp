// The privileged configuration policy on hostile configurations of the full 4 MiB
// (tests/support/hostile_tun_config.cpp), next to a bare libyaml scan of the same bytes. The
// goal: each refused within 3 times the scan's time. Counters give both times and their ratio.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "libyaml_scan.hpp"
#include "support/hostile_tun_config.hpp"
#include "tun_daemon/policy.hpp"

namespace quorvine::tun_service::daemon {
namespace {

const std::vector<test::HostileTunConfig>& configs() {
  static const std::vector<test::HostileTunConfig> all = test::hostile_tun_configs();
  return all;
}

void BM_TunPolicy(benchmark::State& state, std::size_t index) {
  const test::HostileTunConfig& config = configs()[index];
  double scan_seconds = 0;
  double check_seconds = 0;
  for (auto _ : state) {
    const double start = bench::thread_cpu_seconds();
    benchmark::DoNotOptimize(bench::libyaml_scan(config.text));
    const double middle = bench::thread_cpu_seconds();
    benchmark::DoNotOptimize(validate_config(config.text));
    const double end = bench::thread_cpu_seconds();
    scan_seconds += middle - start;
    check_seconds += end - middle;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_seconds * 1000 / runs;
  state.counters["check_ms"] = check_seconds * 1000 / runs;
  state.counters["ratio"] = check_seconds / scan_seconds;
}

const bool kRegistered = [] {
  for (std::size_t i = 0; i < configs().size(); ++i) {
    benchmark::RegisterBenchmark(("BM_TunPolicy/" + configs()[i].name).c_str(), BM_TunPolicy, i)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  return true;
}();

}  // namespace
}  // namespace quorvine::tun_service::daemon
