#pragma once
// Whether TUN mode can use the privileged helper now, and if not what the user has to do: the
// helper status record and its derivation, from cheap facts to slow ones (the exiting flag, the
// installation check, the service registry, the helper's own answer, launchd's view).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/record.hpp"
#include "tun_client/client.hpp"
#include "tun_client/macos_service.hpp"

namespace quorvine::tun_service {

enum class TunHelperState {
  Unsupported,
  NotInstalled,
  RequiresApproval,
  Checking,
  Ready,
  Outdated,
  Unreachable,
  NeedsRepair,
  InvalidInstallation,
};

inline auto record_enum(record::Tag<TunHelperState>) {
  using S = TunHelperState;
  return record::enumeration<S>("TunHelperState",
                                {{S::Unsupported, "unsupported"},
                                 {S::NotInstalled, "not_installed"},
                                 {S::RequiresApproval, "requires_approval"},
                                 {S::Checking, "checking"},
                                 {S::Ready, "ready"},
                                 {S::Outdated, "outdated"},
                                 {S::Unreachable, "unreachable"},
                                 {S::NeedsRepair, "needs_repair"},
                                 {S::InvalidInstallation, "invalid_installation"}});
}

// The value's name in log lines ("Outdated").
std::string_view state_name(TunHelperState state);

struct TunHelperStatus {
  bool supported = true;
  TunHelperState state = TunHelperState::NotInstalled;
  std::string message;
  std::uint32_t protocol_version = 0;
  std::optional<std::string> helper_version;
  bool runtime_running = false;
  std::optional<std::uint32_t> runtime_pid;
  std::optional<std::string> runtime_version;
  std::optional<std::string> last_error;

  friend bool operator==(const TunHelperStatus&, const TunHelperStatus&) = default;
};

inline auto record_table(record::Tag<TunHelperStatus>) {
  using S = TunHelperStatus;
  return record::table<S>("TunHelperStatus", record::required("supported", &S::supported),
                          record::required("state", &S::state),
                          record::required("message", &S::message),
                          record::required("protocolVersion", &S::protocol_version),
                          record::required("helperVersion", &S::helper_version),
                          record::required("runtimeRunning", &S::runtime_running),
                          record::required("runtimePid", &S::runtime_pid),
                          record::required("runtimeVersion", &S::runtime_version),
                          record::required("lastError", &S::last_error));
}

// The protocol of the helper this application expects (its version is the build's own).
inline constexpr std::uint32_t kExpectedProtocol = 3;

// The installation check's wait and maximum age.
inline constexpr std::chrono::milliseconds kInstallationWait{150};
inline constexpr std::chrono::seconds kInstallationMaxAge{60};

// A status that replaces the derived one (the service upgrade's, while it re-binds the helper).
using StatusOverride = std::function<std::optional<TunHelperStatus>()>;

// The status with the override applied when it gives one.
TunHelperStatus status(const StatusOverride& override_status = {});

namespace admin {

// The helper daemon's job: "com.nolbrek.pallidon.tun-helper.plist".
macos_service::Service& service();

// The derived status, without any override.
TunHelperStatus status();
TunHelperStatus enabled_status();
TunHelperStatus status_from_probe(const lifecycle::ProbeRead<client::RuntimeSnapshot>& read);
TunHelperStatus requires_approval();
TunHelperStatus not_installed();
// The machine's one helper registered by another user: why this application has no helper, and
// whether the registration names this application's own bundle (which this user may remove).
struct HeldElsewhere {
  std::string text;
  bool own_bundle = false;
};
// None when the registration is this user's, or there is none.
std::optional<HeldElsewhere> held_elsewhere();
// The cached installation check.
lifecycle::ProbeRead<base::Unit> installation_status();
// The product never forgets the check before it is 60 s old; tests lay out several bundles.
void reset_installation_check_for_test();

}  // namespace admin
}  // namespace quorvine::tun_service
