// A small stand-in for launchd's system domain: it runs as root and starts the program of every
// daemon the service registry under the platform root holds enabled, as launchd starts a job
// registered through the system's service registry; it stops a job whose registration went, and
// records each job's process and last exit for `launchctl print`. It owns the registry, which
// every user reads, and serves the changes users ask for; and it owns the folder of the services'
// sockets, so that no user can take a service's name.
//   launchd [--while <pid>]   (run as <platform root>/sbin/launchd; ends on SIGTERM or SIGINT,
//                              or once process <pid> ended)

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "network_tools.hpp"
#include "platform/code_signature.hpp"
#include "platform/process_integrity.hpp"
#include "platform/property_list.hpp"
#include "platform/registry_service.hpp"
#include "platform/service_management.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quorvine::platform::service_management;
namespace process = quorvine::base::process;
namespace signing = quorvine::platform::code_signature;
using namespace std::chrono_literals;

constexpr std::string_view kInvokedPath = "/sbin/launchd";
constexpr std::string_view kDaemonsFolder = "Contents/Library/LaunchDaemons";
constexpr int kExConfig = 78;
constexpr auto kPollInterval = 50ms;
// launchd's throttle between two starts of a job that exited.
constexpr auto kRestartThrottle = 1s;
constexpr auto kStopGrace = 5s;
constexpr std::uintmax_t kPlistLimit = 1U << 20U;

std::atomic<bool> stopping{false};

void on_signal(int) {
  stopping = true;
}

struct Running {
  fs::path bundle;
  std::optional<process::Child> child;
  std::chrono::steady_clock::time_point restart_at{};
  bool gave_up = false;  // the job cannot be spawned for this registration
};

// The program a job's property list names, inside its bundle. The bundle may be a user's own:
// the list is read only as a plain file of bounded size, so that it cannot stall launchd.
std::optional<fs::path> program_of(const fs::path& bundle, const std::string& plist) {
  auto bytes = quorvine::base::read_whole_file(bundle / kDaemonsFolder / plist,
                                               quorvine::base::Links::Refuse, kPlistLimit);
  if (!bytes) {
    return std::nullopt;
  }
  auto parsed = quorvine::platform::property_list::parse(*bytes);
  if (!parsed || !parsed->dictionary) {
    return std::nullopt;
  }
  const auto found = parsed->entries.find("BundleProgram");
  if (found == parsed->entries.end() || !found->second) {
    return std::nullopt;
  }
  return bundle / *found->second;
}

// launchd runs a job's program only under a valid Developer ID signature of the job's own label:
// whoever can write the registry names the bundle, and must not choose what root runs. It runs
// the very file it checked, which its owner can then no longer change (the bundle may be a
// user's own).
std::optional<process::Child> start_signed(const fs::path& program, const std::string& label) {
  signing::Requirement requirement;
  requirement.identifier = label;
  requirement.anchored = true;
  requirement.developer_id = true;
  auto checked = signing::open_valid_executable(program, requirement);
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
  return std::move(*spawned);
}

void record(const fs::path& root, const std::string& label, const registry::Job& job) {
  (void)registry::update(root, [&](registry::State& state) -> quorvine::base::Status<std::string> {
    state.jobs[label] = job;
    return {};
  });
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
    std::map<std::string, std::pair<fs::path, std::string>> wanted;  // label → bundle, plist
    if (auto state = registry::read(root)) {
      for (const auto& [plist, registration] : state->services) {
        if (registration.kind == registry::Kind::Daemon &&
            registration.status == registry::kEnabled) {
          wanted[registry::label_of(plist)] = {registration.bundle, plist};
        }
      }
    }
    for (auto it = jobs.begin(); it != jobs.end();) {
      const auto found = wanted.find(it->first);
      if (found != wanted.end() && found->second.first == it->second.bundle) {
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
    for (const auto& [label, where] : wanted) {
      Running& job = jobs[label];
      job.bundle = where.first;
      if (job.child) {
        auto status = job.child->try_wait();
        if (status && !*status) {
          continue;
        }
        const int code = status && (*status)->exited ? (*status)->code : 1;
        job.child.reset();
        job.restart_at = now + kRestartThrottle;
        job.gave_up = code == kExConfig;
        record(root, label, registry::Job{std::nullopt, code, job.gave_up});
        continue;
      }
      if (job.gave_up || now < job.restart_at) {
        continue;
      }
      const auto program = program_of(where.first, where.second);
      std::optional<process::Child> child;
      if (program) {
        child = start_signed(*program, label);
      }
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
  const auto root =
      quorvine::platform_tools::root_from_invocation(argc > 0 ? argv[0] : "", kInvokedPath);
  if (!root) {
    std::fputs("launchd: run it as <platform root>/sbin/launchd\n", stderr);
    return 64;
  }
  process::Fd watched;
  if (argc == 3 && std::string_view(argv[1]) == "--while") {
    const long pid = std::strtol(argv[2], nullptr, 10);
    watched = process::Fd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    if (!watched.valid()) {
      std::fprintf(stderr, "launchd: no process %s to run beside\n", argv[2]);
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
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // The group of the identity launchd gives the application that registers the helper.
  if (auto group = quorvine::platform::process_integrity::ensure_identity_group(); !group) {
    std::fprintf(stderr, "launchd: %s\n", group.error().c_str());
  }
  // The registry service's socket lies with every other service's.
  const fs::path sockets = registry::service_socket_path(*root).parent_path();
  if (auto owned = registry::own_registry(*root); !owned) {
    std::fprintf(stderr, "launchd: %s\n", owned.error().c_str());
    return 1;
  }
  if (auto owned = registry::own_folder(sockets, 0755); !owned) {
    std::fprintf(stderr, "launchd: %s\n", owned.error().c_str());
    return 1;
  }
  auto listener = registry::listen_service(*root);
  if (!listener) {
    std::fprintf(stderr, "launchd: %s\n", listener.error().c_str());
    return 1;
  }
  std::thread service([&] { registry::serve(*root, std::move(*listener), stopping); });
  supervise(*root, watched.get());
  service.join();
  return 0;
}
