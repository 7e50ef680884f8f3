/*
 * Runs the application store against real temporary folders and compares what it returns with the
 * modes, names and bytes on disk. Most tests open the store through the fixture, which places it
 * under "data" in a temporary folder and hands it a manual clock, so ordering and updated_at
 * checks depend on explicit clock steps. The rename hook is set outside the store object, so a
 * test that installs it has to reset it before other writes run. The later tests break the store's
 * folder or drop rights in a forked child, then check both the error text and that the failed
 * calls changed nothing on disk.
 */
#include "store/storage.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "store/app_log.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::storage {
namespace {

using namespace std::chrono_literals;

// lstat reports on a link itself, not on what it points to. The mask drops the file type and keeps
// the permission bits, so a regular file with st_mode 0100600 gives 0600. If lstat fails, the
// expectation is recorded and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A file that cannot be opened gives an empty string, just as an empty file does, so an empty
// result does not prove that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Plants bytes without going through the store: the write is not atomic, a new file gets its mode
// from the umask, and the parent folder must already exist.
void write_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared. Names
// with a leading dot are included, which is how leftover temporaries and backups show up in the
// exact-list checks.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class StorageTest : public ::testing::Test {
 protected:
  // Each call opens the same folder again, so a test can call it twice to see what a later start
  // does. The clock is attached only after opening, and the store gets a pointer to the fixture's
  // member, so the store must not outlive the fixture. Inside the fixture this name hides the
  // system call, which has to be written ::open.
  AppStorage open() {
    auto opened = AppStorage::from_root(temp_.path() / "data");
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().display());
    AppStorage storage = std::move(opened).value();
    storage.set_clock_for_test(&clock_);
    return storage;
  }

  test::TempDir temp_;
  // Time stands still at 1 March 2025 until a test advances it. Two records made without an
  // advance between them would carry the same time, so tests that check order step the clock by 1
  // s first.
  base::ManualClockForTest clock_{
      base::Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1))};
};

TEST_F(StorageTest, OpenCreatesPrivateFoldersAndTheMarker) {
  const AppStorage storage = open();
  EXPECT_EQ(mode_of(storage.root()), 0700U);
  for (const char* folder : {"profiles", "runtime", "logs", "diagnostics"}) {
    EXPECT_EQ(mode_of(storage.root() / folder), 0700U) << folder;
  }
  // This marker is what makes later openings skip the permission walk, as the next test shows.
  EXPECT_EQ(read_all(storage.root() / ".permissions-v1"), "ok\n");
  EXPECT_EQ(mode_of(storage.root() / ".permissions-v1"), 0600U);
}

TEST_F(StorageTest, TighteningWalkRunsOnceAndNeverFollowsLinks) {
  const fs::path root = temp_.path() / "data";
  const fs::path outside = temp_.path() / "outside.txt";
  // The tree exists before the first open and has no marker yet, so that open has loose modes to
  // tighten.
  fs::create_directories(root / "profiles" / "old");
  write_plain(root / "profiles" / "old" / "metadata.json", "{}");
  write_plain(outside, "x");
  ::chmod(outside.c_str(), 0644);
  ::chmod((root / "profiles" / "old").c_str(), 0755);
  ::chmod((root / "profiles" / "old" / "metadata.json").c_str(), 0644);
  // A chmod that followed this link would turn the outside file's 0644 into 0600, which the check
  // on it below would catch.
  fs::create_symlink(outside, root / "link");

  open();
  EXPECT_EQ(mode_of(root / "profiles" / "old"), 0700U);
  EXPECT_EQ(mode_of(root / "profiles" / "old" / "metadata.json"), 0600U);
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(mode_of(outside), 0644U);

  // With the marker present, a second open does not walk again.
  ::chmod((root / "profiles" / "old" / "metadata.json").c_str(), 0644);
  open();
  // The mode loosened by hand is still 0644, which is the evidence that the walk did not run
  // again.
  EXPECT_EQ(mode_of(root / "profiles" / "old" / "metadata.json"), 0644U);
}

TEST_F(StorageTest, RootReachedThroughALinkResolves) {
  fs::create_directories(temp_.path() / "real");
  fs::create_symlink(temp_.path() / "real", temp_.path() / "data");
  const AppStorage storage = open();
  // The store keeps the resolved path, so paths built from root() do not pass through the link.
  EXPECT_EQ(storage.root(), fs::canonical(temp_.path() / "real"));
}

TEST_F(StorageTest, FixedSubfolderThatIsALinkIsRefused) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  // The root itself may be a link, but none of these four folders may be. Each one gets its own
  // root, so a refused open cannot affect the next round.
  for (const char* folder : {"runtime", "profiles", "logs", "diagnostics"}) {
    SCOPED_TRACE(folder);
    const fs::path root = temp_.path() / (std::string("data-") + folder);
    fs::create_directories(root);
    fs::create_symlink(outside, root / folder);
    const auto opened = AppStorage::from_root(root);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), "IO_ERROR");
    EXPECT_NE(opened.error().text().find(std::string(folder) + " 是符号链接"), std::string::npos)
        << opened.error().text();
    // The unchanged mode and the empty folder show that the refusal comes before anything is
    // tightened or created through the link.
    EXPECT_EQ(mode_of(outside), 0755U);
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A dangling link is refused the same way, and nothing is made where it points.
  const fs::path root = temp_.path() / "data-dangling";
  fs::create_directories(root);
  // An existence check that follows links reports a dangling one as missing, and code relying on
  // it would go on to create the folder. The check therefore has to look at the link itself.
  fs::create_symlink(temp_.path() / "nowhere", root / "runtime");
  EXPECT_FALSE(AppStorage::from_root(root).ok());
  EXPECT_FALSE(fs::exists(temp_.path() / "nowhere"));
}

