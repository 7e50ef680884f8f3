// A small stand-in for launchd's system domain: it runs as root and starts the helper's daemon
// when the service registry under the platform root holds it enabled, as launchd starts a job
// registered through the system's service registry (only the helper of the signed application's
// own bundle, checked at every start); it stops a job whose registration went, and
// records each job's process and last exit for `launchctl print`. It owns the registry, which
// every user reads, and serves the changes users ask for; and it owns the folder of the services'
// sockets, so that no user can take a service's name.
//   launchd [--while <pid>]   (run as <platform root>/sbin/launchd, or from anywhere else for the
//                              build's platform root; ends on SIGTERM or SIGINT, or once process
//                              <pid> ended)

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/process.hpp"
#include "network_tools.hpp"
#include "platform/code_signature.hpp"
#include "platform/platform_root.hpp"
#include "platform/process_integrity.hpp"
#include "platform/registry_service.hpp"
#include "platform/service_management.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quorvine::platform::service_management;
namespace process = quorvine::base::process;
namespace signing = quorvine::platform::code_signature;
using namespace std::chrono_literals;

constexpr std::string_view kInvokedPath = "/sbin/launchd";
constexpr int kExConfig = 78;
constexpr auto kPollInterval = 50ms;
// launchd's throttle between two starts of a job that exited.
constexpr auto kRestartThrottle = 1s;
constexpr auto kStopGrace = 5s;

std::atomic<bool> stopping{false};

void on_signal(int) {
  stopping = true;
}

// A registration launchd runs: the bundle and the user it was registered for.
struct Wanted {
  fs::path bundle;
  std::optional<std::uint32_t> owner;

  friend bool operator==(const Wanted&, const Wanted&) = default;
};

struct Running {
  Wanted registration;
  std::optional<process::Child> child;
  // The file the child runs, held open (and leased) while it runs: the process starts from it.
  process::Fd program;
  std::chrono::steady_clock::time_point restart_at{};
  bool gave_up = false;  // the job cannot be spawned for this registration
};

// launchd runs as root only the helper's daemon of the signed application's own bundle: the
// bundle checked whole (the registry may hold what a user wrote before launchd owned it), its
// BundleProgram inside it and signed as the helper for the application, and the bundle still its
// registration's owner's (or root's), as registering it required: a registration left behind
// when its bundle went is not another user's bundle's at the same path. It runs the very file it
// checked, through the descriptor of the bundle it checked (whose owner no user can change),
// which the file's owner can then no longer change (the bundle may be a user's own).
std::optional<process::Child> start_verified(const Wanted& registration, process::Fd& program) {
  auto verified = registry::verify_bundle(registration.bundle, registry::kHelperPlist,
                                          registry::Kind::Daemon, nullptr);
  if (!verified) {
    return std::nullopt;
  }
  if (!registry::owned_by(*verified, registration.owner)) {
    struct stat bundle {};
    const bool known = ::fstat(verified->folder.get(), &bundle) == 0;
    // The path is the user's choice: log_line shows it escaped, one line whatever it holds.
    registry::log_line("the helper's registration is user " +
                       (registration.owner ? std::to_string(*registration.owner) : "(none)") +
                       "'s, but the bundle at " + registration.bundle.string() + " is user " +
                       (known ? std::to_string(bundle.st_uid) : "(unknown)") + "'s: not started");
    return std::nullopt;
  }
  auto checked = signing::open_valid_executable_at(verified->folder.get(), verified->program,
                                                   registry::helper_requirement());
  if (!checked) {
    return std::nullopt;
  }
  process::Command command;
  command.program =
      fs::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(checked->get());
  command.die_with_parent = true;
  auto spawned = process::spawn(std::move(command));
  if (!spawned) {
    return std::nullopt;
  }
  program = std::move(*checked);
  return std::move(*spawned);
}

void record(const fs::path& root, const std::string& label, const registry::Job& job) {
  auto recorded =
      registry::update(root, [&](registry::State& state) -> quorvine::base::Status<std::string> {
        state.jobs[label] = job;
        return {};
      });
  if (!recorded) {
    registry::log_line(recorded.error());
  }
}

void stop(process::Child& child) {
  ::kill(child.pid(), SIGTERM);
  auto ended = child.wait_for(kStopGrace);
  if (!ended || !*ended) {
    (void)child.kill_and_reap();
  }
}

