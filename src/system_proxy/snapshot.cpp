/*
 * Captures the proxy settings of network services into a snapshot and keeps that snapshot as a
 * document on disk. Capturing queues the needed reads in a ToolReads, then collects and parses
 * them service by service. The document functions share one path, normally from snapshot_path, and
 * must also mind the backup and temporary files the store's writer keeps beside it. Removing or
 * renaming the document therefore deals with those neighbours too and syncs the folder at the end.
 */
#include "system_proxy/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/json.hpp"
#include "store/storage.hpp"
#include "system_proxy/command_runner.hpp"
#include "system_proxy/services.hpp"

namespace quorvine::system_proxy {

namespace {

// The names the store's atomic writer uses beside its target.
fs::path writer_backup(const fs::path& path) {
  // For "system-proxy-snapshot.json" this is ".system-proxy-snapshot.json.backup" in the same
  // folder. It has to follow the writer's naming, or delete_snapshot would miss the backup.
  return path.parent_path() / ("." + path.filename().string() + ".backup");
}

// Both ends of the name are checked, so the document itself, its backup and other files'
// temporaries do not match.
bool is_writer_temporary(const fs::path& candidate, const fs::path& target) {
  const std::string name = candidate.filename().string();
  const std::string prefix = "." + target.filename().string() + ".";
  return name.starts_with(prefix) && name.ends_with(".tmp");
}

// A removal or rename is durable only once the folder itself is synced. This is best effort: the
// change has already happened, so a failure is not reported.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A tool's output read by `parse`, or its error.
template <typename Parse>
auto parsed(Result<std::string> output, Parse parse) -> Result<decltype(parse(*output))> {
  if (!output) {
    return fail(std::move(output).error());
  }
  return parse(*output);
}

// The server is compared as text, so "localhost" does not count even though it reaches the same
// machine.
bool protocol_points_at(const ProxyProtocolState& protocol, std::uint16_t port) {
  return protocol.enabled && protocol.server == kLoopbackServer && protocol.port == port;
}

}  // namespace

// Even a caller that only wants to look creates the folder, and a folder that already exists is no
// error.
Result<fs::path> snapshot_path(const App& app) {
  if (!app.data_dir) {
    return fail(AppError::io(app.data_dir.error()));
  }
  const fs::path folder = *app.data_dir / kSnapshotFolder;
  std::error_code failed;
  fs::create_directories(folder, failed);
  if (failed) {
    return fail(storage::write_error(folder, failed));
  }
  return folder / kSnapshotFile;
}

Result<SystemProxySnapshot> capture_services(const std::vector<std::string>& services,
                                             ToolReads& reads, CaptureScope scope) {
  const ProxyOptions* protocols[] = {&kWebProxy, &kSecureWebProxy, &kSocksProxy};
  std::vector<CommandLine> lines;
  for (const std::string& name : services) {
    for (const ProxyOptions* options : protocols) {
      lines.push_back(proxy_read(name, options->getter));
    }
    if (scope == CaptureScope::Settings) {
      lines.push_back(bypass_read(name));
    }
  }
  // The loops below build the same command lines again to fetch these outputs, so both passes must
  // use the same builders for a queued read to be found.
  reads.prefetch(lines);
  MacosSnapshot snapshot;
  for (const std::string& name : services) {
    MacServiceProxyState state{
        .service = name, .http = {}, .https = {}, .socks = {}, .bypass_domains = {}};
    // Same order as `protocols`: index p pairs a getter with the field its output fills, so a
    // change to one array needs the same change in the other.
    ProxyProtocolState* targets[] = {&state.http, &state.https, &state.socks};
    for (std::size_t p = 0; p < std::size(protocols); ++p) {
      auto read = parsed(reads.output(proxy_read(name, protocols[p]->getter)), parse_proxy);
      // One failed read discards the whole capture; a snapshot with a service half read is never
      // returned.
      if (!read) {
        return fail(std::move(read).error());
      }
      *targets[p] = std::move(*read);
    }
    // In the Protocols scope the list stays empty, which looks the same as a service with no
    // bypass entries, so such a capture does not record the user's full settings.
    if (scope == CaptureScope::Settings) {
      auto bypass = parsed(reads.output(bypass_read(name)), parse_bypass);
      if (!bypass) {
        return fail(std::move(bypass).error());
      }
      state.bypass_domains = std::move(*bypass);
    }
    snapshot.services.push_back(std::move(state));
  }
  return SystemProxySnapshot(std::move(snapshot));
}

Result<SystemProxySnapshot> capture_services(const std::vector<std::string>& services,
                                             std::size_t at_once) {
  ToolReads reads(at_once);
  return capture_services(services, reads, CaptureScope::Settings);
}

Result<SystemProxySnapshot> capture_system_proxy(ToolReads& reads, CaptureScope scope) {
  auto services = mac_active_physical_network_services(reads);
  if (!services) {
    return fail(std::move(services).error());
  }
  return capture_services(*services, reads, scope);
}

Result<SystemProxySnapshot> capture_system_proxy(std::size_t at_once) {
  ToolReads reads(at_once);
  return capture_system_proxy(reads, CaptureScope::Settings);
}

std::string snapshot_document(const SystemProxySnapshot& snapshot) {
  return record::write_pretty(snapshot);
}

Result<SystemProxySnapshot> parse_snapshot(std::string_view bytes) {
  // The document is one object; the codec's array form is not part of this format.
  base::json::Reader reader(bytes);
  // Checked on a reader of its own before the real parse, which starts again from the first byte.
  // The type error has to be recorded on the reader before its message is taken.
  if (reader.peek() != base::json::Peek::Object) {
    record::invalid_type(reader, record::Codec<SystemProxySnapshot>::expected());
    return fail(AppError::platform(reader.error()));
  }
  auto parsed = record::parse<SystemProxySnapshot>(bytes);
  if (!parsed) {
    return fail(AppError::platform(std::move(parsed).error()));
  }
  return std::move(parsed).value();
}

// stat follows symbolic links, so a link whose target is gone counts as a missing document.
Result<bool> snapshot_present(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return fail(storage::read_error(path, std::error_code(errno, std::generic_category())));
}

bool snapshot_exists(const fs::path& path) {
  auto present = snapshot_present(path);
  // A failed lookup counts as present, so doubt never leads a caller to treat saved settings as
  // absent.
  return !present || *present;
}

Result<std::string> read_snapshot_bytes(const fs::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) {
    return fail(storage::read_error(path, bytes.error()));
  }
  return std::move(*bytes);
}

