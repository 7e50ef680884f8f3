/*
 * Keeps the stored login-start setting and the system's registration in step, and describes both
 * to the page. A save changes the registration first and the settings last, undoing the first if a
 * later step fails. The migration replaces an older launchd agent in the background under the
 * configuration permit, while repair acts on request and ends with a new status. Several answers
 * are an optional bool whose empty state means unknown, so comparisons such as `== false` and `!=
 * true` differ on purpose.
 */
#include "shell/startup.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "base/process.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/platform_root.hpp"
#include "platform/service_management.hpp"
#include "shell/startup_macos.hpp"
#include "store/app_log.hpp"
#include "tun_client/macos_service.hpp"

namespace quorvine::startup {
namespace {

constexpr std::string_view kLaunchctl = "/bin/launchctl";
constexpr std::string_view kDisabledHead = "disabled services = {";
// The quotes take part in the comparison, so a longer label that merely contains this one does not
// match.
constexpr std::string_view kLegacyLabelQuoted = "\"Quorvine\"";
// The length of the head above; anything shorter cannot hold it.
constexpr std::size_t kShortestDisabledList = 21;

// The result points into the caller's text, which must outlive it. Text of spaces alone gives an
// empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The output of `launchctl`, or none when it could not be had within the wait and the limit.
std::optional<std::string> run_launchctl(const std::vector<std::string>& args) {
  base::process::Command command;
  command.program = platform::application_system_path(kLaunchctl);
  command.args = args;
  command.out = base::process::Output::pipe();
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    return std::nullopt;
  }
  base::process::Fd out = child->take_stdout();
  std::string text;
  // These two spoil the result but do not end the loop, which goes on until the child has been
  // reaped or the deadline comes.
  bool overflow = false;
  bool read_failed = false;
  bool open = true;
  // One deadline for the whole run, output and exit together.
  const auto deadline = std::chrono::steady_clock::now() + kLaunchctlWait;
  std::optional<base::process::ExitStatus> status;
  // One thread reads and polls every 10 ms; a job that never ends is killed at the deadline.
  while (true) {
    if (open) {
      pollfd ready{.fd = out.get(), .events = POLLIN, .revents = 0};
      // The timeout paces the loop while the pipe is open, so the exit check and the deadline get
      // their turn even without output.
      const int polled = ::poll(&ready, 1, static_cast<int>(kLaunchctlPoll.count()));
      if (polled > 0) {
        char buffer[4096];
        const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
        if (got > 0) {
          text.append(buffer, static_cast<std::size_t>(got));
          if (text.size() > kLaunchctlMaxOutput) {
            overflow = true;
            open = false;
          }
        } else if (got == 0) {
          // End of output; the child itself may still be running.
          open = false;
        } else if (errno != EINTR && errno != EAGAIN) {
          read_failed = true;
          open = false;
        }
      }
    } else {
      // With nothing left to poll, the sleep keeps the same pace instead of spinning.
      std::this_thread::sleep_for(kLaunchctlPoll);
    }
    auto waited = child->try_wait();
    if (!waited) {
      (void)child->kill_and_reap();
      return std::nullopt;
    }
    // Both are needed: the child can be gone while its last bytes still wait in the pipe.
    if (*waited && !open) {
      status = **waited;
      break;
    }
    // Remembers the exit while the output is still being drained, so that the deadline does not
    // kill a child already reaped.
    if (*waited && !status) {
      status = **waited;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!status) {
        (void)child->kill_and_reap();
        return std::nullopt;
      }
      // The child ended but its output never closed, as when another process holds the pipe;
      // `open` makes the result none below.
      break;
    }
  }
  if (!status || !status->success() || overflow || read_failed || open) {
    return std::nullopt;
  }
  return text;
}

Status save(const storage::AppStorage& storage, const models::AppSettings& settings) {
  return storage.save_settings(settings);
}

// Steps 3 to 5 of the save: the write, the check and the save; the first failure.
Status change_and_save(const storage::AppStorage& storage, const models::AppSettings& next) {
  // The system is changed before the settings are stored, so a stored choice has been confirmed by
  // the read below.
  if (auto written = startup_macos::write(next.launch_at_login); !written) {
    return written;
  }
  auto after = startup_macos::registration_present();
  if (!after) {
    return fail(std::move(after).error());
  }
  // A write that reported success is not enough; the registration is read back and must agree.
  if (*after != next.launch_at_login) {
    return fail(AppError::platform(std::string(kLoginItemMismatchText)));
  }
  return save(storage, next);
}

struct Message {
  std::string_view text;
};

// These texts go to the page as they stand; `startup_status` picks one.
constexpr std::string_view kPendingMigration =
    "旧登录项仍待迁移为原生服务关联，点击“修复登录启动”；代理恢复设置保持不变。";
constexpr std::string_view kReadFailed = "系统登录项读取失败，请稍后核对；本次未修改设置。";
constexpr std::string_view kNotRegistered = "未登记登录项，不随系统启动。";
constexpr std::string_view kStillRegistered =
    "系统仍存在登录项，与“不随系统启动”的设置不一致，请核对系统登录项。";
