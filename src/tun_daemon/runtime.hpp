#pragma once
// The helper's one piece of process-wide state: the session with its root-run kernel, the
// kernel's output in a ring of helper log entries, and what a caller is told about them. Every
// line, error and staging result is kept with the uid of the session it belongs to and shown to
// that uid only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "tun_daemon/device.hpp"
#include "tun_service/protocol.hpp"
#include "tun_service/proxy_preferences.hpp"

namespace quorvine::tun_service::daemon {

using Uid = std::uint32_t;
using AwakeInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kLogRingCapacity = 2000;
// How many of the newest entries the TUN error scan looks at.
inline constexpr std::size_t kTunErrorScanEntries = 80;
// Reads of the kernel's output pipes.
inline constexpr std::size_t kReadBufferBytes = 8192;
// The longest line kept; the rest of a longer one is dropped while the pipe is still drained.
inline constexpr std::size_t kMaxLineBytes = 16384;

// Every command the helper runs, and the reaping of a killed kernel, waits at most this long
// while the runtime lock is held.
inline constexpr std::chrono::seconds kCommandLimit{10};

inline constexpr std::string_view kSourceHelper = "helper";
inline constexpr std::string_view kSourceStdout = "stdout";
inline constexpr std::string_view kSourceStderr = "stderr";

inline constexpr std::string_view kOtherUserText = "另一个用户正在使用 TUN Helper";
inline constexpr std::string_view kDelegatedKernelGoneReason = "普通用户 TUN 核心已退出";

// The helper's log: kernel lines and session events, each kept with the uid it belongs to.
class LogRing {
 public:
  // Appends, dropping the oldest entries beyond 2000.
  void append(Uid owner, TunRuntimeLog line);
  // The newest `limit` entries of `owner`, oldest first.
  std::vector<TunRuntimeLog> newest(Uid owner, std::size_t limit) const;
  // Among the newest 80 entries, the newest error of `owner` logged since `from` that says the
  // TUN device or its routes could not be set up.
  std::optional<std::string> recent_tun_error(Uid owner, base::Timestamp from) const;
  void clear();

 private:
  struct Entry {
    Uid owner;
    TunRuntimeLog line;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

using LogRingHandle = std::shared_ptr<LogRing>;

// Adds an entry stamped now (UTC) under `owner`.
void push_log(LogRing& ring, Uid owner, std::string_view level, std::string_view source,
              std::string_view message);

// "error" when the lower-case line holds "level=error" or "level=fatal", "warn" for
// "level=warn", else "info".
std::string_view classify_line(std::string_view line);

// Starts a detached thread that reads `pipe` line by line into the ring, redacted, under
// `owner`; it ends with the pipe. False when no thread could be started (the pipe is closed).
bool spawn_log_reader(LogRingHandle ring, Uid owner, base::process::Fd pipe, std::string source);

// Heartbeat bookkeeping of a running session, on the awake-time clock.
struct SessionHeartbeat {
  AwakeInstant last_renewal;
  std::optional<AwakeInstant> stale_since;
  std::uint8_t stale_checks = 0;
};

// A text kept for the uid it belongs to.
struct OwnedText {
  Uid owner = 0;
  std::string text;
};

// What a successful reply reports.
struct RuntimeSnapshot {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> version;
  std::optional<std::string> config_path;
  std::optional<std::string> last_error;

  friend bool operator==(const RuntimeSnapshot&, const RuntimeSnapshot&) = default;
};

// One process instance of the application's kernel: a reused pid has another start time.
struct KernelIdentity {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint64_t start_seconds = 0;
  std::uint64_t start_microseconds = 0;

  friend bool operator==(const KernelIdentity&, const KernelIdentity&) = default;
};

// The identity of `pid` as it is now; none when it cannot be read.
std::optional<KernelIdentity> read_kernel_identity(std::uint32_t pid);

// A delegated session: the helper's device, the application kernel that uses it, and the
// session's system-proxy lease.
struct DelegatedTun {
  std::optional<KernelIdentity> kernel;
  device::Device device;
  proxy_preferences::ProxyLease proxy;
};

// The root-run kernel's controller: where it listens (none when its configuration names no port)
// and the secret made for its session, which only the session's application is given.
struct RootController {
  std::optional<std::uint16_t> port;
  std::string secret;
};

// What a caller may be told of the session, copied out of the state: answered from without the
// runtime lock while another request holds it for slow work.
struct RuntimeView {
  bool runs = false;
  bool kernel_running = false;
  // The root-run kernel's pid, else the bound delegated kernel's while it counts as running.
  std::optional<std::uint32_t> pid;
  std::optional<Uid> owner_uid;
  std::optional<std::string> lease;
  std::optional<Uid> staged_for;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> config_path;
  std::optional<OwnedText> last_error;