// Ended once `watched` (a pidfd, or -1 for none) reports its process gone.
bool ended(int watched) {
  pollfd gone{watched, POLLIN, 0};
  return watched >= 0 && ::poll(&gone, 1, 0) > 0;
}

void supervise(const fs::path& root, int watched) {
  std::map<std::string, Running> jobs;  // by label
  while (!stopping) {
    if (ended(watched)) {
      stopping = true;
      break;
    }
    std::map<std::string, Wanted> wanted;  // by label
    if (auto state = registry::read(root)) {
      // The helper's daemon alone: an agent or any other job is never run as root.
      const auto helper = state->services.find(std::string(registry::kHelperPlist));
      if (helper != state->services.end() && helper->second.kind == registry::Kind::Daemon &&
          helper->second.status == registry::kEnabled) {
        wanted[registry::label_of(registry::kHelperPlist)] =
            Wanted{helper->second.bundle, helper->second.owner};
      }
    }
    // A registration made again, for another bundle or another user, is another job.
    for (auto it = jobs.begin(); it != jobs.end();) {
      const auto found = wanted.find(it->first);
      if (found != wanted.end() && found->second == it->second.registration) {
        ++it;
        continue;
      }
      if (it->second.child) {
        stop(*it->second.child);
      }
      record(root, it->first, registry::Job{});
      it = jobs.erase(it);
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [label, registration] : wanted) {
      Running& job = jobs[label];
      job.registration = registration;
      if (job.child) {
        auto status = job.child->try_wait();
        if (status && !*status) {
          continue;
        }
        const int code = status && (*status)->exited ? (*status)->code : 1;
        job.child.reset();
        job.program.reset();
        job.restart_at = now + kRestartThrottle;
        job.gave_up = code == kExConfig;
        record(root, label, registry::Job{std::nullopt, code, job.gave_up});
        continue;
      }
      if (job.gave_up || now < job.restart_at) {
        continue;
      }
      std::optional<process::Child> child = start_verified(registration, job.program);
      if (!child) {
        job.gave_up = true;
        record(root, label, registry::Job{std::nullopt, kExConfig, true});
        continue;
      }
      record(root, label, registry::Job{child->pid(), std::nullopt, false});
      job.child = std::move(child);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  for (auto& [label, job] : jobs) {
    if (job.child) {
      stop(*job.child);
    }
    record(root, label, registry::Job{});
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORVINE_TEST_TRUSTED_KEY
  // The tests' own launchd: it trusts what the tests sign, and nothing the build signs.
  static signing::TrustedKeyForTest test_key(QUORVINE_TEST_TRUSTED_KEY);
  static signing::TrustedTeamForTest test_team(QUORVINE_TEST_TRUSTED_TEAM);
#endif
  // Run from elsewhere (root's own copy, which no user can replace), it serves the build's root.
  const auto root =
      quorvine::platform_tools::root_from_invocation(argc > 0 ? argv[0] : "", kInvokedPath)
          .value_or(quorvine::platform::build_platform_root());
  process::Fd watched;
  if (argc == 3 && std::string_view(argv[1]) == "--while") {
    const long pid = std::strtol(argv[2], nullptr, 10);
    watched = process::Fd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    if (!watched.valid()) {
      registry::log_line(std::string("no process ") + argv[2] + " to run beside");
      return 64;
    }
  } else if (argc != 1) {
    std::fputs("usage: launchd [--while <pid>]\n", stderr);
    return 64;
  }
  if (::geteuid() != 0) {
    std::fputs("launchd: must run as root\n", stderr);
    return 1;
  }
  // Whoever started it, the folders it makes are everyone's to read, as the system's are.
  ::umask(022);
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // The group of the identity launchd gives the application that registers the helper.
  if (auto group = quorvine::platform::process_integrity::ensure_identity_group(); !group) {
    registry::log_line(group.error());
  }
  // The registry and the services' sockets are root's own, reached from "/" through folders of
  // root's alone (in root's store where the platform root is a user's); a folder on the way that is
  // a link or that others can change is refused, and launchd does not start.
  if (auto owned = registry::own_registry(root); !owned) {
    registry::log_line(owned.error());
    return 1;
  }
  auto listener = registry::listen_service(root);
  if (!listener) {
    registry::log_line(listener.error());
    return 1;
  }
  std::thread service([&] { registry::serve(root, std::move(*listener), stopping); });
  supervise(root, watched.get());
  service.join();
  return 0;
}
