// Start-up of the application with a display (process start until its window process reports the
// page loaded in the window), on a virtual X display, measured in one run.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_standin/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rereads the trace from its start on each call. A file that does not exist yet yields no lines
// and so counts as not loaded.
bool loaded(const fs::path& trace) {
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line == "window:load_finished") {
      return true;
    }
  }
  return false;
}

void BM_WindowStartupToPageShown(benchmark::State& state) {
  if (!fs::exists("/usr/bin/Xvfb")) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  quorvine::test::ChildOptions display_options;
  display_options.program = "/usr/bin/Xvfb";
  // With -displayfd 1, Xvfb picks a free display itself and writes its number to standard output,
  // where the wait below reads it.
  display_options.args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
  quorvine::test::ChildProcess display(display_options);
  const auto number = display.wait_for_line("", 20s);
  if (!number) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const fs::path folder =
      fs::temp_directory_path() / ("quorvine-window-startup-" + std::to_string(::getpid()));
  std::vector<double> seconds;
  for (auto _ : state) {
    // A trace left by the previous pass already holds the awaited line and would end the wait at
    // once.
    fs::remove_all(folder);
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "run");
    quorvine::test::ChildOptions options;
    options.program = QUORVINE_APP_BINARY;
    options.env = {{"DISPLAY", ":" + std::to_string(std::stoi(*number))},
                   {"HOME", (folder / "home").string()},
                   {"XDG_RUNTIME_DIR", (folder / "run").string()},
                   {"QUORVINE_PLATFORM_ROOT", (folder / "platform").string()},
                   {"QUORVINE_STEP_TRACE", (folder / "steps").string()},
                   {"NO_AT_BRIDGE", "1"}};
    // Taken before the child is constructed, so that creating the process is part of the measured
    // time.
    const auto start = Clock::now();
    quorvine::test::ChildProcess app(options);
    // Polling every millisecond can add about that much to the result; after 30 s the loop gives
    // up.
    while (!loaded(folder / "steps") && Clock::now() - start < 30s) {
      std::this_thread::sleep_for(1ms);
    }
    const auto shown = Clock::now();
    // The loop also ends on its time limit, so the trace decides which it was. The end time is
    // taken before this extra read, which therefore costs the result nothing.
    if (!loaded(folder / "steps")) {
      state.SkipWithError("the window did not show the page");
      break;
    }
    seconds.push_back(std::chrono::duration<double>(shown - start).count());
    state.SetIterationTime(seconds.back());
    app.send_signal(SIGTERM);
    app.wait(30s);
  }
  fs::remove_all(folder);
  std::sort(seconds.begin(), seconds.end());
  // With five sorted times, index 5 / 2 = 2 is the third, the median. No times at all give 0.
  state.counters["page_shown_median_ms"] = seconds.empty() ? 0 : 1000 * seconds[seconds.size() / 2];
}
BENCHMARK(BM_WindowStartupToPageShown)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
