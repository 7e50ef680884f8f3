/*
 * Keeps lists of the phases, failure messages, TUN attempts, reports and probes it is given, so a
 * test can check them after a run. One mutex guards the counters and lists, and the operation
 * numbers passed in are ignored rather than matched. The lists have no locked getter, so a test
 * that looks at them while calls may still arrive has to take the public mutex itself.
 */
#pragma once
// A connection feedback that records what the session told it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/neighbours.hpp"

namespace quorvine::session {

class RecordingFeedback final : public ConnectionFeedback {
 public:
  std::uint64_t begin(models::NetworkMode, FeedbackPhase phase) override {
    const std::lock_guard hold(mutex);
    phases.push_back(phase);
    return ++operation;
  }
  void advance(std::uint64_t, FeedbackPhase phase) override {
    {
      const std::lock_guard hold(mutex);
      phases.push_back(phase);
    }
    // Runs after the lock is released, because a hook that led to another call on this object
    // would otherwise deadlock on the same mutex.
    if (on_advance) {
      on_advance(phase);
    }
  }
  void fail(std::uint64_t, const AppErrorDto& error) override {
    const std::lock_guard hold(mutex);
    phases.push_back(FeedbackPhase::Failed);
    failures.push_back(error.message);
  }
  std::uint64_t current() override {
    const std::lock_guard hold(mutex);
    return operation;
  }
  void tun_attempt(std::uint64_t, bool retrying) override {
    const std::lock_guard hold(mutex);
    attempts.push_back(retrying);
  }
  void tun_report(std::uint64_t, const network_safety::NetworkSafetyReport& report) override {
    const std::lock_guard hold(mutex);
    reports.push_back(report);
  }
  void probe_with(std::uint64_t, const models::AppSettings&,
                  std::optional<network_safety::NetworkSafetyReport> report) override {
    const std::lock_guard hold(mutex);
    probes.push_back(report);
  }
  void invalidate() override {
    const std::lock_guard hold(mutex);
    ++invalidations;
  }

  std::function<void(FeedbackPhase)> on_advance;
  std::mutex mutex;
  std::uint64_t operation = 0;
  std::vector<FeedbackPhase> phases;
  std::vector<std::string> failures;
  std::vector<bool> attempts;
  std::vector<network_safety::NetworkSafetyReport> reports;
  std::vector<std::optional<network_safety::NetworkSafetyReport>> probes;
  int invalidations = 0;
};

}  // namespace quorvine::session
