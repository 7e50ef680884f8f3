// Finding the kernel executable, the version query on the stand-in kernel, and the version cache.

#include "kernel/binary_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "kernel/kernel_env.hpp"
#include "kernel/runtime_process.hpp"
#include "kernel_app/runtime_app.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::runtime {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Gives the number of lines in the counter file that begin with "version ". A file that was never
// created fails to open, the loop ends at once and the result is 0, which is what the refusal
// tests compare with.
std::size_t version_runs(const fs::path& counter) {
  std::ifstream in(counter);
  std::size_t runs = 0;
  for (std::string line; std::getline(in, line);) {
    runs += line.starts_with("version ") ? 1 : 0;
  }
  return runs;
}

// Adapts the direct query to the callback that the cache takes. The structured error is flattened
// to its display text because an Outcome carries its error as a plain string.
binary_probe::Outcome uncached(const fs::path& path) {
  auto version = binary_version_uncached(path);
  if (!version) {
    return base::fail(version.error().display());
  }
  return std::move(*version);
}

// Parents are created first because an output stream does not make directories. The temporary
// stream closes at the end of its statement, so the file is complete on return. It has no execute
// permission, and the search test still expects it to be found.
void make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The expected order is a file named by MIHOMO_BIN, then the resource folder, then the PATH
// folders from left to right.
TEST(ResolveBinary, SearchOrder) {
  const test::TempDir dir;
  const fs::path resources = dir.path() / "Resources";
  const fs::path first = dir.path() / "bin1";
  const fs::path second = dir.path() / "bin2";
  const fs::path linked = dir.path() / "bin3";
  make_file(resources / "mihomo");
  make_file(second / "mihomo");
  fs::create_directories(first);
  fs::create_directories(linked);
  fs::create_symlink(second / "mihomo", linked / "mihomo");
  const fs::path explicit_file = dir.path() / "chosen";
  make_file(explicit_file);
  const AppHandle with_resources{.resource_dir = resources, .app_data_dir = dir.path()};

  struct Case {
    const char* name;
    std::optional<std::string> mihomo_bin;
    std::string path;
    const AppHandle* handle;
    std::optional<fs::path> expected;
  };
  // bin1 exists but holds no kernel, so the hit in bin2 shows that the search moves on past an
  // empty folder.
  const std::string both = first.string() + ":" + second.string();
  const Case cases[] = {
      {"explicit file wins", explicit_file.string(), both, &with_resources, explicit_file},
      {"folder skipped", dir.path().string(), both, &with_resources, resources / "mihomo"},
      {"missing file skipped", (dir.path() / "none").string(), both, &with_resources,
       resources / "mihomo"},
      {"first PATH hit wins", std::nullopt, both, nullptr, second / "mihomo"},
      {"a link counts", std::nullopt,
       first.string() + ":" + linked.string() + ":" + second.string(), nullptr, linked / "mihomo"},
      {"nothing found", std::nullopt, first.string(), nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    const ScopedEnv bin("MIHOMO_BIN", c.mihomo_bin);
    const ScopedEnv path("PATH", c.path);
    // The result is the path as it was found: for the link case that is bin3/mihomo, not the file
    // in bin2 that it points to.
    EXPECT_EQ(resolve_binary(c.handle), c.expected) << c.name;
  }
}

TEST(VersionQuery, Cases) {
  struct Case {
    const char* mode;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"blank-lines", true, "Mihomo Meta v1.19.30"},
      {"silent", false, "Mihomo 未返回版本信息"},
      {"fail", false, "核心版本检查未完成（exit status: 1）"},
  };
  for (const Case& c : cases) {
    const ScopedEnv mode("MIHOMO_STANDIN_VERSION_MODE", c.mode);
    const auto version = binary_version_uncached(QUORVINE_MIHOMO);
    ASSERT_EQ(version.ok(), c.ok) << c.mode;
    if (c.ok) {
      EXPECT_TRUE(version->starts_with(c.text)) << *version;
      // The text equals its own trimmed form, so surrounding blanks and line ends must be gone
      // from the answer.
      EXPECT_EQ(*version, std::string(base::utf8::trim(*version)));
    } else {
      EXPECT_EQ(version.error().kind(), AppError::Kind::Runtime);
      EXPECT_EQ(version.error().text(), c.text);
    }
  }
}

TEST(VersionQuery, AHangIsKilledAtTheLimitAndSaysTheVersionCheckTimedOut) {
  const ScopedEnv mode("MIHOMO_STANDIN_VERSION_MODE", "hang");
  // The scale shortens the 5 s limit to 0.25 s of real waiting, while the message below still
  // names the unscaled 5 seconds.
  const base::TimeScaleForTest fast(0.05);
  const auto version = binary_version_uncached(QUORVINE_MIHOMO);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().kind(), AppError::Kind::Runtime);
  EXPECT_EQ(version.error().text(), "Mihomo 版本检查超时（5 秒），已终止检查进程");
}

// Members are initialised in the order they are declared, so dir_ must stay first: the counter
// path and the kernel copy are both built from it. Each test owns its kernel copy and may replace
// it without touching another test.
class ProbeCacheTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path counter_ = dir_.path() / "counter";
  ScopedEnv counter_env_{"MIHOMO_STANDIN_COUNTER_FILE", counter_.string()};
  fs::path kernel_ = test::copy_standin(dir_.path());
};

