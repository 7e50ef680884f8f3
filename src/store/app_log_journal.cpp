// The journal of the application log, its file format and the commands around it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "store/app_log.hpp"
#include "store/known_secrets.hpp"
#include "store/storage.hpp"

namespace quorvine::app_log {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kFoldWindowMs = 60'000;
// Entries dated this far ahead survive pruning (clocks of other runs may have been ahead).
constexpr std::int64_t kFutureToleranceMs = 60'000;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

constexpr std::string_view kLevelTexts[] = {"info", "warn", "error"};
constexpr std::string_view kSourceNames[] = {"应用",     "运行",       "网络预检",
                                             "状态恢复", "节点稳定性", "设置",
                                             "核心网络", "本地路由",   "订阅任务"};

constexpr std::string_view kFailurePrefix = "操作失败：";
constexpr std::string_view kFailureOpen = "（";
constexpr std::string_view kFailureClose = "）";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::string serialize_entry(const Entry& entry) {
  base::json::Writer writer(base::json::Writer::Style::Compact);
  writer.begin_array();
  writer.integer(entry.timestamp_ms);
  writer.unsigned_integer(entry.level);
  writer.unsigned_integer(entry.source);
  writer.string(entry.message);
  writer.unsigned_integer(entry.count);
  writer.end_array();
  return writer.take();
}

// Joins serialised entries as the file's array.
template <typename Parts>
std::string join_entries(const Parts& parts) {
  std::size_t size = parts.size() + 2;
  for (const std::string& part : parts) {
    size += part.size();
  }
  std::string text;
  text.reserve(size);
  text += '[';
  bool first = true;
  for (const std::string& part : parts) {
    if (!first) {
      text += ',';
    }
    first = false;
    text += part;
  }
  text += ']';
  return text;
}

template <typename T>
bool read_field(record::Reader& reader, T& out) {
  bool has_element = false;
  if (!reader.next_element(has_element)) {
    return false;
  }
  if (!has_element) {
    return reader.fail("invalid length: an entry holds exactly 5 values");
  }
  return record::Codec<T>::read(reader, out);
}

bool read_entry(record::Reader& reader, Entry& entry) {
  if (reader.peek() != base::json::Peek::Array) {
    return record::invalid_type(reader, "an entry array");
  }
  return reader.begin_array() && read_field(reader, entry.timestamp_ms) &&
         read_field(reader, entry.level) && read_field(reader, entry.source) &&
         read_field(reader, entry.message) && read_field(reader, entry.count) && reader.end_array();
}

// Loads the file for `Journal::open`: entries, or a notice when the file is there but unusable.
std::pair<std::deque<Entry>, std::optional<std::string>> load(const fs::path& path) {
  const auto unreadable = [] {
    return std::pair<std::deque<Entry>, std::optional<std::string>>{{}, std::string(kLoadNotice)};
  };
  // Only a missing file is a first start; one that cannot be looked up is unusable, not absent.
  auto present = storage::file_present(path);
  if (!present) {
    return unreadable();
  }
  if (!*present) {
    return {};
  }
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > kMaxBytes) {
    return unreadable();
  }
  auto text = storage::read_file(path);
  // The file may have grown between the size check and the read.
  if (!text || text->size() > kMaxBytes) {
    return unreadable();
  }
  auto entries = parse(*text);
  if (!entries) {
    return unreadable();
  }
  return {std::move(entries).value(), std::nullopt};
}

AppError not_initialized() {
  return AppError::io(std::string(kNotInitialized));
}

}  // namespace

std::string_view level_text(std::uint8_t level) {
  return level < std::size(kLevelTexts) ? kLevelTexts[level] : kLevelTexts[0];
}

std::string_view source_display_name(std::uint8_t source) {
  return source < std::size(kSourceNames) ? kSourceNames[source] : kSourceNames[0];
}

std::string serialize(const std::deque<Entry>& entries) {
  std::vector<std::string> parts;
  parts.reserve(entries.size());
  for (const Entry& entry : entries) {
    parts.push_back(serialize_entry(entry));
  }
  return join_entries(parts);
}

base::Result<std::deque<Entry>, std::string> parse(std::string_view text) {
  record::Reader reader(text);
  std::deque<Entry> entries;
  if (reader.peek() != base::json::Peek::Array) {
    record::invalid_type(reader, "an array of entries");
    return base::fail(reader.error());
  }
  bool has_element = false;
  if (!reader.begin_array()) {
    return base::fail(reader.error());
  }
  while (reader.next_element(has_element) && has_element) {
    if (!read_entry(reader, entries.emplace_back())) {
      return base::fail(reader.error());
    }
  }
  if (reader.failed() || !reader.end_array() || !reader.finish()) {
    return base::fail(reader.error());
  }
  return entries;
}

