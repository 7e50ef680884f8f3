#pragma once
// The kernel's output: the masking of secrets in kernel and error texts, the bounded ring of
// kernel lines the page reads, and the reader threads that drain the kernel's output streams.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "base/time.hpp"
#include "store/record.hpp"

namespace quorvine::runtime {

// Known secrets (the controller secret, subscription tokens) masked wherever they stand; then,
// in one pass, leftmost first: http(s) URL queries ("?[REDACTED]"), URL userinfo up to the last
// '@' before the host ("[REDACTED]@"), UUIDs ("[UUID]"), values after a secret key and ':' or
// '=' ("token: [REDACTED]", a single-quoted value up to its closing quote), and values of keys
// quoted with either quote, also inside an escaped kernel message and when the value is a bare
// number. Any key ending in "token" is a secret key. Pure; never fails. Text that is not valid
// UTF-8 is decoded lossily first.
std::string redact(std::string_view text);

// One kernel log line as the page receives it.
struct RuntimeLog {
  base::Timestamp timestamp{};
  std::string level;
  std::string source;
  std::string message;

  friend bool operator==(const RuntimeLog&, const RuntimeLog&) = default;
};

inline auto record_table(record::Tag<RuntimeLog>) {
  return record::table<RuntimeLog>("RuntimeLog",
                                   record::required("timestamp", &RuntimeLog::timestamp),
                                   record::required("level", &RuntimeLog::level),
                                   record::required("source", &RuntimeLog::source),
                                   record::required("message", &RuntimeLog::message));
}

// The JSON array the page receives, keys in the order timestamp, level, source, message.
std::string runtime_logs_json(const std::vector<RuntimeLog>& lines);

inline constexpr std::size_t kLogRingCapacity = 2000;

// The newest kernel lines, shared by the supervisor and the reader threads.
class LogRing {
 public:
  void append(RuntimeLog line);
  // The newest `limit` lines, oldest first.
  std::vector<RuntimeLog> newest(std::size_t limit) const;
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<RuntimeLog> lines_;
};

using LogRingHandle = std::shared_ptr<LogRing>;

// Words of the table of hints.
inline constexpr std::string_view kSourceRuntime = "runtime";
inline constexpr std::string_view kSourceStdout = "stdout";
inline constexpr std::string_view kSourceStderr = "stderr";

// "error" for "level=error" or "level=fatal", "warn" for "level=warn", else "info";
// case-sensitive.
std::string_view classify_line(std::string_view line);

// A message about setting up the TUN device (the word tun, tunN, utun or utunN) or its routes
// (route, routes, routing), which is not about dialling a connection.
bool is_tun_setup_message(std::string_view message);

// The application-log hint for a kernel line of `level`, or empty when none applies.
std::string_view hint_for(std::string_view level, std::string_view message);

// Classifies, records a hint or the application's own line in the application log, and appends
// the masked line to the ring. Never fails.
void push_log(LogRing& ring, std::string_view level, std::string_view source,
              std::string_view message);

// The longest line kept: the rest of a longer line is dropped up to its line feed, while the
// stream is still drained to its end.
inline constexpr std::size_t kMaxLineBytes = 16384;

// Reads `stream` to its end on the calling thread, pushing each line with `source`.
void drain_log_stream(const LogRingHandle& ring, std::string_view source, base::process::Fd stream);

// Starts a detached thread that drains the stream. False when the thread could not be started
// (the stream is then closed, so the kernel sees a broken pipe rather than a stall).
bool spawn_log_reader(LogRingHandle ring, std::string source, base::process::Fd stream);

}  // namespace quorvine::runtime