constexpr std::string_view kMissing =
    "登录启动已开启，但系统登录项未登记或关联已失效。点击“修复登录启动”重新关联应用；不会改变代理状"
    "态。";
constexpr std::string_view kAllowsUnknown =
    "已登记登录项，系统允许状态尚未核实；登记成功不等于已完成重启验收。";
constexpr std::string_view kAllowed =
    "已登记登录项，未发现系统禁用标记；实际登录运行仍以验收结果为准。";
constexpr std::string_view kDisabled =
    "系统已禁用此登录项，请在系统登录项设置中允许；应用不会自行解除禁用。";

}  // namespace

// Gives true or false when the list settles it, and none when the text has another shape or the
// entry another value. The line `"Quorvine" => true,` gives false, because the list tells what is
// disabled.
std::optional<bool> launchd_allows_login(std::string_view output) {
  const std::string_view text = trim(output);
  if (text.size() < kShortestDisabledList || !text.starts_with(kDisabledHead) ||
      !text.ends_with('}')) {
    return std::nullopt;
  }
  std::size_t start = 0;
  // The last line has no newline, so `end` becomes the size and `start` passes it, which ends the
  // loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::size_t arrow = line.find("=>");
    if (arrow != std::string_view::npos && trim(line.substr(0, arrow)) == kLegacyLabelQuoted) {
      std::string_view value = trim(line.substr(arrow + 2));
      while (value.ends_with(',')) {
        value.remove_suffix(1);
      }
      // Inverted: "false" means not disabled, so login is allowed.
      if (value == "false") {
        return true;
      }
      if (value == "true") {
        return false;
      }
      // The first entry with the label decides, even if its value is neither word.
      return std::nullopt;
    }
    start = end + 1;
  }
  // A well-formed list without the label disables nothing of ours.
  return true;
}

std::optional<bool> legacy_system_allows_login() {
  // Asks about the user's own graphical session; for user 501 the target is gui/501.
  const auto output = run_launchctl({"print-disabled", "gui/" + std::to_string(::getuid())});
  if (!output || !base::utf8::is_valid(*output)) {
    return std::nullopt;
  }
  return launchd_allows_login(*output);
}

Status save_startup_settings(const storage::AppStorage& storage, const models::AppSettings& current,
                             const models::AppSettings& next) {
  // With the choice unchanged the system is not touched, so other settings can be saved even when
  // the registration cannot be read.
  if (current.launch_at_login == next.launch_at_login) {
    return save(storage, next);
  }
  // Read from the system rather than taken from `current`, since the two may disagree and a
  // rollback must restore what was there.
  auto before = startup_macos::registration_present();
  if (!before) {
    return fail(std::move(before).error());
  }
  Status outcome = change_and_save(storage, next);
  if (outcome) {
    return outcome;
  }
  // Runs after any failure, including a failed save once the registration was already changed. If
  // the way back fails too, the message carries both facts.
  if (auto rolled_back = startup_macos::write(*before); !rolled_back) {
    return fail(
        AppError::platform(std::string(kLoginItemRollbackFailedText) + outcome.error().text()));
  }
  return outcome;
}

namespace {

// Whether the stored settings and the legacy agent plainly leave nothing to migrate. Read without
// the permit: a migration that has nothing to do must not take it, or a command of the user's at
// start-up (when every launch runs this) is refused as busy for nothing. Anything unclear (a read
// that failed) is decided under the permit.
bool plainly_nothing_to_migrate(const MigrationHost& host) {
  auto store = host.open_store();
  if (!store) {
    return false;
  }
  auto settings = store->settings();
  if (!settings) {
    return false;
  }
  if (!settings->launch_at_login) {
    return true;
  }
  auto owned = startup_macos::legacy_owned();
  // True only when the read succeeded and found no legacy agent; a failed read falls through to
  // the check under the permit.
  return owned && !*owned;
}

}  // namespace

// Success also covers the cases where nothing was to be done; an error means a check or the change
// itself failed, or the permit never came free.
Status migrate_login_entry_now(const MigrationHost& host) {
  if (plainly_nothing_to_migrate(host)) {
    return {};
  }
  // The save that asked for the migration may still hold the permit for a moment. Everything is
  // read again under it.
  std::optional<user_rules::SharedPermit> permit;
  const auto give_up = std::chrono::steady_clock::now() + base::scaled(kMigrationPermitWait);
  // Each round tries once and the time is checked only after a refusal, so there is at least one
  // attempt. The permit is then held until the return.
  while (!(permit = host.guard->try_acquire(true))) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return fail(AppError::conflict(std::string(user_rules::kGuardBusyMessage)));
    }
    std::this_thread::sleep_for(base::scaled(kMigrationPermitPoll));
  }
  auto store = host.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto settings = store->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // The user may have switched login start off since the first look.
  if (!settings->launch_at_login) {
    return {};
  }
  auto owned = startup_macos::legacy_owned();
  if (!owned) {
    return fail(std::move(owned).error());
  }
  // Goes on only when launchd clearly allows the old agent. Both a no and an unknown stop here, so
  // that a login start the user disabled is not brought back by the new registration.
  if (!*owned || legacy_system_allows_login() != true) {
    return {};
  }
  auto status = startup_macos::service().status();
  if (!status) {
    return fail(AppError::platform(std::move(status).error()));
  }
  // The approval is the user's to give, so the registration is left as it is.
  if (*status == platform::service_management::kRequiresApproval) {
    return {};
  }
  return startup_macos::write(true);
}

