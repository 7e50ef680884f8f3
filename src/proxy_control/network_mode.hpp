#pragma once
// Setting the stored network mode, applied at once to the system proxy while the kernel runs.

#include "base/result.hpp"
#include "session/session.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::proxy_control {

inline constexpr std::string_view kStopBeforeTunText = "请先停止代理服务，再切换 TUN 模式";
// How long a switch to the system proxy waits for the controller to answer.
inline constexpr std::chrono::seconds kModeControllerWait{2};

struct SetNetworkModeArgs {
  models::NetworkMode mode = models::NetworkMode::Manual;
};

inline auto record_table(record::Tag<SetNetworkModeArgs>) {
  return record::table<SetNetworkModeArgs>("SetNetworkModeArgs",
                                           record::required("mode", &SetNetworkModeArgs::mode));
}

// The caller holds the configuration permit.
base::Result<models::PublicAppSettings, AppErrorDto> set_network_mode_with_permit(
    session::SessionContext& context, models::NetworkMode mode);

// `set_network_mode`: takes the permit the manual way, then sets the mode.
base::Result<models::PublicAppSettings, AppErrorDto> set_network_mode(
    session::SessionContext& context, models::NetworkMode mode);

}  // namespace quorvine::proxy_control
