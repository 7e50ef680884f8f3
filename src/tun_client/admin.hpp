#pragma once
// Changes to the helper daemon's registration: registering it after checking the installation
// and waiting until it answers, repairing it by removal and registration, removing it, and
// binding it again to this bundle after an upgrade left an older registration behind.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tun_client/status.hpp"

namespace quorvine::tun_service::admin {

template <typename T>
using Result = base::Result<T, std::string>;

inline constexpr std::string_view kBusyText = "辅助服务正在更新，请稍后核对状态";
// The registration's confirmation and the removal's confirmation by launchd, with their steps.
inline constexpr std::chrono::seconds kConfirmationWait{8};
inline constexpr std::chrono::seconds kRemovalConfirmationWait{4};
inline constexpr std::chrono::milliseconds kPollStep{150};

enum class RegisterMode { Installation, Upgrade, AfterRemoval };

// The try-lock of every registration change; the busy text when another change holds it.
Result<std::unique_lock<std::mutex>> mutation();

Result<TunHelperStatus> register_();
Result<TunHelperStatus> repair();
Result<base::Unit> unregister();
// Callers hold the try-lock.
Result<TunHelperStatus> register_inner(RegisterMode mode);
Result<base::Unit> register_after_confirmed_removal();

// Writes "TUN recovery stage={stage} {detail}" to the application log.
void record_stage(std::string_view stage, std::string_view detail);

// ---- after an application upgrade ----

Result<TunHelperStatus> register_after_upgrade(std::string_view source_version,
                                               std::atomic<bool>& rebinding);
Result<bool> registration_enabled();
Result<std::int64_t> recovery_service_status();
Result<std::optional<std::string>> overwrite_source();
Result<std::optional<TunHelperStatus>> repair_stale_binding(std::atomic<bool>& rebinding);
Result<std::optional<TunHelperStatus>> retry_stale_binding_once(bool condition,
                                                                std::atomic<bool>& rebinding);
bool idle_upgrade_binding(const TunHelperStatus& status, std::string_view version);

}  // namespace quorvine::tun_service::admin
