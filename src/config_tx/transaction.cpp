/*
 * Changes the kernel's configuration as one step that either commits or puts the earlier
 * configuration back. The caller's permit covers the whole run: inputs are captured with a
 * fingerprint, the candidate goes through the kernel's test mode, and only then may a running
 * kernel be reloaded. The fingerprint is recomputed from storage and runtime status before the
 * load and again before the commit, so a change made meanwhile ends in a conflict instead of being
 * overwritten. One shared template holds the order of steps, and the two transact overloads supply
 * their own reload, check, log and rollback.
 */
#include "config_tx/transaction.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "kernel/runtime_log.hpp"
#include "kernel/runtime_process.hpp"
#include "store/app_log.hpp"
#include "store/known_secrets.hpp"
#include "store/record.hpp"

namespace quorvine::user_rules {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// These two words are the results that route_phase logs at info level; whatever else is passed as
// a result, such as an error code, is logged as an error.
constexpr std::string_view kStart = "START";
constexpr std::string_view kOk = "OK";
constexpr std::string_view kPlaceholder = "{}";
// How often the bridge from a subscription task to the kernel test's cancel flag looks.
constexpr std::chrono::milliseconds kCancelPoll{50};

// A record's compact JSON as a value of the fingerprint.
template <typename T>
Json as_json(const T& value) {
  // Goes through text so that the record's own field table decides the shape, and the result nests
  // as a JSON value instead of an escaped string.
  return Json::parse(record::write_compact(value));
}

// Fills the "{}" placeholders of `format` in order.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  // Inserted values are not scanned again, because format is cut past each placeholder. An error
  // text that itself contains "{}" therefore stays as it is and cannot take the next value.
  // Placeholders without a value remain in the output, and surplus values are dropped.
  std::string out;
  auto value = values.begin();
  while (true) {
    const std::size_t at = format.find(kPlaceholder);
    if (at == std::string_view::npos || value == values.end()) {
      out.append(format);
      return out;
    }
    out.append(format.substr(0, at)).append(*value++);
    format.remove_prefix(at + kPlaceholder.size());
  }
}

// Error texts can quote kernel output, so they are redacted before they become part of a new
// message.
std::string redacted(const AppError& error) {
  return runtime::redact(error.display());
}

// Keeps both causes in the message, the first failure and then the rollback's, since the kernel
// may now be running something other than the stored configuration.
AppError rollback_failed(const AppError& failure, const AppError& rollback) {
  return AppError::runtime(fill(kRollbackFailedFormat, {redacted(failure), redacted(rollback)}));
}

// Without an operation id nothing is logged, so callers can log each phase without testing for
// one.
void log_phase(const ProfileReloader& reloader, std::string_view phase, std::string_view result) {
  if (reloader.operation) {
    route_phase(*reloader.operation, phase, result);
  }
}

void log_failure(const ProfileReloader& reloader, std::string_view phase, const AppError& error) {
  log_phase(reloader, phase, error.code());
}

// The fingerprint: compact JSON, keys in ascending byte order.
Result<std::string> fingerprint_of(const models::AppSettings& settings,
                                   const models::PersistentAppState& state,
                                   const runtime::RuntimeStatus& status,
                                   const std::string& profile_json) {
  // ordered_json keeps insertion order, so the assignments below must stay sorted by key for the
  // text to keep its ascending order. Only what is listed here takes part in the recheck: a
  // setting left out can change during a transaction without causing a conflict.
  Json object = Json::object();
  if (state.active_profile_id && state.active_revision_id) {
    object["active"] =
        Json::array({state.active_profile_id->to_string(), state.active_revision_id->to_string()});
  } else {
    object["active"] = nullptr;
  }
  object["controllerPort"] = settings.controller_port;
  object["manualOutbound"] =
      settings.manual_outbound ? as_json(*settings.manual_outbound) : Json(nullptr);
  object["mixedPort"] = settings.mixed_port;
  object["networkMode"] = as_json(settings.network_mode);
  object["phase"] = as_json(status.phase);
  // The process id and the start time make a kernel restart visible. If the pid goes from 4100 to
  // 4200 between capture and recheck, the texts differ even when every setting is equal.
  object["pid"] = status.pid ? Json(*status.pid) : Json(nullptr);
  object["profile"] = profile_json;
  object["proxyMode"] = as_json(settings.proxy_mode);
  object["proxyModeRevision"] = settings.proxy_mode_revision.to_string();
  object["secret"] = settings.controller_secret;
  object["startedAt"] =
      status.started_at ? Json(base::format_rfc3339(*status.started_at)) : Json(nullptr);
  try {
    // The replace handler substitutes invalid UTF-8 instead of throwing on it, so a badly encoded
    // string does not by itself block a configuration change.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& failure) {
    return fail(AppError::config(failure.what()));
  }
}

