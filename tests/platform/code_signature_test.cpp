#include "platform/code_signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace quorvine::platform::code_signature {
namespace {

TEST(CodeSignature, DesignatedRequirementsCompileAndHoldForTheirOwnSigner) {
  const SigningInformation team_signed{{"com.nolbrek.pallidon.tun-helper", "TEAM1", true, false},
                                       std::string(64, 'a'),
                                       std::nullopt};
  const SigningInformation adhoc{
      {"com.nolbrek.pallidon.tun-helper", "", false, true}, std::string(64, 'b'), std::nullopt};
  for (const SigningInformation& signer : {team_signed, adhoc}) {
    const auto requirement = compile_requirement(designated_requirement_text(signer));
    ASSERT_TRUE(requirement.ok()) << designated_requirement_text(signer);
    EXPECT_TRUE(satisfies(signer, *requirement));
  }
  const auto team_requirement = compile_requirement(designated_requirement_text(team_signed));
  const auto adhoc_requirement = compile_requirement(designated_requirement_text(adhoc));
  EXPECT_FALSE(satisfies(adhoc, *team_requirement));
  EXPECT_FALSE(satisfies(team_signed, *adhoc_requirement));
  SigningInformation other_team = team_signed;
  other_team.identity.team = "TEAM2";
  EXPECT_FALSE(satisfies(other_team, *team_requirement));
  SigningInformation other_identifier = team_signed;
  other_identifier.identity.identifier = "com.nolbrek.pallidon";
  EXPECT_FALSE(satisfies(other_identifier, *team_requirement));
}

TEST(CodeSignature, RequirementTextOutsideTheKnownFormsIsInvalid) {
  for (const char* text : {
           "",
           "anchor apple",
           "identifier \"a\" and",
           "identifier \"a\" or identifier \"b\"",
           "identifier \"a\" and identifier \"b\"",
           "identifier \"a b\"",
           "identifier \"a\\\"\"",
           "identifier a",
           "certificate leaf[subject.OU] = \"\"",
       }) {
    const auto requirement = compile_requirement(text);
    ASSERT_FALSE(requirement.ok()) << text;
    EXPECT_EQ(requirement.error(), kRequirementInvalid) << text;
  }
}

// What the test tools below are checked against: signed as "com.example.tool" by a team's
// developer identity.
Requirement tool_requirement() {
  Requirement requirement;
  requirement.identifier = "com.example.tool";
  requirement.developer_id = true;
  return requirement;
}

// Contents are hashed once per unchanged file; a change of the same size made after that is
// still seen.
TEST(CodeSignature, AnExecutableChangedAfterItsCheckFailsTheNextOne) {
  const test::TempDir dir;
  const std::filesystem::path tool = dir.path() / "tool";
  std::ofstream(tool, std::ios::binary) << std::string(4096, 'a');
  const KeyPair keys = generate_key_pair();
  const TrustedKeyForTest trusted(keys.public_hex);
  ASSERT_TRUE(
      sign_executable(tool, Identity{"com.example.tool", "TEAM1", false, false}, keys.secret_hex));
  // Only a file left alone for a while is remembered: wait until this one is.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat info {};
  while (::stat(tool.c_str(), &info) == 0 && std::time(nullptr) - info.st_ctim.tv_sec <= 3 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto code = create_static_code(tool, false);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(check_validity(*code, 0), kStatusOk);
  EXPECT_EQ(check_validity(*code, 0), kStatusOk);
  {
    std::fstream out(tool, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(100);
    out.put('b');
  }
  EXPECT_EQ(check_validity(*code, 0), kSignatureFailed);
}

// What launchd runs as root from a bundle its user may change: the file it checked, held so that
// nobody writes it before it runs.
TEST(CodeSignature, AnExecutableOpenedToRunIsTheOneChecked) {
  const test::TempDir dir;
  const std::filesystem::path tool = dir.path() / "tool";
  const std::filesystem::path other = dir.path() / "other";
  std::ofstream(tool, std::ios::binary) << "checked";
  std::ofstream(other, std::ios::binary) << "swapped";
  const KeyPair keys = generate_key_pair();
  const TrustedKeyForTest trusted(keys.public_hex);
  ASSERT_TRUE(
      sign_executable(tool, Identity{"com.example.tool", "TEAM1", true, false}, keys.secret_hex));
  Requirement requirement = tool_requirement();

  {
    auto opened = open_valid_executable(tool, requirement);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Opening it for writing now waits for the lease (here: fails at once).
    errno = 0;
    EXPECT_LT(::open(tool.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Another file put in its place is not what the descriptor runs.
    std::filesystem::rename(other, tool);
    char bytes[16] = {};
    ASSERT_EQ(::pread(opened->get(), bytes, sizeof(bytes), 0), 7);
    EXPECT_EQ(std::string(bytes), "checked");
  }

  // Refused: the file now in its place; one held open for writing; one of another identifier.
  EXPECT_EQ(open_valid_executable(tool, requirement).error(), kSignatureFailed);
  std::ofstream(tool, std::ios::binary | std::ios::trunc) << "checked";
  ASSERT_TRUE(
      sign_executable(tool, Identity{"com.example.tool", "TEAM1", true, false}, keys.secret_hex));
  {
    base::process::Fd writer(::open(tool.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(open_valid_executable(tool, requirement).error(), kSignatureFailed);
  }
  EXPECT_TRUE(open_valid_executable(tool, requirement).ok());
  requirement.identifier = "com.example.other";
  EXPECT_EQ(open_valid_executable(tool, requirement).error(), kRequirementFailed);
}

// The check takes a lease on a file someone else may write; that someone opening it for writing
// just then makes the file's owner, for a moment this process, the target of SIGIO: it must not
// end the checking process (a root helper checking a user's kernel).
TEST(CodeSignature, AWriterBreakingTheLeaseNeverEndsTheChecker) {
  const test::TempDir dir;
  const std::filesystem::path tool = dir.path() / "tool";
  std::ofstream(tool, std::ios::binary) << std::string(4096, 'k');
  const KeyPair keys = generate_key_pair();
  const TrustedKeyForTest trusted(keys.public_hex);
  ASSERT_TRUE(
      sign_executable(tool, Identity{"com.example.tool", "TEAM1", true, false}, keys.secret_hex));
  const Requirement requirement = tool_requirement();
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      const int fd = ::open(tool.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  std::size_t held = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto opened = open_valid_executable(tool, requirement);
    ++(opened.ok() ? held : refused);
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  // Reached at all: the checker lived through every break, which refused some of its checks.
  EXPECT_GT(refused, 0U);
  EXPECT_TRUE(open_valid_executable(tool, requirement).ok());
}

}  // namespace
}  // namespace quorvine::platform::code_signature
