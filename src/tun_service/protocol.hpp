#pragma once
// The messages between the application and the TUN helper: the service, the operations with their
// keys, the reply keys, and the helper's log record.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "platform/xpc.hpp"
#include "store/record.hpp"

namespace quorvine::tun_service::protocol {

// The mach service, also the helper's launchd label.
inline constexpr std::string_view kServiceName = "com.nolbrek.pallidon.tun-helper";
inline constexpr std::uint64_t kProtocolVersion = 3;

// Operations ("op").
inline constexpr std::string_view kOpStatus = "status";
inline constexpr std::string_view kOpPrepare = "prepare";
inline constexpr std::string_view kOpStart = "start";
inline constexpr std::string_view kOpStop = "stop";
inline constexpr std::string_view kOpStopLease = "stop_lease";
inline constexpr std::string_view kOpHeartbeat = "heartbeat";
inline constexpr std::string_view kOpLogs = "logs";
inline constexpr std::string_view kOpOpenDevice = "open_device";
inline constexpr std::string_view kOpSetDeviceRoute = "set_device_route";
inline constexpr std::string_view kOpSetDeviceProxy = "set_device_proxy";
// Changes of the root-run kernel's configuration, which reach it only through the helper: a whole
// configuration ("config"), checked as a start's is, and the routing mode ("mode").
inline constexpr std::string_view kOpReload = "reload";
inline constexpr std::string_view kOpSetMode = "set_mode";

// Request keys.
inline constexpr std::string_view kKeyOp = "op";
inline constexpr std::string_view kKeyConfig = "config";
inline constexpr std::string_view kKeyLease = "lease";
inline constexpr std::string_view kKeyLimit = "limit";
inline constexpr std::string_view kKeyIpv6 = "ipv6";
inline constexpr std::string_view kKeyPid = "pid";
inline constexpr std::string_view kKeyRunning = "running";
inline constexpr std::string_view kKeyProxyPort = "proxy_port";
inline constexpr std::string_view kKeyProxyService = "proxy_service";
inline constexpr std::string_view kKeyMode = "mode";

// Reply keys ("pid" and "running" are shared with the requests).
inline constexpr std::string_view kKeyStatus = "status";
inline constexpr std::string_view kKeyMessage = "message";
inline constexpr std::string_view kKeyHelperVersion = "helper_version";
inline constexpr std::string_view kKeyProtocolVersion = "protocol_version";
inline constexpr std::string_view kKeyVersion = "version";
inline constexpr std::string_view kKeyConfigPath = "config_path";
inline constexpr std::string_view kKeyLastError = "last_error";
inline constexpr std::string_view kKeyLogs = "logs";
inline constexpr std::string_view kKeyDeviceFd = "device_fd";
// The secret the root-run kernel's controller answers to, made by the helper for the session and
// sent in the reply of "start" alone.
inline constexpr std::string_view kKeyControllerSecret = "controller_secret";

inline constexpr std::int64_t kStatusSuccess = 0;
inline constexpr std::int64_t kStatusFailure = 1;

// How long the application waits for a reply: "start" and "prepare" stage and test a
// configuration, "reload" and "set_mode" wait for the kernel; the rest answer at once.
inline constexpr std::chrono::seconds kLongReplyBound{135};
inline constexpr std::chrono::seconds kReplyBound{5};

// Limits of request values.
inline constexpr std::size_t kConfigLimit = 4U * 1024U * 1024U;
inline constexpr std::uint64_t kLogLimitMin = 1;
inline constexpr std::uint64_t kLogLimitMax = 2000;

// Both ends clamp the wanted number of log entries to 1..2000.
constexpr std::uint64_t clamp_log_limit(std::uint64_t limit) {
  return limit < kLogLimitMin ? kLogLimitMin : (limit > kLogLimitMax ? kLogLimitMax : limit);
}

// How a reply dictionary reads: only an int64 "status" of 0 is a success; any other value is a
// failure, and a missing "status" or one of another type is data the protocol does not know.
enum class ReplyStatus { Success, Failure, Unknown };
ReplyStatus reply_status(const platform::xpc::Dictionary& reply);

// One helper log line, the element of the "logs" reply value.
struct TunRuntimeLog {
  base::Timestamp timestamp;
  std::string level;   // "error", "warn" or "info"
  std::string source;  // "stdout", "stderr" or "helper"
  std::string message;

  friend bool operator==(const TunRuntimeLog&, const TunRuntimeLog&) = default;
};

inline auto record_table(record::Tag<TunRuntimeLog>) {
  return record::table<TunRuntimeLog>("TunRuntimeLog",
                                      record::required("timestamp", &TunRuntimeLog::timestamp),
                                      record::required("level", &TunRuntimeLog::level),
                                      record::required("source", &TunRuntimeLog::source),
                                      record::required("message", &TunRuntimeLog::message));
}

}  // namespace quorvine::tun_service::protocol

namespace quorvine::tun_service {
using protocol::TunRuntimeLog;
}  // namespace quorvine::tun_service
