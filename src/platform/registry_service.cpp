#include "platform/registry_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "platform/code_signature.hpp"
#include "platform/process_integrity.hpp"
#include "platform/property_list.hpp"
#include "platform/xpc.hpp"

namespace quorvine::platform::service_management {
namespace {

using Json = nlohmann::json;
using Fd = base::process::Fd;
using namespace std::chrono_literals;

constexpr std::size_t kRequestLimit = 1024;
constexpr std::size_t kReplyLimit = 4096;
constexpr std::uintmax_t kInfoPlistLimit = 1U << 20U;
constexpr auto kAcceptPoll = 100ms;
constexpr auto kRemovalPoll = 200ms;
constexpr auto kServiceDrainWait = 10s;
constexpr std::string_view kDaemonsFolder = "Contents/Library/LaunchDaemons";
constexpr std::string_view kAgentsFolder = "Contents/Library/LaunchAgents";
constexpr std::string_view kPlistSuffix = ".plist";
// What the service sends once the caller passed its check; no request is read before it.
constexpr std::string_view kReadyLine = R"({"ready":true})";

// ServiceManagement's error domain and the codes this service answers with.
constexpr std::string_view kErrorDomain = "SMAppServiceErrorDomain";
constexpr std::int64_t kInvalidSignature = 3;
constexpr std::int64_t kPlistNotFound = 8;
constexpr std::int64_t kInvalidPlist = 10;

Refusal unreachable() {
  return Refusal{std::nullopt, true};
}

Refusal service_error(std::int64_t code, std::string description) {
  return Refusal{ServiceError{std::string(kErrorDomain), code, std::move(description)}, false};
}

std::string_view operation_text(ServiceOperation operation) {
  switch (operation) {
    case ServiceOperation::Register:
      return "register";
    case ServiceOperation::Unregister:
      return "unregister";
  }
  return "";
}

std::optional<ServiceOperation> operation_of(std::string_view text) {
  for (ServiceOperation operation : {ServiceOperation::Register, ServiceOperation::Unregister}) {
    if (operation_text(operation) == text) {
      return operation;
    }
  }
  return std::nullopt;
}

Json refusal_json(const std::optional<Refusal>& refusal) {
  if (!refusal) {
    return {{"ok", true}};
  }
  Json error = nullptr;
  if (refusal->error) {
    error = {{"domain", refusal->error->domain ? Json(*refusal->error->domain) : Json(nullptr)},
             {"code", refusal->error->code},
             {"description",
              refusal->error->description ? Json(*refusal->error->description) : Json(nullptr)}};
  }
  return {{"ok", false}, {"unreachable", refusal->unreachable}, {"error", error}};
}

// The answer of a reply line; a malformed one counts as no answer.
std::optional<Refusal> refusal_of_reply(const std::string& line) {
  const Json reply = Json::parse(line, nullptr, false);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) {
    return unreachable();
  }
  if (reply["ok"].get<bool>()) {
    return std::nullopt;
  }
  Refusal refusal;
  refusal.unreachable = reply.value("unreachable", false);
  if (const auto found = reply.find("error"); found != reply.end() && found->is_object()) {
    ServiceError error;
    if ((*found)["domain"].is_string()) {
      error.domain = (*found)["domain"].get<std::string>();
    }
    if ((*found)["code"].is_number_integer()) {
      error.code = (*found)["code"].get<std::int64_t>();
    }
    if ((*found)["description"].is_string()) {
      error.description = (*found)["description"].get<std::string>();
    }
    refusal.error = std::move(error);
  }
  return refusal;
}

void set_send_timeout(int socket, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timeval timeout{static_cast<time_t>(seconds.count()),
                  static_cast<suseconds_t>((limit - seconds).count() * 1000)};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

bool write_line(int socket, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t sent = ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One line of at most `limit` bytes, read as it arrives until `deadline` (none: no deadline, the
// peer closing is the end). None when the peer closed first, the line is too long or time ran out.
std::optional<std::string> read_line(
    int socket, std::size_t limit, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string line;
  char chunk[512];
  while (true) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      wait = static_cast<int>(left.count());
    }
    pollfd ready{socket, POLLIN, 0};
    const int polled = ::poll(&ready, 1, wait);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      return std::nullopt;
    }
    const ssize_t got = ::recv(socket, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    line.append(chunk, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
    if (line.size() > limit) {
      return std::nullopt;
    }
  }
}

std::optional<uid_t> owner_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return status.st_uid;
}

std::optional<ucred> credentials_of(int socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials) || credentials.pid <= 0) {
    return std::nullopt;
  }
  return credentials;
}

// ---- the service ----

