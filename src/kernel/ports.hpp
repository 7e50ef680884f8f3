#pragma once
// Local ports: can the kernel's loopback ports be taken before a start, and does a `netstat`
// listing show only closing connections on a port after a TUN stop.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "store/error.hpp"

namespace quorvine::runtime {

inline constexpr std::string_view kMixedPortName = "mixed port";
inline constexpr std::string_view kControllerPortName = "controller port";
// What the user is told of a port the kernel cannot take, naming it in the user's words.
inline constexpr std::string_view kMixedPortTakenText = "混合端口 {} 已被其他进程占用";
inline constexpr std::string_view kControllerPortTakenText = "控制端口 {} 已被其他进程占用";
inline constexpr std::string_view kMixedPortRefusedText = "混合端口 {} 无法使用：{}";
inline constexpr std::string_view kControllerPortRefusedText = "控制端口 {} 无法使用：{}";
inline constexpr std::string_view kConfigRootText = "配置根节点必须是 YAML 对象";
inline constexpr std::string_view kSnapshotFailedText = "无法在时限内核对 TCP 端口";
inline constexpr std::string_view kSnapshotTooLargeText = "TCP 端口核对输出超限";

inline constexpr std::string_view kNetstatPath = "/usr/sbin/netstat";
inline constexpr std::chrono::milliseconds kSnapshotLimit{750};
inline constexpr std::chrono::milliseconds kSnapshotPoll{15};

// The time one `netstat` run gets. A tool run takes as long as the machine makes it: a test that
// shortens the application's delays must not shorten it below the real limit, or a loaded machine
// turns closing sockets into a port in use.
std::chrono::nanoseconds snapshot_budget();
inline constexpr std::uint64_t kMaxSnapshotBytes = 2 * 1024 * 1024;

// Opens a loopback listener on `port` with address reuse and closes it at once.
base::Status<std::error_code> bind_local_port(std::uint16_t port);

struct PreflightPort {
  std::string_view name;
  std::optional<std::uint16_t> port;

  friend bool operator==(const PreflightPort&, const PreflightPort&) = default;
};

// The mixed port, then the controller port.
using PreflightResult = std::array<PreflightPort, 2>;

// True when nothing but closing connections holds `port` (the sockets a kernel that has just
// ended leaves behind).
using ClosingOnlyCheck = std::function<bool(std::uint16_t port)>;

// Reads `mixed-port` and `external-controller` from the configuration and tests each stated
// port, the mixed port first; the first that cannot be bound ends the check. A port refused as
// in use that `closing_only` finds held by closing connections alone counts as free: the
// kernel's listener binds it, while the probe can be refused by connections whose listener did
// not set address reuse.
Result<PreflightResult> preflight_ports(std::string_view config_text,
                                        const ClosingOnlyCheck& closing_only = {});

// AppError::Startup (PortInUse) whose detail names the port (`name` is kMixedPortName or
// kControllerPortName) in the user's words.
AppError port_startup_error(std::string_view name, std::uint16_t port,
                            const std::error_code& error);

// The port after the last ':' of an `external-controller` text ("+" accepted), or none.
std::optional<std::uint16_t> controller_port(std::string_view address);

// True when the listing has at least one TCP socket on `port` owned by *, 127.0.0.1 or
// ::ffff:127.0.0.1 and every such socket is closing.
bool only_closing_tcp_sockets(std::string_view listing, std::uint16_t port);

// `<netstat> -an -p tcp` with LC_ALL=C, bounded by the earlier of 750 ms and `deadline`.
Result<std::string> tcp_socket_snapshot_with(const std::filesystem::path& netstat,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace quorvine::runtime
