#pragma once
// An event sink that keeps what it was sent, for tests.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/neighbours.hpp"

namespace quorvine::test {

class RecordingEvents {
 public:
  session::EventSink sink() {
    return [this](std::string_view event, std::string_view payload) {
      {
        const std::lock_guard hold(mutex_);
        sent_.emplace_back(std::string(event), std::string(payload));
      }
      if (on_event) {
        on_event(event, payload);
      }
    };
  }
  // Runs on the sender's thread as each event is sent; set before anything sends.
  std::function<void(std::string_view event, std::string_view payload)> on_event;
  std::vector<std::pair<std::string, std::string>> sent() const {
    const std::lock_guard hold(mutex_);
    return sent_;
  }
  // The payloads of `event`, in order.
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> found;
    for (const auto& [name, payload] : sent()) {
      if (name == event) {
        found.push_back(payload);
      }
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

}  // namespace quorvine::test
