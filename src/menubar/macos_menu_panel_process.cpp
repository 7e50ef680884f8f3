#include "menubar/macos_menu_panel_process.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace quorvine::macos_menu_panel::process {
namespace {

template <typename T>
std::string encode_line(const T& value) {
  std::string line = record::write_compact(value);
  line.push_back('\n');
  return line;
}

template <typename T>
base::Result<T, std::string> decode_line(std::string_view line) {
  if (!base::utf8::is_valid(line)) {
    return base::fail(std::string("stream did not contain valid UTF-8"));
  }
  return record::parse<T>(line);
}

std::string system_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::string encode(const Snapshot& snapshot) {
  return encode_line(snapshot);
}
std::string encode(const Event& event) {
  return encode_line(event);
}

base::Result<Snapshot, std::string> decode_snapshot(std::string_view line) {
  return decode_line<Snapshot>(line);
}

base::Result<Event, std::string> decode_event(std::string_view line) {
  return decode_line<Event>(line);
}

base::Status<std::string> send(int fd, const Snapshot& snapshot) {
  const std::string line = encode(snapshot);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::fail(system_error("failed to write the status menu snapshot", errno));
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

base::Status<std::string> send(std::FILE* out, const Event& event) {
  const std::string line = encode(event);
  ::flockfile(out);
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), out);
  const bool flushed = written == line.size() && std::fflush(out) == 0;
  const int error = errno;
  ::funlockfile(out);
  if (!flushed) {
    return base::fail(system_error("failed to write the status menu event", error));
  }
  return {};
}

base::Result<std::optional<Snapshot>, std::string> receive(std::FILE* in) {
  std::string line;
  ::flockfile(in);
  int c = 0;
  while ((c = getc_unlocked(in)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') {
      break;
    }
  }
  const bool failed = ::ferror_unlocked(in) != 0;
  const int error = errno;
  ::funlockfile(in);
  if (failed) {
    return base::fail(system_error("failed to read standard input", error));
  }
  if (line.empty()) {
    return std::optional<Snapshot>();
  }
  auto snapshot = decode_snapshot(line);
  if (!snapshot) {
    return base::fail(snapshot.error());
  }
  return std::optional<Snapshot>(std::move(*snapshot));
}

}  // namespace quorvine::macos_menu_panel::process