// Sets `flag` once `task` is cancelled, until `done`.
void watch_cancellation(const subscription_task::Task& task, const runtime::CancelFlag& flag,
                        const std::shared_ptr<std::atomic<bool>>& done) {
  // Each wait lasts at most one poll interval, so the loop notices done within about 50 ms of the
  // test's end. The task is borrowed, which is why the caller waits for this loop before it
  // returns.
  while (!done->load()) {
    if (task.wait_for_cancellation(kCancelPoll)) {
      flag->store(true);
      return;
    }
  }
}

// The order of steps for both kinds of reloader. The apply, verify, log and rollback callables may
// dereference a reloader pointer, so they are called only after has_reloader was found true.
// Failures before the load return unchanged, as the kernel was not touched; from the load on, each
// failure goes through rollback.
template <typename Apply, typename Verify, typename Log>
Status run_transaction(const Recheck& recheck, bool has_reloader, std::string_view candidate,
                       const CommitStep& commit, Apply apply, Verify verify, Log log,
                       const std::function<AppError(const AppError&)>& rollback) {
  if (Status unchanged = recheck(); !unchanged) {
    return unchanged;
  }
  if (!has_reloader) {
    if (Status unchanged = recheck(); !unchanged) {
      return unchanged;
    }
    return commit();
  }
  // Logs the code of the original error first, then returns what rollback makes of it, which can
  // be a different error. A failed load comes here too, because an error from the reload does not
  // prove that the kernel kept its old configuration.
  const auto failed = [&](std::string_view phase, const AppError& error) -> Status {
    log(phase, error.code());
    return fail(rollback(error));
  };
  log("load", kStart);
  if (Status loaded = apply(candidate); !loaded) {
    return failed("load", loaded.error());
  }
  log("verify", kStart);
  if (Status verified = verify(candidate); !verified) {
    return failed("verify", verified.error());
  }
  log("verify", kOk);
  // Loading and verifying take time, during which settings or the active profile may have changed.
  // By now the kernel runs the candidate, so a mismatch has to roll back rather than just return.
  if (Status unchanged = recheck(); !unchanged) {
    return failed("commit", unchanged.error());
  }
  // The commit comes last, so what it stores has already been loaded by the kernel. If it fails,
  // the kernel is returned to the previous text.
  if (Status committed = commit(); !committed) {
    return failed("commit", committed.error());
  }
  log("commit", kOk);
  return {};
}

}  // namespace

