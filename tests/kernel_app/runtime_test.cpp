// The kernel supervisor and the log commands, with the stand-in kernel as a real child.

#include "kernel_app/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/kernel_env.hpp"
#include "kernel_app/left_kernel.hpp"
#include "kernel_app/runtime_commands.hpp"
#include "store/known_secrets.hpp"
#include "support/closing_connection.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::runtime {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

constexpr std::string_view kConfig = "mixed-port: 0\nrules:\n  - MATCH,DIRECT\n";
// An upper bound for waits that normally end much sooner; it is only used up when something is
// stuck.
constexpr auto kPatience = std::chrono::seconds(20);

// Polls `done` every 10 ms for at most the patience.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return done();
}

// Source, level and message must all match exactly. It searches as many of the newest lines as the
// ring can hold.
bool has_line(MihomoRuntime& runtime, std::string_view level, std::string_view message) {
  for (const RuntimeLog& line : runtime.logs(kLogRingCapacity)) {
    if (line.source == kSourceRuntime && line.level == level && line.message == message) {
      return true;
    }
  }
  return false;
}

// Counts the calls instead of setting flags, so a test can tell one notification from two.
class RecordingFeedback : public ConnectionFeedbackHook {
 public:
  void starting(const AppHandle&) override { ++starts; }
  void invalidate(const AppHandle&) override { ++invalidations; }
  int starts = 0;
  int invalidations = 0;
};

class RecordingNodeTests : public NodeTestHook {
 public:
  void invalidate() override { ++invalidations; }
  int invalidations = 0;
};

// A private HOME, the stand-in copied into the test's folder as MIHOMO_BIN, and an empty PATH so
// that nothing else is found.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest()
      : kernel_(test::copy_standin(dir_.path() / "bin")),
        home_("HOME", dir_.path().string()),
        bin_("MIHOMO_BIN", kernel_.string()),
        path_("PATH", (dir_.path() / "empty").string()),
        app_{.resource_dir = std::nullopt, .app_data_dir = dir_.path() / "data"} {
    fs::create_directories(dir_.path() / "empty");
  }
  // Ends a kernel that a test left running, also after a failed assertion. The null handle keeps
  // the registered hooks out of it.
  ~RuntimeTest() override { (void)runtime_.stop(nullptr); }

  // A failed start is reported but does not end the test: the caller gets a default status.
  // Callers therefore assert that the process id or start time is present before they dereference
  // it.
  RuntimeStatus start_ok() {
    auto started = runtime_.start(app_, kConfig);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().display());
    return started.ok() ? *started : RuntimeStatus{};
  }

  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // others take their paths from it, and the runtime last, so that it goes while the folder and
  // the environment are still in place.
  const test::TempDir dir_;
  const fs::path kernel_;
  const ScopedEnv home_;
  const ScopedEnv bin_;
  const ScopedEnv path_;
  const AppHandle app_;
  MihomoRuntime runtime_;
};

