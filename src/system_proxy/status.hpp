#pragma once
// Is the application's takeover of the system proxy in force (the status), did a takeover reach
// the system (the verifications), and the fixed compatibility report; with the page's commands
// `system_proxy_status` and `check_system_proxy_compatibility`.

#include <cstdint>
#include <string_view>

#include "lifecycle/lifecycle.hpp"
#include "store/error.hpp"
#include "system_proxy/app.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::system_proxy {

inline constexpr std::string_view kNoServiceToVerifyText = "没有检测到可验证的活动物理网络服务";
inline constexpr std::string_view kNotAppliedOnMacText = "macOS 未应用当前系统代理";
inline constexpr std::string_view kCompatibilityDetail = "此兼容性检查目前针对 Windows 系统代理。";

// Active while the snapshot document exists and the system still points at the mixed port. Every
// command of one read shares a 2-second budget; no command runs without a document.
Result<SystemProxyStatus> checked_status(const App& app);
// The same, never failing: a failure reads as inactive.
SystemProxyStatus status(const App& app);

// Every active physical service has its three proxies on at 127.0.0.1 and `port`.
Status verify_system_proxy(std::uint16_t port);
// The same, or for a helper-held proxy the proxies in effect.
Status verify_system_proxy_for_app(const App& app, std::uint16_t port);

ProxyCompatibility proxy_compatibility(std::uint16_t port);

// The command `system_proxy_status`: `checked_status` as a guarded read.
base::Result<SystemProxyStatus, AppErrorDto> system_proxy_status(
    const App& app, const lifecycle::Lifecycle& lifecycle = lifecycle::PROCESS_LIFECYCLE);

// The command `check_system_proxy_compatibility`: the report for the stored mixed port.
base::Result<ProxyCompatibility, AppErrorDto> check_system_proxy_compatibility(const App& app);

}  // namespace quorvine::system_proxy
