// The status-menu supervisor against a scripted worker process: what reaches the worker and
// when, the events handed back, restarts with their back-off, giving up, and stopping.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "menubar/macos_menu_panel_process.hpp"
#include "support/children.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::macos_menu_panel::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whole lines only: the worker may be midway through writing the last one.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // `getline` reaches the end of the file while reading only when the last line has no newline
    // yet. That partial line is dropped and picked up whole by a later call. A log that does not
    // exist yet gives no lines.
    if (in.eof()) {
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 30s) {
  // Calls `done` about every 5 ms until it holds or the limit passes, so the predicate must bear
  // repeated calls. It is tried before the deadline is looked at, which gives it at least one
  // chance.
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t thread_count() {
  std::size_t count = 0;
  // On Linux this directory has one entry for each thread of the process.
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Gives the tests a scripted worker that logs what it does, and reads that log back as starts,
// exits and received snapshots. After each test it checks that no thread or child process is left.
class MenuProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a worker that has already ended then returns an error and does not kill the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    threads_before = thread_count();
  }
  void TearDown() override {
    // Several tests have already stopped their process, so `stop` must bear a second call.
    for (auto& process : processes) {
      process.stop();
    }
    // Polled, since a thread or child may need a moment to disappear after the stop.
    EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
        << "supervision or relay threads left";
    EXPECT_TRUE(eventually([&] { return test::children().empty(); }))
        << "children left: " << test::children();
  }

  // The first duration is the bound below which a run counts as a quick exit, the second the
  // back-off unit.
  MenuProcess& make(MenuProcess::Timing timing = {2'000ms, 40ms}) {
    MenuProcess::Options options;
    options.timing = timing;
    options.executable = QUORVINE_FAKE_MENU_WORKER;
    options.error_line = [this](const std::string& line) {
      // The supervisor may call this while the test thread reads the list, so both sides take the
      // mutex.
      std::lock_guard lock(mutex);
      error_lines.push_back(line);
    };
    options.gave_up = [this] {
      std::lock_guard lock(mutex);
      ++gave_up;
    };
    processes.emplace_back(std::move(options));
    return processes.back();
  }

  std::vector<std::string> snapshots() {
    std::vector<std::string> lines;
    // The worker logs a received snapshot as "line " and the text; cutting five characters leaves
    // the encoded snapshot.
    for (const auto& line : read_lines(log_path)) {
      if (line.starts_with("line ")) {
        lines.push_back(line.substr(5));
      }
    }
    return lines;
  }
  std::vector<long> starts() {
    std::vector<long> times;
    for (const auto& line : read_lines(log_path)) {
      if (line.starts_with("start ")) {
        // The number ends at the space before the word forked, where `stol` stops reading.
        times.push_back(std::stol(line.substr(6)));
      }
    }
    return times;
  }
  // The wait before each restart, from the end of a scripted run: until the new process logged
  // its start (never shorter than the back-off) and until the supervisor forked it (the back-off
  // and the supervisor's own steps, without the new program's start-up, slow on a loaded machine).
  struct Wait {
    long until_started = 0;
    long until_forked = 0;
  };
  std::vector<Wait> waits_before_restarts() {
    std::vector<long> exits;
    std::vector<std::pair<long, long>> begun;  // started, forked
    for (const auto& line : read_lines(log_path)) {
      if (line.starts_with("exit ")) {
        exits.push_back(std::stol(line.substr(5)));
      } else if (line.starts_with("start ")) {
        const auto forked = line.find(" forked ");
        // The marker " forked " has eight characters, so the second time begins that far after it.
        begun.emplace_back(std::stol(line.substr(6)), std::stol(line.substr(forked + 8)));
      }
    }
    std::vector<Wait> waits;
    // Exit i is paired with start i + 1. The first start follows no exit and the last exit has no
    // restart: three starts and three exits give two waits.
    for (std::size_t i = 0; i + 1 < begun.size() && i < exits.size(); ++i) {
      waits.push_back({begun[i + 1].first - exits[i], begun[i + 1].second - exits[i]});
    }
    return waits;
  }
  // Each wait is its number of back-off units, short of one more unit.
  void expect_back_off(const std::vector<long>& units, std::chrono::milliseconds unit) {
    const auto waits = waits_before_restarts();
    // Must stop the function on a mismatch, because the loop indexes both lists.
    ASSERT_EQ(waits.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      // With a unit of 500 ms and two units, the new process may not log its start before 1000 ms
      // and must be forked before 1500 ms. The upper bound uses the fork time, so a slow program
      // start cannot break it.
      EXPECT_GE(waits[i].until_started, units[i] * unit.count()) << "restart " << i + 1;
      EXPECT_LT(waits[i].until_forked, (units[i] + 1) * unit.count()) << "restart " << i + 1;
    }
  }
  Snapshot snapshot_at(std::size_t index) {
    const auto lines = snapshots();
    // `at` throws when the snapshot is not there, where plain indexing would read past the end.
    auto decoded = decode_snapshot(lines.at(index));
    EXPECT_TRUE(decoded) << lines.at(index);
    return decoded ? *decoded : Snapshot{};
  }

  test::TempDir dir;
  std::filesystem::path log_path = dir.path() / "worker.log";
  // Depends on the members above it, which are initialized first. It is set before a worker is
  // made, so the worker inherits it.
  test::ScopedEnvironment log_env{"FAKE_MENU_LOG", log_path.string()};
  std::size_t threads_before = 0;
  std::mutex mutex;
  std::vector<std::string> error_lines;
  int gave_up = 0;
  // Declared last and so destroyed first, while the mutex, lists and counter its callbacks use
  // still exist. A deque keeps references to earlier elements valid when another process is added,
  // which tests holding two of them rely on.
  std::deque<MenuProcess> processes;
};

TEST_F(MenuProcessTest, StateReachesTheWorkerWhenItChangesAndOnlyThen) {
  // Set before the start because a child takes its environment at launch; the burst near the end
  // needs a worker that reads slowly.
  test::ScopedEnvironment stall("FAKE_MENU_STALL", "4:500");
  MenuProcess& menu = make();
  // False says that no start has happened, yet the sample is stored: its upload of 1 appears in
  // the first snapshot.
  EXPECT_FALSE(menu.set_traffic(Traffic{false, 1, 1})) << "not started yet";
  // Recorded while no worker is connected: only the second refusal reaches the first snapshot.
  const base::Uuid first = base::Uuid::v4();
  const base::Uuid second = base::Uuid::v4();
  menu.reject(first, "第一次");
  menu.reject(second, "配置有变化，请重新打开菜单确认。");
  ASSERT_TRUE(menu.start(true, nullptr));
  ASSERT_TRUE(eventually([&] { return snapshots().size() == 1; }));
  Snapshot initial = snapshot_at(0);
  EXPECT_EQ(initial.locale, "zh-Hans");
  // The stored sample had this flag off, so the value given to `start` replaces it.
  EXPECT_TRUE(initial.traffic.enabled) << "the display flag given to start";
  EXPECT_EQ(initial.traffic.upload, 1u) << "the sample stored before the start";
  ASSERT_TRUE(initial.rejection);
  EXPECT_EQ(initial.rejection->command, second);
  EXPECT_EQ(initial.controls, Controls{});

  Controls controls;
  controls.serial = 0;
  controls.status = "零";
  menu.update_controls(controls);  // serial 0 is never newer than the empty value
  controls.serial = 2;
  controls.status = "系统代理 · 规则";
  menu.update_controls(controls);
  ASSERT_TRUE(eventually([&] { return snapshots().size() == 2; }));
  EXPECT_EQ(snapshot_at(1).controls.status, "系统代理 · 规则");
  EXPECT_FALSE(snapshot_at(1).rejection) << "a refusal goes in exactly one snapshot";

  Controls older = controls;
  older.status = "旧";
  menu.update_controls(older);  // same serial
  older.serial = 1;
  menu.update_controls(older);                         // smaller
  EXPECT_TRUE(menu.set_traffic(Traffic{true, 1, 1}));  // equal to the stored sample
  // That nothing is sent cannot be waited for, so the test allows some time for an unwanted
  // snapshot.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(snapshots().size(), 2u) << "unchanged or older data sends nothing";

  EXPECT_TRUE(menu.set_traffic(Traffic{true, 10, 20}));
  ASSERT_TRUE(eventually([&] { return snapshots().size() == 3; }));
  EXPECT_EQ(snapshot_at(2).traffic, (Traffic{true, 10, 20}));
  menu.refresh_locale();  // sent even though the language did not change
  ASSERT_TRUE(eventually([&] { return snapshots().size() == 4; }));

  // A burst meeting a worker that reads slowly coalesces: the pipe fills after a few large
  // snapshots, the updates made meanwhile leave one pending, and the last state always arrives.
  controls.status = std::string(8192, 'x');
  // Serials 3 to 202 make 200 updates; the last one must arrive whatever is merged before it.
  for (std::uint64_t serial = 3; serial < 203; ++serial) {
    controls.serial = serial;
    menu.update_controls(controls);
  }
  ASSERT_TRUE(
      eventually([&] { return snapshot_at(snapshots().size() - 1).controls.serial == 202; }));
  // Four snapshots came before the burst, so fewer than 50 may come from its 200 updates.
  EXPECT_LT(snapshots().size(), 4u + 50u);

  menu.stop();
  // The worker logs "eof" when its input closes. It may also be gone without that line, so either
  // outcome counts.
  ASSERT_TRUE(eventually([&] {
    const auto lines = read_lines(log_path);
    return !lines.empty() && (lines.back() == "eof" || test::children().empty());
  }));
  EXPECT_TRUE(menu.set_traffic(Traffic{true, 11, 20})) << "started stays set after a stop";
}

TEST_F(MenuProcessTest, EventsReachTheCallbackInOrderAndMoveTheOpenFlag) {
  const std::string command_line =
      "{\"Command\":{\"action\":\"Start\",\"action_serial\":4,\"id\":"
      "\"6f1c2b1e-4d1a-4c8e-9a52-0b7a0f3d2c11\"}}";
  // Two events are scripted, but three are expected, because the worker announces itself with
  // Ready first.
  test::ScopedEnvironment events("FAKE_MENU_EVENTS", "{\"Visible\":true}|" + command_line);
  MenuProcess& menu = make();
  std::mutex got_mutex;
  std::vector<Event> got;
  bool open_when_command = false;
  ASSERT_TRUE(menu.start(false, [&](const Event& event) {
    std::lock_guard lock(got_mutex);
    if (std::holds_alternative<event::Command>(event)) {
      // Read inside the callback to show that the flag is already set when the event after Visible
      // is delivered.
      open_when_command = menu.menu_open();
    }
    got.push_back(event);
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(got_mutex);
    return got.size() == 3;
  }));
  std::lock_guard lock(got_mutex);
  EXPECT_EQ(got[0], Event{event::Ready{}});
  EXPECT_EQ(got[1], Event{event::Visible{true}});
  ASSERT_TRUE(std::holds_alternative<event::Command>(got[2]));
  EXPECT_EQ(std::get<event::Command>(got[2]).command.action, Action{action::Start{}});
  EXPECT_TRUE(open_when_command);
  EXPECT_TRUE(menu.menu_open());
  menu.stop();
  EXPECT_FALSE(menu.menu_open()) << "cleared by the stop";
}

TEST_F(MenuProcessTest, QuickExitsAreRestartedWithBackOffThenSupervisionGivesUp) {
  constexpr auto kUnit = 500ms;
  // Runs of 100 ms are far below the 2 s bound, so all three count as quick.
  test::ScopedEnvironment exits("FAKE_MENU_EXITS", "100");
  MenuProcess& menu = make({2'000ms, kUnit});
  ASSERT_TRUE(menu.start(true, nullptr));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return gave_up == 1;
      },
      30s));
  // Leaves time for an unwanted further start to reach the log: 1500 ms, against 1000 ms for the
  // last back-off.
  std::this_thread::sleep_for(3 * kUnit);
  ASSERT_EQ(starts().size(), 3u) << "the first run and two restarts";
  // Restart after 1 × and then 2 × the back-off unit.
  expect_back_off({1, 2}, kUnit);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(error_lines,
              std::vector<std::string>{"macOS status menu stopped after repeated worker exits"});
  }
  EXPECT_FALSE(menu.set_traffic(Traffic{true, 1, 2})) << "the tray draws the traffic now";
}