TEST_F(ProbeCacheTest, TwoConcurrentProbesRunTheKernelOnce) {
  binary_probe::ProbeCache cache;
  // Both slots exist before a thread starts, so the references stay valid. They begin as errors,
  // so a thread that stored nothing would fail the checks below.
  std::vector<binary_probe::Outcome> outcomes(2, base::fail(std::string("unset")));
  std::vector<std::thread> threads;
  for (auto& outcome : outcomes) {
    // Each thread writes only its own slot, so the vector needs no lock; the slots are read after
    // both joins.
    threads.emplace_back([&] { outcome = cache.probe(kernel_, uncached); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(outcomes[0].ok()) << outcomes[0].error();
  ASSERT_TRUE(outcomes[1].ok()) << outcomes[1].error();
  EXPECT_EQ(*outcomes[0], *outcomes[1]);
  EXPECT_EQ(version_runs(counter_), 1U);
}

TEST_F(ProbeCacheTest, AReplacedExecutableInvalidatesTheCache) {
  binary_probe::ProbeCache cache;
  const auto first = cache.probe(kernel_, uncached);
  ASSERT_TRUE(first.ok());
  // version() takes no query callback: it answers from what an earlier probe stored, so it adds
  // nothing to the run count.
  EXPECT_EQ(cache.version(kernel_), *first);
  // A link to the same file shares the entry.
  fs::create_symlink(kernel_, dir_.path() / "alias");
  EXPECT_EQ(cache.version(dir_.path() / "alias"), *first);

  // The path stays the same and only the file behind it is new, so a cache that compared paths
  // alone would return the old entry here.
  test::copy_standin(dir_.path());
  EXPECT_EQ(cache.version(kernel_), std::nullopt);
  ASSERT_TRUE(cache.probe(kernel_, uncached).ok());
  EXPECT_EQ(version_runs(counter_), 2U);
}

TEST_F(ProbeCacheTest, AFailureIsReusedForUnderTwoSecondsOnly) {
  const ScopedEnv mode("MIHOMO_STANDIN_VERSION_MODE", "fail");
  binary_probe::ProbeCache cache;
  const auto first = cache.probe(kernel_, uncached);
  const auto second = cache.probe(kernel_, uncached);
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error(), second.error());
  EXPECT_EQ(version_runs(counter_), 1U);
  // A stored failure is no version: the lookup stays empty even while probe() still repeats the
  // error.
  EXPECT_EQ(cache.version(kernel_), std::nullopt);

  // 2 s become 1 s; the query's own limit (5 s) becomes 2.5 s, room enough for the kernel to
  // start on a loaded machine.
  const base::TimeScaleForTest fast(0.5);
  // The sleep is real time and is not scaled; it outlasts the shortened 1 s period by 0.2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(cache.probe(kernel_, uncached).ok());
  EXPECT_EQ(version_runs(counter_), 2U);
}

TEST_F(ProbeCacheTest, AFolderIsNotAFile) {
  binary_probe::ProbeCache cache;
  const auto outcome = cache.probe(dir_.path(), uncached);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "核心路径不是文件");
  // The folder is refused before the callback is reached, so the kernel never ran.
  EXPECT_EQ(version_runs(counter_), 0U);
}

TEST_F(ProbeCacheTest, RefusesOnceTheExitCleanUpHasBegun) {
  lifecycle::Lifecycle lifecycle;
  binary_probe::ProbeCache cache(lifecycle);
  // Closing must begin before the probe. The refusal then comes from the cache itself, and the run
  // count stays 0.
  lifecycle.begin_closing();
  const auto outcome = cache.probe(kernel_, uncached);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "应用正在结束会话或会话状态已变化，请稍后重试");
  EXPECT_EQ(version_runs(counter_), 0U);
}

TEST_F(ProbeCacheTest, ProbeBinaryReportsPathVersionAndFailures) {
  const ScopedEnv bin("MIHOMO_BIN", kernel_.string());
  const AppHandle handle{.resource_dir = std::nullopt, .app_data_dir = dir_.path()};
  const BinaryInfo found = probe_binary(handle);
  EXPECT_TRUE(found.available);
  EXPECT_EQ(found.path, kernel_.string());
  EXPECT_EQ(found.message, "已找到 Mihomo 内核");
  EXPECT_TRUE(found.version && found.version->starts_with("Mihomo Meta"));

  const ScopedEnv mode("MIHOMO_STANDIN_VERSION_MODE", "fail");
  // A copy in another folder has no stored result, so the version found above cannot hide the
  // failure.
  const fs::path other = test::copy_standin(dir_.path() / "other");
  const ScopedEnv other_bin("MIHOMO_BIN", other.string());
  const BinaryInfo failed = probe_binary(handle);
  EXPECT_FALSE(failed.available);
  // The path is still reported when the version query fails, unlike the last case, where no file
  // was found.
  EXPECT_EQ(failed.path, other.string());
  EXPECT_EQ(failed.version, std::nullopt);
  EXPECT_NE(failed.message.find("核心版本检查未完成（exit status: 1）"), std::string::npos);

  const ScopedEnv none("MIHOMO_BIN", (dir_.path() / "missing").string());
  // With no resource folder and a PATH folder that does not exist, a kernel installed on the test
  // machine cannot be picked up.
  const ScopedEnv path("PATH", dir_.path().string() + "/empty");
  const BinaryInfo missing =
      probe_binary(AppHandle{.resource_dir = std::nullopt, .app_data_dir = dir_.path()});
  EXPECT_EQ(missing, (BinaryInfo{false, std::nullopt, std::nullopt, "未找到 Mihomo sidecar"}));
}

}  // namespace
}  // namespace quorvine::runtime
