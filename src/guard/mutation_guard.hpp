#pragma once
// The process-wide try-lock that serialises every change of the running configuration, the permit
// that proves holding it, and the observation that lets multi-step reads prove nothing changed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/time.hpp"
#include "guard/subscription_task.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"

namespace quorvine::user_rules {

inline constexpr std::string_view kGuardBusyMessage = "配置正在保存或切换，请完成后重试";
inline constexpr std::string_view kRouteBusyMessage =
    "其他配置正在保存，路由尚未提交；请稍后重试，编辑已保留";
inline constexpr std::string_view kTaskBusyMessage = "配置操作仍在进行，订阅尚未提交，请稍后重试";
inline constexpr std::string_view kNodeSelectionBusyMessage =
    "其他配置操作尚未结束，选点未提交；请稍后重试";
inline constexpr std::string_view kObservationChangedMessage =
    "配置或运行状态已变化，请刷新后重新选点";

// Proof of holding the guard. Shared by pointer between the steps of one operation; the guard is
// free again when the last holder drops it.
class ConfigurationMutationPermit {
 public:
  explicit ConfigurationMutationPermit(std::shared_ptr<std::atomic<bool>> busy)
      : busy_(std::move(busy)) {}
  ~ConfigurationMutationPermit();
  ConfigurationMutationPermit(const ConfigurationMutationPermit&) = delete;
  ConfigurationMutationPermit& operator=(const ConfigurationMutationPermit&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
};

using SharedPermit = std::shared_ptr<ConfigurationMutationPermit>;

// The guard: a busy flag (never a blocking lock) and a generation that every real mutation
// advances. One instance for the application's life; waiters poll.
class ConfigurationMutationGuard {
 public:
  ConfigurationMutationGuard() = default;
  ConfigurationMutationGuard(const ConfigurationMutationGuard&) = delete;
  ConfigurationMutationGuard& operator=(const ConfigurationMutationGuard&) = delete;

  // One compare-and-swap; the generation rises only when `advance_generation`.
  std::optional<SharedPermit> try_acquire(bool advance_generation);
  // Up to 8 s in 50 ms steps, ended early by the task's cancellation; moves the task to
  // `waiting` while it waits.
  Result<SharedPermit> wait_for_task(subscription_task::Task& task);
  // Up to 2 s in 25 ms steps.
  Result<SharedPermit> wait_for_node_selection();
  // Up to 2 s in 50 ms steps.
  Result<SharedPermit> wait_for_route();

  std::uint64_t generation() const { return generation_.load(); }
  bool busy() const { return busy_->load(); }

 private:
  bool claim();

  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> generation_{0};
};

// ---- acquisition ----

// Try-acquire: STATE_CONFLICT "配置正在保存或切换，请完成后重试" when busy.
Result<SharedPermit> acquire_configuration(ConfigurationMutationGuard& guard);
// The same without advancing the generation (language and theme changes).
Result<SharedPermit> acquire_presentation_settings(ConfigurationMutationGuard& guard);
Result<SharedPermit> acquire_configuration_for_route(ConfigurationMutationGuard& guard);
Result<SharedPermit> acquire_configuration_for_task(ConfigurationMutationGuard& guard,
                                                    subscription_task::Task& task);
Result<SharedPermit> acquire_configuration_for_node_selection(ConfigurationMutationGuard& guard);

// ---- observation ----

// The kernel run's identity: a restart changes it.
struct RunningIdentity {
  std::int64_t process_id = 0;
  base::Timestamp started_at{};

  friend bool operator==(const RunningIdentity&, const RunningIdentity&) = default;
};

// The running kernel's identity, or none when no kernel runs (the supervisor's answer).
using RunningIdentityProbe = std::function<std::optional<RunningIdentity>()>;

// What an observation saw before the caller's computation.
struct ConfigurationObservation {
  std::uint64_t generation = 0;
  models::PersistentAppState state;
  models::AppSettings settings;
  RunningIdentity running;
};

// Snapshot form: the generation, the state, the settings and the running identity, read without
// taking the flag (a periodic reader never makes a writer wait or fail); refused as busy while a
// writer holds the flag or when one came in during the reads.
Result<ConfigurationObservation> observe_configuration(ConfigurationMutationGuard& guard,
                                                       const storage::AppStorage& storage,
                                                       const RunningIdentityProbe& probe);

// Succeeds only when nothing relevant changed since `snapshot` (mixed port and other settings
// excluded by design); takes no flag either.
Status verify_configuration(ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
                            const RunningIdentityProbe& probe,
                            const ConfigurationObservation& snapshot);

// Verify form: `value` back when nothing relevant changed since `snapshot`.
template <typename T>
Result<T> observe_configuration(ConfigurationMutationGuard& guard,
                                const storage::AppStorage& storage,
                                const RunningIdentityProbe& probe,
                                const ConfigurationObservation& snapshot, T value) {
  if (Status unchanged = verify_configuration(guard, storage, probe, snapshot); !unchanged) {
    return fail(std::move(unchanged).error());
  }
  return value;
}

}  // namespace quorvine::user_rules
