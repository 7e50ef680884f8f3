#pragma once
// The events the application sends to the page: a name and a JSON payload, delivered to every
// open event stream.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::shell {

inline constexpr std::string_view kNavigateViewEvent = "navigate-view";
inline constexpr std::string_view kSubscriptionTaskEvent = "subscription-task";
inline constexpr std::string_view kTunHelperChangedEvent = "tun-helper-changed";

class EventBus {
 public:
  // One reader of the stream; it keeps the newest events when it falls behind.
  class Subscription {
   public:
    // The next event as `{"event":…,"payload":…}`, or none after `timeout` or on a stop.
    std::optional<std::string> next(std::stop_token stop, std::chrono::milliseconds timeout);
    // The next event if one is queued; never waits.
    std::optional<std::string> try_next();
    // Called (from the sending thread, outside any lock) after each event is queued, for a reader
    // that does not wait in `next`.
    void on_event(std::function<void()> wake);

   private:
    friend class EventBus;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::string> queue_;
    std::function<void()> wake_;
  };

  static constexpr std::size_t kQueueLimit = 256;

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // `payload` is JSON text. A failure to deliver is ignored, as the page may be gone.
  void emit(std::string_view event, std::string_view payload);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace quorvine::shell
