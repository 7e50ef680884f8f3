#include "shell/app.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto_runtime.hpp"
#include "base/process.hpp"
#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/url.hpp"
#include "menubar/macos_menu_panel_worker.hpp"
#include "platform/code_signature.hpp"
#include "platform/open_panel.hpp"
#include "platform/process_integrity.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_host.hpp"
#include "shell/window_process.hpp"
#include "store/app_log.hpp"
#include "store/record.hpp"
#include "update/update_probe.hpp"

namespace quorvine::shell {
namespace {

constexpr const char* kStepTraceVariable = "QUORVINE_STEP_TRACE";
// How long the exit lets the page bridge finish the replies in flight.
constexpr std::chrono::seconds kBridgeStopLimit{1};
// Scales the design's waits (polls, delays, time limits) for end-to-end tests; honoured only when
// set to a positive number, never set in use.
constexpr const char* kTimeScaleVariable = "QUORVINE_TIME_SCALE";
// Points the connection checks at a list of loopback targets for end-to-end tests; never set in
// use.
constexpr const char* kSafetyTargetsVariable = "QUORVINE_SAFETY_TARGETS_FOR_TEST";
// What the desktop module gives: its desktop on the session's display, or none.
constexpr const char* kDesktopEntry = "quorvine_open_desktop";
using OpenDesktop = Desktop* (*)();
// What the same module gives the status-menu worker: the status item's toolkit on the session's
// display, shown with the icon (PNG bytes), or none.
constexpr const char* kStatusMenuEntry = "quorvine_open_status_menu";
using OpenStatusMenu = macos_menu_panel::worker::Toolkit* (*)(const char* icon, std::size_t size);
// The open panel runs in a copy of the executable started with this argument and the title; it
// answers with one JSON line.
constexpr std::string_view kOpenPanelArgument = "--quorvine-open-panel";
constexpr const char* kOpenPanelEntry = "quorvine_run_open_panel";
using RunOpenPanel = int (*)(const char* title, char** chosen);

// An entry of the desktop module beside the executable, or null; `module` is set to the module's
// path for messages.
template <typename Entry>
Entry desktop_entry(const char* name, std::filesystem::path& module) {
  std::error_code error;
  module = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() /
           window_process::kModuleName;
  void* handle = error ? nullptr : ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? reinterpret_cast<Entry>(::dlsym(handle, name)) : nullptr;
}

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

// The test's targets when it names a well-formed list of loopback ones; anything else is ignored,
// so the variable can only ever send the checks to this machine.
std::optional<std::vector<network_safety::SafetyTarget>> test_safety_targets() {
  const char* text = std::getenv(kSafetyTargetsVariable);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  auto targets = record::parse<std::vector<network_safety::SafetyTarget>>(text);
  if (!targets.ok()) {
    std::cerr << "Quorvine: " << kSafetyTargetsVariable << " ignored: " << targets.error() << '\n';
    return std::nullopt;
  }
  for (const network_safety::SafetyTarget& target : targets.value()) {
    const auto url = base::url::parse(target.url);
    if (!url.ok() || url.value().hostname() != "127.0.0.1" ||
        (url.value().scheme != "http" && url.value().scheme != "https")) {
      std::cerr << "Quorvine: " << kSafetyTargetsVariable << " ignored: not a loopback target\n";
      return std::nullopt;
    }
  }
  return std::move(targets).value();
}

// Where the quit signals' handler writes; read by the signal thread.
constinit std::atomic<int> g_quit_signal_fd{-1};

void on_quit_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(g_quit_signal_fd.load(), &byte, 1);
  errno = saved;
}

// The window process: the toolkit and the browser engine are loaded here, and only here.
int run_window_process(const std::vector<std::string>& arguments) {
  int fd = -1;
  if (arguments.size() == 2) {
    char* end = nullptr;
    const long number = std::strtol(arguments[1].c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && number > STDERR_FILENO && number < 65536) {
      fd = static_cast<int>(number);
    }
  }
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
    std::cerr << "Quorvine window: no socket to the application\n";
    return window_process::kUnavailableStatus;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // the engine's own processes do not inherit it
  ::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path module;
  auto* open = desktop_entry<OpenDesktop>(kDesktopEntry, module);
  if (open == nullptr) {
    const char* why = ::dlerror();
    std::cerr << "Quorvine window: the desktop module could not be loaded: "
              << (why != nullptr ? why : module.string()) << '\n';
    return window_process::kUnavailableStatus;
  }
  const std::unique_ptr<Desktop> desktop(open());
  if (!desktop) {
    std::cerr << "Quorvine window: no display to show the window on\n";
    return window_process::kUnavailableStatus;
  }
  const int status = window_host::run(fd, *desktop);
  // The toolkit's and the engine's static state is not ours to unwind.
  std::_Exit(status);
}

// The status-menu worker's toolkit: the desktop module's where a display is named, the headless
// one otherwise. A display without a usable toolkit is a start-up failure, so that supervision
// gives up and the tray takes the menu's actions over.
base::Result<std::unique_ptr<macos_menu_panel::worker::Toolkit>, std::string>
status_menu_toolkit() {
  if (!window_process::display_present()) {
    return macos_menu_panel::worker::headless_toolkit();
  }
  std::filesystem::path module;
  auto* open = desktop_entry<OpenStatusMenu>(kStatusMenuEntry, module);
  if (open == nullptr) {
    const char* why = ::dlerror();
    return base::fail("the desktop module could not be loaded: " +
                      (why != nullptr ? std::string(why) : module.string()));
  }
  const auto icon = page_asset("/icon.png");
  macos_menu_panel::worker::Toolkit* toolkit =
      icon ? open(icon->body.data(), icon->body.size()) : open(nullptr, 0);
  if (toolkit == nullptr) {
    return base::fail(std::string("菜单栏按钮不可用"));
  }
  return std::unique_ptr<macos_menu_panel::worker::Toolkit>(toolkit);
}

// The open panel's own process: the toolkit is loaded here and shows the panel modally.
int run_open_panel_process(const std::vector<std::string>& arguments) {
  nlohmann::json answer = {{"shown", false}, {"response", 0}, {"path", nullptr}};
  std::filesystem::path module;
  auto* run_panel = desktop_entry<RunOpenPanel>(kOpenPanelEntry, module);
  if (arguments.size() == 2 && run_panel != nullptr) {
    char* chosen = nullptr;
    const int outcome = run_panel(arguments[1].c_str(), &chosen);
    answer["shown"] = outcome >= 0;
    answer["response"] =
        outcome == 1 ? platform::open_panel::kOkResponse : platform::open_panel::kCancelResponse;
    if (chosen != nullptr) {
      answer["path"] = std::string(chosen);
      std::free(chosen);
    }
  }
  std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  // The toolkit's static state is not ours to unwind.
  std::_Exit(0);
}

// Shows the open panel through its own process and waits for the user's choice.
platform::open_panel::Outcome present_open_panel(const platform::open_panel::OpenPanel& panel) {
  platform::open_panel::Outcome outcome;
  outcome.shown = false;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return outcome;
  }
  base::process::Command command;
  command.program = self;
  command.args = {std::string(kOpenPanelArgument), panel.title};
  command.out = base::process::Output::pipe();
  auto child = base::process::spawn(std::move(command));
  if (!child.ok()) {
    return outcome;
  }
  const base::process::Fd out = child.value().take_stdout();
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(out.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  (void)child.value().wait();
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (!answer.is_object() || !answer.value("shown", false)) {
    return outcome;
  }
  outcome.shown = true;
  outcome.response = answer.value("response", platform::open_panel::kCancelResponse);
  if (const auto path = answer.find("path"); path != answer.end() && path->is_string()) {
    outcome.path = std::filesystem::path(path->get<std::string>());
  }
  return outcome;
}

// What the executable that takes this process's place after an update must satisfy to carry the
// identity on: this executable's signature (identifier and team), read at start, while the file
// is still where it was. None when it cannot be read.
std::optional<platform::code_signature::Requirement> own_requirement() {
  namespace signing = platform::code_signature;
  auto running = signing::running_executable();
  if (!running) {
    return std::nullopt;
  }
  auto own = signing::copy_signing_information(signing::StaticCode{*running, false},
                                               signing::kDefaultFlags);
  if (!own) {
    return std::nullopt;
  }
  signing::Requirement requirement;
  requirement.identifier = own->identity.identifier;
  requirement.team = own->identity.team;
  requirement.anchored = true;
  requirement.developer_id = true;
  return requirement;
}

// The executable at `self`, opened and checked against `requirement`, to start with the identity
// this process carries; invalid when it does not pass.
base::process::Fd checked_successor(
    const std::filesystem::path& self,
    const std::optional<platform::code_signature::Requirement>& requirement) {
  if (!requirement) {
    return {};
  }
  auto checked = platform::code_signature::open_valid_executable(self, *requirement);
  return checked ? std::move(*checked) : base::process::Fd();
}

// Replaces this process with the executable at `self` and the same arguments; returns only when
// that fails, after saying why. The identity goes along only into the very file that passed the
// check of this process's signature (after an update, the new version, before launchd marks it);
// anything else starts without it, unless its own mark gives it.
void restart(const std::filesystem::path& self, char** argv,
             const std::optional<platform::code_signature::Requirement>& requirement) {
  if (self.empty()) {
    std::cerr << "Quorvine: restart failed: the executable's path is unknown\n";
    return;
  }
  base::process::Fd successor;
  if (platform::process_integrity::carries_identity()) {
    successor = checked_successor(self, requirement);
    if (const gid_t real = ::getgid(); !successor.valid() && ::setresgid(real, real, real) != 0) {
      std::cerr << "Quorvine: restart failed: the identity cannot be given up\n";
      return;
    }
  }
  // Our threads started with the quit signals blocked; the new process must not inherit that.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  // The install's stages and the exit's lines are on disk before the new version reads the log.
  app_log::flush();
  std::cout.flush();
  if (successor.valid()) {
    ::syscall(SYS_execveat, successor.get(), "", argv, environ, AT_EMPTY_PATH);
  } else {
    ::execv(self.c_str(), argv);
  }
  std::cerr << "Quorvine: restart failed: " << std::strerror(errno) << '\n';
}

}  // namespace

