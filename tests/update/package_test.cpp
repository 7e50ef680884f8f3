/*
 * Tests how a downloaded update package is unpacked and put in place of the installed bundle. The
 * fixture signs an old bundle at 0.7.54 and packs release copies of it; install gets such an
 * archive with the version it must hold, while unpack_bundle is also called alone with hand-made
 * entries. After each refusal the tests look at the disk as well as the error: the old bundle must
 * still validate, or the list of paths must equal the one taken before.
 */
#include "update/package.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/package_archive.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::app_update::updater {
namespace {

using test::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// Lists paths alone, so two snapshots show a file that was added or removed but not one whose
// content changed. Links to folders are listed and not followed, which is the iterator's default,
// so a loop of links cannot trap it.
std::set<fs::path> everything_under(const fs::path& root) {
  std::set<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    found.insert(it->path());
  }
  return found;
}

// Holds an installed bundle, a folder for preparing releases and an empty staging folder. apps_
// must stay declared before bundle_ and staging_, as both are initialised from its path.
class Package : public ::testing::Test {
 protected:
  Package() {
    bundle_.sign_all();
    fs::create_directory(staging_);
  }

  // Leaves the prepared copy in source_ after packing it. A test that prepares another release
  // removes that copy first, and can also edit it and pack it again.
  std::string release(std::string_view version,
                      std::optional<std::string> secret = std::nullopt) const {
    bundle_.release_copy(source_.path(), version, std::move(secret));
    return test::gzip_tar_of(source_.path(), "Quorvine.app");
  }

  void expect_old_bundle_untouched() const {
    EXPECT_TRUE(tun_service::codesign::validate_bundle(bundle_.bundle(), "0.7.54"));
    EXPECT_TRUE(fs::is_empty(staging_)) << "the unpacked package is removed";
  }

  test::TempDir apps_;
  test::TempDir source_;
  test::SignedBundle bundle_{apps_.path()};
  fs::path staging_ = apps_.path() / ".quorvine-update-test01";
};

TEST_F(Package, TheCheckedBundleTakesTheOldOnesPlace) {
  const std::string package = release("0.7.55");
  const auto installed = install(package, bundle_.bundle(), staging_, "0.7.55");
  ASSERT_TRUE(installed.ok()) << installed.error().display();
  EXPECT_TRUE(tun_service::codesign::validate_bundle(bundle_.bundle(), "0.7.55"));
  // fs::is_empty throws for a path that does not exist, so the staging folder itself has to
  // survive the install.
  EXPECT_TRUE(fs::is_empty(staging_)) << "neither the unpacked folder nor the old bundle stays";
}

TEST_F(Package, ABundleThatFailsItsCheckReplacesNothing) {
  struct Case {
    const char* name;
    std::string package;
    std::string text;  // how the display text begins
  };
  const platform::code_signature::KeyPair other = platform::code_signature::generate_key_pair();
  // Called for the copy it leaves in source_; the archive it returns is replaced once the
  // executable has been altered.
  std::string tampered = release("0.7.55");
  {
    // The executable changed after signing: its signature no longer matches.
    std::ofstream(source_.path() / "Quorvine.app" / "Contents" / "MacOS" / "quorvine",
                  std::ios::app)
        << "changed\n";
    // The stream above was a temporary and closed at the end of its statement, so the added line
    // is on disk before the folder is packed.
    tampered = test::gzip_tar_of(source_.path(), "Quorvine.app");
    fs::remove_all(source_.path() / "Quorvine.app");
  }
  std::string foreign = release("0.7.55", other.secret_hex);
  fs::remove_all(source_.path() / "Quorvine.app");
  const Case cases[] = {
      {"signed with another key", foreign, "应用更新失败: 应用包完整性检查未通过"},
      {"executable does not match", tampered, "应用更新失败: 应用包完整性检查未通过"},
      {"another version", release("0.7.56"),
       "应用更新失败: 应用包身份、入口或版本与本次更新不匹配"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = install(c.package, bundle_.bundle(), staging_, "0.7.55");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().code(), "UPDATE_ERROR");
    EXPECT_TRUE(installed.error().display().starts_with(c.text)) << installed.error().display();
    expect_old_bundle_untouched();
    fs::remove_all(source_.path() / "Quorvine.app");
  }
}