struct Caller {
  std::uint32_t uid = 0;
  fs::path bundle;
  std::string version;
};

// The application bundle around `executable` (".../X.app/Contents/MacOS/name").
std::optional<fs::path> bundle_of(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app") {
    return std::nullopt;
  }
  return bundle;
}

std::string bundle_version(const fs::path& bundle) {
  auto bytes =
      base::read_whole_file(bundle / "Contents/Info.plist", base::Links::Refuse, kInfoPlistLimit);
  if (!bytes) {
    return {};
  }
  auto parsed = property_list::parse(*bytes);
  if (!parsed) {
    return {};
  }
  const auto found = parsed->entries.find("CFBundleShortVersionString");
  return found != parsed->entries.end() && found->second ? *found->second : std::string();
}

// Who asks: the peer's user, and the bundle of the executable it runs, which must carry a valid
// Developer ID signature. The executable is read before and after its check, with the process
// pinned, so that it cannot change in between unnoticed.
base::Result<Caller, Refusal> identify(int socket) {
  const auto credentials = credentials_of(socket);
  if (!credentials) {
    return base::fail(service_error(kInvalidSignature, "The caller cannot be identified"));
  }
  Fd pinned(static_cast<int>(::syscall(SYS_pidfd_open, credentials->pid, 0)));
  if (!pinned.valid()) {
    return base::fail(service_error(kInvalidSignature, "The caller cannot be identified"));
  }
  const fs::path link = fs::path("/proc") / std::to_string(credentials->pid) / "exe";
  std::error_code error;
  const fs::path before = fs::read_symlink(link, error);
  code_signature::Requirement developer_id;
  developer_id.anchored = true;
  developer_id.developer_id = true;
  const std::string refused =
      error ? error.message() : code_signature::check_peer(socket, credentials->uid, developer_id);
  const fs::path after = fs::read_symlink(link, error);
  pollfd ended{pinned.get(), POLLIN, 0};
  if (!refused.empty() || error || before != after || ::poll(&ended, 1, 0) != 0) {
    return base::fail(service_error(kInvalidSignature, "The caller is not correctly signed"));
  }
  // Signed code that another process could take over or inject into speaks for nobody.
  struct stat executable {};
  if (::stat(link.c_str(), &executable) != 0 ||
      // Before its first registration the application does not carry the identity yet, and its
      // regular expressions' compiled code lies in anonymous memory; a registration hands out
      // nothing but the mark of a file checked on its own.
      !process_integrity::check_untouched(credentials->pid, credentials->uid, executable.st_dev,
                                          executable.st_ino,
                                          process_integrity::AnonymousCode::Accepted)
           .empty()) {
    return base::fail(service_error(kInvalidSignature, "The caller is not correctly signed"));
  }
  const auto bundle = bundle_of(before);
  if (!bundle) {
    return base::fail(service_error(kPlistNotFound, "The caller is not an application bundle"));
  }
  return Caller{credentials->uid, *bundle, bundle_version(*bundle)};
}

bool plain_plist_name(std::string_view name) {
  return name.size() > kPlistSuffix.size() && name.size() <= NAME_MAX &&
         name.ends_with(kPlistSuffix) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && !name.starts_with('.');
}

