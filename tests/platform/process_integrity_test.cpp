// The identity a user cannot give a process of their own: root marks a checked executable, a
// process started from it carries the group, and what it starts keeps the group only when asked.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "platform/code_signature.hpp"
#include "platform/process_integrity.hpp"
#include "support/captured.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::platform::process_integrity {
namespace {

namespace fs = std::filesystem;
namespace signing = code_signature;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr const char* kSleep = "/usr/bin/sleep";

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVINE_REQUIRE_ROOT();
    ASSERT_TRUE(ensure_identity_group());
    group_ = *identity_group();
    // Others may run what lies here, not list or change it.
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    requirement_.identifier = "com.nolbrek.pallidon";
    requirement_.team = "QUORVINE01";
    requirement_.anchored = true;
    requirement_.developer_id = true;
  }

  // A harmless program signed as the application with the test's key.
  fs::path signed_program(const std::string& name) {
    const fs::path program = dir_.path() / name;
    fs::copy_file(kSleep, program);
    EXPECT_TRUE(signing::sign_executable(
        program, signing::Identity{"com.nolbrek.pallidon", "QUORVINE01", true, false},
        keys_.secret_hex));
    fs::permissions(program.string() + ".signature",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    return program;
  }

  // `program` run as nobody (no group of root's), until the test ends.
  base::process::Child run_as_nobody(const fs::path& program) {
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(kNobody),
                    "--regid=" + std::to_string(kNobody),
                    "--clear-groups",
                    "--",
                    program.string(),
                    "60"};
    command.die_with_parent = true;
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child);
    std::error_code gone;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", gone) != program &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return std::move(*child);
  }

  test::TempDir dir_;
  signing::KeyPair keys_ = signing::generate_key_pair();
  signing::TrustedKeyForTest trusted_{keys_.public_hex};
  signing::Requirement requirement_;
  gid_t group_ = 0;
};

// What nobody may do to a file (in a child of its own, as nobody).
bool nobody_can(const std::function<bool()>& attempt) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      std::_Exit(2);
    }
    std::_Exit(attempt() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(IdentityTest, OnlyTheCheckedFileIsMarkedAndItsUserCannotChangeIt) {
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;
    bool marks;
  };
  std::optional<base::process::Fd> writer;
  const std::vector<Case> cases = {
      {"unsigned",
       [&] {
         fs::copy_file(kSleep, dir_.path() / "unsigned");
         return dir_.path() / "unsigned";
       },
       false},
      {"another_identity",
       [&] {
         const fs::path program = signed_program("other");
         EXPECT_TRUE(signing::sign_executable(
             program, signing::Identity{"com.example.other", "QUORVINE01", true, false},
             keys_.secret_hex));
         return program;
       },
       false},
      {"held_open_for_writing",
       [&] {
         const fs::path program = signed_program("held");
         writer.emplace(::open(program.c_str(), O_WRONLY | O_CLOEXEC));
         return program;
       },
       false},
      {"signed", [&] { return signed_program("quorvine"); }, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = c.prepare();
    EXPECT_EQ(mark_executable(program, requirement_).ok(), c.marks);
    EXPECT_EQ(marked(program), c.marks);
  }
  const fs::path program = dir_.path() / "quorvine";
  struct stat info {};
  ASSERT_EQ(::stat(program.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_EQ(info.st_gid, group_);
  EXPECT_EQ(info.st_mode & 07777, S_ISGID | 0755U);
  // Nobody writes or re-modes it; a copy of its own is no longer marked.
  EXPECT_FALSE(nobody_can([&] { return ::open(program.c_str(), O_WRONLY) >= 0; }));
  EXPECT_FALSE(nobody_can([&] { return ::chmod(program.c_str(), 0777) == 0; }));
  fs::copy_file(program, dir_.path() / "copy");
  EXPECT_FALSE(marked(dir_.path() / "copy"));
}

TEST_F(IdentityTest, AProcessFromTheMarkedFileCarriesTheIdentity) {
  const fs::path program = signed_program("quorvine");
  ASSERT_TRUE(mark_executable(program, requirement_));
  const fs::path plain = signed_program("plain");
  base::process::Child carrying = run_as_nobody(program);
  base::process::Child not_carrying = run_as_nobody(plain);
  EXPECT_EQ(check_identity(carrying.pid(), kNobody), "");
  EXPECT_EQ(check_identity(not_carrying.pid(), kNobody),
            "the peer process does not run with the group quorvine-signed of the signed "
            "executable");
  // Root's processes are out of every user's reach: the identity is not asked of them.
  EXPECT_EQ(check_identity(::getpid(), 0), "");
  (void)carrying.kill_and_reap();
  (void)not_carrying.kill_and_reap();
}

// The group of a child's /proc status ("Gid:" real, effective, saved, file system).
std::string child_groups(bool keep_identity, bool forked) {
  base::process::Command command;
  command.program = "/usr/bin/grep";
  command.args = {"^Gid:", "/proc/self/status"};
  command.keep_identity = keep_identity;
  command.die_with_parent = forked;
  auto files = base::process::capture_to_files(command);
  EXPECT_TRUE(files);
  auto child = base::process::spawn(std::move(command));
  EXPECT_TRUE(child);
  (void)child->wait();
  return test::read_back(files->out);
}

TEST_F(IdentityTest, ChildrenKeepTheIdentityOnlyWhenAsked) {
  ASSERT_EQ(::setegid(group_), 0);
  const std::string g = std::to_string(group_);
  for (const bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked" : "spawned");
    EXPECT_EQ(child_groups(false, forked), "Gid:\t0\t0\t0\t0\n");
    EXPECT_EQ(child_groups(true, forked), "Gid:\t0\t" + g + "\t" + g + "\t" + g + "\n");
  }
  ASSERT_EQ(::setegid(0), 0);
}

}  // namespace
}  // namespace quorvine::platform::process_integrity
