/*
 * Checks how the code-signing rules of the TUN service answer for good and damaged app bundles,
 * comparing exact results or error texts. Most tests build a bundle in a temporary folder, sign
 * it, change one thing and run a check on it, so the error names the first rule that change
 * breaks. The order of signing and changing therefore decides which error appears. Table rows
 * carry their change as a callable, and the loop below each table sets up the bundle before
 * running it. The last test instead checks the bundle laid out by the build.
 */
#include "tun_service/codesign.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/code_signature.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::tun_service::codesign {
namespace {

namespace fs = std::filesystem;
namespace signing = platform::code_signature;

// The placeholder takes the status number. Because this is a run-time string, callers must wrap it
// in fmt::runtime before formatting; fmt would otherwise want a format string known at compile
// time.
const std::string kDeveloperIdText =
    "当前安装包未通过 Developer ID 签名检查，TUN 暂未就绪。请核对发行说明中的 macOS "
    "签名状态，安装签名有效的完整包；临时签名包重复下载同一版本或重新授权不会补齐开发者身份"
    "（OSStatus {}）";
const std::string kTeamMismatch = "主应用与辅助程序的签名团队不一致，请从下载中心重新安装完整版本";

template <typename T>
std::string error_of(const Result<T>& result) {
  // Success becomes a marker text, so one string comparison covers both outcomes and a failed
  // expectation prints the real error.
  return result.ok() ? std::string("<success>") : result.error();
}

// Opening for both reading and writing without truncation keeps the rest of the file, so its
// length stays the same. On an empty file the read fails, the stream stays in its failed state and
// nothing is written.
void flip_first_byte(const fs::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  file.read(&byte, 1);
  // Reading moved the position to 1; without going back, the write would not land on the byte just
  // read.
  file.seekp(0);
  // Flipping the lowest bit changes the byte whatever its value, for example 0x23 becomes 0x22. A
  // second flip would restore the original.
  byte = static_cast<char>(byte ^ 0x01);
  file.write(&byte, 1);
}

// Only the depth and the .app ending count: /opt/Quorvine.app/x/y/quorvine passes although its
// folders are not Contents/MacOS. In /Quorvine.app.d/MacOS/quorvine the third step up is already
// the root folder, which has no .app ending. Paths with too few folders get errors of their own.
TEST(Codesign, BundleRootIsThreeFoldersAboveTheExecutable) {
  const struct {
    const char* executable;
    const char* expected;  // the root, or the error
    bool ok;
  } cases[] = {
      {"/Applications/Quorvine.app/Contents/MacOS/quorvine", "/Applications/Quorvine.app", true},
      {"/opt/Quorvine.app/x/y/quorvine", "/opt/Quorvine.app", true},
      {"/opt/build/bin/quorvine", "当前构建不是 macOS app bundle", false},
      {"/Quorvine.app.d/MacOS/quorvine", "当前构建不是 macOS app bundle", false},
      {"/a/quorvine", "当前可执行文件不在 app bundle 中", false},
      {"/quorvine", "当前可执行文件不在 Contents/MacOS 中", false},
  };
  for (const auto& row : cases) {
    const signing::RunningExecutableForTest running(row.executable);
    const auto root = bundle_root();
    EXPECT_EQ(root.ok(), row.ok) << row.executable;
    EXPECT_EQ(root.ok() ? root->string() : root.error(), row.expected) << row.executable;
  }
  const signing::RunningExecutableForTest running("/opt/build/bin/quorvine");
  EXPECT_EQ(error_of(validate_installation()), "当前构建不是 macOS app bundle");
  // Finding a neighbouring executable needs no bundle: the file name is replaced in the running
  // path, even where the installation check has just failed.
  EXPECT_EQ(sibling_executable("mihomo").value_or(""), fs::path("/opt/build/bin/mihomo"));
}

TEST(Codesign, DesignatedRequirementOfASignedExecutable) {
  test::TempDir dir;
  test::SignedBundle bundle(dir.path());
  bundle.sign_all();
  const auto requirement = designated_requirement(bundle.executable("quorvine-tun-helper"));
  ASSERT_TRUE(requirement.ok()) << requirement.error();
  // The identifier and the team in the requirement come from the signature that was put on the
  // file, so this text changes if the fixture's identity does.
  EXPECT_EQ(*requirement,
            "identifier \"com.nolbrek.pallidon.tun-helper\" and anchor apple generic and "
            "certificate leaf[subject.OU] = \"TESTTEAM01\" and certificate "
            "leaf[field.1.2.840.113635.100.6.1.13] exists");
  EXPECT_TRUE(validate(bundle.executable("mihomo")).ok());
  EXPECT_EQ(developer_team(bundle.bundle()).value_or(""), "TESTTEAM01");
  EXPECT_EQ(developer_team(bundle.executable("mihomo")).value_or(""), "TESTTEAM01");
  EXPECT_TRUE(validate_installation().ok()) << error_of(validate_installation());
  // The version must equal the one the fixture writes by default, since a different one is
  // refused.
  EXPECT_TRUE(validate_bundle(bundle.bundle(), "0.7.54").ok())
      << error_of(validate_bundle(bundle.bundle(), "0.7.54"));
}

TEST(Codesign, DesignatedRequirementRefusals) {
  test::TempDir dir;
  test::SignedBundle bundle(dir.path());
  bundle.sign_all();
  const fs::path helper = bundle.executable("quorvine-tun-helper");
  const fs::path link = dir.path() / "helper-link";
  fs::create_symlink(helper, link);
  const fs::path unsigned_file = dir.path() / "plain";
  std::ofstream(unsigned_file) << "x";

  EXPECT_EQ(error_of(designated_requirement(bundle.executable(""))),
            fmt::format("拒绝非普通签名文件：{}", bundle.executable("").string()));
  // The link points at a correctly signed helper, so the refusal is due to the link itself and not
  // to its target.
  EXPECT_EQ(error_of(designated_requirement(link)),
            fmt::format("拒绝非普通签名文件：{}", link.string()));
  // A missing path reports the system's own error text, not the refusal for files of the wrong
  // kind.
  EXPECT_EQ(error_of(designated_requirement(dir.path() / "missing")), "No such file or directory");
  EXPECT_EQ(error_of(designated_requirement(unsigned_file)), "代码签名无效：OSStatus -67062");

  // Signed with a key this build does not trust.
  const signing::KeyPair other = signing::generate_key_pair();
  // The identity stays the right one, so the key is the only difference.
  bundle.sign_executable("mihomo", test::SignedBundle::identity_of("mihomo"), other.secret_hex);
  EXPECT_EQ(error_of(designated_requirement(bundle.executable("mihomo"))),
            "代码签名无效：OSStatus -67061");

  // One byte changed after signing.
  flip_first_byte(helper);
  EXPECT_EQ(error_of(designated_requirement(helper)), "代码签名无效：OSStatus -67061");
  EXPECT_EQ(error_of(validate(helper)), "代码签名无效：OSStatus -67061");
}

TEST(Codesign, DeveloperTeamNeedsADeveloperIdSignature) {
  test::TempDir dir;
  test::SignedBundle bundle(dir.path());
  bundle.sign_all();
  const fs::path helper = bundle.executable("quorvine-tun-helper");
  const signing::KeyPair other = signing::generate_key_pair();
  const struct {
    const char* name;
    std::function<void()> sign;
    std::string expected;
  } cases[] = {
      {"unsigned", [&] { fs::remove(fs::path(helper.string() + ".signature")); },
       fmt::format(fmt::runtime(kDeveloperIdText), -67062)},
      {"ad hoc",
       [&] {
         // An ad hoc signature has no team and sets the last flag. The next row has a team but
         // neither flag set, and both end in the same status.
         bundle.sign_executable(
             "quorvine-tun-helper",
             signing::Identity{"com.nolbrek.pallidon.tun-helper", "", false, true});
       },
       fmt::format(fmt::runtime(kDeveloperIdText), -67050)},
      {"not a Developer ID certificate",
       [&] {
         bundle.sign_executable(
             "quorvine-tun-helper",
             signing::Identity{"com.nolbrek.pallidon.tun-helper", "TESTTEAM01", false, false});
       },
       fmt::format(fmt::runtime(kDeveloperIdText), -67050)},
      {"another key",
       [&] {
         bundle.sign_executable("quorvine-tun-helper",
                                test::SignedBundle::identity_of("quorvine-tun-helper"),
                                other.secret_hex);
       },
       fmt::format(fmt::runtime(kDeveloperIdText), -67061)},
      {"tampered", [&] { flip_first_byte(helper); },
       fmt::format(fmt::runtime(kDeveloperIdText), -67061)},
  };
  for (const auto& row : cases) {
    // Earlier rows delete the signature or alter the content, so each row starts from a fresh copy
    // that is then signed again. Signing must follow the copy because the signature covers the
    // content.
    bundle.copy_executable("quorvine-tun-helper", bundle.executable("mihomo"));
    bundle.sign_executable("quorvine-tun-helper",
                           test::SignedBundle::identity_of("quorvine-tun-helper"));
    row.sign();
    EXPECT_EQ(error_of(developer_team(helper)), row.expected) << row.name;
  }
  EXPECT_EQ(error_of(developer_team(dir.path() / "missing")), "No such file or directory");
  const fs::path link = dir.path() / "bundle-link";
  fs::create_symlink(bundle.bundle(), link);
  // The same bundle is accepted through its real path; only reaching it through a link is refused.
  EXPECT_EQ(error_of(developer_team(link)), "安装包签名对象不是普通文件或应用包，请重新安装");
}

TEST(Codesign, InstallationNeedsOneTeamAndBothHelperFiles) {
  const struct {
    const char* name;
    std::function<void(const test::SignedBundle&)> change;
    std::string expected;
  } cases[] = {
      {"helper of another team",
       [](const test::SignedBundle& bundle) {
         bundle.sign_executable("quorvine-tun-helper",
                                test::SignedBundle::identity_of("quorvine-tun-helper", "OTHER"));
         // Signing the helper again changes what the bundle contains, so the bundle is sealed
         // again. Otherwise the outdated bundle signature could be reported instead of the
         // differing teams.
         bundle.sign_bundle(test::SignedBundle::identity_of("quorvine"));
       },
       kTeamMismatch},
      {"kernel of another team",
       [](const test::SignedBundle& bundle) {
         bundle.sign_executable("mihomo", test::SignedBundle::identity_of("mihomo", "OTHER"));
         bundle.sign_bundle(test::SignedBundle::identity_of("quorvine"));
       },
       kTeamMismatch},
      {"no property list",
       [](const test::SignedBundle& bundle) {
         // The bundle is deliberately not signed again. The expected text shows that missing files
         // are noticed before the broken seal is.
         fs::remove(bundle.bundle() / "Contents/Library/LaunchDaemons" /
                    "com.nolbrek.pallidon.tun-helper.plist");
       },
       "应用包缺少 TUN 辅助程序或服务清单，请从下载中心安装完整版本"},
      {"no helper",
       [](const test::SignedBundle& bundle) {
         fs::remove(bundle.executable("quorvine-tun-helper"));
       },
       "应用包缺少 TUN 辅助程序或服务清单，请从下载中心安装完整版本"},
      {"a file added to the bundle after signing",
       [](const test::SignedBundle& bundle) {
         // The temporary stream closes at the end of the statement, so the file is on disk before
         // the check runs.
         std::ofstream(bundle.bundle() / "Contents" / "extra") << "x";
       },
       fmt::format(fmt::runtime(kDeveloperIdText), -67054)},
  };
  for (const auto& row : cases) {
    // The folder is declared before the bundle and so outlives it, and a new pair for each row
    // keeps changes from adding up.
    test::TempDir dir;
    test::SignedBundle bundle(dir.path());
    bundle.sign_all();
    row.change(bundle);
    EXPECT_EQ(error_of(validate_installation()), row.expected) << row.name;
  }
}

TEST(Codesign, LinkedCodeFolderFailsTheBundleCheckButNotTheInstallation) {
  test::TempDir dir;
  test::SignedBundle bundle(dir.path());
  const fs::path real = dir.path() / "real-macos";
  fs::rename(bundle.bundle() / "Contents" / "MacOS", real);
  fs::create_symlink(real, bundle.bundle() / "Contents" / "MacOS");
  // Signing comes after the folder is swapped for a link, so the signatures belong to the linked
  // layout and the link is all that the stricter check can object to.
  bundle.sign_all();
  EXPECT_EQ(error_of(validate_bundle(bundle.bundle(), "0.7.54")), "应用包结构异常或关键文件为链接");
  EXPECT_TRUE(validate_installation().ok()) << error_of(validate_installation());
}

TEST(Codesign, StagedBundleChecks) {
  const struct {
    const char* name;
    std::function<fs::path(const test::SignedBundle&)> change;  // the path to check
    std::string expected;
  } cases[] = {
      {"another version", [](const test::SignedBundle& b) { return b.bundle(); },
       "应用包身份、入口或版本与本次更新不匹配"},
      {"not an .app folder",
       [](const test::SignedBundle& b) {
         const fs::path renamed = b.bundle().parent_path() / "Quorvine.bundle";
         fs::rename(b.bundle(), renamed);
         return renamed;
       },
       "更新对象不是完整的 .app 应用包"},
      {"no main executable",
       [](const test::SignedBundle& b) {
         fs::remove(b.executable("quorvine"));
         return b.bundle();
       },
       "应用包结构不完整"},
      {"Info.plist is a link",
       [](const test::SignedBundle& b) {
         const fs::path plist = b.bundle() / "Contents" / "Info.plist";
         fs::rename(plist, b.bundle().parent_path() / "Info.plist");
         // The link leads to the same content, so the file still reads as before and only its kind
         // has changed.
         fs::create_symlink(b.bundle().parent_path() / "Info.plist", plist);
         return b.bundle();
       },
       "应用包结构异常或关键文件为链接"},
      {"another signing identifier",
       [](const test::SignedBundle& b) {
         // Team and flags stay valid, which leaves the identifier as the only mismatch.
         b.sign_bundle(
             signing::Identity{"com.example.other", std::string(test::kTestTeam), true, false});
         return b.bundle();
       },
       "更新应用的签名标识不匹配"},
      {"a nested executable changed",
       [](const test::SignedBundle& b) {
         flip_first_byte(b.executable("mihomo"));
         // Sealing the bundle over the changed mihomo makes the outer signature match again, so
         // the error comes from the nested file's own signature, -67061. The next row skips this
         // step and gets -67054 for the bundle's contents.
         b.sign_bundle(test::SignedBundle::identity_of("quorvine"));
         return b.bundle();
       },
       "应用包完整性检查未通过：签名已损坏或与内容不符（OSStatus -67061）"},
      {"a file changed after signing",
       [](const test::SignedBundle& b) {
         flip_first_byte(b.executable("quorvine"));
         return b.bundle();
       },
       "应用包完整性检查未通过：应用包内的文件被修改、缺失或多出（OSStatus -67054）"},
      {"unsigned bundle",
       [](const test::SignedBundle& b) {
         fs::remove(b.bundle() / signing::kBundleSignature);
         return b.bundle();
       },
       "应用包完整性检查未通过：应用包没有签名（OSStatus -67062）"},
  };
  for (const auto& row : cases) {
    test::TempDir dir;
    // Every row is built as 0.7.53 but checked against 0.7.54. The first row changes nothing and
    // reaches the version error; the others expect different errors, so their checks must run
    // before the version comparison. Moving that comparison earlier would break them.
    test::SignedBundle bundle(dir.path(), "0.7.53");
    bundle.sign_all();
    const fs::path checked = row.change(bundle);
    EXPECT_EQ(error_of(validate_bundle(checked, "0.7.54")), row.expected) << row.name;
  }
}

TEST(Codesign, SignedTextConversion) {
  EXPECT_EQ(error_of(cf_string("")), "签名要求字符串为空");
  // The explicit length of 5 keeps the zero byte and the letters after it in the input; the
  // conversion still stops at the zero byte.
  EXPECT_EQ(cf_string(std::string("ab\0cd", 5)).value_or(""), "ab");
  // The byte 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, which is the three bytes
  // EF BF BD.
  EXPECT_EQ(cf_string("a\xff").value_or(""), "a\xEF\xBF\xBD");
}

// The bundle this build laid out, signed by the build's signing tool with the key compiled in.
TEST(Codesign, TheBuiltBundleIsSignedWithTheBuildKey) {
  const std::filesystem::path bundle = QUORVINE_BUILT_BUNDLE;
  // This literal has to change together with the version of the built bundle.
  EXPECT_EQ(error_of(validate_bundle(bundle, "0.7.54")), "<success>");
  EXPECT_EQ(developer_team(bundle).value_or(""), QUORVINE_BUILT_TEAM);
  EXPECT_TRUE(validate(bundle / "Contents" / "MacOS" / "mihomo").ok());
}

}  // namespace
}  // namespace quorvine::tun_service::codesign
