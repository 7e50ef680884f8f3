// The start acceptance: the controller must answer, the network mode must take effect, and in TUN
// mode the outside world must answer through the device.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "base/threads.hpp"
#include "kernel/mihomo_api.hpp"
#include "session/kernel_log_scan.hpp"
#include "session/session.hpp"
#include "store/app_log.hpp"
#include "system_proxy/restore.hpp"
#include "system_proxy/status.hpp"
#include "system_proxy/transaction.hpp"

namespace quorvine::session {
namespace {

using app_log::LogLevel;
using app_log::LogSource;
using network_safety::NetworkSafetyReport;
using Clock = std::chrono::steady_clock;
using Accepted = base::Result<base::Unit, AppErrorDto>;

// While a watcher may end the acceptance, no single request waits longer than this, so that the
// end is seen soon.
constexpr std::chrono::milliseconds kWatchedRequestSlice{250};

// The steps below report failure as an AppError inside a Status. This turns it into the
// AppErrorDto form at the point where an Accepted is returned, so the helpers stay free of the
// outward type.
Accepted failed(AppError error) {
  return base::fail(dto(std::move(error)));
}

// Every place that notices a stop request returns this same error, so an ended run reads alike
// whichever step it interrupted.
AppError cut_short() {
  return AppError::runtime(std::string(kRunEndedText));
}

// Rounds down and never goes below zero: 0.4 ms left gives 0, and so does a deadline already
// passed. Callers can therefore treat zero as expired and hand any other value on as a time limit.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::floor<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds::zero());
}

// Asks until the controller is ready, the stop is requested or the deadline passes. The stop is
// tested first in each round, so when both have happened the caller gets the ended-run error, not
// the time-out.
Status wait_for_controller(const mihomo_api::MihomoApiClient& client, Clock::time_point deadline,
                           std::stop_token stop) {
  const bool watched = stop.stop_possible();
  std::optional<std::string> last_error;
  for (;;) {
    if (stop.stop_requested()) {
      return fail(cut_short());
    }
    const auto left = left_until(deadline);
    if (left <= std::chrono::milliseconds::zero()) {
      break;
    }
    const auto slice =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kWatchedRequestSlice));
    // With 600 ms left and unscaled time, a watched wait is cut into requests of at most 250, 250
    // and about 100 ms. A token that can never be stopped needs no slices, so the request gets all
    // the time left.
    auto ready = client.wait_ready(watched ? std::min(left, slice) : left);
    if (ready) {
      return {};
    }
    // Only the controller's own refusal (an HTTP status) says more than the time-out: a
    // connection refused or reset means the kernel is not listening yet.
    if (ready.error().text().starts_with(mihomo_api::kStatusTextPrefix)) {
      // Kept across rounds: a later error without the prefix does not clear it, so the final
      // message still carries the latest refusal.
      last_error = ready.error().text();
    }
  }
  return fail(AppError::startup(
      StartupReason::CoreNotReady,
      AppError::runtime(last_error.value_or(std::string(mihomo_api::kStartupTimeoutText)))));
}

// Reads the descriptor number out of the device's YAML map. None comes back when the node is not a
// map or no "file-descriptor" entry holds a whole number.
std::optional<std::int64_t> descriptor_of(const base::yaml::Node& device) {
  if (!device.IsMap()) {
    return std::nullopt;
  }
  for (const base::yaml::Entry& entry : device.entries()) {
    if (entry.first.Scalar() != "file-descriptor" || !entry.second.IsScalar()) {
      continue;
    }
    const std::string_view text = entry.second.Scalar();
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must fill the whole text: "12" gives 12, while "12x" stops early and is passed
    // over, as is an empty text. The search then goes on to the next entry.
    if (error == std::errc{} && end == text.data() + text.size()) {
      return number;
    }
  }
  return std::nullopt;
}

// True only when the running configuration shows TUN enabled on this very descriptor. Enabled with
// another number does not count, nor does a missing or non-integer one.
bool device_confirmed(const base::json::Value& configs, std::int64_t descriptor) {
  if (!configs.is_object() || !configs.contains("tun") || !configs["tun"].is_object()) {
    return false;
  }
  const auto& tun = configs["tun"];
  return tun.contains("enable") && tun["enable"] == true && tun.contains("file-descriptor") &&
         tun["file-descriptor"].is_number_integer() &&
         tun["file-descriptor"].get<std::int64_t>() == descriptor;
}

