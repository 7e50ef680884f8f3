#pragma once
// The application log: the bounded, process-wide journal the page shows, mirrored into
// app-log-v1.json, and the scrubbing applied to every text shown to the user or logged.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::app_log {

// A single line of at most 640 characters with web and proxy addresses, credentials and paths
// inside home folders hidden. Input that is not valid UTF-8 is decoded lossily (U+FFFD) first.
// Never fails; safe to call from any thread.
std::string sanitize(std::string_view text);

// ---- entries ----

enum class LogLevel : std::uint8_t { Info = 0, Warn = 1, Error = 2 };

enum class LogSource : std::uint8_t {
  App = 0,
  Runtime = 1,
  NetworkPreflight = 2,
  StateRestore = 3,
  NodeStability = 4,
  Settings = 5,
  CoreNetwork = 6,
  LocalRouting = 7,
  SubscriptionTask = 8,
};

inline constexpr std::string_view kFileName = "app-log-v1.json";
inline constexpr std::size_t kMaxEntries = 2000;
// For the file, both when it is read and when it is written.
inline constexpr std::size_t kMaxBytes = 262144;
inline constexpr std::uint16_t kMinRetentionDays = 1;
inline constexpr std::uint16_t kMaxRetentionDays = 90;

inline constexpr std::string_view kLoadNotice =
    "旧日志无法读取；已建立新的有界日志，不影响代理运行";
inline constexpr std::string_view kWriteNotice =
    "应用日志写入失败，当前仅在内存中保留；请检查磁盘空间或目录权限";
inline constexpr std::string_view kNotInitialized = "应用日志尚未初始化";
inline constexpr std::string_view kRetentionRange = "应用日志保留天数必须在 1 到 90 之间";

// "info", "warn" or "error"; unknown codes read as "info".
std::string_view level_text(std::uint8_t level);
// "应用", "运行", ...; unknown codes read as "应用".
std::string_view source_display_name(std::uint8_t source);

// One stored entry. Codes are kept as stored, known or not.
struct Entry {
  std::int64_t timestamp_ms = 0;  // first occurrence, ms since the Unix epoch (UTC)
  std::uint8_t level = 0;
  std::uint8_t source = 0;
  std::string message;      // already sanitised
  std::uint32_t count = 1;  // occurrences folded into this entry

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The file's text: a compact array of [timestamp_ms,level,source,message,count], oldest first.
std::string serialize(const std::deque<Entry>& entries);
// Reads the file's text strictly; the error says what is wrong.
base::Result<std::deque<Entry>, std::string> parse(std::string_view text);

// ---- records for the page ----

struct LogEntry {
  std::int64_t timestamp = 0;
  std::string level;
  std::string source;
  std::string message;
  std::uint32_t count = 0;
};

inline auto record_table(record::Tag<LogEntry>) {
  return record::table<LogEntry>(
      "LogEntry", record::required("timestamp", &LogEntry::timestamp),
      record::required("level", &LogEntry::level), record::required("source", &LogEntry::source),
      record::required("message", &LogEntry::message), record::required("count", &LogEntry::count));
}

struct Snapshot {
  std::vector<LogEntry> entries;  // newest first
  std::uint32_t retention_hours = 0;
  std::int64_t max_bytes = static_cast<std::int64_t>(kMaxBytes);
  std::optional<std::string> storage_error;
};

inline auto record_table(record::Tag<Snapshot>) {
  return record::table<Snapshot>("Snapshot", record::required("entries", &Snapshot::entries),
                                 record::required("retentionHours", &Snapshot::retention_hours),
                                 record::required("maxBytes", &Snapshot::max_bytes),
                                 record::required("storageError", &Snapshot::storage_error));
}

// ---- the journal ----

// The journal's state and steps. Not thread-safe by itself: the process-wide journal is used only
// through the free functions below, which serialise every change under one mutex and leave the
// file writes to one writer thread, outside that mutex.
// Paths are native path text: this header stays free of <filesystem>, whose std::quoted would be
// found by argument-dependent lookup in files that include it for `sanitize`.
class Journal {
 public:
  // Loads the file at `path` as `initialize` describes (the clock must outlive the journal).
  static Journal open(std::string path, std::uint16_t retention_days, const base::Clock& clock);

