/*
 * Fans each emitted event out to the subscriptions, which hold their own bounded queue, lock and
 * wake-up. The bus lock guards only the list of readers, and a reader's lock only its queue and
 * callback; `emit` never holds both at once. Readers either wait in `next` or are woken by
 * callback and drain with `try_next`.
 */
#include <nlohmann/json.hpp>

#include "shell/events.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace quorvine::shell {

std::optional<std::string> EventBus::Subscription::next(std::stop_token stop,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The queue is looked at once more on a stop or timeout, so an event already queued is still
  // handed out.
  if (!ready_.wait_for(lock, stop, timeout, [&] { return !queue_.empty(); })) {
    return std::nullopt;
  }
  std::string event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::optional<std::string> EventBus::Subscription::try_next() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    return std::nullopt;
  }
  std::string event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void EventBus::Subscription::on_event(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::shared_ptr<EventBus::Subscription> EventBus::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  const std::lock_guard lock(mutex_);
  subscriptions_.push_back(subscription);
  return subscription;
}

void EventBus::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  const std::lock_guard lock(mutex_);
  std::erase(subscriptions_, subscription);
}

void EventBus::emit(std::string_view event, std::string_view payload) {
  base::json::Value payload_value;
  std::string error;
  if (!base::json::parse(payload, payload_value, error)) {
    // Text that does not parse goes out as a JSON string: `abc` arrives as "abc".
    payload_value = std::string(payload);
  }
  base::json::Value message = base::json::Value::object();
  message["event"] = std::string(event);
  message["payload"] = std::move(payload_value);
  const std::string text = base::json::write_compact(message);

  std::vector<std::shared_ptr<Subscription>> readers;
  {
    const std::lock_guard lock(mutex_);
    // Copied, so a callback may subscribe or unsubscribe without a deadlock; a reader removed
    // meanwhile can still get this event.
    readers = subscriptions_;
  }
  for (const auto& reader : readers) {
    std::function<void()> wake;
    {
      const std::lock_guard lock(reader->mutex_);
      // With 256 events queued the oldest is dropped first, so the queue never exceeds the limit.
      if (reader->queue_.size() >= kQueueLimit) {
        reader->queue_.pop_front();
      }
      reader->queue_.push_back(text);
      wake = reader->wake_;
    }
    reader->ready_.notify_all();
    if (wake) {
      wake();
    }
  }
}

}  // namespace quorvine::shell
