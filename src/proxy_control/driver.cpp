/*
 * Carries out one planned step at a time against the live session and turns a failure into the
 * error record the executor works with. The executor calls it once per step, in plan order, and
 * again during a rollback with SetMode or StartCore. The stop, mode and start calls are the
 * variants that take no configuration permit, so the caller must already hold it. Without a
 * session, any step fails before anything is touched.
 */
#include <string>
#include <utility>

#include "base/sync.hpp"
#include "proxy_control/network_mode.hpp"
#include "proxy_control/proxy_control.hpp"
#include "store/app_log.hpp"

namespace quorvine::proxy_control {
namespace {

constexpr std::string_view kNotRunningText = "代理尚未进入运行状态，请检查启动记录。";
constexpr std::string_view kNoSessionText = "网络驱动没有可用的会话";

}  // namespace

StepResult NativeDriver::step(const Step& step) {
  if (session_ == nullptr) {
    return base::fail(dto(AppError::runtime(std::string(kNoSessionText))));
  }
  session::SessionContext& session = *session_;
  switch (step.kind) {
    case Step::Kind::PrepareTun:
      return prepare_tun();
    case Step::Kind::StopCore: {
      // The controller's own stop: no `proxy-stop-finished` for a step.
      auto stopped = session::stop_runtime_with_permit(session, false, false);
      if (!stopped) {
        return base::fail(dto(std::move(stopped).error()));
      }
      return base::Unit{};
    }
    case Step::Kind::WaitForTunPorts: {
      auto store = session.open_store();
      if (!store) {
        return base::fail(dto(std::move(store).error()));
      }
      auto settings = store.value().settings();
      if (!settings) {
        return base::fail(dto(std::move(settings).error()));
      }
      // The ports come from the settings as saved at this moment, not from the plan. The wait is
      // given a check on whether the session is exiting, so that it can end early.
      Status released =
          session.runtime.wait_for_tun_ports(settings->mixed_port, settings->controller_port,
                                             [&session] { return session.resume.exiting(); });
      if (!released) {
        return base::fail(dto(std::move(released).error()));
      }
      return base::Unit{};
    }
    case Step::Kind::SetMode: {
      auto set = set_network_mode_with_permit(session, step.mode);
      if (!set.ok()) {
        return base::fail(std::move(set).error());
      }
      return base::Unit{};
    }
    case Step::Kind::StartCore: {
      auto started = session::start_active_with_permit(session);
      if (!started.ok()) {
        return base::fail(std::move(started).error());
      }
      // A start call can succeed and still leave the core in another phase. That counts as a
      // failure here, so the executor's rollback runs instead of the plan going on. The error goes
      // to the feedback's current operation, unless the session is exiting.
      if (started.value().phase != RuntimePhase::Running) {
        AppErrorDto error = dto(AppError::runtime(std::string(kNotRunningText)));
        if (!session.resume.exiting() && session.feedback) {
          session.feedback->fail(session.feedback->current(), error);
        }
        return base::fail(std::move(error));
      }
      return base::Unit{};
    }
  }
  return base::Unit{};
}

}  // namespace quorvine::proxy_control