  // Nothing runs, or `caller` owns the session.
  bool owned_by(Uid caller) const { return !runs || owner_uid == caller; }
};

// The snapshot of `view` for `caller`: another user's running session is an error, and another
// user's staging and last error are not shown.
base::Result<RuntimeSnapshot, std::string> snapshot_of(const RuntimeView& view, Uid caller);

struct HelperRuntime {
  std::optional<DelegatedTun> delegated;
  std::optional<base::process::Child> child;
  std::optional<Uid> owner_uid;
  std::optional<std::string> lease;
  std::optional<SessionHeartbeat> heartbeat;
  // The last successful staging and the uid it was made for.
  std::optional<Uid> staged_for;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> config_path;
  // The folder of that staging, as it was checked; the kernel runs in it through this descriptor.
  std::shared_ptr<const base::process::Fd> staged_folder;
  // The controller the last staged configuration was written with: the port it named and a
  // secret made for it. The kernel started from that staging answers to it alone.
  std::optional<RootController> staged_controller;
  // Set while the root-run kernel runs.
  std::optional<RootController> controller;
  std::optional<OwnedText> last_error;
  // When the root-run kernel was started: its TUN set-up errors count from then on, however long
  // after the settle wait the kernel takes to report one.
  std::optional<base::Timestamp> start_began;
  LogRingHandle logs = std::make_shared<LogRing>();
  // Wall time for log entries and the TUN window; the awake-time clock is its steady time.
  const base::Clock* clock = &base::Clock::system();
  // Where the device tools and the network configuration live.
  std::filesystem::path platform_root = default_platform_root();

  static std::filesystem::path default_platform_root();

  // Something runs: a root-run kernel or a delegated session.
  bool runs() const { return child.has_value() || delegated.has_value(); }
  // The caller's kernel runs: a root-run kernel, or a bound delegated kernel with all its routes.
  bool kernel_running() const;
  // Nothing runs, or `caller` owns the session.
  bool owned_by(Uid caller) const;

  void set_last_error(Uid owner, std::string text);
  // Adds a helper entry under the session's owner.
  void log(std::string_view level, std::string_view message);

  // Ends a delegated session whose kernel vanished, reaps a root-run kernel that exited, and ends
  // a session whose root-run kernel reported a TUN set-up failure since its start.
  void refresh_child(bool scan_tun_errors = true);
  // Ends the session: drops the device (routes removed, descriptor closed), restores the proxy
  // lease, kills and reaps the kernel, forgets owner, lease and heartbeat. Never fails; the last
  // error and the staging are kept.
  void stop_child(std::string_view reason);
  // Switches a delegated device off: restores the proxy lease, then removes the routes; the
  // session stays.
  base::Status<std::string> clear_device_routes();
  // The TUN set-up error the root-run kernel reported since its start, if any.
  std::optional<std::string> recent_tun_error() const;
  // What a caller may be told, as the state is now.
  RuntimeView view() const;
};

// RUNTIME and its lock. A request holds the lock through slow work (a kernel test of up to 120 s,
// the device tools), so status, heartbeat and logs never wait for it: while it is held they
// answer from the view its last holder left, and a heartbeat is handed to the next holder.
// Locking it (std::unique_lock<Runtime>) takes in such a heartbeat; unlocking leaves the view.
class Runtime {
 public:
  HelperRuntime state;

  void lock();
  bool try_lock();
  void unlock();

  // The view of the state, brought up to date when the lock is free, else as last left.
  RuntimeView current();
  // Records a heartbeat renewal of the session of `lease`, made at `at` while the lock was held
  // elsewhere; the next holder of the lock renews the session with it.
  void note_renewal(std::string lease, AwakeInstant at);

 private:
  struct Renewal {
    std::string lease;
    AwakeInstant at;
  };
  void take_renewal();

  std::mutex mutex_;
  // Guards only the two fields below; never held across anything slow.
  std::mutex view_mutex_;
  RuntimeView view_;
  std::optional<Renewal> renewal_;
};

// The process-wide runtime, created on first use.
Runtime& runtime();

// The snapshot for `caller` (snapshot_of) of the current view: refreshed first when the lock is
// free; never waits for it.
base::Result<RuntimeSnapshot, std::string> runtime_status(Runtime& runtime, Uid caller);
// The same on the process-wide runtime.
base::Result<RuntimeSnapshot, std::string> runtime_status(Uid caller);

// Standard error and the system log (priority 3 error, 5 notice).
void daemon_log(int priority, std::string_view text);

}  // namespace quorvine::tun_service::daemon
