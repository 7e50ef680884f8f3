// Ending the kernel a killed run left behind: only the very process recorded, never one that
// merely has its id.

#include "kernel_app/left_kernel.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/process.hpp"
#include "store/record.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::runtime::left_kernel {
namespace {

// Checks when a recorded process may be killed, using real sleeping children. The first test
// records a child, has it ended and expects the record file to go with it. The second writes
// records that differ from the live child in one detail and expects it to survive. The child
// sleeps 30 seconds, far longer than a test takes, so an early end can only come from a kill.
base::process::Child sleeper() {
  base::process::Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  command.own_process_group = true;
  auto child = base::process::spawn(std::move(command));
  EXPECT_TRUE(child.ok());
  return std::move(*child);
}

TEST(LeftKernel, EndsTheRecordedProcessAndForgetsIt) {
  const test::TempDir dir;
  base::process::Child child = sleeper();
  ASSERT_TRUE(remember(dir.path(), static_cast<std::uint32_t>(child.pid())).ok());
  EXPECT_TRUE(end_left_kernel(dir.path()));
  const auto ended = child.wait_for(std::chrono::seconds(2));
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended->has_value());
  // The signal's name proves that the child was killed and did not simply finish its sleep.
  EXPECT_EQ((*ended)->text(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / std::string(kRecordFile)));
}

TEST(LeftKernel, LeavesAProcessThatIsNotTheRecordedOne) {
  const test::TempDir dir;
  base::process::Child child = sleeper();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const KernelProcess real = *describe(pid);
  // Each record changes a single field, so each comparison is tested alone. A start one tick
  // later, for example, stands for a process id that was given out again.
  const std::pair<const char*, KernelProcess> others[] = {
      {"another start", {real.pid, real.start_ticks + 1, real.boot_id, real.executable}},
      {"another program", {real.pid, real.start_ticks, real.boot_id, "/usr/bin/mihomo"}},
      {"another boot", {real.pid, real.start_ticks, "0", real.executable}},
  };
  for (const auto& [name, record] : others) {
    std::ofstream(dir.path() / std::string(kRecordFile)) << record::write_pretty(record);
    EXPECT_FALSE(end_left_kernel(dir.path())) << name;
    // No exit status yet means that the child is still running.
    EXPECT_EQ(*child.try_wait(), std::nullopt) << name;
  }
  EXPECT_FALSE(end_left_kernel(dir.path())) << "no record";
  (void)child.kill_and_reap();
}

}  // namespace
}  // namespace quorvine::runtime::left_kernel
