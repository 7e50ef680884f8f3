#pragma once
// The kernel's log: text lines on stdout in the piped logger format, plus live subscribers for
// the controller's /logs stream.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace quorvine::kernel_standin {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4, Silent = 5 };

// "debug", "info", "warning", "error", "fatal"; the spelling of the `level=` field.
std::string_view level_name(Level level);

// Parses a configured level ("debug", "info", "warning", "error", "silent"; case-insensitive).
std::optional<Level> parse_level(std::string_view text);

// One line in the piped logger format: time="<RFC 3339>" level=<level> msg="<escaped text>".
std::string format_log_line(base::Timestamp time, Level level, std::string_view message);

struct LogEvent {
  base::Timestamp time;
  Level level = Level::Info;
  std::string message;
};

// The events one /logs reader receives; drops events while its queue is full, as the kernel does.
class LogSubscription {
 public:
  explicit LogSubscription(Level minimum) : minimum_(minimum) {}

  // Waits up to `timeout` for the next event; none on time-out or after close().
  std::optional<LogEvent> next(std::chrono::milliseconds timeout);
  void close();

 private:
  friend class Logger;
  void offer(const LogEvent& event);

  static constexpr std::size_t kCapacity = 1024;
  const Level minimum_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LogEvent> queue_;
  bool closed_ = false;
};

// Process-wide writer of the log lines; lines are written whole so threads never interleave.
class Logger {
 public:
  static Logger& instance();

  void set_threshold(Level level) { threshold_.store(level); }
  Level threshold() const { return threshold_.load(); }

  void log(Level level, std::string_view message);
  void debug(std::string_view message) { log(Level::Debug, message); }
  void info(std::string_view message) { log(Level::Info, message); }
  void warning(std::string_view message) { log(Level::Warning, message); }
  void error(std::string_view message) { log(Level::Error, message); }

  // An info line written whatever the threshold: the bound address of an ephemeral port is the
  // only way a caller learns it.
  void announce(std::string_view message);

  // Writes bytes and a line feed to stdout as they are, bypassing format and threshold.
  void write_raw_line(std::string_view bytes);

  std::shared_ptr<LogSubscription> subscribe(Level minimum);

 private:
  Logger() = default;
  void emit(Level level, std::string_view message, bool always);
  void write_stdout(std::string_view bytes);

  std::atomic<Level> threshold_{Level::Info};
  std::mutex write_mutex_;
  std::mutex subscribers_mutex_;
  std::vector<std::weak_ptr<LogSubscription>> subscribers_;
};

inline Logger& logger() {
  return Logger::instance();
}

}  // namespace quorvine::kernel_standin
