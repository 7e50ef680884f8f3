// The kernel's test mode on the stand-in kernel: the bounded wait, the output file and the
// diagnostic of a refusal.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/sync.hpp"
#include "kernel/kernel_env.hpp"
#include "kernel/runtime_process.hpp"
#include "kernel_app/runtime_app.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::runtime {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

constexpr std::string_view kAccepted = "mixed-port: 0\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
constexpr std::string_view kNeedsGeosite =
    "mixed-port: 0\nmode: rule\nrules:\n  - GEOSITE,google,DIRECT\n  - MATCH,DIRECT\n";

// GoogleTest builds a new fixture for each test, so each has its own folder, and an output file
// left by one cannot be blamed on another.
class ValidationTest : public ::testing::Test {
 protected:
  fs::path write_config(std::string_view text) {
    const fs::path file = dir_.path() / "config.yaml";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before a kernel opens it.
    std::ofstream(file) << text;
    return file;
  }

  bool output_files_left() const {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // The folder also holds config.yaml, so leftovers are recognised by their prefix and not by
      // the folder being non-empty.
      if (entry.path().filename().string().starts_with("validation-output-")) {
        return true;
      }
    }
    return false;
  }

  // For the tests that call the runner directly, because they need to pass their own limit, cancel
  // flag or lifecycle.
  base::process::Command test_command(const fs::path& file) const {
    base::process::Command command;
    command.program = QUORVINE_MIHOMO;
    command.args = {"-t", "-d", dir_.path().string(), "-f", file.string()};
    return command;
  }

  test::TempDir dir_;
};

TEST_F(ValidationTest, AnAcceptedConfigurationLeavesNoOutputFile) {
  EXPECT_TRUE(
      validate_file_cancellable(QUORVINE_MIHOMO, dir_.path(), write_config(kAccepted), nullptr)
          .ok());
  EXPECT_FALSE(output_files_left());
}

TEST_F(ValidationTest, AFatalLineBecomesTheConfigDiagnostic) {
  const ScopedEnv fatal("MIHOMO_STANDIN_TEST_FATAL", "bad thing at https://x.test/s?token=abc");
  const Status result =
      validate_file_cancellable(QUORVINE_MIHOMO, dir_.path(), write_config(kAccepted), nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Config);
  // The kernel's message alone, without its logger's wrapper, and redacted.
  EXPECT_EQ(result.error().text(), "bad thing at https://x.test/s?[REDACTED]");
  EXPECT_FALSE(output_files_left());
}

TEST_F(ValidationTest, AFloodOverTwoMebibytesIsKilled) {
  const ScopedEnv flood("MIHOMO_STANDIN_TEST_FLOOD_BYTES", std::to_string(3 * 1024 * 1024));
  const Status result =
      validate_file_cancellable(QUORVINE_MIHOMO, dir_.path(), write_config(kAccepted), nullptr);
  ASSERT_FALSE(result.ok());
  // Runtime and not Config: the run was stopped for its output, which says nothing about the
  // configuration.
  EXPECT_EQ(result.error().kind(), AppError::Kind::Runtime);
  EXPECT_EQ(result.error().text(), "Mihomo 校验日志超过 2 MiB，已终止校验进程");
  EXPECT_FALSE(output_files_left());
}

TEST_F(ValidationTest, AHangIsKilledAtTheLimit) {
  const ScopedEnv hang("MIHOMO_STANDIN_TEST_HANG", "1");
  // Scaled time lets the hang reach its limit without the test waiting half a minute. The message
  // still names the unscaled 30 seconds.
  const base::TimeScaleForTest fast(0.01);
  const Status result =
      validate_file_cancellable(QUORVINE_MIHOMO, dir_.path(), write_config(kAccepted), nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Mihomo 配置校验超时（30 秒），已终止校验进程");
}

TEST_F(ValidationTest, MissingGeodataIsASubscriptionErrorOnlyForATask) {
  const ScopedEnv geodata("MIHOMO_STANDIN_REQUIRE_GEODATA", "1");
  const fs::path file = write_config(kNeedsGeosite);
  const Status plain = validate_file_cancellable(QUORVINE_MIHOMO, dir_.path(), file, nullptr);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), AppError::Kind::Config);
  EXPECT_NE(plain.error().text().find("GeoSite"), std::string::npos) << plain.error().text();

  // The flag stays false throughout. Handing one over is the only difference between the two runs,
  // and it alone turns the Config error into a Subscription error with a fixed text.
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  const Status task = validate_file_cancellable(QUORVINE_MIHOMO, dir_.path(), file, cancel);
  ASSERT_FALSE(task.ok());
  EXPECT_EQ(task.error().kind(), AppError::Kind::Subscription);
  EXPECT_EQ(task.error().text(), "校验所需地理规则资源未就绪");
}

TEST_F(ValidationTest, CancelAndExitCleanUpEndARun) {
  // The hang holds for the whole test, so neither of the first two runs can finish by itself
  // before the 100 ms are over.
  const ScopedEnv hang("MIHOMO_STANDIN_TEST_HANG", "1");
  const fs::path file = write_config(kAccepted);
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Declared after the flag it writes to, so the thread is joined before the flag can go. The
  // closer and its lifecycle below follow the same order.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel->store(true);
  });
  const Status cancelled =
      run_validation_command_cancellable(test_command(file), dir_.path(), kValidationLimit, cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), AppError::Kind::Subscription);
  EXPECT_EQ(cancelled.error().text(), "订阅任务已取消");

  lifecycle::Lifecycle lifecycle;
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lifecycle.begin_closing();
  });
  // No cancel flag here, which leaves the lifecycle as the thing that ends this run early.
  const Status closed = run_validation_command_cancellable(test_command(file), dir_.path(),
                                                           kValidationLimit, nullptr, lifecycle);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), AppError::Kind::Conflict);
  EXPECT_EQ(closed.error().text(), "会话正在结束或安装更新，已停止核心检查");

  // Once closing, no kernel process is created at all.
  const Status refused = run_validation_command_cancellable(test_command(file), dir_.path(),
                                                            kValidationLimit, nullptr, lifecycle);
  ASSERT_FALSE(refused.ok());
  // The kind separates the two outcomes of closing: Conflict above for a check stopped midway,
  // Runtime here for one that was not let in.
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Runtime);
  EXPECT_EQ(refused.error().text(), "应用正在结束会话或会话状态已变化，请稍后重试");
  EXPECT_FALSE(output_files_left());
}

TEST_F(ValidationTest, ValidateSourceUsesAPrivateRuntimeFolderAndRemovesTheCandidate) {
  const ScopedEnv bin("MIHOMO_BIN", QUORVINE_MIHOMO);
  const AppHandle handle{.resource_dir = std::nullopt, .app_data_dir = dir_.path() / "data"};
  fs::create_directories(dir_.path() / "data" / "runtime");
  // Opened to everyone first, so that finding 0700 below proves the call tightened an existing
  // folder and did not merely create a private one.
  fs::permissions(dir_.path() / "data" / "runtime", fs::perms::all);
  EXPECT_TRUE(validate_source(handle, kAccepted).ok());
  // The mask leaves out the set-id and sticky bits and compares the nine access bits alone.
  EXPECT_EQ(fs::status(dir_.path() / "data" / "runtime").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "runtime" / "candidate.yaml"));
  const Status refused = validate_source(handle, "mode: nonsense\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Config);
}

}  // namespace
}  // namespace quorvine::runtime
