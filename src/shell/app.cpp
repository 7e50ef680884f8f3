#include "shell/app.hpp"

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/single_instance.hpp"

namespace quorvine::shell {
namespace {

constexpr std::string_view kUpdateProbeArgument = "--quorvine-update-probe";
constexpr std::string_view kStatusMenuWorkerArgument = "--quorvine-status-menu-worker";
constexpr const char* kStepTraceVariable = "QUORVINE_STEP_TRACE";
// Scales the design's waits (polls, delays, time limits) for end-to-end tests; honoured only when
// set to a positive number, never set in use.
constexpr const char* kTimeScaleVariable = "QUORVINE_TIME_SCALE";

void apply_time_scale() {
  const char* text = std::getenv(kTimeScaleVariable);
  if (text == nullptr || *text == '\0') {
    return;
  }
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  if (end != nullptr && *end == '\0' && factor > 0) {
    static base::TimeScaleForTest scale(factor);
  }
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  apply_time_scale();
  if (arguments.size() == 1 && arguments.front() == kUpdateProbeArgument) {
    std::cerr << "update probe: not part of this build\n";
    return 0;
  }
  if (!arguments.empty() && arguments.front() == kStatusMenuWorkerArgument) {
    std::cerr << "macOS status menu worker: not part of this build\n";
    return 0;
  }

  // SIGINT and SIGTERM are taken by one thread of ours, so every other thread starts with them
  // blocked.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  MainLoop* main_loop = nullptr;
  AppContext* running = nullptr;
  const std::filesystem::path folder = runtime_folder();
  auto instance = SingleInstance::acquire(folder, [&](const std::vector<std::string>& handed) {
    if (main_loop != nullptr) {
      main_loop->post([&running, handed] {
        if (running != nullptr) {
          running->second_launch(handed);
        }
      });
    }
  });
  if (!instance.ok()) {
    std::cerr << "Quorvine: " << instance.error() << '\n';
    return 1;
  }
  if (!instance.value()) {
    if (auto handed = SingleInstance::hand_over(folder, arguments); !handed.ok()) {
      std::cerr << "Quorvine: " << handed.error() << '\n';
      return 1;
    }
    return 0;
  }

  ContextOptions options;
  options.arguments = arguments;
  if (const char* trace = std::getenv(kStepTraceVariable); trace != nullptr && *trace != '\0') {
    options.step_trace = trace;
  }
  PageBridge* bridge_ref = nullptr;
  bool shown = false;
  // No window in this build: showing the page means telling where it is.
  options.show_window = [&bridge_ref, &shown] {
    if (bridge_ref != nullptr && !shown) {
      shown = true;
      std::cout << "Quorvine page: " << bridge_ref->page_address() << std::endl;
    }
  };
  AppContext context(std::move(options));
  PageBridge bridge(context.commands(), context.events());
  if (!bridge.start()) {
    std::cerr << "Quorvine: the page bridge could not listen on 127.0.0.1\n";
    return kSetupFailedStatus;
  }
  bridge_ref = &bridge;

  int status = 0;
  MainLoop& loop = context.main();
  main_loop = &loop;
  loop.post([&] {
    auto set_up = context.setup();
    if (!set_up.ok()) {
      std::cerr << "Quorvine: set-up failed: " << set_up.error() << '\n';
      status = kSetupFailedStatus;
      loop.quit();
      return;
    }
    running = &context;
  });
  std::jthread signals([&loop, &context, &quit_signals](std::stop_token) {
    int received = 0;
    while (sigwait(&quit_signals, &received) == 0) {
      if (received == SIGINT || received == SIGTERM) {
        loop.post([&loop, &context] {
          context.cleanup();
          loop.quit();
        });
        return;
      }
    }
  });
  loop.run();
  main_loop = nullptr;
  running = nullptr;
  instance.value().reset();
  bridge.stop();
  if (status != 0) {
    std::quick_exit(status);  // the signal thread still waits; nothing else is left to do
  }
  signals.detach();
  std::quick_exit(status);
}

}  // namespace quorvine::shell
