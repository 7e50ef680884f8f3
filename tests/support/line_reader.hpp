#pragma once
// Whole lines, each with its line feed, from a descriptor a child process writes to.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace quorvine::test {

class LineReader {
 public:
  // The next whole line, or an empty text when none comes within `wait` or the stream ends.
  std::string next(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
        return {};
      }
      char chunk[4096];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        return {};
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  std::string buffer_;
};

}  // namespace quorvine::test
