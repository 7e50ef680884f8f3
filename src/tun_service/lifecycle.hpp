#pragma once
// Single-flight probes: a slow blocking probe behind a cache. A result younger than a maximum age
// is reused; at most one probe runs at a time and every reader that comes meanwhile joins it; a
// reader waits a bounded time and goes on without an answer; a reset forgets the cached result
// and the probe in flight.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace quorvine::tun_service::lifecycle {

// The name of every probe thread.
inline constexpr std::string_view kProbeThreadName = "tun-helper-status";

// The wait ran out, or a reset came while waiting.
struct NoOutcome {
  friend bool operator==(NoOutcome, NoOutcome) = default;
};
struct ProbeFailure {
  std::string text;
  friend bool operator==(const ProbeFailure&, const ProbeFailure&) = default;
};

template <typename T>
using ProbeRead = std::variant<NoOutcome, T, ProbeFailure>;

// Starts a detached thread named kProbeThreadName; the system's description when it cannot.
base::Result<base::Unit, std::string> start_probe_thread(std::function<void()> body);

// One run of the probe function, shared by the state, its thread and the readers waiting on it.
template <typename T>
struct Flight {
  explicit Flight(std::uint64_t generation_at_start) : generation(generation_at_start) {}

  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::chrono::steady_clock::time_point> completed_at;
  std::optional<base::Result<T, std::string>> result;
  const std::uint64_t generation;
};

template <typename T>
struct ProbeState {
  std::uint64_t generation = 0;
  std::shared_ptr<Flight<T>> flight;
};

template <typename T>
class SharedProbe {
 public:
  using Function = std::function<base::Result<T, std::string>()>;

  explicit SharedProbe(Function probe, const base::Clock& clock = base::Clock::system())
      : probe_(std::move(probe)), clock_(clock) {}
  SharedProbe(const SharedProbe&) = delete;
  SharedProbe& operator=(const SharedProbe&) = delete;

  // Blocks for at most about `wait`.
  ProbeRead<T> read(std::chrono::nanoseconds wait, std::chrono::nanoseconds max_age) {
    const auto started = clock_.steady_now();
    std::shared_ptr<Flight<T>> flight;
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (state_.flight) {
        std::lock_guard flight_lock(state_.flight->mutex);
        const bool fresh =
            !state_.flight->result || clock_.steady_now() - *state_.flight->completed_at < max_age;
        if (fresh) {
          flight = state_.flight;
        }
      }
      if (!flight) {
        flight = std::make_shared<Flight<T>>(state_.generation);
        state_.flight = flight;
        start = true;
      }
    }
    if (start) {
      launch(flight);
    }
    std::optional<base::Result<T, std::string>> copy;
    {
      std::unique_lock flight_lock(flight->mutex);
      while (!flight->result) {
        const auto elapsed = clock_.steady_now() - started;
        if (elapsed >= wait) {
          break;
        }
        flight->done.wait_for(flight_lock, wait - elapsed);
      }
      if (flight->result) {
        copy = *flight->result;
      }
    }
    std::lock_guard lock(mutex_);
    if (!copy || state_.generation != flight->generation) {
      return NoOutcome{};
    }
    if (!copy->ok()) {
      return ProbeFailure{std::move(*copy).error()};
    }
    return std::move(*copy).value();
  }

  // Discards the current flight; never waits for a probe.
  void reset() {
    std::lock_guard lock(mutex_);
    ++state_.generation;
    state_.flight.reset();
  }

 private:
  static void store(Flight<T>& flight, std::chrono::steady_clock::time_point now,
                    base::Result<T, std::string> outcome) {
    {
      std::lock_guard lock(flight.mutex);
      flight.completed_at = now;
      flight.result = std::move(outcome);
    }
    flight.done.notify_all();
  }

  void launch(const std::shared_ptr<Flight<T>>& flight) {
    // The thread holds the flight and the function, never the probe object: it may outlive it.
    auto started = start_probe_thread([flight, probe = probe_, &clock = clock_] {
      base::Result<T, std::string> outcome = probe();
      store(*flight, clock.steady_now(), std::move(outcome));
    });
    if (!started) {
      store(*flight, clock_.steady_now(),
            base::fail("创建 Helper 状态检查失败：" + std::move(started).error()));
    }
  }

  const Function probe_;
  const base::Clock& clock_;
  std::mutex mutex_;
  ProbeState<T> state_;
};

}  // namespace quorvine::tun_service::lifecycle