// Polls the controller's running configuration until it shows the device, then has the delegated
// route set where that applies. The route comes last, so it is never set for a device the kernel
// has not confirmed.
Status confirm_device(SessionContext& context, const mihomo_api::MihomoApiClient& client,
                      const models::AppSettings& settings, const base::yaml::Node& device,
                      std::stop_token stop) {
  const auto descriptor = descriptor_of(device);
  if (!descriptor) {
    return fail(AppError::runtime(std::string(kDeviceMissingText)));
  }
  const auto deadline = Clock::now() + base::scaled(kDeviceConfirmWait);
  for (;;) {
    if (stop.stop_requested()) {
      return fail(cut_short());
    }
    const auto left = left_until(deadline);
    if (left <= std::chrono::milliseconds::zero()) {
      return fail(AppError::runtime(std::string(kDeviceUnconfirmedText)));
    }
    // A failed request and a configuration that does not match yet are treated alike: both lead to
    // another try until the time is up.
    if (auto configs = client.runtime_config(left);
        configs && device_confirmed(*configs, *descriptor)) {
      break;
    }
    base::sleep_for(stop, base::scaled(kDeviceConfirmRetry));
  }
  if (settings.network_mode != models::NetworkMode::Tun || !context.set_delegated_route) {
    return {};
  }
  // The job borrows `context` by reference, so this function must not return before the job is
  // done; that is why this wait takes no stop token.
  auto routed = base::blocking_pool().submit([&context] { return context.set_delegated_route(); });
  if (routed.wait() != base::WaitStatus::Ready) {
    return fail(AppError::runtime(routed.failure()));
  }
  return std::move(*routed.take());
}

// Without a baseline the ordinary start transaction does the whole work. With one, the proxy is
// taken over against that baseline, then verified, and put back if the verification fails.
Status apply_system_proxy(SessionContext& context, const models::AppSettings& settings,
                          const std::optional<system_proxy::ResumeProxyGuard>& baseline) {
  return context.resume.while_open([&]() -> Status {
    if (!baseline) {
      return system_proxy::kernel_start_transaction(context.proxy_app, settings);
    }
    auto taken = system_proxy::enable_automatic_system_proxy(context.proxy_app, settings.mixed_port,
                                                             *baseline);
    if (!taken) {
      return fail(std::move(taken).error());
    }
    Status verified =
        system_proxy::verify_system_proxy_for_app(context.proxy_app, settings.mixed_port);
    if (verified) {
      return verified;
    }
    // The error keeps the text of the failed verification; whether the restore worked travels only
    // as the flag beside it.
    const bool restored = system_proxy::restore_system_proxy(context.proxy_app).ok();
    return fail(AppError::startup(StartupReason::ProxyApply, verified.error().text(), restored));
  });
}

// The helper-run kernel must be up: `checking` is read again after 300 ms, four reads in all.
Status check_helper_kernel(SessionContext& context, std::stop_token stop) {
  for (int read = 1;; ++read) {
    auto helper = context.helper;
    // The job owns its copy of `helper`, because a stop can end the wait below while the call is
    // still running.
    auto pending = base::blocking_pool().submit([helper] { return helper->status(); });
    // The limit is far longer than a status call should take, so running out of it is reported as
    // the run having ended.
    if (pending.wait_for(stop, std::chrono::hours(24)) == base::WaitStatus::TimedOut) {
      return fail(cut_short());
    }
    auto answer = pending.take();
    if (!answer) {
      return fail(AppError::platform(pending.failure()));
    }
    if (!answer->ok()) {
      return fail(AppError::platform(answer->error()));
    }
    const TunHelperStatus status = std::move(*answer).value();
    if (status.state == TunHelperState::Checking && read < kHelperReads) {
      if (!base::sleep_for(stop, base::scaled(kHelperCheckingRetry))) {
        return fail(cut_short());
      }
      continue;
    }
    if (status.state == TunHelperState::Ready && status.runtime_running) {
      return {};
    }
    // Reached for any other state, for a ready helper whose kernel is not running, and for one
    // still checking at the last read. The helper's last error is preferred over its general
    // message.
    return fail(AppError::runtime(status.last_error.value_or(status.message)));
  }
}

// Publishes a passed report: first to the feedback, then as an event. If it holds fewer checks
// than there are targets, say 3 of 4, the feedback is also asked to probe with it.
Accepted accept_tun_report(SessionContext& context, std::uint64_t operation,
                           const models::AppSettings& settings, NetworkSafetyReport report) {
  if (context.feedback) {
    context.feedback->tun_report(operation, report);
  }
  if (context.events) {
    context.events(kNetworkSafetyReportEvent, record::write_compact(report));
  }
  if (context.feedback && report.checks.size() < context.safety_targets.size()) {
    context.feedback->probe_with(operation, settings, report);
  }
  return base::Unit{};
}

