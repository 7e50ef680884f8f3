/*
 * Exercises the life of an update backup against a signed bundle on disk: preparing a copy beside
 * the bundle, retaining it for a target version, installing a replacement, rolling back on failure
 * and confirming the result. Ownership moves along that path, since retain and install consume the
 * object they are called on, so the tests copy the staging path out first and then judge by what
 * is left on disk. The folder and its backup.json outlive the objects, and confirm_backup later
 * works from paths and a version alone. The fixture gives every test its own folder, which the
 * table tests clean between rows.
 */
#include "update/macos_update_install.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::macos_update_install {
namespace {

using namespace std::chrono_literals;

fs::path script(const fs::path& folder, std::string_view body) {
  const fs::path file = folder / "copy-tool.sh";
  test::put_file(file, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

class BundleBackup : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the bundle already exists in apps_ when it is
  // signed. Each test therefore starts from a signed bundle.
  BundleBackup() { bundle_.sign_all(); }

  // Rewrites the bundle at `version`, signed again, as a replacement would leave it.
  void reissue(std::string_view version) const {
    test::write_info_plist(bundle_.bundle() / "Contents" / "Info.plist", "com.nolbrek.pallidon",
                           "quorvine", version);
    bundle_.sign_all();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed prepare
  // is therefore reported, but does not stop the lines below it.
  RetainedBackup retained(std::string target = "0.7.55") {
    auto backup = Backup::prepare(options_);
    EXPECT_TRUE(backup.ok()) << backup.error().display();
    auto kept = std::move(*backup).retain(std::move(target));
    EXPECT_TRUE(kept.ok()) << kept.error().display();
    return std::move(*kept);
  }

  // Must stay above bundle_, which is created inside this folder: members are built in declaration
  // order and destroyed in reverse.
  test::TempDir apps_;
  test::TempDir tools_;
  test::SignedBundle bundle_{apps_.path()};
  CopyOptions options_{.tool = QUORVINE_DITTO};
};

TEST_F(BundleBackup, APreparedAndRetainedBackupStaysBesideTheBundle) {
  // A link inside the bundle is copied as the link it is.
  const fs::path resources = bundle_.bundle() / "Contents" / "Resources";
  test::put_file(resources / "A" / "data", "a");
  fs::create_directory_symlink("A", resources / "Current");
  bundle_.sign_all();
  fs::path staging;
  {
    // The handle dies at the end of this block. What is checked afterwards shows that a retained
    // backup survives its object.
    const RetainedBackup kept = retained();
    staging = kept.staging();
    EXPECT_EQ(kept.root(), bundle_.bundle());
    EXPECT_EQ(kept.target(), "0.7.55");
  }
  EXPECT_EQ(staging.parent_path(), apps_.path());
  const std::string name = staging.filename().string();
  // The name is the prefix plus six characters, the same shape as ".quorvine-update-await1" used
  // further down.
  ASSERT_EQ(name.size(), kStagingPrefix.size() + 6);
  EXPECT_TRUE(name.starts_with(kStagingPrefix));
  EXPECT_TRUE(fs::is_regular_file(staging / "previous.app" / "Contents" / "MacOS" / "quorvine"));
  const fs::path copied_link = staging / "previous.app" / "Contents" / "Resources" / "Current";
  // Asserted rather than expected, because read_symlink throws when the path is not a link.
  ASSERT_TRUE(fs::is_symlink(copied_link));
  EXPECT_EQ(fs::read_symlink(copied_link), "A");
  EXPECT_EQ(fs::status(staging / "previous.app" / "Contents" / "MacOS" / "quorvine").permissions(),
            fs::status(bundle_.executable("quorvine")).permissions());
  // Compared as exact text, so key order and the absence of spaces matter. The recorded root is
  // the canonical path, with links in the temporary folder's own path resolved.
  EXPECT_EQ(test::file_text(staging / "backup.json"),
            R"({"root":")" + fs::canonical(bundle_.bundle()).string() + R"(","target":"0.7.55"})");
  EXPECT_EQ(fs::status(staging / "backup.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// Counterpart of the retained case: without retain, leaving the inner block destroys the backup
// and takes its folder along.
TEST_F(BundleBackup, ABackupThatIsNotRetainedIsRemoved) {
  {
    auto backup = Backup::prepare(options_);
    ASSERT_TRUE(backup.ok()) << backup.error().display();
    EXPECT_TRUE(fs::is_directory(backup->staging() / "previous.app"));
  }
  EXPECT_TRUE(test::staging_folders(apps_.path()).empty());
}

TEST_F(BundleBackup, CopyFailuresRemoveTheStagingFolder) {
  struct Case {
    const char* name;
    std::string tool_body;  // empty: no tool at all
    std::string code;
    std::string text;  // how the display text begins
  };
  // In "killed" the shell ends by a signal instead of an exit status. In "slow", exec makes the
  // sleep take over the shell's process, so no separate child is left behind when the tool is
  // stopped. In "tampered" the tool copies everything and reports success, but the appended line
  // no longer matches the signature, so the refusal has to come from checking the finished copy.
  const Case cases[] = {
      {"fails", "exit 3", "UPDATE_ERROR", "应用更新失败: 旧应用备份未完成，尚未停止代理"},
      {"killed", "kill -9 $$", "UPDATE_ERROR", "应用更新失败: 旧应用备份未完成，尚未停止代理"},
      {"slow", "exec sleep 60", "UPDATE_ERROR", "应用更新失败: 旧应用备份超时，尚未停止代理"},
      {"tampered", "cp -a \"$1\" \"$2\" && echo changed >> \"$2/Contents/MacOS/quorvine\"",
       "UPDATE_ERROR", "应用更新失败: 应用包完整性检查未通过"},
      {"missing", "", "IO_ERROR", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The one second limit is what ends the "slow" tool, which would otherwise run for 60 seconds.
    // The 20 second bound below leaves room for a busy machine and still proves that the sleep was
    // not waited out.
    CopyOptions options{
        .tool = c.tool_body.empty() ? tools_.path() / "absent" : script(tools_.path(), c.tool_body),
        .limit = 1s};
    const auto started = std::chrono::steady_clock::now();
    auto backup = Backup::prepare(options);
    ASSERT_FALSE(backup.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(backup.error().dto().code, c.code);
    EXPECT_TRUE(backup.error().display().starts_with(c.text)) << backup.error().display();
    EXPECT_TRUE(test::staging_folders(apps_.path()).empty());
  }
}

TEST_F(BundleBackup, ALinkedBundleIsRefusedBeforeAnythingIsCopied) {
  test::TempDir elsewhere;
  fs::create_directory_symlink(bundle_.bundle(), elsewhere.path() / "Quorvine.app");
  // Since prepare takes no bundle path, the link is brought in through the path of the running
  // executable. The bundle itself stays valid, so the link is the one thing left to refuse.
  platform::code_signature::RunningExecutableForTest through_link(
      elsewhere.path() / "Quorvine.app" / "Contents" / "MacOS" / "quorvine");
  auto backup = Backup::prepare(options_);
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error().dto().code, "UPDATE_ERROR");
  // Both places are checked, as a staging folder could have been made beside the link or beside
  // the bundle it points to.
  EXPECT_TRUE(test::staging_folders(elsewhere.path()).empty());
  EXPECT_TRUE(test::staging_folders(apps_.path()).empty());
}

TEST_F(BundleBackup, ASuccessfulReplacementKeepsTheBackupUntilConfirmed) {
  RetainedBackup kept = retained();
  const fs::path staging = kept.staging();
  // Reissues the bundle at 0.7.55, the target that retained() records by default, so the check
  // after the replacement accepts it.
  const auto installed = std::move(kept).install([&]() -> Status {
    reissue("0.7.55");
    return base::Unit{};
  });
  ASSERT_TRUE(installed.ok()) << installed.error().display();
  EXPECT_TRUE(fs::is_directory(staging / "previous.app"));
  EXPECT_TRUE(fs::is_regular_file(staging / "backup.json"));
  EXPECT_FALSE(fs::exists(staging / "failed.app"));
}

TEST_F(BundleBackup, AFailedReplacementRollsBackOnlyWhatItChanged) {
  const std::string old_executable = test::file_text(bundle_.executable("quorvine"));
  struct Case {
    const char* name;
    std::function<Status(const fs::path& staging)> replace;
    // The display text; {staging} stands for the staging folder.
    std::string text;
    bool failed_bundle_kept;
  };
  const std::string rolled_back = "；已回退旧应用，请重新打开后核对状态；恢复资料保留在 {staging}";
  // The first row reports success, but leaves a correctly signed 0.7.56 where 0.7.55 was recorded,
  // so install itself must reject it and keep the rejected bundle as failed.app. The second row
  // leaves no bundle behind, so there is nothing to keep, yet the old one must still come back.
  const Case cases[] = {
      {"new bundle fails its check",
       [&](const fs::path&) -> Status {
         bundle_.write_executable("quorvine", "#!/bin/sh\n# new\n");
         reissue("0.7.56");
         return base::Unit{};
       },
       "应用更新失败: 应用包身份、入口或版本与本次更新不匹配" + rolled_back, true},
      {"replacement removed the bundle and failed",
       [&](const fs::path&) -> Status {
         fs::remove_all(bundle_.bundle());
         return base::fail(AppError::update("磁盘已满"));
       },
       "应用更新失败: 安装启动失败：磁盘已满" + rolled_back, false},
      // Refused before the bundle was moved: nothing to undo, and its copy goes.
      {"refused before anything moved",
       [&](const fs::path&) -> Status { return base::fail(AppError::update("坏包")); },
       "应用更新失败: 安装启动失败：坏包；当前应用未改动", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedBackup kept = retained();
    const fs::path staging = kept.staging();
    const auto installed = std::move(kept).install([&] { return c.replace(staging); });
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().dto().code, "UPDATE_ERROR");
    std::string expected = c.text;
    // Nine is the length of "{staging}". The last row's text has no placeholder and is compared as
    // it stands.
    if (const std::size_t at = expected.find("{staging}"); at != std::string::npos) {
      expected.replace(at, 9, staging.string());
    }
    EXPECT_EQ(installed.error().display(), expected);
    EXPECT_EQ(test::file_text(bundle_.executable("quorvine")), old_executable);
    EXPECT_EQ(fs::exists(staging / "failed.app"), c.failed_bundle_kept);
    // The copy is gone in all three rows, whether it was used for the rollback or not needed,
    // while the marker remains.
    EXPECT_FALSE(fs::exists(staging / "previous.app"));
    EXPECT_TRUE(fs::exists(staging / "backup.json"));
    fs::remove_all(staging);
    // Renews the version and signatures but not the executable's text, so the next row still
    // depends on the rollback having restored it.
    reissue("0.7.54");
  }
}

TEST_F(BundleBackup, ARollbackThatCannotFinishSaysSo) {
  RetainedBackup kept = retained();
  const fs::path staging = kept.staging();
  const auto installed = std::move(kept).install([&]() -> Status {
    bundle_.write_executable("quorvine", "#!/bin/sh\n# half written\n");
    // Takes away the copy after the bundle has been changed, so a rollback is needed but has
    // nothing to restore from.
    fs::remove_all(staging / "previous.app");
    return base::fail(AppError::update("坏包"));
  });
  ASSERT_FALSE(installed.ok());
  const std::string text = installed.error().display();
  // Only the start and the end of the message are pinned, because the file error between them is
  // worded by the system. Both the install error and the rollback error must appear.
  EXPECT_TRUE(text.starts_with("应用更新失败: 安装启动失败：坏包；自动回退未完成：文件操作失败: "))
      << text;
  EXPECT_TRUE(
      text.ends_with("；请保留备份并使用完整安装包恢复；恢复资料保留在 " + staging.string()))
      << text;
  // The half-written bundle had already been set aside when restoring failed, and it must not be
  // lost.
  EXPECT_TRUE(fs::exists(staging / "failed.app"));
}

// Each failed install keeps its folder for diagnosis, and only the newest: the earlier failures
// of this bundle go, while a backup that still holds a copy of an old bundle, or another
// bundle's folder, stays.
TEST_F(BundleBackup, RepeatedFailuresKeepOnlyTheNewestFailedCopy) {
  // Canonical, as in the markers that retain writes, so the handmade marker below counts as
  // belonging to this bundle.
  const std::string root = fs::canonical(bundle_.bundle()).string();
  const fs::path awaiting = apps_.path() / ".quorvine-update-await1";
  fs::create_directories(awaiting / "previous.app");
  test::put_file(awaiting / "backup.json", R"({"root":")" + root + R"(","target":"0.7.54"})");
  const fs::path other = apps_.path() / ".quorvine-update-other1";
  // Holds a failed copy just like the folders due for removal. The root in its marker is what sets
  // it apart.
  fs::create_directories(other / "failed.app");
  test::put_file(other / "backup.json", R"({"root":"/elsewhere/Quorvine.app","target":"0.7.55"})");

  fs::path newest;
  // Three attempts make three failed folders, of which the first two must be gone at the end.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    RetainedBackup kept = retained();
    newest = kept.staging();
    const auto installed = std::move(kept).install([&]() -> Status {
      bundle_.write_executable("quorvine", "#!/bin/sh\n# new\n");
      reissue("0.7.56");
      return base::Unit{};
    });
    ASSERT_FALSE(installed.ok());
    ASSERT_TRUE(fs::is_directory(newest / "failed.app"));
  }
  std::vector<fs::path> left = test::staging_folders(apps_.path());
  // Directory listings come in no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<fs::path> expected = {awaiting, other, newest};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // After three rollbacks the bundle must still pass validation at its old version.
  EXPECT_TRUE(tun_service::codesign::validate_bundle(bundle_.bundle(), "0.7.54"));
}

TEST_F(BundleBackup, ConfirmationRemovesOnlyTheRecordedBackup) {
  const fs::path bundle = bundle_.bundle();
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& staging)> arrange;  // the path handed in
    std::string code;                                          // empty: success
    std::string text;
  };
  // Each row starts from a backup that would be confirmed and spoils one thing. "already removed"
  // succeeds, so confirming again does no harm, whereas a path that runs through the regular file
  // backup.json is an error although nothing exists there either.
  const Case cases[] = {
      {"intact", [](const fs::path& s) { return s; }, "", ""},
      {"already removed",
       [](const fs::path& s) {
         fs::remove_all(s);
         return s;
       },
       "", ""},
      {"another name",
       [](const fs::path& s) {
         // Only the leading dot is dropped, which is enough for the name to be refused.
         fs::rename(s, s.parent_path() / "quorvine-update-abcdef");
         return s.parent_path() / "quorvine-update-abcdef";
       },
       "UPDATE_ERROR", "更新备份位置异常，已保留供诊断"},
      {"another folder",
       [](const fs::path& s) {
         fs::create_directory(s.parent_path() / "sub");
         fs::rename(s, s.parent_path() / "sub" / s.filename());
         return s.parent_path() / "sub" / s.filename();
       },
       "UPDATE_ERROR", "更新备份位置异常，已保留供诊断"},
      {"a link",
       [](const fs::path& s) {
         // The link has a well-formed name in the right folder, so being a link is the sole reason
         // to refuse it.
         fs::create_directory_symlink(s, s.parent_path() / ".quorvine-update-linked");
         return s.parent_path() / ".quorvine-update-linked";
       },
       "UPDATE_ERROR", "更新备份位置异常，已保留供诊断"},
      {"marker with an extra key",
       [&](const fs::path& s) {
         // Root and target are both right, so it is the additional key that makes the marker
         // unreadable.
         test::put_file(s / "backup.json", R"({"root":")" + fs::canonical(bundle).string() +
                                               R"(","target":"0.7.54","more":1})");
         return s;
       },
       "UPDATE_ERROR", "更新备份标识读取失败"},
      {"oversized marker",
       [](const fs::path& s) {
         // Blanks are not valid JSON either, but the message differs from the one for an
         // unreadable marker, which shows that the size is judged separately.
         test::put_file(s / "backup.json", std::string(4097, ' '));
         return s;
       },
       "UPDATE_ERROR", "更新备份标识异常，已保留"},
      {"missing marker",
       [](const fs::path& s) {
         fs::remove(s / "backup.json");
         return s;
       },
       "IO_ERROR", ""},
      {"marker of another target",
       [&](const fs::path& s) {
         test::put_file(s / "backup.json", R"({"root":")" + fs::canonical(bundle).string() +
                                               R"(","target":"0.7.53"})");
         return s;
       },
       "UPDATE_ERROR", "更新备份身份不匹配，已保留"},
      {"not a folder on the way", [](const fs::path& s) { return s / "backup.json" / "below"; },
       "IO_ERROR", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary handle is gone after this statement, but its folder stays on disk for the row
    // to rearrange.
    const fs::path staging = retained("0.7.54").staging();
    const fs::path handed = c.arrange(staging);
    const auto confirmed = confirm_backup(bundle, handed, "0.7.54");
    if (c.code.empty()) {
      EXPECT_TRUE(confirmed.ok()) << confirmed.error().display();
      EXPECT_FALSE(fs::exists(staging));
    } else {
      ASSERT_FALSE(confirmed.ok());
      EXPECT_EQ(confirmed.error().dto().code, c.code);
      if (!c.text.empty()) {
        EXPECT_EQ(confirmed.error().display(), "应用更新失败: " + c.text);
      }
      // symlink_status looks at the link itself, not at its target. IO_ERROR rows are exempt
      // because one of them hands in a path that never existed.
      EXPECT_TRUE(fs::exists(fs::symlink_status(handed)) || c.code == "IO_ERROR");
    }
    // Clears renamed folders, links and kept backups so that no row sees what an earlier one left.
    // For a link, remove_all deletes the link and not its target.
    for (const auto& entry : fs::directory_iterator(apps_.path())) {
      if (entry.path() != bundle) {
        fs::remove_all(entry.path());
      }
    }
  }
}

// A backup the user may not look at is an error that keeps the record, not a removed backup.
TEST_F(BundleBackup, ABackupThatCannotBeLookedAtIsAnError) {
  const fs::path staging = retained("0.7.54").staging();
  if (::geteuid() != 0) {
    // Without search permission on the parent folder, even looking up the staging folder fails.
    fs::permissions(apps_.path(), fs::perms::none);
    const auto confirmed = confirm_backup(bundle_.bundle(), staging, "0.7.54");
    // Restored before the assertions, because a failing ASSERT returns at once and the checks at
    // the end need access again.
    fs::permissions(apps_.path(), fs::perms::owner_all);
    ASSERT_FALSE(confirmed.ok());
    EXPECT_EQ(confirmed.error().dto().code, "IO_ERROR");
  } else {
    // Root sees everything: the look is made by a child that has become nobody.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is dropped first, since after setuid the process would no longer have the right
      // to change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(2);
      }
      // No permissions are changed on this branch, so it relies on the temporary folder being
      // closed to other users. The child leaves through _exit, which skips destructors and so
      // keeps it from deleting the parent's temporary folders. Exit status 2 means that the user
      // could not be changed, 1 an unexpected result and 0 the expected error.
      const auto confirmed = confirm_backup(bundle_.bundle(), staging, "0.7.54");
      ::_exit(!confirmed.ok() && confirmed.error().dto().code == "IO_ERROR" &&
                      confirmed.error().display().find("Permission denied") != std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so this has to hold before WEXITSTATUS is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(fs::is_directory(staging / "previous.app"));
  EXPECT_TRUE(fs::is_regular_file(staging / "backup.json"));
}

}  // namespace
}  // namespace quorvine::macos_update_install