TEST_F(MenuProcessTest, ARestartThatFailsEndsSupervisionAndHandsOverOnce) {
  // Works on a copy, since the test deletes the executable and other tests need the built one.
  const std::filesystem::path copy = dir.path() / "worker-copy";
  std::filesystem::copy_file(QUORVINE_FAKE_MENU_WORKER, copy);
  MenuProcess::Options options;
  options.timing = {2'000ms, 40ms};
  options.executable = copy;
  options.error_line = [this](const std::string& line) {
    std::lock_guard lock(mutex);
    error_lines.push_back(line);
  };
  options.gave_up = [this] {
    std::lock_guard lock(mutex);
    ++gave_up;
  };
  processes.emplace_back(std::move(options));
  MenuProcess& menu = processes.back();
  ASSERT_TRUE(menu.start(true, nullptr));
  // The copy may be removed only after the worker has started from it; on Linux a running program
  // survives the removal of its file.
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  // The worker's executable is gone before the worker ends and is restarted.
  std::filesystem::remove(copy);
  const std::string running = test::children();
  // `stoi` throws on an empty string, and the child's process id is needed for the kill.
  ASSERT_FALSE(running.empty());
  ASSERT_EQ(::kill(std::stoi(running), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return gave_up == 1;
  }));
  // Gives a second hand-over or a second error line time to appear before the counts are checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts().size(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(gave_up, 1);
  ASSERT_EQ(error_lines.size(), 1u);
  EXPECT_TRUE(error_lines[0].starts_with("macOS status menu restart failed: ")) << error_lines[0];
  EXPECT_FALSE(menu.set_traffic(Traffic{true, 1, 2})) << "the tray draws the traffic now";
}

