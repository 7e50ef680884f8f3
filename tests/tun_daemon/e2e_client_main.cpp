// The application's helper client as a small program, so that tests can run it as another user
// from a bundle of their own: `client [--dumpable] <op> [arguments]` prints one JSON line with
// the outcome. Like the application it makes itself non-dumpable first (`--dumpable` undoes
// that). Beside the application's operations it has the moves of a program that tries to get
// the helper's service without being the signed application: sockets kept across a fork or an
// exec, a copied socket, floods of idle and trickling connections.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/code_signature.hpp"
#include "platform/platform_root.hpp"
#include "platform/process_integrity.hpp"
#include "platform/registry_service.hpp"
#include "platform/xpc.hpp"
#include "tun_client/client.hpp"
#include "tun_client/macos_service.hpp"
#include "tun_service/protocol.hpp"

namespace client = quorvine::tun_service::client;
namespace xpc = quorvine::platform::xpc;
namespace protocol = quorvine::tun_service::protocol;
using json = nlohmann::ordered_json;

namespace {

// How long a move waits for the helper's answer before it reports none.
constexpr int kReplyWaitMs = 10000;
// A whole configuration: the largest request the helper reads.
constexpr std::uint32_t kAnnouncedFrame = 4U * 1024U * 1024U;

// A connection to the helper's socket, opened without any of the client's checks.
xpc::Fd connect_raw(const std::string& path) {
  xpc::Fd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (!socket.valid() ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return xpc::Fd();
  }
  return socket;
}

std::string helper_socket() {
  return xpc::service_socket_path(quorvine::platform::build_platform_root(), protocol::kServiceName)
      .string();
}

xpc::Message open_device_request(const std::string& lease) {
  xpc::Dictionary request;
  request.set_string(std::string(protocol::kKeyOp), std::string(protocol::kOpOpenDevice));
  request.set_string(std::string(protocol::kKeyLease), lease);
  request.set_bool(std::string(protocol::kKeyIpv6), false);
  return request;
}

xpc::Message status_request() {
  xpc::Dictionary request;
  request.set_string(std::string(protocol::kKeyOp), std::string(protocol::kOpStatus));
  return request;
}

bool readable_within(int socket, int milliseconds) {
  struct pollfd readable {
    socket, POLLIN, 0
  };
  return ::poll(&readable, 1, milliseconds) > 0;
}

// What came back on a socket: each frame by its kind, whether any reply succeeded and whether a
// device descriptor came with one; until the connection ends or nothing comes for a while.
json read_answers(int socket, bool send_after_ready = false, const std::string& lease = "") {
  json frames = json::array();
  bool granted = false;
  bool device = false;
  while (readable_within(socket, kReplyWaitMs)) {
    auto message = xpc::read_message(socket);
    if (!message) {
      break;
    }
    if (auto* dictionary = std::get_if<xpc::Dictionary>(&*message)) {
      frames.push_back("reply");
      granted = granted || dictionary->get_int64(std::string(protocol::kKeyStatus)) == 0;
      device = device || dictionary->find(protocol::kKeyDeviceFd) != nullptr;
      continue;
    }
    const auto& value = std::get<xpc::Scalar>(*message);
    if (std::holds_alternative<xpc::Fd>(value)) {
      frames.push_back("identity");
    } else if (std::holds_alternative<std::string>(value)) {
      frames.push_back(std::get<std::string>(value));
      if (send_after_ready) {
        (void)xpc::write_message(socket, open_device_request(lease));
      }
    }
  }
  return {{"frames", frames}, {"granted", granted}, {"device_fd", device}};
}

// A connection the helper let in: connected, its identity and ready frames read.
xpc::Fd let_in(const std::string& path) {
  xpc::Fd socket = connect_raw(path);
  if (!socket.valid() || !xpc::read_identity(socket.get()) || !xpc::read_ready(socket.get())) {
    return xpc::Fd();
  }
  return socket;
}

void print(const json& line) {
  std::cout << line.dump() << std::endl;
}

// Waits for a line on standard input (the test's signal to go on).
void wait_for_go() {
  std::string line;
  std::getline(std::cin, line);
}

// An unsigned program connects, sends its request at once and starts the signed program in its
// place, while a child keeps the socket and reads whatever comes back. The child is forked
// first, so that as little as possible lies between the connect and the start.
int exec_race(const std::vector<std::string>& args) {
  const std::string& path = args.at(1);
  const std::string& signed_program = args.at(2);
  const std::string& lease = args.at(3);
  xpc::Fd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    // Until the parent connected the shared socket.
    sockaddr_un peer{};
    socklen_t length = sizeof(peer);
    for (int i = 0;
         i < 10000 && ::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      length = sizeof(peer);
    }
    print(read_answers(socket.get(), true, lease));
    ::_exit(0);
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    // Refused already when this fails: the helper checked before the start below.
    (void)xpc::write_message(socket.get(), open_device_request(lease));
  }
  ::execl(signed_program.c_str(), signed_program.c_str(), "idle", "60", nullptr);
  ::_exit(127);
}

