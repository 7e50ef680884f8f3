#pragma once
// The session resume manager: the resume status shown to the page, the start-up decision, the
// generation that lets a user action cancel any automatic resume, the session lock under which
// every session transition runs, and the crash supervisor's record.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "guard/mutation_guard.hpp"
#include "lifecycle/lifecycle.hpp"
#include "session/neighbours.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::session_resume {

inline constexpr std::string_view kSessionResumeStatusEvent = "session-resume-status";
inline constexpr std::string_view kRestoreDisabledText = "自动恢复已关闭，应用打开后保持停止。";
inline constexpr std::string_view kNothingRecordedText = "未记录需要恢复的运行状态。";
inline constexpr std::string_view kPendingText = "正在准备恢复上次的代理设置。";
inline constexpr std::string_view kProfileUnavailableText =
    "上次配置不可用，请先选用配置再手动启动。";
inline constexpr std::string_view kManualControlText = "当前运行状态由手动操作控制。";
inline constexpr std::string_view kCrashPendingText = "核心意外退出，正在核对运行设置。";
inline constexpr std::string_view kExitingTransitionText = "应用正在退出，未执行启动或代理切换";
// Retries of the configuration permit after a resume was just cancelled.
inline constexpr std::chrono::milliseconds kManualRetryInterval{50};
inline constexpr int kManualAttempts = 1400;

enum class ResumePhase { Idle, Pending, Restoring, WaitingNetwork, Restored, Paused };

inline auto record_enum(record::Tag<ResumePhase>) {
  return record::enumeration<ResumePhase>("ResumePhase",
                                          {{ResumePhase::Idle, "idle"},
                                           {ResumePhase::Pending, "pending"},
                                           {ResumePhase::Restoring, "restoring"},
                                           {ResumePhase::WaitingNetwork, "waiting_network"},
                                           {ResumePhase::Restored, "restored"},
                                           {ResumePhase::Paused, "paused"}});
}

// pending, restoring or waiting_network.
bool in_progress(ResumePhase phase);

struct SessionResumeStatus {
  bool unexpected_exit = false;
  ResumePhase phase = ResumePhase::Idle;
  std::string message;
  friend bool operator==(const SessionResumeStatus&, const SessionResumeStatus&) = default;
};

inline auto record_table(record::Tag<SessionResumeStatus>) {
  using S = SessionResumeStatus;
  return record::table<S>(
      "SessionResumeStatus", record::required("unexpectedExit", &S::unexpected_exit),
      record::required("phase", &S::phase), record::required("message", &S::message));
}

// What an automatic resume restores; never stored.
struct ResumePlan {
  models::AppSettings settings;
  models::PersistentAppState state;
  std::uint64_t generation = 0;
  bool after_crash = false;
};

namespace crash {

// Restarts after a crash: the delay before each, by the number already spent; none left after 3.
inline constexpr std::chrono::seconds kRestartDelays[] = {
    std::chrono::seconds(2), std::chrono::seconds(8), std::chrono::seconds(30)};
// A run armed this long on the awake clock before it crashed starts a fresh budget.
inline constexpr std::chrono::seconds kBudgetRenewal{300};

// The last confirmed start, which the crash monitor watches.
struct ArmedRun {
  ResumePlan plan;  // generation 0 and the crash mark while armed
  // The awake clock at arming (CLOCK_MONOTONIC, which stands still while the machine sleeps).
  std::chrono::steady_clock::time_point armed_at;
  // The run's start time; a run armed without one is never taken for crashed.
  std::optional<base::Timestamp> run;
};

struct Supervisor {
  std::optional<ArmedRun> armed;
  std::uint64_t generation = 0;
  std::uint64_t restart_count = 0;

  // Replaces the armed run; the restart count stays.
  void arm(ArmedRun run);
  // Hands the armed run's plan out once for `seen`, renewing the budget after a long run.
  std::optional<ResumePlan> take(std::uint64_t seen, std::chrono::steady_clock::time_point now);
  // New generation, no restarts, nothing armed.
  void reset();
};

}  // namespace crash

class SessionResumeManager {
 public:
  // `events` receives `session-resume-status`; `lifecycle` is the word the gate checks.
  // `awake` gives the awake-time clock (its steady time) of the crash budget.
  explicit SessionResumeManager(
      session::EventSink events,
      const lifecycle::Lifecycle& lifecycle = lifecycle::PROCESS_LIFECYCLE,
      const base::Clock& awake = base::Clock::system());
  SessionResumeManager(const SessionResumeManager&) = delete;
  SessionResumeManager& operator=(const SessionResumeManager&) = delete;

  // The start-up decision; a plan only when a resume is pending. Sends nothing.
  std::optional<ResumePlan> prepare_expected(const models::AppSettings& settings,
                                             const models::PersistentAppState& state,
                                             std::optional<std::uint64_t> reserved);
  // `prepare_expected` with the reservation, then `emit`; the plan, if any, goes to `spawn`.
  void bootstrap_reserved(std::uint64_t reserved, const models::AppSettings& settings,
                          const models::PersistentAppState& state,
                          const std::function<void(ResumePlan)>& spawn);

