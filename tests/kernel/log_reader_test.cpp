// The reader threads drain a real child's output to its end, whatever the child writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/process.hpp"
#include "kernel/kernel_env.hpp"
#include "kernel/runtime_log.hpp"
#include "store/app_log.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::runtime {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

bool any_line(const LogRing& ring, const std::function<bool(const RuntimeLog&)>& match) {
  for (const RuntimeLog& line : ring.newest(kLogRingCapacity)) {
    if (match(line)) {
      return true;
    }
  }
  return false;
}

// Waits until a line matches, for at most a few seconds.
bool eventually(const LogRing& ring, const std::function<bool(const RuntimeLog&)>& match) {
  for (int i = 0; i < 500; ++i) {
    if (any_line(ring, match)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LogReader, NoisyKernelOutputIsDrainedMaskedAndCut) {
  const test::TempDir dir;
  const fs::path config = dir.path() / "config.yaml";
  std::ofstream(config) << "mixed-port: 0\nrules:\n  - MATCH,DIRECT\n";
  const ScopedEnv noisy("MIHOMO_STANDIN_NOISY_LOG", "1");
  base::process::Command command;
  command.program = QUORVINE_MIHOMO;
  command.args = {"-t", "-d", dir.path().string(), "-f", config.string()};
  command.out = base::process::Output::pipe();
  command.err = base::process::Output::pipe();
  auto child = base::process::spawn(std::move(command));
  ASSERT_TRUE(child.ok()) << child.error().message();
  const auto ring = std::make_shared<LogRing>();
  ASSERT_TRUE(spawn_log_reader(ring, "stdout", child->take_stdout()));
  ASSERT_TRUE(spawn_log_reader(ring, "stderr", child->take_stderr()));
  const auto status = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status.ok() && *status) << "the kernel stalled on its output";
  EXPECT_TRUE((*status)->success());

  // The verdict comes after the invalid bytes and the long line.
  EXPECT_TRUE(eventually(*ring, [](const RuntimeLog& line) {
    return line.message.find("test is successful") != std::string::npos;
  }));
  EXPECT_TRUE(any_line(*ring, [](const RuntimeLog& line) {
    return line.message.find("\xEF\xBF\xBD") != std::string::npos;
  }));
  EXPECT_TRUE(any_line(*ring, [](const RuntimeLog& line) {
    return line.message.size() >= kMaxLineBytes - 4 && line.message.size() <= kMaxLineBytes;
  }));
  for (const RuntimeLog& line : ring->newest(kLogRingCapacity)) {
    EXPECT_EQ(line.message.find("?token="), std::string::npos) << line.message;
    EXPECT_LE(line.message.size(), kMaxLineBytes);
    EXPECT_EQ(line.source, "stdout");
  }
}

TEST(LogReader, AOneMebibyteLineWithoutBreaksDoesNotStopTheReading) {
  base::process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c",
                  "head -c 1048576 /dev/zero | tr '\\000' a; printf '\\nlevel=warn after\\n'"};
  command.out = base::process::Output::pipe();
  auto child = base::process::spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  const auto ring = std::make_shared<LogRing>();
  drain_log_stream(ring, "stdout", child->take_stdout());
  const auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  const auto lines = ring->newest(10);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].message, std::string(kMaxLineBytes, 'a'));
  EXPECT_EQ(lines[1].message, "level=warn after");
  EXPECT_EQ(lines[1].level, "warn");
}

// A child that prints `line` `count` times; the time until its output is drained.
std::chrono::milliseconds drain_burst(const LogRingHandle& ring, const std::string& line,
                                      int count) {
  base::process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "yes \"$0\" | head -n \"$1\"", line, std::to_string(count)};
  command.out = base::process::Output::pipe();
  const auto started = std::chrono::steady_clock::now();
  auto child = base::process::spawn(std::move(command));
  EXPECT_TRUE(child.ok());
  if (!child.ok()) {
    return {};
  }
  drain_log_stream(ring, "stderr", child->take_stdout());
  EXPECT_TRUE(child->wait().ok());
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

// Each error line records a hint in the application log; the reader must not wait for the
// journal's disk writes meanwhile, or the kernel stalls on its full pipe.
TEST(LogReader, ABurstOfErrorLinesDrainsAboutAsFastAsInfoLinesWithAFullJournal) {
  constexpr int kLines = 5000;
  const test::TempDir dir;
  const fs::path file = dir.path() / "app-log-v1.json";
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  std::deque<app_log::Entry> full;
  for (int i = 0; i < static_cast<int>(app_log::kMaxEntries); ++i) {
    // About 125 bytes an entry: the file comes just under its 256 KiB cap.
    std::string message = "订阅刷新完成 " + std::to_string(i) + " ";
    message.resize(100, 'x');
    full.push_back(app_log::Entry{now_ms - 5000 + i, 0, 1, std::move(message), 1});
  }
  std::ofstream(file) << app_log::serialize(full);
  const app_log::ScopedJournalForTest journal(file.string(), 3, base::Clock::system());
  ASSERT_EQ(journal.entries().size(), app_log::kMaxEntries);

  // The best of a few rounds of each, so a moment of a loaded machine does not decide.
  constexpr int kRounds = 3;
  const auto ring = std::make_shared<LogRing>();
  auto info = std::chrono::milliseconds::max();
  auto errors = std::chrono::milliseconds::max();
  for (int round = 0; round < kRounds; ++round) {
    info = std::min(
        info, drain_burst(
                  ring,
                  R"(time="x" level=info msg="[TCP] 127.0.0.1:5000 --> example.com:443 using DIRECT")",
                  kLines));
    errors = std::min(
        errors,
        drain_burst(
            ring,
            R"(time="x" level=error msg="dial tcp 203.0.113.7:443: connect: connection refused")",
            kLines));
  }
  // Five times the info lines' time, with room for a loaded machine; a write per line takes
  // seconds here.
  EXPECT_LT(errors, 5 * info + std::chrono::milliseconds(300))
      << "info " << info.count() << " ms, errors " << errors.count() << " ms";

  // Every hint was kept, folded into one entry, and reaches the file.
  app_log::flush();
  const auto entries = journal.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "核心连接被拒绝；请核对节点服务、端口及本机防火墙");
  EXPECT_EQ(entries.back().count, static_cast<std::uint32_t>(kRounds * kLines));
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(app_log::parse(text).value(), entries);
}

}  // namespace
}  // namespace quorvine::runtime