TEST_F(RuntimeTest, StartReportsTheRunAndStopEndsIt) {
  const RuntimeStatus fresh = runtime_.status(&app_);
  EXPECT_EQ(fresh.phase, RuntimePhase::Stopped);
  EXPECT_EQ(fresh.message, "Mihomo 已停止");
  EXPECT_EQ(fresh.binary_path, kernel_.string());
  EXPECT_EQ(fresh.version, std::nullopt) << "a status never probes";

  // The test keeps its own pointers, so the counts can still be read after the hooks are handed
  // over.
  auto feedback = std::make_shared<RecordingFeedback>();
  auto node_tests = std::make_shared<RecordingNodeTests>();
  runtime_.register_connection_feedback(feedback);
  runtime_.register_node_tests(node_tests);

  const RuntimeStatus running = start_ok();
  EXPECT_EQ(running.state, "running");
  EXPECT_EQ(running.phase, RuntimePhase::Running);
  EXPECT_EQ(running.message, "Mihomo 正在运行");
  ASSERT_TRUE(running.pid.has_value());
  ASSERT_TRUE(running.started_at.has_value());
  EXPECT_TRUE(running.version.has_value());
  EXPECT_EQ(running.last_error, std::nullopt);
  const fs::path active = dir_.path() / "data" / "runtime" / "active.yaml";
  EXPECT_EQ(running.config_path, active.string());
  struct stat info {};
  ASSERT_EQ(::stat(active.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask keeps only the permission bits: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(feedback->starts, 1);
  EXPECT_TRUE(
      has_line(runtime_, "info", "Mihomo started with pid " + std::to_string(*running.pid)));

  const auto identity = runtime_.running_identity();
  ASSERT_TRUE(identity.has_value());
  // Process id and start time together name a run; an id alone may be given out again by the
  // system.
  EXPECT_EQ(identity->process_id, *running.pid);
  EXPECT_EQ(identity->started_at, *running.started_at);

  const auto second = runtime_.start(app_, kConfig);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), AppError::Kind::Conflict);
  EXPECT_EQ(second.error().text(), "Mihomo 已经在运行");
  // The refused second start must leave the first run in place.
  EXPECT_EQ(runtime_.status(&app_).pid, running.pid);

  const auto stopped = runtime_.stop(&app_);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->phase, RuntimePhase::Stopped);
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_EQ(stopped->pid, std::nullopt);
  EXPECT_EQ(stopped->started_at, std::nullopt);
  // What describes the last run stays after a stop: its configuration, program and version. Only
  // what belongs to a live process, the id and the start time, is cleared.
  EXPECT_EQ(stopped->config_path, active.string());
  EXPECT_EQ(stopped->binary_path, kernel_.string());
  EXPECT_EQ(stopped->version, running.version);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that was not
  // yet waited for would still answer, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(static_cast<pid_t>(*running.pid), 0), -1) << "the kernel was not reaped";
  EXPECT_TRUE(
      has_line(runtime_, "info", "Mihomo stopped with pid " + std::to_string(*running.pid)));
  // One call over a start, a refused start and a stop: neither of the starts invalidates anything.
  EXPECT_EQ(node_tests->invalidations, 1);
  EXPECT_EQ(feedback->invalidations, 1);
  EXPECT_EQ(runtime_.running_identity(), std::nullopt);

  // Without an application handle the neighbours are left alone.
  ASSERT_TRUE(runtime_.stop(nullptr).ok());
  EXPECT_EQ(node_tests->invalidations, 1);
}

TEST_F(RuntimeTest, ABusyPhaseRefusesAStart) {
  for (const RuntimePhase busy :
       {RuntimePhase::Validating, RuntimePhase::Starting, RuntimePhase::Running,
        RuntimePhase::Stopping, RuntimePhase::Recovering}) {
    // The phase is set by hand with no process behind it, even for Running. That is why the text
    // differs from the "already running" conflict, which needs a live child.
    runtime_.set_phase(busy);
    const auto refused = runtime_.start(app_, kConfig);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Conflict);
    EXPECT_EQ(refused.error().text(), "Mihomo 正在处理运行状态，请稍后重试");
    const RuntimeStatus status = runtime_.status(&app_);
    EXPECT_EQ(status.phase, busy) << "a refused start changed the phase";
    EXPECT_EQ(status.pid, std::nullopt);
  }
  runtime_.set_phase(RuntimePhase::Stopping);
  EXPECT_EQ(runtime_.status(&app_).message, "正在停止 Mihomo");
}

// Refused before any kernel ran: nothing crashed. The kernel reads as stopped, and its status keeps
// the reason, masked.
TEST_F(RuntimeTest, ARefusedConfigurationLeavesTheKernelStoppedWithAMaskedReason) {
  {
    const ScopedEnv fatal("MIHOMO_STANDIN_TEST_FATAL",
                          "cannot load https://sub.example/list?token=s3cret-value now");
    const auto refused = runtime_.start(app_, kConfig);
    ASSERT_FALSE(refused.ok());
    const RuntimeStatus status = runtime_.status(&app_);
    EXPECT_EQ(status.phase, RuntimePhase::Stopped);
    EXPECT_EQ(status.state, "stopped");
    EXPECT_EQ(status.pid, std::nullopt);
    EXPECT_EQ(status.message, "Mihomo 已停止");
    ASSERT_TRUE(status.last_error.has_value());
    // The stored reason is the error's own display text put through redact, not a second wording
    // of it.
    EXPECT_EQ(*status.last_error, redact(refused.error().display()));
    EXPECT_EQ(status.last_error->find("s3cret-value"), std::string::npos);
  }
  // The next start is admitted.
  EXPECT_EQ(start_ok().phase, RuntimePhase::Running);
}

