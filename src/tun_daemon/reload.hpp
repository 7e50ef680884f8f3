#pragma once
// Changes of the root-run kernel's configuration after its start: the whole configuration, checked
// by the same policy as a start's, and the routing mode. Both reach the kernel only through the
// helper, which alone holds its controller's secret besides the session's application.

#include <sys/types.h>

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

// The root-run kernel of a session and its controller: its port and the session's secret.
struct SessionKernel {
  RootController controller;
  pid_t pid = 0;
};

// The kernel of `caller`'s session under `lease`, read under the runtime lock and used after it.
// The session's secret ties every request to that kernel: one sent after the session ended
// reaches no other.
Result<SessionKernel> session_kernel(const HelperRuntime& state, Uid caller,
                                     std::string_view lease);
// A client of the kernel's controller that sends each request once, made only while the kernel
// itself listens on the controller's port: a port another user took first never receives the
// session's secret or its configuration.
Result<mihomo_api::MihomoApiClient> controller_client(const SessionKernel& kernel);
// Both of the above.
Result<mihomo_api::MihomoApiClient> root_controller(const HelperRuntime& state, Uid caller,
                                                    std::string_view lease);

// Loads `config`, which passed the policy, into `kernel`, with its controller's own address and
// secret in place of whatever `config` names.
Status forward_reload(const SessionKernel& kernel, std::string_view config);

// The routing mode a "set_mode" names ("rule", "global" or "direct"); none for anything else.
std::optional<models::RoutingMode> routing_mode(std::string_view text);
Status forward_mode(const mihomo_api::MihomoApiClient& kernel, models::RoutingMode mode);

}  // namespace quorvine::tun_service::daemon
