/*
 * Turns the application's TUN operations into dictionary messages for the helper, and the replies
 * into typed results or user texts. An operation that takes a lease checks it before anything is
 * opened; with_connection then supplies the pinned connection, message_of adds the op, and
 * send_bounded hands the reply to a parser. Replies pass through ensure_success before a value is
 * read from them, mostly by way of parse_snapshot, while start, logs and open_device bring parsers
 * of their own for further keys. Calls share the status cache behind probe(), which a successful
 * stop or an answered route change drops.
 */
#include "tun_client/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/platform_root.hpp"
#include "tun_service/codesign.hpp"
#include "tun_service/xpc.hpp"

namespace quorvine::tun_service::client {
namespace {

namespace keys = protocol;

constexpr std::string_view kInvalidLease = "TUN lease 格式无效";
constexpr std::string_view kNoControllerSecret = "TUN Helper 启动后没有返回控制端密钥";
// The lowest descriptor a received device may keep: 0 to 2 are the standard streams.
constexpr int kFirstFreeDescriptor = 3;

// XPC strings end at the first NUL, so a lease with one inside would reach the helper shortened
// and could name another session. An empty lease passes; only the NUL is checked here.
Result<base::Unit> check_lease(std::string_view lease) {
  if (lease.find('\0') != std::string_view::npos) {
    return base::fail(std::string(kInvalidLease));
  }
  return base::Unit{};
}

// These four operations get the longer wait; an op not listed falls back to kReplyBound, so a new
// slow operation has to be added here or it times out early.
std::chrono::seconds bound_of(std::string_view op) {
  return op == keys::kOpStart || op == keys::kOpPrepare || op == keys::kOpReload ||
                 op == keys::kOpSetMode
             ? kLongReplyBound
             : kReplyBound;
}

// Takes the keys by value and moves the entries over, so a configuration's bytes are not copied a
// second time.
Dictionary message_of(std::string_view op, Dictionary keys_of_op) {
  Dictionary message;
  message.set_string(std::string(keys::kKeyOp), std::string(op));
  for (auto& [key, value] : std::move(keys_of_op).take_entries()) {
    message.set(std::move(key), std::move(value));
  }
  return message;
}

// Copies the text, so the message owns its bytes and does not depend on the caller's view. Data
// also carries its length, so a NUL in a configuration does not cut it.
platform::xpc::Data bytes_of(std::string_view text) {
  return platform::xpc::Data(text.begin(), text.end());
}

// A request whose reply only has to be a success.
Result<base::Unit> simple(std::string_view op, Dictionary keys_of_op) {
  // Capturing by reference and moving out of keys_of_op both hold because with_connection runs the
  // operation at most once and before it returns.
  return with_connection<base::Unit>([&](Connection& connection) -> Result<base::Unit> {
    // The whole snapshot is parsed but then dropped: absent runtime fields take defaults, so only
    // the reply's status can make a parsed reply fail.
    auto snapshot = request(op, connection, std::move(keys_of_op));
    if (!snapshot) {
      return base::fail(std::move(snapshot).error());
    }
    return base::Unit{};
  });
}

// The starting dictionary of the lease-bound requests; callers add their further keys to the
// returned copy.
Dictionary lease_keys(std::string_view lease) {
  Dictionary keys_of_op;
  keys_of_op.set_string(std::string(keys::kKeyLease), std::string(lease));
  return keys_of_op;
}

}  // namespace

namespace detail {

// Kept out of the header's template so that client.hpp does not need base/sync.hpp.
std::chrono::nanoseconds scaled_bound(std::chrono::seconds seconds) {
  return base::scaled(seconds);
}

// The order matters: the requirement is worked out first, set on the still suspended connection,
// and only then is the connection resumed. A failure at any step returns an error before a request
// can be sent.
Result<std::unique_ptr<Connection>> open_pinned_connection() {
  auto helper = codesign::sibling_executable(codesign::kHelperExecutable);
  if (!helper) {
    return base::fail(std::move(helper).error());
  }
  // Computed afresh for every request: a replaced helper is never trusted on an old answer.
  auto requirement = codesign::designated_requirement(*helper);
  if (!requirement) {
    return base::fail(std::move(requirement).error());
  }
  // c_str() below stops at the first NUL, so a requirement containing one would be applied only in
  // part and could accept a different peer.
  if (requirement->find('\0') != std::string::npos) {
    return base::fail(std::string("Helper 代码签名要求包含非法字符"));
  }
  auto connection = std::make_unique<Connection>(
      platform::xpc::service_socket_path(platform::application_platform_root(), keys::kServiceName),
      platform::xpc::kMachServicePrivileged);
  if (!connection) {
    return base::fail(std::string("连接 TUN Helper 失败"));
  }
  // Must come before resume(): from then on the connection may exchange messages, and the check
  // has to be in force for the first of them.
  const std::int32_t status = xpc::set_peer_requirement(*connection, requirement->c_str());
  if (status != 0) {
    // with_connection cancels only a connection it was given, so this one has to be closed here.
    connection->cancel();
    return base::fail(fmt::format("设置 TUN Helper 身份校验失败：OSStatus {}", status));
  }
  connection->resume();
  return connection;
}

}  // namespace detail

// The view points into the dictionary; the decoded copy stays usable after the reply is gone.
std::optional<std::string> read_string(const Dictionary& dictionary, std::string_view key) {
  const std::optional<std::string_view> text = dictionary.get_string(key);
  if (!text) {
    return std::nullopt;
  }
  return base::utf8::decode_lossy(*text);
}

// Success here also guarantees that the reply holds a Dictionary, which is why callers go on with
// std::get<Dictionary> without another check. Keep that guarantee when adding a case, or those
// calls throw.
Result<base::Unit> ensure_success(const ReplyObject& reply) {
  if (std::holds_alternative<std::monostate>(reply)) {
    return base::fail(std::string("TUN Helper 没有返回结果"));
  }
  if (std::holds_alternative<platform::xpc::Error>(reply)) {
    return base::fail(std::string("TUN Helper 连接被拒绝或服务未运行"));
  }
  const auto* dictionary = std::get_if<Dictionary>(&reply);
  if (dictionary == nullptr) {
    return base::fail(std::string("TUN Helper 返回了未知数据"));
  }
  switch (protocol::reply_status(*dictionary)) {
    case protocol::ReplyStatus::Success:
      return base::Unit{};
    case protocol::ReplyStatus::Failure:
      // The helper's own message is shown as it is; the general text stands in only when the key
      // holds no string.
      return base::fail(
          read_string(*dictionary, keys::kKeyMessage).value_or("TUN Helper 执行失败"));
    case protocol::ReplyStatus::Unknown:
      break;
  }
  return base::fail(std::string("TUN Helper 返回了未知数据"));
}

// Only the status decides between success and failure. Missing fields become defaults: protocol
// version 0, not running, and empty optionals for the rest, so callers that need a field must
// check it themselves.
Result<RuntimeSnapshot> parse_snapshot(const ReplyObject& reply) {
  if (auto success = ensure_success(reply); !success) {
    return base::fail(std::move(success).error());
  }
  const Dictionary& dictionary = std::get<Dictionary>(reply);
  RuntimeSnapshot snapshot;
  snapshot.helper_version = read_string(dictionary, keys::kKeyHelperVersion);
  snapshot.protocol_version =
      static_cast<std::uint32_t>(dictionary.get_uint64(keys::kKeyProtocolVersion).value_or(0));
  snapshot.running = dictionary.get_bool(keys::kKeyRunning).value_or(false);
  // A pid outside 1 to 4294967295 is left empty instead of being narrowed: 4294967296 would
  // otherwise turn into 0, and 4294967297 into 1, the pid of launchd.
  if (const auto pid = dictionary.get_uint64(keys::kKeyPid);
      pid && *pid >= 1 && *pid <= std::numeric_limits<std::uint32_t>::max()) {
    snapshot.pid = static_cast<std::uint32_t>(*pid);
  }
  snapshot.version = read_string(dictionary, keys::kKeyVersion);
  snapshot.config_path = read_string(dictionary, keys::kKeyConfigPath);
  snapshot.last_error = read_string(dictionary, keys::kKeyLastError);
  return snapshot;
}

// The same op names the message and picks the wait, so the two cannot drift apart.
Result<RuntimeSnapshot> request(std::string_view op, Connection& connection,
                                Dictionary keys_of_op) {
  return send_bounded<RuntimeSnapshot>(connection, message_of(op, std::move(keys_of_op)),
                                       bound_of(op),
                                       [](ReplyObject reply) { return parse_snapshot(reply); });
}

// Asks the helper on every call and blocks for the reply; probe() wraps this function to share and
// reuse its answers.
Result<RuntimeSnapshot> status_sync() {
  return with_connection<RuntimeSnapshot>(
      [](Connection& connection) { return request(keys::kOpStatus, connection, Dictionary()); });
}

// Needs no lease, unlike start, and counts as a long operation in bound_of.
Result<base::Unit> prepare(std::string_view config) {
  Dictionary keys_of_op;
  keys_of_op.set_data(std::string(keys::kKeyConfig), bytes_of(config));
  return simple(keys::kOpPrepare, std::move(keys_of_op));
}

// Uses its own parser instead of request(), because the controller secret is not part of
// RuntimeSnapshot and has to be taken from the same reply.
Result<StartResult> start(std::string_view config, std::string_view lease) {
  if (auto checked = check_lease(lease); !checked) {
    return base::fail(std::move(checked).error());
  }
  return with_connection<StartResult>([&](Connection& connection) -> Result<StartResult> {
    Dictionary keys_of_op;
    keys_of_op.set_data(std::string(keys::kKeyConfig), bytes_of(config));
    keys_of_op.set_string(std::string(keys::kKeyLease), std::string(lease));
    return send_bounded<StartResult>(
        connection, message_of(keys::kOpStart, std::move(keys_of_op)), bound_of(keys::kOpStart),
        [](ReplyObject reply) -> Result<StartResult> {
          // parse_snapshot only reads the reply, so the dictionary is still there for the secret
          // below.
          auto snapshot = parse_snapshot(reply);
          if (!snapshot) {
            return base::fail(std::move(snapshot).error());
          }
          // A success without a usable pid is treated as a failed start, since StartResult has no
          // way to say that the pid is unknown.
          if (!snapshot->pid) {
            return base::fail(std::string("TUN Helper 启动后没有返回 PID"));
          }
          std::optional<std::string> secret =
              read_string(std::get<Dictionary>(reply), keys::kKeyControllerSecret);
          // An empty secret counts as none.
          if (!secret || secret->empty()) {
            return base::fail(std::string(kNoControllerSecret));
          }
          return StartResult{*snapshot->pid, snapshot->version, snapshot->config_path.value_or(""),
                             std::move(*secret)};
        });
  });
}

// The session ended: a status read just before no longer tells the truth.
Result<base::Unit> forgetting_status(Result<base::Unit> ended) {
  // Only a reported success drops the cached status; an error is passed on with the cache
  // untouched.
  if (ended) {
    probe().reset();
  }
  return ended;
}

// Names no lease in the request; stop_lease is the variant that ties the stop to one session.
Result<base::Unit> stop() {
  return forgetting_status(simple(keys::kOpStop, Dictionary()));
}

Result<base::Unit> stop_lease(std::string_view lease) {
  if (auto checked = check_lease(lease); !checked) {
    return checked;
  }
  return forgetting_status(simple(keys::kOpStopLease, lease_keys(lease)));
}

Result<base::Unit> heartbeat(std::string_view lease) {
  if (auto checked = check_lease(lease); !checked) {
    return checked;
  }
  return simple(keys::kOpHeartbeat, lease_keys(lease));
}

Result<std::vector<TunRuntimeLog>> parse_logs(std::string_view text) {
  auto entries = record::parse<std::vector<TunRuntimeLog>>(text);
  if (!entries) {
    return base::fail("解析 Helper 日志失败：" + std::move(entries).error());
  }
  return std::move(*entries);
}

Result<std::vector<TunRuntimeLog>> logs(std::uint64_t limit) {
  Dictionary keys_of_op;
  // The limit is clamped before sending, so a caller may pass any number.
  keys_of_op.set_uint64(std::string(keys::kKeyLimit), protocol::clamp_log_limit(limit));
  return with_connection<std::vector<TunRuntimeLog>>([&](Connection& connection) {
    return send_bounded<std::vector<TunRuntimeLog>>(
        connection, message_of(keys::kOpLogs, std::move(keys_of_op)), kReplyBound,
        [](ReplyObject reply) -> Result<std::vector<TunRuntimeLog>> {
          if (auto success = ensure_success(reply); !success) {
            return base::fail(std::move(success).error());
          }
          // A reply without log text reads as "[]" and gives an empty list, where an empty text
          // would go to the JSON parser instead.
          const std::string text =
              read_string(std::get<Dictionary>(reply), keys::kKeyLogs).value_or("[]");
          return parse_logs(text);
        });
  });
}

// Consumes the received descriptor and returns one at 3 or above. Given 5, it sets the flag and
// returns 5; given 1, it returns a duplicate at the lowest free number from 3 up, and descriptor 1
// closes with `received`.
Result<Fd> own_device_descriptor(Fd received) {
  if (received.get() >= kFirstFreeDescriptor) {
    // Without this flag, programs the application starts would inherit the device and could keep
    // it open after the application closed it.
    if (::fcntl(received.get(), F_SETFD, FD_CLOEXEC) != 0) {
      return base::fail(std::string(std::strerror(errno)));
    }
    return received;
  }
  // Duplicates and sets close-on-exec in one call, so another thread starting a program in between
  // cannot pass the copy on.
  const int moved = ::fcntl(received.get(), F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
  if (moved < 0) {
    return base::fail(std::string(std::strerror(errno)));
  }
  return Fd(moved);
}

Result<Fd> open_device(std::string_view lease, bool ipv6) {
  if (auto checked = check_lease(lease); !checked) {
    return base::fail(std::move(checked).error());
  }
  Dictionary keys_of_op = lease_keys(lease);
  keys_of_op.set_bool(std::string(keys::kKeyIpv6), ipv6);
  return with_connection<Fd>([&](Connection& connection) {
    return send_bounded<Fd>(connection, message_of(keys::kOpOpenDevice, std::move(keys_of_op)),
                            kReplyBound, [](ReplyObject reply) -> Result<Fd> {
                              if (auto success = ensure_success(reply); !success) {
                                return base::fail(std::move(success).error());
                              }
                              // The reply is destroyed when this parser returns, so the result
                              // needs a descriptor of its own.
                              Fd device = std::get<Dictionary>(reply).dup_fd(keys::kKeyDeviceFd);
                              if (!device.valid()) {
                                return base::fail(std::string("辅助服务没有返回 TUN 接口描述符"));
                              }
                              return own_device_descriptor(std::move(device));
                            });
  });
}

// Goes through request() rather than simple(), because success alone is not enough: the returned
// snapshot has to confirm the requested state.
Result<base::Unit> set_device_route(std::string_view lease, std::uint32_t pid, bool running) {
  if (auto checked = check_lease(lease); !checked) {
    return checked;
  }
  Dictionary keys_of_op = lease_keys(lease);
  keys_of_op.set_uint64(std::string(keys::kKeyPid), pid);
  keys_of_op.set_bool(std::string(keys::kKeyRunning), running);
  return with_connection<base::Unit>([&](Connection& connection) -> Result<base::Unit> {
    auto snapshot = request(keys::kOpSetDeviceRoute, connection, std::move(keys_of_op));
    if (!snapshot) {
      return base::fail(std::move(snapshot).error());
    }
    // The routes changed: the cached status no longer tells the truth.
    probe().reset();
    // With running true and pid 500, a reply naming 501 or no pid at all fails, since an empty
    // optional never equals a number. With running false the pid is not compared. The cache is
    // already dropped by now, so a mismatch also leads to a fresh status read.
    if (snapshot->running != running || (running && snapshot->pid != pid)) {
      return base::fail(std::string("辅助服务未确认当前核心的 TUN 路由"));
    }
    return base::Unit{};
  });
}

// No proxy is sent as port 0 with an empty service rather than by leaving the keys out, so both
// keys are in every request.
Result<base::Unit> set_device_proxy(std::string_view lease,
                                    const std::optional<DeviceProxy>& proxy) {
  if (auto checked = check_lease(lease); !checked) {
    return checked;
  }
  const std::string service = proxy ? proxy->service : std::string();
  // Checked for the same reason as the lease: the identifier travels as an XPC string.
  if (service.find('\0') != std::string::npos) {
    return base::fail(std::string("网络服务标识无效"));
  }
  Dictionary keys_of_op = lease_keys(lease);
  keys_of_op.set_uint64(std::string(keys::kKeyProxyPort), proxy ? proxy->port : 0U);
  keys_of_op.set_string(std::string(keys::kKeyProxyService), service);
  return simple(keys::kOpSetDeviceProxy, std::move(keys_of_op));
}

// The configuration travels as data under the same key as in prepare and start, and the request
// gets the long wait.
Result<base::Unit> reload(std::string_view lease, std::string_view config) {
  if (auto checked = check_lease(lease); !checked) {
    return checked;
  }
  Dictionary keys_of_op = lease_keys(lease);
  keys_of_op.set_data(std::string(keys::kKeyConfig), bytes_of(config));
  return simple(keys::kOpReload, std::move(keys_of_op));
}

Result<base::Unit> set_mode(std::string_view lease, std::string_view mode) {
  if (auto checked = check_lease(lease); !checked) {
    return checked;
  }
  Dictionary keys_of_op = lease_keys(lease);
  keys_of_op.set_string(std::string(keys::kKeyMode), std::string(mode));
  return simple(keys::kOpSetMode, std::move(keys_of_op));
}

// Built on first use, which C++ makes safe across threads, and shared by all callers, so a reset
// here affects every reader of the status.
lifecycle::SharedProbe<RuntimeSnapshot>& probe() {
  static lifecycle::SharedProbe<RuntimeSnapshot> instance(&status_sync);
  return instance;
}

void reset_probe_gate() {
  probe().reset();
}

}  // namespace quorvine::tun_service::client
