/*
 * Decides whether the TUN helper is ready for a mode switch, and words the refusal when it is not.
 * The step waits for a settled helper status, installs a missing helper, opens the approval
 * settings where needed, and goes on only from the ready state. A kernel that was running at the
 * start adds a final precheck by the helper.
 */
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "base/sync.hpp"
#include "proxy_control/proxy_control.hpp"
#include "store/app_log.hpp"

namespace quorvine::proxy_control {
namespace {

using session::TunHelperState;
using session::TunHelperStatus;

// Starts with a space because it is appended straight to another sentence.
constexpr std::string_view kNotSwitched = " 本次未切换网络模式。";
constexpr std::string_view kPrecheckTitle = "TUN 预检尚未通过";

struct Refusal {
  std::string_view title;  // empty: by `supported`
  std::string_view action;
};

Refusal refusal_of(TunHelperState state) {
  switch (state) {
    case TunHelperState::RequiresApproval:
      return {"TUN 还需要系统授权", "settings"};
    case TunHelperState::Checking:
    case TunHelperState::Unreachable:
      return {{}, "refresh"};
    case TunHelperState::NeedsRepair:
      return {"辅助服务需要重新关联", "settings"};
    case TunHelperState::InvalidInstallation:
      return {"此安装包暂未满足 TUN 要求", "diagnostics"};
    case TunHelperState::Unsupported:
    case TunHelperState::NotInstalled:
    case TunHelperState::Outdated:
    case TunHelperState::Ready:
      break;
  }
  return {{}, "settings"};
}

// A supported helper in the Checking state gets the general "not ready" title and the refresh
// action, since its refusal leaves the title empty.
AppErrorDto not_ready(const TunHelperStatus& status) {
  AppErrorDto error = dto(AppError::platform(status.message));
  const Refusal refusal = refusal_of(status.state);
  UserMessage& message = error.user_message;
  message.title = !refusal.title.empty() ? std::string(refusal.title)
                  : status.supported     ? std::string("TUN 服务尚未就绪")
                                         : std::string("当前平台尚未支持 TUN");
  message.action = std::string(refusal.action);
  message.description = status.message + std::string(kNotSwitched);
  message.details = status.last_error ? app_log::sanitize(*status.last_error) : std::string();
  return error;
}

// Blocking helper work runs on the blocking pool; a task that ends without a result is a
// platform failure with the task's text.
template <typename Work>
auto on_blocking_pool(Work work) -> base::Result<decltype(work()), AppErrorDto> {
  // The async policy rules out deferred execution, but get() still blocks the caller until the
  // work ends, and rethrows what it threw.
  auto task = std::async(std::launch::async, std::move(work));
  try {
    return task.get();
  } catch (const std::exception& failure) {
    return base::fail(dto(AppError::platform(failure.what())));
  }
}

}  // namespace

StepResult NativeDriver::prepare_tun() {
  const bool was_running = phase() == RuntimePhase::Running;
  // Needs the constructor that takes a session; the other one leaves this pointer null.
  const auto helper = session_->helper;
  const auto deadline =
      std::chrono::steady_clock::now() + base::scaled(session_resume::kModeHelperDeadline);
  auto settled = session_resume::settled_helper_status(helper, deadline);
  if (!settled) {
    return base::fail(dto(std::move(settled).error()));
  }
  TunHelperStatus status = std::move(settled).value();
  if (status.state == TunHelperState::NotInstalled) {
    auto installed = on_blocking_pool([helper] { return helper->install(); });
    if (!installed.ok()) {
      return base::fail(std::move(installed).error());
    }
    // Two layers of failure: the outer result reports a task that threw, the inner one the
    // helper's own refusal.
    if (!installed.value().ok()) {
      return base::fail(dto(AppError::platform(installed.value().error())));
    }
    // The status from the installation replaces the old one, so a new helper that awaits approval
    // falls into the next branch.
    status = std::move(installed).value().value();
  }
  if (status.state == TunHelperState::RequiresApproval) {
    auto opened = on_blocking_pool([helper] { return helper->open_approval_settings(); });
    if (!opened.ok()) {
      return base::fail(std::move(opened).error());
    }
    if (!opened.value()) {
      return base::fail(dto(std::move(opened).value().error()));
    }
    // Opening the settings does not grant approval, so the step still fails and the switch must be
    // requested again.
    return base::fail(not_ready(status));
  }
  if (status.state != TunHelperState::Ready) {
    return base::fail(not_ready(status));
  }
  if (!was_running) {
    return base::Unit{};
  }
  if (auto checked = helper->prepare_tun(); !checked) {
    AppErrorDto error = dto(std::move(checked).error());
    error.user_message.title = std::string(kPrecheckTitle);
    // Appended, so the helper's own reason stays in front.
    error.user_message.description += kNotSwitched;
    return base::fail(std::move(error));
  }
  return base::Unit{};
}

}  // namespace quorvine::proxy_control
