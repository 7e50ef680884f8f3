// A 4 MiB, 18,000-node subscription from a loopback server to a stored, checked revision: the
// download (transfer, streamed read, UTF-8 and content check), persistence (the effective
// configuration, the revision's files, the selection) and the kernel's test mode on the stand-in.
// Each stage's share of the wall time is reported; `app_share` is the application's own stages
// together (everything but the transfer and the kernel's test mode), which should stay below 0.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bare_transfer.hpp"
#include "config_tx/transaction.hpp"
#include "config_tx/user_rules.hpp"
#include "kernel_app/runtime.hpp"
#include "subscriptions/fetcher.hpp"
#include "subscriptions/profile_service.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::profile_service {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 18'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A provider's profile: 18,000 nodes with long names and settings, one group naming them all.
std::string subscription_body() {
  // The proxies and the group that names them grow in one loop but in two strings, because the
  // YAML list has to be complete before `proxy-groups:` starts; the return joins them.
  std::string body = "mixed-port: 7890\nallow-lan: false\nmode: rule\nproxies:\n";
  std::string group = "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    // Counting from 10000 keeps the number at five digits: the first node is `HK-10000`, the last
    // `HK-27999`. So the names are distinct and equally long, and the group entry below repeats
    // each one exactly.
    const std::string name = "香港 HK-" + std::to_string(10000 + i) + " | IEPL 专线 x1.0";
    body += "  - {name: \"" + name + "\", type: ss, server: hk-" + std::to_string(10000 + i) +
            ".nodes.example-provider.net, port: 8388, cipher: chacha20-ietf-poly1305, password: "
            "\"c2VjcmV0LWJlbmNoLXB3\"}\n";
    group += "      - \"" + name + "\"\n";
  }
  return body + group + "rules:\n  - DOMAIN-SUFFIX,example.com,Proxy\n  - MATCH,DIRECT\n";
}

// The application's configuration with the kernel's test mode timed.
class TimedConfiguration final : public ProfileConfiguration {
 public:
  // Keeps only a reference, so the wrapped configuration has to outlive this object.
  explicit TimedConfiguration(const ProfileConfiguration& inner) : inner_(inner) {}
  const effective::Steps& build_steps() const override { return inner_.build_steps(); }
  Status validate_candidate(std::string_view yaml) const override {
    const auto start = Clock::now();
    Status checked = inner_.validate_candidate(yaml);
    // Added whether the check passed or not, and summed over repeated calls, so the field holds
    // all the test time of the persistence this object was made for.
    kernel_seconds += seconds_since(start);
    return checked;
  }
  // This call and `apply` pass through untimed, so their cost stays in the persistence share.
  Status begin_commit() const override { return inner_.begin_commit(); }
  Status apply(std::string_view yaml, const user_rules::CommitStep& commit) const override {
    return inner_.apply(yaml, commit);
  }

  // Mutable because `validate_candidate`, which adds to it, is const in the interface.
  mutable double kernel_seconds = 0;

 private:
  const ProfileConfiguration& inner_;
};

