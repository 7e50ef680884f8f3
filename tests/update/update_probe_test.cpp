/*
 * Checks that a process started with the probe switch prints its bundle's identity as one JSON
 * line, or ends with code 1 and one line on stderr. The first tests call update_probe() in the
 * test process, at first with argument lists that must not count as the probe, then beside a test
 * bundle that is signed, changed or left unsigned. The last one launches the built executable from
 * release bundles and from a bare folder. Both ways of running compare the output with the same
 * expected line.
 */
#include "update/update_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/release_app.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::update_probe {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, so key order, spacing and the final newline all matter; the version must
// follow the app's own.
constexpr std::string_view kIdentityLine =
    R"({"arch":"x86_64","identifier":"com.nolbrek.pallidon","os":"macos","version":"0.7.54"})"
    "\n";

bool probed(std::vector<const char*> args) {
  // Adds the program name in front, so callers list only what follows it. No null pointer ends the
  // array, so the count is the only limit.
  args.insert(args.begin(), "quorvine");
  return update_probe(static_cast<int>(args.size()), args.data());
}

TEST(UpdateProbe, OnlyTheExactSwitchAloneIsTheProbe) {
  // The switch is refused with a companion on either side, in other letter case, with a value and
  // with a trailing space.
  for (const auto& args :
       std::vector<std::vector<const char*>>{{},
                                             {"--autostart"},
                                             {"--quorvine-update-probe", "--autostart"},
                                             {"--autostart", "--quorvine-update-probe"},
                                             {"--Quorvine-Update-Probe"},
                                             {"--quorvine-update-probe=1"},
                                             {"--quorvine-update-probe "}}) {
    EXPECT_FALSE(probed(args)) << (args.empty() ? "" : args.front());
  }
}

class ProbeInBundle : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::SignedBundle bundle_{dir_.path()};
};

TEST_F(ProbeInBundle, AnIntactBundlePrintsItsIdentity) {
  bundle_.sign_all();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(probed({"--quorvine-update-probe"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kIdentityLine);
}

TEST_F(ProbeInBundle, AnotherShortVersionFailsThoughTheSignatureIsValid) {
  // The plist is changed before signing because the signature covers it; the other order would
  // fail the integrity check before the version mattered.
  test::write_info_plist(bundle_.bundle() / "Contents" / "Info.plist", "com.nolbrek.pallidon",
                         "quorvine", "0.7.55");
  bundle_.sign_all();
  // The failure ends the process, so it runs in a child. The anchors demand that stderr holds this
  // line and nothing else.
  EXPECT_EXIT(probed({"--quorvine-update-probe"}), ::testing::ExitedWithCode(1),
              "^应用包身份、入口或版本与本次更新不匹配\n$");
}

TEST_F(ProbeInBundle, AnUnsignedBundleFails) {
  EXPECT_EXIT(probed({"--quorvine-update-probe"}), ::testing::ExitedWithCode(1),
              "^应用包完整性检查未通过：应用包没有签名（OSStatus -67062）\n$");
}

// The built executable, in release bundles made with the signing tool.
class ProbeOfTheExecutable : public ::testing::Test {
 protected:
  struct Ran {
    // Stays -1 when the child could not be started or waited for, or did not exit normally.
    int code = -1;
    std::string out;
    std::string err;
  };

  static std::string drain(const base::process::Fd& fd) {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      // Reads from an explicit offset starting at 0, so the position the child's writes left
      // behind does not matter. An error ends the text just as the end of file does.
      const ssize_t got = ::pread(fd.get(), buffer, sizeof(buffer), offset);
      if (got <= 0) {
        return text;
      }
      text.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
  }

  static Ran run(const fs::path& executable, std::vector<std::string> args) {
    base::process::Command command;
    command.program = executable;
    command.args = std::move(args);
    // Done before `command` is moved into spawn(). With files instead of pipes, a child that
    // prints a lot cannot block while wait() runs.
    auto files = base::process::capture_to_files(command);
    EXPECT_TRUE(files.ok());
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child.ok());
    Ran ran;
    if (!files.ok() || !child.ok()) {
      return ran;
    }
    auto ended = child->wait();
    EXPECT_TRUE(ended.ok());
    ran.code = ended.ok() && ended->exited ? ended->code : -1;
    ran.out = drain(files->out);
    ran.err = drain(files->err);
    return ran;
  }

  fs::path release(std::string_view name, std::string_view version) const {
    return test::make_release_app(
        dir_.path(), name, version, QUORVINE_APP_BINARY,
        {QUORVINE_CODESIGN_TOOL, QUORVINE_SIGNING_KEY, QUORVINE_SIGNING_TEAM});
  }

  test::TempDir dir_;
};

TEST_F(ProbeOfTheExecutable, AnswersInsideAReleaseBundleOnly) {
  const fs::path bundle = release("X", "0.7.54");
  const fs::path executable = bundle / "Contents" / "MacOS" / "quorvine";
  const Ran inside = run(executable, {"--quorvine-update-probe"});
  EXPECT_EQ(inside.code, 0);
  EXPECT_EQ(inside.out, kIdentityLine);
  EXPECT_EQ(inside.err, "");

  // Same binary, but its bundle declares 0.7.53, so the mismatch alone makes it fail.
  const Ran older = run(release("Older", "0.7.53") / "Contents" / "MacOS" / "quorvine",
                        {"--quorvine-update-probe"});
  EXPECT_EQ(older.code, 1);
  EXPECT_EQ(older.out, "");
  EXPECT_EQ(older.err, "应用包身份、入口或版本与本次更新不匹配\n");

  const fs::path outside = dir_.path() / "quorvine";
  fs::copy_file(executable, outside);
  const Ran copied = run(outside, {"--quorvine-update-probe"});
  EXPECT_EQ(copied.code, 1);
  EXPECT_EQ(copied.out, "");
  // Needed for the next check: on an empty text size() - 1 wraps round to npos, which is also what
  // find() returns, and the comparison would pass.
  EXPECT_FALSE(copied.err.empty());
  EXPECT_EQ(copied.err.find('\n'), copied.err.size() - 1);
}

}  // namespace
}  // namespace quorvine::update_probe
