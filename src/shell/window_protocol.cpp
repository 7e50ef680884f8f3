/*
 * Moves lines over a stream socket, where one send or read may carry part of a line or several.
 * `write_all` repeats until every byte is taken, `LineReader` buffers what arrives and cuts it at
 * line feeds, and `from_hex` restores bytes sent as text.
 */
#include "shell/window_protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/hex.hpp"

namespace quorvine::window_protocol {

bool write_all(int fd, std::string_view bytes, std::optional<std::chrono::nanoseconds> limit) {
  const auto deadline =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::nanoseconds{});
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a dead peer is an answer, not a signal.
    const ssize_t sent =
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (limit ? MSG_DONTWAIT : 0));
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && limit && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline covers the whole message, not each attempt: with a 500 ms limit and 200 ms
      // spent, `poll` waits at most 300. Less than a whole millisecond left counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
      if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) == 0) {
        return false;
      }
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // The buffer is searched before reading, since one read can bring several lines. An unfinished
    // line at the end of the stream is not returned.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (ended_ || buffer_.size() > kMaxLine) {
      ended_ = true;
      return std::nullopt;
    }
    char chunk[16384];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ended_ = true;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = base::hex_digit_value(hex[i]);
    const int low = base::hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // For example, "4a" gives 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace quorvine::window_protocol
