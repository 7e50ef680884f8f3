/*
 * Keeps the network services and the default route in one JSON file and converts between that file
 * and the State structure. Changes go through update, which locks a neighbouring file, reads the
 * current state, lets the caller alter it in memory and swaps in a complete new file by rename.
 * Readers take no lock and rely on that rename. Parsing is strict about types but lenient about
 * missing keys, which fall back to defaults.
 */
#include "platform/network_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.hpp"
#include "base/random.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::platform::network_state {

namespace {

using base::json::Value;

// Every user reads the configuration; only its writers may open the lock, since a reader holding
// it would stall them (the privileged helper among them).
constexpr mode_t kFileMode = 0644;
constexpr mode_t kLockMode = 0600;
constexpr std::size_t kTemporarySuffixLength = 12;
// Far above any machine's network configuration; a bound for the root helper, which reads a
// user's.
constexpr std::uintmax_t kStateLimit = 4U * 1024U * 1024U;

// Reads errno at the moment of the call, so it must run before any other system call can overwrite
// it.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The lock needs its own file: each change renames a new file over the state, and a lock held on
// the state itself would stay with the replaced one.
fs::path lock_path_of(const fs::path& state) {
  return state.parent_path() / (state.filename().string() + ".lock");
}

Value service_json(const Service& service) {
  Value object = Value::object();
  object["id"] = service.id;
  object["name"] = service.name;
  object["hardwarePort"] = service.hardware_port;
  object["device"] = service.device;
  object["enabled"] = service.enabled;
  object["ipv4"] = service.ipv4;
  object["ipv6"] = service.ipv6;
  // The key is left out when there is no value, while a stored JSON null is written as null, so
  // both cases survive a round trip.
  if (service.proxies) {
    object["proxies"] = *service.proxies;
  }
  return object;
}

// A missing key reads as the empty string, but a key that is present with another type, null
// included, is an error.
base::Result<std::string, std::string> text_field(const Value& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::string();
  }
  if (!found->is_string()) {
    return base::fail("network state: `" + std::string(key) + "` is not a string");
  }
  return found->get<std::string>();
}

base::Result<Service, std::string> service_from(const Value& object) {
  if (!object.is_object()) {
    return base::fail(std::string("network state: a service is not an object"));
  }
  Service service;
  const std::pair<const char*, std::string*> texts[] = {{"id", &service.id},
                                                        {"name", &service.name},
                                                        {"hardwarePort", &service.hardware_port},
                                                        {"device", &service.device},
                                                        {"ipv4", &service.ipv4},
                                                        {"ipv6", &service.ipv6}};
  // The first field of the wrong type ends the parse, so no half-filled service reaches the
  // caller.
  for (const auto& [key, target] : texts) {
    auto value = text_field(object, key);
    if (!value) {
      return base::fail(std::move(value).error());
    }
    *target = std::move(*value);
  }
  // Without the key the service keeps its default and counts as enabled.
  if (const auto enabled = object.find("enabled"); enabled != object.end()) {
    if (!enabled->is_boolean()) {
      return base::fail(std::string("network state: `enabled` is not a boolean"));
    }
    service.enabled = enabled->get<bool>();
  }
  if (const auto proxies = object.find("proxies"); proxies != object.end()) {
    if (!proxies->is_object() && !proxies->is_null()) {
      return base::fail(std::string("network state: `proxies` is neither an object nor null"));
    }
    // Stored as it is, null included; only a missing key leaves the optional empty.
    service.proxies = *proxies;
  }
  return service;
}

// Writes the text to a temporary sibling, flushes it and renames it over the target.
base::Status<std::string> replace_file(const fs::path& target, std::string_view text) {
  // The temporary file sits in the target's folder because rename replaces atomically only within
  // one file system. The process id and random part keep concurrent writers from sharing a name.
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                              "." + base::random_alphanumeric(kTemporarySuffixLength) + ".tmp");
  // O_EXCL makes the open fail if the name already exists, so no existing file is written into.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return base::fail(errno_text("network state: create"));
  }
  std::string_view rest = text;
  // A write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers
  // the remaining 5904.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      // The message is built first because close and unlink may change errno.
      const std::string failure = errno_text("network state: write");
      ::close(fd);
      ::unlink(temporary.c_str());
      return base::fail(failure);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // Readable by every user whatever the writer's umask.
  const bool flushed = ::fchmod(fd, kFileMode) == 0 && ::fsync(fd) == 0;
  // The close stands first in the condition so that it runs even when the flush failed; otherwise
  // the descriptor would leak.
  if (::close(fd) != 0 || !flushed) {
    const std::string failure = errno_text("network state: flush");
    ::unlink(temporary.c_str());
    return base::fail(failure);
  }
  // The data was flushed before this step, so the target's name does not come to point at content
  // still unwritten after a crash.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string failure = errno_text("network state: rename");
    ::unlink(temporary.c_str());
    return base::fail(failure);
  }
  // Flushing the folder makes the rename itself durable. It is best effort: the new state is
  // already in place, so a failure here is not reported.
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

