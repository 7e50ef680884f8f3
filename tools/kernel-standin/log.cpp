/*
 * Formats log messages and hands them to stdout and to subscribers. `emit` stamps each event once,
 * writes it if the threshold allows, and offers it to the live subscriptions whatever the
 * threshold, since each has its own minimum level. A subscription is a bounded queue that its
 * owner drains with `next`, so a slow reader loses events and does not hold up the logging thread.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

// Escapes like Go's %q does for the logger's quoted values, so a message stays on one line.
std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t scalar = base::utf8::next(text, pos);
    // A replacement character truly present in the text takes several bytes, so one decoded from a
    // single high byte marks invalid input. The byte 0xff is therefore escaped, while a real
    // replacement character is copied.
    const bool invalid = scalar == base::utf8::kReplacement && pos - start == 1 &&
                         static_cast<unsigned char>(text[start]) >= 0x80;
    if (invalid) {
      out += hex_escape(static_cast<unsigned char>(text[start]));
      continue;
    }
    switch (scalar) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        if (scalar < 0x20 || scalar == 0x7f) {
          out += hex_escape(static_cast<unsigned char>(scalar));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
    case Level::Silent:
      return "silent";
  }
  return "info";
}

// Case does not matter, but the full name does: "WARNING" parses and "warn" does not. Fatal is
// left out of the list, so it cannot be chosen as a level.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (Level level : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Silent}) {
    if (lower == level_name(level)) {
      return level;
    }
  }
  return std::nullopt;
}

std::string format_log_line(base::Timestamp time, Level level, std::string_view message) {
  std::string line = "time=\"";
  line += base::format_rfc3339(time);
  line += "\" level=";
  line += level_name(level);
  line += " msg=";
  line += quote(message);
  return line;
}

// Events queued before `close` are still delivered. An empty result means the timeout passed or
// the subscription is closed and drained.
std::optional<LogEvent> LogSubscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) {
    return std::nullopt;
  }
  LogEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void LogSubscription::close() {
  {
    // Setting the flag under the lock keeps a waiter from missing it between its check and its
    // sleep.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void LogSubscription::offer(const LogEvent& event) {
  if (event.level < minimum_) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // When the queue is full the new event is dropped and the older ones stay.
    if (closed_ || queue_.size() >= kCapacity) {
      return;
    }
    queue_.push_back(event);
  }
  ready_.notify_one();
}

Logger& Logger::instance() {
  static Logger* const the_logger = new Logger();  // never destroyed: threads may log at exit
  return *the_logger;
}

void Logger::announce(std::string_view message) {
  emit(Level::Info, message, true);
}

void Logger::log(Level level, std::string_view message) {
  emit(level, message, false);
}

void Logger::emit(Level level, std::string_view message, bool always) {
  const LogEvent event{base::now_utc(), level, std::string(message)};
  const Level threshold = threshold_.load();
  // The separate test for Silent keeps stdout quiet whatever the message's level; only `announce`
  // gets past it.
  if (always || (level >= threshold && threshold != Level::Silent)) {
    write_stdout(format_log_line(event.time, level, message) + "\n");
  }
  // Subscriptions are collected under the lock and served after it, so no queue lock is taken
  // while the list is locked.
  std::vector<std::shared_ptr<LogSubscription>> live;
  {
    std::lock_guard lock(subscribers_mutex_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto subscription = weak.lock()) {
        live.push_back(std::move(subscription));
      }
    }
  }
  for (const auto& subscription : live) {
    subscription->offer(event);
  }
}

void Logger::write_raw_line(std::string_view bytes) {
  std::string line(bytes);
  line.push_back('\n');
  write_stdout(line);
}

// The logger keeps only a weak reference: the caller must hold the result, and dropping it ends
// the subscription.
std::shared_ptr<LogSubscription> Logger::subscribe(Level minimum) {
  auto subscription = std::make_shared<LogSubscription>(minimum);
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.push_back(subscription);
  return subscription;
}

void Logger::write_stdout(std::string_view bytes) {
  // Held for the whole loop, because one line may need several writes and another thread's output
  // must not land between them.
  std::lock_guard lock(write_mutex_);
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // stdout gone: the kernel keeps running without its log
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace quorvine::kernel_standin
