#pragma once
// The reads of an observation that wait on the kernel or the helper (the domain routing's live
// rule check, the helper's status, the TUN entry point), run in the background so that a status
// answers at once: it takes what the last read found and marks it as being checked while a read
// hangs; a read that ends with news has it published.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/sync.hpp"

namespace quorvine::proxy_control {

// An answer is taken as current this long after its read ended: no new read starts before.
inline constexpr std::chrono::milliseconds kSlowReadFresh{1000};
// A read under way this long marks the answer it will replace as being checked.
inline constexpr std::chrono::milliseconds kSlowReadStale{1000};

// Runs work in the background; false when it was refused (the application is ending).
using Spawn = std::function<bool(std::function<void()>)>;

// What one read found: an answer (none when the read failed), or no answer at all, when its
// source let the read's time run out. The answer held then stands, marked as being checked.
template <typename T>
struct Found {
  std::optional<T> value;
  bool answered = true;
};

// One kind of slow read: at most one under way, the answer of the last one kept with the key it
// was read for (what it depends on: an answer for another key is an old one).
template <typename T>
class SlowRead : public std::enable_shared_from_this<SlowRead<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Taken {
    std::optional<T> value;  // none: no read has answered yet, or the last one failed
    // Read for another key, a read under way has outlasted kSlowReadStale, or the last read
    // ended without an answer.
    bool stale = false;
  };

  // `follow_up` runs when a read ends after an observation took an answer while it was under
  // way, unless that answer was current and is what the read found again.
  explicit SlowRead(std::function<void()> follow_up) : follow_up_(std::move(follow_up)) {}

  // Starts `read` for `key` unless a read is under way or one for `key` ended within
  // kSlowReadFresh; returns at once.
  void begin(const std::string& key, std::function<std::optional<T>()> read, const Spawn& spawn) {
    begin_found(
        key, [read = std::move(read)] { return Found<T>{.value = read(), .answered = true}; },
        spawn);
  }

  // As `begin`, for a read that can end without an answer.
  void begin_found(const std::string& key, std::function<Found<T>()> read, const Spawn& spawn) {
    {
      const std::lock_guard hold(mutex_);
      if (running_ ||
          (answered_ && key_ == key && Clock::now() - ended_ < base::scaled(kSlowReadFresh))) {
        return;
      }
      running_ = true;
      began_ = Clock::now();
      lent_.reset();
    }
    const bool spawned = spawn([self = this->shared_from_this(), key, read = std::move(read)] {
      Found<T> found;
      try {
        found = read();
      } catch (...) {
        found = Found<T>{};  // a failed read: an answer with no value
      }
      self->finish(key, std::move(found));
    });
    if (!spawned) {
      const std::lock_guard hold(mutex_);
      running_ = false;
    }
  }

  // The last answer, as it stands for `key`.
  Taken take(const std::string& key) {
    const std::lock_guard hold(mutex_);
    Taken taken{.value = last_, .stale = (answered_ && key_ != key) || unanswered_};
    if (running_) {
      taken.stale = taken.stale || Clock::now() - began_ >= base::scaled(kSlowReadStale);
      lent_ = Lent{key, taken.value, taken.stale};
    }
    return taken;
  }

 private:
  struct Lent {
    std::string key;
    std::optional<T> value;
    bool stale = false;
  };

  void finish(const std::string& key, Found<T> found) {
    bool news = false;
    {
      const std::lock_guard hold(mutex_);
      if (found.answered) {
        news = lent_ && (lent_->stale || lent_->key != key || lent_->value != found.value);
        last_ = std::move(found.value);
        unanswered_ = false;
      } else {
        // The answer held stands, now marked; what the read saw stands in only where nothing
        // was known for `key`.
        news = lent_ && !lent_->stale;
        if (!answered_ || key_ != key || !last_) {
          last_ = std::move(found.value);
        }
        unanswered_ = true;
      }
      running_ = false;
      answered_ = true;
      key_ = key;
      ended_ = Clock::now();
      lent_.reset();
    }
    if (news && follow_up_) {
      follow_up_();
    }
  }

  const std::function<void()> follow_up_;
  std::mutex mutex_;
  bool running_ = false;
  Clock::time_point began_{};
  bool answered_ = false;
  std::string key_;
  std::optional<T> last_;
  // The last read ended without an answer: what is held is marked until one comes.
  bool unanswered_ = false;
  Clock::time_point ended_{};
  // What an observation took while the read under way ran.
  std::optional<Lent> lent_;
};

}  // namespace quorvine::proxy_control
