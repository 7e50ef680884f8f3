/*
 * Decides who may keep a session alive and ends one whose heartbeats stop. begin_session stores a
 * lease with its owner's uid, and later calls must match both. A heartbeat renews the state
 * directly when the runtime lock is free; otherwise it is judged by the published view and left
 * for the next holder. The watchdog refreshes the state under the lock, then counts overdue
 * checks, which a renewal resets to zero.
 */
#include "tun_daemon/session.hpp"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "base/sync.hpp"
#include "base/utf8.hpp"

namespace quorvine::tun_service::daemon {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whole seconds from `earlier` to `later`; none when `later` is before `earlier`.
std::optional<std::int64_t> whole_seconds(AwakeInstant earlier, AwakeInstant later) {
  if (later < earlier) {
    return std::nullopt;
  }
  // The cast truncates, so 59.9 s counts as 59 and is not yet overdue.
  return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

// Why the session in `view` cannot be renewed by `caller` with `lease`: it ended (with the
// caller's last error, if any), or the lease is not its lease.
std::optional<std::string> heartbeat_refusal(const RuntimeView& view, Uid caller,
                                             std::string_view lease) {
  if (!view.runs) {
    // The stored error tells the application why its session ended; another user's error is
    // withheld behind the general text.
    if (view.last_error && view.last_error->owner == caller) {
      return view.last_error->text;
    }
    return std::string(kNotRunningText);
  }
  // A wrong owner and a wrong lease get the same answer, so the reply does not reveal which one
  // failed.
  if (!view.lease || view.owner_uid != caller || *view.lease != lease) {
    return std::string(kLeaseExpiredText);
  }
  return std::nullopt;
}

}  // namespace

bool is_lease_form(std::string_view lease) {
  if (lease.size() != kLeaseBytes) {
    return false;
  }
  for (char c : lease) {
    if (!is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

base::Result<std::string, std::string> read_operation_lease(
    const platform::xpc::Dictionary& request) {
  const auto lease = request.get_string("lease");
  if (!lease) {
    return base::fail(std::string(kMissingLeaseText));
  }
  std::string text = base::utf8::decode_lossy(*lease);
  // Checked after decoding, so whatever became of malformed bytes, a returned lease is 64 ASCII
  // hex digits.
  if (!is_lease_form(text)) {
    return base::fail(std::string(kLeaseFormText));
  }
  return text;
}

bool lease_matches(const HelperRuntime& state, Uid caller, std::string_view lease) {
  // The comparison is case-sensitive although the form allows either case: a lease begun as "ab…"
  // is not matched by "AB…".
  return state.lease && state.owner_uid && *state.owner_uid == caller && *state.lease == lease;
}

void renew_heartbeat(HelperRuntime& state) {
  state.heartbeat = SessionHeartbeat{state.clock->steady_now(), std::nullopt, 0};
}

void begin_session(HelperRuntime& state, Uid caller, std::string lease) {
  state.owner_uid = caller;
  state.lease = std::move(lease);
  renew_heartbeat(state);
  state.last_error.reset();
}

base::Status<std::string> heartbeat(HelperRuntime& state, Uid caller, std::string_view lease) {
  if (auto refused = heartbeat_refusal(state.view(), caller, lease)) {
    return base::fail(std::move(*refused));
  }
  renew_heartbeat(state);
  return base::Unit{};
}

base::Status<std::string> heartbeat(Runtime& runtime, Uid caller, std::string_view lease) {
  std::unique_lock lock(runtime, std::try_to_lock);
  if (lock.owns_lock()) {
    // Refreshing first means a session whose kernel has gone is refused with its reason instead of
    // being renewed.
    runtime.state.refresh_child();
    return heartbeat(runtime.state, caller, lease);
  }
  if (auto refused = heartbeat_refusal(runtime.current(), caller, lease)) {
    return base::fail(std::move(*refused));
  }
  // The lease travels with the time, so the renewal is dropped if another session has begun by the
  // time the lock is taken.
  runtime.note_renewal(std::string(lease), runtime.state.clock->steady_now());
  return base::Unit{};
}

bool watchdog_check(HelperRuntime& state, AwakeInstant now) {
  if (!state.runs() || !state.heartbeat) {
    return false;
  }
  SessionHeartbeat& beat = *state.heartbeat;
  const auto since_renewal = whole_seconds(beat.last_renewal, now);
  if (!since_renewal || *since_renewal < kHeartbeatOverdue.count()) {
    return false;
  }
  // With checks every 2 s and a renewal at 0 s, the check at 60 s sets this mark. The third, at 64
  // s, spans only 4 s; the fifth, at 68 s, spans 8 s and ends the session.
  if (!beat.stale_since) {
    beat.stale_since = now;
  }
  // Stops at 255, since wrapping to 0 would start the count again.
  if (beat.stale_checks < 255) {
    ++beat.stale_checks;
  }
  const auto since_stale = whole_seconds(*beat.stale_since, now);
  if (beat.stale_checks < kOverdueChecksNeeded || !since_stale ||
      *since_stale < kOverdueSpanNeeded.count()) {
    return false;
  }
  state.log("error", "TUN 租约连续未收到心跳（清醒时间 " + std::to_string(*since_renewal) +
                         " 秒），回收本会话");
  // stop_child kills only a root-run child, so a delegated kernel has to be signalled here, while
  // its identity is still stored.
  if (state.delegated && state.delegated->kernel) {
    // Only the very process that was bound: a reused pid belongs to someone else.
    const KernelIdentity& bound = *state.delegated->kernel;
    if (read_kernel_identity(bound.pid) == bound) {
      ::kill(static_cast<pid_t>(bound.pid), SIGTERM);
    }
  }
  // Set before stop_child clears the owner; the owner's next heartbeat is then refused with this
  // text.
  state.set_last_error(state.owner_uid.value_or(0), std::string(kHeartbeatTimeoutText));
  state.stop_child(kHeartbeatTimeoutReason);
  return true;
}

void watchdog_loop(Runtime& runtime, std::stop_token stop) {
  while (base::sleep_for(stop, base::scaled(kWatchdogPeriod))) {
    std::lock_guard lock(runtime);
    runtime.state.refresh_child();
    // The clock is read after the lock is won and noted renewals are taken in, so time spent
    // waiting counts towards the age.
    watchdog_check(runtime.state, runtime.state.clock->steady_now());
  }
}

void start_watchdog() {
  try {
    // A default stop_token can never be asked to stop, so this loop runs as long as the process.
    std::thread([] { watchdog_loop(runtime(), std::stop_token()); }).detach();
  } catch (const std::system_error&) {
    daemon_log(3, "无法启动 TUN Helper 看门狗线程");
    std::abort();
  }
}

}  // namespace quorvine::tun_service::daemon
