#include "kernel/controller_session.hpp"

#include <mutex>
#include <utility>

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

}  // namespace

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
