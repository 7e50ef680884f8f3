#pragma once
// Changes of the root-run kernel's configuration after its start: the whole configuration, checked
// by the same policy as a start's, and the routing mode. Both reach the kernel only through the
// helper, which alone holds its controller's secret besides the session's application.

#include <chrono>
#include <string_view>

#include "tun_daemon/policy.hpp"
#include "tun_daemon/runtime.hpp"

namespace quorvine::tun_service::daemon {

// One forwarded request, the kernel's own reload included.
inline constexpr std::chrono::seconds kForwardLimit{10};

inline constexpr std::string_view kNotRootKernelText = "TUN 内核不由 Helper 运行，无法转发配置";
inline constexpr std::string_view kNoControllerText = "特权 TUN 控制端地址无效，无法转发配置";
inline constexpr std::string_view kInvalidModeText = "无效的路由模式";

// Loads `config` into the root-run kernel of `caller`'s session under `lease`; the runtime lock is
// held. The policy is the caller's to run first, before the lock is taken.
Status reload_locked(HelperRuntime& state, Uid caller, std::string_view lease,
                     std::string_view config);

// Sets the root-run kernel's routing mode ("rule", "global" or "direct"); the runtime lock is held.
Status set_mode_locked(HelperRuntime& state, Uid caller, std::string_view lease,
                       std::string_view mode);

}  // namespace quorvine::tun_service::daemon