TEST_F(Package, HostileEntriesAreRefusedAndNothingIsWrittenOutside) {
  const std::string unsafe = "应用更新失败: 更新包含有不安全或不支持的条目：";
  const fs::path outside = apps_.path() / "outside";
  fs::create_directory(outside);
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string text;
  };
  const ArchiveEntry top{Kind::Folder, "Quorvine.app", ""};
  // Each text is the start of the expected message, with the entry's name where the test pins
  // which entry is blamed. In the case of links that leave together, up points at the unpack
  // folder, so up/.. read as plain text is Quorvine.app, but followed on disk it is the folder
  // above the unpack folder. A check of that target's spelling alone would miss this.
  const Case cases[] = {
      {"a name with ..", {top, {Kind::File, "../x", "x"}}, unsafe + "../x"},
      {"a name inside with ..", {top, {Kind::File, "Quorvine.app/../../x", "x"}}, unsafe},
      {"an absolute name", {top, {Kind::File, (outside / "x").string(), "x"}}, unsafe},
      {"a link out, then a file through it",
       {top,
        {Kind::Symlink, "Quorvine.app/out", "../../outside"},
        {Kind::File, "Quorvine.app/out/x", "x"}},
       unsafe + "Quorvine.app/out"},
      {"an absolute link", {top, {Kind::Symlink, "Quorvine.app/etc", "/etc"}}, unsafe},
      // The archive library refuses to write through the link, in words naming the folder it
      // writes to: told in the application's words, with the entry's own name only.
      {"a file through a link that stays inside",
       {top,
        {Kind::Folder, "Quorvine.app/Contents", ""},
        {Kind::Symlink, "Quorvine.app/current", "Contents"},
        {Kind::File, "Quorvine.app/current/x", "x"}},
       unsafe + "Quorvine.app/current/x"},
      {"links that leave together",
       {top,
        {Kind::Symlink, "Quorvine.app/up", ".."},
        {Kind::Symlink, "Quorvine.app/far", "up/.."}},
       unsafe},
      {"links that lead round in a loop",
       {top, {Kind::Symlink, "Quorvine.app/a", "b"}, {Kind::Symlink, "Quorvine.app/b", "a"}},
       unsafe + "Quorvine.app/"},
      {"a hard link to an absolute name",
       {top, {Kind::Hardlink, "Quorvine.app/h", (outside / "x").string()}},
       unsafe},
      {"a hard link out", {top, {Kind::Hardlink, "Quorvine.app/h", "../outside/x"}}, unsafe},
      {"a named pipe", {top, {Kind::Fifo, "Quorvine.app/pipe", ""}}, unsafe},
      {"a device node",
       {top, {Kind::CharacterDevice, "Quorvine.app/null", ""}},
       unsafe + "Quorvine.app/null"},
      {"two bundles",
       {top, {Kind::Folder, "Other.app", ""}},
       "应用更新失败: 更新包应只包含一个应用包"},
      {"no bundle", {{Kind::File, "readme", "x"}}, "应用更新失败: 更新包应只包含一个应用包"},
  };
  // Taken once for all cases: it already holds the outside folder, and since a refusal must leave
  // nothing behind, the same list is right after each one.
  const std::set<fs::path> before = everything_under(apps_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = staging_ / kUnpackFolder;
    const auto unpacked = unpack_bundle(test::gzip_tar(c.entries), destination);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_TRUE(unpacked.error().display().starts_with(c.text)) << unpacked.error().display();
    EXPECT_EQ(unpacked.error().display().find(staging_.string()), std::string::npos)
        << unpacked.error().display();
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(everything_under(apps_.path()), before);
  }
  const auto garbage = unpack_bundle("not a package", staging_ / kUnpackFolder);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().display(), "应用更新失败: 更新包已损坏或不是受支持的格式");
  EXPECT_EQ(everything_under(apps_.path()), before);
}

