#pragma once
// The saved system-proxy settings: capturing them from the system, the snapshot document
// runtime/system-proxy-snapshot.json (its text, durable write, read and removal), and whether a
// capture points at the application's port.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "system_proxy/app.hpp"
#include "system_proxy/command_runner.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::system_proxy {

namespace fs = std::filesystem;

inline constexpr std::string_view kSnapshotFolder = "runtime";
inline constexpr std::string_view kSnapshotFile = "system-proxy-snapshot.json";
inline constexpr std::string_view kLoopbackServer = "127.0.0.1";

// The document's path; creates the `runtime` folder (default mode) when it is missing.
Result<fs::path> snapshot_path(const App& app);

// What a capture reads of each service: all its settings, or only its three protocols (bypass
// lists left empty) for a caller that compares nothing else.
enum class CaptureScope { Settings, Protocols };

// The settings of every active physical network service, in service order; with `at_once` above
// 1 the reads run that many together (the first failed read in order is still the error).
Result<SystemProxySnapshot> capture_system_proxy(std::size_t at_once = 1);
// The same through `reads`, which may already hold some of the outputs.
Result<SystemProxySnapshot> capture_system_proxy(ToolReads& reads, CaptureScope scope);
// The settings of the named services, in the given order.
Result<SystemProxySnapshot> capture_services(const std::vector<std::string>& services,
                                             std::size_t at_once = 1);
Result<SystemProxySnapshot> capture_services(const std::vector<std::string>& services,
                                             ToolReads& reads, CaptureScope scope);

// The document's text (pretty, two-space indentation, no final newline).
std::string snapshot_document(const SystemProxySnapshot& snapshot);
// Reads a document's bytes; a defect is the platform error with the reader's message.
Result<SystemProxySnapshot> parse_snapshot(std::string_view bytes);

// Whether the document is there: false only when it is missing (ENOENT). A document that cannot be
// looked up (a folder that may not be searched, a link loop, an I/O error) is an error naming it,
// never taken for no document: the user's saved settings would be captured over or left unused.
Result<bool> snapshot_present(const fs::path& path);
// True unless the document is missing; a caller that goes on to read it meets any other failure
// in that read.
bool snapshot_exists(const fs::path& path);
// The document's bytes, unparsed (an absent document is an I/O error).
Result<std::string> read_snapshot_bytes(const fs::path& path);
// Reads and parses the document.
Result<SystemProxySnapshot> read_snapshot(const fs::path& path);

// Writes the document durably and privately: the old or the new document is there at every
// moment, also across a crash, and no other user can read the new one.
Status write_snapshot(const fs::path& path, const SystemProxySnapshot& snapshot);
// Writes exact bytes in the same way (a rollback putting back what was there).
Status write_snapshot_bytes(const fs::path& path, std::string_view bytes);
// Removes the document, and what an interrupted write left beside it, so it cannot come back.
Status delete_snapshot(const fs::path& path);
// Renames the document to its name followed by `suffix`, in the same folder; the new path.
Result<fs::path> set_snapshot_aside(const fs::path& path, std::string_view suffix);

// True when the snapshot holds at least one service and every service has its web, secure web
// and SOCKS proxies enabled at 127.0.0.1 and `port`.
bool proxy_matches_port(const SystemProxySnapshot& snapshot, std::uint16_t port);

}  // namespace quorvine::system_proxy