// Reads settings, state, runtime status and, with an active profile, its record and source file.
// It is also the base of each recheck, so any read that fails here also fails the recheck.
Result<ActiveContext> capture_context(const AppContext& context) {
  auto settings = context.storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // What the kernel may print back (its secret, the subscription's token) is masked from now on.
  known_secrets::set_controller_secret(settings->controller_secret);
  auto state = context.storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  const runtime::RuntimeStatus status = context.runtime.status(&context.app);
  // The profile id and the revision id must be both set or both absent; the code below
  // dereferences the revision after testing only the profile.
  if (state->active_profile_id.has_value() != state->active_revision_id.has_value()) {
    return fail(AppError::config(std::string(kIncompleteStateMessage)));
  }
  ActiveContext captured;
  std::string profile_json;
  if (state->active_profile_id) {
    auto profile = context.storage.load_profile(*state->active_profile_id);
    if (!profile) {
      return fail(std::move(profile).error());
    }
    auto source = context.storage.read_revision_file(*state->active_profile_id,
                                                     *state->active_revision_id, "source.yaml");
    if (!source) {
      return fail(std::move(source).error());
    }
    if (const auto* remote = std::get_if<models::RemoteSubscriptionSource>(&profile->source)) {
      known_secrets::remember_subscription_url(remote->url);
    }
    captured.base_yaml = std::move(source).value();
    captured.policy = profile->openai_policy;
    captured.active = true;
    captured.routing_mode = profile->routing_mode;
    // The whole profile record enters the fingerprint, so an edit to its policy or routing mode
    // counts as a change. The source text does not enter; its revision id stands for it.
    profile_json = record::write_compact(*profile);
  } else {
    // With no active profile the build starts from a minimal document that sends everything to
    // DIRECT, and profile_json stays empty.
    captured.base_yaml = std::string(kEmptyBaseYaml);
  }
  auto fingerprint = fingerprint_of(*settings, *state, status, profile_json);
  if (!fingerprint) {
    return fail(std::move(fingerprint).error());
  }
  captured.fingerprint = std::move(fingerprint).value();
  captured.settings = std::move(settings).value();
  captured.running = status.phase == runtime::RuntimePhase::Running;
  captured.build_steps = context.build_steps;
  return captured;
}

Result<std::string> configuration_fingerprint(const AppContext& context) {
  auto captured = capture_context(context);
  if (!captured) {
    return fail(std::move(captured).error());
  }
  return std::move(captured->fingerprint);
}

Result<FingerprintRuntime> configuration_runtime(const AppContext& context) {
  auto captured = capture_context(context);
  if (!captured) {
    return fail(std::move(captured).error());
  }
  return FingerprintRuntime{.fingerprint = std::move(captured->fingerprint),
                            .running = captured->running};
}

Result<effective::EffectiveConfig> effective_for(const ActiveContext& context,
                                                 const std::vector<UserRule>& rules) {
  // Works on a copy, so the captured settings keep their own rule list and one context can be
  // built with several lists.
  models::AppSettings settings = context.settings;
  settings.user_rule_list = rules;
  return effective::build_effective_config_with_policy(
      context.base_yaml, settings, context.routing_mode,
      context.policy ? &*context.policy : nullptr, context.build_steps);
}

Status native_validate_with_task(const runtime::AppHandle& app, std::string_view yaml,
                                 subscription_task::Task* task) {
  if (task != nullptr) {
    if (task->cancelled()) {
      return fail(AppError::subscription(std::string(kTaskCancelledMessage)));
    }
    task->phase(subscription_task::Phase::Validating);
  }
  auto folder = runtime::runtime_directory(app);
  if (!folder) {
    return fail(std::move(folder).error());
  }
  // The random part of the name keeps simultaneous validations from overwriting each other's file.
  const fs::path file = *folder / (std::string(kValidationFilePrefix) + base::uuid_v4() + ".yaml");
  // Looked up before the file is written, so a missing kernel returns without leaving a
  // configuration on disk.
  const std::optional<fs::path> kernel = runtime::resolve_binary(&app);
  if (!kernel) {
    return fail(AppError::runtime(std::string(kKernelMissingMessage)));
  }
  Status outcome = runtime::write_private_file(file, yaml);
  if (outcome) {
    runtime::CancelFlag cancel;
    // Shared between this call and the watcher: done ends the watcher once the test is over,
    // whatever its outcome. Without a task, cancel stays empty and no watcher is started.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::optional<base::Future<base::Unit>> watcher;
    if (task != nullptr) {
      cancel = std::make_shared<std::atomic<bool>>(false);
      watcher = base::blocking_pool().submit(
          [task, cancel, done] { watch_cancellation(*task, cancel, done); });
    }
    outcome = runtime::validate_file_cancellable(*kernel, *folder, file, cancel);
    done->store(true);
    // The watcher holds the raw task pointer, so it must have ended before this function returns
    // and the caller may destroy the task.
    if (watcher) {
      watcher->wait();
    }
  }
  std::error_code ignored;
  // Runs after a failed write or test as well. A failed removal is ignored so that it cannot
  // replace the outcome of the validation.
  fs::remove(file, ignored);
  return outcome;
}