  // Logs the status's message and sends it as `session-resume-status`.
  void emit();
  SessionResumeStatus snapshot() const;
  // Takes control from any automatic resume; true when one was in progress. Sends nothing. The
  // user's own action also ends the hold of `keep_users_proxy`.
  bool cancel();
  // The start-up restore found system-proxy settings someone changed while the application was
  // down, and kept them: no automatic resume takes the system proxy over until the user acts.
  // `note` says what was kept.
  void keep_users_proxy(std::string note);
  // The note while that hold lasts.
  std::optional<std::string> users_proxy_kept() const;
  // Sets phase and message when `generation` is still current, then emits; else drops them.
  void update(std::uint64_t generation, ResumePhase phase, std::string message);
  // False once exiting, else whether `generation` is the manager's.
  bool current(std::uint64_t generation) const;
  // Waits until `generation` is no longer current or `timeout` passes; true when cancelled.
  bool wait_cancelled(std::uint64_t generation, std::chrono::nanoseconds timeout) const;
  std::uint64_t generation() const;

  // ---- the exit ----
  bool exiting() const { return exiting_.load(); }
  // Sets `exiting`; true only for the first call, which then runs the exit clean-up.
  bool begin_exit();

  // ---- session transitions ----
  // Runs `body` under the session lock while the lifecycle admits it.
  template <typename Body>
  auto while_open(Body&& body) -> decltype(body()) {
    const std::lock_guard hold(session_);
    if (Status open = admit(); !open) {
      return fail(std::move(open).error());
    }
    return body();
  }
  // Runs `body` under the session lock with no check (the exit and the restore's clean-up).
  template <typename Body>
  auto cleanup_transition(Body&& body) -> decltype(body()) {
    const std::lock_guard hold(session_);
    return body();
  }

  // ---- the crash supervisor ----
  void renew_crash_budget();
  // Arms the supervisor for a confirmed run with what it was started with.
  void arm_crash_supervisor(const models::AppSettings& settings,
                            const models::PersistentAppState& state,
                            std::optional<base::Timestamp> run);
  void reset_crash_supervisor();
  crash::Supervisor crash_supervisor() const;
  // The crash preparation's decision, under the status lock and then the supervisor's: when the
  // generation is still `seen`, the manager open, the lifecycle admitting and no resume in
  // progress, takes the armed run of `supervisor_generation`, advances the generation and shows
  // the pending unexpected exit. The plan carries the new generation.
  std::optional<ResumePlan> take_crashed_run(std::uint64_t seen,
                                             std::uint64_t supervisor_generation);
  // Spends one restart of the budget while the supervisor is still at `supervisor_generation`;
  // the delay before it, or none when the budget is used up or the run was re-armed or reset.
  std::optional<std::chrono::seconds> spend_restart(std::uint64_t supervisor_generation);
  const lifecycle::Lifecycle& lifecycle() const { return lifecycle_; }
  // For tests of the restart budget.
  void set_restart_count_for_test(std::uint64_t count);

 private:
  Status admit() const;
  void notify_change();

  session::EventSink events_;
  const lifecycle::Lifecycle& lifecycle_;
  const base::Clock& awake_;
  std::mutex session_;
  mutable std::mutex status_mutex_;
  SessionResumeStatus status_;              // under status_mutex_
  std::uint64_t generation_ = 0;            // under status_mutex_
  std::optional<std::string> users_proxy_;  // under status_mutex_
  mutable std::condition_variable changed_;
  mutable std::mutex crash_mutex_;
  crash::Supervisor supervisor_;  // under crash_mutex_
  std::atomic<bool> exiting_{false};
};

// Cancels any automatic resume and sends the status, then takes the configuration permit; after a
// cancelled resume a busy guard is retried every 50 ms, 1400 tries in all.
Result<user_rules::SharedPermit> acquire_manual_configuration(
    SessionResumeManager& manager, user_rules::ConfigurationMutationGuard& guard);

// `get_session_resume_status`: the manager's snapshot; never refused.
SessionResumeStatus get_session_resume_status(const SessionResumeManager& manager);

// ---- bounded helper-status waits ----

inline constexpr std::string_view kHelperReadFailedText = "辅助服务状态读取未完成，请稍后核对";
inline constexpr std::string_view kHelperWaitTimeoutText =
    "等待辅助服务启动超时，请在设置中核对服务状态";
inline constexpr std::string_view kHelperStillCheckingText = "辅助服务仍在初始化，请稍后手动启动";
inline constexpr std::chrono::milliseconds kHelperCheckingPause{200};
inline constexpr std::chrono::seconds kResumeHelperDeadline{10};
inline constexpr std::chrono::seconds kModeHelperDeadline{8};

// One read of the helper status against a deadline: the status, the read's failure, or none when
// the deadline came first (the read runs on and its result is dropped).
Result<std::optional<session::TunHelperStatus>> read_helper_status_until(
    const std::shared_ptr<session::TunHelperClient>& helper,
    std::chrono::steady_clock::time_point deadline);

// Reads until the state is settled (not `checking`), pausing 200 ms between reads, all within
// `deadline`.
Result<session::TunHelperStatus> settled_helper_status(
    const std::shared_ptr<session::TunHelperClient>& helper,
    std::chrono::steady_clock::time_point deadline);

}  // namespace quorvine::session_resume
