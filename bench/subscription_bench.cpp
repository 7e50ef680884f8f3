// A 4 MiB subscription read from a loopback server through the download client (streamed body,
// cap, progress, UTF-8 and content check) against the floor of the same work done the plainest
// way: a bare libcurl transfer of the body into memory, then one libyaml pass that finds it
// well-formed UTF-8 YAML with a mapping at its root. Both measured side by side in one run;
// `ratio` is the client's time over the floor's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bare_transfer.hpp"
#include "guard/subscription_task.hpp"
#include "libyaml_scan.hpp"
#include "subscriptions/fetcher.hpp"
#include "support/scripted_servers.hpp"

namespace {

using namespace quorvine;
using Clock = std::chrono::steady_clock;

// A realistic mapping: many short proxy entries, just under the cap.
std::string subscription_body() {
  std::string body = "proxies:\n";
  for (int i = 0; body.size() < subscription::kMaxBodyBytes - 200; ++i) {
    body += "  - {name: \"node-" + std::to_string(i) +
            "\", type: ss, server: 198.51.100.7, port: 8388, cipher: aes-128-gcm, password: pw}\n";
  }
  return body + "rules:\n  - MATCH,DIRECT\n";
}

void BM_SubscriptionBodyThroughFetcherVsPlainFloor(benchmark::State& state) {
  test::ScriptedServer server;
  test::ScriptedResponse response;
  response.body = subscription_body();
  server.script("/sub", response);
  const std::string url = server.url("/sub");

  subscription_task::FetcherEnvironment environment;
  environment.kernel_running = [] { return false; };
  double floor_total = 0;
  double fetcher_total = 0;
  std::uint64_t progress_events = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bool readable = false;
    floor_total += bench::bare_transfer(
        url, [&readable](const std::string& body) { readable = bench::libyaml_mapping(body); });
    if (!readable) {
      state.SkipWithError("the floor's content check refused the body");
      break;
    }

    std::uint64_t events = 0;
    auto task = std::make_shared<subscription_task::Task>(
        base::Uuid::v4(), "import", std::nullopt,
        [&events](const subscription_task::Snapshot&) { ++events; });
    auto fetcher = subscription_task::SubscriptionFetcher::for_task(environment, {}, task).value();
    const auto start = Clock::now();
    base::http::Request request;
    request.url = url;
    const auto deadline = start + fetcher.budget();
    auto exchange = fetcher.send(request, deadline);
    auto fetched = fetcher.read_response(exchange.value(), deadline);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!fetched.ok()) {
      state.SkipWithError("the fetch failed");
      break;
    }
    fetcher_total += seconds;
    state.SetIterationTime(seconds);
    // Events other than byte counts: the path label and the move to checking.
    progress_events += events - 2;
    bytes += fetched.value().length;
  }
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["floor_ms"] = 1000 * floor_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = fetcher_total / floor_total;
  state.counters["progress_per_MiB"] = mib > 0 ? static_cast<double>(progress_events) / mib : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SubscriptionBodyThroughFetcherVsPlainFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The content check alone, the largest share of the fetcher's own work.
void BM_SubscriptionContentCheck(benchmark::State& state) {
  const std::string body = subscription_body();
  for (auto _ : state) {
    benchmark::DoNotOptimize(subscription::validate_content(body).ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SubscriptionContentCheck)->Unit(benchmark::kMillisecond);

}  // namespace
