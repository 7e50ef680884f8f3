/*
 * Opens application bundles built in a temporary folder and checks which process results. Each
 * test writes a bundle, puts a copy of or a link to /bin/sleep in it, and opens it through a
 * helper that waits for the completion. One test follows a started instance through the lookups by
 * bundle identifier; the other checks that executable names leading out of Contents/MacOS start
 * nothing.
 */
#include "platform/workspace.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvine::platform::workspace {
namespace {

namespace fs = std::filesystem;

// Only names the executable in Info.plist; the caller puts the file there. The name goes into the
// XML unescaped, so it must hold no markup characters.
void write_bundle(const fs::path& bundle, const std::string& executable) {
  fs::create_directories(bundle / "Contents" / "MacOS");
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.workspace</string>"
         "<key>CFBundleExecutable</key><string>"
      << executable << "</string></dict></plist>";
}

// Turns the completion into a return value. Waiting on the future keeps the captured promise alive
// until the answer is set; a second answer would throw, and a missing one would block here.
std::pair<std::optional<RunningApplication>, std::optional<OpenError>> open(
    const fs::path& bundle, std::vector<std::string> arguments) {
  std::promise<std::pair<std::optional<RunningApplication>, std::optional<OpenError>>> answered;
  auto answer = answered.get_future();
  OpenConfiguration configuration;
  configuration.arguments = std::move(arguments);
  open_application(
      bundle, configuration,
      [&answered](std::optional<RunningApplication> instance, std::optional<OpenError> error) {
        answered.set_value({std::move(instance), std::move(error)});
      });
  return answer.get();
}

TEST(WorkspaceTest, OpensTheBundlesOwnExecutableAndFindsItsInstance) {
  const test::TempDir dir;
  const fs::path bundle = dir.path() / "Applications" / "Work.app";
  write_bundle(bundle, "Work");
  // A real process that sleeps 30 seconds stays alive through the lookups below; the test kills it
  // at the end.
  fs::copy_file("/bin/sleep", bundle / "Contents" / "MacOS" / "Work");
  EXPECT_EQ(urls_for_bundle_identifier(dir.path(), "com.example.workspace"),
            std::vector<fs::path>{bundle});

  const double before = now_seconds();
  auto [instance, error] = open(bundle, {"30"});
  ASSERT_FALSE(error) << error->localized_description;
  ASSERT_TRUE(instance);
  EXPECT_FALSE(instance->terminated);
  EXPECT_EQ(instance->bundle_identifier, "com.example.workspace");
  EXPECT_EQ(instance->bundle_path, fs::canonical(bundle));
  EXPECT_LE(before, *instance->launch_date);
  const auto found = running_applications_with_bundle_identifier("com.example.workspace");
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].pid, instance->pid);
  EXPECT_EQ(found[0].launch_date, instance->launch_date);

  // Without a new instance asked for, the running one is the answer.
  auto [again, again_error] = open(bundle, {"30"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, instance->pid);
  ::kill(instance->pid, SIGKILL);
}

TEST(WorkspaceTest, AnExecutableOutsideContentsMacOSIsNeverStarted) {
  const test::TempDir dir;
  // Each name leads to a file that exists, so a missing executable can't be the reason for the
  // error: one climbs to Contents/Escape, one is absolute, and one lies in MacOS but links out of
  // it.
  for (const std::string name : {"../Escape", "/bin/sleep", "Link"}) {
    const fs::path bundle = dir.path() / "Bad.app";
    fs::remove_all(bundle);
    write_bundle(bundle, name);
    fs::copy_file("/bin/sleep", bundle / "Contents" / "Escape");
    fs::create_symlink("/bin/sleep", bundle / "Contents" / "MacOS" / "Link");
    auto [instance, error] = open(bundle, {"30"});
    EXPECT_FALSE(instance) << name;
    EXPECT_TRUE(error) << name;
  }
}

}  // namespace
}  // namespace quorvine::platform::workspace