// The device must still be up: a helper-run kernel the helper still runs, and no TUN set-up
// error logged by this run.
Status check_tun_set_up(SessionContext& context, bool delegated, std::stop_token stop) {
  // With a delegated device the helper is not asked; the log scan below applies either way.
  if (!delegated) {
    if (Status helper = check_helper_kernel(context, stop); !helper) {
      return helper;
    }
  }
  const runtime::RuntimeStatus status = context.runtime.status(&context.app);
  // Without a start time this run's lines cannot be told from older ones, so the log is not
  // scanned.
  if (status.started_at) {
    if (auto line =
            find_tun_setup_failure(context.runtime.logs(kScannedLogLines), *status.started_at)) {
      return fail(AppError::runtime(*line));
    }
  }
  return {};
}

Accepted accept_tun(SessionContext& context, const models::AppSettings& settings, bool delegated,
                    std::stop_token stop) {
  // Read once and used for every later feedback call, so that they all name the operation that was
  // current when this step began.
  const std::uint64_t operation = context.feedback ? context.feedback->current() : 0;
  if (Status set_up = check_tun_set_up(context, delegated, stop); !set_up) {
    return failed(std::move(set_up).error());
  }
  if (context.feedback) {
    context.feedback->advance(operation, FeedbackPhase::TunInternet);
  }
  auto client = context.tun_client();
  if (!client) {
    const AppError& cause = client.error();
    return failed(AppError::tun_startup(TunStage::Internet, cause.display(), cause.retryable()));
  }

  const auto forward = [&context, operation](bool retry) {
    if (context.feedback) {
      context.feedback->tun_attempt(operation, retry);
    }
  };
  auto verdict = network_safety::verify_tun_startup(
      *client, forward,
      network_safety::TunRetry{
          .targets = context.safety_targets, .deadline = std::nullopt, .stop = stop});
  // Tested before the verdict is looked at: even a passed check is not accepted once the run has
  // been ended.
  if (stop.stop_requested()) {
    return failed(cut_short());
  }
  if (verdict) {
    // The kernel may report its TUN set-up failure only while the checks run, however slowly
    // it comes: the start is not accepted past it.
    if (Status set_up = check_tun_set_up(context, delegated, stop); !set_up) {
      return failed(std::move(set_up).error());
    }
    return accept_tun_report(context, operation, settings, std::move(verdict).value());
  }
  const AppError& cause = verdict.error();
  return failed(AppError::tun_startup(TunStage::Internet, cause.display(), cause.retryable()));
}

}  // namespace

// Runs the acceptance in order: controller, device if there is one, then the network mode. Each
// step relies on the one before, and the first failure ends the start.
Accepted finish_runtime_start(SessionContext& context, const models::AppSettings& settings,
                              const std::optional<system_proxy::ResumeProxyGuard>& baseline,
                              std::stop_token stop) {
  const bool tun = settings.network_mode == models::NetworkMode::Tun;
  auto client = mihomo_api::MihomoApiClient::build_client(
      settings.controller_port, settings.controller_secret, kControllerRequestLimit);
  if (!client) {
    return failed(std::move(client).error());
  }
  const std::chrono::nanoseconds design = tun ? kTunControllerWait : kControllerWait;
  // The floor keeps a scaled-down wait usable but never exceeds the design. With a design of 10 s,
  // a floor of 2 s and a scale of 0.1, the wait is 2 s, not 1 s; with a design of 1 s it would
  // stay 1 s.
  const auto deadline =
      Clock::now() + std::max(base::scaled(design),
                              std::min<std::chrono::nanoseconds>(design, kControllerWaitFloor));
  if (Status ready = wait_for_controller(*client, deadline, stop); !ready) {
    return failed(std::move(ready).error());
  }
  const std::optional<base::yaml::Node> device = context.runtime.device_config();
  // A device is confirmed whatever the network mode is, so manual mode too can fail here.
  if (device) {
    if (Status confirmed = confirm_device(context, *client, settings, *device, stop); !confirmed) {
      return failed(std::move(confirmed).error());
    }
  }
  switch (settings.network_mode) {
    case models::NetworkMode::Manual:
      return base::Unit{};
    case models::NetworkMode::SystemProxy: {
      if (context.feedback) {
        context.feedback->advance(context.feedback->current(), FeedbackPhase::Applying);
      }
      if (Status applied = apply_system_proxy(context, settings, baseline); !applied) {
        return failed(std::move(applied).error());
      }
      return base::Unit{};
    }
    case models::NetworkMode::Tun:
      break;
  }
  // The presence of a device configuration is what marks the run as delegated.
  return accept_tun(context, settings, device.has_value(), stop);
}

}  // namespace quorvine::session
