#pragma once
// launchd's registry service on this build: how a process that may not write the service registry
// has it changed, as an application asks the system through SMAppService. The stand-in launchd
// serves it as root on a socket under the platform root, one request per connection, checked as
// the helper's transport checks its peers (the process pinned, its signature that of the signed
// application, every message stamped by the kernel with its sender). It registers only the jobs
// of the signed application's own bundle: the helper's daemon, whose program must be the helper
// signed for the application, and the login item, which launchd never runs. The caller's user,
// bundle and version come from the process it checked, never from the request. Both ends live
// here, with the ownership launchd takes of the folders it serves from.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "base/result.hpp"
#include "platform/code_signature.hpp"
#include "platform/service_management.hpp"

namespace quorvine::platform::service_management {

// The registry service's mach service name; its socket lies beside the other services' sockets.
inline constexpr std::string_view kServiceName = "com.apple.xpc.smd";

// The signed application whose jobs the service registers, and those jobs.
inline constexpr std::string_view kApplicationIdentifier = "com.nolbrek.pallidon";
inline constexpr std::string_view kApplicationExecutable = "quorvine";
inline constexpr std::string_view kHelperIdentifier = "com.nolbrek.pallidon.tun-helper";
inline constexpr std::string_view kHelperPlist = "com.nolbrek.pallidon.tun-helper.plist";
inline constexpr std::string_view kLoginPlist = "com.nolbrek.pallidon.login.plist";

// How long a client waits for the service to take a request, and for a registration's answer (a
// removal waits for the system's confirmation, however late).
inline constexpr std::chrono::seconds kServiceSendWait{5};
inline constexpr std::chrono::seconds kServiceReplyWait{30};
// How long the service waits for a request, and how many connections it serves at once.
inline constexpr std::chrono::seconds kServiceRequestWait{2};
inline constexpr std::size_t kServiceConnectionLimit = 64;
inline constexpr std::size_t kServiceConnectionsPerUser = 8;
// No request is larger.
inline constexpr std::size_t kServiceRequestLimit = 4096;

fs::path service_socket_path(const fs::path& root);
// The user who registered the helper's daemon, read again at most once a second: the services
// keep room for that user's connections.
std::optional<std::uint32_t> helper_owner(const fs::path& root);
// A registry service has its socket under `root` (whether it answers is another matter).
bool service_present(const fs::path& root);
// Whether a change of the registry can be asked for now: a registry service answers on its
// socket, or there is none and this process may write the registry itself.
bool reachable(const fs::path& root);

enum class ServiceOperation { Register, Unregister };

struct ServiceRequest {
  ServiceOperation operation = ServiceOperation::Register;
  std::string plist_name;
  Kind kind = Kind::Daemon;
};

// Sends one request, once the service said the caller passed its check, and waits for its answer.
// A service that does not answer in time, that closes the connection, or whose process is not the
// registry's owner leaves it unreachable.
std::optional<Refusal> ask_service(const fs::path& root, const ServiceRequest& request);

// ---- launchd's side ----

// Writes "launchd: <text>" and a line feed to standard error. The text may hold a path a user
// chose: every byte outside printable ASCII, and the backslash, is written as \xNN, so that the
// line can neither drive the terminal (C0 and C1 controls, CSI, NEL) nor be reordered on screen
// (bidi marks), and reads back unambiguously.
void log_line(std::string_view text);
// The escaped text of log_line, without the prefix and the line feed.
std::string log_escaped(std::string_view text);

// What the signed application's code must be: its identifier and the trusted team, with a
// Developer ID signature; and what the helper's program must be.
code_signature::Requirement application_requirement();
code_signature::Requirement helper_requirement();

// A bundle that is the signed application's own, checked whole through a descriptor that pins
// it; for the helper's daemon, also the program its property list names.
struct VerifiedBundle {
  base::process::Fd folder;  // the bundle, as it was checked
  fs::path bundle;
  std::string version;  // its signed CFBundleShortVersionString
  // The daemon's program (its BundleProgram), relative to the bundle; empty for the login item.
  std::string program;
};

// Checks `bundle` for the job `plist` of `kind` (the helper's daemon or the login item): every
// file as its signature (the application's) says, its Info.plist the application's, and for the
// daemon a BundleProgram inside it that is the helper signed for the application. With `caller`,
// the bundle's application executable must be that very file.
base::Result<VerifiedBundle, Refusal> verify_bundle(const fs::path& bundle, std::string_view plist,
                                                    Kind kind,
                                                    const code_signature::ExecutableId* caller);

// Whether the checked bundle, as its descriptor has it, is `owner`'s or root's: a bundle is
// registered, and its helper run, only for its owner (anyone's when it is root's). Without an
// owner only a bundle of root's qualifies.
bool owned_by(const VerifiedBundle& verified, std::optional<std::uint32_t> owner);

// Records the verified job for `caller` (a user id): the one place where launchd accepts a
// registration of the application's jobs for a user's bundle.
std::optional<Refusal> accept_verified_registration(const fs::path& root, std::uint32_t caller,
                                                    std::string_view plist, Kind kind,
                                                    const VerifiedBundle& verified);

// Makes the registry's folder, its state and its lock the calling process's own, so that from
// now on only it and the service it runs change them; a link or any other file in the place of
// the state or the lock is removed. Root reaches them from "/" through folders of root's alone
// only (see root_store): a folder on the way that is a link or that others can change is refused.
base::Status<std::string> own_registry(const fs::path& root);

// The service's socket, listening, and the folder that holds it, as it was checked.
struct ServiceListener {
  base::process::Fd socket;
  base::process::Fd folder;
  std::string name;
};

// Takes the services' sockets' folder as `own_registry` takes the registry's (so that no user can
// take a service's name), then listens on the service's socket there, replacing a stale one;
// every user may connect.
base::Result<ServiceListener, std::string> listen_service(const fs::path& root);
// Answers the connections of `listener` until `stop` is set, each on a thread of its own (at
// most kServiceConnectionLimit at once, kServiceConnectionsPerUser for one user, the helper's
// registered user always finding room; a connection beyond them is closed unanswered). The
// socket is removed when it ends, once the connections ended too; `stop` must outlive them all.
void serve(const fs::path& root, ServiceListener listener, const std::atomic<bool>& stop);

}  // namespace quorvine::platform::service_management