TEST_F(RuntimeTest, AKernelThatEndsOnItsOwnIsReportedAsCrashed) {
  // A kernel that passes its checks and ends as soon as it runs, within the start itself.
  const fs::path brief = dir_.path() / "bin" / "brief-mihomo";
  std::ofstream(brief) << "#!/bin/sh\n"
                       << "case \" $* \" in *\" -t \"*|*\" -v \"*) exec '" << kernel_.string()
                       << "' \"$@\";; esac\nexit 3\n";
  fs::permissions(brief, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::optional<std::string> crash_after_ms;
    std::optional<std::string> kernel;
    std::string expected;
  };
  const Case cases[] = {
      {"killed from outside", std::nullopt, std::nullopt, "Mihomo exited with signal: 9 (SIGKILL)"},
      {"own exit code", "50", std::nullopt, "Mihomo exited with exit status: 3"},
      {"ends at once, within the start", std::nullopt, brief.string(),
       "Mihomo exited with exit status: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv after("MIHOMO_STANDIN_CRASH_AFTER_MS", c.crash_after_ms);
    const ScopedEnv code("MIHOMO_STANDIN_CRASH_EXIT_CODE",
                         c.crash_after_ms ? std::optional<std::string>("3") : std::nullopt);
    const ScopedEnv bin("MIHOMO_BIN", c.kernel.value_or(kernel_.string()));
    // The page reads the status all through the start, so an exit can be noticed before the
    // start has finished recording its run.
    std::atomic<bool> started{false};
    // Reads without a pause, to make it likely that a status call is the first to notice the exit
    // while the start is still under way.
    std::jthread page([&] {
      while (!started.load()) {
        (void)runtime_.status(&app_);
      }
    });
    const RuntimeStatus run = start_ok();
    // Has to be set before the scope can be left: the thread ends on this flag alone, and its
    // destructor waits for it. start_ok only uses EXPECT, so this line is reached even when the
    // start fails.
    started = true;
    page.join();
    // A kernel gone before the start's own answer leaves that answer without a process id.
    ASSERT_TRUE(run.started_at.has_value());
    // Only this case needs the id. The other two kernels end by themselves and may be gone
    // already.
    if (!c.crash_after_ms && !c.kernel) {
      ASSERT_TRUE(run.pid.has_value());
      ASSERT_EQ(::kill(static_cast<pid_t>(*run.pid), SIGKILL), 0);
    }
    ASSERT_TRUE(eventually([&] { return runtime_.status(&app_).phase == RuntimePhase::Crashed; }));
    const RuntimeStatus crashed = runtime_.status(&app_);
    EXPECT_EQ(crashed.state, "stopped");
    EXPECT_EQ(crashed.pid, std::nullopt);
    // Unlike after a stop, the start time is kept: it tells which run crashed.
    EXPECT_EQ(crashed.started_at, run.started_at);
    EXPECT_EQ(crashed.last_error, c.expected);
    EXPECT_EQ(crashed.message, c.expected);
    EXPECT_TRUE(has_line(runtime_, "error", c.expected));
    EXPECT_TRUE(runtime_.crashed_run(*run.started_at));
    // A run is matched by its start time, so one that began a second earlier is not taken for the
    // crashed one.
    EXPECT_FALSE(runtime_.crashed_run(*run.started_at - std::chrono::seconds(1)));
    EXPECT_FALSE(fs::exists(dir_.path() / "data" / "runtime" / left_kernel::kRecordFile))
        << "the ended kernel is still recorded as left behind";

    // Stopping after the crash keeps the reason and reports no kernel stop.
    runtime_.clear_logs();
    const auto stopped = runtime_.stop(&app_);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->phase, RuntimePhase::Stopped);
    EXPECT_EQ(stopped->last_error, c.expected);
    // The ring was emptied just before the stop, so a line found here would have come from it.
    EXPECT_TRUE(runtime_.logs(kLogRingCapacity).empty());
  }
}

TEST_F(RuntimeTest, AHeldMixedPortFailsTheStartWithoutAProcess) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which makes the system pick a free one; getsockname reads
  // it back below.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  const std::string config = "mixed-port: " + std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n";
  // The holder stays open until the start has answered. Closed any earlier, the port would be free
  // again.
  const auto refused = runtime_.start(app_, config);
  ::close(holder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Startup);
  EXPECT_EQ(refused.error().reason(), StartupReason::PortInUse);
  EXPECT_EQ(refused.error().text(), "混合端口 " + std::to_string(port) + " 已被其他进程占用");
  const RuntimeStatus status = runtime_.status(&app_);
  EXPECT_EQ(status.pid, std::nullopt);
  // Stopped and not Crashed, because no kernel ever ran.
  EXPECT_EQ(status.phase, RuntimePhase::Stopped);
  EXPECT_EQ(status.config_path, std::nullopt) << "the configuration was written before the check";
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "runtime" / "active.yaml"));
}