base::Result<State, std::string> read_unlocked(const fs::path& path) {
  auto text = base::read_whole_file(path, base::Links::Follow, kStateLimit);
  if (!text) {
    // Only a missing file counts as an empty state, which lets the first update create it.
    // Treating other read errors the same way would make update overwrite existing services with
    // an empty list.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return State{};
    }
    return base::fail("network state: read: " + text.error().message());
  }
  return from_json(*text);
}

}  // namespace

Value default_proxies() {
  Value proxies = Value::object();
  // Each protocol gives three keys, for example HTTPEnable, HTTPProxy and HTTPPort. The switches
  // are the numbers 0, not JSON booleans.
  for (const char* protocol : {"HTTP", "HTTPS", "SOCKS"}) {
    proxies[std::string(protocol) + "Enable"] = 0;
    proxies[std::string(protocol) + "Proxy"] = "";
    proxies[std::string(protocol) + "Port"] = 0;
  }
  proxies[std::string(keys::kExceptionsList)] = Value::array();
  proxies[std::string(keys::kAutoConfigEnable)] = 0;
  proxies[std::string(keys::kAutoConfigUrl)] = "";
  proxies[std::string(keys::kAutoDiscoveryEnable)] = 0;
  return proxies;
}

fs::path state_path(const fs::path& root) {
  return under_root(root, kStatePath);
}

std::string to_json(const State& state) {
  Value document = Value::object();
  document["services"] = Value::array();
  for (const Service& service : state.services) {
    document["services"].push_back(service_json(service));
  }
  document["defaultRouteInterface"] = state.default_route_interface;
  return document.dump(2) + "\n";
}

base::Result<State, std::string> from_json(std::string_view text) {
  Value document;
  std::string error;
  if (!base::json::parse(text, document, error)) {
    return base::fail("network state: " + error);
  }
  if (!document.is_object()) {
    return base::fail(std::string("network state: the document is not an object"));
  }
  State state;
  // A document without the key has no services; one bad entry fails the whole document rather than
  // being skipped.
  if (const auto services = document.find("services"); services != document.end()) {
    if (!services->is_array()) {
      return base::fail(std::string("network state: `services` is not an array"));
    }
    for (const Value& entry : *services) {
      auto service = service_from(entry);
      if (!service) {
        return base::fail(std::move(service).error());
      }
      state.services.push_back(std::move(*service));
    }
  }
  auto route = text_field(document, "defaultRouteInterface");
  if (!route) {
    return base::fail(std::move(route).error());
  }
  state.default_route_interface = std::move(*route);
  return state;
}

// No lock: every change replaces the file whole.
base::Result<State, std::string> read(const fs::path& root) {
  return read_unlocked(state_path(root));
}

base::Status<std::string> write(const fs::path& root, const State& state) {
  // Going through update takes the same lock as other changes. The current file is still read
  // first, so one that cannot be parsed fails the write too.
  return update(root, [&state](State& current) -> base::Status<std::string> {
    current = state;
    return {};
  });
}

base::Status<std::string> update(const fs::path& root,
                                 const std::function<base::Status<std::string>(State&)>& change) {
  const fs::path path = state_path(root);
  std::error_code failed;
  // The lock file lives in this folder, so the folder must exist before the lock is taken.
  fs::create_directories(path.parent_path(), failed);
  if (failed) {
    return base::fail("network state: " + failed.message());
  }
  FileLock lock;
  if (!lock.acquire(lock_path_of(path), true, kLockMode)) {
    return base::fail(errno_text("network state: lock"));
  }
  // The read must follow the lock: two tools that both read first would each write back a copy
  // without the other's change. The lock is held until this function returns, after the
  // replacement.
  auto state = read_unlocked(path);
  if (!state) {
    return base::fail(std::move(state).error());
  }
  if (auto changed = change(*state); !changed) {
    return changed;
  }
  return replace_file(path, to_json(*state));
}

// Returns the first match in service order when names repeat. The pointer refers into the vector,
// so adding or removing services can invalidate it.
Service* find_by_name(State& state, std::string_view name) {
  for (Service& service : state.services) {
    if (service.name == name) {
      return &service;
    }
  }
  return nullptr;
}

const Service* find_by_name(const State& state, std::string_view name) {
  for (const Service& service : state.services) {
    if (service.name == name) {
      return &service;
    }
  }
  return nullptr;
}

}  // namespace quorvine::platform::network_state
