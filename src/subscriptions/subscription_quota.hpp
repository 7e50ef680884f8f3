#pragma once
// The background quota observer: every 20 s it walks the remote subscriptions and asks each one
// not checked for 300 s for its usage header alone (HEAD first, GET when needed), records the
// outcome in the profile's subscription status and tells the page.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base/uuid.hpp"
#include "guard/subscription_task.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"
#include "subscriptions/fetcher.hpp"

namespace quorvine::subscription_quota {

inline constexpr std::string_view kUsageUpdatedEvent = "subscription-usage-updated";
inline constexpr std::string_view kQuotaOperation = "quota";
// Waited through base::scaled: before the first pass and after each one.
inline constexpr std::chrono::seconds kPassInterval{20};
// A subscription whose last check was recorded less than this long ago is left alone.
inline constexpr std::chrono::seconds kCheckInterval{300};

// The payload of `subscription-usage-updated`.
struct QuotaObservation {
  base::Uuid profile_id;
  models::SubscriptionStatus status;
};

inline auto record_table(record::Tag<QuotaObservation>) {
  using Q = QuotaObservation;
  return record::table<Q>("QuotaObservation", record::required("profileId", &Q::profile_id),
                          record::required("status", &Q::status));
}

// One quota check of `url` through `fetcher`: the usage, or none when a GET succeeded without a
// readable usage header. No answer body is ever read.
Result<std::optional<models::SubscriptionUsage>> fetch_usage(
    const subscription_task::SubscriptionFetcher& fetcher, std::string_view url,
    std::string_view user_agent);

// What the observer borrows of the application.
struct ObserverEnvironment {
  std::function<Result<storage::AppStorage>()> open_store;
  subscription_task::TaskManager& tasks;
  subscription_task::FetcherEnvironment fetcher;
  // Each quota task's changes (the page's `subscription-task`); may be empty.
  subscription_task::Task::Listener task_listener;
  // The application's exit flag; the observer ends once it is set.
  std::function<bool()> exiting;
  // Sends `subscription-usage-updated` with the observation's JSON.
  std::function<void(std::string_view payload)> usage_updated;
};

// One pass over the stored profiles; false when the exit flag (or `stop`) ended it.
bool observe_pass(const ObserverEnvironment& environment, std::stop_token stop = {});

// Starts the observer on a thread of its own and returns at once. The loop ends at the exit flag;
// a stop request (the owner's destruction) ends it too and cancels the check in flight.
std::jthread start(ObserverEnvironment environment);

}  // namespace quorvine::subscription_quota
