// The service registry's own changes: whose registration a caller may change, the files every
// user reads, and a removal that could not be written.

#include "platform/service_management.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "support/temp_dir.hpp"

namespace quorvine::platform::service_management {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlist = "com.example.job.plist";
constexpr std::uint32_t kAlice = 1000;
constexpr std::uint32_t kBob = 2000;
constexpr std::uint32_t kRoot = 0;

// Replaces whatever an earlier case left, so that a test starts from exactly one registration of
// kPlist, or from none when there is no owner.
void seed(const fs::path& root, std::optional<std::uint32_t> owner) {
  ASSERT_TRUE(update(root, [&](State& state) -> base::Status<std::string> {
    state.services.clear();
    if (owner) {
      state.services[std::string(kPlist)] =
          Registration{kEnabled, Kind::Daemon, "/Applications/A.app", "1.0.0", *owner};
    }
    return {};
  }));
}

// The refusal a removal's completion received.
std::optional<Refusal> remove(const fs::path& root, std::uint32_t caller) {
  std::mutex mutex;
  std::condition_variable done;
  // The outer optional says whether the completion has run, the inner one what it said: an inner
  // nullopt is a removal without refusal, which must not be mistaken for no answer yet.
  std::optional<std::optional<Refusal>> outcome;
  unregister_for(root, caller, kPlist, [&](std::optional<Refusal> refusal) {
    const std::lock_guard lock(mutex);
    outcome = std::move(refusal);
    // Notified with the mutex held: the waiter can't return, and so destroy the condition variable
    // on its stack, before this call is over.
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  // The predicate also covers a completion that ran before the wait began, whose notification
  // nobody heard.
  done.wait(lock, [&] { return outcome.has_value(); });
  return *outcome;
}

TEST(ServiceRegistry, OnlyItsOwnerOrRootChangesARegistration) {
  const test::TempDir dir;
  const Refusal not_permitted{ServiceError{"NSPOSIXErrorDomain", 1, "Operation not permitted"},
                              false};
  const struct {
    const char* name;
    std::optional<std::uint32_t> owner;  // none: nothing registered yet
    std::uint32_t caller;
    bool permitted;
  } cases[] = {
      {"nothing registered", std::nullopt, kBob, true},
      {"its owner", kAlice, kAlice, true},
      {"another user", kAlice, kBob, false},
      {"root", kAlice, kRoot, true},
  };
  for (const auto& c : cases) {
    seed(dir.path(), c.owner);
    const auto registered =
        register_for(dir.path(), c.caller, kPlist, Kind::Daemon, "/Applications/B.app", "2.0.0");
    const Registration after = read(dir.path())->services.at(std::string(kPlist));
    if (c.permitted) {
      EXPECT_EQ(registered, std::nullopt) << c.name;
      EXPECT_EQ(after.bundle, "/Applications/B.app") << c.name;
      // A permitted registration passes to its caller: when root registers over Alice's, the owner
      // goes from 1000 to 0.
      EXPECT_EQ(after.owner, c.caller) << c.name;
    } else {
      EXPECT_EQ(registered, not_permitted) << c.name;
      EXPECT_EQ(after.bundle, "/Applications/A.app") << c.name;
      EXPECT_EQ(after.owner, c.owner) << c.name;
    }

    // Seeded again because the registration above may have changed the owner; the removal has to
    // be judged from the same start.
    seed(dir.path(), c.owner);
    EXPECT_EQ(remove(dir.path(), c.caller),
              c.permitted ? std::nullopt : std::optional<Refusal>(not_permitted))
        << c.name;
    // The entry survives only where the removal was refused and there was one to begin with.
    // Removing what was never registered is permitted and leaves nothing.
    EXPECT_EQ(read(dir.path())->services.contains(std::string(kPlist)), !c.permitted && c.owner)
        << c.name;
  }
}

// Whatever the writer's umask, every user reads the registry, and only its writers may take the
// lock (a reader holding it would stall them); reading takes no lock at all.
TEST(ServiceRegistry, EveryUserReadsItOnlyWritersLockIt) {
  const test::TempDir dir;
  // Under this umask a file created as 0644 would end up as 0600, so the mode checked below can't
  // come from creation alone. The umask belongs to the whole process and is put back before any
  // assertion can leave the test.
  const mode_t umask_before = ::umask(077);
  seed(dir.path(), kAlice);
  ::umask(umask_before);
  struct stat status {};
  ASSERT_EQ(::stat(state_path(dir.path()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644U);
  const fs::path lock = state_path(dir.path()).string() + ".lock";
  ASSERT_EQ(::stat(lock.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);

  // With the lock file gone, a read that took the lock would have to make it again; its absence
  // afterwards shows that none was taken.
  fs::remove(lock);
  EXPECT_EQ(read(dir.path())->services.at(std::string(kPlist)).owner, kAlice);
  EXPECT_FALSE(fs::exists(lock));
}

TEST(ServiceRegistry, ARemovalThatCannotBeWrittenIsNotConfirmed) {
  const test::TempDir dir;
  seed(dir.path(), kAlice);
  // Leaves the registry as a lone opening brace, so the removal has no complete state to work
  // from. Its completion must then carry an error, as nullopt would tell the caller that the
  // service is gone.
  std::ofstream(state_path(dir.path()), std::ios::trunc) << "{";
  const auto refusal = remove(dir.path(), kAlice);
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->unreachable);
  ASSERT_TRUE(refusal->error);
  EXPECT_EQ(refusal->error->domain, "NSCocoaErrorDomain");
}

}  // namespace
}  // namespace quorvine::platform::service_management
