// The reader threads drain a real child's output to its end, whatever the child writes.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "kernel/kernel_env.hpp"
#include "kernel/runtime_log.hpp"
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

}  // namespace
}  // namespace quorvine::runtime