int run(int argc, char** argv, const DesktopFactory& open_desktop) {
  base::bound_allocator_arenas();
  base::init_crypto_runtime();
  // A restart starts the executable at this path again: after an update it is the new version,
  // while this process still runs the old one from wherever it was moved.
  std::error_code no_self;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", no_self);
  // Before anything is built: the probe answers (or fails and ends the process) on its own.
  if (update_probe::update_probe(argc, argv)) {
    return 0;
  }
  // The status-menu worker, the window and the open panel run the toolkit, which refuses set-id
  // processes, and never talk to the helper: they give the identity up before anything else and
  // stay non-dumpable, as they started.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool worker = macos_menu_panel::worker::is_worker(argc, argv);
  const bool window =
      !arguments.empty() && arguments.front() == window_process::kWindowProcessArgument;
  const bool open_panel = !arguments.empty() && arguments.front() == kOpenPanelArgument;
  if (worker || window || open_panel) {
    if (auto given_up = platform::process_integrity::give_up_identity(argc, argv); !given_up) {
      std::cerr << "Quorvine: " << given_up.error() << '\n';
      return 1;
    }
  }
  if (worker) {
    return macos_menu_panel::worker::run_worker_entry(&status_menu_toolkit);
  }
  apply_time_scale();
  if (window) {
    return run_window_process(arguments);
  }
  if (open_panel) {
    return run_open_panel_process(arguments);
  }
  // The application proper, which talks to the helper: before any thread or connection, no
  // other process of the user may take it over, so the helper can trust that what this process
  // sends comes from this code. The modes above never talk to the helper.
  if (auto protected_self = platform::process_integrity::protect_self(); !protected_self) {
    std::cerr << "Quorvine: " << protected_self.error() << '\n';
  }
  // Read now: an update moves this executable away before the restart.
  const std::optional<platform::code_signature::Requirement> successor_requirement =
      platform::process_integrity::carries_identity() ? own_requirement() : std::nullopt;

  // SIGINT and SIGTERM reach one thread of ours through a pipe: our threads start with them
  // blocked, and threads that libraries start with every signal open only run the handler.
  int quit_pipe[2] = {-1, -1};
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) {
    std::cerr << "Quorvine: no pipe for the quit signals\n";
    return 1;
  }
  g_quit_signal_fd.store(quit_pipe[1]);
  struct sigaction quit_action {};
  quit_action.sa_handler = &on_quit_signal;
  sigemptyset(&quit_action.sa_mask);
  quit_action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &quit_action, nullptr);
  sigaction(SIGTERM, &quit_action, nullptr);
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
  if (auto targets = test_safety_targets()) {
    options.safety_reach.targets = std::move(*targets);
  }
  std::unique_ptr<Desktop> desktop = open_desktop ? open_desktop() : nullptr;
  options.desktop = desktop.get();
  // The status menu always runs in its worker; the tray stands in only once supervision gives up.
  options.status_menu_worker = std::filesystem::path();
  PageBridge* bridge_ref = nullptr;
  bool shown = false;
  // The page's address is told once, with or without a window, for a browser to open.
  options.show_window = [&bridge_ref, &shown] {
    if (bridge_ref != nullptr && !shown) {
      shown = true;
      std::cout << "Quorvine page: " << bridge_ref->page_address() << std::endl;
    }
  };
  AppContext context(std::move(options));
  if (desktop) {
    // The open panel needs a display, as the window does.
    platform::open_panel::install_presenter(present_open_panel);
    desktop->attach(context.main());
    if (const auto icon = page_asset("/icon.png")) {
      desktop->set_default_icon(icon->body);
    }
  }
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
    // The main window exists, hidden, before set-up runs.
    context.open_main_window(bridge.page_address());
    auto set_up = context.setup();
    if (!set_up.ok()) {
      std::cerr << "Quorvine: set-up failed: " << set_up.error() << '\n';
      status = kSetupFailedStatus;
      loop.quit();
      return;
    }
    running = &context;
  });
  std::jthread signals([&loop, &context, &quit_signals, read_end = quit_pipe[0]](std::stop_token) {
    pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
    unsigned char received = 0;
    for (;;) {
      const ssize_t got = ::read(read_end, &received, 1);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got != 1) {
        return;
      }
      if (received == SIGINT || received == SIGTERM) {
        // At once, not behind whatever the main thread is doing: no download may go on.
        context.stop_downloads();
        loop.post([&loop, &context] {
          context.cleanup();
          loop.quit();
        });
        return;
      }
    }
  });
  if (desktop) {
    desktop->run(loop);
  } else {
    loop.run();
  }
  main_loop = nullptr;
  running = nullptr;
  desktop.reset();  // the window process ends with the application
  instance.value().reset();
  // Replies on their way get a moment to leave; a command that did not notice the exit does not
  // hold it (the process ends below without unwinding, so the bridge outlives the stopper).
  base::Promise<base::Unit> bridge_stopped;
  const base::Future<base::Unit> stopped = bridge_stopped.future();
  std::thread([&bridge, done = std::move(bridge_stopped)]() mutable {
    bridge.stop();
    done.set_value(base::Unit{});
  }).detach();
  (void)stopped.wait_for(base::scaled(kBridgeStopLimit));
  if (status == 0 && context.restart_requested()) {
    restart(self, argv, successor_requirement);
    status = 1;
  }
  if (status != 0) {
    std::quick_exit(status);  // the signal thread still waits; nothing else is left to do
  }
  signals.detach();
  std::quick_exit(status);
}

}  // namespace quorvine::shell
