// The stand-in kernel's test mode on every configuration the golden fixtures expect the builder to
// emit: the builder's text must be a configuration the kernel runs, not only the text we expect.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "kernel_standin/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::effective {
namespace {

const std::filesystem::path kFixtures = QUORVINE_KERNEL_FIXTURES;
constexpr std::string_view kEmittedSuffix = ".expected.yaml";

TEST(EffectiveKernelCheck, TheKernelTestModeAcceptsEveryEmittedFixture) {
  const test::TempDir home;
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
    const std::string file = entry.path().string();
    if (!file.ends_with(kEmittedSuffix)) {
      continue;
    }
    any = true;
    const test::Completed done =
        test::run_to_exit({.program = QUORVINE_MIHOMO,
                           .args = {"-t", "-d", home.path().string(), "-f", file},
                           .env = {},
                           .stdin_text = {}});
    EXPECT_TRUE(done.status.exited && done.status.code == 0) << file << "\n"
                                                             << done.out << done.err;
    EXPECT_NE(done.out.find("test is successful"), std::string::npos) << file << "\n" << done.out;
  }
  EXPECT_TRUE(any) << "no emitted fixture in " << kFixtures;
}

}  // namespace
}  // namespace quorvine::effective