Result<SystemProxySnapshot> read_snapshot(const fs::path& path) {
  auto bytes = read_snapshot_bytes(path);
  if (!bytes) {
    return fail(std::move(bytes).error());
  }
  return parse_snapshot(*bytes);
}

Status write_snapshot(const fs::path& path, const SystemProxySnapshot& snapshot) {
  return write_snapshot_bytes(path, snapshot_document(snapshot));
}

Status write_snapshot_bytes(const fs::path& path, std::string_view bytes) {
  // The user's own proxy settings live only here until they are put back: the store's writer
  // syncs the file and its folder and never exposes a partial or readable-by-others document.
  return storage::write_private_atomic(path, bytes);
}

Status delete_snapshot(const fs::path& path) {
  // The writer's backup goes first: left behind, it would bring an older document back.
  if (::unlink(writer_backup(path).c_str()) != 0 && errno != ENOENT) {
    // A missing backup is normal and passes, but any other failure stops here with the document
    // still in place. A missing document, by contrast, is an error below.
    return fail(AppError::from_errno(errno));
  }
  if (::unlink(path.c_str()) != 0) {
    return fail(AppError::from_errno(errno));
  }
  std::error_code ignored;
  // Sweeping temporaries is optional: if the folder cannot be opened the iterator starts at its
  // end and the loop does nothing.
  for (const fs::directory_entry& entry : fs::directory_iterator(path.parent_path(), ignored)) {
    if (is_writer_temporary(entry.path(), path)) {
      fs::remove(entry.path(), ignored);
    }
  }
  // Comes last so that one sync covers the removal of the backup, the document and the
  // temporaries.
  sync_folder(path.parent_path());
  return {};
}

// A suffix ".old" gives "system-proxy-snapshot.json.old". Staying in one folder keeps the rename
// atomic, and a file already bearing that name is replaced.
Result<fs::path> set_snapshot_aside(const fs::path& path, std::string_view suffix) {
  const fs::path aside = path.parent_path() / (path.filename().string() + std::string(suffix));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return fail(AppError::from_errno(errno));
  }
  std::error_code ignored;
  // Removed only after the rename succeeded, so a failed rename leaves document and backup as they
  // were.
  fs::remove(writer_backup(path), ignored);
  sync_folder(path.parent_path());
  return aside;
}

bool proxy_matches_port(const SystemProxySnapshot& snapshot, std::uint16_t port) {
  const auto* macos = std::get_if<MacosSnapshot>(&snapshot);
  // Without the empty check the loop would have nothing to refute and report a match for no
  // services at all.
  if (macos == nullptr || macos->services.empty()) {
    return false;
  }
  for (const MacServiceProxyState& service : macos->services) {
    if (!protocol_points_at(service.http, port) || !protocol_points_at(service.https, port) ||
        !protocol_points_at(service.socks, port)) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvine::system_proxy