std::uint16_t clamp_retention_days(std::uint16_t days) {
  return std::clamp(days, kMinRetentionDays, kMaxRetentionDays);
}

// ---- Journal ----

Journal Journal::open(std::string path, std::uint16_t retention_days, const base::Clock& clock) {
  auto [entries, notice] = load(path);
  Journal journal(std::move(path), retention_days, clock, std::move(entries), std::move(notice));
  const std::size_t loaded = journal.entries_.size();
  journal.prune(journal.now_ms());
  if (journal.entries_.size() != loaded) {
    journal.persist();
  }
  return journal;
}

Journal::Journal(std::string path, std::uint16_t retention_days, const base::Clock& clock,
                 std::deque<Entry> entries, std::optional<std::string> storage_error)
    : path_(std::move(path)),
      entries_(std::move(entries)),
      storage_error_(std::move(storage_error)),
      retention_days_(clamp_retention_days(retention_days)),
      clock_(&clock) {
  for (const Entry& entry : entries_) {
    encoded_.push_back(serialize_entry(entry));
  }
}

void Journal::drop_oldest() {
  entries_.pop_front();
  encoded_.pop_front();
}

std::int64_t Journal::now_ms() const {
  return std::chrono::floor<std::chrono::milliseconds>(clock_->now()).time_since_epoch().count();
}

bool Journal::prune(std::int64_t now_ms) {
  const std::int64_t cutoff = saturating_add(now_ms, -(retention_days_ * kDayMs));
  const std::int64_t upper = saturating_add(now_ms, kFutureToleranceMs);
  const std::size_t before = entries_.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < before; ++i) {
    const std::int64_t timestamp = entries_[i].timestamp_ms;
    if (timestamp < cutoff || timestamp > upper) {
      continue;
    }
    if (kept != i) {
      entries_[kept] = std::move(entries_[i]);
      encoded_[kept] = std::move(encoded_[i]);
    }
    ++kept;
  }
  entries_.resize(kept);
  encoded_.resize(kept);
  while (entries_.size() > kMaxEntries) {
    drop_oldest();
  }
  return entries_.size() != before;
}

std::string Journal::file_text() {
  // Entries keep their serialised form, so a record only encodes what it changed, and dropping
  // the oldest subtracts its length: trimming a journal far over the cap stays linear.
  std::size_t total =
      std::accumulate(encoded_.begin(), encoded_.end(), std::size_t{2},
                      [](std::size_t sum, const std::string& part) { return sum + part.size(); }) +
      (encoded_.empty() ? 0 : encoded_.size() - 1);
  while (total > kMaxBytes && !entries_.empty()) {
    total -= encoded_.front().size() + (encoded_.size() > 1 ? 1 : 0);
    drop_oldest();
  }
  return join_entries(encoded_);
}

void Journal::note_write_failure() {
  storage_error_ = std::string(kWriteNotice);
}

void Journal::persist() {
  if (!storage::write_private_atomic(path_, file_text())) {
    note_write_failure();
  }
}

void Journal::record(std::uint8_t level, std::uint8_t source, std::string_view message) {
  add(level, source, sanitize(known_secrets::mask(message)));
  persist();
}

void Journal::add(std::uint8_t level, std::uint8_t source, std::string sanitized) {
  const std::int64_t now = now_ms();
  prune(now);
  Entry* newest = entries_.empty() ? nullptr : &entries_.back();
  // Unsigned, so that an entry dated ahead of now is never "within the window".
  const bool folds =
      newest != nullptr && newest->level == level && newest->source == source &&
      newest->message == sanitized &&
      static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(newest->timestamp_ms) <
          static_cast<std::uint64_t>(kFoldWindowMs);
  if (folds) {
    if (newest->count < kMaxCount) {
      ++newest->count;
      encoded_.back() = serialize_entry(*newest);
    }
  } else {
    entries_.push_back(Entry{now, level, source, std::move(sanitized), 1});
    encoded_.push_back(serialize_entry(entries_.back()));
    ++appended_;
  }
  prune(now);
}

void Journal::prune_now() {
  if (prune(now_ms())) {
    persist();
  }
}

void Journal::set_retention_days(std::uint16_t days) {
  retention_days_ = clamp_retention_days(days);
  prune_now();
}

bool Journal::set_retention_days_in_memory(std::uint16_t days) {
  retention_days_ = clamp_retention_days(days);
  return prune(now_ms());
}

Status Journal::clear() {
  auto written = storage::write_private_atomic(path_, "[]");
  if (!written) {
    return written;
  }
  entries_.clear();
  encoded_.clear();
  storage_error_.reset();
  return base::Unit{};
}