// Asks launchd's registry service under the platform root `root` to register `plist`, as the
// application does, and prints whether it was done.
int registry_ask(const std::vector<std::string>& args) {
  namespace registry = quorvine::platform::service_management;
  const auto refusal = registry::ask_service(
      args.at(1), registry::ServiceRequest{registry::ServiceOperation::Register, args.at(2),
                                           registry::Kind::Daemon});
  json error = nullptr;
  if (refusal && refusal->error && refusal->error->description) {
    error = *refusal->error->description;
  }
  print({{"ok", !refusal.has_value()}, {"error", error}});
  return 0;
}

// What launchd's registry service answered on `socket`, as one line: whether it registered, and
// its error's description. The service's identity and ready frames are passed over.
json registry_answer(int socket) {
  while (readable_within(socket, kReplyWaitMs)) {
    auto message = xpc::read_message(socket);
    if (!message) {
      break;
    }
    if (const auto* reply = std::get_if<xpc::Dictionary>(&*message)) {
      json error = nullptr;
      if (const auto description = reply->get_string("description")) {
        error = std::string(*description);
      }
      return {{"ok", reply->get_bool("ok").value_or(false)}, {"error", error}};
    }
  }
  return {{"ok", false}, {"error", "no answer"}};
}

xpc::Message registration_request(const std::string& plist) {
  xpc::Dictionary request;
  request.set_string("operation", "register");
  request.set_string("plist", plist);
  request.set_string("kind", "daemon");
  return request;
}

// Queues a registration on launchd's registry service at `path`, then runs the signed program in
// its place; a forked child that shares the socket prints what came back.
int registry_exec_race(const std::vector<std::string>& args) {
  const std::string& path = args.at(1);
  const std::string& plist = args.at(2);
  const std::string& signed_program = args.at(3);
  xpc::Fd socket = connect_raw(path);
  if (!socket.valid()) {
    print({{"ok", false}, {"error", "no connection"}});
    return 1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    print(registry_answer(socket.get()));
    ::_exit(0);
  }
  (void)xpc::write_message(socket.get(), registration_request(plist));
  ::execl(signed_program.c_str(), signed_program.c_str(), "idle", "60", nullptr);
  ::_exit(127);
}

