#pragma once
// Changes of the root-run kernel's configuration after its start: the whole configuration, checked
// by the same policy as a start's, and the routing mode. Both reach the kernel only through the
// helper, which alone holds its controller's secret besides the session's application.

#include <chrono>
#include <optional>
#include <string_view>

#include "kernel/mihomo_api.hpp"
#include "store/models.hpp"
#include "tun_daemon/policy.hpp"
#include "tun_daemon/runtime.hpp"

namespace quorvine::tun_service::daemon {

// One forwarded request, the kernel's own reload included.
inline constexpr std::chrono::seconds kForwardLimit{10};

inline constexpr std::string_view kNotRootKernelText = "TUN 内核不由 Helper 运行，无法转发配置";
inline constexpr std::string_view kNoControllerText = "特权 TUN 控制端地址无效，无法转发配置";
inline constexpr std::string_view kInvalidModeText = "无效的路由模式";

// The controller of the root-run kernel of `caller`'s session under `lease`: its port and the
// session's secret; read under the runtime lock, used after it. The session's secret ties every
// request to that kernel: one sent after the session ended reaches no other.
Result<RootController> session_controller(const HelperRuntime& state, Uid caller,
                                          std::string_view lease);
// A client of that controller that sends each request once.
Result<mihomo_api::MihomoApiClient> controller_client(const RootController& controller);
// Both of the above.
Result<mihomo_api::MihomoApiClient> root_controller(const HelperRuntime& state, Uid caller,
                                                    std::string_view lease);

// Loads `config`, which passed the policy, into the kernel of `controller`, with that
// controller's own address and secret in place of whatever `config` names.
Status forward_reload(const RootController& controller, std::string_view config);

// The routing mode a "set_mode" names ("rule", "global" or "direct"); none for anything else.
std::optional<models::RoutingMode> routing_mode(std::string_view text);
Status forward_mode(const mihomo_api::MihomoApiClient& kernel, models::RoutingMode mode);

}  // namespace quorvine::tun_service::daemon
