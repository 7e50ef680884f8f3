/*
 * Keeps proxy settings of network services in the network state file and works out which service
 * is primary. A Preferences object reads the state once at creation; set_proxies gathers changes
 * in its Session, and commit carries them into the state that network_state::update hands it, so
 * lock must come before commit. The dynamic store functions hold no session and read the file on
 * each call, so they see a change after its commit, not before.
 */
#include "platform/system_configuration.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/file_lock.hpp"

namespace quorvine::platform::system_configuration {

namespace {

// A success does not reset this, so it means something only right after a call that failed on the
// same thread.
thread_local int g_last_error = kStatusOk;

bool failed_with(int status) {
  g_last_error = status;
  return false;
}

// The preferences lock lives beside the state file, apart from the state's own short lock, so a
// session may hold it across a commit.
fs::path preferences_lock_path(const fs::path& root) {
  return network_state::state_path(root).parent_path() / "preferences.lock";
}

// The result points into `state` and is valid only as long as that state lives unchanged. The
// families are judged apart: if the first service on the interface has just an IPv4 address and
// the second has both, IPv4 picks the first and IPv6 the second.
const network_state::Service* primary_of(const network_state::State& state, bool ipv6) {
  // No default route means no primary; without this test a service with an empty device name would
  // match.
  if (state.default_route_interface.empty()) {
    return nullptr;
  }
  for (const network_state::Service& service : state.services) {
    const std::string& address = ipv6 ? service.ipv6 : service.ipv4;
    if (service.enabled && service.device == state.default_route_interface && !address.empty()) {
      return &service;
    }
  }
  return nullptr;
}

}  // namespace

int last_error() {
  return g_last_error;
}

// Owns the lock's descriptor: closing it drops the flock, so destroying the session also unlocks.
// Being held by pointer, it moves with Preferences without closing the descriptor.
struct Preferences::Session {
  int fd = -1;
  std::map<std::string, Dictionary> pending;  // changed "Proxies" configurations by service id
  ~Session() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

Preferences::Preferences(fs::path root, std::string client_name, network_state::State state)
    : root_(std::move(root)),
      client_name_(std::move(client_name)),
      state_(std::move(state)),
      session_(std::make_unique<Session>()) {}

// Defined here because unique_ptr needs the complete Session to destroy it. A moved-from object
// has no session, so it may only be destroyed or assigned to.
Preferences::Preferences(Preferences&&) noexcept = default;
Preferences& Preferences::operator=(Preferences&&) noexcept = default;
Preferences::~Preferences() = default;

std::optional<Preferences> Preferences::create(const fs::path& root, std::string_view client_name) {
  auto state = network_state::read(root);
  if (!state) {
    failed_with(kStatusFailed);
    return std::nullopt;
  }
  return Preferences(root, std::string(client_name), std::move(*state));
}

bool Preferences::lock(bool wait) {
  // Locks are not counted: after two calls one unlock releases it.
  if (session_->fd >= 0) {
    return true;
  }
  std::error_code failed;
  fs::create_directories(preferences_lock_path(root_).parent_path(), failed);
  // Never through a link, nor onto anything but a plain file: the helper locks here as root. Only
  // its owner opens it: a reader of another user's could hold the lock against the helper (and its
  // lease's restore) for as long as it likes.
  const int fd = ::open(preferences_lock_path(root_).c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    return failed_with(kStatusFailed);
  }
  struct stat lock_file {};
  // O_NOFOLLOW rejects just a link, so other kinds of file are sorted out here.
  if (::fstat(fd, &lock_file) != 0 || !S_ISREG(lock_file.st_mode)) {
    ::close(fd);
    return failed_with(kStatusFailed);
  }
  // One an earlier version made open to readers is closed to them.
  if (lock_file.st_uid == ::geteuid() && (lock_file.st_mode & 077) != 0) {
    (void)::fchmod(fd, 0600);
  }
  bool taken = false;
  if (wait) {
    taken = lock_within_limit(fd, LOCK_EX);
  } else {
    int rc = 0;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    taken = rc == 0;
  }
  if (!taken) {
    // errno is read before close, which could overwrite it.
    const int status = errno == EWOULDBLOCK ? kStatusPrefsBusy : kStatusFailed;
    ::close(fd);
    return failed_with(status);
  }
  session_->fd = fd;
  return true;
}

bool Preferences::unlock() {
  if (session_->fd < 0) {
    return failed_with(kStatusNeedLock);
  }
  ::close(session_->fd);
  session_->fd = -1;
  return true;
}

std::optional<NetworkService> Preferences::copy_service(std::string_view service_id) const {
  for (const network_state::Service& service : state_.services) {
    if (service.id != service_id) {
      continue;
    }
    NetworkService copy{.id = service.id, .name = std::nullopt, .proxies_protocol = std::nullopt};
    if (!service.name.empty()) {
      copy.name = service.name;
    }
    // A pending change hides the snapshot's value, so a session reads back what it set before any
    // commit.
    if (const auto pending = session_->pending.find(service.id);
        pending != session_->pending.end()) {
      copy.proxies_protocol = pending->second;
    } else {
      copy.proxies_protocol = service.proxies;
    }
    return copy;
  }
  failed_with(kStatusNoKey);
  return std::nullopt;
}

bool Preferences::set_proxies(std::string_view service_id, const Dictionary& configuration) {
  for (const network_state::Service& service : state_.services) {
    if (service.id == service_id) {
      session_->pending[service.id] = configuration;
      changed_ = true;
      return true;
    }
  }
  return failed_with(kStatusNoKey);
}

bool Preferences::commit() {
  if (session_->fd < 0) {
    return failed_with(kStatusNeedLock);
  }
  if (!changed_) {
    return true;
  }
  const auto written = network_state::update(
      root_, [this](network_state::State& state) -> base::Status<std::string> {
        // Only the proxies of services changed here are replaced; the rest stays as `state` has
        // it. A pending identifier no longer in `state` is passed over.
        for (network_state::Service& service : state.services) {
          if (const auto pending = session_->pending.find(service.id);
              pending != session_->pending.end()) {
            service.proxies = pending->second;
          }
        }
        return {};
      });
  if (!written) {
    return failed_with(kStatusFailed);
  }
  // `pending` is kept because state_ is not read again: copy_service still needs it to show the
  // committed values.
  changed_ = false;
  return true;
}

bool Preferences::apply() {
  return true;
}

std::optional<Dictionary> dynamic_store_copy_value(const fs::path& root, std::string_view key) {
  if (key != kGlobalIpv4Key && key != kGlobalIpv6Key) {
    return std::nullopt;
  }
  const auto state = network_state::read(root);
  if (!state) {
    return std::nullopt;
  }
  const network_state::Service* primary = primary_of(*state, key == kGlobalIpv6Key);
  if (primary == nullptr) {
    return std::nullopt;
  }
  Dictionary entry = Dictionary::object();
  entry[std::string(kPrimaryServiceKey)] = primary->id;
  entry[std::string(kPrimaryInterfaceKey)] = primary->device;
  return entry;
}

std::optional<Dictionary> dynamic_store_copy_proxies(const fs::path& root) {
  const auto state = network_state::read(root);
  if (!state) {
    return std::nullopt;
  }
  const network_state::Service* primary = primary_of(*state, false);
  // IPv4 goes first; a machine whose default interface has only an IPv6 address still gets its
  // proxies.
  if (primary == nullptr) {
    primary = primary_of(*state, true);
  }
  if (primary == nullptr) {
    return std::nullopt;
  }
  // An empty object says there is a primary service without usable proxies, which callers can tell
  // from none.
  if (!primary->proxies || !primary->proxies->is_object()) {
    return Dictionary::object();
  }
  return *primary->proxies;
}

}  // namespace quorvine::platform::system_configuration