// The signed program is let in by launchd's registry service under `root`, then a forked child
// writes the registration and prints what came back, while the program itself stays.
int registry_fork_after_ready(const std::vector<std::string>& args) {
  namespace registry = quorvine::platform::service_management;
  xpc::Fd socket = connect_raw(registry::service_socket_path(args.at(1)).string());
  if (!socket.valid() || !xpc::read_identity(socket.get()) || !xpc::read_ready(socket.get())) {
    print({{"ok", false}, {"error", "not let in"}});
    return 1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    (void)xpc::write_message(socket.get(), registration_request(args.at(2)));
    print(registry_answer(socket.get()));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}

// The signed program is let in, then a forked child sends while the parent stays or exits.
int fork_send(const std::vector<std::string>& args, bool parent_exits) {
  const std::string& lease = args.at(1);
  xpc::Fd socket = let_in(helper_socket());
  if (!socket.valid()) {
    print({{"error", "not let in"}});
    return 1;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) {
    if (parent_exits) {
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (parent_exits) {
    while (::getppid() == parent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  (void)xpc::write_message(socket.get(), open_device_request(lease));
  print(read_answers(socket.get()));
  return 0;
}

// The signed program is let in and then starts another program in its place, which inherits
// the socket and sends.
int exec_send(const std::vector<std::string>& args) {
  const std::string& program = args.at(1);
  const std::string& lease = args.at(2);
  xpc::Fd socket = let_in(helper_socket());
  if (!socket.valid()) {
    print({{"error", "not let in"}});
    return 1;
  }
  const std::string fd = std::to_string(socket.release());
  ::execl(program.c_str(), program.c_str(), "send_inherited", fd.c_str(), lease.c_str(), nullptr);
  return 127;
}

int send_inherited(const std::vector<std::string>& args) {
  const int socket = std::stoi(args.at(1));
  (void)xpc::write_message(socket, open_device_request(args.at(2)));
  print(read_answers(socket));
  return 0;
}

// Let in, one status, then the request named by the test once it says so (it may change the
// executable meanwhile); the socket's number is printed for a program that wants to copy it.
int hold(const std::vector<std::string>& args) {
  const std::string& lease = args.at(1);
  xpc::Fd socket = let_in(helper_socket());
  if (!socket.valid() || !xpc::write_message(socket.get(), status_request())) {
    print({{"error", "not let in"}});
    return 1;
  }
  auto first = xpc::read_message(socket.get());
  const auto* reply = first ? std::get_if<xpc::Dictionary>(&*first) : nullptr;
  print({{"status_ok", reply != nullptr && reply->get_int64("status") == 0},
         {"pid", ::getpid()},
         {"fd", socket.get()}});
  wait_for_go();
  (void)xpc::write_message(socket.get(), open_device_request(lease));
  print(read_answers(socket.get()));
  return 0;
}

// Copies another process's socket (pidfd_getfd) and sends on it.
int borrow(const std::vector<std::string>& args) {
  const pid_t pid = std::stoi(args.at(1));
  const int fd = std::stoi(args.at(2));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int copy = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  if (copy < 0) {
    print({{"borrowed", false}, {"error", std::strerror(errno)}});
    return 0;
  }
  (void)xpc::write_message(copy, open_device_request(args.at(3)));
  json answers = read_answers(copy);
  answers["borrowed"] = true;
  print(answers);
  return 0;
}

// Connections that are let in and then say nothing, or send a large frame a byte at a time.
int flood(const std::vector<std::string>& args) {
  const bool trickle = args.at(1) == "trickle";
  const int count = std::stoi(args.at(2));
  const std::string path = helper_socket();
  std::vector<xpc::Fd> sockets;
  int let_in_count = 0;
  for (int i = 0; i < count; ++i) {
    xpc::Fd socket = connect_raw(path);
    if (!socket.valid()) {
      continue;
    }
    if (trickle) {
      if (!xpc::read_identity(socket.get()) || !xpc::read_ready(socket.get())) {
        continue;
      }
      ++let_in_count;
      std::array<char, 4> header{};
      for (int byte = 0; byte < 4; ++byte) {
        header[byte] = static_cast<char>((kAnnouncedFrame >> (8 * byte)) & 0xFFU);
      }
      (void)::send(socket.get(), header.data(), header.size(), MSG_NOSIGNAL);
    }
    sockets.push_back(std::move(socket));
  }
  print({{"connected", sockets.size()}, {"let_in", let_in_count}});
  // A byte per connection every 100 ms until standard input ends.
  ::fcntl(0, F_SETFL, O_NONBLOCK);
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(0, &byte, 1);
    if (got == 0 || (got < 0 && errno != EAGAIN)) {
      return 0;
    }
    if (trickle) {
      for (const auto& socket : sockets) {
        (void)::send(socket.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// `count` connections let in at once, each sending a whole configuration (of the largest size
// the helper takes) to be prepared, then every reply read.
int full_frames(const std::vector<std::string>& args) {
  const int count = std::stoi(args.at(1));
  // A mapping of as many entries as fit: the most a configuration makes its reader hold.
  std::string config = "x: {";
  while (config.size() + 8 < kAnnouncedFrame) {
    config += "a: 1, ";
  }
  config += "}\n";
  std::vector<xpc::Fd> sockets;
  for (int i = 0; i < count; ++i) {
    xpc::Fd socket = let_in(helper_socket());
    if (socket.valid()) {
      sockets.push_back(std::move(socket));
    }
  }
  std::vector<std::thread> senders;
  for (const auto& socket : sockets) {
    senders.emplace_back([&config, fd = socket.get()] {
      xpc::Dictionary request;
      request.set_string(std::string(protocol::kKeyOp), std::string(protocol::kOpPrepare));
      request.set_data("config", xpc::Data(config.begin(), config.end()));
      (void)xpc::write_message(fd, xpc::Message(std::move(request)));
    });
  }
  for (auto& sender : senders) {
    sender.join();
  }
  int replies = 0;
  for (const auto& socket : sockets) {
    if (readable_within(socket.get(), kReplyWaitMs * 6) && xpc::read_message(socket.get())) {
      ++replies;
    }
  }
  print({{"let_in", sockets.size()}, {"replies", replies}});
  return 0;
}

std::string read_file(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

json snapshot_of(const client::RuntimeSnapshot& snapshot) {
  json out = {{"ok", true},
              {"running", snapshot.running},
              {"pid", snapshot.pid.value_or(0)},
              {"protocol_version", snapshot.protocol_version}};
  if (snapshot.last_error) {
    out["last_error"] = *snapshot.last_error;
  }
  if (snapshot.config_path) {
    out["config_path"] = *snapshot.config_path;
  }
  return out;
}

template <typename T>
json failed_or(const client::Result<T>& result, json ok) {
  if (!result) {
    return {{"ok", false}, {"error", result.error()}};
  }
  return ok;
}

json run(const std::vector<std::string>& args) {
  const std::string& op = args.at(0);
  if (op == "status") {
    const auto began = std::chrono::steady_clock::now();
    auto status = client::status_sync();
    json out = status ? snapshot_of(*status) : failed_or(status, {});
    out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
    return out;
  }
  if (op == "status_loop") {
    const int count = std::stoi(args.at(1));
    int good = 0;
    std::vector<std::string> errors;
    for (int i = 0; i < count; ++i) {
      auto status = client::status_sync();
      if (status && status->protocol_version == 3) {
        ++good;
      } else {
        errors.push_back(status ? "bad protocol version" : status.error());
      }
    }
    return {{"ok", true}, {"good", good}, {"errors", errors}};
  }
  if (op == "prepare") {
    auto prepared = client::prepare(read_file(args.at(1).c_str()));
    return failed_or(prepared, {{"ok", true}});
  }
  if (op == "start") {
    auto started = client::start(read_file(args.at(1).c_str()), args.at(2));
    return started ? json{{"ok", true},
                          {"pid", started->pid},
                          {"config_path", started->config_path},
                          {"controller_secret", started->controller_secret}}
                   : failed_or(started, {});
  }
  if (op == "reload") {
    return failed_or(client::reload(args.at(2), read_file(args.at(1).c_str())), {{"ok", true}});
  }
  if (op == "set_mode") {
    return failed_or(client::set_mode(args.at(1), args.at(2)), {{"ok", true}});
  }
  if (op == "heartbeat") {
    return failed_or(client::heartbeat(args.at(1)), {{"ok", true}});
  }
  if (op == "stop_lease") {
    return failed_or(client::stop_lease(args.at(1)), {{"ok", true}});
  }
  if (op == "stop") {
    return failed_or(client::stop(), {{"ok", true}});
  }
  if (op == "logs") {
    auto logs = client::logs(std::stoull(args.at(1)));
    if (!logs) {
      return failed_or(logs, {});
    }
    json messages = json::array();
    for (const auto& line : *logs) {
      messages.push_back(line.message);
    }
    return {{"ok", true}, {"messages", messages}};
  }
  if (op == "open_device") {
    auto device = client::open_device(args.at(1), args.at(2) == "1");
    if (!device) {
      return failed_or(device, {});
    }
    ifreq request{};
    if (::ioctl(device->get(), TUNGETIFF, &request) != 0) {
      return {{"ok", false}, {"error", std::string("TUNGETIFF: ") + std::strerror(errno)}};
    }
    return {{"ok", true}, {"device", std::string(request.ifr_name)}};
  }
  if (op == "set_device_route") {
    return failed_or(
        client::set_device_route(args.at(1), static_cast<std::uint32_t>(std::stoul(args.at(2))),
                                 args.at(3) == "1"),
        {{"ok", true}});
  }
  if (op == "set_device_proxy") {
    std::optional<client::DeviceProxy> proxy;
    const auto port = static_cast<std::uint16_t>(std::stoul(args.at(2)));
    if (port != 0) {
      proxy = client::DeviceProxy{port, args.at(3)};
    }
    return failed_or(client::set_device_proxy(args.at(1), proxy), {{"ok", true}});
  }
  if (op == "raw") {
    auto reply =
        client::with_connection<client::RuntimeSnapshot>([&](client::Connection& connection) {
          return client::request(args.at(1), connection, client::Dictionary());
        });
    return reply ? snapshot_of(*reply) : failed_or(reply, {});
  }
  // The service registry, as the application's helper administration asks it.
  if (op == "job_status" || op == "register_job" || op == "unregister_job") {
    quorvine::macos_service::Service job(args.at(1), args.size() > 2 && args[2] == "agent"
                                                         ? quorvine::macos_service::Kind::Agent
                                                         : quorvine::macos_service::Kind::Daemon);
    if (op == "job_status") {
      auto status = job.status();
      return status ? json{{"ok", true}, {"status", *status}} : failed_or(status, {});
    }
    return failed_or(op == "register_job" ? job.register_() : job.unregister_inner(false),
                     {{"ok", true}});
  }
  return {{"ok", false}, {"error", "unknown test operation " + op}};
}

}  // namespace

int main(int argc, char** argv) {
  if (!quorvine::platform::process_integrity::protect_self()) {
    return 3;
  }
  // Signed with the tests' key, it checks its services with that key too.
  static quorvine::platform::code_signature::TrustedKeyForTest test_key(QUORVINE_TEST_TRUSTED_KEY);
  static quorvine::platform::code_signature::TrustedTeamForTest test_team(
      QUORVINE_TEST_TRUSTED_TEAM);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "--dumpable") {
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    args.erase(args.begin());
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: client [--dumpable] <op> [arguments]\n");
    return 2;
  }
  const std::string& op = args.front();
  if (op == "idle") {
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args.at(1))));
    return 0;
  }
  if (op == "exec_race") {
    return exec_race(args);
  }
  if (op == "registry_ask") {
    return registry_ask(args);
  }
  if (op == "registry_exec_race") {
    return registry_exec_race(args);
  }
  if (op == "registry_fork_after_ready") {
    return registry_fork_after_ready(args);
  }
  if (op == "fork_send" || op == "fork_exit_send") {
    return fork_send(args, op == "fork_exit_send");
  }
  if (op == "exec_send") {
    return exec_send(args);
  }
  if (op == "send_inherited") {
    return send_inherited(args);
  }
  if (op == "hold") {
    return hold(args);
  }
  if (op == "borrow") {
    return borrow(args);
  }
  if (op == "flood") {
    return flood(args);
  }
  if (op == "full_frames") {
    return full_frames(args);
  }
  print(run(args));
  return 0;
}
