#pragma once
// Pointing the web, secure web and SOCKS proxy of every active physical network service at the
// kernel's mixed port, after saving how they were; and the checks an automatic resume makes so
// that it never overwrites a proxy someone else set.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/error.hpp"
#include "system_proxy/app.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::system_proxy {

// Appended in this order to every taken-over service's bypass list when missing.
inline constexpr std::string_view kRequiredBypass[] = {"localhost", "127.0.0.1", "::1", "*.local"};

inline constexpr std::string_view kNoServiceToTakeOverText =
    "没有检测到可设置代理的活动物理网络服务";
inline constexpr std::string_view kBaselineChangedText = "接入前系统代理设置已变化，已取消自动接管";
inline constexpr std::string_view kProxyOccupiedText =
    "系统代理或 PAC 已由其他配置占用，自动恢复不会覆盖它";
inline constexpr std::string_view kPacOccupiedText =
    "系统已启用 PAC 或自动代理发现，自动恢复不会覆盖它";

// `bypass` with each required entry it lacks (exact comparison) appended in order.
std::vector<std::string> with_required_bypass(std::vector<std::string> bypass);

// Takes the system proxy over for `port`. Without a baseline an existing snapshot document is
// kept (it holds the settings from before the first takeover); with one, the current settings
// must equal it and are saved afresh. `takeover_started` is set once system state begins to
// change, so the caller knows a failure needs a restore.
Result<SystemProxyStatus> enable_system_proxy_guarded(
    const App& app, std::uint16_t port, const std::optional<ResumeProxyGuard>& baseline,
    bool& takeover_started);

// Before a resumed kernel starts: refuses when any proxy, PAC or discovery is on; else the
// current settings, kept as the baseline.
Result<ResumeProxyGuard> prepare_automatic_proxy_resume();

// Whether automatic proxy configuration or discovery is on for a service of the snapshot.
Result<bool> resume_pac_enabled(const SystemProxySnapshot& snapshot);

// Success when the two snapshots are equal, else the "settings changed" conflict.
Status check_resume_baseline(const SystemProxySnapshot& baseline,
                             const SystemProxySnapshot& current);

}  // namespace quorvine::system_proxy
