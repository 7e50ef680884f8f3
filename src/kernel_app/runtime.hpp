#pragma once
// The supervisor of the application's Mihomo kernel: starts it from a finished configuration,
// notices its end, stops it, and reports the run as a `RuntimeStatus`.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "guard/mutation_guard.hpp"
#include "kernel/ports.hpp"
#include "kernel/runtime_log.hpp"
#include "kernel/runtime_process.hpp"
#include "kernel_app/runtime_app.hpp"
#include "store/error.hpp"

namespace quorvine::runtime {

// ---- texts ----

inline constexpr std::string_view kAlreadyRunningText = "Mihomo 已经在运行";
inline constexpr std::string_view kPhaseBusyText = "Mihomo 正在处理运行状态，请稍后重试";
inline constexpr std::string_view kBinaryReadyText = "代理服务文件已就绪";
inline constexpr std::string_view kValidatingText = "正在校验配置";
inline constexpr std::string_view kStartingText = "正在启动 Mihomo";
inline constexpr std::string_view kRunningText = "Mihomo 正在运行";
inline constexpr std::string_view kStoppingText = "正在停止 Mihomo";
inline constexpr std::string_view kCrashedText = "Mihomo 异常退出";
inline constexpr std::string_view kStoppedText = "Mihomo 已停止";
inline constexpr std::string_view kHelperUnreachableText = "TUN Helper 连接被拒绝或服务未运行";
inline constexpr std::string_view kActiveConfigName = "active.yaml";
inline constexpr std::string_view kHelperSourcePrefix = "tun-helper/";

// How long a stopped TUN kernel's ports may stay busy before a new start gives up waiting.
inline constexpr std::chrono::seconds kTunPortReleaseWindow{35};

// ---- neighbours ----

// One line of the TUN helper's own log, as its client returns it.
struct TunRuntimeLog {
  base::Timestamp timestamp{};
  std::string level;
  std::string source;
  std::string message;
};

// The helper heartbeat's result, written by the heartbeat thread of a TUN session.
struct HeartbeatState {
  std::optional<std::string> failure;  // the helper no longer confirms the session
  std::uint64_t generation = 0;        // raised on every heartbeat start and stop
};

// The connection feedback manager, once it is registered.
class ConnectionFeedbackHook {
 public:
  virtual ~ConnectionFeedbackHook() = default;
  // The current attempt has reached its kernel start.
  virtual void starting(const AppHandle& app) = 0;
  // The current attempt's progress is void; a fresh sequence begins.
  virtual void invalidate(const AppHandle& app) = 0;
};

// The node-test manager, once it is registered.
class NodeTestHook {
 public:
  virtual ~NodeTestHook() = default;
  // Ends a running node test.
  virtual void invalidate() = 0;
};

// The TUN helper client, once it is registered.
class TunHelperHook {
 public:
  virtual ~TunHelperHook() = default;
  // Ends the helper session of `lease`; the helper's error text on failure.
  virtual base::Status<std::string> stop_lease(std::string_view lease) = 0;
  // The helper's newest lines, at most `limit`.
  virtual base::Result<std::vector<TunRuntimeLog>, std::string> logs(std::size_t limit) = 0;
};

// ---- records ----

// The loopback ports of a TUN-mode kernel, kept so that the next start can wait for them.
struct TunPorts {
  PreflightResult entries;
  std::optional<std::chrono::steady_clock::time_point> release_deadline;
};

// A field with its own mutex.
template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  explicit Guarded(T initial = T{}) : value_(std::move(initial)) {}

