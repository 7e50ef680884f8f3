// The network controller's reading against a running stand-in kernel: one `read` on its own, and
// the processor time the status menu's observe loop (one observation every 3 s) costs over one
// minute. The loop's idle wait costs nothing, so its minute is counted as the 20 observations
// it holds, run back to back.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "proxy_control/observe.hpp"
#include "session/session.hpp"
#include "store/storage.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "system_proxy/status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvine;

constexpr std::chrono::seconds kObserveInterval{3};
constexpr std::chrono::seconds kLoopWindow{60};

// The clock counts the processor time of all threads of this process, but not of other processes,
// and stands still while they sleep. 2 s and 500,000,000 ns give 2.5.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A running stand-in kernel with a small profile, and the controller's view of it.
class Bench {
 public:
  // The initialisers run in the order of the member declarations: the folder first, then the
  // environment values that point into it, and only then the store and the runtime, which are thus
  // created with those values in place.
  Bench()
      : folder_(fs::temp_directory_path() /
                ("quorvine-proxy-control-bench-" + std::to_string(::getpid()))),
        home_("HOME", (folder_ / "home").string()),
        root_("QUORVINE_PLATFORM_ROOT", (folder_ / "platform").string()),
        kernel_("MIHOMO_BIN", QUORVINE_MIHOMO),
        app_{.resource_dir = std::nullopt, .app_data_dir = folder_ / "data"},
        store_(*storage::AppStorage::from_root(folder_ / "data")),
        resume_(nullptr) {
    auto settings = *store_.settings();
    // The ports are chosen and saved before the session starts, so that the kernel does not depend
    // on default ports being free.
    settings.controller_port = test::free_port();
    settings.mixed_port = test::free_port();
    (void)store_.save_settings(settings);
    // The same text is stored as the revision's source and as its effective configuration, so no
    // build step is needed here.
    constexpr std::string_view kProfile = "proxies: []\nrules:\n  - MATCH,DIRECT\n";
    auto profile = store_.create_profile("direct", models::InlineSource{.label = "direct"});
    auto revision = store_.save_revision(profile->id, kProfile, kProfile, std::nullopt, {},
                                         profile->openai_policy);
    (void)store_.select_revision(profile->id, revision->id, true, std::nullopt);
    session::SessionContext context = session_context();
    // A constructor has no result to return, so the outcome is kept for `started()`, which the
    // benchmarks check before they measure.
    started_ = session::start_active_profile(context).ok();
  }
  // Stops the runtime before its folder is removed. This also runs when the start failed, since
  // the benchmarks then return with the object already built.
  ~Bench() {
    session::SessionContext context = session_context();
    (void)session::stop_runtime_with_permit(context, false, false);
    fs::remove_all(folder_);
  }

  bool started() const { return started_; }

  // The callbacks capture `this`, so the returned environment must not be used after the `Bench`
  // is gone; both benchmarks declare it after their `Bench`.
  proxy_control::Environment environment() {
    return proxy_control::Environment{
        .lifecycle = lifecycle::PROCESS_LIFECYCLE,
        .service = service_,
        .open_store = [this]() -> Result<storage::AppStorage> { return store_; },
        .kernel_status = [this] { return supervisor_.status(&app_); },
        .resume_phase = [this] { return resume_.snapshot().phase; },
        .system_proxy_status = [this] { return system_proxy::checked_status(proxy_app()); },
        .has_device_config = [this] { return supervisor_.device_config().has_value(); },
        .helper = helper_,
        .routing = std::make_shared<proxy_control::NoDomainRouting>(),
        .menu = std::make_shared<proxy_control::NoStatusMenu>(),
        .events = nullptr,
    };
  }

 private:
  system_proxy::App proxy_app() const {
    return system_proxy::App{.data_dir = folder_ / "data", .runtime = nullptr};
  }
  // Built anew for the start and for the stop, from the same members, so that the stop reaches the
  // runtime that the start used.
  session::SessionContext session_context() {
    return session::SessionContext{
        .app = app_,
        .runtime = supervisor_,
        .guard = guard_,
        .resume = resume_,
        .open_store = [this]() -> Result<storage::AppStorage> { return store_; },
        .proxy_app = proxy_app(),
        .helper = helper_,
        .feedback = nullptr,
        .events = nullptr,
        .build_steps = {},
        .safety_targets = network_safety::default_targets(),
        .tun_client = &network_safety::tun_client,
        .set_delegated_route = {},
        .wake_stability = {},
    };
  }

  // The order of these members matters: the later ones are built from this path, and destruction
  // goes the other way, with the store and the runtime gone before the environment values are.
  fs::path folder_;
  test::ScopedEnvironment home_;
  test::ScopedEnvironment root_;
  test::ScopedEnvironment kernel_;
  runtime::AppHandle app_;
  storage::AppStorage store_;
  runtime::MihomoRuntime supervisor_;
  user_rules::ConfigurationMutationGuard guard_;
  session_resume::SessionResumeManager resume_;
  std::shared_ptr<session::TunHelperClient> helper_ = std::make_shared<session::AbsentTunHelper>();
  proxy_control::Service service_;
  bool started_ = false;
};

void BM_ProxyControlRead(benchmark::State& state) {
  // Built outside the loop, so starting and stopping the kernel is not timed. The library may call
  // this function several times to find its iteration count, and each call gets a kernel of its
  // own.
  Bench bench;
  if (!bench.started()) {
    state.SkipWithError("the stand-in kernel did not start");
    return;
  }
  const proxy_control::Environment env = bench.environment();
  for (auto _ : state) {
    const proxy_control::Snapshot snapshot = proxy_control::read(env, proxy_control::ReadRoute{});
    // Any other state ends the run with an error, so that a reading of a different situation is
    // not reported as this one's time.
    if (snapshot.network.state != "local_only") {
      state.SkipWithError(("unexpected state " + snapshot.network.state).c_str());
      break;
    }
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_ProxyControlRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ObserveLoopMinute(benchmark::State& state) {
  Bench bench;
  if (!bench.started()) {
    state.SkipWithError("the stand-in kernel did not start");
    return;
  }
  const proxy_control::Environment env = bench.environment();
  // Dividing two durations gives a plain count, here 60 s / 3 s = 20, so a change of either
  // constant carries over to the loop.
  constexpr auto kObservations = kLoopWindow / kObserveInterval;
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    for (int i = 0; i < kObservations; ++i) {
      benchmark::DoNotOptimize(proxy_control::observe(env));
    }
    // Assigned, not added: the counters below describe the last iteration's minute alone.
    cpu = process_cpu_seconds() - before;
  }
  // Seconds to milliseconds: 0.03 s of processor time gives 30 here and a core share of 0.03 / 60
  // = 0.0005. The limit of 0.01 corresponds to 600 ms in the minute.
  state.counters["cpu_ms_per_minute"] = 1000 * cpu;
  // Share of one core over the minute; the loop must stay under 0.01.
  state.counters["core_share"] = cpu / static_cast<double>(kLoopWindow.count());
}
// The count is fixed at five simulated minutes, so the library does not repeat the call to find
// one.
BENCHMARK(BM_ObserveLoopMinute)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
