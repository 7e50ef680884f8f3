// System-wide macOS paths under the platform root, and the application's override of the root.

#include "platform/platform_root.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvine::platform {
namespace {

TEST(PlatformRoot, MacPathsResolveUnderTheRoot) {
  // Joining "/r" and an absolute path with the / operator of std::filesystem would drop "/r", so
  // the leading slashes have to go first; the second case has two of them.
  EXPECT_EQ(under_root("/r", "/usr/sbin/netstat"), std::filesystem::path("/r/usr/sbin/netstat"));
  EXPECT_EQ(under_root("/r", "//Library/LaunchDaemons/x.plist"),
            std::filesystem::path("/r/Library/LaunchDaemons/x.plist"));
}

TEST(PlatformRoot, TheEnvironmentMovesOnlyTheApplicationsRoot) {
  ::setenv("QUORVINE_PLATFORM_ROOT", "/tmp/other-root", 1);
  EXPECT_EQ(application_platform_root(), std::filesystem::path("/tmp/other-root"));
  EXPECT_EQ(application_system_path("/usr/sbin/netstat"),
            std::filesystem::path("/tmp/other-root/usr/sbin/netstat"));
  // The variable leaves build_platform_root as it was, so it can serve below as the expected
  // fallback: a variable set to empty counts the same as one not set.
  EXPECT_NE(build_platform_root(), std::filesystem::path("/tmp/other-root"));
  ::setenv("QUORVINE_PLATFORM_ROOT", "", 1);
  EXPECT_EQ(application_platform_root(), build_platform_root());
  ::unsetenv("QUORVINE_PLATFORM_ROOT");
  EXPECT_EQ(application_platform_root(), build_platform_root());
}

}  // namespace
}  // namespace quorvine::platform
