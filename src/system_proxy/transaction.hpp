#pragma once
// Changes of the system proxy that must go together with a second change: either every step
// succeeds, or the proxy settings of every active physical service and the snapshot document are
// put back as they were, and the one error says whether that succeeded. With the automatic
// takeover of a resumed session.

#include <cstdint>
#include <functional>

#include "store/error.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"
#include "system_proxy/app.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::system_proxy {

inline constexpr std::string_view kChangedDuringStartText =
    "启动检查期间系统代理设置已变化，已取消自动接管";

// Runs `body` as a transaction. A failed body is rolled back and reported as the startup error of
// reason ProxyApply whose restored flag tells whether the rollback succeeded; a failure before the
// body is returned unchanged.
Status proxy_transaction(const App& app, const std::function<Status()>& body);

// The network-mode change: switch the system proxy for `target` (take over and verify, or
// restore), then save the settings with the new mode; the saved settings.
Result<models::AppSettings> set_network_mode_transaction(const App& app, models::NetworkMode target,
                                                         const models::AppSettings& current,
                                                         const storage::AppStorage& store);

// The finish of a kernel start in system-proxy mode without a resume baseline: take over and
// verify.
Status kernel_start_transaction(const App& app, const models::AppSettings& settings);

// The takeover of an automatically resumed session: only while the settings are still exactly the
// baseline; a takeover that failed after it began is undone with the ordinary restore.
Result<SystemProxyStatus> enable_automatic_system_proxy(const App& app, std::uint16_t port,
                                                        const ResumeProxyGuard& baseline);

}  // namespace quorvine::system_proxy
