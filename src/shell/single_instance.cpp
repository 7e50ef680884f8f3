#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvine::shell {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr int kAcceptPollMs = 200;
constexpr std::size_t kMaxMessage = 64 * 1024;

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
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    return std::filesystem::path(runtime) / "quorvine";
  }
  return std::filesystem::path("/tmp") / ("quorvine-" + std::to_string(::getuid()));
}

base::Result<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& folder, Handler handler) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(errno_text("cannot create the runtime folder"));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return base::fail(std::string("the runtime folder is not a private folder of this user"));
  }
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
  const std::filesystem::path socket_path = folder / kSocketName;
  ::unlink(socket_path.c_str());  // left by a crashed instance; the lock says it is gone
  sockaddr_un address{};
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || !socket_address(socket_path, address) ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 8) != 0) {
    const std::string text = errno_text("cannot listen for second launches");
    if (listener >= 0) {
      ::close(listener);
    }
    ::close(lock_fd);
    return base::fail(text);
  }
  ::chmod(socket_path.c_str(), 0600);
  return std::make_unique<SingleInstance>(lock_fd, listener, socket_path, std::move(handler));
}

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
  std::string message;
  for (const std::string& argument : arguments) {
    message.append(argument);
    message.push_back('\0');
  }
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
  acceptor_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listener_fd_, POLLIN, 0};
      if (::poll(&ready, 1, kAcceptPollMs) <= 0) {
        continue;
      }
      const int client = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      // Only this user's processes may hand over arguments.
      ucred peer{};
      socklen_t length = sizeof(peer);
      const bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                             peer.uid == ::getuid();
      std::string message;
      char buffer[4096];
      for (ssize_t got; same_user && (got = ::recv(client, buffer, sizeof(buffer), 0)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(got));
        if (message.size() > kMaxMessage) {
          break;
        }
      }
      ::close(client);
      if (!same_user || message.size() > kMaxMessage) {
        continue;
      }
      std::vector<std::string> arguments;
      std::size_t start = 0;
      for (std::size_t end; (end = message.find('\0', start)) != std::string::npos;
           start = end + 1) {
        arguments.push_back(message.substr(start, end - start));
      }
      if (handler_) {
        handler_(arguments);
      }
    }
  });
}

SingleInstance::~SingleInstance() {
  acceptor_.request_stop();
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  if (listener_fd_ >= 0) {
    ::close(listener_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
  }
}

}  // namespace quorvine::shell
