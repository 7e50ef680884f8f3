#pragma once
// One running instance per user: a lock and a Unix socket in the user's runtime folder. A second
// launch hands its arguments to the first and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace quorvine::shell {

// $XDG_RUNTIME_DIR/quorvine, or a private folder under /tmp named after the user id.
std::filesystem::path runtime_folder();

class SingleInstance {
 public:
  using Handler = std::function<void(const std::vector<std::string>& arguments)>;

  // The first instance: holds the lock and listens; null when another instance holds it. The
  // folder must be this user's with mode 0700; anything else is refused with a message.
  static base::Result<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::filesystem::path& folder, Handler handler);
  // Hands `arguments` to the running instance.
  static base::Result<base::Unit, std::string> hand_over(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& arguments);

  SingleInstance(int lock_fd, int listener_fd, std::filesystem::path socket_path, Handler handler);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

 private:
  void accept_loop(std::stop_token stop);
  void deliver(const std::string& message) const;

  int lock_fd_ = -1;
  int listener_fd_ = -1;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::jthread acceptor_;
};

}  // namespace quorvine::shell