void BM_SubscriptionToStoredRevision(benchmark::State& state) {
  // Declared first and so destroyed last, after the store and the environment values that use its
  // path.
  const test::TempDir dir;
  const test::ScopedEnvironment home("HOME", dir.path().string());
  const test::ScopedEnvironment kernel("MIHOMO_BIN", QUORVINE_STANDIN_PATH);
  test::ScriptedServer server;
  test::ScriptedResponse response;
  response.body = subscription_body();
  if (response.body.size() > subscription::kMaxBodyBytes) {
    state.SkipWithError("the profile is over the download cap");
    return;
  }
  // Taken before the next line moves the response away; the counters need the size after the loop.
  const std::size_t body_bytes = response.body.size();
  server.script("/sub", std::move(response));
  const std::string url = server.url("/sub");

  // `app_data_dir` and the store's root below name the same folder, so the application's side and
  // the store work on the same files.
  const runtime::AppHandle app{.resource_dir = std::nullopt, .app_data_dir = dir.path() / "data"};
  const storage::AppStorage storage = *storage::AppStorage::from_root(
      dir.path() / "data", {.user_rules = &user_rules::validate_storage});
  user_rules::ConfigurationMutationGuard guard;
  runtime::MihomoRuntime runtime;
  const user_rules::AppContext context{
      .app = app,
      .storage = storage,
      .guard = guard,
      .runtime = runtime,
      .invalidate_node_test = {},
      .cancel_session_resume = {},
      .cancel_openai_task = {},
      .update_policy_status = {},
      .build_steps = {.merge_user_rules = &user_rules::merge_into_config}};
  const base::Uuid profile_id =
      storage.create_profile("bench", models::InlineSource{.label = "b"})->id;
  subscription_task::FetcherEnvironment environment;
  environment.kernel_running = [] { return false; };

  // These sums run over all iterations. The counters are quotients of them, so the number of
  // iterations cancels out.
  double transfer = 0;
  double download = 0;
  double content_check = 0;
  double persistence = 0;
  double kernel_test = 0;
  for (auto _ : state) {
    // A separate transfer of the same URL, outside the reported time. It is subtracted from the
    // download later to leave the application's part of it.
    transfer += bench::bare_transfer(url);

    // A new task for each iteration, shared by the fetcher and by the configuration that persists
    // what it fetched.
    auto task = std::make_shared<subscription_task::Task>(base::Uuid::v4(), "import", std::nullopt);
    const auto fetcher =
        subscription_task::SubscriptionFetcher::for_task(environment, {}, task).value();
    auto start = Clock::now();
    auto fetched = fetcher.fetch(url, "", std::nullopt, std::nullopt);
    const double fetched_in = seconds_since(start);
    if (!fetched.ok()) {
      state.SkipWithError(fetched.error().text().c_str());
      return;
    }
    // The check inside the download, once more on its own to tell its share.
    start = Clock::now();
    // Has to come before the persistence, which moves the body away. Its time goes into its own
    // sum and not into `download`, which already holds the check made during the fetch.
    benchmark::DoNotOptimize(subscription::validate_content(fetched.value().body).ok());
    content_check += seconds_since(start);

    // Acquired before the clock restarts, so waiting for it is not counted. `application` uses the
    // permit until the end of the iteration, when both are destroyed and the next round can
    // acquire it again.
    auto permit = user_rules::acquire_configuration(guard);
    const AppProfileConfiguration application(context, *permit, task);
    const TimedConfiguration timed(application);
    start = Clock::now();
    auto stored = persist_candidate_with_configuration(timed, storage, profile_id,
                                                       std::move(fetched.value().body),
                                                       fetched.value().metadata(), false);
    const double persisted_in = seconds_since(start);
    if (!stored) {
      state.SkipWithError(stored.error().display().c_str());
      return;
    }
    download += fetched_in;
    persistence += persisted_in;
    kernel_test += timed.kernel_seconds;
    // Only the fetch and the persistence are reported as the iteration's time; the bare transfer,
    // the repeated check and the set-up between them stay out.
    state.SetIterationTime(fetched_in + persisted_in);
  }
  const double total = download + persistence;
  // With a transfer of 0.1 s, a download of 0.4 s, a persistence of 0.6 s and a kernel test of 0.5
  // s, the total is 1.0 s and this is 0.3 + 0.1 = 0.4 s. The transfer, the two own shares and the
  // kernel test add up to 1; the content check is part of the download's own share and must not be
  // added again.
  const double own = (download - transfer) + (persistence - kernel_test);
  state.counters["transfer_share"] = transfer / total;
  state.counters["download_own_share"] = (download - transfer) / total;
  state.counters["content_check_share"] = content_check / total;
  state.counters["persistence_own_share"] = (persistence - kernel_test) / total;
  state.counters["kernel_test_share"] = kernel_test / total;
  state.counters["app_share"] = own / total;
  state.counters["body_MiB"] = static_cast<double>(body_bytes) / (1024.0 * 1024.0);
}
// Manual time makes the library use the value given to `SetIterationTime` instead of its own clock
// around the loop body.
BENCHMARK(BM_SubscriptionToStoredRevision)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace quorvine::profile_service