Status validate_config_with_task(const runtime::AppHandle& app, std::string_view yaml,
                                 subscription_task::Task* task) {
  if (task != nullptr && task->cancelled()) {
    return fail(AppError::subscription(std::string(kTaskCancelledMessage)));
  }
  // The job borrows app and task but copies the text. The borrowing holds because this call blocks
  // until the job has finished or was abandoned.
  auto job = base::blocking_pool().submit([&app, text = std::string(yaml), task] {
    return native_validate_with_task(app, text, task);
  });
  if (job.wait() != base::WaitStatus::Ready) {
    return fail(AppError::runtime(std::string(kValidationAbortedMessage)));
  }
  return *job.take();
}

void route_phase(const base::Uuid& operation, std::string_view phase, std::string_view result) {
  const bool ok = result == kStart || result == kOk;
  app_log::record(ok ? app_log::LogLevel::Info : app_log::LogLevel::Error,
                  app_log::LogSource::LocalRouting,
                  "domain_route operation=" + operation.to_string() +
                      " phase=" + std::string(phase) + " result=" + std::string(result));
}

Status ProfileReloader::verify(std::string_view yaml) const {
  // Without a live check a successful reload is taken as proof enough, and the kernel is not
  // queried.
  if (!live_check) {
    return {};
  }
  auto expectation = mihomo_api::RuleExpectation::from_yaml(yaml);
  if (!expectation) {
    return fail(std::move(expectation).error());
  }
  using Live = std::pair<Result<base::json::Value>, Result<base::json::Value>>;
  const auto limit = base::scaled(mihomo_api::kRuleCheckLimit);
  // The client is captured by value because the job can outlive this call: after a timeout the
  // function returns while the read may still be running. The limit covers both requests together,
  // so a slow first one leaves less time for the second.
  auto read = base::blocking_pool().submit([client = client, limit]() -> Live {
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    auto configs = client.runtime_config(bound);
    // The rules are not requested once the first read has failed; the empty value only fills the
    // pair, and the check below sees the error in first.
    if (!configs) {
      return {std::move(configs), base::json::Value{}};
    }
    return {std::move(configs), client.rules()};
  });
  switch (read.wait_for(limit)) {
    case base::WaitStatus::TimedOut:
      return fail(AppError::runtime(std::string(mihomo_api::kRuleCheckTimeoutText)));
    case base::WaitStatus::Abandoned:
      return fail(AppError::runtime(std::string(mihomo_api::kRuleReadFailedText)));
    case base::WaitStatus::Ready:
      break;
  }
  Live live = std::move(*read.take());
  if (!live.first || !live.second) {
    return fail(AppError::runtime(std::string(mihomo_api::kRuleReadFailedText)));
  }
  return expectation->check(*live.first, *live.second);
}

AppError restore_after_failure(const AppError& failure, const ProfileReloader& reloader,
                               std::string_view previous) {
  // The previous text gets the same reload and check as a candidate. If either step fails, the
  // returned error carries both failures.
  log_phase(reloader, "rollback", kStart);
  if (Status applied = reloader.apply(previous); !applied) {
    log_failure(reloader, "rollback", applied.error());
    return rollback_failed(failure, applied.error());
  }
  if (Status verified = reloader.verify(previous); !verified) {
    log_failure(reloader, "rollback", verified.error());
    return rollback_failed(failure, verified.error());
  }
  log_phase(reloader, "rollback_verified", kOk);
  // With a live check the restored state was confirmed, so the message says so and the error
  // becomes a runtime error. Without one the original failure is returned with its code intact,
  // for example a conflict.
  if (reloader.live_check) {
    return AppError::runtime(fill(kRestoredAfterCheckFormat, {redacted(failure)}));
  }
  return failure;
}

AppError restore_after_failure(const AppError& failure, const mihomo_api::MihomoApiClient& client,
                               std::string_view previous) {
  if (Status applied = client.reload_config(previous); !applied) {
    return rollback_failed(failure, applied.error());
  }
  return failure;
}

