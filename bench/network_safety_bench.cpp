// A full `run_network_safety_check` (the settings read, the client built, three checks at once,
// the report) against loopback HTTPS targets that answer at once, through a loopback proxy in the
// place of the kernel's mixed port, against the three bare requests it makes with the same client
// options and targets, sent at once as the check sends them: `ratio` reports the check's wall time
// over the wall time of the three bare requests together; the application's overhead must stay
// within 1.2.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/http.hpp"
#include "checks/network_safety.hpp"
#include "store/storage.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::network_safety {
namespace {

using Clock = std::chrono::steady_clock;

void BM_NetworkSafetyCheckOverhead(benchmark::State& state) {
  const test::TempDir home;
  const test::ThrowawayCa ca(home.path());
  test::ScriptedServer server(&ca);
  for (const auto& [path, status] : {std::pair{"/generate_204", 204}, {"/models", 401}}) {
    test::ScriptedResponse response;
    response.status = status;
    server.script(path, response);
  }
  test::RecordingProxy proxy;
  const Reach reach{
      .targets = {{.name = "google", .url = server.url("/generate_204"), .expected_status = 204},
                  {.name = "cloudflare",
                   .url = server.url("/generate_204"),
                   .expected_status = 204},
                  {.name = "openai",
                   .url = server.url("/models"),
                   .expected_status = 401,
                   .advisory = true}},
      .trusted_ca_file = ca.ca_file().string()};
  auto store = storage::AppStorage::from_root(home.path() / "data");
  models::AppSettings settings;
  settings.mixed_port = proxy.port();
  if (!store || !store->save_settings(settings).ok()) {
    state.SkipWithError("store not writable");
    return;
  }
  // The local route's client, as the check builds it.
  const base::http::Client bare(local_client_options(proxy.port(), reach.trusted_ca_file));

  Clock::duration checked{};
  Clock::duration requests{};
  std::size_t failures = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto report = run_network_safety_check(*store, reach);
    checked += Clock::now() - started;
    failures += report && report->warnings.empty() ? 0 : 1;
    std::vector<std::thread> senders;
    std::atomic<std::size_t> missed{0};
    const auto sent = Clock::now();
    for (const SafetyTarget& target : reach.targets) {
      senders.emplace_back([&bare, &missed, &target] {
        base::http::Request request;
        request.url = target.url;
        request.on_head = [](const base::http::ResponseHead&) { return false; };
        auto answer = bare.send(request);
        missed += answer && answer->status == target.expected_status ? 0 : 1;
      });
    }
    for (std::thread& sender : senders) {
      sender.join();
    }
    requests += Clock::now() - sent;
    failures += missed.load();
  }
  state.counters["ratio"] = std::chrono::duration<double>(checked).count() /
                            std::chrono::duration<double>(requests).count();
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_NetworkSafetyCheckOverhead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();

}  // namespace
}  // namespace quorvine::network_safety
