#pragma once
// What the kernel session receives from neighbours that stand elsewhere: the privileged helper's
// client (its status and the two TUN starts) and the connection feedback shown while a connection
// starts; and the way the session sends events to the page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "checks/network_safety.hpp"
#include "kernel/runtime_process.hpp"
#include "kernel_app/runtime.hpp"
#include "store/error.hpp"
#include "store/models.hpp"

namespace quorvine::session {

// Sends one named event with its JSON payload to the page; a failure to deliver is ignored.
using EventSink = std::function<void(std::string_view event, std::string_view payload)>;

enum class TunHelperState {
  Unsupported,
  NotInstalled,
  RequiresApproval,
  Checking,
  Ready,
  Outdated,
  Unreachable,
  NeedsRepair,
  InvalidInstallation,
};

// The helper status fields the session relies on.
struct TunHelperStatus {
  TunHelperState state = TunHelperState::NotInstalled;
  std::string message;
  bool supported = false;
  bool runtime_running = false;
  std::optional<std::string> last_error;
  // The kernel process the helper runs or routes for.
  std::optional<std::uint32_t> runtime_pid = std::nullopt;

  friend bool operator==(const TunHelperStatus&, const TunHelperStatus&) = default;
};

inline constexpr std::string_view kHelperNotInstalledText =
    "首次使用 TUN，请安装辅助服务并在系统设置中允许后台运行";

// The privileged helper's client.
class TunHelperClient {
 public:
  virtual ~TunHelperClient() = default;
  // The helper's installation and run status; blocking. An error is the read's failure text.
  virtual base::Result<TunHelperStatus, std::string> status() = 0;
  // Has the helper open a TUN device and starts the application's own kernel on it.
  virtual Result<runtime::RuntimeStatus> start_with_device(const runtime::AppHandle& app,
                                                           runtime::MihomoRuntime& runtime,
                                                           std::string_view config_text) = 0;
  // Has the helper run the kernel itself, as root.
  virtual Result<runtime::RuntimeStatus> start_tun(const runtime::AppHandle& app,
                                                   runtime::MihomoRuntime& runtime,
                                                   std::string_view config_text) = 0;
  // Installs the helper and answers its status afterwards; blocking. A client that cannot
  // install answers its unchanged status.
  virtual base::Result<TunHelperStatus, std::string> install() { return status(); }
  // Opens the system settings pane where the user approves the helper.
  virtual Status open_approval_settings() { return {}; }
  // The TUN pre-check of the active profile with a ready helper; none needed by default.
  virtual Status prepare_tun() { return {}; }
};

// The application's client while the helper is not part of the build: nothing is installed.
class AbsentTunHelper final : public TunHelperClient {
 public:
  base::Result<TunHelperStatus, std::string> status() override;
  Result<runtime::RuntimeStatus> start_with_device(const runtime::AppHandle& app,
                                                   runtime::MihomoRuntime& runtime,
                                                   std::string_view config_text) override;
  Result<runtime::RuntimeStatus> start_tun(const runtime::AppHandle& app,
                                           runtime::MihomoRuntime& runtime,
                                           std::string_view config_text) override;
};

// Phases of one connection attempt as the feedback shows them.
enum class FeedbackPhase { Idle, Validating, Starting, Applying, TunInternet, Enabled, Failed };

// The connection feedback state. Calls address an operation; once a newer one has begun the
// feedback ignores them.
class ConnectionFeedback {
 public:
  virtual ~ConnectionFeedback() = default;
  virtual std::uint64_t begin(models::NetworkMode mode, FeedbackPhase phase) = 0;
  virtual void advance(std::uint64_t operation, FeedbackPhase phase) = 0;
  virtual void fail(std::uint64_t operation, const AppErrorDto& error) = 0;
  // The current operation.
  virtual std::uint64_t current() = 0;
  virtual void tun_attempt(std::uint64_t operation, bool retrying) = 0;
  virtual void tun_report(std::uint64_t operation,
                          const network_safety::NetworkSafetyReport& report) = 0;
  // The background health probe; with a report, it completes that report instead of starting
  // afresh.
  virtual void probe_with(std::uint64_t operation, const models::AppSettings& settings,
                          std::optional<network_safety::NetworkSafetyReport> report) = 0;
  // Voids whatever the feedback shows: a new, empty operation.
  virtual void invalidate() = 0;
};

}  // namespace quorvine::session
