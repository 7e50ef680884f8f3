#pragma once
// Helper sessions: the lease that names one, its owner, heartbeats, and the watchdog that ends a
// session whose application fell silent.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "platform/xpc.hpp"
#include "tun_daemon/runtime.hpp"

namespace quorvine::tun_service::daemon {

inline constexpr std::size_t kLeaseBytes = 64;
inline constexpr std::chrono::seconds kWatchdogPeriod{2};
inline constexpr std::chrono::seconds kHeartbeatOverdue{60};
inline constexpr std::uint8_t kOverdueChecksNeeded = 3;
inline constexpr std::chrono::seconds kOverdueSpanNeeded{8};

inline constexpr std::string_view kMissingLeaseText = "缺少 TUN 运行 lease";
inline constexpr std::string_view kLeaseFormText = "TUN lease 必须是 64 位十六进制字符串";
inline constexpr std::string_view kLeaseExpiredText = "TUN lease 已失效";
inline constexpr std::string_view kNotRunningText = "TUN 内核未运行";
inline constexpr std::string_view kHeartbeatTimeoutText = "TUN 控制端心跳超时，已安全停止内核";
inline constexpr std::string_view kHeartbeatTimeoutReason = "TUN 控制端心跳超时";

// Exactly 64 ASCII hex digits, either case.
bool is_lease_form(std::string_view lease);

// The request's "lease", checked for presence and form.
base::Result<std::string, std::string> read_operation_lease(
    const platform::xpc::Dictionary& request);

// A session runs, `caller` owns it, and `lease` is its lease byte for byte.
bool lease_matches(const HelperRuntime& state, Uid caller, std::string_view lease);

// A fresh heartbeat: renewed now, no stale state.
void renew_heartbeat(HelperRuntime& state);

// Begins a session of `caller` under `lease`.
void begin_session(HelperRuntime& state, Uid caller, std::string lease);

// The "heartbeat" request: renews the caller's session, or says why it cannot.
base::Status<std::string> heartbeat(HelperRuntime& state, Uid caller, std::string_view lease);
// The same without waiting for the runtime lock: when another request holds it, the session is
// judged by the runtime's view and the renewal is left for the lock's next holder.
base::Status<std::string> heartbeat(Runtime& runtime, Uid caller, std::string_view lease);

// One watchdog check at `now` on the awake-time clock (the lock held, the child refreshed):
// counts an overdue heartbeat and ends the session once three checks over at least 8 s found
// it 60 s old. True when it ended the session.
bool watchdog_check(HelperRuntime& state, AwakeInstant now);

// The watchdog loop on `runtime` until `stop`: sleep, lock, refresh, check.
void watchdog_loop(Runtime& runtime, std::stop_token stop);

// Starts the watchdog of the process-wide runtime on a detached thread; a thread that cannot
// start ends the process.
void start_watchdog();

}  // namespace quorvine::tun_service::daemon