void migrate_login_entry(const MigrationHost& host) {
  // The task takes a copy of `host` because it may run after the caller has returned. A failure is
  // only logged; nobody waits for it.
  host.spawn_blocking([host] {
    if (!migrate_login_entry_now(host)) {
      app_log::record(app_log::LogLevel::Warn, app_log::LogSource::CoreNetwork,
                      std::string(kMigrationFailedText));
    }
  });
}

// The window stays hidden only when both hold: silent start-up is set and the launch carries
// `--autostart`. Opening the application by hand shows it.
bool show_initial_window(const models::AppSettings& settings,
                         const std::vector<std::string>& args) {
  return !(settings.silent_startup &&
           std::find(args.begin(), args.end(), "--autostart") != args.end());
}

// Combines the stored choice, the registration, the system's permission and the legacy agent. A
// registration that cannot be read is reported as a state, while a store that cannot be read fails
// the call.
Result<StartupStatus> startup_status(const storage::AppStorage& storage) {
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  StartupStatus status;
  status.launch_requested = settings->launch_at_login;
  auto present = startup_macos::registration_present();
  const bool read_failed = !present;
  if (present) {
    status.registered = *present;
  }
  // Permission is asked only for a registration known to exist.
  if (status.registered == true) {
    status.system_allows = startup_macos::system_allows();
  }
  // Must be the first case: the later ones dereference `registered`, which has a value only after
  // a successful read.
  if (read_failed) {
    status.state = "unknown";
  } else if (!status.launch_requested) {
    status.state = *status.registered ? "needs_repair" : "disabled";
  } else if (*status.registered) {
    // An unknown permission still counts as registered; only a clear no asks for approval.
    status.state = status.system_allows == false ? "requires_approval" : "registered";
  } else {
    status.state = "needs_repair";
  }
  // A remaining legacy agent overrides the state chosen above, unless the system has said no,
  // which a repair could not change.
  if (status.launch_requested && status.system_allows != false) {
    auto owned = startup_macos::legacy_owned();
    if (owned && *owned) {
      status.state = "needs_repair";
    }
  }
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  status.desired_running = state->desired_running;

  // Another user's login item holds the machine's one registry: said as it is, with nothing to
  // repair from here.
  const std::optional<std::string> elsewhere =
      read_failed ? std::nullopt : startup_macos::held_elsewhere();
  // A view of a constant or of `elsewhere`; both last until the copy into `status.message`.
  std::string_view message;
  if (elsewhere) {
    message = *elsewhere;
  } else if (status.state == "needs_repair" && !read_failed && status.launch_requested &&
             status.registered == true) {
    // A requested and present registration gets "needs_repair" only from the legacy check above,
    // so this case means a pending migration.
    message = kPendingMigration;
  } else if (read_failed) {
    message = kReadFailed;
  } else if (!status.launch_requested) {
    message = *status.registered ? kStillRegistered : kNotRegistered;
  } else if (!*status.registered) {
    message = kMissing;
  } else if (!status.system_allows) {
    message = kAllowsUnknown;
  } else {
    message = *status.system_allows ? kAllowed : kDisabled;
  }
  status.message = std::string(message);
  // Offered while the permission is unknown, but not after a clear no, matching the refusal in
  // `repair_registration`.
  status.repair_available =
      !read_failed && !elsewhere && status.launch_requested && status.system_allows != false;
  return status;
}

// Refuses before touching anything when login start is off or disabled by the system, then
// repairs, recovers and confirms in that order.
Result<StartupStatus> repair_registration(const storage::AppStorage& storage,
                                          const std::function<Status()>& recover) {
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  if (!settings->launch_at_login) {
    return fail(AppError::conflict(std::string(kRepairOffText)));
  }
  if (startup_macos::system_allows() == false) {
    return fail(AppError::platform(std::string(kRepairSystemDisabledText)));
  }
  if (auto repaired = startup_macos::repair(); !repaired) {
    return fail(std::move(repaired).error());
  }
  // Optional; it runs after the repair, and its failure ends the call before the confirmation.
  if (recover) {
    if (auto recovered = recover(); !recovered) {
      return fail(std::move(recovered).error());
    }
  }
  auto present = startup_macos::registration_present();
  if (!present) {
    return fail(std::move(present).error());
  }
  // The repair's own success is not taken as proof; the registration must be there when read
  // again.
  if (!*present) {
    return fail(AppError::platform(std::string(kRepairUnconfirmedText)));
  }
  return startup_status(storage);
}

}  // namespace quorvine::startup
