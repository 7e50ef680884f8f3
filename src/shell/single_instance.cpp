/*
 * Keeps one process per user by a file lock and receives the arguments of later launches over a
 * Unix socket beside it. A caller tries `acquire` first; a null instance is the cue for
 * `hand_over`, which sends the arguments and closes. In the first process one thread gathers each
 * client's bytes until the close, then `deliver` splits them and calls the handler on that same
 * thread. Shutdown runs in reverse: the thread ends, the socket goes, and the lock is released
 * last.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/sync.hpp"

namespace quorvine::shell {
namespace {

// The file itself stays behind after an exit; only the lock on it counts.
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// A stop request does not wake `poll`, so this bounds how long the destructor waits for an idle
// loop, and how late an idle deadline is noticed.
constexpr int kAcceptPollMs = 200;
// A longer message is dropped whole; nothing of it reaches the handler.
constexpr std::size_t kMaxMessage = 64 * 1024;
// A second launch sends its arguments at once and closes; a client that has not done so within
// this time is dropped. Clients are read side by side, so a silent one delays nobody else.
constexpr std::chrono::milliseconds kMessageTimeout{1000};
constexpr std::size_t kMaxPendingClients = 16;

// False when the path and its closing zero do not fit: with Linux's 108 bytes, 107 characters pass
// and 108 do not.
bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::filesystem::path runtime_folder() {
  // An empty variable counts as unset. For user 1000 the fallback is /tmp/quorvine-1000.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    return std::filesystem::path(runtime) / "quorvine";
  }
  return std::filesystem::path("/tmp") / ("quorvine-" + std::to_string(::getuid()));
}

base::Result<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& folder, Handler handler) {
  // An existing folder is accepted here and judged by the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(errno_text("cannot create the runtime folder"));
  }
  // Whoever can write in the folder could hold the lock and the socket in our place and be
  // handed our arguments.
  struct stat info {};
  // `lstat` looks at a symbolic link itself, so a link to a proper folder fails the directory
  // test.
  if (::lstat(folder.c_str(), &info) != 0) {
    return base::fail(errno_text("cannot read the runtime folder"));
  }
  // The mask includes the set-id and sticky bits, so 02700 is refused as well as 0755.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return base::fail("the runtime folder " + folder.string() +
                      " must be a folder of this user with mode 0700 (it is " +
                      (S_ISDIR(info.st_mode) ? "a folder" : "not a folder") + " of user " +
                      std::to_string(info.st_uid) + " with mode " + mode + ")");
  }
  // Close-on-exec matters for the lock: a child that inherited the descriptor would keep the lock
  // held after this process ended.
  const int lock_fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    return base::fail(errno_text("cannot open the instance lock"));
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno == EWOULDBLOCK) {
      return std::unique_ptr<SingleInstance>();
    }
    return base::fail(errno_text("cannot take the instance lock"));
  }
  // Touched only with the lock held, since removing the path sooner could cut off a live instance.
  // A leftover must go because `bind` refuses an existing path.
  const std::filesystem::path socket_path = folder / kSocketName;
  ::unlink(socket_path.c_str());  // left by a crashed instance; the lock says it is gone
  sockaddr_un address{};
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || !socket_address(socket_path, address) ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 8) != 0) {
    // Built before the closes, which may change `errno`.
    const std::string text = errno_text("cannot listen for second launches");
    if (listener >= 0) {
      ::close(listener);
    }
    ::close(lock_fd);
    return base::fail(text);
  }
  ::chmod(socket_path.c_str(), 0600);
  // Both descriptors now belong to the object, whose constructor starts the thread.
  return std::make_unique<SingleInstance>(lock_fd, listener, socket_path, std::move(handler));
}

// No answer is awaited: success means the bytes were accepted by the socket, not that the handler
// has run.
base::Result<base::Unit, std::string> SingleInstance::hand_over(
    const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  sockaddr_un address{};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !socket_address(folder / kSocketName, address) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const std::string text = errno_text("cannot reach the running instance");
    if (fd >= 0) {
      ::close(fd);
    }
    return base::fail(text);
  }
  // Each argument ends in a zero byte, so empty ones survive: "a" and "" become `a\0\0`. With no
  // arguments the message is empty, and the close alone makes the other side call its handler with
  // an empty list.
  std::string message;
  for (const std::string& argument : arguments) {
    message.append(argument);
    message.push_back('\0');
  }
  // `MSG_NOSIGNAL` turns a vanished reader into an error instead of a SIGPIPE that would end the
  // process.
  const bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(message.size());
  ::close(fd);
  if (!sent) {
    return base::fail(std::string("the running instance did not take the arguments"));
  }
  return base::Unit{};
}

SingleInstance::SingleInstance(int lock_fd, int listener_fd, std::filesystem::path socket_path,
                               Handler handler)
    : lock_fd_(lock_fd),
      listener_fd_(listener_fd),
      socket_path_(std::move(socket_path)),
      handler_(std::move(handler)) {
  // Started in the body, when the members the loop uses are set. The thread keeps `this`, so the
  // object must stay where it is; with copying deleted it cannot be moved either.
  acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

void SingleInstance::accept_loop(std::stop_token stop) {
  struct Client {
    int fd;
    // Set once at the accept; bytes that arrive later do not extend it.
    std::chrono::steady_clock::time_point deadline;
    std::string message;
  };
  std::vector<Client> clients;
  // Erasing keeps the order of the rest, so index 0 stays the oldest client.
  auto drop = [&clients](std::size_t index) {
    ::close(clients[index].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
  };
  while (!stop.stop_requested()) {
    // Rebuilt each round: slot 0 is the listener and client i sits in slot i + 1.
    std::vector<pollfd> watched{{listener_fd_, POLLIN, 0}};
    for (const Client& client : clients) {
      watched.push_back({client.fd, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), kAcceptPollMs) < 0) {
      continue;
    }
    // Read before accepting, so that indexes into `watched` still match `clients`.
    for (std::size_t i = clients.size(); i-- > 0;) {
      // Tests for any event, not just `POLLIN`, so that a hang-up is read too. The walk runs
      // backwards so that dropping client i leaves the lower indexes matched.
      if (watched[i + 1].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::recv(clients[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (got > 0) {
        clients[i].message.append(buffer, static_cast<std::size_t>(got));
        if (clients[i].message.size() > kMaxMessage) {
          drop(i);
        }
        continue;
      }
      // The sender closed: the message is whole.
      const std::string message = std::move(clients[i].message);
      // The text was moved out first, as dropping destroys the client. Its descriptor is closed
      // before the handler runs.
      drop(i);
      deliver(message);
    }
    const auto now = std::chrono::steady_clock::now();
    // Comes after the reads, so a message completed in this round is delivered even if its time
    // has just run out.
    for (std::size_t i = clients.size(); i-- > 0;) {
      if (clients[i].deadline <= now) {
        drop(i);
      }
    }
    // One client is accepted per round; others wait in the listen queue and make the next `poll`
    // return at once.
    if ((watched[0].revents & POLLIN) == 0) {
      continue;
    }
    const int client = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    // Only this user's processes may hand over arguments.
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    if (clients.size() >= kMaxPendingClients) {
      drop(0);  // the one that has waited longest
    }
    clients.push_back(Client{client, now + base::scaled(kMessageTimeout), {}});
  }
  // Messages still incomplete at the stop are discarded.
  for (const Client& client : clients) {
    ::close(client.fd);
  }
}

void SingleInstance::deliver(const std::string& message) const {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // `a\0b\0` gives "a" and "b". Text after the last zero byte is not an argument and is left out.
  for (std::size_t end; (end = message.find('\0', start)) != std::string::npos; start = end + 1) {
    arguments.push_back(message.substr(start, end - start));
  }
  if (handler_) {
    handler_(arguments);
  }
}

SingleInstance::~SingleInstance() {
  acceptor_.request_stop();
  // Joined by hand because the members are destroyed only after this body, and the loop must not
  // use descriptors closed below.
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  if (listener_fd_ >= 0) {
    ::close(listener_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Last, so that a successor cannot take the lock and bind its socket before the `unlink` above,
  // which would remove it.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
  }
}

}  // namespace quorvine::shell
