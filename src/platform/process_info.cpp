#include "platform/process_info.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"

namespace quorvine::platform::process_info {

namespace {

namespace fs = std::filesystem;

// Field 22 of /proc/<pid>/stat is the start time; the fields after the command's closing
// parenthesis begin with field 3.
constexpr int kStartTimeIndexAfterCommand = 22 - 3;

std::optional<std::uint64_t> start_ticks(pid_t pid) {
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text;
  if (!file || !std::getline(file, text)) {
    return std::nullopt;
  }
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 0; index <= kStartTimeIndexAfterCommand; ++index) {
    if (!(fields >> field)) {
      return std::nullopt;
    }
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return ticks;
}

std::optional<std::uint32_t> effective_uid(pid_t pid) {
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (file && std::getline(file, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream ids(line.substr(4));
      std::uint32_t real = 0;
      std::uint32_t effective = 0;
      if (ids >> real >> effective) {
        return effective;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<BsdInfo> bsd_info(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const auto ticks = start_ticks(pid);
  const auto uid = effective_uid(pid);
  // Read the start time again: the uid must belong to the same instance.
  if (!ticks || !uid || start_ticks(pid) != ticks) {
    return std::nullopt;
  }
  const long hertz = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t per_second = hertz > 0 ? static_cast<std::uint64_t>(hertz) : 100;
  return BsdInfo{*uid, *ticks / per_second, (*ticks % per_second) * 1'000'000 / per_second};
}

bool has_ended(pid_t pid) {
  if (pid <= 0) {
    return true;
  }
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text;
  if (!file || !std::getline(file, text)) {
    return true;
  }
  // The state follows the command's closing parenthesis and a space.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return true;
  }
  const char state = text[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

std::optional<fs::path> executable_path(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::error_code error;
  fs::path path = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  if (error || path.empty()) {
    return std::nullopt;
  }
  return path;
}

namespace {

// Far more than the sockets of a busy machine: a bound on what is read of the table.
constexpr std::size_t kSocketTableLimit = 16U * 1024U * 1024U;
// The TCP state of a listening socket in the kernel's table.
constexpr std::string_view kListening = "0A";
// A server's end of a connection: established, or still being accepted. Closing ends are left
// out: a time-wait entry names no user (root's 0 stands there).
constexpr std::string_view kEstablished = "01";
constexpr std::string_view kSynReceived = "03";

std::string loopback_address(std::uint16_t port) {
  char text[16];
  std::snprintf(text, sizeof text, "0100007F:%04X", static_cast<unsigned>(port));
  return text;
}

// The inodes of the TCP sockets listening on 127.0.0.1:`port` in `table` (/proc/net/tcp: the
// local address in hex of the host's order, then the port in hex).
std::vector<std::string> listening_inodes(const std::string& table, std::uint16_t port) {
  const std::string local = loopback_address(port);
  std::vector<std::string> inodes;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if ((fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
         timeout >> inode) &&
        address == local && state == kListening) {
      inodes.push_back(inode);
    }
  }
  return inodes;
}

}  // namespace

Listener loopback_listener(pid_t pid, std::uint16_t port) {
  const fs::path process = fs::path("/proc") / std::to_string(pid);
  auto table = base::read_file_prefix(process / "net/tcp", kSocketTableLimit);
  if (!table) {
    return Listener::None;
  }
  const std::vector<std::string> inodes = listening_inodes(*table, port);
  if (inodes.empty()) {
    return Listener::None;
  }
  std::error_code error;
  for (fs::directory_iterator entry(process / "fd", error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(entry->path(), unreadable).string();
    for (const std::string& inode : inodes) {
      if (!unreadable && target == "socket:[" + inode + "]") {
        return Listener::Process;
      }
    }
  }
  // Its descriptors could not all be read: nothing is told.
  return error ? Listener::None : Listener::Other;
}

bool listens_on_loopback(pid_t pid, std::uint16_t port) {
  return loopback_listener(pid, port) == Listener::Process;
}

std::vector<std::uint32_t> loopback_server_owners(std::uint16_t server_port,
                                                  std::uint16_t client_port) {
  auto table = base::read_file_prefix("/proc/self/net/tcp", kSocketTableLimit);
  if (!table) {
    return {};
  }
  const std::string local = loopback_address(server_port);
  const std::string remote = loopback_address(client_port);
  std::vector<std::uint32_t> owners;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, address, peer, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> address >> peer >> state >> queues >> timer >> retransmits >> uid) ||
        address != local || peer != remote || (state != kEstablished && state != kSynReceived)) {
      continue;
    }
    std::uint32_t owner = 0;
    const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (error != std::errc() || end != uid.data() + uid.size()) {
      return {};
    }
    owners.push_back(owner);
  }
  return owners;
}

}  // namespace quorvine::platform::process_info