TEST_F(StorageTest, OpenRemovesAbandonedTemporariesButNotALiveWritersOne) {
  const fs::path root = temp_.path() / "data";
  const fs::path revision = root / "profiles" / "p" / "revisions" / "r";
  fs::create_directories(revision);
  // A temporary is named with a dot, the target's name, a dot, a UUID and ".tmp". The second
  // abandoned one lies deep in a revision folder, so the sweep has to reach below the root.
  const std::string uuid = "0b7c7f8e-2d3a-4c55-9a1e-5f6b7c8d9e0f";
  const std::vector<fs::path> abandoned = {root / (".settings.json." + uuid + ".tmp"),
                                           revision / (".validation.json." + uuid + ".tmp")};
  for (const fs::path& path : abandoned) {
    write_plain(path, "secret");
  }
  const fs::path live = root / (".state.json.1b7c7f8e-2d3a-4c55-9a1e-5f6b7c8d9e0f.tmp");
  write_plain(live, "being written");
  // A flock lock belongs to the open file description, not to the process. The sweep opens the
  // file anew, so it finds the lock taken even though the holder is this same process. The
  // descriptor has to stay open until the checks are done, because closing it releases the lock.
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Each name misses the temporary pattern in one way: no UUID, no leading dot or UUID, and extra
  // text after ".tmp". Matching on the extension alone would delete the first two.
  const std::vector<fs::path> foreign = {root / ".notes.tmp", root / "draft.tmp",
                                         root / (".x." + uuid + ".tmp.keep")};
  for (const fs::path& path : foreign) {
    write_plain(path, "not ours");
  }

  ASSERT_TRUE(AppStorage::from_root(root).ok());
  for (const fs::path& path : abandoned) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(fs::exists(live));
  for (const fs::path& path : foreign) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  ::close(held);
}

TEST_F(StorageTest, RemovalTakesTheLeftoverBackupWithIt) {
  const AppStorage storage = open();
  const fs::path runtime = storage.root() / "runtime";
  ASSERT_TRUE(storage.restore_active_runtime_config("new: 1\n").ok());
  // A reader takes a backup without a target for an interrupted swap and moves it back, as a later
  // test shows for the settings. A backup that outlived the removal could therefore bring the old
  // configuration back.
  write_plain(runtime / ".active.yaml.backup", "old: 1\n");
  ASSERT_TRUE(storage.restore_active_runtime_config(std::nullopt).ok());
  EXPECT_FALSE(storage.active_runtime_config()->has_value());
  EXPECT_TRUE(fs::is_empty(runtime));
  // A backup alone (the target already gone) is removed too.
  write_plain(runtime / ".active.yaml.backup", "old: 1\n");
  // The removal must not stop early on finding no target, or this backup would survive it.
  ASSERT_TRUE(storage.restore_active_runtime_config(std::nullopt).ok());
  EXPECT_FALSE(storage.active_runtime_config()->has_value());
}

TEST_F(StorageTest, AtomicWriteLeavesOnlyThePrivateTarget) {
  const fs::path folder = temp_.path() / "w";
  const fs::path target = folder / "settings.json";
  // The folder does not exist yet, so the write has to create the parent as well.
  ASSERT_TRUE(write_private_atomic(target, "one").ok());
  EXPECT_EQ(mode_of(target), 0600U);
  write_plain(folder / ".settings.json.backup", "stale");
  ::chmod(target.c_str(), 0644);

  // The second write meets a stale backup and a target opened up to 0644. It must replace the
  // text, return the mode to 0600 and leave neither the backup nor a temporary behind.
  ASSERT_TRUE(write_private_atomic(target, "two").ok());
  EXPECT_EQ(read_all(target), "two");
  EXPECT_EQ(mode_of(target), 0600U);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});

  // The path has no parent part, so there is no folder to place a temporary in, and the write is
  // refused with its own message.
  EXPECT_EQ(write_private_atomic("relative-without-parent", "x").error().display(),
            "文件操作失败: 文件没有父目录");
}