// The job's property list, a plain file in the caller's own bundle.
bool bundle_carries(const Caller& caller, const ServiceRequest& request) {
  const fs::path plist = caller.bundle /
                         (request.kind == Kind::Daemon ? kDaemonsFolder : kAgentsFolder) /
                         request.plist_name;
  struct stat status {};
  return ::lstat(plist.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<ServiceRequest> request_of(const std::string& line) {
  const Json request = Json::parse(line, nullptr, false);
  if (!request.is_object() || !request["operation"].is_string() || !request["plist"].is_string() ||
      !request["kind"].is_string()) {
    return std::nullopt;
  }
  const auto operation = operation_of(request["operation"].get<std::string>());
  const std::string kind = request["kind"].get<std::string>();
  if (!operation || (kind != "daemon" && kind != "agent")) {
    return std::nullopt;
  }
  return ServiceRequest{*operation, request["plist"].get<std::string>(),
                        kind == "agent" ? Kind::Agent : Kind::Daemon};
}

// A removal is answered once the system confirms it; until then the connection waits, and a
// caller that gives up ends the wait.
std::optional<Refusal> remove_for(const fs::path& root, const Caller& caller,
                                  const std::string& plist, int socket,
                                  const std::atomic<bool>& stop, bool& answered) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<Refusal>> outcome;
  };
  auto slot = std::make_shared<Slot>();
  unregister_for(root, caller.uid, plist, [slot](std::optional<Refusal> refusal) {
    const std::lock_guard lock(slot->mutex);
    slot->outcome = std::move(refusal);
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  while (!slot->done.wait_for(lock, kRemovalPoll, [&] { return slot->outcome.has_value(); })) {
    pollfd gone{socket, POLLRDHUP, 0};
    if (stop || (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
      answered = false;
      return std::nullopt;
    }
  }
  answered = true;
  return *slot->outcome;
}

// The application that registers a daemon of its bundle gets the identity the daemon checks on
// every message: its executable, checked under a lease against its own signature, becomes root's,
// of the identity's group and set-group-id. Processes started from it from then on are out of
// reach of the user's other programs.
std::optional<Refusal> mark_application(int socket) {
  const auto credentials = credentials_of(socket);
  std::error_code error;
  const fs::path executable =
      credentials
          ? fs::read_symlink(fs::path("/proc") / std::to_string(credentials->pid) / "exe", error)
          : fs::path();
  if (!credentials || error) {
    return service_error(kInvalidSignature, "The caller cannot be identified");
  }
  auto info = code_signature::copy_signing_information(
      code_signature::StaticCode{executable, false}, code_signature::kDefaultFlags);
  if (!info) {
    return service_error(kInvalidSignature, "The caller is not correctly signed");
  }
  code_signature::Requirement own;
  own.identifier = info->identity.identifier;
  own.team = info->identity.team;
  own.anchored = true;
  own.developer_id = true;
  if (auto marked = process_integrity::mark_executable(executable, own); !marked) {
    return service_error(kInvalidSignature,
                         "The application cannot be given its identity: " + marked.error());
  }
  return std::nullopt;
}

void refuse(int socket, const Refusal& refusal) {
  (void)write_line(socket, refusal_json(refusal).dump() + "\n");
}

void answer(const fs::path& root, Fd connection, const std::atomic<bool>& stop) {
  const int socket = connection.get();
  set_send_timeout(socket, kServiceRequestWait);
  // The caller is checked before it may ask: a request already queued may have been written by
  // code the process ran before it became the checked program.
  auto caller = identify(socket);
  if (!caller) {
    refuse(socket, caller.error());
    return;
  }
  char early = 0;
  if (::recv(socket, &early, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    refuse(socket,
           service_error(kInvalidSignature, "The request came before the caller was checked"));
    return;
  }
  if (!write_line(socket, std::string(kReadyLine) + "\n")) {
    return;
  }
  const auto line =
      read_line(socket, kRequestLimit, std::chrono::steady_clock::now() + kServiceRequestWait);
  if (!line) {
    return;
  }
  const auto request = request_of(*line);
  if (!request || !plain_plist_name(request->plist_name)) {
    refuse(socket, service_error(kInvalidPlist, "Invalid job property list name"));
    return;
  }
  // Still the process that was checked, running what it ran then.
  auto again = identify(socket);
  if (!again || again->uid != caller->uid || again->bundle != caller->bundle) {
    refuse(socket, again ? service_error(kInvalidSignature, "The caller changed while it asked")
                         : again.error());
    return;
  }
  std::optional<Refusal> outcome;
  if (request->operation == ServiceOperation::Register) {
    if (!bundle_carries(*caller, *request)) {
      outcome = service_error(kPlistNotFound, "The job's property list is not in the bundle");
    } else if (request->kind == Kind::Daemon) {
      outcome = mark_application(socket);
    }
    if (!outcome) {
      outcome = register_for(root, caller->uid, request->plist_name, request->kind, caller->bundle,
                             caller->version);
    }
  } else {
    bool answered = false;
    outcome = remove_for(root, *caller, request->plist_name, socket, stop, answered);
    if (!answered) {
      return;
    }
  }
  (void)write_line(socket, refusal_json(outcome).dump() + "\n");
}

struct Connections {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t total = 0;
  std::map<uid_t, std::size_t> per_user;
};

}  // namespace

fs::path service_socket_path(const fs::path& root) {
  return xpc::service_socket_path(root, kServiceName);
}

bool service_present(const fs::path& root) {
  struct stat status {};
  return ::lstat(service_socket_path(root).c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::optional<Refusal> ask_service(const fs::path& root, const ServiceRequest& request) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = service_socket_path(root).native();
  if (!socket.valid() || path.size() >= sizeof(address.sun_path)) {
    return unreachable();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A full backlog makes the connect wait, within the send time-out.
  set_send_timeout(socket.get(), kServiceSendWait);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return unreachable();
  }
  // Only the registry's owner answers for it.
  const auto peer = credentials_of(socket.get());
  const auto owner = owner_of(state_path(root).parent_path());
  if (!peer || !owner || peer->uid != *owner) {
    return unreachable();
  }
  // The service checks who asks first, and says when it may.
  const auto greeting =
      read_line(socket.get(), kReplyLimit, std::chrono::steady_clock::now() + kServiceReplyWait);
  if (!greeting) {
    return unreachable();
  }
  if (*greeting != kReadyLine) {
    return refusal_of_reply(*greeting);
  }
  const Json line = {{"operation", operation_text(request.operation)},
                     {"plist", request.plist_name},
                     {"kind", request.kind == Kind::Agent ? "agent" : "daemon"}};
  if (!write_line(socket.get(), line.dump() + "\n")) {
    return unreachable();
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.operation != ServiceOperation::Unregister) {
    deadline = std::chrono::steady_clock::now() + kServiceReplyWait;
  }
  const auto reply = read_line(socket.get(), kReplyLimit, deadline);
  if (!reply) {
    return unreachable();
  }
  return refusal_of_reply(*reply);
}

base::Status<std::string> own_folder(const fs::path& folder, mode_t mode) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (error) {
    return base::fail(
        fmt::format("cannot create {}: {}", folder.parent_path().string(), error.message()));
  }
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return base::fail(fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno)));
  }
  Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) {
    return base::fail(fmt::format("{} is not a folder: {}", folder.string(), std::strerror(errno)));
  }
  if (::fchown(opened.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(opened.get(), mode) != 0) {
    return base::fail(fmt::format("cannot take {}: {}", folder.string(), std::strerror(errno)));
  }
  return {};
}