// A package small enough to download that would fill the disk or keep the bundle walk busy
// for long is refused before it does.
TEST_F(Package, PackagesBeyondTheSizeAndEntryLimitsAreRefused) {
  const std::string too_large = "应用更新失败: 更新包超出大小或文件数量限制";
  const ArchiveEntry top{Kind::Folder, "Quorvine.app", ""};
  const ArchiveEntry executable{Kind::File, "Quorvine.app/Contents/MacOS/quorvine", "x"};
  // The archive's own "./", repeated: entries that write nothing but still count.
  const auto with_entries = [&](std::uint64_t count) {
    std::vector<ArchiveEntry> entries{top, executable};
    // The count includes the two entries already there: 100,000 means those two and 99,998 times
    // the folder entry, which puts that case exactly on the limit.
    entries.resize(count, ArchiveEntry{Kind::Folder, "./", ""});
    return test::gzip_tar(entries);
  };
  // 256 MiB of zeros pack into well under a megabyte; the limit is 8 times the package plus
  // 128 MiB.
  const std::string bomb =
      test::gzip_tar({top, {Kind::File, "Quorvine.app/Contents/filler", "", 256ULL << 20}});
  // Below 1 MiB the limit is under 8 × 1 + 128 = 136 MiB, which 256 MiB clearly passes. A much
  // larger archive would raise its own limit and the case would prove nothing.
  ASSERT_LT(bomb.size(), 1U << 20);

  const fs::path destination = staging_ / kUnpackFolder;
  struct Case {
    const char* name;
    std::string package;
    bool refused;
  };
  const Case cases[] = {
      {"100,000 entries", with_entries(kMaxPackageEntries), false},
      {"one entry more", with_entries(kMaxPackageEntries + 1), true},
      {"a file that unpacks to 256 MiB", bomb, true},
  };
  const std::set<fs::path> before = everything_under(apps_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto unpacked = unpack_bundle(c.package, destination);
    if (c.refused) {
      ASSERT_FALSE(unpacked.ok());
      EXPECT_EQ(unpacked.error().display(), too_large);
      EXPECT_FALSE(fs::exists(destination));
      EXPECT_EQ(everything_under(apps_.path()), before);
    } else {
      ASSERT_TRUE(unpacked.ok()) << unpacked.error().display();
      EXPECT_EQ(*unpacked, destination / "Quorvine.app");
      // An accepted bundle stays where it was unpacked, so it is removed to make the later
      // comparisons with before hold.
      fs::remove_all(destination);
    }
  }
}

TEST_F(Package, LinksThatStayInsideAreKept) {
  const auto unpacked = unpack_bundle(
      test::gzip_tar({{Kind::Folder, "./Quorvine.app", ""},
                      {Kind::File, "Quorvine.app/Contents/A/data", "a"},
                      {Kind::Symlink, "Quorvine.app/Contents/Current", "A"},
                      {Kind::Symlink, "Quorvine.app/Contents/Self", "../Contents/A/./data"},
                      {Kind::Hardlink, "Quorvine.app/Contents/B", "Quorvine.app/Contents/A/data"}}),
      staging_ / kUnpackFolder);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().display();
  EXPECT_EQ(*unpacked, staging_ / kUnpackFolder / "Quorvine.app");
  EXPECT_EQ(fs::read_symlink(*unpacked / "Contents" / "Current"), "A");
  // Two names for one file show that B is a real hard link to data and no copy. Its target is
  // named from the archive's root, unlike a symlink's, which starts at the link's own folder.
  EXPECT_EQ(fs::hard_link_count(*unpacked / "Contents" / "B"), 2U);
}

}  // namespace
}  // namespace quorvine::app_update::updater