TEST_F(MenuProcessTest, ALongRunStartsANewSeries) {
  // Runs that end at once, but the second, which outlasts the quick-exit bound of 1 s: restarts
  // after 1, 1 and 2 back-off units; the fourth exit ends supervision. A run counts from the
  // supervisor's start of the process, so a slow start on a loaded machine only lengthens it;
  // the quick runs have the whole second for it.
  constexpr auto kUnit = 500ms;
  test::ScopedEnvironment exits("FAKE_MENU_EXITS", "0,1200,0,0");
  MenuProcess& menu = make({1'000ms, kUnit});
  ASSERT_TRUE(menu.start(true, nullptr));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return gave_up == 1;
      },
      30s));
  ASSERT_EQ(starts().size(), 4u);
  // The first exit waits one unit. The run of 1200 ms outlasts the bound, so the count starts over
  // and its exit waits one unit again. The third exit waits two, and the fourth is the third in
  // the new series, which ends supervision.
  expect_back_off({1, 1, 2}, kUnit);
}

TEST_F(MenuProcessTest, StopDuringBackOffRestartsNothingAndSaysNothing) {
  test::ScopedEnvironment exits("FAKE_MENU_EXITS", "50");
  // A unit of 3 s keeps the supervisor waiting long enough for the stop to arrive during the
  // back-off.
  MenuProcess& menu = make({2'000ms, 3'000ms});
  ASSERT_TRUE(menu.start(true, nullptr));
  // Both conditions together mean that the first run has begun and is over.
  ASSERT_TRUE(eventually([&] { return test::children().empty() && starts().size() == 1; }));
  // Gives the supervisor time to notice the exit and begin its wait.
  std::this_thread::sleep_for(100ms);
  menu.stop();
  // A stop that cut the wait short and then restarted the worker would show up in this time.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts().size(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(error_lines.empty());
  EXPECT_EQ(gave_up, 0);
}

