#pragma once
// The executor of the user's start, stop, switch and refresh: one action at a time, its planned
// steps through a network driver, the rollback of a failed step, the read-back and its check.

#include <functional>
#include <optional>
#include <semaphore>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "guard/mutation_guard.hpp"
#include "proxy_control/observe.hpp"
#include "proxy_control/proxy_control.hpp"
#include "session/session_resume.hpp"
#include "store/error.hpp"

namespace quorvine::proxy_control {

inline constexpr std::string_view kNoProfileText = "请先创建并激活一个配置档案";
inline constexpr std::string_view kKeptInPlaceDescription =
    " 核心仍在运行或状态变化中，未再修改网络，请刷新确认。";
inline constexpr std::string_view kKeptInPlaceDetails = "\n已保留现场。";
inline constexpr std::string_view kRestoreTroubleDescription =
    " 恢复原模式时遇到问题，请刷新状态并查看详情。";
inline constexpr std::string_view kRestoreTroubleDetails = "\n原模式恢复：";
inline constexpr std::string_view kRestoredRunningDescription = " 已恢复之前的网络模式与运行状态。";
inline constexpr std::string_view kRestoredStoppedDescription =
    " 已恢复之前的网络模式，代理保持停止。";

// Waits for the configuration permit (scaled in tests).
inline constexpr std::chrono::milliseconds kModePermitDeadline{150};
inline constexpr std::chrono::milliseconds kModePermitRetry{15};

// What an action borrows beyond what a reading borrows.
struct ActionContext {
  NetworkDriver& driver;
  session_resume::SessionResumeManager& resume;
  user_rules::ConfigurationMutationGuard& guard;
  // The kernel session stop with the permit held; `announce` sends `proxy-stop-finished`. What
  // it has to tell beside its success, when anything (a proxy it switched off).
  std::function<base::Result<std::optional<std::string>, AppErrorDto>(bool announce)>
      stop_with_permit;
  // Starts the follow-up observation on its own; the action does not wait for it.
  std::function<void()> spawn_follow_up;
  // Shows a failed start in the connection feedback again once the rollback's own mode change
  // has emptied it; may be empty.
  std::function<void(const AppErrorDto&)> show_failure;
};

// The controller's own lifecycle refusal, converted (and logged) once; none while it admits.
std::optional<AppErrorDto> lifecycle_refusal(const lifecycle::Lifecycle& lifecycle);
// Sends a snapshot to the page and to the status menu.
void publish(const Environment& env, const Snapshot& snapshot);

// The controller's action permit, held from the admission until after the final snapshot; given
// back when dropped, also when a step throws.
class ActionHold {
 public:
  explicit ActionHold(std::binary_semaphore& permit) : permit_(&permit) {}
  ActionHold(ActionHold&& other) noexcept : permit_(std::exchange(other.permit_, nullptr)) {}
  ActionHold(const ActionHold&) = delete;
  ActionHold& operator=(const ActionHold&) = delete;
  ActionHold& operator=(ActionHold&&) = delete;
  ~ActionHold() { release(); }
  void release() {
    if (permit_ != nullptr) {
      std::exchange(permit_, nullptr)->release();
    }
  }

 private:
  std::binary_semaphore* permit_;
};

// Admits one action without waiting: refused while the lifecycle closes or changes and while
// another action holds the controller; otherwise marks the controller busy with `label` and
// publishes that.
base::Result<ActionHold, AppErrorDto> begin_action(const Environment& env, std::string_view label);

// The configuration permit for an action: a short wait, or the long one after a cancelled resume.
Result<user_rules::SharedPermit> acquire_mode_configuration(
    user_rules::ConfigurationMutationGuard& guard, bool resume_cancelled);

base::Result<Snapshot, AppErrorDto> execute(const Environment& env, ActionContext& actions,
                                            const Request& request);

}  // namespace quorvine::proxy_control
