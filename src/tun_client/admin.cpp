/*
 * Moves the helper's registration through installation, repair, removal and the time after an
 * application upgrade. `register_`, `repair`, `unregister` and `register_after_upgrade` take the
 * lock from `mutation()` and then call inner steps such as `register_inner` and
 * `repair_stale_binding`, which take no lock themselves and must not call back into those four.
 * After a removal, a new registration waits until Service Management and launchd both no longer
 * know the old one. `register_inner` ends by polling until the new registration gives a settled
 * answer. The caller's `rebinding` flag, once set, stops further rebinding of a stale
 * registration.
 */
#include "tun_client/admin.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "platform/service_management.hpp"
#include "store/app_log.hpp"
#include "tun_client/launchd.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::tun_service::admin {
namespace {

namespace registry = platform::service_management;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnknownStatusNotRegistered =
    "系统返回未知的辅助服务登记状态；未重新注册";
constexpr std::string_view kUnknownStatusNotConfirmed =
    "系统返回未知的辅助服务登记状态；尚未确认连接";
constexpr std::string_view kRemovalNotConfirmed =
    "系统尚未确认旧辅助服务已退出并移除；未注册新的辅助服务";
constexpr std::string_view kApprovalPending =
    "系统尚未允许 Quorvine 后台服务，请先在系统设置中允许；未重复注册";

// Both values count as nothing being registered, so callers need not tell them apart.
bool absent(std::int64_t status) {
  return status == registry::kNotRegistered || status == registry::kNotFound;
}

void reset_probes() {
  client::reset_probe_gate();
  launchd::reset();
}

// Asked again on every round of the removal wait, so an exit that begins meanwhile ends the wait
// instead of leading to a new registration.
Result<base::Unit> exiting_refusal() {
  if (service().exiting()) {
    return base::fail(std::string(macos_service::kExitingRefusal));
  }
  return base::Unit{};
}

// The registration status once the installation is sound and no removal awaits its confirmation.
Result<std::int64_t> checked_registration() {
  if (auto valid = codesign::validate_installation(); !valid) {
    return base::fail(std::move(valid).error());
  }
  return recovery_service_status();
}

// Waits until the new registration answers, or the confirmation time is over.
Result<TunHelperStatus> confirm_registration() {
  // The deadline is fixed once but tested after the helper has been asked, so even a zero wait
  // asks once.
  const auto deadline = Clock::now() + base::scaled(kConfirmationWait);
  while (true) {
    // Read afresh each round, because approval can be withdrawn or the registration removed while
    // this waits.
    auto registration = service().status();
    if (!registration) {
      return base::fail(std::move(registration).error());
    }
    if (absent(*registration)) {
      return not_installed();
    }
    if (*registration == registry::kRequiresApproval) {
      return requires_approval();
    }
    if (*registration != registry::kEnabled) {
      return base::fail(std::string(kUnknownStatusNotConfirmed));
    }
    TunHelperStatus enabled = enabled_status();
    // These two states may still pass as the helper comes up; a state such as `Outdated` will not
    // change by waiting and is returned at once.
    const bool waiting =
        enabled.state == TunHelperState::Unreachable || enabled.state == TunHelperState::Checking;
    // Running out of time is no error: the caller gets the last status, still `Unreachable` or
    // `Checking`, and must look at its state.
    if (!waiting || Clock::now() >= deadline) {
      return enabled;
    }
    std::this_thread::sleep_for(base::scaled(kPollStep));
  }
}

}  // namespace

void record_stage(std::string_view stage, std::string_view detail) {
  // Matched as exact text; other stage names are logged as information.
  const bool warn = stage == "failed" || stage == "waiting_approval";
  app_log::record(warn ? app_log::LogLevel::Warn : app_log::LogLevel::Info,
                  app_log::LogSource::Settings,
                  fmt::format("TUN recovery stage={} {}", stage, detail));
}

// One mutex for the whole process. A second operation is refused at once with the busy text
// instead of queueing. The lock lasts as long as the returned object, so the caller must keep it
// in a variable until its last step; trying it again on the same thread is undefined for
// `std::mutex`.
Result<std::unique_lock<std::mutex>> mutation() {
  static std::mutex instance;
  std::unique_lock lock(instance, std::try_to_lock);
  if (!lock.owns_lock()) {
    return base::fail(std::string(kBusyText));
  }
  return lock;
}

Result<TunHelperStatus> register_() {
  auto lock = mutation();
  if (!lock) {
    return base::fail(std::move(lock).error());
  }
  return register_inner(RegisterMode::Installation);
}

