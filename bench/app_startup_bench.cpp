// Start-up of the headless application (process start until the bridge answers `app_info`)
// against the floor of any process start, a trivial program (`ratio`), and beside it a program of
// the application's size and libraries that does nothing (`ratio_to_same_size`: what loading the
// executable costs), and the application's resident memory once it is up, measured in one run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_standin/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes its vector by value, so sorting leaves the caller's samples in order. For an even count
// this is the upper of the two middle values: four samples give index 2. No samples give 0, which
// the ratios below rely on.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Scans the process's status file under /proc, which exists only while the process does. The
// number after the six characters of the label is in kB, so 51200 becomes 50 MiB; without such a
// line the result is 0.
double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stod(line.substr(6)) / 1024.0;  // kB
    }
  }
  return 0;
}

// Seconds `program` took from its start to its end.
double run_seconds(const char* program) {
  quorvine::test::ChildOptions options;
  options.program = program;
  // The clock starts before the child is created, so the cost of spawning it counts too.
  const auto start = Clock::now();
  quorvine::test::ChildProcess child(options);
  child.wait(30s);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AppStartupVsTrivialProcess(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("quorvine-startup-" + std::to_string(::getpid()));
  std::vector<double> app_seconds;
  std::vector<double> trivial_seconds;
  std::vector<double> same_size_seconds;
  double resident = 0;
  for (auto _ : state) {
    // Every start gets an empty home and runtime directory, so nothing left by the previous
    // iteration can speed it up or slow it down.
    fs::remove_all(folder);
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "run");
    quorvine::test::ChildOptions options;
    options.program = QUORVINE_APP_BINARY;
    options.env = {{"HOME", (folder / "home").string()},
                   {"XDG_RUNTIME_DIR", (folder / "run").string()},
                   {"QUORVINE_PLATFORM_ROOT", (folder / "platform").string()}};
    const auto start = Clock::now();
    quorvine::test::ChildProcess app(options);
    const auto line = app.wait_for_line("Quorvine page: ", 30s);
    if (!line) {
      state.SkipWithError("the application did not start");
      break;
    }
    const std::string address = line->substr(line->find("http://"));
    const auto port = std::stoi(address.substr(address.rfind(':') + 1));
    const std::string secret = address.substr(address.find('#') + 1);
    httplib::Client client("127.0.0.1", port);
    const auto answer = client.Post("/invoke/app_info", {{"Authorization", "Bearer " + secret}},
                                    "{}", "application/json");
    // Taken before the answer is checked, so the check is not part of the measured time.
    const auto ready = Clock::now();
    if (!answer || answer->get_header_value("Quorvine-Outcome") != "ok") {
      state.SkipWithError("app_info did not answer");
      break;
    }
    app_seconds.push_back(std::chrono::duration<double>(ready - start).count());
    // Only the span from start to answer is reported to the library; the shutdown and the two
    // reference runs below stay out of it.
    state.SetIterationTime(app_seconds.back());
    // Must be read before the signal, while the process is still up. The highest value of all
    // iterations is kept.
    resident = std::max(resident, resident_mib(app.pid()));
    app.send_signal(SIGTERM);
    app.wait(30s);

    // The reference programs run in the same iteration as the application, so a change in the
    // machine's load affects all three series.
    trivial_seconds.push_back(run_seconds(QUORVINE_TRIVIAL_PROGRAM));
    same_size_seconds.push_back(run_seconds(QUORVINE_TRIVIAL_BINARY));
  }
  fs::remove_all(folder);
  // Yields 0 instead of dividing by zero when an early break left a series empty.
  const auto ratio = [](double part, double whole) { return whole > 0 ? part / whole : 0; };
  state.counters["app_median_ms"] = 1000 * median(app_seconds);
  state.counters["trivial_median_ms"] = 1000 * median(trivial_seconds);
  state.counters["same_size_median_ms"] = 1000 * median(same_size_seconds);
  state.counters["ratio"] = ratio(median(app_seconds), median(trivial_seconds));
  state.counters["ratio_to_same_size"] = ratio(median(app_seconds), median(same_size_seconds));
  state.counters["idle_rss_MiB"] = resident;
}
// The fixed count stops the library from choosing its own number of launches, and being odd it
// gives the median a true middle sample, index 7 of 15.
BENCHMARK(BM_AppStartupVsTrivialProcess)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
