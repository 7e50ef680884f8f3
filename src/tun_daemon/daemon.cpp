#include "tun_daemon/daemon.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/build_version.hpp"
#include "base/crypto_runtime.hpp"
#include "base/utf8.hpp"
#include "kernel/runtime_log.hpp"
#include "platform/code_signature.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform_root.hpp"
#include "platform/root_store.hpp"
#include "platform/process_info.hpp"
#include "platform/process_integrity.hpp"
#include "platform/registry_service.hpp"
#include "store/record.hpp"
#include "tun_daemon/policy.hpp"
#include "tun_daemon/reload.hpp"
#include "tun_daemon/session.hpp"
#include "tun_daemon/staging.hpp"
#include "tun_service/codesign.hpp"
#include "tun_service/protocol.hpp"
#include "tun_service/xpc.hpp"

namespace quorvine::tun_service::daemon {

namespace {

namespace fs = std::filesystem;
namespace xpc = platform::xpc;
namespace keys = protocol;
using Extras = xpc::Dictionary;
using Outcome = Result<Extras>;

constexpr int kPriorityError = 3;
constexpr int kPriorityNotice = 5;
constexpr std::chrono::milliseconds kAcceptRetry{10};
constexpr std::chrono::seconds kFullLogEvery{1};
// The services' sockets' folder: every user reaches the sockets in it.
constexpr mode_t kSocketFolderMode = 0755;
// Blocks above this come from the system and go back to it when freed (a fixed threshold: the
// allocator would otherwise raise it to the largest block freed and keep those in its heap).
constexpr int kMmapThreshold = 128 * 1024;

base::Unexpected<std::string> refuse(std::string_view text) {
  return base::fail(std::string(text));
}

// The runtime lock, with the session brought up to date.
std::unique_lock<Runtime> lock_fresh(Runtime& runtime) {
  std::unique_lock lock(runtime);
  runtime.state.refresh_child();
  return lock;
}

// Checks the configuration and stages it for `caller`; the runtime lock stays held on success.
Result<std::unique_lock<Runtime>> prepare_checked(Service& service, std::string_view config,
                                                  Uid caller) {
  if (auto valid = validate_config(config); !valid) {
    return base::fail(std::move(valid).error());
  }
  auto lock = lock_fresh(service.runtime);
  if (auto prepared = prepare_locked(service.runtime.state, caller, config, service.place);
      !prepared) {
    return base::fail(std::move(prepared).error());
  }
  return lock;
}

Outcome op_prepare(Service& service, const xpc::Dictionary& request, Uid caller) {
  auto config = read_config(request);
  if (!config) {
    return base::fail(std::move(config).error());
  }
  if (auto prepared = prepare_checked(service, *config, caller); !prepared) {
    return base::fail(std::move(prepared).error());
  }
  return Extras{};
}

// The configuration and the lease of a "start" or a "reload", in this order.
struct ConfigAndLease {
  std::string_view config;
  std::string lease;
};

Result<ConfigAndLease> read_config_and_lease(const xpc::Dictionary& request) {
  auto config = read_config(request);
  if (!config) {
    return base::fail(std::move(config).error());
  }
  auto lease = read_operation_lease(request);
  if (!lease) {
    return base::fail(std::move(lease).error());
  }
  return ConfigAndLease{*config, std::move(*lease)};
}

Outcome op_start(Service& service, const xpc::Dictionary& request, Uid caller) {
  auto read = read_config_and_lease(request);
  if (!read) {
    return base::fail(std::move(read).error());
  }
  auto lock = prepare_checked(service, read->config, caller);
  if (!lock) {
    return base::fail(std::move(lock).error());
  }
  if (auto started = runtime_start(service.runtime, *lock, caller, std::move(read->lease));
      !started) {
    return base::fail(std::move(started).error());
  }
  // The controller's secret goes to the session's application alone, in this reply.
  Extras extras;
  if (const auto& controller = service.runtime.state.controller) {
    extras.set_string(std::string(keys::kKeyControllerSecret), controller->secret);
  }
  return extras;
}

// The controller of the caller's root-run kernel, read under the runtime lock: the forward itself
// waits for the kernel without the lock, so that stop, status and the watchdog never wait for it.
Result<mihomo_api::MihomoApiClient> controller_of(Service& service, Uid caller,
                                                  std::string_view lease) {
  auto lock = lock_fresh(service.runtime);
  return root_controller(service.runtime.state, caller, lease);
}

// "reload": a whole configuration for the root-run kernel, checked as a start's is before the
// kernel sees any of it.
Outcome op_reload(Service& service, const xpc::Dictionary& request, Uid caller) {
  auto read = read_config_and_lease(request);
  if (!read) {
    return base::fail(std::move(read).error());
  }
  if (auto valid = validate_config(read->config); !valid) {
    return base::fail(std::move(valid).error());
  }
  Result<SessionKernel> kernel = [&] {
    auto lock = lock_fresh(service.runtime);
    return session_kernel(service.runtime.state, caller, read->lease);
  }();
  if (!kernel) {
    return base::fail(std::move(kernel).error());
  }
  if (auto reloaded = forward_reload(*kernel, read->config); !reloaded) {
    return base::fail(std::move(reloaded).error());
  }
  return Extras{};
}

Outcome op_set_mode(Service& service, const xpc::Dictionary& request, Uid caller) {
  auto lease = read_operation_lease(request);
  if (!lease) {
    return base::fail(std::move(lease).error());
  }
  const auto mode = routing_mode(read_string(request, keys::kKeyMode).value_or(""));
  if (!mode) {
    return refuse(kInvalidModeText);
  }
  auto kernel = controller_of(service, caller, *lease);
  if (!kernel) {
    return base::fail(std::move(kernel).error());
  }
  if (auto set = forward_mode(*kernel, *mode); !set) {
    return base::fail(std::move(set).error());
  }
  return Extras{};
}

Outcome op_stop(Service& service, Uid caller) {
  auto lock = lock_fresh(service.runtime);
  HelperRuntime& state = service.runtime.state;
  if (!state.owned_by(caller)) {
    return refuse(kOtherUserText);
  }
  if (auto cleared = state.clear_device_routes(); !cleared) {
    return base::fail(std::move(cleared).error());
  }
  state.stop_child(kStopReason);
  return Extras{};
}

Outcome op_stop_lease(Service& service, const xpc::Dictionary& request, Uid caller) {
  auto lease = read_operation_lease(request);
  if (!lease) {
    return base::fail(std::move(lease).error());
  }
  auto lock = lock_fresh(service.runtime);
  HelperRuntime& state = service.runtime.state;
  if (!state.runs()) {
    return Extras{};
  }
  if (!lease_matches(state, caller, *lease)) {
    return refuse(kStaleStopText);
  }
  if (auto cleared = state.clear_device_routes(); !cleared) {
    return base::fail(std::move(cleared).error());
  }
  state.stop_child(kStopLeaseReason);
  return Extras{};
}

Outcome op_heartbeat(Service& service, const xpc::Dictionary& request, Uid caller) {
  const auto lease = read_string(request, keys::kKeyLease);
  if (!lease) {
    return refuse(kMissingLeaseText);
  }
  if (auto renewed = heartbeat(service.runtime, caller, *lease); !renewed) {
    return base::fail(std::move(renewed).error());
  }
  return Extras{};
}

Outcome op_open_device(Service& service, const xpc::Dictionary& request, Uid caller) {
  auto lease = read_operation_lease(request);
  if (!lease) {
    return base::fail(std::move(lease).error());
  }
  const bool ipv6 = request.get_bool(keys::kKeyIpv6).value_or(false);
  auto lock = lock_fresh(service.runtime);
  HelperRuntime& state = service.runtime.state;
  if (state.runs()) {
    return refuse(state.owner_uid == caller ? kAlreadyRunningText : kOtherUserText);
  }
  auto device = device::Device::open(ipv6, state.platform_root);
  if (!device) {
    return base::fail(std::move(device).error());
  }
  xpc::Fd duplicate(::fcntl(device->fd(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) {
    return base::fail(std::string(std::strerror(errno)));
  }
  state.delegated.emplace(DelegatedTun{std::nullopt, std::move(*device),
                                       proxy_preferences::ProxyLease(state.platform_root, caller)});
  begin_session(state, caller, std::move(*lease));
  Extras extras;
  extras.set_fd(std::string(keys::kKeyDeviceFd), std::move(duplicate));
  return extras;
}

// Why the process `pid` is not the bundle's signed kernel `kernel`, or nothing. Its content is read
// through the very file it runs, never through the name, which may lead to another file by now.
std::string unsigned_kernel(pid_t pid, const fs::path& kernel) {
  namespace signing = platform::code_signature;
  const fs::path link = fs::path("/proc") / std::to_string(pid) / "exe";
  xpc::Fd running(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  xpc::Fd folder(
      ::open(kernel.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!running.valid() || !folder.valid()) {
    return fmt::format("the kernel's executable cannot be opened: {}", std::strerror(errno));
  }
  struct stat ran {};
  struct stat named {};
  if (::fstat(running.get(), &ran) != 0 ||
      ::fstatat(folder.get(), kernel.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      ran.st_dev != named.st_dev || ran.st_ino != named.st_ino) {
    return "the kernel does not run the bundle's file";
  }
  // The kernel the helper would stage itself: signed for the helper's own signer.
  auto requirement = kernel_requirement();
  if (!requirement) {
    return requirement.error();
  }
  if (const signing::Status checked = signing::check_running_content(
          running.get(), folder.get(), kernel.filename().string(), *requirement);
      checked != signing::kStatusOk) {
    return fmt::format("the kernel does not run its signed content (OSStatus {})", checked);
  }
  return {};
}

Outcome op_set_device_route(Service& service, const xpc::Dictionary& request, Uid caller) {
  auto lease = read_operation_lease(request);
  if (!lease) {
    return base::fail(std::move(lease).error());
  }
  const std::uint64_t pid = request.get_uint64(keys::kKeyPid).value_or(0);
  if (pid < kMinKernelPid || pid > kMaxKernelPid) {
    return refuse(kInvalidPidText);
  }
  const bool running = request.get_bool(keys::kKeyRunning).value_or(false);
  auto lock = lock_fresh(service.runtime);
  HelperRuntime& state = service.runtime.state;
  if (!lease_matches(state, caller, *lease)) {
    return refuse(kLeaseExpiredText);
  }
  if (!state.delegated) {
    return refuse(kNoDeviceText);
  }
  const auto first = read_kernel_identity(static_cast<std::uint32_t>(pid));
  if (!first || first->uid != caller) {
    return refuse(kIdentityText);
  }
  const auto path = platform::process_info::executable_path(static_cast<pid_t>(pid));
  if (!path) {
    return refuse(kPathText);
  }
  auto kernel = codesign::sibling_executable(codesign::kKernelExecutable);
  if (!kernel) {
    return base::fail(std::move(kernel).error());
  }
  if (*path != *kernel) {
    return refuse(kForeignKernelText);
  }
  if (std::string unsigned_text = unsigned_kernel(static_cast<pid_t>(pid), *kernel);
      !unsigned_text.empty()) {
    daemon_log(kPriorityError, fmt::format("TUN 核心 {} 未获信任：{}", pid, unsigned_text));
    return refuse(kForeignKernelText);
  }
  // The kernel holds the device: it must carry the application's identity and be out of reach
  // of the user's other programs, or one of them could copy the device out of it.
  struct stat executable {};
  const fs::path link = fs::path("/proc") / std::to_string(pid) / "exe";
  std::string exposed =
      ::stat(link.c_str(), &executable) != 0
          ? std::string("the kernel's executable cannot be read")
          : platform::process_integrity::check_identity(static_cast<pid_t>(pid), first->uid);
  if (exposed.empty()) {
    exposed = platform::process_integrity::check_untouched(static_cast<pid_t>(pid), first->uid,
                                                           executable.st_dev, executable.st_ino);
  }
  if (!exposed.empty()) {
    daemon_log(kPriorityError, fmt::format("TUN 核心 {} 未获信任：{}", pid, exposed));
    return refuse(kForeignKernelText);
  }
  // The same process instance still: its number was not reused between the reads.
  if (read_kernel_identity(static_cast<std::uint32_t>(pid)) != first) {
    return refuse(kForeignKernelText);
  }
  DelegatedTun& session = *state.delegated;
  if (session.kernel && *session.kernel != *first) {
    return refuse(kKernelChangedText);
  }
  session.kernel = *first;
  if (auto switched = session.device.set_active(running); !switched) {
    return base::fail(std::move(switched).error());
  }
  return Extras{};
}

Outcome op_set_device_proxy(Service& service, const xpc::Dictionary& request, Uid caller) {
  auto lease = read_operation_lease(request);
  if (!lease) {
    return base::fail(std::move(lease).error());
  }
  const std::uint64_t port = request.get_uint64(keys::kKeyProxyPort).value_or(0);
  if (port >= kPortLimit) {
    return refuse(kInvalidPortText);
  }
  const std::string proxy_service = read_string(request, keys::kKeyProxyService).value_or("");
  auto lock = lock_fresh(service.runtime);
  HelperRuntime& state = service.runtime.state;
  if (!lease_matches(state, caller, *lease)) {
    return refuse(kLeaseExpiredText);
  }
  if (!state.delegated || !state.delegated->kernel) {
    return refuse(kKernelNotReadyText);
  }
  auto changed =
      port != 0 ? state.delegated->proxy.enable(static_cast<std::uint16_t>(port), proxy_service)
                : state.delegated->proxy.restore();
  if (!changed) {
    return base::fail(std::move(changed).error());
  }
  return Extras{};
}

void set_text(xpc::Dictionary& reply, std::string_view key, const std::string& text) {
  // A text with a zero byte cannot travel; it is left out.
  if (text.find('\0') == std::string::npos) {
    reply.set_string(std::string(key), text);
  }
}

xpc::Dictionary success(const RuntimeSnapshot& snapshot, Extras extras) {
  xpc::Dictionary reply;
  reply.set_int64(std::string(keys::kKeyStatus), protocol::kStatusSuccess);
  reply.set_string(std::string(keys::kKeyHelperVersion), std::string(base::build_version()));
  reply.set_uint64(std::string(keys::kKeyProtocolVersion), protocol::kProtocolVersion);
  reply.set_bool(std::string(keys::kKeyRunning), snapshot.running);
  reply.set_uint64(std::string(keys::kKeyPid), snapshot.running ? snapshot.pid.value_or(0) : 0);
  if (snapshot.version) {
    set_text(reply, keys::kKeyVersion, *snapshot.version);
  }
  if (snapshot.config_path) {
    set_text(reply, keys::kKeyConfigPath, *snapshot.config_path);
  }
  if (snapshot.last_error) {
    set_text(reply, keys::kKeyLastError, *snapshot.last_error);
  }
  for (auto& [key, value] : std::move(extras).take_entries()) {
    reply.set(std::move(key), std::move(value));
  }
  return reply;
}

xpc::Dictionary failure(std::string_view text) {
  xpc::Dictionary reply;
  reply.set_int64(std::string(keys::kKeyStatus), protocol::kStatusFailure);
  set_text(reply, keys::kKeyMessage, runtime::redact(text));
  return reply;
}

// The entries as a "logs" value of at most `budget` bytes: all of them when they fit; otherwise
// the newest that fit after a helper line that says how many older ones were left out, dated
// like the newest of those.
std::string logs_within(const std::vector<TunRuntimeLog>& entries, std::size_t budget) {
  const auto omitted_line = [&](std::size_t omitted) {
    return record::write_compact(
        TunRuntimeLog{entries[omitted - 1].timestamp, "warn", std::string(kSourceHelper),
                      fmt::format(fmt::runtime(kLogsOmittedText), omitted)});
  };
  std::deque<std::string> kept;
  std::size_t size = 2;  // the brackets
  std::size_t next = entries.size();
  while (next > 0) {
    std::string line = record::write_compact(entries[next - 1]);
    const std::size_t grown = size + line.size() + (kept.empty() ? 0 : 1);
    if (grown > budget) {
      break;
    }
    size = grown;
    kept.push_front(std::move(line));
    --next;
  }
  std::string text = "[";
  if (next > 0) {
    // Room for the line: the oldest kept entries give way to it.
    std::string omitted = omitted_line(next);
    while (!kept.empty() && size + omitted.size() + 1 > budget) {
      size -= kept.front().size() + (kept.size() > 1 ? 1 : 0);
      kept.pop_front();
      omitted = omitted_line(++next);
    }
    if (size + omitted.size() + (kept.empty() ? 0 : 1) <= budget) {
      text += omitted;
      if (!kept.empty()) {
        text += ',';
      }
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      text += ',';
    }
    text += kept[i];
  }
  text += ']';
  return text;
}

// "logs" answers from the runtime's view and the log ring, neither of which waits for the runtime
// lock; its reply fits one frame whatever the ring holds.
Result<xpc::Dictionary> op_logs(Service& service, const xpc::Dictionary& request, Uid caller) {
  const std::uint64_t limit =
      protocol::clamp_log_limit(request.get_uint64(keys::kKeyLimit).value_or(0));
  auto snapshot = runtime_status(service.runtime, caller);
  if (!snapshot) {
    return base::fail(std::move(snapshot).error());
  }
  const std::vector<TunRuntimeLog> entries = service.runtime.state.logs->newest(caller, limit);
  xpc::Message reply(success(*snapshot, {}));
  std::vector<int> descriptors;
  auto encoded = xpc::encode(reply, descriptors);
  if (!encoded) {
    return base::fail(std::move(encoded).error());
  }
  // The "logs" entry adds its key and the string's tag and lengths to the frame.
  const std::size_t entry_bytes = 4 + keys::kKeyLogs.size() + 1 + 4;
  const std::size_t used = encoded->size() + entry_bytes;
  const std::size_t budget = used < xpc::kFrameLimit ? xpc::kFrameLimit - used : 0;
  auto& dictionary = std::get<xpc::Dictionary>(reply);
  dictionary.set_string(std::string(keys::kKeyLogs), logs_within(entries, budget));
  return std::move(dictionary);
}

Outcome dispatch(Service& service, std::string_view op, const xpc::Dictionary& request,
                 Uid caller) {
  if (op == keys::kOpStatus) {
    return Extras{};
  }
  if (op == keys::kOpPrepare) {
    return op_prepare(service, request, caller);
  }
  if (op == keys::kOpStart) {
    return op_start(service, request, caller);
  }
  if (op == keys::kOpStop) {
    return op_stop(service, caller);
  }
  if (op == keys::kOpStopLease) {
    return op_stop_lease(service, request, caller);
  }
  if (op == keys::kOpHeartbeat) {
    return op_heartbeat(service, request, caller);
  }
  if (op == keys::kOpOpenDevice) {
    return op_open_device(service, request, caller);
  }
  if (op == keys::kOpSetDeviceRoute) {
    return op_set_device_route(service, request, caller);
  }
  if (op == keys::kOpSetDeviceProxy) {
    return op_set_device_proxy(service, request, caller);
  }
  if (op == keys::kOpReload) {
    return op_reload(service, request, caller);
  }
  if (op == keys::kOpSetMode) {
    return op_set_mode(service, request, caller);
  }
  return refuse(kUnknownOpText);
}

[[noreturn]] void fail_start(std::string_view text) {
  daemon_log(kPriorityError, text);
  std::exit(1);
}

// Why a peer's connection was refused, when it was.
void log_refusal(const xpc::PeerConnection& peer) {
  if (!peer.refusal().empty()) {
    daemon_log(kPriorityError,
               fmt::format("XPC 客户端（用户 {}）被拒绝：{}", peer.euid(), peer.refusal()));
  }
}

}  // namespace

std::optional<std::string> read_string(const xpc::Dictionary& request, std::string_view key) {
  const auto value = request.get_string(key);
  if (!value) {
    return std::nullopt;
  }
  return base::utf8::decode_lossy(*value);
}

xpc::Dictionary handle_request(Service& service, const xpc::Dictionary& request, Uid caller) {
  // Every tool the request runs, its refreshes' included, ends in time for its reply, and so does
  // every wait for a lock of the user's network configuration (a user holding one would otherwise
  // keep the runtime lock from every other session for the lock's whole wait).
  const auto budget = std::chrono::steady_clock::now() + kRequestToolBudget;
  const device::ToolDeadline tools(budget);
  const platform::LockWaitDeadline locks(budget);
  const auto op = request.get_string(keys::kKeyOp);
  if (!op) {
    return failure(kUnknownOpText);
  }
  if (*op == keys::kOpLogs) {
    auto logs = op_logs(service, request, caller);
    if (!logs) {
      return failure(logs.error());
    }
    return std::move(*logs);
  }
  auto outcome = dispatch(service, *op, request, caller);
  if (!outcome) {
    return failure(outcome.error());
  }
  // Built after the lock was released.
  auto snapshot = runtime_status(service.runtime, caller);
  if (!snapshot) {
    return failure(snapshot.error());
  }
  return success(*snapshot, std::move(*outcome));
}

xpc::LargeFrames& large_requests() {
  static xpc::LargeFrames instance(kLargeRequestThreshold, kLargeRequestSlots, kLargeRequestWait);
  return instance;
}

void serve_peer(Service& service, xpc::PeerConnection peer, const std::string& requirement) {
  if (!xpc::send_identity(peer.socket())) {
    return;
  }
  const std::int32_t status = tun_service::xpc::set_peer_requirement(peer, requirement.c_str());
  if (status != 0) {
    daemon_log(kPriorityError, fmt::format("拒绝未通过签名约束的 XPC 客户端：OSStatus {}", status));
    log_refusal(peer);
    return;
  }
  if (!peer.resume()) {
    log_refusal(peer);
    return;
  }
  const xpc::FrameLimits limits{kRequestFrameLimit, &large_requests()};
  while (true) {
    // Held until its reply is sent: a large request keeps its slot while it is handled.
    auto received = peer.read_message(kPeerDeadlines, limits);
    if (!received) {
      log_refusal(peer);
      return;
    }
    const auto* request = std::get_if<xpc::Dictionary>(&received->message);
    if (request == nullptr) {
      continue;
    }
    // The reply owns its descriptors; they close once it is sent.
    const xpc::Message reply(handle_request(service, *request, peer.euid()));
    if (!xpc::write_message(peer.socket(), reply)) {
      return;
    }
  }
}

base::Result<xpc::Fd, std::string> listen_service(const fs::path& platform_root) {
  const fs::path socket = xpc::service_socket_path(platform_root, protocol::kServiceName);
  // The socket folder is a real folder of root's that only root can change, reached from "/"
  // through folders of root's alone (root's store where the platform root is a user's); the
  // socket is bound and moved into place through its descriptor.
  auto folder = platform::root_store::open_folder(platform_root, xpc::kServicesFolder,
                                                  kSocketFolderMode, true);
  if (!folder) {
    return base::fail(
        fmt::format("无法创建 {}：{}", socket.parent_path().string(), folder.error().text()));
  }
  return xpc::listen_at(folder->get(), socket.filename().string(), socket);
}

void run() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  base::init_crypto_runtime();
  if (::geteuid() != 0) {
    fail_start("TUN Helper 必须由 launchd 以 root 运行");
  }
  auto application = codesign::sibling_executable(codesign::kMainExecutable);
  if (!application) {
    fail_start(application.error());
  }
  auto requirement = codesign::designated_requirement(*application);
  if (!requirement) {
    fail_start("读取主应用签名失败：" + requirement.error());
  }
  if (requirement->find('\0') != std::string::npos) {
    std::abort();  // code requirement has no NUL
  }
  start_watchdog();
  // Each Service is used by every peer thread; it lives as long as the process.
  static Service* const service = new Service{daemon::runtime(), helper_place()};
  auto listener = listen_service(service->place.platform_root);
  if (!listener) {
    daemon_log(kPriorityError, listener.error());
    fail_start("创建 TUN Helper Mach Service 失败");
  }
  daemon_log(kPriorityNotice,
             fmt::format("TUN Helper 已启动，协议版本 {}", protocol::kProtocolVersion));
  const std::string pinned = *requirement;
  static ConnectionSlots* const slots =
      new ConnectionSlots(kMaxConnections, kMaxConnectionsPerUser);
  auto last_full_log = std::chrono::steady_clock::time_point();
  while (true) {
    xpc::Fd accepted(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) {
      // Out of descriptors, for one: wait a little instead of spinning.
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    xpc::PeerConnection peer(std::move(accepted));
    auto slot = slots->take(
        peer.euid(), platform::service_management::helper_owner(service->place.platform_root));
    if (!slot) {
      // Closed at once; said once a second at most, however many come.
      if (const auto now = std::chrono::steady_clock::now(); now - last_full_log >= kFullLogEvery) {
        last_full_log = now;
        daemon_log(kPriorityError,
                   fmt::format("XPC 连接已达上限，拒绝用户 {} 的新连接", peer.euid()));
      }
      continue;
    }
    try {
      std::thread([peer = std::move(peer), slot = std::move(*slot), &pinned]() mutable {
        serve_peer(*service, std::move(peer), pinned);
      }).detach();
    } catch (const std::system_error&) {
      daemon_log(kPriorityError, "无法为 XPC 客户端启动线程");
    }
  }
}

}  // namespace quorvine::tun_service::daemon