TEST_F(StorageTest, FailedFinalRenameKeepsTheOldContent) {
  const fs::path folder = temp_.path() / "w";
  const fs::path target = folder / "state.json";
  ASSERT_TRUE(write_private_atomic(target, "old").ok());
  // The hook takes the place of the rename call and fails with EXDEV, which is 18 on Linux, hence
  // the "os error 18" in the expected text.
  set_rename_for_test([](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
  const Status written = write_private_atomic(target, "new");
  // The hook is reset before the first ASSERT, since a failing ASSERT leaves the test at once and
  // would keep the hook active for later tests.
  set_rename_for_test(nullptr);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(
      written.error().display(),
      "文件操作失败: 数据目录中的 state.json 无法写入：Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_all(target), "old");
  // The single name shows that the failed write cleaned up its temporary and left no backup.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"state.json"});
}

TEST_F(StorageTest, ReaderRestoresATargetCutOffInItsSwap) {
  AppStorage storage = open();
  models::AppSettings settings = models::AppSettings::make_default();
  ASSERT_TRUE(storage.save_settings(settings).ok());
  // What a writer that moved the target aside and then died leaves behind.
  fs::rename(storage.root() / "settings.json", storage.root() / ".settings.json.backup");
  // The read itself repairs the store: with the target missing and a backup present, it puts the
  // backup back before parsing. Treating the missing target as a first run would lose the saved
  // settings.
  const auto read = storage.settings();
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read->controller_secret, settings.controller_secret);
  EXPECT_FALSE(fs::exists(storage.root() / ".settings.json.backup"));
}

TEST_F(StorageTest, FirstRunSettingsAndTheInstallLanguage) {
  struct Case {
    const char* name;
    std::optional<std::string> install_language;
    std::string locale;
    bool pending;
  };
  // Only an exact language name is taken over. "en" followed by a line feed is not trimmed but
  // rejected, which leaves the locale at "system" and the language choice pending, the same as
  // with no file.
  const Case cases[] = {
      {"no file", std::nullopt, "system", true},
      {"a registry language", "en", "en", false},
      {"with a line feed", "en\n", "system", true},
      {"not UTF-8", "\xff\xfe", "system", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp;
    const AppStorage storage = std::move(AppStorage::from_root(temp.path())).value();
    if (c.install_language) {
      write_plain(storage.root() / "install-language", *c.install_language);
    }
    const auto first = storage.settings();
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(first->locale, c.locale);
    EXPECT_EQ(first->language_selection_pending, c.pending);
    EXPECT_EQ(first->controller_secret.size(), 48U);
    // The install language is used up by the first read, even when its content was rejected, so it
    // cannot override a choice the user makes later.
    EXPECT_FALSE(fs::exists(storage.root() / "install-language"));
    EXPECT_EQ(mode_of(storage.root() / "settings.json"), 0600U);
    // The second read gives the same secret, so the first one saved the secret it returned instead
    // of making one per read.
    EXPECT_EQ(storage.settings()->controller_secret, first->controller_secret);
  }
}

TEST_F(StorageTest, SchemaUpgradeAndEmptySecretRepair) {
  const AppStorage storage = open();
  models::AppSettings settings = models::AppSettings::make_default();
  settings.schema_version = 2;
  ASSERT_TRUE(storage.save_settings(settings).ok());
  const auto upgraded = storage.settings();
  ASSERT_TRUE(upgraded.ok());
  EXPECT_EQ(upgraded->schema_version, 3U);
  // The local copy is raised to 3 so that its text can be compared with the file. A match means
  // that the upgrade was written back and changed nothing but the version.
  settings.schema_version = 3;
  EXPECT_EQ(read_all(storage.root() / "settings.json"), record::write_pretty(settings));

  // Version 4 is newer than the 3 that the upgrade above stops at. Such a file is read as it
  // stands and left byte for byte, because rewriting it with a lower number would misstate its
  // format.
  settings.schema_version = 4;
  const std::string newer = record::write_pretty(settings);
  write_plain(storage.root() / "settings.json", newer);
  EXPECT_EQ(storage.settings()->schema_version, 4U);
  EXPECT_EQ(read_all(storage.root() / "settings.json"), newer);

  // The version is still 4 here, so an empty secret is replaced in a newer file too. The file is
  // parsed again below to show that the new secret was saved and not just returned.
  settings.controller_secret.clear();
  ASSERT_TRUE(storage.save_settings(settings).ok());
  const auto repaired = storage.settings();
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(repaired->controller_secret.size(), 48U);
  EXPECT_EQ(
      std::move(record::parse<models::AppSettings>(read_all(storage.root() / "settings.json")))
          .value()
          .controller_secret,
      repaired->controller_secret);
}

TEST_F(StorageTest, SettingsCarryTheUserRulesAndFailOnABrokenDocument) {
  const AppStorage storage = open();
  user_rules::UserRulesDocument document;
  document.revision = 2;
  // The rules live in their own file, and reading the settings joins them in as user_rule_list.
  // For the same reason, a broken rules file makes the whole settings read fail in the loop below.
  document.rules = {user_rules::UserRule{"a", true, "DOMAIN,example.com,DIRECT", "n"}};
  ASSERT_TRUE(write_json_atomic(storage.root() / "user-rules.json", document).ok());
  const auto settings = storage.settings();
  ASSERT_TRUE(settings.ok()) << settings.error().display();
  EXPECT_EQ(settings->user_rule_list, document.rules);

  // The user is told in the application's words; where the reader stopped and why is logged.
  const app_log::ScopedJournalForTest journal((temp_.path() / "log.json").string(), 3, clock_);
  // The columns count from 1. The first text is 19 characters long, and the missing field is
  // noticed at its closing brace, column 19. In the second, the digit in column 2 stands where a
  // key must begin.
  for (const auto& [text, reader] :
       {std::pair{R"({"schemaVersion":1})", "missing field `revision` at line 1 column 19"},
        std::pair{"{1}", "key must be a string at line 1 column 2"}}) {
    write_plain(storage.root() / "user-rules.json", text);
    EXPECT_EQ(storage.settings().error().display(),
              "文件操作失败: 数据目录中的 user-rules.json 内容已损坏或格式不符，无法读取");
    ASSERT_FALSE(journal.entries().empty());
    EXPECT_EQ(journal.entries().back().message,
              "storage unreadable file=" + (storage.root() / "user-rules.json").string() +
                  " error=" + reader);
  }
}

TEST_F(StorageTest, StateWithoutAFileIsTheInitialStateAndWritesNothing) {
  const AppStorage storage = open();
  const auto state = storage.state();
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->clean_shutdown);
  EXPECT_FALSE(state->active_profile_id.has_value());
  // Unlike the settings, whose first read creates the file, a state read without a file only
  // returns defaults.
  EXPECT_FALSE(fs::exists(storage.root() / "state.json"));
}

TEST_F(StorageTest, ProfilesAndRevisionsLifecycle) {
  const AppStorage storage = open();
  // The name holds ordinary spaces and U+3000, the ideographic space. Both kinds are trimmed,
  // which leaves nothing, and the refusal comes before a profile folder is made.
  EXPECT_EQ(storage.create_profile(" \u3000 ", models::InlineSource{"x"}).error().display(),
            "输入错误: 配置名称为空");
  EXPECT_EQ(names_in(storage.root() / "profiles"), std::vector<std::string>{});

  const auto home = storage.create_profile("  home  ", models::InlineSource{"home"});
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->display_name, "home");
  EXPECT_EQ(mode_of(storage.profile_dir(home->id)), 0700U);
  EXPECT_EQ(mode_of(storage.profile_dir(home->id) / "revisions"), 0700U);

  std::string long_name;
  // The character takes three bytes in UTF-8, so the name is 200 characters and 600 bytes long.
  // The limit counts characters: the stored name keeps 128 of them, which is 384 bytes, and is not
  // cut inside one.
  for (int i = 0; i < 200; ++i) {
    long_name += "名";
  }
  clock_.advance(1s);
  const auto second = storage.create_profile(long_name, models::InlineSource{"l"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(base::utf8::count(second->display_name), 128U);

  // Newest first; folders without metadata and plain files are skipped.
  fs::create_directories(storage.root() / "profiles" / "empty-folder");
  write_plain(storage.root() / "profiles" / "stray.txt", "x");
  auto listed = storage.list_profiles();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].id, second->id);

  EXPECT_EQ(storage.list_revisions(home->id)->size(), 0U);
  // An id without a profile must be refused before any folder is created, or the failed save would
  // leave a stray profile folder behind.
  const base::Uuid unknown = base::Uuid::v4();
  EXPECT_EQ(storage.save_revision(unknown, "a", "b", std::nullopt, {}, {}).error().display(),
            "资源不存在: profile " + unknown.to_string());
  EXPECT_FALSE(fs::exists(storage.profile_dir(unknown)));

  // Only the first revision is saved with an enabled policy, so the flag on the profile later
  // tells which revision's policy was taken over.
  models::OpenAiPolicy policy;
  policy.enabled = true;
  const auto first_revision =
      storage.save_revision(home->id, "source: 1", "effective: 1", std::nullopt,
                            models::ValidationReport{true, {}, {}, true}, policy);
  ASSERT_TRUE(first_revision.ok());
  EXPECT_EQ(first_revision->source_sha256, base::sha256_hex("source: 1"));
  EXPECT_EQ(storage.read_revision_file(home->id, first_revision->id, "source.yaml").value(),
            "source: 1");
  clock_.advance(1s);
  const auto second_revision = storage.save_revision(home->id, "source: 2", "effective: 2",
                                                     std::nullopt, {}, models::OpenAiPolicy{});
  ASSERT_TRUE(second_revision.ok());
  auto revisions = storage.list_revisions(home->id);
  ASSERT_EQ(revisions->size(), 2U);
  EXPECT_EQ((*revisions)[0].id, second_revision->id);

  // Select the first without activating, then the second with activation.
  models::PersistentAppState state;
  // Both values differ from the initial state or are set on purpose, so the checks after the
  // activation can tell an updated state from one rebuilt with defaults.
  state.desired_running = true;
  state.clean_shutdown = false;
  ASSERT_TRUE(storage.save_state(state).ok());
  clock_.advance(1s);
  // Selecting without activation takes over the revision's policy but leaves the last known good
  // revision empty and writes no runtime configuration.
  auto selected = storage.select_revision(home->id, first_revision->id, false, std::nullopt);
  ASSERT_TRUE(selected.ok());
  EXPECT_TRUE(selected->openai_policy.enabled);
  EXPECT_FALSE(selected->last_known_good_revision_id.has_value());
  const auto selected_at = selected->updated_at;

  clock_.advance(1s);
  // Selecting the same revision again changes nothing: updated_at stays as it was although the
  // clock has moved on by 1 s.
  auto again = storage.select_revision(home->id, first_revision->id, false, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->updated_at, selected_at);
  EXPECT_FALSE(again->last_known_good_revision_id.has_value());
  EXPECT_FALSE(fs::exists(storage.root() / "runtime" / "active.yaml"));

  auto activated = storage.select_revision(home->id, second_revision->id, true, std::nullopt);
  ASSERT_TRUE(activated.ok());
  // On activation the revision selected before becomes the last known good one, so the profile
  // keeps a way back from the new revision.
  EXPECT_EQ(activated->last_known_good_revision_id, first_revision->id);
  EXPECT_FALSE(activated->openai_policy.enabled);
  // The runtime gets the effective text of the revision, not its source text, which was "source:
  // 2".
  EXPECT_EQ(storage.active_runtime_config()->value(), "effective: 2");
  const auto new_state = storage.state();
  EXPECT_EQ(new_state->active_profile_id, home->id);
  EXPECT_EQ(new_state->active_revision_id, second_revision->id);
  EXPECT_TRUE(new_state->desired_running);
  EXPECT_FALSE(new_state->clean_shutdown);
  EXPECT_EQ(storage.load_profile(home->id)->active_revision_id, second_revision->id);

  EXPECT_EQ(storage.load_revision(home->id, unknown).error().display(),
            "资源不存在: revision " + unknown.to_string() + " for profile " + home->id.to_string());

  // One malformed metadata file fails the whole listing.
  write_plain(storage.profile_dir(second->id) / "metadata.json", "{");
  EXPECT_FALSE(storage.list_profiles().ok());
}

TEST_F(StorageTest, ActiveRuntimeConfigRestore) {
  const AppStorage storage = open();
  EXPECT_FALSE(storage.active_runtime_config()->has_value());
  // Removing a configuration that is not there succeeds, so a caller can restore a remembered
  // "none" without checking first.
  ASSERT_TRUE(storage.restore_active_runtime_config(std::nullopt).ok());
  EXPECT_FALSE(fs::exists(storage.root() / "runtime" / "active.yaml"));
  ASSERT_TRUE(storage.restore_active_runtime_config("mode: rule\n").ok());
  EXPECT_EQ(mode_of(storage.root() / "runtime" / "active.yaml"), 0600U);
  // The value read is an optional text that can be passed straight back to the restore call. This
  // is the save, remove and put back round trip.
  const auto saved = storage.active_runtime_config();
  ASSERT_TRUE(storage.restore_active_runtime_config(std::nullopt).ok());
  EXPECT_FALSE(fs::exists(storage.root() / "runtime" / "active.yaml"));
  ASSERT_TRUE(storage.restore_active_runtime_config(*saved).ok());
  EXPECT_EQ(storage.active_runtime_config()->value(), "mode: rule\n");
}

TEST_F(StorageTest, BoundedReadsAtTheirLimits) {
  const AppStorage storage = open();
  const base::Uuid profile = base::Uuid::v4();
  // A bare folder without metadata.json is enough here, because these readers look only at their
  // own side file.
  fs::create_directories(storage.profile_dir(profile));

  // Missing files give the defaults and create nothing.
  EXPECT_EQ(storage.user_rules()->revision, 0U);
  EXPECT_EQ(storage.programs().value(), R"({"schemaVersion":3,"revision":0,"programs":[]})");
  EXPECT_EQ(storage.openai_costs(profile).value(), models::kDefaultCostPreferences);
  EXPECT_FALSE(storage.openai_manual_node(profile)->has_value());
  EXPECT_EQ(names_in(storage.profile_dir(profile)), std::vector<std::string>{});

  struct Case {
    fs::path path;
    std::uintmax_t limit;
    std::string body;  // padded with spaces up to the limit
    // The results have different value types, so each reader is reduced to a plain Status that the
    // loop can handle in one way.
    std::function<Status()> read;
    const char* too_large;
  };
  const Case cases[] = {
      {storage.root() / "user-rules.json", kUserRulesLimit,
       R"({"schemaVersion":1,"revision":0,"updatedAt":"2025-01-01T00:00:00Z","rules":[],"history":[]})",
       [&] { return storage.user_rules().ok() ? Status{} : fail(storage.user_rules().error()); },
       "文件操作失败: 用户规则存储超过大小限制"},
      {storage.root() / "proxy-programs.json", kProgramsLimit,
       R"({"schemaVersion":2,"revision":1,"programs":[]})",
       [&] { return storage.programs().ok() ? Status{} : fail(storage.programs().error()); },
       "文件操作失败: 程序代理清单超过大小限制"},
      {storage.profile_dir(profile) / "openai-costs.json", kCostPreferencesLimit,
       R"({"revision":1,"mode":"value"})",
       [&] {
         return storage.openai_costs(profile).ok() ? Status{}
                                                   : fail(storage.openai_costs(profile).error());
       },
       "文件操作失败: 节点成本清单过大"},
      {storage.profile_dir(profile) / "openai-selection.json", kManualNodeLimit, R"("香港 01")",
       [&] {
         return storage.openai_manual_node(profile).ok()
                    ? Status{}
                    : fail(storage.openai_manual_node(profile).error());
       },
       "文件操作失败: OpenAI 手动选择记录超过大小限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    std::string exact = c.body;
    // Spaces after a JSON value are allowed, so the padded file is exactly as long as the limit
    // and still parses.
    exact.resize(c.limit, ' ');
    write_plain(c.path, exact);
    const Status at_limit = c.read();
    EXPECT_TRUE(at_limit.ok()) << at_limit.error().display();
    // One byte more is refused before anything is read (a sparse file).
    ASSERT_EQ(::truncate(c.path.c_str(), static_cast<off_t>(c.limit + 1)), 0);
    // The byte added by truncate is a zero, which is not JSON whitespace. A reader that skipped
    // the size check would report damaged content instead, so the exact message matters.
    const Status over = c.read();
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().display(), c.too_large);
  }
  // A stored null means the same as a missing file: no node has been chosen.
  write_plain(storage.profile_dir(profile) / "openai-selection.json", "null");
  EXPECT_FALSE(storage.openai_manual_node(profile)->has_value());
}

TEST_F(StorageTest, ProfileLoadCarriesItsSideDocumentsAndFailsOnBadOnes) {
  const AppStorage storage = open();
  const auto profile = storage.create_profile("p", models::InlineSource{"p"});
  ASSERT_TRUE(profile.ok());
  write_plain(storage.profile_dir(profile->id) / "openai-selection.json", R"("节点 A")");
  // The costs are written over several lines and come back in compact form, so the loaded text is
  // normalised and not the file's raw bytes.
  write_plain(storage.profile_dir(profile->id) / "openai-costs.json", "{\n  \"revision\": 3\n}");
  const auto loaded = storage.load_profile(profile->id);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(loaded->openai_policy.manual_node, "节点 A");
  EXPECT_EQ(loaded->openai_policy.cost_preferences, R"({"revision":3})");
  // Lists read no side documents.
  EXPECT_FALSE(storage.list_profiles()->front().openai_policy.manual_node.has_value());

  // The content is valid JSON but a number where a text is expected. The profile load fails as a
  // whole and does not drop the side document silently.
  write_plain(storage.profile_dir(profile->id) / "openai-selection.json", "42");
  EXPECT_EQ(storage.load_profile(profile->id).error().display(),
            "文件操作失败: 数据目录中的 openai-selection.json 内容已损坏或格式不符，无法读取");
}

// Every entry under `folder` with what it holds: a file's mode and bytes, a link's target; links
// are not followed.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(folder);
    // The link test has to come first and must not follow the link, since read_all would otherwise
    // read the target's bytes.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[relative.string()] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      // The mode is printed in decimal: 0600 appears as 384. That is enough here because the maps
      // are only compared with each other.
      tree[relative.string()] = std::to_string(mode_of(it->path())) + " " + read_all(it->path());
    } else {
      tree[relative.string()] = "folder " + std::to_string(mode_of(it->path()));
    }
  }
  return tree;
}

