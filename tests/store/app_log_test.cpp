/*
 * Tests a log journal that holds its entries in memory and mirrors them to a compact JSON file. A
 * recorded message is sanitised, folded into the newest entry or appended, and the list is then
 * held to limits of age, number and bytes; the tests read the outcome back through entries,
 * snapshot and the file. The JournalTest cases own a journal with a clock moved by hand. The
 * ProcessJournal cases go through the process-wide functions and also mask known secrets, which
 * are shared state that a test has to clear again, and where records are checked in the file,
 * flush comes before the reading.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "store/app_log.hpp"
#include "store/known_secrets.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::app_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed time, 07:00 UTC on 6 May 2024, so that ages and timestamps in the files can be worked
// out exactly.
const base::Timestamp kStart = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h;
// Computed from the constant above when the program starts, in order of definition, so it has to
// stay below it.
const std::int64_t kStartMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kStart.time_since_epoch()).count();
constexpr std::int64_t kDayMs = 86'400'000;

// A missing file reads as an empty string, so comparing with "[]" also proves that the file
// exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  // The stream is a temporary that closes at the end of this statement, so the whole text is in
  // the file when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Entry entry_at(std::int64_t timestamp_ms, std::string message, std::uint32_t count = 1) {
  return Entry{timestamp_ms, 0, 0, std::move(message), count};
}

// Gives each test its own folder and its own clock at kStart. A journal made in a test body is
// destroyed before both, which matters because it is handed the clock.
class JournalTest : public testing::Test {
 protected:
  fs::path file() const { return dir_.path() / std::string(kFileName); }
  Journal open(std::uint16_t retention_days = 3) {
    return Journal::open(file().string(), retention_days, clock_);
  }
  void advance_ms(std::int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }

  test::TempDir dir_;
  base::ManualClockForTest clock_{kStart};
};

// ---- folding ----

struct Event {
  std::int64_t at_ms;  // since the start
  std::uint8_t level;
  std::uint8_t source;
  std::string message;
};

// An entry left after folding: the time of its first occurrence since the start, and how many
// records it stands for.
struct Folded {
  std::int64_t at_ms;
  std::uint32_t count;
};

struct FoldCase {
  std::string name;
  std::vector<Event> events;
  std::vector<Folded> expected;
};

// googletest calls this to show the parameter, so a failure names the case instead of dumping the
// struct.
void PrintTo(const FoldCase& value, std::ostream* out) {
  *out << value.name;
}

class Folding : public JournalTest, public testing::WithParamInterface<FoldCase> {};

TEST_P(Folding, OnlyTheNewestEntryWithinAMinuteOfItsFirstOccurrenceCounts) {
  Journal journal = open();
  std::int64_t now = 0;
  for (const Event& event : GetParam().events) {
    // Events give their time since the start while the clock takes steps, so the difference is
    // added: 30'000 and then 60'000 are two steps of 30 seconds.
    advance_ms(event.at_ms - now);
    now = event.at_ms;
    journal.record(event.level, event.source, event.message);
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> got;
  for (const Entry& entry : journal.entries()) {
    // Time and count are enough to tell the cases apart; level, source and message are covered by
    // the comparison with the file.
    got.emplace_back(entry.timestamp_ms - kStartMs, entry.count);
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> want;
  for (const Folded& folded : GetParam().expected) {
    want.emplace_back(folded.at_ms, folded.count);
  }
  EXPECT_EQ(got, want);
  // The file mirrors memory after every record.
  EXPECT_EQ(parse(read_text(file())).value(), journal.entries());
}

// The minute runs from an entry's first occurrence and is not renewed. With a tick every 30
// seconds, the one at 30'000 joins the entry of 0; the one at 60'000 is a full minute away and
// starts a new entry, which takes the one at 90'000; 120'000 starts a third. In Alternating, the
// last A stays apart because B is then the newest entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, Folding,
    testing::Values(
        FoldCase{"JustInsideTheWindow", {{0, 0, 1, "a"}, {59'999, 0, 1, "a"}}, {{0, 2}}},
        FoldCase{"AtTheWindow", {{0, 0, 1, "a"}, {60'000, 0, 1, "a"}}, {{0, 1}, {60'000, 1}}},
        FoldCase{"Alternating",
                 {{0, 0, 1, "A"}, {300, 0, 1, "B"}, {600, 0, 1, "A"}},
                 {{0, 1}, {300, 1}, {600, 1}}},
        FoldCase{"EveryThirtySecondsForTwoMinutes",
                 {{0, 0, 1, "tick"},
                  {30'000, 0, 1, "tick"},
                  {60'000, 0, 1, "tick"},
                  {90'000, 0, 1, "tick"},
                  {120'000, 0, 1, "tick"}},
                 {{0, 2}, {60'000, 2}, {120'000, 1}}},
        FoldCase{"OtherLevel", {{0, 0, 1, "a"}, {1, 1, 1, "a"}}, {{0, 1}, {1, 1}}},
        FoldCase{"OtherSource", {{0, 0, 1, "a"}, {1, 0, 2, "a"}}, {{0, 1}, {1, 1}}},
        // Compared after sanitising: the hidden addresses differ, the stored texts do not.
        FoldCase{"DifferentHiddenAddresses",
                 {{0, 2, 0, "拉取失败 https://a.example/x?token=1"},
                  {5, 2, 0, "拉取失败 https://b.example/y?token=2"}},
                 {{0, 2}}}),
    [](const testing::TestParamInfo<FoldCase>& tested) { return tested.param.name; });

TEST_F(JournalTest, RecordStoresTheSanitisedMessageWithTheFirstTimestamp) {
  Journal journal = open();
  // The address is replaced up to the next space, user and password with it, and the line feed
  // goes without a space in its place.
  journal.record(1, 3, "连接 http://user:pw@host/x 失败\n重试");
  ASSERT_EQ(journal.entries().size(), 1U);
  EXPECT_EQ(journal.entries()[0], (Entry{kStartMs, 1, 3, "连接 [地址已隐藏] 失败重试", 1}));
}

TEST_F(JournalTest, CountStopsAtItsMaximum) {
  // Starts from the largest 32-bit count, where one more would wrap to 0. The record is still
  // folded, so there is one entry and its count stays.
  write_text(file(), "[[" + std::to_string(kStartMs) + ",0,0,\"a\",4294967295]]");
  Journal journal = open();
  journal.record(0, 0, "a");
  ASSERT_EQ(journal.entries().size(), 1U);
  EXPECT_EQ(journal.entries()[0].count, 4294967295U);
}

TEST_F(JournalTest, EntriesAheadOfNowAreKeptWithinAMinuteButNeverFoldedInto) {
  // The clock stands at kStart, so "a" lies 30 seconds in the future and "b" 61, one second beyond
  // what is tolerated.
  write_text(file(), "[[" + std::to_string(kStartMs + 30'000) + ",0,0,\"a\",1],[" +
                         std::to_string(kStartMs + 61'000) + ",0,0,\"b\",1]]");
  Journal journal = open();
  // The entry 61 s ahead went at the opening prune, and the file was rewritten without it.
  ASSERT_EQ(journal.entries().size(), 1U);
  EXPECT_EQ(parse(read_text(file())).value(), journal.entries());

  // Same level, source and text as the kept entry, but that one is later than now, so a new entry
  // is made.
  journal.record(0, 0, "a");
  ASSERT_EQ(journal.entries().size(), 2U);
  EXPECT_EQ(journal.entries()[0].count, 1U);
  // The new entry comes last although its time is the earlier one: entries stand in the order of
  // recording and are not sorted by time.
  EXPECT_EQ(journal.entries()[1].timestamp_ms, kStartMs);
}

// ---- retention and limits ----

TEST_F(JournalTest, RetentionKeepsAnEntryExactlyItsAgeAndDropsOneMillisecondOlder) {
  // With one day kept, "edge" is exactly 86'400'000 ms old and stays, and "old" is one millisecond
  // older and goes when the journal is opened.
  write_text(file(), "[[" + std::to_string(kStartMs - kDayMs - 1) + ",0,0,\"old\",1],[" +
                         std::to_string(kStartMs - kDayMs) + ",0,0,\"edge\",1]]");
  Journal journal = open(1);
  ASSERT_EQ(journal.entries().size(), 1U);
  EXPECT_EQ(journal.entries()[0].message, "edge");
  advance_ms(1);
  // Applies the limit without a new record; the step of 1 ms has just made "edge" too old.
  journal.prune_now();
  EXPECT_TRUE(journal.entries().empty());
  // An emptied journal is written as an empty array; the file is not removed.
  EXPECT_EQ(read_text(file()), "[]");
}

TEST_F(JournalTest, RetentionDaysAreClampedAndValidated) {
  write_text(file(), "[[" + std::to_string(kStartMs - 2 * kDayMs) + ",0,0,\"two days\",1]]");
  // Zero is raised to one day before the opening prune, which is why the entry of two days ago is
  // gone.
  Journal journal = open(0);
  EXPECT_EQ(journal.retention_days(), 1);
  EXPECT_TRUE(journal.entries().empty());

  journal.set_retention_days(200);
  EXPECT_EQ(journal.retention_days(), 90);
  // The snapshot reports hours of the clamped value: 90 days are 2160 hours.
  EXPECT_EQ(journal.snapshot().retention_hours, 90U * 24U);
  journal.set_retention_days(0);
  EXPECT_EQ(journal.retention_days(), 1);

  for (const std::uint16_t days : {1, 90}) {
    EXPECT_TRUE(validate_retention_days(days)) << days;
  }
  for (const std::uint16_t days : {0, 91}) {
    // Unlike the setter, which clamps, the check refuses a value out of range.
    const auto refused = validate_retention_days(days);
    // Has to be fatal, as there is no error to read from a result that holds success.
    ASSERT_FALSE(refused) << days;
    EXPECT_EQ(refused.error().code(), "INVALID_INPUT");
    EXPECT_EQ(refused.error().text(), kRetentionRange);
  }
}

TEST_F(JournalTest, TheTwoThousandAndFirstEntryPushesOutTheOldest) {
  std::deque<Entry> full;
  for (int i = 0; i < 2000; ++i) {
    // The times run from 2000 ms to 1 ms before the start, well within retention, and the texts
    // all differ, so nothing but the entry limit can remove one.
    full.push_back(entry_at(kStartMs - 2000 + i, "m" + std::to_string(i)));
  }
  write_text(file(), serialize(full));
  Journal journal = open();
  ASSERT_EQ(journal.entries().size(), 2000U);
  journal.record(0, 0, "new");
  ASSERT_EQ(journal.entries().size(), 2000U);
  // The new entry makes 2001, so "m0" is the one to go.
  EXPECT_EQ(journal.entries().front().message, "m1");
  EXPECT_EQ(journal.entries().back().message, "new");
}

TEST_F(JournalTest, TheByteCapDropsTheFewestOldestEntriesInMemoryToo) {
  // Just under the cap, then a record of 640 three-byte characters.
  std::deque<Entry> near_full;
  // The entry's number is put behind this text, so no two messages are alike.
  const std::string filler(120, 'x');
  // Starts with the two brackets of the outer array.
  std::size_t size = 2;
  // An entry takes less than 150 bytes, so the last one, added while at least 200 are free, cannot
  // pass the cap.
  while (size < kMaxBytes - 200) {
    near_full.push_back(entry_at(kStartMs - 10'000 + static_cast<std::int64_t>(near_full.size()),
                                 filler + std::to_string(near_full.size())));
    // Each entry adds its own array and a comma.
    size += serialize({near_full.back()}).size() - 2 + 1;
  }
  write_text(file(), serialize(near_full));
  Journal journal = open();
  // Shows that the whole list survives the opening, so no limit has been reached before the record
  // below.
  ASSERT_EQ(journal.entries(), near_full);

  std::string wide;
  // Cut to 640 characters the message still has 1920 bytes, against fewer than 200 free, so about
  // a dozen old entries must make room.
  for (int i = 0; i < 700; ++i) {
    wide += "长";
  }
  journal.record(0, 0, wide);

  const std::string written = read_text(file());
  // The cap is on the bytes of the file, brackets and commas included.
  EXPECT_LE(written.size(), kMaxBytes);
  // The entries left out of the file have to leave memory too, or the two would drift apart.
  EXPECT_EQ(parse(written).value(), journal.entries());
  EXPECT_EQ(base::utf8::count(journal.entries().back().message), 640U);
  // Only as many as needed went: with the newest dropped one back, it would not fit.
  const std::size_t dropped = near_full.size() + 1 - journal.entries().size();
  // Must hold before the index below is used, because dropped - 1 would wrap around at zero.
  ASSERT_GT(dropped, 0U);
  std::deque<Entry> one_more = journal.entries();
  // Entries leave from the front, so this index is the newest of those dropped; putting it back
  // gives the list one step earlier.
  one_more.push_front(near_full[dropped - 1]);
  EXPECT_GT(serialize(one_more).size(), kMaxBytes);
}

// ---- the file ----

TEST_F(JournalTest, TheFileIsCompactWithUnescapedChineseAndEscapedQuotes) {
  // A time of one second after the epoch keeps the timestamp short enough to spell out the whole
  // file.
  clock_.set(base::Timestamp(1000ms));
  Journal journal = open();
  journal.record(0, 1, "用户停止代理；下次启动应用时保持停止");
  EXPECT_EQ(read_text(file()), R"([[1000,0,1,"用户停止代理；下次启动应用时保持停止",1]])");
  // Quotes and backslashes have to be escaped to stay valid JSON; the Chinese text above is
  // written as it is.
  journal.record(2, 0, R"(say "a\b")");
  EXPECT_EQ(read_text(file()),
            R"([[1000,0,1,"用户停止代理；下次启动应用时保持停止",1],[1000,2,0,"say \"a\\b\"",1]])");
}

// A file as found at the start, and whether it is accepted. Those accepted hold exactly one entry.
struct FileCase {
  std::string name;
  std::string text;
  bool loads;
};

void PrintTo(const FileCase& value, std::ostream* out) {
  *out << value.name;
}

class StrictFile : public JournalTest, public testing::WithParamInterface<FileCase> {};

TEST_P(StrictFile, LoadsOnlyAWellFormedBoundedJournal) {
  // Has to be in place before the journal is opened, since that is when the file is read.
  write_text(file(), GetParam().text);
  Journal journal = open();
  if (GetParam().loads) {
    EXPECT_FALSE(journal.storage_error());
    EXPECT_EQ(journal.entries().size(), 1U);
    return;
  }
  // A refused file is dropped as a whole: the journal starts empty with a notice and takes over no
  // part of it.
  EXPECT_EQ(journal.storage_error(), std::string(kLoadNotice));
  EXPECT_TRUE(journal.entries().empty());
  // The unreadable file stays until the next record replaces it.
  EXPECT_EQ(read_text(file()), GetParam().text);
  journal.record(0, 0, "fresh");
  EXPECT_EQ(parse(read_text(file())).value().size(), 1U);
  // The successful write does not take the notice away, so the user can still learn that older
  // entries were lost.
  EXPECT_EQ(journal.storage_error(), std::string(kLoadNotice));
}

// The caller supplies everything after the timestamp, leading comma included, so entries with too
// few, too many or wrong values can be built. The time is the clock's own, so retention does not
// remove a valid one.
std::string one_entry(std::string_view values) {
  return "[[" + std::to_string(kStartMs) + std::string(values) + "]]";
}

// Fills up with spaces after the array, which JSON allows, so that size alone decides between the
// two cap cases. The size must not be below the text's own, as the subtraction is unsigned.
std::string padded_to(std::size_t size) {
  std::string text = one_entry(",0,0,\"a\",1");
  text.append(size - text.size(), ' ');
  return text;
}

// The numbers too large are one past their type: 4294967296 for the 32-bit count and 256 for the
// one-byte level. A surplus value, a float timestamp or text after the array is refused as well,
// so loading does not convert or skip anything to make a file fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictFile,
    testing::Values(FileCase{"ExactlyTheCap", padded_to(kMaxBytes), true},
                    FileCase{"OneByteOverTheCap", padded_to(kMaxBytes + 1), false},
                    FileCase{"SurroundingWhiteSpace", " \t\r\n" + one_entry(",0,0,\"a\",1") + "\n",
                             true},
                    FileCase{"ObjectAtTheTop", R"({"entries":[]})", false},
                    FileCase{"FourValues", one_entry(",0,0,\"a\""), false},
                    FileCase{"SixValues", one_entry(",0,0,\"a\",1,1"), false},
                    FileCase{"EntryAsObject", R"([{"timestamp_ms":1}])", false},
                    FileCase{"NegativeCount", one_entry(",0,0,\"a\",-1"), false},
                    FileCase{"CountTooLarge", one_entry(",0,0,\"a\",4294967296"), false},
                    FileCase{"LevelTooLarge", one_entry(",256,0,\"a\",1"), false},
                    FileCase{"FloatTimestamp", "[[1.5,0,0,\"a\",1]]", false},
                    FileCase{"MessageNotAString", one_entry(",0,0,5,1"), false},
                    FileCase{"TrailingText", one_entry(",0,0,\"a\",1") + "x", false},
                    FileCase{"Empty", "", false}),
    [](const testing::TestParamInfo<FileCase>& tested) { return tested.param.name; });

TEST_F(JournalTest, AMissingFileIsAFirstStartWithoutNotice) {
  Journal journal = open();
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_FALSE(journal.storage_error());
  // Opening alone does not create the file; that waits for something to write.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(JournalTest, AFileThatCannotBeLookedUpIsNoFirstStart) {
  // The journal's folder is a file: the look fails with ENOTDIR, which is no missing file.
  const fs::path folder = dir_.path() / "logs";
  std::ofstream(folder) << "x";
  // The error differs from that of a missing file, so it is reported like an unreadable journal.
  Journal journal = Journal::open((folder / std::string(kFileName)).string(), 3, clock_);
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_EQ(journal.storage_error(), std::string(kLoadNotice));
}

TEST_F(JournalTest, UnknownCodesLoadAndShowAsInfoAndTheAppSource) {
  // Level 7 and source 200 fit in a byte, so the entry is loaded; the fallback names are chosen
  // when the snapshot is made.
  write_text(file(), one_entry(",7,200,\"a\",3"));
  Journal journal = open();
  const Snapshot view = journal.snapshot();
  ASSERT_EQ(view.entries.size(), 1U);
  EXPECT_EQ(view.entries[0].level, "info");
  EXPECT_EQ(view.entries[0].source, "应用");
  EXPECT_EQ(view.entries[0].count, 3U);
}

// ---- notices, clear and snapshot ----

TEST_F(JournalTest, AFailedWriteKeepsEntriesInMemoryWithANoticeUntilClear) {
  // A regular file where the journal's folder should be makes every write fail.
  const fs::path folder = dir_.path() / "later";
  write_text(folder, "not a folder");
  // Built directly and not with open, whose look at such a path leaves the load notice, as shown
  // above. The notice checked below can so come from the write alone.
  Journal journal((folder / std::string(kFileName)).string(), 3, clock_);
  journal.record(0, 0, "a");
  EXPECT_EQ(journal.entries().size(), 1U);
  EXPECT_EQ(journal.storage_error(), std::string(kWriteNotice));
  // Clearing has to reach the file to count: when that write fails, false comes back and the entry
  // stays in memory.
  EXPECT_FALSE(journal.clear());
  EXPECT_EQ(journal.entries().size(), 1U);

  fs::remove(folder);
  fs::create_directory(folder);
  // A record writes the whole list, so the earlier entry that could not be saved reaches the file
  // along with this one.
  journal.record(0, 0, "b");
  EXPECT_EQ(parse(read_text(folder / std::string(kFileName))).value().size(), 2U);
  // One good write does not withdraw the notice; a successful clear does.
  EXPECT_EQ(journal.snapshot().storage_error, std::string(kWriteNotice));

  ASSERT_TRUE(journal.clear());
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_FALSE(journal.storage_error());
  EXPECT_EQ(read_text(folder / std::string(kFileName)), "[]");
}

TEST_F(JournalTest, SnapshotListsTheNewestFirstInThePageRecord) {
  // Two days, which the page record below shows as 48 hours.
  Journal journal = open(2);
  journal.record(0, 5, "保存设置");
  advance_ms(1);
  journal.record(2, 1, std::string(700, 'z'));
  const Snapshot view = journal.snapshot();
  ASSERT_EQ(view.entries.size(), 2U);
  EXPECT_EQ(view.entries[0].message.size(), 640U);
  // The older record stands second, and its level and source codes have become the names the page
  // shows.
  EXPECT_EQ(record::write_compact(view.entries[1]),
            R"({"timestamp":)" + std::to_string(kStartMs) +
                R"(,"level":"info","source":"设置","message":"保存设置","count":1})");
  const std::string json = record::write_compact(view);
  EXPECT_NE(json.find(R"("retentionHours":48,"maxBytes":262144,"storageError":null})"),
            std::string::npos)
      << json;
  // A find that returns 0 means the text starts with this, so the later record, one millisecond
  // younger, leads the list.
  EXPECT_EQ(json.find(R"({"entries":[{"timestamp":)" + std::to_string(kStartMs + 1) +
                      R"(,"level":"error","source":"运行")"),
            0U)
      << json;
}

// ---- the process-wide journal and the command boundary ----

TEST(ProcessJournal, IsAbsentUntilOpened) {
  // Recording without a journal must do nothing and not fail. This needs a process where none is
  // set: the tests below set theirs through ScopedJournalForTest, and initialize is called in a
  // child process alone.
  record(0, 0, "nobody listens");
  const auto view = snapshot();
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code(), "IO_ERROR");
  EXPECT_EQ(view.error().text(), kNotInitialized);
  EXPECT_EQ(clear().error().text(), kNotInitialized);
  // The command adds the prefix for its kind of error to the bare text that snapshot gives.
  EXPECT_EQ(application_logs().error().message, "文件操作失败: 应用日志尚未初始化");
  // The boundary conversion still answers without a journal.
  EXPECT_EQ(dto(AppError::io("x")).code, "IO_ERROR");
}

TEST(ProcessJournal, DtoRecordsCodeAndStageOnlyAndFoldsRepeats) {
  test::TempDir dir;
  base::ManualClockForTest clock(kStart);
  const fs::path path = dir.path() / std::string(kFileName);
  // Declared after the folder and the clock, so it is destroyed before them.
  const ScopedJournalForTest journal(path.string(), 3, clock);

  const AppErrorDto page = dto(AppError::io("磁盘已满 /Users/someone/x"));
  EXPECT_EQ(page.code, "IO_ERROR");
  // One second is well inside the folding minute, so a second entry would mean that the differing
  // error text had got into the log.
  clock.advance(1s);
  (void)dto(AppError::io("another text"));

  const auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 1U);
  // The message is made of code and stage, and the path from the first error is nowhere in it. The
  // time is that of the first call.
  EXPECT_EQ(entries[0], (Entry{kStartMs, 2, 0, "操作失败：IO_ERROR（storage）", 2}));

  const auto view = application_logs();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->entries[0].level, "error");
  ASSERT_TRUE(clear_application_logs());
  EXPECT_EQ(read_text(path), "[]");
  EXPECT_TRUE(journal.entries().empty());
}

TEST(ProcessJournal, RecordsFromManyThreadsAreAllKeptAndWrittenInTheFileFormat) {
  test::TempDir dir;
  const fs::path path = dir.path() / std::string(kFileName);
  const ScopedJournalForTest journal(path.string(), 3, base::Clock::system());
  constexpr int kThreads = 8;
  // 8 threads with 125 records make 1000 entries, below the limit of 2000, so none is pushed out.
  // The texts all differ, so none is folded either.
  constexpr int kPerThread = 125;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        record(LogLevel::Warn, LogSource::CoreNetwork,
               "线程 " + std::to_string(t) + " 记录 " + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Waits for the records to be in the file, which is read further down.
  flush();
  const auto entries = journal.entries();
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Each thread's records keep their order.
  std::vector<int> next(kThreads, 0);
  for (const Entry& entry : entries) {
    // Reads the single digit behind the prefix, whose length is taken in bytes; this works for up
    // to ten threads.
    const int t = entry.message[std::string("线程 ").size()] - '0';
    // Threads may interleave freely, but the numbers of one thread must come up as 0, 1, 2 and so
    // on without a gap.
    EXPECT_EQ(entry.message, "线程 " + std::to_string(t) + " 记录 " + std::to_string(next[t]++));
  }
  EXPECT_EQ(parse(read_text(path)).value(), entries);
}

TEST(ProcessJournal, KnownSecretsAreMaskedBeforeSanitising) {
  test::TempDir dir;
  const fs::path path = dir.path() / std::string(kFileName);
  const ScopedJournalForTest journal(path.string(), 3, base::Clock::system());
  // Process-wide state, so it has to be set before the messages are made and cleared again for the
  // tests that follow.
  known_secrets::set_controller_secret("k3rnelS3cretValue");
  record(LogLevel::Error, LogSource::Runtime,
         "core said k3rnelS3cretValue twice:k3rnelS3cretValue");
  (void)dto(AppError::config("refused k3rnelS3cretValue"));
  const AppErrorDto page = AppError::config("refused k3rnelS3cretValue").dto();
  // The secret is forgotten before the flush, so a mask applied just at writing time would come
  // too late for the file.
  known_secrets::clear_for_test();
  flush();
  // The first entry and not the last, because the dto call recorded one of its own.
  EXPECT_EQ(journal.entries().front().message, "core said [REDACTED] twice:[REDACTED]");
  EXPECT_EQ(page.message, "配置处理失败: refused [REDACTED]");
  EXPECT_EQ(read_text(path).find("k3rnelS3cretValue"), std::string::npos);
}

// Every kind of character the sanitiser drops, put inside a known secret: the sanitiser would
// join the secret up again after an exact match missed it.
TEST(ProcessJournal, KnownSecretsAreFoundThroughTheCharactersTheSanitiserDrops) {
  test::TempDir dir;
  const fs::path path = dir.path() / std::string(kFileName);
  const ScopedJournalForTest journal(path.string(), 3, base::Clock::system());
  // Starts from an empty set, whatever an earlier test has left.
  known_secrets::clear_for_test();
  const std::string controller = "k3rnelS3cretValue";
  const std::string token = "sUbT0kenValue42";
  known_secrets::set_controller_secret(controller);
  // The secret to be found later is the token's value on its own, without the rest of the address.
  known_secrets::remember_subscription_url("https://sub.example/api?token=" + token + "&x=1");
  const std::vector<std::pair<const char*, std::string>> hidden = {
      {"zero-width space", "\u200B"},
      {"zero-width non-joiner", "\u200C"},
      {"zero-width joiner", "\u200D"},
      {"word joiner", "\u2060"},
      {"byte-order mark", "\uFEFF"},
      {"soft hyphen", "\u00AD"},
      {"right-to-left override", "\u202E"},
      {"left-to-right isolate", "\u2066"},
      {"Mongolian vowel separator", "\u180E"},
      {"tag letter", "\U000E0041"},
      {"two format characters", "\u200B\u200D"},
      {"NUL", std::string(1, '\0')},
      {"tab", "\t"},
      {"line feed", "\n"},
      {"delete", "\x7F"},
      {"next line", "\u0085"},
  };
  int case_number = 0;
  for (const std::string& secret : {controller, token}) {
    for (const auto& [name, character] : hidden) {
      SCOPED_TRACE(std::string(name) + " in " + secret);
      // The running number makes each message new, so it is not folded into the one before and the
      // last entry is the one just recorded.
      const std::string prefix = "case " + std::to_string(++case_number) + ": proxy node-";
      // The character goes in after the fifth one, as in k3rne + character + lS3cretValue. One
      // placeholder has to replace both halves together with what stands between them.
      const std::string text = prefix + secret.substr(0, 5) + character + secret.substr(5) + " x";
      const std::string shown = prefix + "[REDACTED] x";
      record(LogLevel::Error, LogSource::Runtime, text);
      flush();
      EXPECT_EQ(journal.entries().back().message, shown);
      const AppErrorDto page = AppError::config(text).dto();
      EXPECT_EQ(page.message, "配置处理失败: " + shown);
      EXPECT_EQ(page.user_message.details, page.message);
      // The mask alone must find the secret as well, without a sanitiser running before it.
      EXPECT_EQ(known_secrets::mask(text), shown);
    }
  }
  // What surrounds a secret keeps its invisible characters: the kernel's lines are shown as they
  // came, masked only where a secret was.
  EXPECT_EQ(known_secrets::mask("a\u200Bb k3r\u200Bnel\u00ADS3cret\u2060Value\u200B"),
            "a\u200Bb [REDACTED]\u200B");
  // A secret stored with such a character is found without it.
  known_secrets::set_controller_secret("0ther\u200BS3cret");
  // Stored and searched text must therefore be compared in the same reduced form.
  EXPECT_EQ(known_secrets::mask("is 0therS3cret"), "is [REDACTED]");
  known_secrets::clear_for_test();
  const std::string file = read_text(path);
  // This piece lies wholly behind the split, so it would show even where the inserted character
  // had stayed; the token's piece below spans the split and would show once the halves were joined
  // again.
  EXPECT_EQ(file.find("S3cretValue"), std::string::npos);
  EXPECT_EQ(file.find("T0kenValue"), std::string::npos);
}

// The child of the test below, in a process of its own: records, then ends as the application
// does, with quick_exit.
constexpr const char* kQuickExitJournal = "QUORVINE_QUICK_EXIT_JOURNAL";
constexpr int kQuickExitRecords = 300;

TEST(ProcessJournal, ChildOfTheQuickExitTest) {
  const char* path = std::getenv(kQuickExitJournal);
  // In a normal run of the suite the variable is not set and the test is skipped, so the journal
  // is not set up in the shared process.
  if (path == nullptr) {
    GTEST_SKIP() << "run by RecordsMadeJustBeforeAQuickExitReachTheFile";
  }
  initialize(path, 3);
  for (int i = 0; i < kQuickExitRecords; ++i) {
    // The numbered texts keep the records from folding, so the file must hold one entry for each.
    record(LogLevel::Info, LogSource::App, "记录 " + std::to_string(i));
  }
  // Runs neither atexit handlers nor the destructors of static objects, just what at_quick_exit
  // has registered. No flush comes before it, so records still waiting have to be written on that
  // path.
  std::quick_exit(0);
}

TEST(ProcessJournal, RecordsMadeJustBeforeAQuickExitReachTheFile) {
  test::TempDir dir;
  const fs::path path = dir.path() / std::string(kFileName);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kQuickExitJournal, path.c_str(), 1);
    // Starts this same program anew with the one test selected. A forked process has just the
    // thread that called fork, so going on without exec could leave it waiting for threads that
    // are not there. If exec fails, the child ends with 127 and the status check below reports it.
    const char* args[] = {"/proc/self/exe", "--gtest_filter=ProcessJournal.ChildOfTheQuickExitTest",
                          nullptr};
    ::execv(args[0], const_cast<char* const*>(args));
    ::_exit(127);
  }
  int status = 0;
  // The file may be read once the child has ended, because its last records are written on the way
  // out.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto entries = parse(read_text(path));
  ASSERT_TRUE(entries);
  // The exit status would be 0 for a skipped child as well; the number of entries is what proves
  // that it recorded and that nothing was lost.
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(kQuickExitRecords));
  EXPECT_EQ(entries->back().message, "记录 " + std::to_string(kQuickExitRecords - 1));
}

}  // namespace
}  // namespace quorvine::app_log
