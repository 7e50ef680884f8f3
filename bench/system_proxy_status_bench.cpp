// One `system_proxy_status` read while a takeover of four services is in force, against one run
// of `networksetup -getwebproxy`: the read's independent tool runs go together, so it should cost
// a few tool runs, not one per read. Then 500 reads while sixteen other workers keep starting tool
// processes, as a parallel test run does: none may run out of its budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "system_proxy/command_runner.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/status.hpp"
#include "system_proxy/takeover.hpp"

namespace {

using namespace quorvine;

constexpr std::uint16_t kPort = 7890;
constexpr int kServices = 4;

// A Mac with four addressed services taken over, so that a status read captures all of them.
struct TakenOver {
  test::NetworkMachine machine;

  TakenOver() {
    net::State state;
    for (int i = 0; i < kServices; ++i) {
      state.services.push_back(test::service(
          "S" + std::to_string(i), "Service " + std::to_string(i), "en" + std::to_string(i),
          "10.0.0." + std::to_string(i + 1), test::proxies({}, {}, {}, {"*.local"})));
    }
    machine.set_state(state);
    machine.save_mixed_port(kPort);
    bool started = false;
    taken =
        system_proxy::enable_system_proxy_guarded(machine.app(), kPort, std::nullopt, started).ok();
  }
  bool taken = false;
};

void BM_OneGetWebProxyRun(benchmark::State& state) {
  const TakenOver mac;
  for (auto _ : state) {
    auto run =
        system_proxy::run_command(system_proxy::kNetworksetup, {"-getwebproxy", "Service 0"});
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_OneGetWebProxyRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the machine itself charges for a read's worth of processes: as many runs of the one tool
// as a read of four services starts (the listing, the route, and per service its address and
// three protocols), all together. A status read cannot be cheaper than this.
void BM_EighteenGetWebProxyRunsTogether(benchmark::State& state) {
  constexpr std::size_t kReadsOfAStatusRead = 2 + kServices * 4;
  const TakenOver mac;
  const std::vector<system_proxy::CommandLine> lines(
      kReadsOfAStatusRead,
      {.program = std::string(system_proxy::kNetworksetup), .args = {"-getwebproxy", "Service 0"}});
  for (auto _ : state) {
    auto runs = system_proxy::run_commands(lines, system_proxy::kConcurrentReads);
    benchmark::DoNotOptimize(runs);
  }
}
BENCHMARK(BM_EighteenGetWebProxyRunsTogether)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SystemProxyStatusFourServices(benchmark::State& state) {
  const TakenOver mac;
  if (!mac.taken) {
    state.SkipWithError("takeover failed");
    return;
  }
  for (auto _ : state) {
    auto read = system_proxy::checked_status(mac.machine.app());
    if (!read || !read->active) {
      state.SkipWithError("status read failed or inactive");
      return;
    }
  }
}
BENCHMARK(BM_SystemProxyStatusFourServices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FiveHundredStatusReadsUnderLoad(benchmark::State& state) {
  constexpr int kReads = 500;
  constexpr int kLoadWorkers = 16;
  const TakenOver mac;
  if (!mac.taken) {
    state.SkipWithError("takeover failed");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<std::jthread> load;
    for (int i = 0; i < kLoadWorkers; ++i) {
      load.emplace_back([&done, i] {
        const std::string service = "Service " + std::to_string(i % kServices);
        while (!done.load()) {
          auto run = system_proxy::run_command(system_proxy::kNetworksetup,
                                               {"-getsecurewebproxy", service});
          benchmark::DoNotOptimize(run);
        }
      });
    }
    int timed_out = 0;
    int failed = 0;
    double slowest_ms = 0;
    for (int i = 0; i < kReads; ++i) {
      const auto began = std::chrono::steady_clock::now();
      auto read = system_proxy::checked_status(mac.machine.app());
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - began;
      slowest_ms = std::max(slowest_ms, took.count());
      if (!read) {
        ++failed;
        if (read.error().text().find("超时") != std::string::npos) {
          ++timed_out;
        }
      } else if (!read->active) {
        ++failed;
      }
      // A long run on a busy machine still leaves figures behind if it is cut short.
      if ((i + 1) % 50 == 0) {
        std::fprintf(stderr, "%d reads: %d timed out, %d failed, slowest %.0f ms\n", i + 1,
                     timed_out, failed, slowest_ms);
      }
    }
    done = true;
    load.clear();
    state.counters["reads"] = kReads;
    state.counters["timed_out"] = timed_out;
    state.counters["failed"] = failed;
    state.counters["slowest_ms"] = slowest_ms;
  }
}
BENCHMARK(BM_FiveHundredStatusReadsUnderLoad)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
