#pragma once
// Controllers the stored settings do not describe: the root-run kernel of a TUN session answers
// to a secret the helper made for the session, and takes configuration changes only through the
// helper. While such a session lasts, every controller client for its port uses them, and sends
// nothing on a connection that the session's kernel does not serve: once that kernel is gone,
// whoever takes its port is asked nothing, with no secret at all.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_info.hpp"
#include "store/error.hpp"
#include "store/models.hpp"

namespace quorvine::mihomo_api {

// The way configuration changes reach a kernel that the application does not change directly.
class ConfigurationRoute {
 public:
  virtual ~ConfigurationRoute() = default;
  // A whole configuration, as PUT /configs would load it.
  virtual Status reload(std::string_view yaml) = 0;
  // The routing mode, as PATCH /configs would set it.
  virtual Status set_mode(models::RoutingMode mode) = 0;
};

// The kernel the helper started for the session, told apart from any other process: its process
// instance and the user its sockets belong to.
struct SessionKernel {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  // Read when the session began; none where the system hides the process from this user.
  std::optional<platform::process_info::BsdInfo> instance;
};

// The kernel of process `pid`, run as `uid`, as it is now.
SessionKernel session_kernel(std::uint32_t pid, std::uint32_t uid);
// Whether the session's kernel still runs: the process is the instance the session began with,
// of its user, and has not ended (a killed kernel stays a zombie until the helper reaps it).
// Where the process could not be read at the start, only its sockets tell.
bool kernel_present(const SessionKernel& kernel);
// Whether the connection from 127.0.0.1:`local_port` to the kernel's controller at `port` is the
// kernel's: it still runs, and the server's end of that connection belongs to its user alone.
bool kernel_serves(const SessionKernel& kernel, std::uint16_t port, std::uint16_t local_port);

struct ControllerSession {
  std::uint16_t port = 0;
  std::string secret;
  std::shared_ptr<ConfigurationRoute> route;
  SessionKernel kernel;
};

// Makes `session` the one in force (there is one TUN session at a time, replacing any other) and
// returns its number; its secret is masked wherever a text is shown from now on.
std::uint64_t open_controller_session(ControllerSession session);
// Forgets the session of that number, if it is still the one in force.
void close_controller_session(std::uint64_t id);
// The session in force for the controller at `port`, if any.
std::optional<ControllerSession> controller_session(std::uint16_t port);

}  // namespace quorvine::mihomo_api