  Locked lock() { return Locked(mutex_, value_); }
  T get() const {
    const std::lock_guard hold(mutex_);
    return value_;
  }
  void set(T value) {
    const std::lock_guard hold(mutex_);
    value_ = std::move(value);
  }
  T take() {
    const std::lock_guard hold(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

using SharedHeartbeat = std::shared_ptr<Guarded<HeartbeatState>>;

// The helper's lines appended after the local ones (source "tun-helper/<source>"), sorted stably
// by time and cut to the newest `limit`.
std::vector<RuntimeLog> merge_helper_logs(std::vector<RuntimeLog> local,
                                          const std::vector<TunRuntimeLog>& helper,
                                          std::size_t limit);

// The line count `logs` answers for a requested limit: 1 for 0, at most the ring's capacity.
std::size_t effective_log_limit(std::size_t limit);

// ---- the supervisor ----

class MihomoRuntime {
 public:
  MihomoRuntime() = default;
  MihomoRuntime(const MihomoRuntime&) = delete;
  MihomoRuntime& operator=(const MihomoRuntime&) = delete;
  ~MihomoRuntime() = default;

  // Neighbours register once they exist; until then their steps are skipped.
  void register_connection_feedback(std::shared_ptr<ConnectionFeedbackHook> feedback);
  void register_node_tests(std::shared_ptr<NodeTestHook> node_tests);
  void register_tun_helper(std::shared_ptr<TunHelperHook> helper);

  // Admits one start at a time, then `start_process`; a failed start shows as a crash.
  Result<RuntimeStatus> start(const AppHandle& app, std::string_view config_text);
  // Tests the configuration, spawns the kernel and records the run. `device_fd` is inherited by
  // the kernel (a helper-opened TUN device).
  Result<RuntimeStatus> start_process(const AppHandle& app, std::string_view config_text,
                                      std::optional<std::uint32_t> device_fd);
  // Ends the helper session and the kernel; keeps the last run's paths, version and error.
  Result<RuntimeStatus> stop(const AppHandle* app);
  // Never fails; records an exit it finds.
  RuntimeStatus status(const AppHandle* app);
  Result<bool> is_running();
  // Whether the run that began at `started_at` has crashed.
  bool crashed_run(base::Timestamp started_at);
  // (process id, start time) of the running kernel; usable as a RunningIdentityProbe.
  std::optional<user_rules::RunningIdentity> running_identity();
  void set_phase(RuntimePhase phase);
  // The `tun` mapping a delegated-device start put into the running configuration.
  std::optional<base::yaml::Node> device_config();
  void stop_tun_heartbeat();

  // Up to `limit` lines (0 counts as 1, at most 2000), oldest first, with the helper's lines
  // merged in while a helper session exists.
  std::vector<RuntimeLog> logs(std::size_t limit);
  void clear_logs();

  // Read without a lock by the system-proxy code.
  bool device_proxy_active() const { return device_proxy_active_.load(); }
  const LogRingHandle& log_ring() const { return log_ring_; }

 private:
  // Records an ended child while `child` is held; returns the exit text.
  std::string record_exit_locked(std::optional<base::process::Child>& child,
                                 const base::process::ExitStatus& exit);
  // Drops the record of the run's process once it has ended.
  void forget_left_kernel();
  std::shared_ptr<TunHelperHook> tun_helper() const;

  Guarded<std::optional<base::process::Child>> child_;
  Guarded<RuntimePhase> phase_{RuntimePhase::Stopped};
  Guarded<std::optional<std::filesystem::path>> binary_path_;
  Guarded<std::optional<std::string>> recorded_version_;
  Guarded<std::optional<std::filesystem::path>> config_path_;
  Guarded<std::optional<base::Timestamp>> started_at_;
  Guarded<std::optional<std::string>> last_error_;
  LogRingHandle log_ring_ = std::make_shared<LogRing>();
  Guarded<std::optional<std::string>> tun_lease_;
  Guarded<std::optional<std::uint32_t>> tun_pid_;
  Guarded<std::shared_ptr<std::atomic<bool>>> tun_heartbeat_stop_;
  SharedHeartbeat tun_heartbeat_ = std::make_shared<Guarded<HeartbeatState>>();
  Guarded<std::optional<TunPorts>> tun_ports_;
  Guarded<std::optional<base::yaml::Node>> delegated_device_config_;
  std::atomic<bool> device_proxy_active_{false};

  struct Neighbours {
    std::shared_ptr<ConnectionFeedbackHook> connection_feedback;
    std::shared_ptr<NodeTestHook> node_tests;
    std::shared_ptr<TunHelperHook> tun_helper;
  };
  Guarded<Neighbours> neighbours_;
};

}  // namespace quorvine::runtime
