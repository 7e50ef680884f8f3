// The device forms of `ifconfig` and `route` and `killall`: what the helper runs for a utun device
// and its routes, carried out with `ip` in the caller's own network namespace.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "network_tools.hpp"

// Translates macOS-style argument lists into `ip` commands and hands the outcome back as a
// ToolOutput, printing nothing itself. `ifconfig` and `route_device` match their arguments against
// fixed shapes, build an `ip` argument list and pass it to `run_ip`, which starts the program,
// collects both output streams and waits for it. A failure comes back with the macOS tool's name
// put before the text from `ip`, and arguments of no known shape end in `usage`. `killall` starts
// no process at all. Nothing is kept between calls; the child simply inherits this environment.
extern char** environ;

namespace quorvine::platform_tools {

namespace {

constexpr int kUsageExit = 64;
constexpr int kFailureExit = 1;
// Absolute paths tried in this order, so PATH has no say in which `ip` runs.
constexpr std::array<const char*, 3> kIpPrograms = {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"};
// macOS's text for a route the table does not hold; the helper matches it.
constexpr std::string_view kNotInTable = "route: writing to routing socket: not in table\n";

// Appends until end of file. A read error other than EINTR ends the loop too, keeping what came
// before it. End of file arrives only once every write end is closed, which is why `run_ip` closes
// its own write ends before calling this.
void drain(int fd, std::string& into) {
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    into.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Runs `ip` with `args`; its output is small, so standard error is read after standard output.
ToolOutput run_ip(const std::vector<std::string>& args) {
  const char* program = nullptr;
  for (const char* candidate : kIpPrograms) {
    if (::access(candidate, X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  if (program == nullptr) {
    return {kFailureExit, "", "ip: not found\n"};
  }
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the new program. The copies that dup2 makes
  // at descriptors 1 and 2 do not carry the flag, so those two survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return {kFailureExit, "", std::string("pipe: ") + std::strerror(errno) + "\n"};
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {kFailureExit, "", std::string("pipe: ") + std::strerror(errno) + "\n"};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The pointers refer to the strings inside `args`, which must stay unchanged until the spawn
  // returns. The casts only satisfy the signature of posix_spawn, and the list has to end in a
  // null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so the message below is built
  // from `started`.
  const int started = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ToolOutput output;
  if (started != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return {kFailureExit, "", std::string("ip: ") + std::strerror(started) + "\n"};
  }
  drain(out_pipe[0], output.out);
  drain(err_pipe[0], output.err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status of its own and is reported as 1.
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : kFailureExit;
  return output;
}

ToolOutput usage(std::string_view text) {
  return {kUsageExit, "", std::string(text)};
}

std::string family_flag(std::string_view family) {
  return family == "-inet6" ? "-6" : "-4";
}

// The interface `ip route show exact` names for a destination, empty when none.
std::string route_interface(const std::string& shown) {
  std::istringstream words(shown);
  std::string word;
  while (words >> word) {
    if (word == "dev" && (words >> word)) {
      return word;
    }
  }
  return {};
}

}  // namespace

ToolOutput ifconfig(const std::vector<std::string>& args) {
  // name inet ADDR PEER netmask 255.255.255.252 mtu N up
  if (args.size() == 9 && args[1] == "inet" && args[2] == args[3] && args[4] == "netmask" &&
      args[6] == "mtu" && args[8] == "up") {
    if (args[5] != "255.255.255.252") {
      return usage("ifconfig: only the /30 netmask is supported\n");
    }
    ToolOutput added = run_ip({"-4", "addr", "add", args[2] + "/30", "dev", args[0]});
    if (added.exit_code != 0) {
      return {added.exit_code, "", "ifconfig: " + added.err};
    }
    ToolOutput up = run_ip({"link", "set", "dev", args[0], "mtu", args[7], "up"});
    if (up.exit_code != 0) {
      return {up.exit_code, "", "ifconfig: " + up.err};
    }
    return {};
  }
  // name inet6 ADDR prefixlen N alias
  if (args.size() == 6 && args[1] == "inet6" && args[3] == "prefixlen" && args[5] == "alias") {
    // `nodad` skips duplicate address detection, so the address is usable at once instead of
    // staying tentative for a while.
    ToolOutput added =
        run_ip({"-6", "addr", "add", args[2] + "/" + args[4], "dev", args[0], "nodad"});
    if (added.exit_code != 0) {
      return {added.exit_code, "", "ifconfig: " + added.err};
    }
    return {};
  }
  // name up | name down
  if (args.size() == 2 && (args[1] == "up" || args[1] == "down")) {
    ToolOutput changed = run_ip({"link", "set", "dev", args[0], args[1]});
    if (changed.exit_code != 0) {
      return {changed.exit_code, "", "ifconfig: " + changed.err};
    }
    return {};
  }
  return usage("usage: ifconfig interface inet|inet6 address ...\n");
}

ToolOutput route_device(const std::vector<std::string>& args) {
  // The size test comes first, so the index reads after it are not reached with a shorter list.
  const bool family_ok = args.size() >= 5 && (args[2] == "-inet" || args[2] == "-inet6") &&
                         args[0] == "-n" && args[3] == "-net";
  if (!family_ok) {
    return usage("usage: route -n add|get|delete -inet|-inet6 -net destination\n");
  }
  const std::string family = family_flag(args[2]);
  const std::string& destination = args[4];
  if (args[1] == "get" && args.size() == 5) {
    ToolOutput shown = run_ip({family, "route", "show", "exact", destination});
    if (shown.exit_code != 0) {
      return {shown.exit_code, "", "route: " + shown.err};
    }
    const std::string device = route_interface(shown.out);
    // `ip` can succeed and print nothing when no route matches exactly, so a missing route shows
    // in the empty device name and not in the exit code.
    if (device.empty()) {
      return {kFailureExit, "", std::string(kNotInTable)};
    }
    std::string out;
    out += "   route to: " + destination + "\n";
    out += "destination: " + destination + "\n";
    out += "  interface: " + device + "\n";
    out += "      flags: <UP,DONE,STATIC>\n";
    return {0, out, ""};
  }
  if ((args[1] == "add" || args[1] == "delete") && args.size() == 7 && args[5] == "-interface") {
    const bool add = args[1] == "add";
    ToolOutput changed =
        run_ip({family, "route", add ? "add" : "del", destination, "dev", args[6]});
    if (changed.exit_code == 0) {
      return {0, (add ? "add net " : "delete net ") + destination + ": gateway " + args[6] + "\n",
              ""};
    }
    // `ip` reports the deletion of an absent route as "No such process", the text of ESRCH. Only a
    // delete is turned into the not-in-table answer; an add that fails keeps the message from
    // `ip`.
    if (!add && changed.err.find("No such process") != std::string::npos) {
      return {kFailureExit, "", std::string(kNotInTable)};
    }
    return {changed.exit_code, "", "route: " + changed.err};
  }
  return usage("usage: route -n add|get|delete -inet|-inet6 -net destination\n");
}

// The whole list is compared, so another order, another signal or an extra argument gets the
// no-match answer.
ToolOutput killall(const std::vector<std::string>& args) {
  // Only the resolver cache flush is asked for; this build has no cache to flush.
  if (args == std::vector<std::string>{"-HUP", "mDNSResponder"}) {
    return {};
  }
  return {kFailureExit, "", "No matching processes were found\n"};
}

}  // namespace quorvine::platform_tools
