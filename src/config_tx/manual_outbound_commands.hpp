#pragma once
// The page's commands that read and switch the proxy mode.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/uuid.hpp"
#include "config_tx/manual_outbound.hpp"
#include "config_tx/transaction.hpp"
#include "guard/mutation_guard.hpp"
#include "lifecycle/lifecycle.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::session_resume {

// After a cancelled resume, the resume may still hold the permit for a moment.
inline constexpr std::size_t kManualAcquireAttempts = 1400;
inline constexpr std::chrono::milliseconds kManualAcquireRetry{50};

// Cancels a pending automatic session resume, then takes the configuration permit; it waits for
// it only when a resume was cancelled.
Result<user_rules::SharedPermit> acquire_manual_configuration(
    const user_rules::AppContext& context);

}  // namespace quorvine::session_resume

namespace quorvine::manual_outbound {

inline constexpr std::string_view kUnconfirmedMessage = "请确认选点方式切换后再继续";
inline constexpr std::string_view kIncompleteSelectionMessage =
    "活动配置状态不完整，请先重新选用配置。";

struct SetManualOutboundArgs {
  ProxyMode mode = ProxyMode::Manual;
  base::Uuid expected_revision;
  bool confirmed = false;
};

inline auto record_table(record::Tag<SetManualOutboundArgs>) {
  using A = SetManualOutboundArgs;
  return record::table<A>("SetManualOutboundArgs", record::required("mode", &A::mode),
                          record::required("expectedRevision", &A::expected_revision),
                          record::required("confirmed", &A::confirmed));
}

// The switch itself; errors unconverted.
Result<Snapshot> switch_mode(const user_rules::AppContext& context,
                             const SetManualOutboundArgs& args);

// Each converts its own failures once; the guarded read's refusals are not logged.
base::Result<Snapshot, AppErrorDto> get_manual_outbound(const user_rules::AppContext& context,
                                                        const lifecycle::Lifecycle& lifecycle);
base::Result<Snapshot, AppErrorDto> set_manual_outbound(const user_rules::AppContext& context,
                                                        const SetManualOutboundArgs& args);

}  // namespace quorvine::manual_outbound
