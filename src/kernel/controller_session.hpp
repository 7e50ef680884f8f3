#pragma once
// Controllers the stored settings do not describe: the root-run kernel of a TUN session answers
// to a secret the helper made for the session, and takes configuration changes only through the
// helper. While such a session lasts, every controller client for its port uses them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct ControllerSession {
  std::uint16_t port = 0;
  std::string secret;
  std::shared_ptr<ConfigurationRoute> route;
};

// Makes `session` the one in force (there is one TUN session at a time, replacing any other) and
// returns its number; its secret is masked wherever a text is shown from now on.
std::uint64_t open_controller_session(ControllerSession session);
// Forgets the session of that number, if it is still the one in force.
void close_controller_session(std::uint64_t id);
// The session in force for the controller at `port`, if any.
std::optional<ControllerSession> controller_session(std::uint16_t port);

}  // namespace quorvine::mihomo_api
