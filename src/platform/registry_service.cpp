#include "platform/registry_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/property_list.hpp"
#include "platform/root_store.hpp"
#include "platform/xpc.hpp"

namespace quorvine::platform::service_management {
namespace {

using Fd = base::process::Fd;
namespace signing = code_signature;
using namespace std::chrono_literals;

constexpr auto kAcceptPoll = 100ms;
// The registry's and the sockets' folders: every user looks into them.
constexpr mode_t kSharedFolderMode = 0755;
constexpr auto kRemovalPoll = 200ms;
constexpr auto kServiceDrainWait = 10s;
constexpr auto kRegistrationReread = 1s;
constexpr std::string_view kDaemonsFolder = "Contents/Library/LaunchDaemons/";
constexpr std::string_view kAgentsFolder = "Contents/Library/LaunchAgents/";
constexpr std::string_view kApplicationPath = "Contents/MacOS/quorvine";
constexpr std::string_view kNotOwnBundle = "The application bundle is not the caller's own";
// A job's property list holds a few keys.
constexpr std::size_t kPlistLimit = 64U * 1024U;

// The request and reply keys.
constexpr std::string_view kKeyOperation = "operation";
constexpr std::string_view kKeyPlist = "plist";
constexpr std::string_view kKeyKind = "kind";
constexpr std::string_view kKeyOk = "ok";
constexpr std::string_view kKeyUnreachable = "unreachable";
constexpr std::string_view kKeyError = "error";
constexpr std::string_view kKeyDomain = "domain";
constexpr std::string_view kKeyCode = "code";
constexpr std::string_view kKeyDescription = "description";

// ServiceManagement's error domain and the codes this service answers with.
constexpr std::string_view kErrorDomain = "SMAppServiceErrorDomain";
constexpr std::int64_t kInvalidSignature = 3;
constexpr std::int64_t kPlistNotFound = 8;
constexpr std::int64_t kInvalidPlist = 10;
// The domain and code of a change the registry could not write.
constexpr std::string_view kWriteErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kWriteErrorCode = 256;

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

xpc::Dictionary reply_of(const std::optional<Refusal>& refusal) {
  xpc::Dictionary reply;
  reply.set_bool(std::string(kKeyOk), !refusal);
  if (!refusal) {
    return reply;
  }
  reply.set_bool(std::string(kKeyUnreachable), refusal->unreachable);
  reply.set_bool(std::string(kKeyError), refusal->error.has_value());
  if (refusal->error) {
    if (refusal->error->domain && refusal->error->domain->find('\0') == std::string::npos) {
      reply.set_string(std::string(kKeyDomain), *refusal->error->domain);
    }
    reply.set_int64(std::string(kKeyCode), refusal->error->code);
    if (refusal->error->description &&
        refusal->error->description->find('\0') == std::string::npos) {
      reply.set_string(std::string(kKeyDescription), *refusal->error->description);
    }
  }
  return reply;
}

// The answer of a reply; a malformed one counts as no answer.
std::optional<Refusal> refusal_of_reply(const xpc::Dictionary& reply) {
  const auto ok = reply.get_bool(kKeyOk);
  if (!ok) {
    return unreachable();
  }
  if (*ok) {
    return std::nullopt;
  }
  Refusal refusal;
  refusal.unreachable = reply.get_bool(kKeyUnreachable).value_or(false);
  if (reply.get_bool(kKeyError).value_or(false)) {
    ServiceError error;
    if (const auto domain = reply.get_string(kKeyDomain)) {
      error.domain = std::string(*domain);
    }
    error.code = reply.get_int64(kKeyCode).value_or(0);
    if (const auto description = reply.get_string(kKeyDescription)) {
      error.description = std::string(*description);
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

// A connection to the service whose process is the registry's owner; invalid otherwise.
Fd connect_service(const fs::path& root) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = service_socket_path(root).native();
  if (!socket.valid() || path.size() >= sizeof(address.sun_path)) {
    return Fd();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A full backlog makes the connect wait, within the send time-out.
  set_send_timeout(socket.get(), kServiceSendWait);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Fd();
  }
  // Only the registry's owner answers for it.
  const auto peer = credentials_of(socket.get());
  const auto owner = owner_of(state_path(root).parent_path());
  if (!peer || !owner || peer->uid != *owner) {
    return Fd();
  }
  return socket;
}

// ---- the service ----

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

std::string requirement_text(const signing::Requirement& requirement) {
  signing::SigningInformation info;
  info.identity = signing::Identity{requirement.identifier.value_or(""),
                                    requirement.team.value_or(""), true, false};
  return signing::designated_requirement_text(info);
}

// A relative path of plain components, none of them "." or "..".
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') {
    return false;
  }
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view component = path.substr(0, end);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
  }
  return true;
}

// The bundle's own file, read whole below its descriptor; none when missing, not plain or large.
std::optional<std::string> read_bundle_file(int bundle, const std::string& relative) {
  Fd file = signing::open_regular_below(bundle, relative);
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kPlistLimit) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t read = ::read(file.get(), text.data() + got, text.size() - got);
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read <= 0) {
      return std::nullopt;
    }
    got += static_cast<std::size_t>(read);
  }
  return text;
}