  Journal(std::string path, std::uint16_t retention_days, const base::Clock& clock,
          std::deque<Entry> entries = {}, std::optional<std::string> storage_error = {});

  // Adds an event and writes the file (`add`, then `persist`).
  void record(std::uint8_t level, std::uint8_t source, std::string_view message);
  // Folds or appends an already sanitised message at the clock's now, in memory only.
  void add(std::uint8_t level, std::uint8_t source, std::string sanitized);
  // Applies retention and the entry limit at `now_ms`; true when entries were dropped.
  bool prune(std::int64_t now_ms);
  // The clock's now in ms since the Unix epoch.
  std::int64_t now_ms() const;
  // The file's text, after dropping the oldest entries (in memory too) until it fits.
  std::string file_text();
  // Sets the write notice after a failed write.
  void note_write_failure();
  // Writes the journal, dropping its oldest entries (in memory too) until the file fits.
  void persist();
  // Retention and limits now, persisted when that dropped anything.
  void prune_now();
  void set_retention_days(std::uint16_t days);
  // Stores the days and prunes in memory; true when entries were dropped.
  bool set_retention_days_in_memory(std::uint16_t days);
  Status clear();
  // After "[]" reached the file: forgets every entry but the `keep_newest` newest.
  void forget_all_but(std::size_t keep_newest);
  Snapshot snapshot();
  // The page record without pruning; messages not yet sanitised for the page.
  Snapshot view() const;
  // Entries ever appended (folds not counted).
  std::uint64_t appended() const { return appended_; }

  const std::deque<Entry>& entries() const { return entries_; }
  const std::optional<std::string>& storage_error() const { return storage_error_; }
  std::uint16_t retention_days() const { return retention_days_; }
  const std::string& path() const { return path_; }

 private:
  void drop_oldest();

  std::string path_;
  std::deque<Entry> entries_;
  std::deque<std::string> encoded_;  // each entry as the file holds it, kept beside it
  std::optional<std::string> storage_error_;
  std::uint16_t retention_days_;
  const base::Clock* clock_;
  std::uint64_t appended_ = 0;
};

// 0 becomes 1 and values above 90 become 90.
std::uint16_t clamp_retention_days(std::uint16_t days);

// ---- the process-wide journal (`JOURNAL`) ----

// Opens the journal once, at start-up; later calls change nothing. Never fails.
void initialize(const std::string& path, std::uint16_t retention_days);

// Adds an event; does nothing while the journal is not open (as in the helper daemon). The
// caller never waits for the disk: one writer thread writes the file after changes, and changes
// made while a write is under way go to the file together in the next write.
void record(std::uint8_t level, std::uint8_t source, std::string_view message);
inline void record(LogLevel level, LogSource source, std::string_view message) {
  record(static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(source), message);
}

// Waits until every change made before the call has been written (or its write has failed).
void flush();

void prune();
void set_retention_days(std::uint16_t days);
Status validate_retention_days(std::uint16_t days);
Status clear();
Result<Snapshot> snapshot();

// Installs a journal of its own in place of the process-wide one for its lifetime.
class ScopedJournalForTest {
 public:
  ScopedJournalForTest(const std::string& path, std::uint16_t retention_days,
                       const base::Clock& clock);
  ~ScopedJournalForTest();
  ScopedJournalForTest(const ScopedJournalForTest&) = delete;
  ScopedJournalForTest& operator=(const ScopedJournalForTest&) = delete;

  // The installed journal's entries, oldest first.
  std::deque<Entry> entries() const;

 private:
  std::optional<Journal> previous_;
};

// ---- page commands (the command table runs `application_logs` as a guarded read) ----

// Converted with AppError::dto: these two write no log line about their own failures.
base::Result<Snapshot, AppErrorDto> application_logs();
base::Result<base::Unit, AppErrorDto> clear_application_logs();

}  // namespace quorvine::app_log

namespace quorvine {

// The command-boundary conversion: records "操作失败：{code}（{stage}）" (error, source 应用), then
// returns the error's record for the page.
AppErrorDto dto(AppError error);

}  // namespace quorvine
