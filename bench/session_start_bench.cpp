// A session start with a 10,000-node profile, from the command to a running kernel, split into the
// kernel's work (test mode, version query, process start until its controller listens) and the
// application's (the rest), both taken from the same start: the kernel is run through a small
// wrapper that stamps each invocation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session/session.hpp"
#include "store/storage.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvine;
using Clock = std::chrono::steady_clock;

// Node i gets port 10,000 + i, so the last one here is 19,999; beyond 55,536 nodes the ports would
// pass 65,535.
constexpr int kNodes = 10'000;
// Matched as a substring of a log message, so it must keep the kernel's wording. If no line
// matches, the run adds nothing to the kernel's share and its time falls to the application.
constexpr std::string_view kListeningLine = "RESTful API listening at";

std::string large_profile() {
  std::string yaml = "proxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    yaml += "  - {name: node-" + std::to_string(i) +
            ", type: http, server: 127.0.0.1, port: " + std::to_string(10'000 + i) + "}\n";
  }
  // The group refers to nodes by name, so this loop must build the same names as the one above.
  yaml += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    yaml += "      - node-" + std::to_string(i) + "\n";
  }
  yaml += "rules:\n  - MATCH,PROXY\n";
  return yaml;
}

// Runs the kernel, appending "<first argument> <start ns> <end ns>" for the short invocations and
// "run <start ns>" for the run, which is replaced by the kernel itself.
void write_wrapper(const fs::path& wrapper, const fs::path& stamps) {
  std::ofstream script(wrapper);
  // A first argument of -d marks the long run. Its start is stamped before exec, because nothing
  // after exec runs; exec also keeps the process id, so the caller's child is the kernel itself.
  // Other invocations are awaited, and their exit code is saved before echo overwrites it, so the
  // caller still sees a failure.
  script << "#!/bin/sh\n"
         << "if [ \"$1\" = \"-d\" ]; then echo \"run $(date +%s%N)\" >> '" << stamps.string()
         << "'; exec '" << QUORVINE_MIHOMO << "' \"$@\"; fi\n"
         << "start=$(date +%s%N)\n'" << QUORVINE_MIHOMO << "' \"$@\"\ncode=$?\n"
         << "echo \"$1 $start $(date +%s%N)\" >> '" << stamps.string() << "'\nexit $code\n";
  script.close();
  // A file created by a stream has no execute permission, and the wrapper is started as a program.
  fs::permissions(wrapper, fs::perms::owner_all);
}

// Seconds of kernel work in one start: the short invocations whole, and the run from its start
// until the controller's listening line arrived.
double kernel_seconds(const fs::path& stamps, const std::vector<runtime::RuntimeLog>& lines) {
  double total = 0;
  std::int64_t run_start = 0;
  std::ifstream in(stamps);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind;
    std::int64_t start = 0;
    std::int64_t end = 0;
    // A run line has no third field, so the end is read only for other kinds. A start of
    // 1000000000 and an end of 1250000000 add 0.25 seconds; a line without a readable end adds
    // nothing.
    fields >> kind >> start;
    if (kind == "run") {
      run_start = start;
    } else if (fields >> end) {
      total += static_cast<double>(end - start) / 1e9;
    }
  }
  for (const runtime::RuntimeLog& line : lines) {
    // Only the first listening line counts, and only if a run was stamped. The subtraction needs
    // log timestamps that count from the same epoch as the wrapper's date.
    if (line.message.find(kListeningLine) != std::string::npos && run_start > 0) {
      const auto at =
          std::chrono::duration_cast<std::chrono::nanoseconds>(line.timestamp.time_since_epoch())
              .count();
      total += static_cast<double>(at - run_start) / 1e9;
      break;
    }
  }
  return total;
}

// The minimum is the sample least disturbed by other work on the machine; an empty list gives 0
// instead of dereferencing the end iterator.
double least(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

void BM_SessionStartLargeProfile(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("quorvine-session-bench-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "empty");
  fs::create_directories(folder / "bin");
  const fs::path stamps = folder / "stamps";
  write_wrapper(folder / "bin" / "mihomo", stamps);
  const test::ScopedEnvironment home("HOME", (folder / "home").string());
  const test::ScopedEnvironment root("QUORVINE_PLATFORM_ROOT", (folder / "platform").string());
  const test::ScopedEnvironment kernel("MIHOMO_BIN", (folder / "bin" / "mihomo").string());
  // The wrapper finds date through PATH, so its directory has to stay listed.
  const test::ScopedEnvironment path("PATH", "/usr/bin:/bin");
  const runtime::AppHandle app{.resource_dir = std::nullopt, .app_data_dir = folder / "data"};
  // The context's open_store returns this store, so opening it from the folder is not part of the
  // measured time.
  const storage::AppStorage store = *storage::AppStorage::from_root(folder / "data");
  {
    const std::string profile_text = large_profile();
    auto profile = store.create_profile("large", models::InlineSource{.label = "large"});
    auto revision = store.save_revision(profile->id, profile_text, profile_text, std::nullopt, {},
                                        profile->openai_policy);
    (void)store.select_revision(profile->id, revision->id, true, std::nullopt);
  }

  runtime::MihomoRuntime supervisor;
  user_rules::ConfigurationMutationGuard guard;
  session_resume::SessionResumeManager resume(nullptr);
  session::SessionContext context{
      .app = app,
      .runtime = supervisor,
      .guard = guard,
      .resume = resume,
      .open_store = [&]() -> Result<storage::AppStorage> { return store; },
      .proxy_app = system_proxy::App{.data_dir = folder / "data", .runtime = nullptr},
      .helper = std::make_shared<session::AbsentTunHelper>(),
      .feedback = nullptr,
      .events = nullptr,
      .build_steps = {},
      .safety_targets = network_safety::default_targets(),
      .tun_client = &network_safety::tun_client,
      .set_delegated_route = {},
      .wake_stability = {},
  };

  std::vector<double> whole;
  std::vector<double> kernel_part;
  std::vector<double> own_part;
  for (auto _ : state) {
    auto settings = *store.settings();
    settings.controller_port = test::free_port();
    settings.mixed_port = test::free_port();
    (void)store.save_settings(settings);
    // The wrapper only appends, so stamps left from the previous iteration would be added to this
    // one's kernel time.
    fs::remove(stamps);
    // An old listening line would be matched first and give an interval that ends before this run
    // began.
    supervisor.clear_logs();

    const auto start = Clock::now();
    auto started = session::start_active_profile(context);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      break;
    }
    whole.push_back(seconds);
    kernel_part.push_back(kernel_seconds(stamps, supervisor.logs(runtime::kLogRingCapacity)));
    // A start of 900 ms with 600 ms in the kernel leaves 300 ms here.
    own_part.push_back(seconds - kernel_part.back());
    (void)session::stop_runtime_with_permit(context, false, false);
  }
  fs::remove_all(folder);
  // Each minimum may come from a different iteration, so the parts need not add up: 900 = 600 +
  // 300 and 880 = 620 + 260 report 880, 600 and 260.
  state.counters["whole_ms"] = 1000 * least(whole);
  state.counters["kernel_ms"] = 1000 * least(kernel_part);
  state.counters["app_ms"] = 1000 * least(own_part);
  // Without a completed start the division would be 0 by 0.
  state.counters["app_share"] = whole.empty() ? 0 : least(own_part) / least(whole);
}
// Manual time takes only what SetIterationTime reports, which keeps the settings, the log parsing
// and the stop out of the result.
BENCHMARK(BM_SessionStartLargeProfile)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
