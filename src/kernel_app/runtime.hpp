#pragma once
// The supervisor of the application's Mihomo kernel: starts it from a finished configuration,
// notices its end, stops it, and reports the run as a `RuntimeStatus`.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "kernel/controller_session.hpp"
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

inline constexpr std::string_view kNoTunConfigText = "缺少 TUN 配置";
inline constexpr std::string_view kTunCoreNotRunningText = "TUN 核心未运行";
inline constexpr std::string_view kTunSessionGoneText = "TUN 会话已失效";
inline constexpr std::string_view kHeartbeatFailedText = "TUN Helper 心跳失败：";
inline constexpr std::string_view kSwitchCancelledByExitText = "应用正在退出，模式切换已取消";

// How long a stopped TUN kernel's ports may stay busy before a new start gives up waiting.
inline constexpr std::chrono::seconds kTunPortReleaseWindow{35};
// The heartbeat's rhythm, and when it gives a silent helper up: three failures in a row, all 60 s
// or more after the last confirmation, the first of them at least 8 s back.
inline constexpr std::chrono::seconds kHeartbeatInterval{4};
inline constexpr std::chrono::seconds kHeartbeatStale{60};
inline constexpr std::chrono::seconds kHeartbeatGiveUpSpan{8};
inline constexpr std::uint8_t kHeartbeatGiveUpCount = 3;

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

// What the helper reports after it started its own kernel.
struct HelperStart {
  std::uint32_t pid = 0;
  std::optional<std::string> version;
  std::string config_path;  // empty when the helper named none
  // The secret the kernel's controller answers to, made by the helper for this session.
  std::string controller_secret;
  // The user the kernel runs as: the helper runs it as root.
  std::uint32_t uid = 0;
};

// The system proxy the helper holds for a delegated device: the loopback port and the network
// service's identifier.
struct DeviceProxy {
  std::uint16_t port = 0;
  std::string service;
};

// The TUN helper client, once it is registered. Every call blocks its thread for one bounded
// helper request; failures are the helper client's texts.
class TunHelperHook {
 public:
  virtual ~TunHelperHook() = default;
  // Passes when the helper's status is ready; otherwise fails with the status's message.
  virtual base::Status<std::string> require_ready() = 0;
  // Has the helper start its own kernel as root under `lease`.
  virtual base::Result<HelperStart, std::string> start(std::string_view config,
                                                       std::string_view lease) = 0;
  // Has the helper open a TUN device for `lease`; the descriptor is close-on-exec and above 2.
  virtual base::Result<base::process::Fd, std::string> open_device(std::string_view lease,
                                                                   bool ipv6) = 0;
  virtual base::Status<std::string> heartbeat(std::string_view lease) = 0;
  // Binds the device to the kernel `pid` and switches its routes; fails unless the helper
  // confirms exactly that state.
  virtual base::Status<std::string> set_device_route(std::string_view lease, std::uint32_t pid,
                                                     bool running) = 0;
  // Has the helper hold (or, with none, give back) the system proxy for the session.
  virtual base::Status<std::string> set_device_proxy(std::string_view lease,
                                                     const std::optional<DeviceProxy>& proxy) = 0;
  // Ends the helper session of `lease`; the helper's error text on failure.
  virtual base::Status<std::string> stop_lease(std::string_view lease) = 0;
  // Has the helper load a whole configuration into its kernel, or set its routing mode ("rule",
  // "global" or "direct"), once the helper's policy let it through.
  virtual base::Status<std::string> reload(std::string_view lease, std::string_view config) = 0;
  virtual base::Status<std::string> set_mode(std::string_view lease, std::string_view mode) = 0;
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

// A session lease: 64 lower-case hex digits of 32 random bytes, new for every TUN start.
std::string new_tun_lease();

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
  // The helper runs the kernel as root; the session is kept alive by a heartbeat.
  Result<RuntimeStatus> start_tun(const AppHandle& app, std::string_view config_text);
  // The helper opens a TUN device and the application's own kernel runs on it; its routes stay
  // off until `set_device_route(true)`.
  Result<RuntimeStatus> start_with_device(const AppHandle& app, std::string_view config_text);
  // Starts the heartbeat thread of `lease`, ending any earlier one.
  void start_tun_heartbeat(std::string lease);
  // Tells the helper which process uses the device and whether its routes are on.
  Status set_device_route(bool running);
  // Has the helper hold the system proxy of the delegated session, or give it back.
  Status set_device_proxy(const std::optional<DeviceProxy>& proxy);
  // The descriptor the running configuration's delegated `tun` section names.
  std::optional<std::int64_t> device_descriptor();
  // Whether the ports the next kernel uses are free after a TUN stop: within the stopped TUN
  // kernel's release deadline, its ports held by nothing but closing connections count as free;
  // anything else holding them fails at once. `exiting` ends it before it looks.
  Status wait_for_tun_ports(std::uint16_t mixed_port, std::uint16_t controller_port,
                            const std::function<bool()>& exiting);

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
  // Ends the helper session of the last TUN run, if one is left: its heartbeat, its lease (asked
  // of the helper; the helper's error is returned), the helper kernel's pid and the device.
  std::optional<AppError> end_tun_session();

  // Up to `limit` lines (0 counts as 1, at most 2000), oldest first, with the helper's lines
  // merged in while a helper session exists.
  std::vector<RuntimeLog> logs(std::size_t limit);
  void clear_logs();

  // Read without a lock by the system-proxy code.
  bool device_proxy_active() const { return device_proxy_active_.load(); }
  const LogRingHandle& log_ring() const { return log_ring_; }

 private:
  // The phase check-and-set shared by every start: of two concurrent starts only one passes.
  Status admit();
  // Runs `body` once admitted; a start that failed before recording anything shows as a crash
  // with its masked text.
  Result<RuntimeStatus> admitted_start(const std::function<Result<RuntimeStatus>()>& body);
  // Records an ended child while `child` is held; returns the exit text.
  std::string record_exit_locked(std::optional<base::process::Child>& child,
                                 const base::process::ExitStatus& exit);
  // Drops the record of the run's process once it has ended.
  void forget_left_kernel();
  std::shared_ptr<TunHelperHook> tun_helper() const;
  // Whether the helper's kernel of the running session is gone; the first look that finds it so
  // records the run as ended, as an exit of the application's own kernel is.
  bool helper_kernel_gone();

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
  // The helper's kernel as it was when its session began.
  Guarded<std::optional<mihomo_api::SessionKernel>> tun_kernel_;
  std::atomic<bool> tun_kernel_ended_{false};
  Guarded<std::shared_ptr<std::atomic<bool>>> tun_heartbeat_stop_;
  SharedHeartbeat tun_heartbeat_ = std::make_shared<Guarded<HeartbeatState>>();
  Guarded<std::optional<TunPorts>> tun_ports_;
  Guarded<std::optional<base::yaml::Node>> delegated_device_config_;
  // The controller session of the helper's kernel while it runs.
  Guarded<std::optional<std::uint64_t>> controller_session_;
  std::atomic<bool> device_proxy_active_{false};

  struct Neighbours {
    std::shared_ptr<ConnectionFeedbackHook> connection_feedback;
    std::shared_ptr<NodeTestHook> node_tests;
    std::shared_ptr<TunHelperHook> tun_helper;
  };
  Guarded<Neighbours> neighbours_;
};

}  // namespace quorvine::runtime