// Reduces a result to text, so that outcomes of different types can be joined into one string and
// sent through a pipe.
template <typename T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().display();
}

// Runs `body` in a child process as an ordinary user: nobody when the test runs as root (as in
// CI), else this user with `closed` (owned by root when the test runs as root) closed to it. Gives
// what the body returned.
std::string as_ordinary_user(const fs::path& closed, const std::function<std::string()>& body) {
  // The mode is remembered before the fork because the child may set it to 0; the parent puts it
  // back once the child has ended.
  const mode_t mode = mode_of(closed);
  std::array<int, 2> pipe_ends{};
  if (::pipe(pipe_ends.data()) != 0) {
    return "no pipe";
  }
  // Only the returned text reaches the parent; an expectation that fails inside the child is not
  // counted there. The child leaves through _exit, so it does not run the fixture's teardown on
  // the folder it shares with the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // The order matters: after setuid the process no longer has the right to change its groups, so
    // these go first. If one step fails, the body is not run, since it would keep root's access
    // and the test would prove nothing.
    const bool dropped = ::geteuid() == 0 ? ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 &&
                                                ::setuid(65534) == 0
                                          : ::chmod(closed.c_str(), 0) == 0;
    const std::string out = dropped ? body() : "no ordinary user";
    // A pipe may accept only part of the text in one write, so the loop goes on from the bytes
    // already taken. On an error it stops, and the parent sees shortened text.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t wrote = ::write(pipe_ends[1], out.data() + done, out.size() - done);
      if (wrote <= 0) {
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  // The parent's own write end is closed by now; while it stayed open, the read loop would not
  // reach the end of the pipe.
  std::string out;
  std::array<char, 4096> buffer{};
  // The pipe is drained before waiting for the child. The other way round, output larger than the
  // pipe's buffer would block the child in write and the parent in waitpid.
  for (ssize_t got = 0; (got = ::read(pipe_ends[0], buffer.data(), buffer.size())) > 0;) {
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(closed.c_str(), mode);
  // A child that was killed or exited with another code gives a fixed text, so partial output
  // cannot pass for an answer.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "the child failed";
}

TEST_F(StorageTest, OnlyAMissingDocumentReadsAsAbsent) {
  // A store holding every document, and a save attempt after each kind of read.
  const AppStorage storage = open();
  // This first read also creates settings.json, so the file is there before the faults are made.
  auto settings = storage.settings();
  ASSERT_TRUE(settings.ok());
  ASSERT_TRUE(storage.save_state(models::PersistentAppState{}).ok());
  // The rules read here are the defaults; saving them is what puts the file on disk.
  ASSERT_TRUE(storage.save_user_rules(*storage.user_rules()).ok());
  ASSERT_TRUE(storage.save_programs(R"({"schemaVersion":3,"revision":4,"programs":[]})").ok());
  const auto profile = storage.create_profile("p", models::InlineSource{"p"});
  ASSERT_TRUE(profile.ok());
  const base::Uuid id = profile->id;
  ASSERT_TRUE(storage.save_openai_costs(id, R"({"revision":2})").ok());
  ASSERT_TRUE(storage.save_openai_manual_node(id, "节点 A").ok());
  const auto revision =
      storage.save_revision(id, "proxies: []\n", "proxies: []\n", std::nullopt, {}, {});
  ASSERT_TRUE(revision.ok());
  ASSERT_TRUE(storage.select_revision(id, revision->id, true, std::nullopt).ok());
  ASSERT_TRUE(storage
                  .record_subscription_observation(id, std::nullopt, std::nullopt, clock_.now(),
                                                   ObservationKind::QuotaCheck, std::nullopt)
                  .ok());

  struct Call {
    const char* file;  // what the error must name
    std::function<std::string()> run;
  };
  // Each entry names the first file that its call fails on. For the costs and manual node saves
  // that is metadata.json, because they read the profile before touching their own file. The
  // deletion record is normally absent, which is fine, but a fault that hides whether it exists
  // must still be reported and not taken for absence.
  const std::vector<Call> calls = {
      {"settings.json", [&] { return outcome(storage.settings()); }},
      {"state.json", [&] { return outcome(storage.state()); }},
      {"user-rules.json", [&] { return outcome(storage.user_rules()); }},
      {"proxy-programs.json", [&] { return outcome(storage.programs()); }},
      {"active.yaml", [&] { return outcome(storage.active_runtime_config()); }},
      {"metadata.json", [&] { return outcome(storage.load_profile(id)); }},
      {"openai-costs.json", [&] { return outcome(storage.openai_costs(id)); }},
      {"openai-selection.json", [&] { return outcome(storage.openai_manual_node(id)); }},
      {"validation.json", [&] { return outcome(storage.load_revision(id, revision->id)); }},
      {"revisions", [&] { return outcome(storage.list_revisions(id)); }},
      {"profile-deletion.json", [&] { return outcome(storage.refuse_unfinished_deletion()); }},
      // The saves read first, and stop there.
      {"settings.json", [&] { return outcome(storage.save_locale_preference("en")); }},
      {"proxy-programs.json",
       [&] {
         return outcome(storage.save_programs(R"({"schemaVersion":3,"revision":5,"programs":[]})"));
       }},
      {"metadata.json",
       [&] { return outcome(storage.save_openai_costs(id, R"({"revision":3})")); }},
      {"metadata.json", [&] { return outcome(storage.save_openai_manual_node(id, "节点 B")); }},
      {"metadata.json",
       [&] {
         return outcome(storage.record_subscription_observation(
             id, std::nullopt, std::nullopt, clock_.now(), ObservationKind::ConfigDownload,
             std::nullopt));
       }},
      {"metadata.json", [&] { return outcome(storage.delete_profile_transaction(id)); }},
  };
  const auto run_all = [&] {
    std::string lines;
    for (const Call& call : calls) {
      lines += call.run() + "\n";
    }
    return lines;
  };

  // The paths are copied before a fault is made, while the store's folder is still in its place.
  const fs::path root = storage.root();
  const fs::path kept = temp_.path() / "kept";
  struct Fault {
    const char* name;
    int error;
    std::function<void()> make;  // the store's folder itself stays as it was, under `kept`
    bool ordinary_user;
  };
  const Fault faults[] = {
      {"link loop", ELOOP,
       [&] {
         fs::rename(root, kept);
         // The link's target is the relative name "data", which resolves to the link itself. Any
         // lookup through it therefore ends in ELOOP.
         fs::create_symlink(root.filename(), root);
       },
       false},
      {"file in place of a folder", ENOTDIR,
       [&] {
         fs::rename(root, kept);
         // With a regular file where the folder should be, looking up a name below it gives
         // ENOTDIR, which is not the same as a missing file.
         write_plain(root, "not a folder");
       },
       false},
      {"folder an ordinary user cannot search", EACCES, [] {}, true},
  };
  // The ordinary user reaches the store's folder and no further.
  ::chmod(temp_.path().c_str(), 0755);
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.make();
    // The snapshot is taken after the fault is in place and covers the folder kept aside too.
    // Equality afterwards shows that none of the failing calls, saves included, wrote anything.
    const auto before = tree_of(temp_.path());
    const std::string lines = fault.ordinary_user ? as_ordinary_user(root, run_all) : run_all();
    std::string expected;
    for (const Call& call : calls) {
      // Each call should give one line with its own file name and the fault's system error, so a
      // call that took the fault for a missing file would show up as "ok" or another text.
      expected += "文件操作失败: 数据目录中的 " + std::string(call.file) + " 无法读取：" +
                  AppError::from_errno(fault.error).text() + "\n";
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(tree_of(temp_.path()), before);
    if (fs::exists(kept)) {
      fs::remove(root);
      fs::rename(kept, root);
    }
  }
}

TEST_F(StorageTest, EachFaultNamesItsFileWithTheSystemsError) {
  const fs::path root = temp_.path() / "data";
  // The expected system text comes from the same error type the store uses, so the cases do not
  // spell out the messages.
  const auto os = [](std::errc error) {
    return AppError::from_io(std::make_error_code(error)).text();
  };
  struct Case {
    const char* name;
    std::function<void(const AppStorage&)> make;  // the store has been opened once
    std::function<std::string()> run;
    std::string expected;
  };
  // These ids are filled in when the case is set up and read when it runs, through captures by
  // reference. The link's name is fixed earlier because the expected text is built with the table.
  base::Uuid profile_id;
  base::Uuid revision_id;
  const std::string link_name = base::Uuid::v4().to_string();
  const Case cases[] = {
      {"the runtime folder replaced by a file at start-up",
       [&](const AppStorage&) {
         fs::remove(root / "runtime");
         write_plain(root / "runtime", "x");
       },
       [&] { return outcome(AppStorage::from_root(root)); },
       "文件操作失败: 数据目录中的 runtime 无法写入：" + os(std::errc::not_a_directory)},
      {"the profiles folder replaced by a file at start-up",
       [&](const AppStorage&) {
         fs::remove_all(root / "profiles");
         write_plain(root / "profiles", "x");
       },
       [&] { return outcome(AppStorage::from_root(root)); },
       "文件操作失败: 数据目录中的 profiles 无法写入：" + os(std::errc::not_a_directory)},
      {"a profile folder that is a link loop",
       [&](const AppStorage&) { fs::create_symlink(link_name, root / "profiles" / link_name); },
       [&] { return outcome(open().list_profiles()); },
       "文件操作失败: 数据目录中的 " + link_name + " 是符号链接，已拒绝读取"},
      {"a new profile's record that cannot be written",
       [&](const AppStorage&) {
         // The failing rename is installed during set-up and taken out right after the one call
         // under test, before the next case opens its store.
         set_rename_for_test([](const char*, const char*) {
           errno = EIO;
           return -1;
         });
       },
       [&] {
         const std::string answer = outcome(open().create_profile("p", models::InlineSource{"p"}));
         set_rename_for_test(nullptr);
         return answer;
       },
       "文件操作失败: 数据目录中的 metadata.json 无法写入：" + os(std::errc::io_error)},
      {"a damaged user-rules.json, read with the settings",
       [&](const AppStorage&) { write_plain(root / "user-rules.json", "{"); },
       [&] { return outcome(open().settings()); },
       "文件操作失败: 数据目录中的 user-rules.json 内容已损坏或格式不符，无法读取"},
      {"a revision's record that is a folder",
       [&](const AppStorage& storage) {
         // The setup goes through the store it is given, so the ids belong to real records. An
         // ASSERT in here leaves only this lambda.
         const auto profile = storage.create_profile("p", models::InlineSource{"p"});
         ASSERT_TRUE(profile.ok());
         const auto revision = storage.save_revision(profile->id, "a", "b", std::nullopt, {}, {});
         ASSERT_TRUE(revision.ok());
         profile_id = profile->id;
         revision_id = revision->id;
         const fs::path record = storage.revision_dir(profile_id, revision_id) / "validation.json";
         fs::remove(record);
         // A folder under the record's name exists and can be opened, but reading it as a file
         // gives EISDIR. One such record fails the whole listing.
         fs::create_directory(record);
       },
       [&] { return outcome(open().list_revisions(profile_id)); },
       "文件操作失败: 数据目录中的 validation.json 无法读取：" + os(std::errc::is_a_directory)},
      {"the kernel's configuration that is not UTF-8",
       [&](const AppStorage&) { write_plain(root / "runtime" / "active.yaml", "caf\xe9"); },
       [&] { return outcome(open().active_runtime_config()); },
       "文件操作失败: 数据目录中的 active.yaml 内容已损坏或格式不符，无法读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing: the old tree is removed, a fresh store is opened, the fault
    // is made in it, and the call then usually opens the damaged store again.
    fs::remove_all(root);
    c.make(open());
    EXPECT_EQ(c.run(), c.expected);
  }
}

TEST_F(StorageTest, AStatusThatCannotBeReadIsNotRecordedOver) {
  const AppStorage storage = open();
  const auto profile = storage.create_profile("p", models::InlineSource{"p"});
  ASSERT_TRUE(profile.ok());
  const auto record = [&](ObservationKind kind) {
    return storage.record_subscription_observation(profile->id, std::nullopt, std::nullopt,
                                                   clock_.now(), kind, std::nullopt);
  };
  ASSERT_TRUE(record(ObservationKind::QuotaCheck).ok());
  const fs::path status = storage.profile_dir(profile->id) / "subscription-status.json";
  // The bytes are kept from before the failed call, so any rewrite can be noticed afterwards.
  const std::string bytes = read_all(status);
  // The ordinary user owns the store, but not its status file.
  ::chmod(temp_.path().c_str(), 0755);
  // As root the child becomes nobody, so the store is handed to that user and the status file is
  // then given back to root. With mode 0600 it is the one file the child cannot read. The
  // give-back has to follow the loop, which changes the owner of all entries.
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(storage.root())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::lchown(storage.root().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(status.c_str(), 0, 0), 0);
  }
  // Without root the status file itself is closed by mode 0, so both ways lead to EACCES on this
  // one file while its folder stays writable.
  const std::string lines = as_ordinary_user(status, [&] {
    return outcome(record(ObservationKind::ConfigDownload)) + "\n" +
           (storage.subscription_status(profile->id) ? "a status" : "no status");
  });
  EXPECT_EQ(lines, "文件操作失败: 数据目录中的 subscription-status.json 无法读取：" +
                       AppError::from_errno(EACCES).text() + "\nno status");
  // The child may write in the folder, and replacing a file by rename needs no rights on the old
  // file. Only the refusal to go on after the failed read keeps the earlier status.
  EXPECT_EQ(read_all(status), bytes);
}

}  // namespace
}  // namespace quorvine::storage