TEST_F(MenuProcessTest, ALineThatIsNoEventEndsTheRunLikeAnExit) {
  // This text is not JSON, so decoding fails on the worker's first line.
  test::ScopedEnvironment first("FAKE_MENU_FIRST", "hello");
  MenuProcess& menu = make({2'000ms, 30ms});
  // Atomic because the callback does not run on the test's thread.
  std::atomic<int> calls{0};
  ASSERT_TRUE(menu.start(true, [&](const Event&) { ++calls; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return gave_up == 1;
  }));
  // Three starts, the same number as for quick exits, so the bad line counts as one.
  EXPECT_EQ(starts().size(), 3u);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(MenuProcessTest, StartIsRefusedAfterAStopOrASecondTimeAndWhenTheWorkerCannotStart) {
  MenuProcess& stopped = make();
  // A stop before any start is final: the object cannot be started afterwards.
  stopped.stop();
  auto refused = stopped.start(true, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "status menu relay already started or stopped");

  MenuProcess& twice = make();
  ASSERT_TRUE(twice.start(true, nullptr));
  auto again = twice.start(true, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "status menu relay already started or stopped");

  MenuProcess::Options missing;
  missing.executable = dir.path() / "no-such-worker";
  // These options set no callbacks, so `start` has to report the failure through its result.
  processes.emplace_back(missing);
  auto failed = processes.back().start(true, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No such file"), std::string::npos) << failed.error();
  EXPECT_FALSE(processes.back().set_traffic(Traffic{true, 1, 1})) << "a failed start is no start";
  auto retried = processes.back().start(true, nullptr);
  EXPECT_FALSE(retried);
  // The second attempt fails for a different reason than a repeated start, so a failed launch does
  // not use up the object.
  EXPECT_NE(retried.error(), "status menu relay already started or stopped");
  // Of the three objects, `twice` alone launched a worker, and its refused second start must not
  // add another.
  EXPECT_TRUE(eventually([&] { return starts().size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts().size(), 1u) << "only the one that started";
}

}  // namespace
}  // namespace quorvine::macos_menu_panel::process
