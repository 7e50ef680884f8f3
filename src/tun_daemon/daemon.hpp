#pragma once
// The helper daemon: its start as root, the listener on the helper's service, the peer check of
// every connection, and the dispatch of each request to the session state with the per-operation
// checks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "platform/xpc.hpp"
#include "tun_daemon/policy.hpp"
#include "tun_daemon/runtime.hpp"
#include "tun_daemon/staging.hpp"
#include "tun_service/protocol.hpp"

namespace quorvine::tun_service::daemon {

// Folder of the service sockets under the platform root: root's, readable by every user.
inline constexpr std::string_view kSocketFolder = "/var/run/xpc";
inline constexpr std::uint64_t kMaxKernelPid = 2147483647;
inline constexpr std::uint64_t kMinKernelPid = 2;
inline constexpr std::uint64_t kPortLimit = 65536;
// The device tools of one request end within this, so that its reply, with a tool's own error,
// reaches a client that waits kReplyBound for it.
inline constexpr std::chrono::seconds kRequestToolBudget =
    protocol::kReplyBound - std::chrono::seconds(1);

inline constexpr std::string_view kUnknownOpText = "未知的 TUN Helper 操作";
inline constexpr std::string_view kStaleStopText = "TUN 会话已变化，已忽略旧会话的停止请求";
inline constexpr std::string_view kAlreadyRunningText =
    "TUN 正在运行，请先停止后再预检或启动新会话；当前连接未更改";
inline constexpr std::string_view kNoDeviceText = "TUN 接口尚未准备";
inline constexpr std::string_view kInvalidPidText = "无效的 TUN 核心 PID";
inline constexpr std::string_view kIdentityText = "TUN 核心进程身份无法确认";
inline constexpr std::string_view kPathText = "TUN 核心路径无法确认";
inline constexpr std::string_view kForeignKernelText = "TUN 核心不属于当前签名应用";
inline constexpr std::string_view kKernelChangedText = "TUN 会话所用的核心已经变化";
inline constexpr std::string_view kInvalidPortText = "无效的系统代理端口";
inline constexpr std::string_view kKernelNotReadyText = "TUN 接口所用的核心尚未就绪";
inline constexpr std::string_view kStopReason = "应用请求停止 TUN";
inline constexpr std::string_view kStopLeaseReason = "拥有该会话的应用请求停止 TUN";
// The first line of a "logs" reply that could not carry every entry asked for.
inline constexpr std::string_view kLogsOmittedText = "因单次回复大小有限，省略了较早的 {} 条日志";

// What requests are served against: the session state and where staging takes its pieces.
struct Service {
  Runtime& runtime;
  Place place;
};

// The key's string value (invalid UTF-8 replaced), or none when missing or not a string.
std::optional<std::string> read_string(const platform::xpc::Dictionary& request,
                                       std::string_view key);

// The reply to one request of `caller`.
platform::xpc::Dictionary handle_request(Service& service, const platform::xpc::Dictionary& request,
                                         Uid caller);

// Connections served at once, in all and per user: a flood of connections takes neither the
// daemon's memory nor its threads, and one user's flood leaves room for the others; the user who
// registered the helper always finds room.
inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::size_t kMaxConnectionsPerUser = 16;
// A connection may stay silent this long before its next request, and a request may take this
// long to arrive once its first byte came.
inline constexpr platform::xpc::Deadlines kPeerDeadlines{std::chrono::seconds(10),
                                                         std::chrono::seconds(10)};
// A request is no larger than the largest valid one: a whole configuration, its key and a lease.
inline constexpr std::size_t kRequestFrameLimit = kConfigLimit + 1024;
// Requests above a small size (a configuration, in practice) are read and handled one at a time
// across all connections, so that what every peer sends together stays within tens of MB (a
// whole configuration and what its check reads of it); one waits its turn for up to a minute,
// well within the client's wait for a start.
inline constexpr std::size_t kLargeRequestThreshold = 64U * 1024U;
inline constexpr std::size_t kLargeRequestSlots = 1;
inline constexpr std::chrono::seconds kLargeRequestWait{60};

using platform::xpc::ConnectionSlots;

// The daemon's shared bounds: the room for large requests.
platform::xpc::LargeFrames& large_requests();

// Serves one accepted peer: its identity first, then the peer check against `requirement`, then
// each of its requests in turn, each checked to come from the process that passed, until it
// closes, falls silent or sends something the check refuses.
void serve_peer(Service& service, platform::xpc::PeerConnection peer,
                const std::string& requirement);

// Makes the socket folder root's with mode 0755 and listens on the service's socket in it.
base::Result<platform::xpc::Fd, std::string> listen_service(
    const std::filesystem::path& platform_root);

// The helper's entry: never returns; start-up failures end the process with status 1.
[[noreturn]] void run();

}  // namespace quorvine::tun_service::daemon