void Journal::forget_all_but(std::size_t keep_newest) {
  while (entries_.size() > keep_newest) {
    drop_oldest();
  }
  storage_error_.reset();
}

Snapshot Journal::view() const {
  Snapshot view;
  view.entries.reserve(entries_.size());
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    view.entries.push_back(LogEntry{entry->timestamp_ms, std::string(level_text(entry->level)),
                                    std::string(source_display_name(entry->source)), entry->message,
                                    entry->count});
  }
  view.retention_hours = static_cast<std::uint32_t>(retention_days_) * 24;
  view.storage_error = storage_error_;
  return view;
}

Snapshot Journal::snapshot() {
  prune_now();
  Snapshot page = view();
  for (LogEntry& entry : page.entries) {
    entry.message = sanitize(entry.message);
  }
  return page;
}

// ---- the process-wide journal ----

namespace {

// The installed journal, its writer thread and the bookkeeping between them. Records change the
// journal in memory under `mutex`; the writer takes the file's text under it and writes without
// it, so a record never waits for the disk, and every change made during a write goes out
// together with the next one. `file_mutex` keeps the writer and `clear` from writing at once.
struct Slot {
  std::mutex mutex;
  std::optional<Journal> journal;
  std::atomic<bool> open{false};
  std::uint64_t requested = 0;  // bumped by every change the file must show
  std::uint64_t written = 0;    // the last request a finished write covered
  bool writer_running = false;
  std::condition_variable wake_writer;
  std::condition_variable write_done;
  std::mutex file_mutex;
};

Slot& journal_slot() {
  // Never destroyed: threads may still log while the process's statics are torn down.
  static Slot* const slot = new Slot();
  return *slot;
}

// Writes what is pending, if anything; the journal's mutex is not held during the write.
void write_pending(Slot& slot) {
  const std::lock_guard file(slot.file_mutex);
  std::unique_lock lock(slot.mutex);
  const std::uint64_t covered = slot.requested;
  if (!slot.journal || slot.written >= covered) {
    slot.written = std::max(slot.written, covered);
    slot.write_done.notify_all();
    return;
  }
  const std::string text = slot.journal->file_text();
  const std::string path = slot.journal->path();
  lock.unlock();
  const bool ok = storage::write_private_atomic(path, text).ok();
  lock.lock();
  // A journal swapped in meanwhile (tests only) has a path of its own.
  if (!ok && slot.journal && slot.journal->path() == path) {
    slot.journal->note_write_failure();
  }
  slot.written = std::max(slot.written, covered);
  slot.write_done.notify_all();
}

[[noreturn]] void writer_loop(Slot& slot) {
  for (;;) {
    {
      std::unique_lock lock(slot.mutex);
      slot.wake_writer.wait(lock, [&] { return slot.written < slot.requested; });
    }
    write_pending(slot);
  }
}

// Under `slot.mutex`: asks the writer for a write, starting it on first use. False when no
// thread could be started: the caller then writes itself.
bool request_write(Slot& slot) {
  ++slot.requested;
  if (!slot.writer_running) {
    try {
      std::thread([&slot] { writer_loop(slot); }).detach();
      slot.writer_running = true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  slot.wake_writer.notify_one();
  return true;
}

void write_unless_queued(Slot& slot, bool queued) {
  if (!queued) {
    write_pending(slot);
  }
}

void flush_at_exit() {
  flush();
}

}  // namespace

void initialize(const std::string& path, std::uint16_t retention_days) {
  Slot& slot = journal_slot();
  const std::lock_guard lock(slot.mutex);
  // Opening a second journal would rewrite the file behind the installed one.
  if (slot.journal) {
    return;
  }
  slot.journal.emplace(Journal::open(path, retention_days, base::Clock::system()));
  slot.open = true;
  // Records made just before an exit still reach the file; the application ends with
  // quick_exit, which runs only the handlers registered for it.
  static const bool registered =
      std::atexit(flush_at_exit) == 0 && std::at_quick_exit(flush_at_exit) == 0;
  (void)registered;
}

void record(std::uint8_t level, std::uint8_t source, std::string_view message) {
  Slot& slot = journal_slot();
  if (!slot.open.load(std::memory_order_acquire)) {
    return;
  }
  // The patterns run before the lock, so concurrent records only queue for the short update.
  std::string text = sanitize(known_secrets::mask(message));
  bool queued = true;
  {
    const std::lock_guard lock(slot.mutex);
    if (!slot.journal) {
      return;
    }
    slot.journal->add(level, source, std::move(text));
    queued = request_write(slot);
  }
  write_unless_queued(slot, queued);
}

void flush() {
  Slot& slot = journal_slot();
  std::unique_lock lock(slot.mutex);
  const std::uint64_t target = slot.requested;
  if (!slot.writer_running) {
    lock.unlock();
    write_pending(slot);
    return;
  }
  slot.write_done.wait(lock, [&] { return slot.written >= target; });
}

void prune() {
  Slot& slot = journal_slot();
  bool queued = true;
  {
    const std::lock_guard lock(slot.mutex);
    if (!slot.journal || !slot.journal->prune(slot.journal->now_ms())) {
      return;
    }
    queued = request_write(slot);
  }
  write_unless_queued(slot, queued);
}

void set_retention_days(std::uint16_t days) {
  Slot& slot = journal_slot();
  bool queued = true;
  {
    const std::lock_guard lock(slot.mutex);
    if (!slot.journal || !slot.journal->set_retention_days_in_memory(days)) {
      return;
    }
    queued = request_write(slot);
  }
  write_unless_queued(slot, queued);
}

Status validate_retention_days(std::uint16_t days) {
  if (days < kMinRetentionDays || days > kMaxRetentionDays) {
    return fail(AppError::invalid_input(std::string(kRetentionRange)));
  }
  return base::Unit{};
}

Status clear() {
  Slot& slot = journal_slot();
  const std::lock_guard file(slot.file_mutex);
  std::string path;
  std::uint64_t appended_before = 0;
  {
    const std::lock_guard lock(slot.mutex);
    if (!slot.journal) {
      return fail(not_initialized());
    }
    path = slot.journal->path();
    appended_before = slot.journal->appended();
  }
  // Records may arrive while "[]" is written; they stay and go out with the next write.
  auto written = storage::write_private_atomic(path, "[]");
  if (!written) {
    return written;
  }
  const std::lock_guard lock(slot.mutex);
  if (slot.journal && slot.journal->path() == path) {
    const auto arrived = static_cast<std::size_t>(slot.journal->appended() - appended_before);
    slot.journal->forget_all_but(arrived);
    if (arrived > 0) {
      // Without a writer thread the next record writes them.
      request_write(slot);
    }
  }
  return base::Unit{};
}

Result<Snapshot> snapshot() {
  Slot& slot = journal_slot();
  Snapshot page;
  bool queued = true;
  {
    const std::lock_guard lock(slot.mutex);
    if (!slot.journal) {
      return fail(not_initialized());
    }
    const bool pruned = slot.journal->prune(slot.journal->now_ms());
    page = slot.journal->view();
    if (pruned) {
      queued = request_write(slot);
    }
  }
  write_unless_queued(slot, queued);
  // Sanitised again for the page, outside the lock.
  for (LogEntry& entry : page.entries) {
    entry.message = sanitize(entry.message);
  }
  return page;
}

ScopedJournalForTest::ScopedJournalForTest(const std::string& path, std::uint16_t retention_days,
                                           const base::Clock& clock) {
  Slot& slot = journal_slot();
  Journal opened = Journal::open(path, retention_days, clock);
  flush();
  const std::lock_guard file(slot.file_mutex);
  const std::lock_guard lock(slot.mutex);
  previous_ = std::exchange(slot.journal, std::move(opened));
  slot.open = true;
}

ScopedJournalForTest::~ScopedJournalForTest() {
  Slot& slot = journal_slot();
  flush();
  const std::lock_guard file(slot.file_mutex);
  const std::lock_guard lock(slot.mutex);
  slot.journal = std::move(previous_);
  slot.open = slot.journal.has_value();
}

std::deque<Entry> ScopedJournalForTest::entries() const {
  Slot& slot = journal_slot();
  const std::lock_guard lock(slot.mutex);
  return slot.journal ? slot.journal->entries() : std::deque<Entry>{};
}

// ---- commands ----

base::Result<Snapshot, AppErrorDto> application_logs() {
  auto view = snapshot();
  if (!view) {
    return base::fail(view.error().dto());
  }
  return std::move(view).value();
}

base::Result<base::Unit, AppErrorDto> clear_application_logs() {
  auto cleared = clear();
  if (!cleared) {
    return base::fail(cleared.error().dto());
  }
  return base::Unit{};
}

}  // namespace quorvine::app_log

namespace quorvine {

AppErrorDto dto(AppError error) {
  std::string line(app_log::kFailurePrefix);
  line += error.code();
  line += app_log::kFailureOpen;
  line += error.stage();
  line += app_log::kFailureClose;
  app_log::record(app_log::LogLevel::Error, app_log::LogSource::App, line);
  return error.dto();
}

}  // namespace quorvine