// The crash monitor records a kernel's exit while the page reads the status: no reading may show
// the kernel running once its process is gone (a running phase without a process id).
TEST_F(RuntimeTest, AStatusReadBesideTheExitsRecordNeverShowsAKernelRunningWithoutItsProcess) {
  // The bad reading depends on timing, so one kill could miss it; repeated kills with three
  // readers each give it many more chances.
  constexpr int kKills = 12;
  int inconsistent = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const RuntimeStatus run = start_ok();
    ASSERT_TRUE(run.pid.has_value());
    std::atomic<bool> recorded{false};
    std::atomic<int> seen{0};
    const auto reader = [&] {
      while (!recorded.load()) {
        const RuntimeStatus status = runtime_.status(&app_);
        // Phase and process id have to come from the same moment. Reading the id after the exit
        // but the phase from before it would give exactly this pair.
        if (status.phase == RuntimePhase::Running && !status.pid) {
          ++seen;
        }
      }
    };
    std::vector<std::jthread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back(reader);
    }
    // As the crash monitor's check: it records the exit it finds.
    std::jthread monitor([&] {
      while (!recorded.load()) {
        // Returns false while the kernel lives, and true once the exit is found; the flag then
        // ends this loop and the readers together.
        if (runtime_.crashed_run(*run.started_at)) {
          recorded = true;
        }
      }
    });
    ASSERT_EQ(::kill(static_cast<pid_t>(*run.pid), SIGKILL), 0);
    monitor.join();
    // Destroying the threads joins them, so the count is final when it is read on the next line.
    readers.clear();
    inconsistent += seen.load();
    ASSERT_TRUE(runtime_.stop(&app_).ok());
  }
  EXPECT_EQ(inconsistent, 0) << "readings of a running kernel without a process, over " << kKills
                             << " kills";
}

// A kernel that has just ended leaves its connections closing on its ports (the application's
// keep-alive to its controller): a start right after it takes the ports all the same.
TEST_F(RuntimeTest, PortsHeldOnlyByAnEndedKernelsClosingConnectionsStillStart) {
  // Chosen before the first start, since both runs must ask for the same port; a port picked anew
  // for each run would test nothing.
  const std::uint16_t port = test::free_port();
  const std::string config =
      "external-controller: 127.0.0.1:" + std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n";
  const auto first = runtime_.start(app_, config);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Kept open across the kill, so that the dead kernel's side of the connection is still closing
  // when the second start looks at the port.
  const int kept = test::keep_alive_connection(port);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(*first->pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return runtime_.status(&app_).phase == RuntimePhase::Crashed; }));

  // Started straight from Crashed, without a stop in between: a crashed run does not block the
  // next one.
  const auto started = runtime_.start(app_, config);
  ASSERT_TRUE(started.ok()) << started.error().display();
  // The new kernel took the port: its controller answers.
  const int again = test::keep_alive_connection(port);
  EXPECT_GE(again, 0);
  ::close(again);
  ::close(kept);
  EXPECT_EQ(runtime_.status(&app_).phase, RuntimePhase::Running);
}

// active.yaml holds the controller secret.
TEST_F(RuntimeTest, TheActiveConfigurationIsPrivateAndNeverWrittenThroughALink) {
  const fs::path folder = dir_.path() / "data" / "runtime";
  const fs::path active = folder / "active.yaml";
  fs::create_directories(folder);
  // Longer than kConfig on purpose. A rewrite that did not shorten the file would leave the old
  // tail behind, and the exact comparison below would fail.
  std::ofstream(active) << "an older, longer configuration that must not survive the rewrite\n";
  // This is 0644, so the 0600 found later shows that the rewrite also narrows the mode of an
  // existing file.
  fs::permissions(active, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  start_ok();
  struct stat info {};
  ASSERT_EQ(::stat(active.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  std::ifstream written(active);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), kConfig);
  // Needed before the second half: with a kernel still running, the next start would be refused as
  // a conflict and would not reach the link.
  ASSERT_TRUE(runtime_.stop(nullptr).ok());

  const fs::path elsewhere = dir_.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "untouched";
  fs::remove(active);
  fs::create_symlink(elsewhere, active);
  const auto refused = runtime_.start(app_, kConfig);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Io);
  std::ifstream target(elsewhere);
  // Had the write gone through the link, this file would now hold the configuration.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "untouched");
}

