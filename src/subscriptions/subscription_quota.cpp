/*
 * Checks the usage of remote subscriptions from one background thread. The loop in start
 * alternates a wait with observe_pass; a pass opens the store afresh, picks the remote profiles
 * that are due and hands each to check_profile, which wraps fetch_usage in a task, then stores and
 * announces the outcome. fetch_usage does the HTTP work, stepping through methods and user agents
 * under a single deadline. A false return travels from check_profile through observe_pass to the
 * loop and means stop, while a failing profile or store yields true, so later passes still run.
 */
#include "subscriptions/subscription_quota.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "subscriptions/response.hpp"
#include "subscriptions/url_policy.hpp"

namespace quorvine::subscription_quota {
namespace {

using Clock = std::chrono::steady_clock;
using subscription_task::kDefaultUserAgent;
using subscription_task::kLegacyUserAgent;

// The user agents of a quota check: the profile's own, then the fixed ones it is not.
std::vector<std::string> quota_identities(std::string_view user_agent) {
  std::string given(base::utf8::trim(user_agent));
  if (given.empty()) {
    given = kDefaultUserAgent;
  }
  // The profile's own agent stays first because fetch_usage begins at position 0 and moves on only
  // after a 403. A blank agent gives the default, then the legacy one; a profile already set to
  // the legacy agent gives legacy, then default, with no repeat.
  std::vector<std::string> identities{given};
  for (std::string_view fixed : {kDefaultUserAgent, kLegacyUserAgent}) {
    if (std::find(identities.begin(), identities.end(), fixed) == identities.end()) {
      identities.emplace_back(fixed);
    }
  }
  return identities;
}

base::http::Request quota_request(base::http::Method method, std::string_view url,
                                  const std::string& user_agent) {
  base::http::Request request;
  request.method = method;
  request.url = std::string(url);
  request.headers.push_back({"User-Agent", user_agent});
  request.headers.push_back({"Accept", std::string(subscription_task::kBrowserAccept)});
  request.headers.push_back({"Cache-Control", "no-cache"});
  return request;
}

AppError status_failure(int status) {
  return AppError::subscription("HTTP " + std::to_string(status));
}

bool asks_for_retry(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// Whether a status recorded at `checked_at` is recent enough to leave the profile alone; a time
// in the future is not.
bool recently_checked(const std::optional<models::SubscriptionStatus>& status,
                      base::Timestamp now) {
  if (!status || !status->checked_at) {
    return false;
  }
  // The cast drops fractions: 299.9 s counts as 299 and the profile is skipped, 300 s makes it
  // due. After the clock is set back a minute the age is -60, which also makes it due instead of
  // silencing it until the clock catches up.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *status->checked_at);
  return age.count() >= 0 && age < kCheckInterval;
}

// Ends the loop at the exit flag or the owner's stop.
bool ending(const ObserverEnvironment& environment, const std::stop_token& stop) {
  return stop.stop_requested() || (environment.exiting && environment.exiting());
}

// One profile's check, recorded and announced. False when the loop is to end.
bool check_profile(const ObserverEnvironment& environment, const storage::AppStorage& store,
                   const models::ProfileRecord& profile,
                   const models::RemoteSubscriptionSource& source, const std::stop_token& stop) {
  auto started = environment.tasks.start(std::nullopt, std::string(kQuotaOperation), profile.id,
                                         environment.task_listener);
  // A check that cannot start records nothing, so the stored check time stays as it was and the
  // profile is due again on the next pass.
  if (!started) {
    return true;
  }
  const std::shared_ptr<subscription_task::Task> task = std::move(started).value();
  // The owner's stop cancels the check in flight rather than waiting out its budget.
  const std::stop_callback cancel_on_stop(stop, [task] { task->cancel(); });
  auto fetcher = subscription_task::SubscriptionFetcher::for_task(
      environment.fetcher,
      subscription_task::DownloadOptions{.path = subscription_task::DownloadPath::FollowCore,
                                         .proxy_port = std::nullopt},
      task);
  // The task is already running at this point, so it has to be finished here too, or it would stay
  // open for its listener.
  if (!fetcher) {
    task->finish(fetcher.error());
    return true;
  }
  // Taken before the request, so the record carries the moment the check began, not the moment the
  // answer came.
  const base::Timestamp request_started_at = base::Clock::system().now();
  auto usage = fetch_usage(*fetcher, source.url, source.user_agent);
  std::optional<AppError> failure;
  if (!usage) {
    failure = usage.error();
  }
  // Finishing comes before the snapshot below, so the store receives the task in its final state.
  task->finish(failure);
  // Leaves before anything is recorded: a failure caused by the stop's own cancel would otherwise
  // be stored as the subscription's outcome.
  if (ending(environment, stop)) {
    return false;
  }
  // A failed check and a successful one without a usage header both give none here; failure, set
  // only for the first, keeps them apart in the record.
  const std::optional<models::SubscriptionUsage> observed =
      usage ? *usage : std::optional<models::SubscriptionUsage>();
  if (Status recorded = store.record_subscription_observation(
          profile.id, observed, failure, request_started_at, storage::ObservationKind::QuotaCheck,
          task->snapshot());
      !recorded) {
    return true;
  }
  // The status is read back from the store, so the page is told what was stored and not what this
  // check alone saw.
  if (auto status = store.subscription_status(profile.id); status && environment.usage_updated) {
    environment.usage_updated(
        record::write_compact(QuotaObservation{.profile_id = profile.id, .status = *status}));
  }
  return true;
}

}  // namespace

Result<std::optional<models::SubscriptionUsage>> fetch_usage(
    const subscription_task::SubscriptionFetcher& fetcher, std::string_view url,
    std::string_view user_agent) {
  auto checked = subscription_task::checked_subscription_url(url);
  if (!checked) {
    return fail(std::move(checked).error());
  }
  const std::string address = checked.value().href();
  const std::vector<std::string> identities = quota_identities(user_agent);
  for (const std::string& identity : identities) {
    // A control character would inject header lines.
    if (Status valid = subscription_task::validate_user_agent(identity); !valid) {
      return fail(std::move(valid).error());
    }
  }
  const std::shared_ptr<subscription_task::Task>& task = fetcher.task();
  if (task && subscription::is_loopback_host(checked.value())) {
    task->path("direct");
  }

  // One budget and one retry for the whole check, both methods included.
  const Clock::time_point deadline = Clock::now() + fetcher.budget();
  bool retry_available = true;
  for (const base::http::Method method : {base::http::Method::Head, base::http::Method::Get}) {
    const bool head = method == base::http::Method::Head;
    // Each method starts over with the profile's own agent. With three agents that all get 403,
    // HEAD is sent three times, then GET three times, and only the last answer fails the check.
    std::size_t position = 0;
    for (;;) {
      int status = 0;
      base::http::Headers headers;
      {
        auto sent = fetcher.send_request(quota_request(method, address, identities[position]),
                                         deadline, retry_available);
        if (!sent) {
          return fail(std::move(sent).error());
        }
        status = sent->status();
        headers = sent->headers();
      }  // the answer goes unread
      if (task) {
        task->response(static_cast<std::uint16_t>(status));
      }

      if (status == 403) {
        if (++position < identities.size()) {
          continue;
        }
        if (head) {
          break;
        }
        return fail(status_failure(status));
      }
      // The server refuses the method itself, so the other agents are not tried: HEAD gives way to
      // GET, and for GET the refusal is final.
      if (status == 405 || status == 501) {
        if (head) {
          break;
        }
        return fail(status_failure(status));
      }
      if (asks_for_retry(status)) {
        // A granted retry repeats the same method with the same agent, as position is unchanged. A
        // refused one reports the server's status, while an error from the retry itself is passed
        // on as it is.
        auto again = fetcher.retry(subscription::retry_delay(headers), deadline, retry_available);
        if (!again) {
          return fail(std::move(again).error());
        }
        if (!again.value()) {
          return fail(status_failure(status));
        }
        continue;
      }
      if (status >= 200 && status <= 299) {
        std::optional<models::SubscriptionUsage> usage = subscription::response_usage(headers);
        // A HEAD answer without usage does not settle the matter, since a server may send the
        // header with GET alone. After a GET the empty result is final and counts as success.
        if (usage || !head) {
          return usage;
        }
        break;
      }
      return fail(status_failure(status));
    }
  }
  // Unreachable: a GET always ends the check.
  return std::optional<models::SubscriptionUsage>();
}

bool observe_pass(const ObserverEnvironment& environment, std::stop_token stop) {
  auto store = environment.open_store();
  // An unreadable store only skips this pass; returning false would end the observer for good.
  if (!store) {
    return true;
  }
  auto profiles = store->list_profiles();
  if (!profiles) {
    return true;
  }
  for (const models::ProfileRecord& profile : *profiles) {
    if (ending(environment, stop)) {
      return false;
    }
    const auto* source = std::get_if<models::RemoteSubscriptionSource>(&profile.source);
    if (source == nullptr) {
      continue;
    }
    // The clock is read anew for each profile, because an earlier check in the same pass may have
    // used up much of its time budget.
    if (recently_checked(store->subscription_status(profile.id), base::Clock::system().now())) {
      continue;
    }
    if (!check_profile(environment, *store, profile, *source, stop)) {
      return false;
    }
  }
  return true;
}

std::jthread start(ObserverEnvironment environment) {
  // The thread owns its copy of the environment, but tasks in it is a reference, so the task
  // manager must outlive the returned thread.
  return std::jthread([environment = std::move(environment)](std::stop_token stop) {
    for (;;) {
      // The wait comes first, so starting the observer sends no request at once. The exit flag is
      // tested after it because it may have been set during the wait.
      if (!base::sleep_for(stop, base::scaled(kPassInterval)) || ending(environment, stop)) {
        return;
      }
      if (!observe_pass(environment, stop)) {
        return;
      }
    }
  });
}

}  // namespace quorvine::subscription_quota
