/*
 * Checks for a newer version and keeps the one status that tells how a check or install stands.
 * Checks and preference saves first take the manager's single operation slot through begin(); when
 * the returned Operation goes, the slot is freed and a phase left in progress becomes a failure.
 * check_update clears the old findings, collects an outcome per source tried, and stores the
 * winning candidate or an error. schedule_checks follows the same path from its own thread, where
 * gate_passes may skip the run.
 */
#include "update/app_update.hpp"

#include <algorithm>
#include <cassert>
#include <regex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "store/app_log.hpp"
#include "update/update_receipt.hpp"

namespace quorvine::app_update {

namespace {

// Covers the low three bits, kClosingBit among them: a word of 2 gives 2 & 7 = 2, so closing also
// blocks background checks.
constexpr std::uint64_t kAnyPhaseBit = 7;
constexpr std::uint64_t kClosingBit = 2;
// The word a failed check is logged with, in the place of a stage.
constexpr std::string_view kCheckStep = "check";

std::string sanitized_display(const AppError& error) {
  return app_log::sanitize(error.display());
}

}  // namespace

// Background checks pass force and raise a notice for any available version not yet dismissed. A
// manual check only keeps a notice that already names the same version: with v1.2 on show, finding
// v1.3 by hand clears the notice instead of moving it. The caller must hold the session, as both
// status and dismissed are used.
void Session::update_notice(const AppUpdateInfo& info, bool force) {
  const bool raise = info.available && (force || status.notice_version == info.latest_version) &&
                     !dismissed.contains(info.latest_version);
  status.notice_version = raise ? std::optional<std::string>(info.latest_version) : std::nullopt;
}

// Runs when the last shared owner lets go, so any copy of the pointer keeps the slot taken.
Operation::~Operation() {
  manager_.end_operation();
}

Result<std::shared_ptr<Operation>> AppUpdateManager::begin() {
  bool expected = false;
  // A second caller is refused at once instead of waiting. The cancel flag is reset only after the
  // slot is won, so a refused call cannot wipe out a cancel meant for the running operation.
  if (!operation_slot_.compare_exchange_strong(expected, true)) {
    return base::fail(AppError::conflict(std::string(kBusyText)));
  }
  // A closing application keeps the request, so that nothing begun now outlives it.
  cancel_requested_.store(closing_.load());
  return std::shared_ptr<Operation>(new Operation(*this));
}

// Settles the status and frees the slot under one lock. A phase still in progress here means the
// operation ended without reporting an outcome; left alone, the status would show it as running
// with nobody behind it. Finished phases such as "ready" or "current" are kept.
void AppUpdateManager::end_operation() {
  std::lock_guard lock(mutex_);
  AppUpdateStatus& status = session_.status;
  if (status.phase != "downloading" && status.phase != "installing" && status.phase != "checking") {
    operation_slot_.store(false);
    return;
  }
  status.phase = "failed";
  // Only an interruption in preflight with the package still in the session can be retried. In any
  // other stage a retry is not offered, and "restarting" has its own text.
  if (session_.package && status.stage == "preflight") {
    status.retry_install = true;
    status.error = std::string(kInterruptedText);
  } else {
    status.retry_install = false;
    status.error = std::string(status.stage == "restarting" ? kReplacedText : kInterruptedText);
  }
  // Freed last, so that a new operation cannot begin before the old one's outcome is written.
  operation_slot_.store(false);
}

// Writes the outcome but leaves the slot taken until the Operation goes. As the phase is then
// "failed" or "cancelled", end_operation does not overwrite this error with its interruption text.
AppErrorDto AppUpdateManager::finish_error(const AppError& error) {
  std::lock_guard lock(mutex_);
  AppUpdateStatus& status = session_.status;
  // A check has no stage of its own: its line names the operation instead.
  const std::string step =
      status.stage.empty() && status.phase == "checking" ? std::string(kCheckStep) : status.stage;
  // The flag decides, whatever the error says. Since begin() copies closing_ into it, an operation
  // begun while the application closes also ends as cancelled.
  status.phase = cancel_requested_.load() ? "cancelled" : "failed";
  status.retry_install = session_.package.has_value() && status.stage == "preflight";
  status.error = sanitized_display(error);
  app_log::record(app_log::LogLevel::Error, app_log::LogSource::App,
                  fmt::format("软件更新失败 [{}] task={} kind={}：{}", step, status.task_id,
                              status.error_kind.value_or("operation"), error.display()));
  return error.dto();
}

// Moves the session's package into a file under the folder on a separate thread. Assigning the
// jthread also joins the earlier one, so this call can wait until that move has noticed its stop
// request.
void AppUpdateManager::keep_package_in(std::filesystem::path folder) {
  // A move still running for an earlier package is stopped first.
  keeper_ = std::jthread([this, folder = std::move(folder)](std::stop_token stop) {
    const auto kept = with_session([](Session& session) {
      return session.package ? std::optional(session.package->second) : std::nullopt;
    });
    if (!kept) {
      return;
    }
    // The move works on a copy outside with_session, so status reads need not wait for the file to
    // be written. If it fails or is stopped, the session keeps the package as it was.
    auto in_file = kept->moved_to_file(folder, stop);
    if (!in_file) {
      return;
    }
    with_session([&](Session& session) {
      // A check or a change of source may have dropped or replaced the package during the move;
      // the file is taken over only if the session still holds the same one.
      if (session.package && session.package->second.same_as(*kept)) {
        session.package->second = std::move(*in_file);
      }
    });
  });
}

AppUpdateStatus AppUpdateManager::status_copy() {
  std::lock_guard lock(mutex_);
  return session_.status;
}

namespace {

// The install receipt's summary, or the display text of why there is none to give.
std::optional<std::string> receipt_summary(const UpdateEnvironment& environment) {
  auto store = environment.open_store();
  if (!store.ok()) {
    return store.error().display();
  }
  auto summary = update_receipt::summary(store->root());
  if (!summary.ok()) {
    return summary.error().display();
  }
  return std::move(*summary);
}

}  // namespace

base::Result<AppUpdateStatus, AppErrorDto> app_update_status(const UpdateEnvironment& environment,
                                                             AppUpdateManager& manager) {
  if (!manager.receipt_loaded().load()) {
    // A busy slot leaves the receipt to a later read; status reads never wait.
    if (auto operation = manager.begin(); operation.ok()) {
      // Two readers can both have seen false above, so the exchange picks the one that reads the
      // receipt. The flag is set before reading: a failure is not tried again, and its text is
      // what last_install shows.
      bool expected = false;
      if (manager.receipt_loaded().compare_exchange_strong(expected, true)) {
        std::optional<std::string> text = receipt_summary(environment);
        manager.with_session(
            [&](Session& session) { session.status.last_install = std::move(text); });
      }
    }
  }
  return manager.status_copy();
}

// Only the version now on show can be dismissed, so a request for v1.2 that arrives after the
// notice moved to v1.3 changes nothing. update_notice consults the dismissed set, which keeps
// later checks from raising that version again.
void dismiss_app_update_notice(AppUpdateManager& manager, std::string_view version_tag) {
  manager.with_session([&](Session& session) {
    if (session.status.notice_version && *session.status.notice_version == version_tag) {
      session.dismissed.insert(std::string(version_tag));
      session.status.notice_version.reset();
    }
  });
}

Result<std::optional<std::string>> proxy_for_update(const UpdateEnvironment& environment) {
  auto store = environment.open_store();
  if (!store.ok()) {
    return base::fail(std::move(store).error());
  }
  return proxy_for_update(*store, environment.runtime_phase);
}

namespace {

// The gate of background checks: true when the check may run.
bool gate_passes(const UpdateEnvironment& environment, AppUpdateManager& manager,
                 const Session& session, CheckTrigger trigger) {
  if (environment.lifecycle_word && (environment.lifecycle_word() & kAnyPhaseBit) != 0) {
    return false;
  }
  // A check that passes the gate drops the session's package, so a background one must not run
  // while a package is ready or a retry is offered.
  if (session.status.phase == "ready" || session.status.retry_install) {
    return false;
  }
  // Any check that got past the gate sets this flag, a manual one too, so the first scheduled
  // check is skipped if the user was quicker.
  if (trigger == CheckTrigger::Initial && manager.check_started().load()) {
    return false;
  }
  auto store = environment.open_store();
  if (!store.ok()) {
    return false;
  }
  auto settings = store->settings();
  // Settings that cannot be read count as automatic checks being off.
  return settings.ok() && settings->auto_check_updates;
}

// Parses without exceptions: malformed JSON gives a discarded value, which is not an object. The
// date is optional, so a bad or absent one yields none and does not fail the check.
std::optional<std::string> published_at(const std::string& raw_json) {
  const auto raw = base::json::Value::parse(raw_json, nullptr, false);
  if (!raw.is_object()) {
    return std::nullopt;
  }
  const auto found = raw.find("pub_date");
  if (found == raw.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

Result<AppUpdateInfo> info_of(const Candidate& candidate,
                              std::vector<UpdateChannelStatus> channels) {
  auto current = parse_version(base::build_version());
  if (!current.ok()) {
    return base::fail(std::move(current).error());
  }
  AppUpdateInfo info;
  info.current_version = std::string(base::build_version());
  info.latest_version = "v" + candidate.update.version;
  info.available = candidate.version > *current;
  info.ahead = candidate.version < *current;
  info.notes = std::string(base::utf8::prefix(candidate.update.notes, kMaxNotesChars));
  info.published_at = published_at(candidate.update.raw_json);
  auto page = official_release_url(candidate.source, info.latest_version);
  if (!page.ok()) {
    return base::fail(std::move(page).error());
  }
  info.release_url = std::move(*page);
  info.source = candidate.source;
  info.channels = std::move(channels);
  return info;
}

}  // namespace

// Takes three passes: group equal reasons, cut causes that the next reason repeats, then join.
// With labels A and B, "A x：down" and "B x：down" become "A；B x：down", while "A x：down" and "B
// y：down" become "A x；B y：down". No outcomes give an empty text, which the caller must replace.
std::string failed_sources_text(const std::vector<SourceOutcome>& outcomes) {
  // Each source's own reason, the whole one update error whose prefix is said once. Sources that
  // failed alike (all of them, when the network is down) are named together before their one
  // reason, so that the reason is told once.
  struct Told {
    std::string labels;
    std::string reason;  // after the source's label, or the whole text without one
  };
  std::vector<Told> told;
  for (const SourceOutcome& outcome : outcomes) {
    // libcurl's time spent ("after 10 ms") differs between sources failing for one cause, and
    // says nothing the user needs.
    static const std::regex kElapsed(" after [0-9]+ ms");
    const std::string text =
        outcome.error ? std::regex_replace(app_log::sanitize(outcome.error->text()), kElapsed, "")
                      : std::string();
    const std::string named = std::string(label(outcome.source)) + " ";
    const bool labelled = text.starts_with(named);
    const std::string reason = labelled ? text.substr(named.size()) : text;
    // The second condition keeps a text that names its source apart from one that does not, even
    // where the reasons are equal.
    auto same = std::find_if(told.begin(), told.end(), [&](const Told& each) {
      return each.reason == reason && labelled == !each.labels.empty();
    });
    if (same != told.end()) {
      // A reason said without a source's name (the two GitHub routes' lookup) is said once.
      if (labelled) {
        same->labels += "；" + std::string(label(outcome.source));
      }
    } else {
      told.push_back(Told{labelled ? std::string(label(outcome.source)) : std::string(), reason});
    }
  }
  // The same cause after several reasons (the network down under every source) is told after the
  // last of them only.
  constexpr std::string_view kCause = "：";
  // Takes the last colon, so only the innermost cause is compared. The result is a view into the
  // reason and must not be used after that reason is resized.
  const auto cause_of = [&](const std::string& reason) {
    const std::size_t at = reason.rfind(kCause);
    return at == std::string::npos ? std::string_view() : std::string_view(reason).substr(at);
  };
  // Going forward, each reason is compared with a next one that is still whole, so a run of equal
  // causes is cut everywhere but at its end. The size test ignores a colon with nothing after it.
  for (std::size_t i = 0; i + 1 < told.size(); ++i) {
    const std::string_view cause = cause_of(told[i].reason);
    if (cause.size() > kCause.size() && cause == cause_of(told[i + 1].reason)) {
      told[i].reason.resize(told[i].reason.size() - cause.size());
    }
  }
  std::string joined;
  for (const Told& each : told) {
    if (!joined.empty()) {
      joined += "；";
    }
    joined += each.labels.empty() ? each.reason : each.labels + " " + each.reason;
  }
  return joined;
}

// A skipped background check returns the current status as a success; a busy slot or a failed
// check returns the error. The slot is held until return, by which time every path has left the
// "checking" phase.
base::Result<AppUpdateStatus, AppErrorDto> check_update(const UpdateEnvironment& environment,
                                                        AppUpdateManager& manager,
                                                        CheckTrigger trigger) {
  auto operation = manager.begin();
  if (!operation.ok()) {
    return base::fail(operation.error().dto());
  }
  const bool background = trigger != CheckTrigger::Manual;
  const std::optional<AppUpdateStatus> skipped =
      manager.with_session([&](Session& session) -> std::optional<AppUpdateStatus> {
        // The gate and the reset share one with_session call, so the state the gate judged is the
        // state that is replaced.
        if (background && !gate_passes(environment, manager, session, trigger)) {
          return session.status;
        }
        manager.check_started().store(true);
        session.candidates.clear();
        session.package.reset();
        // A fresh status drops the old error, stage and retry offer. The last install, the
        // previous findings and the notice are carried over, so they stay visible while the check
        // runs.
        AppUpdateStatus fresh;
        fresh.task_id = base::Uuid::v4().to_string();
        fresh.phase = "checking";
        fresh.last_install = std::move(session.status.last_install);
        fresh.info = std::move(session.status.info);
        fresh.notice_version = std::move(session.status.notice_version);
        session.status = std::move(fresh);
        return std::nullopt;
      });
  if (skipped) {
    return *skipped;
  }
  if (background && environment.announce_changed) {
    environment.announce_changed();
  }

  // Clears the carried-over findings, which a failed check no longer supports. finish_error locks
  // mutex_ itself, so it is called after with_session has returned, and while the phase is still
  // "checking", which gives the log line its step.
  const auto fail_check = [&](const AppError& error) {
    manager.with_session([](Session& session) {
      session.status.info.reset();
      session.status.notice_version.reset();
    });
    return base::fail(manager.finish_error(error));
  };

  auto proxy = proxy_for_update(environment);
  if (!proxy.ok()) {
    return fail_check(proxy.error());
  }
  const std::string task_id =
      manager.with_session([](Session& session) { return session.status.task_id; });

  std::vector<UpdateChannelStatus> channels;
  // The callback logs each outcome and adds it to channels, so a successful check also shows which
  // sources failed before it.
  const auto outcomes = first_update_candidate(
      *proxy,
      [&](const SourceOutcome& outcome) {
        UpdateChannelStatus channel;
        channel.source = outcome.source;
        std::string result;
        if (outcome.candidate) {
          channel.version = "v" + outcome.candidate->update.version;
          result = fmt::format("version={} platform={}", outcome.candidate->update.version,
                               outcome.candidate->platform_key);
        } else {
          // Relies on an outcome without a candidate carrying an error.
          channel.error = sanitized_display(*outcome.error);
          result = *channel.error;
        }
        app_log::record(outcome.candidate ? app_log::LogLevel::Warn : app_log::LogLevel::Error,
                        app_log::LogSource::App,
                        fmt::format("update task={} source={} phase=check result={}", task_id,
                                    log_name(outcome.source), result));
        channels.push_back(std::move(channel));
      },
      environment.network, [&manager] { return manager.closing(); });

  // Only the last outcome is examined, so first_update_candidate has to end its list with the
  // candidate it found.
  if (outcomes.empty() || !outcomes.back().candidate) {
    std::string joined = failed_sources_text(outcomes);
    if (joined.empty()) {
      joined = "更新路径暂不可用，请重新检查更新";
    }
    return fail_check(AppError::update(std::move(joined)));
  }
  const Candidate& candidate = *outcomes.back().candidate;
  auto info = info_of(candidate, std::move(channels));
  if (!info.ok()) {
    return fail_check(info.error());
  }
  const bool through_proxy = proxy->has_value();
  return manager.with_session([&](Session& session) {
    AppUpdateStatus& status = session.status;
    status.phase = info->available ? "available" : (info->ahead ? "ahead" : "current");
    status.network_path = candidate.source == UpdateSource::Hk && through_proxy
                              ? std::string(kHkThroughProxyLabel)
                              : std::string(label(candidate.source));
    // Must come before info is moved into the status below, as the notice is worked out from its
    // version and availability.
    session.update_notice(*info, background);
    status.info = std::move(*info);
    session.candidates = {candidate};
    return status;
  });
}

// Stores the three update settings and brings the session into line with them. The session changes
// only after the save has succeeded, so a failed save leaves the status and any package as they
// were.
Result<models::PublicAppSettings> save_update_preferences(const UpdateEnvironment& environment,
                                                          AppUpdateManager& manager,
                                                          UpdateSource source, bool auto_check,
                                                          bool auto_download) {
  auto operation = manager.begin();
  if (!operation.ok()) {
    return base::fail(std::move(operation).error());
  }
  // Slot first, then the permit; the permit goes when the command returns.
  std::shared_ptr<const void> permit;
  if (environment.acquire_configuration) {
    auto acquired = environment.acquire_configuration();
    if (!acquired.ok()) {
      return base::fail(std::move(acquired).error());
    }
    permit = std::move(*acquired);
  }
  auto store = environment.open_store();
  if (!store.ok()) {
    return base::fail(std::move(store).error());
  }
  auto settings = store->settings();
  if (!settings.ok()) {
    return base::fail(std::move(settings).error());
  }
  // The old values are taken before they are overwritten; they decide below whether the source
  // changed and whether checks were just turned on.
  const bool was_auto_check = settings->auto_check_updates;
  const UpdateSource stored_source = settings->update_source;
  settings->update_source = source;
  settings->auto_check_updates = auto_check;
  settings->auto_download_updates = auto_download;
  if (auto saved = store->save_settings(*settings); !saved.ok()) {
    return base::fail(std::move(saved).error());
  }
  manager.with_session([&](Session& session) {
    // Candidates and a package found through the former source no longer fit the choice, so they
    // go together with the status that describes them.
    if (source != stored_source) {
      session.status = AppUpdateStatus{};
      session.candidates.clear();
      session.package.reset();
    }
    if (!auto_check) {
      session.status.notice_version.reset();
    }
  });
  // The slot is free before the check is spawned, so that the check can take it.
  operation->reset();
  // Only a change from off to on starts a check. It is an Initial one, so the gate still skips it
  // when a check has already run.
  if (auto_check && !was_auto_check && environment.spawn_background_check) {
    environment.spawn_background_check(CheckTrigger::Initial);
  }
  return models::PublicAppSettings::from(*settings);
}

// The address is built from the source and the tag, not supplied by the caller. The environment
// must provide open_address; the assert stops debug builds only.
Status open_official_release(const UpdateEnvironment& environment, UpdateSource source,
                             std::string_view version_tag) {
  auto address = official_release_url(source, version_tag);
  if (!address.ok()) {
    return base::fail(std::move(address).error());
  }
  assert(environment.open_address);
  if (auto opened = environment.open_address(*address); !opened.ok()) {
    return base::fail(AppError::update(fmt::format("无法打开浏览器：{}", opened.error())));
  }
  return base::Unit{};
}

void background_check(const UpdateEnvironment& environment, AppUpdateManager& manager,
                      CheckTrigger trigger) {
  // The outcome is in the status already, or the check was skipped; the page re-reads it.
  (void)check_update(environment, manager, trigger);
  // Announced after skipped and failed checks too; check_update itself announces only the start,
  // and only past the gate.
  if (environment.announce_changed) {
    environment.announce_changed();
  }
}

// The thread shares ownership of the environment but holds the manager by reference, so the
// manager must outlive the returned jthread. Destroying that jthread requests a stop and joins.
std::jthread schedule_checks(std::shared_ptr<const UpdateEnvironment> environment,
                             AppUpdateManager& manager, ScheduleTiming timing) {
  return std::jthread([environment = std::move(environment), &manager,
                       timing = std::move(timing)](std::stop_token stop) {
    // False ends the schedule. Tests wait for an absolute time on their own clock: at 100 s, a
    // wait of 10 s targets 110 s. Otherwise the thread sleeps for the scaled duration.
    const auto wake_after = [&](std::chrono::nanoseconds design) {
      if (timing.wait_until_for_test) {
        return timing.wait_until_for_test(stop, timing.clock->steady_now() + design);
      }
      return base::sleep_for(stop, base::scaled(design));
    };
    const auto closing = [&] {
      return environment->lifecycle_word && (environment->lifecycle_word() & kClosingBit) != 0;
    };
    // Closing is tested after the wait, since the application may have begun to close while the
    // thread slept.
    if (!wake_after(kFirstCheckDelay) || closing()) {
      return;
    }
    background_check(*environment, manager, CheckTrigger::Initial);
    // The period runs from the end of the previous check.
    while (wake_after(kCheckPeriod) && !closing()) {
      background_check(*environment, manager, CheckTrigger::Periodic);
    }
  });
}

}  // namespace quorvine::app_update
