#pragma once
// launchd's registry service on this build: how a process that may not write the service registry
// has it changed, as an application asks the system through SMAppService. The stand-in launchd
// serves it as root on a socket under the platform root, one request per connection, and takes
// the caller's user, bundle and version from the process it checked (a valid Developer ID
// signature of the executable it runs), never from the request. Both ends live here, with the
// ownership launchd takes of the folders it serves from.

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
#include "platform/service_management.hpp"

namespace quorvine::platform::service_management {

// The registry service's mach service name; its socket lies beside the other services' sockets.
inline constexpr std::string_view kServiceName = "com.apple.xpc.smd";

// How long a client waits for the service to take a request, and for a registration's answer (a
// removal waits for the system's confirmation, however late).
inline constexpr std::chrono::seconds kServiceSendWait{5};
inline constexpr std::chrono::seconds kServiceReplyWait{30};
// How long the service waits for a request, and how many connections it serves at once.
inline constexpr std::chrono::seconds kServiceRequestWait{2};
inline constexpr std::size_t kServiceConnectionLimit = 64;
inline constexpr std::size_t kServiceConnectionsPerUser = 8;

fs::path service_socket_path(const fs::path& root);
// A registry service has its socket under `root` (whether it answers is another matter).
bool service_present(const fs::path& root);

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

// Makes `folder` (created when missing) a real folder of the calling process's user with `mode`;
// a link in its place is refused.
base::Status<std::string> own_folder(const fs::path& folder, mode_t mode);
// Makes the registry's folder, its state and its lock the calling process's own, so that from
// now on only it and the service it runs change them; a link or any other file in the place of
// the state or the lock is removed.
base::Status<std::string> own_registry(const fs::path& root);

// Listens on the service's socket under `root`, replacing a stale one; every user may connect.
base::Result<base::process::Fd, std::string> listen_service(const fs::path& root);
// Answers the connections of `listener` until `stop` is set, each on a thread of its own (at
// most kServiceConnectionLimit at once, kServiceConnectionsPerUser for one user; a connection
// beyond them is closed unanswered). The socket is removed when it ends, once the connections
// ended too; `stop` must outlive them all.
void serve(const fs::path& root, base::process::Fd listener, const std::atomic<bool>& stop);

}  // namespace quorvine::platform::service_management