// The mode decides what happens when nothing is registered: `Installation` registers directly,
// `Upgrade` first waits for the confirmed removal. `AfterRemoval` takes that wait whatever the
// status says. In the other modes an enabled registration is not registered again, just confirmed.
Result<TunHelperStatus> register_inner(RegisterMode mode) {
  if (auto refused = exiting_refusal(); !refused) {
    return base::fail(std::move(refused).error());
  }
  if (auto valid = codesign::validate_installation(); !valid) {
    return base::fail(std::move(valid).error());
  }
  reset_probes();
  auto registration = service().status();
  if (!registration) {
    return base::fail(std::move(registration).error());
  }
  if (mode != RegisterMode::Installation) {
    record_stage("permission", fmt::format("sm_status={}", *registration));
  }
  // Tested before the status: right after a removal the status may still show the old registration
  // as enabled, and the branches below would then register nothing.
  if (mode == RegisterMode::AfterRemoval) {
    if (auto registered = register_after_confirmed_removal(); !registered) {
      return base::fail(std::move(registered).error());
    }
  } else if (*registration == registry::kRequiresApproval) {
    return requires_approval();
  } else if (absent(*registration)) {
    auto registered = mode == RegisterMode::Installation ? service().register_()
                                                         : register_after_confirmed_removal();
    if (!registered) {
      return base::fail(std::move(registered).error());
    }
  } else if (*registration != registry::kEnabled) {
    return base::fail(std::string(kUnknownStatusNotRegistered));
  }
  auto confirmed = confirm_registration();
  // Runs before the result is looked at, so a failed confirmation resets the probes too.
  reset_probes();
  return confirmed;
}

// Succeeds after registering; fails on exit, on a status error, on a refused registration or when
// the time is over.
Result<base::Unit> register_after_confirmed_removal() {
  const auto started = Clock::now();
  const auto limit = base::scaled(kRemovalConfirmationWait);
  while (true) {
    if (auto refused = exiting_refusal(); !refused) {
      return refused;
    }
    auto registration = service().status();
    if (!registration) {
      return base::fail(std::move(registration).error());
    }
    if (absent(*registration)) {
      auto observation = launchd::inspect();
      // A failed inspection counts as not yet confirmed, not as an error, and the loop goes on.
      if (observation && std::holds_alternative<launchd::NotFound>(*observation)) {
        // The status is read a second time because the registration may have come back while
        // launchd was being inspected.
        auto again = service().status();
        if (!again) {
          return base::fail(std::move(again).error());
        }
        if (absent(*again)) {
          record_stage("removal_confirmed", "confirmed by Service Management and launchd");
          record_stage("register", "request");
          if (auto registered = service().register_(); !registered) {
            return registered;
          }
          record_stage("register", "completed");
          return base::Unit{};
        }
      }
    }
    const auto elapsed = Clock::now() - started;
    if (elapsed >= limit) {
      return base::fail(std::string(kRemovalNotConfirmed));
    }
    // The last sleep is cut to the time left: with a step of 500 ms and 120 ms remaining it sleeps
    // 120 ms, and one final check follows before giving up.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(base::scaled(kPollStep), limit - elapsed));
  }
}

Result<TunHelperStatus> repair() {
  auto lock = mutation();
  if (!lock) {
    return base::fail(std::move(lock).error());
  }
  // Stricter than `unregister`: a registration held elsewhere is refused even when it names this
  // user's own bundle.
  if (auto elsewhere = held_elsewhere()) {
    return base::fail(std::move(elsewhere->text));
  }
  auto registration = service().status();
  if (!registration) {
    return base::fail(std::move(registration).error());
  }
  if (*registration == registry::kRequiresApproval) {
    return base::fail(std::string(kApprovalPending));
  }
  // `register_inner` validates again, but by then the old registration is gone; failing here
  // leaves it in place.
  if (auto valid = codesign::validate_installation(); !valid) {
    return base::fail(std::move(valid).error());
  }
  reset_probes();
  if (auto removed = service().unregister_inner(false); !removed) {
    return base::fail(std::move(removed).error());
  }
  return register_inner(RegisterMode::AfterRemoval);
}

Result<base::Unit> unregister() {
  auto lock = mutation();
  if (!lock) {
    return base::fail(std::move(lock).error());
  }
  // Another user's registration is not this application's to remove, unless it names this
  // user's own bundle.
  if (auto elsewhere = held_elsewhere(); elsewhere && !elsewhere->own_bundle) {
    return base::fail(std::move(elsewhere->text));
  }
  reset_probes();
  auto removed = service().unregister_inner(false);
  if (removed) {
    reset_probes();
  }
  return removed;
}

// ---- after an application upgrade ----

Result<bool> registration_enabled() {
  // While the application exits this is an error, not `false`.
  auto status = recovery_service_status();
  if (!status) {
    return base::fail(std::move(status).error());
  }
  return *status == registry::kEnabled;
}

Result<std::int64_t> recovery_service_status() {
  if (auto refused = exiting_refusal(); !refused) {
    return base::fail(std::move(refused).error());
  }
  return service().status();
}

Result<std::optional<std::string>> overwrite_source() {
  auto observation = launchd::inspect();
  std::optional<std::string> version;
  // A failed inspection reads as no older version, whereas a failed registration check below is
  // returned as an error.
  if (observation) {
    if (const auto* loaded = std::get_if<launchd::Loaded>(&*observation)) {
      version = loaded->older_version;
    }
  }
  record_stage("overwrite_scan", "source=" + version.value_or("none"));
  if (!version) {
    return version;
  }
  auto registration = checked_registration();
  if (!registration) {
    return base::fail(std::move(registration).error());
  }
  record_stage("overwrite_permission", fmt::format("sm_status={}", *registration));
  // An older version matters while its registration exists or awaits approval. If launchd has
  // 1.4.0 loaded and the status is enabled, the answer is 1.4.0; if the status is not registered,
  // it is none.
  if (*registration == registry::kEnabled || *registration == registry::kRequiresApproval) {
    return version;
  }
  return std::optional<std::string>();
}