std::optional<ServiceRequest> request_of(const xpc::Dictionary& request) {
  const auto operation_text_value = request.get_string(kKeyOperation);
  const auto plist = request.get_string(kKeyPlist);
  const auto kind = request.get_string(kKeyKind);
  if (!operation_text_value || !plist || !kind) {
    return std::nullopt;
  }
  const auto operation = operation_of(*operation_text_value);
  if (!operation || (*kind != "daemon" && *kind != "agent")) {
    return std::nullopt;
  }
  return ServiceRequest{*operation, std::string(*plist),
                        *kind == "agent" ? Kind::Agent : Kind::Daemon};
}

// The application's own jobs: the helper's daemon and the login item, each of its kind.
bool application_job(const ServiceRequest& request) {
  return (request.plist_name == kHelperPlist && request.kind == Kind::Daemon) ||
         (request.plist_name == kLoginPlist && request.kind == Kind::Agent);
}

// A removal is answered once the system confirms it; until then the connection waits, and a
// caller that gives up ends the wait.
std::optional<Refusal> remove_for(const fs::path& root, std::uint32_t caller,
                                  const std::string& plist, int socket,
                                  const std::atomic<bool>& stop, bool& answered) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<Refusal>> outcome;
  };
  auto slot = std::make_shared<Slot>();
  unregister_for(root, caller, plist, [slot](std::optional<Refusal> refusal) {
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

// The application that registers the helper's daemon gets the identity the helper checks on every
// message: its executable, checked under a lease against the application's signature through the
// bundle's descriptor (never its name, which may lead elsewhere by now), becomes root's, of the
// identity's group and set-group-id. Processes started from it from then on are out of reach of
// the user's other programs. Only the caller's own file (or one root's already) is marked.
std::optional<Refusal> mark_application(const VerifiedBundle& verified, std::uint32_t caller) {
  if (auto marked = process_integrity::mark_executable_at(
          verified.folder.get(), std::string(kApplicationPath), application_requirement(), caller);
      !marked) {
    return service_error(kInvalidSignature,
                         "The application cannot be given its identity: " + marked.error());
  }
  return std::nullopt;
}

// A bundle is registered only for its owner (or for anyone when root's, as an administrator
// installs it): another user's application is theirs to register.
std::optional<Refusal> refuse_foreign(const VerifiedBundle& verified, std::uint32_t caller) {
  if (!owned_by(verified, caller)) {
    return service_error(kInvalidSignature, std::string(kNotOwnBundle));
  }
  return std::nullopt;
}

void answer_with(int socket, const std::optional<Refusal>& outcome) {
  // What launchd could not write is told in its log as well as to the caller.
  if (outcome && outcome->error && outcome->error->domain == kWriteErrorDomain &&
      outcome->error->description) {
    log_line(*outcome->error->description);
  }
  (void)xpc::write_message(socket, xpc::Message(reply_of(outcome)));
}

void answer(const fs::path& root, Fd connection, const std::atomic<bool>& stop) {
  const int socket = connection.get();
  set_send_timeout(socket, kServiceRequestWait);
  // Before its first registration the application does not carry the identity yet, and its
  // regular expressions' compiled code lies in anonymous memory; a registration hands out nothing
  // but the mark of a file checked on its own.
  xpc::PeerConnection peer(std::move(connection),
                           xpc::PeerIntegrity{false, process_integrity::AnonymousCode::Accepted});
  if (!xpc::send_identity(socket)) {
    return;
  }
  // A caller that only looked whether launchd answers is gone already: nothing to check.
  if (pollfd gone{socket, POLLRDHUP, 0}; ::poll(&gone, 1, 0) > 0) {
    return;
  }
  // The caller is checked before it may ask: the signed application's own code, pinned, open to
  // no other process. A request already queued may have been written by code the process ran
  // before it became the checked program.
  if (peer.set_peer_requirement(requirement_text(application_requirement())) !=
      signing::kStatusOk) {
    answer_with(socket, service_error(kInvalidSignature, "The caller is not correctly signed"));
    return;
  }
  if (auto resumed = peer.resume(); !resumed) {
    if (!peer.refusal().empty()) {
      answer_with(socket, service_error(kInvalidSignature,
                                        "The request came before the caller was checked"));
    }
    return;
  }
  // Every byte of the request from the checked process, which still passes when it is read.
  auto received = peer.read_message({kServiceRequestWait, kServiceRequestWait},
                                    xpc::FrameLimits{kServiceRequestLimit, nullptr});
  if (!received) {
    if (!peer.refusal().empty()) {
      answer_with(socket, service_error(kInvalidSignature, "The caller changed while it asked"));
    }
    return;
  }
  const auto* dictionary = std::get_if<xpc::Dictionary>(&received->message);
  const auto request = dictionary != nullptr ? request_of(*dictionary) : std::nullopt;
  if (!request) {
    answer_with(socket, service_error(kInvalidPlist, "Invalid job request"));
    return;
  }
  if (!application_job(*request)) {
    answer_with(socket, service_error(kInvalidPlist,
                                      "Only the application's own helper daemon and login item "
                                      "are registered"));
    return;
  }
  const signing::CheckedPeer& caller = *peer.checked();
  std::optional<Refusal> outcome;
  if (request->operation == ServiceOperation::Register) {
    const auto bundle = bundle_of(caller.executable.path);
    if (!bundle) {
      answer_with(socket, service_error(kPlistNotFound, "The caller is not an application bundle"));
      return;
    }
    // Another user's bundle is refused before a byte of it is hashed (and again, through the
    // descriptor checked, when the registration is accepted).
    struct stat owner {};
    if (::lstat(bundle->c_str(), &owner) != 0 ||
        (owner.st_uid != caller.uid && owner.st_uid != 0)) {
      answer_with(socket, service_error(kInvalidSignature, std::string(kNotOwnBundle)));
      return;
    }
    auto verified = verify_bundle(*bundle, request->plist_name, request->kind, &caller.executable);
    outcome = verified ? accept_verified_registration(root, caller.uid, request->plist_name,
                                                      request->kind, *verified)
                       : std::optional<Refusal>(verified.error());
  } else {
    bool answered = false;
    outcome = remove_for(root, caller.uid, request->plist_name, socket, stop, answered);
    if (!answered) {
      return;
    }
  }
  answer_with(socket, outcome);
}

}  // namespace

std::string log_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02X}", byte);
    }
  }
  return out;
}