Status transact(const Recheck& recheck, const ProfileReloader* reloader, std::string_view candidate,
                std::string_view previous, const CommitStep& commit) {
  // The lambdas borrow the arguments by reference, which works because run_transaction finishes
  // before this call returns.
  return run_transaction(
      recheck, reloader != nullptr, candidate, commit,
      [&](std::string_view yaml) { return reloader->apply(yaml); },
      [&](std::string_view yaml) { return reloader->verify(yaml); },
      [&](std::string_view phase, std::string_view result) { log_phase(*reloader, phase, result); },
      [&](const AppError& error) { return restore_after_failure(error, *reloader, previous); });
}

Status transact(const Recheck& recheck, const mihomo_api::MihomoApiClient* client,
                std::string_view candidate, std::string_view previous, const CommitStep& commit) {
  // This overload has no live check and no log: verify succeeds at once, so the load is followed
  // directly by the recheck.
  return run_transaction(
      recheck, client != nullptr, candidate, commit,
      [&](std::string_view yaml) { return client->reload_config(yaml); },
      [](std::string_view) -> Status { return {}; }, [](std::string_view, std::string_view) {},
      [&](const AppError& error) { return restore_after_failure(error, *client, previous); });
}

Status apply_profile_config_with_task(const AppContext& context, const SharedPermit& permit,
                                      subscription_task::Task* task, std::string_view candidate,
                                      std::optional<base::Uuid> operation,
                                      const CommitStep& commit) {
  (void)permit;  // held by the caller for the whole transaction
  if (context.invalidate_node_test) {
    context.invalidate_node_test();
  }
  auto captured = capture_context(context);
  if (!captured) {
    return fail(std::move(captured).error());
  }
  std::string previous;
  // The text to fall back on is rebuilt from the captured inputs. If that build fails while a
  // manual outbound is set, the stored runtime configuration takes its place; if there is none,
  // the build error is returned. This is settled before the reload, so a rollback has its text
  // ready.
  if (auto built = effective_for(*captured, captured->settings.user_rule_list); built) {
    previous = std::move(built->yaml);
  } else if (captured->settings.manual_outbound) {
    auto stored = context.storage.active_runtime_config();
    if (!stored) {
      return fail(std::move(stored).error());
    }
    if (!stored->has_value()) {
      return fail(std::move(built).error());
    }
    previous = std::move(**stored);
  } else {
    return fail(std::move(built).error());
  }

  if (operation) {
    route_phase(*operation, "validate", kStart);
  }
  // A rejected candidate ends here, before the kernel is reloaded or anything is committed.
  if (Status valid = validate_config_with_task(context.app, candidate, task); !valid) {
    if (operation) {
      route_phase(*operation, "validate", valid.error().code());
    }
    return valid;
  }

  std::optional<ProfileReloader> reloader;
  // Only a running kernel with an active profile is reloaded. Otherwise the reloader stays empty
  // and transact just rechecks and commits.
  if (captured->running && captured->active) {
    auto client = mihomo_api::MihomoApiClient::for_reload(captured->settings,
                                                          context.runtime.device_config());
    if (!client) {
      return fail(std::move(client).error());
    }
    reloader = ProfileReloader{.client = std::move(client).value(),
                               .live_check = operation.has_value(),
                               .operation = operation};
  }
  // Comes after the long validation and before the first change to the kernel, so a refusal here
  // needs no rollback.
  if (task != nullptr) {
    if (Status committing = task->begin_commit(); !committing) {
      return committing;
    }
  }
  const std::string fingerprint = captured->fingerprint;
  // Borrows the context and the fingerprint above, so it must not be kept beyond this call. Each
  // run makes a complete new capture.
  const Recheck recheck = [&context, &fingerprint]() -> Status {
    auto now = configuration_fingerprint(context);
    if (!now) {
      return fail(std::move(now).error());
    }
    if (*now != fingerprint) {
      return fail(AppError::conflict(std::string(kFingerprintChangedMessage)));
    }
    return {};
  };
  return transact(recheck, reloader ? &*reloader : nullptr, candidate, previous, commit);
}

Status apply_profile_config(const AppContext& context, const SharedPermit& permit,
                            std::string_view candidate, std::optional<base::Uuid> operation,
                            const CommitStep& commit) {
  return apply_profile_config_with_task(context, permit, nullptr, candidate, operation, commit);
}

}  // namespace quorvine::user_rules
