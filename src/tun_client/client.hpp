#pragma once
// The application's calls into the privileged TUN helper: each opens its own connection pinned
// to the helper's signature, sends one request, waits a bounded time for one reply and closes
// the connection. Failures are user texts.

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
#include <vector>

#include "base/result.hpp"
#include "platform/xpc.hpp"
#include "tun_service/lifecycle.hpp"
#include "tun_service/protocol.hpp"

namespace quorvine::tun_service::client {

template <typename T>
using Result = base::Result<T, std::string>;

using platform::xpc::Connection;
using platform::xpc::Dictionary;
using platform::xpc::Fd;
using platform::xpc::ReplyObject;

using protocol::kLongReplyBound;
using protocol::kReplyBound;
// The status probe's wait and maximum age.
inline constexpr std::chrono::seconds kStatusProbeWait{3};
inline constexpr std::chrono::milliseconds kStatusProbeMaxAge{250};

inline constexpr std::string_view kReplyTimedOut =
    "辅助服务响应超时，请稍后核对状态；未跳过身份验证";

// The runtime part of a successful reply.
struct RuntimeSnapshot {
  std::optional<std::string> helper_version;
  std::uint32_t protocol_version = 0;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> version;
  std::optional<std::string> config_path;
  std::optional<std::string> last_error;

  friend bool operator==(const RuntimeSnapshot&, const RuntimeSnapshot&) = default;
};

// What a successful "start" reports.
struct StartResult {
  std::uint32_t pid = 0;
  std::optional<std::string> version;
  std::string config_path;
  // The secret the root-run kernel's controller answers to; kept in memory only.
  std::string controller_secret;
};

// A proxy for "set_device_proxy": the loopback port and the primary service's identifier.
struct DeviceProxy {
  std::uint16_t port = 0;
  std::string service;
};

// ---- transport ----

// Opens a connection pinned to the helper's designated requirement, runs `operation` with it
// and closes it in every case. Nothing is sent when pinning fails.
template <typename T, typename Operation>
Result<T> with_connection(Operation&& operation);

// Sends `message` and waits at most `seconds` (scaled in tests) for the parser's result; a late
// result is dropped with its resources.
template <typename T>
Result<T> send_bounded(Connection& connection, Dictionary message, std::chrono::seconds seconds,
                       std::function<Result<T>(ReplyObject)> parser);

Result<base::Unit> ensure_success(const ReplyObject& reply);
Result<RuntimeSnapshot> parse_snapshot(const ReplyObject& reply);
// A lossy UTF-8 copy of a string value; none when the key holds no string.
std::optional<std::string> read_string(const Dictionary& dictionary, std::string_view key);

// Builds the request of `op` with `keys` after "op", chooses its bound and reads the snapshot.
Result<RuntimeSnapshot> request(std::string_view op, Connection& connection, Dictionary keys);

// ---- operations ----

Result<RuntimeSnapshot> status_sync();
Result<base::Unit> prepare(std::string_view config);
Result<StartResult> start(std::string_view config, std::string_view lease);
Result<base::Unit> stop();
Result<base::Unit> stop_lease(std::string_view lease);
Result<base::Unit> heartbeat(std::string_view lease);
Result<std::vector<TunRuntimeLog>> logs(std::uint64_t limit);
Result<Fd> open_device(std::string_view lease, bool ipv6);
Result<base::Unit> set_device_route(std::string_view lease, std::uint32_t pid, bool running);
Result<base::Unit> set_device_proxy(std::string_view lease,
                                    const std::optional<DeviceProxy>& proxy);
// The root-run kernel's configuration, changed through the helper: a whole configuration, and
// the routing mode ("rule", "global" or "direct").
Result<base::Unit> reload(std::string_view lease, std::string_view config);
Result<base::Unit> set_mode(std::string_view lease, std::string_view mode);
// Makes the next status read ask the helper again.
void reset_probe_gate();

// The process-wide status probe.
lifecycle::SharedProbe<RuntimeSnapshot>& probe();

// A received device descriptor made close-on-exec and moved above the standard streams.
Result<Fd> own_device_descriptor(Fd received);
// The "logs" text as a list of log records.
Result<std::vector<TunRuntimeLog>> parse_logs(std::string_view text);

// ---- template definitions ----

namespace detail {
// The one-slot channel between the reply handler and the waiting thread.
template <typename T>
struct Slot {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<Result<T>> value;
  bool receiver_gone = false;
  bool handler_done = false;
};
std::chrono::nanoseconds scaled_bound(std::chrono::seconds seconds);
// Steps 1 to 7 of opening a connection: requirement, connection, pinning, resume.
Result<std::unique_ptr<Connection>> open_pinned_connection();
}  // namespace detail

template <typename T, typename Operation>
Result<T> with_connection(Operation&& operation) {
  auto connection = detail::open_pinned_connection();
  if (!connection) {
    return base::fail(std::move(connection).error());
  }
  Result<T> outcome = std::forward<Operation>(operation)(**connection);
  (*connection)->cancel();
  return outcome;
}

template <typename T>
Result<T> send_bounded(Connection& connection, Dictionary message, std::chrono::seconds seconds,
                       std::function<Result<T>(ReplyObject)> parser) {
  auto slot = std::make_shared<detail::Slot<T>>();
  // Ends the wait at once when the handler is destroyed without having run.
  std::shared_ptr<void> closer(nullptr, [slot](void*) {
    std::lock_guard lock(slot->mutex);
    slot->handler_done = true;
    slot->filled.notify_all();
  });
  connection.send_message_with_reply(std::move(message),
                                     [slot, closer, parser = std::move(parser)](ReplyObject reply) {
                                       Result<T> parsed = parser(std::move(reply));
                                       std::lock_guard lock(slot->mutex);
                                       slot->handler_done = true;
                                       // Nobody waits any more: the parsed value (a descriptor
                                       // included) goes with `parsed`.
                                       if (!slot->receiver_gone) {
                                         slot->value = std::move(parsed);
                                       }
                                       slot->filled.notify_all();
                                     });
  closer.reset();
  std::unique_lock lock(slot->mutex);
  slot->filled.wait_for(lock, detail::scaled_bound(seconds), [&] { return slot->handler_done; });
  slot->receiver_gone = true;
  if (!slot->value) {
    return base::fail(std::string(kReplyTimedOut));
  }
  return std::move(*slot->value);
}

}  // namespace quorvine::tun_service::client