void log_line(std::string_view text) {
  const std::string line = "launchd: " + log_escaped(text) + "\n";
  std::fputs(line.c_str(), stderr);
}

fs::path service_socket_path(const fs::path& root) {
  return xpc::service_socket_path(root, kServiceName);
}

std::optional<std::uint32_t> helper_owner(const fs::path& root) {
  static std::mutex mutex;
  static std::optional<std::uint32_t> owner;
  static std::chrono::steady_clock::time_point read_at;
  const std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (read_at != std::chrono::steady_clock::time_point() && now - read_at < kRegistrationReread) {
    return owner;
  }
  read_at = now;
  owner.reset();
  if (auto state = read(root)) {
    if (const auto found = state->services.find(std::string(kHelperPlist));
        found != state->services.end()) {
      owner = found->second.owner;
    }
  }
  return owner;
}

bool service_present(const fs::path& root) {
  struct stat status {};
  return ::lstat(service_socket_path(root).c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

bool reachable(const fs::path& root) {
  if (service_present(root)) {
    return connect_service(root).valid();
  }
  // Without the service, only a registry this process may write can be changed.
  const fs::path folder = state_path(root).parent_path();
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    return errno == ENOENT;
  }
  return status.st_uid == ::geteuid() && ::access(folder.c_str(), W_OK) == 0;
}

std::optional<Refusal> ask_service(const fs::path& root, const ServiceRequest& request) {
  Fd socket = connect_service(root);
  if (!socket.valid()) {
    return unreachable();
  }
  const xpc::Deadlines waits{kServiceReplyWait, kServiceReplyWait};
  // The service identifies itself, checks who asks, and says when it may.
  if (!xpc::read_message(socket.get(), waits)) {
    return unreachable();
  }
  auto greeting = xpc::read_message(socket.get(), waits);
  if (!greeting) {
    return unreachable();
  }
  if (const auto* refused = std::get_if<xpc::Dictionary>(&*greeting)) {
    return refusal_of_reply(*refused);
  }
  const auto* value = std::get_if<xpc::Scalar>(&*greeting);
  const auto* text = value != nullptr ? std::get_if<std::string>(value) : nullptr;
  if (text == nullptr || *text != "ready") {
    return unreachable();
  }
  xpc::Dictionary line;
  line.set_string(std::string(kKeyOperation), std::string(operation_text(request.operation)));
  line.set_string(std::string(kKeyPlist), request.plist_name);
  line.set_string(std::string(kKeyKind), request.kind == Kind::Agent ? "agent" : "daemon");
  if (!xpc::write_message(socket.get(), xpc::Message(std::move(line)))) {
    return unreachable();
  }
  // A removal waits for the system's confirmation, however late.
  auto reply = request.operation == ServiceOperation::Unregister
                   ? xpc::read_message(socket.get())
                   : xpc::read_message(socket.get(), waits);
  const auto* dictionary = reply ? std::get_if<xpc::Dictionary>(&*reply) : nullptr;
  if (dictionary == nullptr) {
    return unreachable();
  }
  return refusal_of_reply(*dictionary);
}

signing::Requirement application_requirement() {
  signing::Requirement requirement;
  requirement.identifier = std::string(kApplicationIdentifier);
  requirement.team = signing::trusted_team();
  requirement.anchored = true;
  requirement.developer_id = true;
  return requirement;
}

signing::Requirement helper_requirement() {
  signing::Requirement requirement = application_requirement();
  requirement.identifier = std::string(kHelperIdentifier);
  return requirement;
}

base::Result<VerifiedBundle, Refusal> verify_bundle(const fs::path& bundle, std::string_view plist,
                                                    Kind kind,
                                                    const signing::ExecutableId* caller) {
  VerifiedBundle verified;
  verified.bundle = bundle;
  verified.folder = Fd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!verified.folder.valid()) {
    return base::fail(service_error(kPlistNotFound, "The application bundle cannot be opened"));
  }
  const int folder = verified.folder.get();
  constexpr std::uint32_t kWhole = signing::kCheckNestedCode | signing::kStrictValidate;
  auto info = signing::check_bundle_at(folder, kWhole, application_requirement());
  if (!info || !info->info_plist) {
    return base::fail(
        service_error(kInvalidSignature, "The application bundle is not correctly signed"));
  }
  const auto value = [&](const char* key) {
    const auto found = info->info_plist->find(key);
    return found == info->info_plist->end() ? std::string() : found->second;
  };
  if (value("CFBundleIdentifier") != kApplicationIdentifier ||
      value("CFBundleExecutable") != kApplicationExecutable) {
    return base::fail(service_error(kInvalidSignature, "The bundle is not the application's"));
  }
  verified.version = value("CFBundleShortVersionString");
  // The process that asks runs this bundle's application, the very file checked.
  if (caller != nullptr) {
    struct stat application {};
    if (::fstatat(folder, std::string(kApplicationPath).c_str(), &application,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        application.st_dev != caller->device || application.st_ino != caller->inode) {
      return base::fail(
          service_error(kInvalidSignature, "The caller does not run its bundle's application"));
    }
  }
  const std::string job =
      std::string(kind == Kind::Daemon ? kDaemonsFolder : kAgentsFolder) + std::string(plist);
  const auto bytes = read_bundle_file(folder, job);
  auto parsed = property_list::parse(bytes.value_or(std::string()));
  if (!bytes || !parsed || !parsed->dictionary) {
    return base::fail(
        service_error(kPlistNotFound, "The job's property list is not in the bundle"));
  }
  if (kind == Kind::Agent) {
    return verified;
  }
  // Root runs only the helper signed for this application, from inside this bundle.
  const auto program = parsed->entries.find("BundleProgram");
  if (program == parsed->entries.end() || !program->second || !plain_relative(*program->second) ||
      signing::check_executable_at(folder, *program->second, helper_requirement()) !=
          signing::kStatusOk) {
    return base::fail(service_error(
        kInvalidPlist, "The job's program is not the helper signed for this application"));
  }
  verified.program = *program->second;
  return verified;
}

bool owned_by(const VerifiedBundle& verified, std::optional<std::uint32_t> owner) {
  struct stat bundle {};
  return ::fstat(verified.folder.get(), &bundle) == 0 &&
         (bundle.st_uid == 0 || (owner && bundle.st_uid == *owner));
}

std::optional<Refusal> accept_verified_registration(const fs::path& root, std::uint32_t caller,
                                                    std::string_view plist, Kind kind,
                                                    const VerifiedBundle& verified) {
  if (auto refused = refuse_foreign(verified, caller); refused) {
    return refused;
  }
  // Nothing is marked for a registration another user holds (register_for refuses it again under
  // the registry's lock), nor while the registry cannot be read.
  auto state = read(root);
  if (!state) {
    return Refusal{ServiceError{std::string(kWriteErrorDomain), kWriteErrorCode, state.error()},
                   false};
  }
  if (const auto found = state->services.find(std::string(plist));
      found != state->services.end() && !may_change(found->second, caller)) {
    return Refusal{ServiceError{"NSPOSIXErrorDomain", EPERM, "Operation not permitted"}, false};
  }
  if (kind == Kind::Daemon) {
    if (auto refused = mark_application(verified, caller); refused) {
      return refused;
    }
  }
  return register_for(root, caller, plist, kind, verified.bundle, verified.version);
}

base::Status<std::string> own_registry(const fs::path& root) {
  const fs::path folder = state_path(root).parent_path();
  auto directory = root_store::open_folder(root, fs::path(kStatePath).parent_path().string(),
                                           kSharedFolderMode, true);
  if (!directory) {
    return base::fail(directory.error().text());
  }
  const std::pair<std::string, mode_t> files[] = {
      {state_path(root).filename().string(), 0644},
      {state_path(root).filename().string() + ".lock", 0600}};
  for (const auto& [name, mode] : files) {
    Fd file(
        ::openat(directory->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() && errno == ENOENT) {
      continue;
    }
    struct stat status {};
    // Anything but a plain file of its own is not the registry: it goes, and is made afresh.
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_nlink != 1) {
      if (::unlinkat(directory->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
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

base::Result<ServiceListener, std::string> listen_service(const fs::path& root) {
  const fs::path path = service_socket_path(root);
  auto folder = root_store::open_folder(root, xpc::kServicesFolder, kSharedFolderMode, true);
  if (!folder) {
    return base::fail(folder.error().text());
  }
  ServiceListener listener{Fd(), std::move(*folder), path.filename().string()};
  auto socket = xpc::listen_at(listener.folder.get(), listener.name, path);
  if (!socket) {
    return base::fail(std::move(socket).error());
  }
  listener.socket = std::move(*socket);
  return listener;
}

void serve(const fs::path& root, ServiceListener listener, const std::atomic<bool>& stop) {
  struct stat served {};
  (void)::fstatat(listener.folder.get(), listener.name.c_str(), &served, AT_SYMLINK_NOFOLLOW);
  auto slots =
      std::make_shared<xpc::ConnectionSlots>(kServiceConnectionLimit, kServiceConnectionsPerUser);
  // Counts the threads still answering, so that the end waits for them.
  struct Running {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
  };
  auto running = std::make_shared<Running>();
  while (!stop) {
    pollfd ready{listener.socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kAcceptPoll.count())) <= 0) {
      continue;
    }
    Fd connection(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      continue;
    }
    const auto credentials = credentials_of(connection.get());
    if (!credentials) {
      continue;
    }
    auto slot = slots->take(credentials->uid, helper_owner(root));
    if (!slot) {
      continue;
    }
    {
      const std::lock_guard lock(running->mutex);
      ++running->count;
    }
    auto done = [running] {
      const std::lock_guard lock(running->mutex);
      --running->count;
      running->idle.notify_all();
    };
    // Detached: a removal may wait long for its confirmation; what it uses it owns or shares.
    try {
      std::thread([root, done, slots, slot = std::move(*slot), connection = std::move(connection),
                   &stop]() mutable {
        answer(root, std::move(connection), stop);
        { auto gone = std::move(slot); }
        done();
      }).detach();
    } catch (const std::system_error&) {
      done();  // no thread to be had: the connection closes unanswered
    }
  }
  // Each connection sees `stop` within its request wait or its next removal poll.
  {
    std::unique_lock lock(running->mutex);
    running->idle.wait_for(lock, kServiceDrainWait, [&] { return running->count == 0; });
  }
  // Another launchd may have taken the name meanwhile: only our own socket goes.
  struct stat now {};
  if (::fstatat(listener.folder.get(), listener.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_ino == served.st_ino && now.st_dev == served.st_dev) {
    ::unlinkat(listener.folder.get(), listener.name.c_str(), 0);
  }
}

}  // namespace quorvine::platform::service_management
