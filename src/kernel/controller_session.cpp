#include "kernel/controller_session.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "store/known_secrets.hpp"

namespace quorvine::mihomo_api {
namespace {

struct Sessions {
  std::mutex mutex;
  std::uint64_t last_id = 0;
  std::uint64_t id = 0;
  std::optional<ControllerSession> current;
};

Sessions& sessions() {
  // Never destroyed: clients may be built while statics are torn down.
  static Sessions* const instance = new Sessions();
  return *instance;
}

// The server's end of a loopback connection is listed once the connection is made; a few short
// looks more only for a table read at the very moment it changes.
constexpr int kOwnerLooks = 5;
constexpr std::chrono::milliseconds kOwnerLookPause{10};

}  // namespace

SessionKernel session_kernel(std::uint32_t pid, std::uint32_t uid) {
  return SessionKernel{.pid = pid,
                       .uid = uid,
                       .instance = platform::process_info::bsd_info(static_cast<pid_t>(pid))};
}

bool kernel_present(const SessionKernel& kernel) {
  if (kernel.pid == 0) {
    return false;
  }
  if (!kernel.instance) {
    return true;
  }
  const auto pid = static_cast<pid_t>(kernel.pid);
  return kernel.instance->uid == kernel.uid &&
         platform::process_info::bsd_info(pid) == kernel.instance &&
         !platform::process_info::has_ended(pid);
}

bool kernel_serves(const SessionKernel& kernel, std::uint16_t port, std::uint16_t local_port) {
  if (!kernel_present(kernel)) {
    return false;
  }
  for (int look = 0; look < kOwnerLooks; ++look) {
    const std::vector<std::uint32_t> owners =
        platform::process_info::loopback_server_owners(port, local_port);
    if (!owners.empty()) {
      return std::all_of(owners.begin(), owners.end(),
                         [&](std::uint32_t owner) { return owner == kernel.uid; });
    }
    std::this_thread::sleep_for(kOwnerLookPause);
  }
  return false;
}

std::uint64_t open_controller_session(ControllerSession session) {
  Sessions& all = sessions();
  const std::lock_guard lock(all.mutex);
  known_secrets::set_session_secret(session.secret);
  all.current = std::move(session);
  all.id = ++all.last_id;
  return all.id;
}

void close_controller_session(std::uint64_t id) {
  Sessions& all = sessions();
  const std::lock_guard lock(all.mutex);
  if (all.id != id || !all.current) {
    return;
  }
  // The secret stays masked: texts of the ended session may still be shown.
  all.current.reset();
  all.id = 0;
}

std::optional<ControllerSession> controller_session(std::uint16_t port) {
  Sessions& all = sessions();
  const std::lock_guard lock(all.mutex);
  if (!all.current || all.current->port != port) {
    return std::nullopt;
  }
  return all.current;
}

}  // namespace quorvine::mihomo_api
