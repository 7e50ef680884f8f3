/*
 * Turns calls on the TUN helper into commands whose errors come out as AppErrorDto. Install,
 * repair and removal share one path: take the configuration permit, check for an idle kernel and
 * helper where asked, then run the system step on the blocking pool. The preflight takes helper
 * state, configuration build, kernel check and helper check in that order and stops at the first
 * failure. No state is kept here between calls; permit sources, system steps and settings come
 * through the Environment, which is borrowed by reference and must outlive the pool tasks that use
 * it.
 */
#include "shell/tun_commands.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/threads.hpp"
#include "shell/macos_upgrade.hpp"
#include "store/app_log.hpp"
#include "tun_client/admin.hpp"
#include "tun_client/client.hpp"
#include "tun_client/macos_service.hpp"

namespace quorvine::tun_commands {
namespace {

using app_log::LogLevel;
using app_log::LogSource;
using models::RuntimePhase;
using tun_service::TunHelperState;
using tun_service::TunHelperStatus;

// Runs `work` on the blocking pool and waits; a task that ends without a result is an error of
// `kind` with the task's own text.
template <typename Work>
auto on_blocking_pool(Work work, AppError (*kind)(std::string))
    -> base::Result<std::invoke_result_t<Work&>, AppError> {
  auto task = base::blocking_pool().submit(std::move(work));
  if (task.wait() != base::WaitStatus::Ready) {
    return base::fail(kind(task.failure()));
  }
  return std::move(*task.take());
}

// Takes the configuration permit, passes the management guard when `guarded`, then runs `work`
// on the blocking pool. The permit goes with the work and is released when it ends, whoever
// still waits for it.
template <typename Work>
auto with_permit(const Environment& env, bool guarded, Work work)
    -> Reply<typename std::invoke_result_t<Work&>::value_type> {
  auto permit = session_resume::acquire_manual_configuration(env.resume, env.guard);
  if (!permit) {
    return base::fail(dto(std::move(permit).error()));
  }
  // Runs with the permit already held. A refusal returns from here, and the local permit goes out
  // of scope with it.
  if (guarded) {
    if (auto idle = ensure_helper_management_idle(env); !idle) {
      return base::fail(std::move(idle).error());
    }
  }
  // The lambda is mutable because it resets its own permit. The reset comes before the return, so
  // a caller that has the result can take the permit again at once.
  auto done = on_blocking_pool(
      [permit = std::move(*permit), work = std::move(work)]() mutable {
        auto result = work();
        permit.reset();
        return result;
      },
      &AppError::platform);
  if (!done) {
    return base::fail(dto(std::move(done).error()));
  }
  // Two layers of result: the outer one fails when the task gave no result, this inner one when
  // the work itself reported an error.
  if (!done->ok()) {
    return base::fail(dto(std::move(*done).error()));
  }
  return std::move(*done).value();
}

// A system-layer text as the command's error.
template <typename T>
Result<T> platform(SystemResult<T> result) {
  if (!result) {
    return fail(AppError::platform(std::move(result).error()));
  }
  return std::move(result).value();
}

}  // namespace

// Only six steps get defaults. An empty recover_upgrade or forget_tun_intent is skipped where it
// is used, but kernel_phase, read_settings, build_config and validate are called unchecked, and an
// empty std::function throws, so the caller must set them.
Environment with_system_defaults(Environment env) {
  if (!env.status) {
    env.status = [] { return tun_service::status(&macos_upgrade::status_override); };
  }
  if (!env.register_helper) {
    env.register_helper = &tun_service::admin::register_;
  }
  if (!env.repair_helper) {
    env.repair_helper = &tun_service::admin::repair;
  }
  if (!env.unregister_helper) {
    env.unregister_helper = &tun_service::admin::unregister;
  }
  if (!env.open_settings) {
    env.open_settings = &macos_service::open_settings;
  }
  if (!env.prepare) {
    env.prepare = &tun_service::client::prepare;
  }
  return env;
}

Reply<TunHelperStatus> read_tun_helper_status(const Environment& env) {
  auto read = on_blocking_pool([&env] { return env.status(); }, &AppError::platform);
  if (!read) {
    return base::fail(dto(std::move(read).error()));
  }
  return std::move(read).value();
}

Reply<base::Unit> ensure_helper_management_idle(const Environment& env) {
  // The phase is tested first, so an active kernel is refused without reading the helper status.
  // There is no default case, which lets the compiler warn when a new phase is not sorted into
  // either group.
  switch (env.kernel_phase()) {
    case RuntimePhase::Uninitialized:
    case RuntimePhase::Stopped:
    case RuntimePhase::Crashed:
      break;
    case RuntimePhase::Validating:
    case RuntimePhase::Starting:
    case RuntimePhase::Running:
    case RuntimePhase::Stopping:
    case RuntimePhase::Recovering:
      return base::fail(dto(AppError::conflict(std::string(kStopProxyFirstText))));
  }
  auto status = read_tun_helper_status(env);
  if (!status) {
    return base::fail(std::move(status).error());
  }
  // A stopped kernel is not enough: phase Stopped with runtime_running true still ends in the busy
  // conflict, as does a helper in state Checking.
  if (status->runtime_running || status->state == TunHelperState::Checking) {
    return base::fail(dto(AppError::conflict(std::string(kHelperBusyText))));
  }
  return base::Unit{};
}

// Unguarded, unlike repair and removal: the permit is needed, but the kernel may be running.
Reply<TunHelperStatus> install_tun_helper(const Environment& env) {
  return with_permit(env, false, [&env] { return platform(env.register_helper()); });
}

Reply<TunHelperStatus> repair_tun_helper(const Environment& env) {
  return with_permit(env, true, [&env]() -> Result<TunHelperStatus> {
    auto repaired = platform(env.repair_helper());
    // Recovery follows only a successful repair; a failed repair skips it and returns its own
    // error.
    if (repaired && env.recover_upgrade) {
      // The repaired status is dropped when the recorded recovery cannot be finished.
      if (Status recovered = env.recover_upgrade(); !recovered) {
        return fail(std::move(recovered).error());
      }
    }
    return repaired;
  });
}

Reply<base::Unit> uninstall_tun_helper(const Environment& env) {
  return with_permit(env, true, [&env]() -> Status {
    // The marker forgets the TUN intent first, and stays so when the removal fails.
    if (env.forget_tun_intent) {
      if (Status forgotten = env.forget_tun_intent(); !forgotten) {
        return forgotten;
      }
    }
    // Reached only when forgetting the intent succeeded or no such step is set.
    return platform(env.unregister_helper());
  });
}

// Runs on the calling thread and takes neither the permit nor the idle check.
Reply<base::Unit> open_tun_helper_settings(const Environment& env) {
  if (auto opened = platform(env.open_settings()); !opened) {
    return base::fail(dto(std::move(opened).error()));
  }
  return base::Unit{};
}

Status preflight(const Environment& env) {
  // The lambda below holds this variable by reference, so each step must set it before it can
  // fail, or the log line names the stage before it.
  std::string_view stage = kStageHelper;
  const auto failed = [&stage](AppError error) -> Status {
    // Logs only the stage and the error code; the message goes back to the caller. The code is
    // read before the error is moved away.
    app_log::record(LogLevel::Error, LogSource::Runtime,
                    fmt::format("TUN 预检未通过：阶段={}；代码={}", stage, error.dto().code));
    return fail(std::move(error));
  };
  app_log::record(LogLevel::Info, LogSource::Runtime, "TUN 预检开始；当前网络模式保持不变");
  // Calls the step directly, because prepare_tun_with_permit already runs this on the pool;
  // read_tun_helper_status would make one pool task wait for another.
  const TunHelperStatus status = env.status();
  app_log::record(LogLevel::Info, LogSource::Runtime,
                  fmt::format("TUN 权限状态：{}", tun_service::state_name(status.state)));
  if (status.state != TunHelperState::Ready) {
    return failed(AppError::platform(status.message));
  }

  stage = kStageConfig;
  auto settings = env.read_settings();
  if (!settings) {
    return failed(std::move(settings).error());
  }
  // A copy in TUN mode, used for this build only and never saved.
  models::AppSettings tun_settings = std::move(settings).value();
  tun_settings.network_mode = models::NetworkMode::Tun;
  auto config = env.build_config(tun_settings);
  if (!config) {
    return failed(std::move(config).error());
  }

  stage = kStageKernelCheck;
  if (Status valid = env.validate(*config); !valid) {
    return failed(std::move(valid).error());
  }

  // Last, so the helper is handed only a configuration that the kernel check accepted. Its text
  // becomes a runtime error, while a helper that is not Ready gives a platform error.
  stage = kStageHelperCheck;
  if (auto staged = env.prepare(*config); !staged) {
    return failed(AppError::runtime(std::move(staged).error()));
  }
  app_log::record(LogLevel::Info, LogSource::Runtime, "TUN 预检通过；等待启动，尚未接管网络");
  return {};
}

Reply<base::Unit> prepare_tun_with_permit(const Environment& env) {
  auto done = on_blocking_pool([&env] { return preflight(env); }, &AppError::runtime);
  if (!done) {
    return base::fail(dto(std::move(done).error()));
  }
  if (!done->ok()) {
    return base::fail(dto(std::move(*done).error()));
  }
  return base::Unit{};
}

Reply<base::Unit> prepare_tun_active_profile(const Environment& env) {
  auto permit = session_resume::acquire_manual_configuration(env.resume, env.guard);
  if (!permit) {
    return base::fail(dto(std::move(permit).error()));
  }
  auto prepared = prepare_tun_with_permit(env);
  // Held across the whole preflight and released for success and failure alike. The error in
  // `prepared` is already converted, so it is returned as it is.
  permit->reset();
  return prepared;
}

}  // namespace quorvine::tun_commands