base::Status<std::string> own_registry(const fs::path& root) {
  const fs::path folder = state_path(root).parent_path();
  if (auto owned = own_folder(folder, 0755); !owned) {
    return owned;
  }
  Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) {
    return base::fail(fmt::format("{} is not a folder: {}", folder.string(), std::strerror(errno)));
  }
  const std::pair<std::string, mode_t> files[] = {
      {state_path(root).filename().string(), 0644},
      {state_path(root).filename().string() + ".lock", 0600}};
  for (const auto& [name, mode] : files) {
    Fd file(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() && errno == ENOENT) {
      continue;
    }
    struct stat status {};
    // Anything but a plain file of its own is not the registry: it goes, and is made afresh.
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_nlink != 1) {
      if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return base::fail(
            fmt::format("cannot remove {}: {}", (folder / name).string(), std::strerror(errno)));
      }
      continue;
    }
    if (::fchown(file.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(file.get(), mode) != 0) {
      return base::fail(
          fmt::format("cannot take {}: {}", (folder / name).string(), std::strerror(errno)));
    }
  }
  return {};
}

base::Result<Fd, std::string> listen_service(const fs::path& root) {
  return xpc::listen(service_socket_path(root));
}

void serve(const fs::path& root, Fd listener, const std::atomic<bool>& stop) {
  struct stat served {};
  const fs::path path = service_socket_path(root);
  (void)::lstat(path.c_str(), &served);
  auto connections = std::make_shared<Connections>();
  while (!stop) {
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kAcceptPoll.count())) <= 0) {
      continue;
    }
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      continue;
    }
    const auto credentials = credentials_of(connection.get());
    if (!credentials) {
      continue;
    }
    {
      const std::lock_guard lock(connections->mutex);
      if (connections->total >= kServiceConnectionLimit ||
          connections->per_user[credentials->uid] >= kServiceConnectionsPerUser) {
        continue;
      }
      ++connections->total;
      ++connections->per_user[credentials->uid];
    }
    auto release = [connections, uid = credentials->uid] {
      const std::lock_guard lock(connections->mutex);
      --connections->total;
      if (--connections->per_user[uid] == 0) {
        connections->per_user.erase(uid);
      }
      connections->idle.notify_all();
    };
    // Detached: a removal may wait long for its confirmation; what it uses it owns or shares.
    try {
      std::thread([root, release, connection = std::move(connection), &stop]() mutable {
        answer(root, std::move(connection), stop);
        release();
      }).detach();
    } catch (const std::system_error&) {
      release();  // no thread to be had: the connection closes unanswered
    }
  }
  // Each connection sees `stop` within its request wait or its next removal poll.
  {
    std::unique_lock lock(connections->mutex);
    connections->idle.wait_for(lock, kServiceDrainWait, [&] { return connections->total == 0; });
  }
  // Another launchd may have taken the name meanwhile: only our own socket goes.
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_ino == served.st_ino &&
      now.st_dev == served.st_dev) {
    ::unlink(path.c_str());
  }
}

}  // namespace quorvine::platform::service_management
