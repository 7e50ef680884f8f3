#pragma once
// What libproc tells about another process, from /proc on this build: its user and start time
// (proc_pidinfo with PROC_PIDTBSDINFO) and its executable path (proc_pidpath).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quorvine::platform::process_info {

// The fields of the BSD information the helper relies on. Pid, user and start time together
// name one process instance: a reused pid has another start time.
struct BsdInfo {
  std::uint32_t uid = 0;  // effective user id
  std::uint64_t start_seconds = 0;
  std::uint64_t start_microseconds = 0;

  friend bool operator==(const BsdInfo&, const BsdInfo&) = default;
};

// None when the process is gone or cannot be read (the call did not return its full size).
std::optional<BsdInfo> bsd_info(pid_t pid);

// Whether the process has ended: it is gone, or a zombie its parent has not reaped yet.
bool has_ended(pid_t pid);

// The executable the process runs; none when it cannot be read.
std::optional<std::filesystem::path> executable_path(pid_t pid);

// Who listens on 127.0.0.1:`port`, as the network namespace of process `pid` shows it.
enum class Listener {
  None,     // nobody (or it cannot be told)
  Process,  // the process itself: the listening socket is one of its own descriptors
  Other,    // another process only
};
Listener loopback_listener(pid_t pid, std::uint16_t port);

// Whether the process itself listens on 127.0.0.1:`port`. False when it cannot be told.
bool listens_on_loopback(pid_t pid, std::uint16_t port);

// The users owning the server's end of the connection from 127.0.0.1:`client_port` to
// 127.0.0.1:`server_port` (being accepted or established; an accepted socket keeps its
// listener's user), as the caller's network namespace shows it. Empty when there is none or the
// table cannot be read.
std::vector<std::uint32_t> loopback_server_owners(std::uint16_t server_port,
                                                  std::uint16_t client_port);

}  // namespace quorvine::platform::process_info