// An empty answer means there was nothing to do here and the caller goes on; a status means the
// matter is settled and is the final result.
Result<std::optional<TunHelperStatus>> repair_stale_binding(std::atomic<bool>& rebinding) {
  using Answer = std::optional<TunHelperStatus>;
  // Just a look at the flag; the attempt is claimed by the exchange in `retry_stale_binding_once`.
  if (rebinding.load()) {
    return Answer();
  }
  auto observation = launchd::inspect();
  const auto* loaded = observation ? std::get_if<launchd::Loaded>(&*observation) : nullptr;
  if (loaded == nullptr || !loaded->spawn_failed || !loaded->older_version) {
    return Answer();
  }
  auto registration = checked_registration();
  if (!registration) {
    return base::fail(std::move(registration).error());
  }
  if (*registration == registry::kRequiresApproval) {
    record_stage("permission", "sm_status=2");
    return Answer(requires_approval());
  }
  // launchd is asked again, since the first observation predates the installation and registration
  // checks.
  const auto stale = launchd::stale_version_now();
  record_stage("stale_binding",
               fmt::format("source={} sm_status={}", stale.value_or("unknown"), *registration));
  return retry_stale_binding_once(*registration == registry::kEnabled && stale.has_value(),
                                  rebinding);
}

Result<std::optional<TunHelperStatus>> retry_stale_binding_once(bool condition,
                                                                std::atomic<bool>& rebinding) {
  using Answer = std::optional<TunHelperStatus>;
  // The exchange is skipped when the condition is false, so the single attempt stays available.
  // Once claimed it is not given back here, even if the removal or registration fails.
  if (!condition || rebinding.exchange(true)) {
    return Answer();
  }
  reset_probes();
  record_stage("unregister", "request");
  // Only a registration still enabled is removed: one that lost its approval stays.
  if (auto removed = service().unregister_inner(true); !removed) {
    return base::fail(std::move(removed).error());
  }
  record_stage("unregister", "completed");
  auto registered = register_inner(RegisterMode::AfterRemoval);
  if (!registered) {
    return base::fail(std::move(registered).error());
  }
  return Answer(std::move(*registered));
}

// Requires that no runtime is reported, neither as running nor by a process id, since rebinding
// removes the registration. An outdated helper 1.4.0 matches version 1.4.0 when idle, but not with
// a process id set.
bool idle_upgrade_binding(const TunHelperStatus& status, std::string_view version) {
  return status.state == TunHelperState::Outdated && status.helper_version == version &&
         !status.runtime_running && !status.runtime_pid;
}

Result<TunHelperStatus> register_after_upgrade(std::string_view source_version,
                                               std::atomic<bool>& rebinding) {
  auto lock = mutation();
  if (!lock) {
    return base::fail(std::move(lock).error());
  }
  // Tried before the ordinary registration, which would leave an enabled but stale registration as
  // it is.
  auto stale = repair_stale_binding(rebinding);
  if (!stale) {
    return base::fail(std::move(stale).error());
  }
  if (*stale) {
    return std::move(**stale);
  }
  auto registered = register_inner(RegisterMode::Upgrade);
  if (!registered) {
    return registered;
  }
  const TunHelperStatus status = std::move(*registered);
  record_stage("handshake", fmt::format("state={}", state_name(status.state)));
  if (idle_upgrade_binding(status, source_version) && !rebinding.load()) {
    auto registration = checked_registration();
    if (!registration) {
      return base::fail(std::move(registration).error());
    }
    if (*registration == registry::kRequiresApproval) {
      return requires_approval();
    }
    // The handshake status may have aged, so launchd and the helper are both asked again: a
    // runtime started since then makes the condition false and nothing is removed.
    const bool condition = *registration == registry::kEnabled &&
                           launchd::older_version_now() == source_version &&
                           idle_upgrade_binding(enabled_status(), source_version);
    auto retried = retry_stale_binding_once(condition, rebinding);
    if (!retried) {
      return base::fail(std::move(retried).error());
    }
    if (*retried) {
      return std::move(**retried);
    }
  }
  // Covers a helper that answered without settling, as when the confirmation time ran out on
  // `Checking`. `Unreachable` is not included and is returned as it stands.
  const bool unconfirmed =
      (status.state == TunHelperState::Checking || status.state == TunHelperState::NeedsRepair) &&
      !status.runtime_running && !status.runtime_pid;
  if (unconfirmed) {
    auto repaired = repair_stale_binding(rebinding);
    if (!repaired) {
      return base::fail(std::move(repaired).error());
    }
    if (*repaired) {
      return std::move(**repaired);
    }
  }
  return status;
}

}  // namespace quorvine::tun_service::admin