TEST_F(RuntimeTest, AFifoInPlaceOfTheActiveConfigurationIsRefusedWithoutWaiting) {
  const fs::path folder = dir_.path() / "data" / "runtime";
  const fs::path active = folder / "active.yaml";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(active.c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits until somebody opens it for reading. The start runs
  // on its own thread so that such a wait becomes a failure after the patience and does not hang
  // the test.
  auto start = std::async(std::launch::async, [&] { return runtime_.start(app_, kConfig); });
  if (start.wait_for(kPatience) != std::future_status::ready) {
    // Unblock the stalled writer so that the test can end.
    const int reader = ::open(active.c_str(), O_RDONLY | O_NONBLOCK);
    start.wait();
    ::close(reader);
    FAIL() << "the start waited on the FIFO";
  }
  const auto refused = start.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(refused.error().text(), kNotRegularFileText);
  // With a reader holding the FIFO open, it is still refused.
  const int reader = ::open(active.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Without a reader, a non-blocking open for writing fails by itself. With one it succeeds, so
  // this refusal has to come from looking at the type of the file.
  const auto with_reader = runtime_.start(app_, kConfig);
  ::close(reader);
  ASSERT_FALSE(with_reader.ok());
  EXPECT_EQ(with_reader.error().text(), kNotRegularFileText);
}

TEST_F(RuntimeTest, AKernelRefusalQuotingTheControllerSecretNeverShowsIt) {
  const std::string secret = "pQ8sV3nX6mK1bT9wZ4rY7cL2";
  // Cutting kConfig at "rules:" leaves only the mixed-port line. The secret is then added twice,
  // as the controller's secret and as the target of a rule that names no known proxy, which makes
  // the kernel quote it.
  const std::string config = std::string(kConfig.substr(0, kConfig.find("rules:"))) +
                             "secret: " + secret + "\nrules:\n  - MATCH," + secret + "\n";
  const auto refused = runtime_.start(app_, config);
  ASSERT_FALSE(refused.ok());
  // The kernel's own line names the rule's target, which is the secret.
  EXPECT_NE(refused.error().display().find("[REDACTED]"), std::string::npos)
      << refused.error().display();
  const auto page = refused.error().dto();
  const RuntimeStatus status = runtime_.status(&app_);
  // These are the ways the text can reach a reader: the error itself, its page form with the
  // details, and the status kept afterwards.
  for (const std::string& text :
       {refused.error().display(), page.message, page.user_message.details,
        status.last_error.value_or(""), status.message}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // The known secrets belong to no member of the fixture, so they would outlast this test if they
  // were not cleared here.
  known_secrets::clear_for_test();
}

TEST_F(RuntimeTest, ARemovedExecutableKeepsItsRecordedPath) {
  // A completed run records the program's path and version, and the status after the removal is
  // compared with that.
  start_ok();
  ASSERT_TRUE(runtime_.stop(&app_).ok());
  fs::remove(kernel_);
  const RuntimeStatus status = runtime_.status(&app_);
  EXPECT_EQ(status.binary_path, kernel_.string());
  EXPECT_FALSE(status.binary_available);
  // The path is remembered but the version is not: after a plain stop, with the program still
  // there, the version would have been kept.
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_EQ(status.message, "未找到 Mihomo sidecar");
}

TEST_F(RuntimeTest, LogCommandsBoundTheLinesAndClearOnlyWhatWasThere) {
  // A hundred more than the 2000 lines that one call may return, so the upper bound shows. They go
  // straight into the ring and no kernel is needed.
  constexpr int kLines = 2100;
  for (int i = 0; i < kLines; ++i) {
    push_log(*runtime_.log_ring(), "info", "stdout", "line " + std::to_string(i));
  }
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  };
  // No limit means 300 lines, 0 is raised to 1 and 5000 is lowered to 2000.
  for (const Case c : {Case{std::nullopt, 300}, Case{0, 1}, Case{5000, 2000}, Case{7, 7}}) {
    const auto lines = runtime_logs(runtime_, RuntimeLogsArgs{.limit = c.limit});
    ASSERT_EQ(lines.size(), c.expected);
    EXPECT_EQ(lines.back().message, "line " + std::to_string(kLines - 1)) << "not the newest";
    EXPECT_EQ(lines.front().message, "line " + std::to_string(kLines - c.expected));
  }
  clear_runtime_logs(runtime_);
  EXPECT_TRUE(runtime_logs(runtime_, {}).empty());
  // Clearing empties the ring but does not close it; later lines are kept as before.
  push_log(*runtime_.log_ring(), "warn", "stderr", "after");
  const auto after = runtime_logs(runtime_, {});
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after.front().message, "after");
}

TEST(MergeHelperLogs, InterleavesByTimeLocalFirstAndKeepsTheNewest) {
  const base::Timestamp t0 = base::now_utc();
  const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  const std::vector<RuntimeLog> local = {{at(1), "info", "stdout", "a"},
                                         {at(3), "info", "stdout", "c"}};
  const std::vector<TunRuntimeLog> helper = {{at(2), "warn", "daemon", "b"},
                                             {at(3), "info", "daemon", "d"}};
  // By time the four entries are a, b, c, d. Both c and d fall on second 3, where the local one
  // goes first. The limit of 3 then drops a, the oldest.
  const auto merged = merge_helper_logs(local, helper, 3);
  ASSERT_EQ(merged.size(), 3U);
  EXPECT_EQ(merged[0].message, "b");
  // The prefix keeps the helper's sources apart from the local ones in the merged list.
  EXPECT_EQ(merged[0].source, "tun-helper/daemon");
  EXPECT_EQ(merged[0].level, "warn");
  EXPECT_EQ(merged[1].message, "c");
  EXPECT_EQ(merged[2].message, "d");
}

// A kernel that writes 100,000 numbered lines before it runs: every read of the newest 2,000
// lines must show consecutive numbers, and the kernel must get through them while being read.
TEST_F(RuntimeTest, AFloodingKernelIsNeverBlockedAndNoNewLineIsLost) {
  // Fifty times what the ring holds, so old lines are pushed out again and again while the test
  // reads.
  constexpr int kFloodLines = 100000;
  const fs::path wrapper = dir_.path() / "bin" / "flooding-mihomo";
  std::ofstream(wrapper) << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                         << "case \" $* \" in *\" -t \"*|*\" -v \"*) exec '" << kernel_.string()
                         << "' \"$@\";; esac\n"
                         << "seq 1 " << kFloodLines << "\necho flood-done\n"
                         << "exec '" << kernel_.string() << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  const ScopedEnv flooding("MIHOMO_BIN", wrapper.string());
  start_ok();

  bool done = false;
  int reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const auto lines = runtime_.logs(kLogRingCapacity);
    ++reads;
    // Starts again with each read. The ring has moved on since the last one, so the first number
    // seen is taken as it comes and only the steps after it are checked.
    int previous = 0;
    for (const RuntimeLog& line : lines) {
      if (line.source != kSourceStdout) {
        continue;
      }
      if (line.message == "flood-done") {
        done = true;
        continue;
      }
      int number = 0;
      const auto [end, failed] =
          std::from_chars(line.message.data(), line.message.data() + line.message.size(), number);
      if (failed != std::errc() || end != line.message.data() + line.message.size()) {
        continue;
      }
      if (previous != 0) {
        // Lines may leave the ring at its old end, but a gap between two neighbours would mean
        // that one never got in.
        ASSERT_EQ(number, previous + 1) << "a line was lost in read " << reads;
      }
      previous = number;
    }
  }
  // Only reached if the pipe was drained all along: a kernel blocked on a full pipe could not
  // print its closing line.
  ASSERT_TRUE(done) << "the kernel did not get through its output";
  const auto last = runtime_.logs(kLogRingCapacity);
  int newest = 0;
  for (const RuntimeLog& line : last) {
    // The last number came just before "flood-done", so it must still be among the newest lines.
    if (line.source == kSourceStdout && line.message == std::to_string(kFloodLines)) {
      newest = kFloodLines;
    }
  }
  EXPECT_EQ(newest, kFloodLines);
  EXPECT_EQ(runtime_.status(&app_).phase, RuntimePhase::Running);
}

}  // namespace
}  // namespace quorvine::runtime
