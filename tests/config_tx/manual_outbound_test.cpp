/*
 * Checks how the proxy mode is read from stored settings, which guards refuse which mode, and how
 * commits that touch several files undo themselves. One fixture opens a store in a temporary
 * folder, and a second adds a profile with a saved revision. Failures are injected by replacing
 * the store's rename function with one that counts calls, so the number of a rename picks the
 * write that fails. The counter and the replacement are global, so they are set right before a
 * commit and removed before the results are read back.
 */
#include "config_tx/manual_outbound.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "store/active_selection.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::manual_outbound {
namespace {

constexpr std::string_view kSettingsFile = "settings.json";

// Reads in binary mode, so that comparing two texts compares the files byte for byte.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ManualOutboundTest : public ::testing::Test {
 protected:
  ManualOutboundTest() : storage_(*storage::AppStorage::from_root(dir_.path())) {}
  // Runs even when an ASSERT ends a test early. Without it a faulty rename would stay in place for
  // the tests that follow.
  void TearDown() override { storage::set_rename_for_test(nullptr); }

  models::AppSettings settings() {
    auto read = storage_.settings();
    EXPECT_TRUE(read) << read.error().display();
    return *read;
  }

  test::TempDir dir_;
  storage::AppStorage storage_;
};

TEST_F(ManualOutboundTest, DefaultsOfAFreshAndOfAnOlderSettingsFile) {
  auto fresh = snapshot(storage_);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(*fresh, (Snapshot{ProxyMode::Manual, base::Uuid::nil(), std::nullopt, false}));

  // An earlier release wrote no `proxyMode`: it reads as `ai`.
  const auto path = dir_.path() / kSettingsFile;
  // By now the store has written its settings file with the defaults. Taking out both keys gives
  // the older form: a missing mode reads as `ai`, although a fresh file says `manual`, and a
  // missing revision reads as nil.
  auto json = nlohmann::ordered_json::parse(file_text(path));
  json.erase("proxyMode");
  json.erase("proxyModeRevision");
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next read.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << json.dump();
  auto older = snapshot(storage_);
  ASSERT_TRUE(older) << older.error().display();
  EXPECT_EQ(*older, (Snapshot{ProxyMode::Ai, base::Uuid::nil(), std::nullopt, false}));
  EXPECT_EQ(record::write_compact(*older),
            R"({"mode":"ai","revision":"00000000-0000-0000-0000-000000000000",)"
            R"("activeProfileId":null,"legacySelection":false})");
}

TEST(ManualOutboundGuards, RefuseInTheirOrder) {
  const std::string legacy(kLegacyOutboundMessage);
  const ManualOutbound record{base::Uuid::v4(), "HK 01", "ss:hk"};
  struct Case {
    std::optional<ManualOutbound> outbound;
    ProxyMode mode;
    std::string proxy_mode_refusal;  // empty: passes
    std::string manual_mode_refusal;
  };
  // With a legacy record both guards give the legacy message in either mode, so that check comes
  // before the one on the mode. Without a record exactly one guard refuses: in `Ai` mode
  // `require_proxy_mode` passes and `require_manual_mode` does not.
  const std::vector<Case> cases = {
      {std::nullopt, ProxyMode::Ai, "", std::string(kAiModeActiveMessage)},
      {std::nullopt, ProxyMode::Manual, std::string(kManualModeActiveMessage), ""},
      {record, ProxyMode::Ai, legacy, legacy},
      {record, ProxyMode::Manual, legacy, legacy},
  };
  for (const Case& c : cases) {
    models::AppSettings settings;
    settings.manual_outbound = c.outbound;
    settings.proxy_mode = c.mode;
    // A failed ASSERT in here leaves only the lambda, so the other guard and the remaining cases
    // are still checked.
    const auto check = [](const Status& status, const std::string& refusal) {
      if (refusal.empty()) {
        EXPECT_TRUE(status);
      } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code(), "STATE_CONFLICT");
        EXPECT_EQ(status.error().stage(), "state");
        EXPECT_EQ(status.error().text(), refusal);
      }
    };
    check(require_proxy_mode(settings), c.proxy_mode_refusal);
    check(require_manual_mode(settings), c.manual_mode_refusal);
    // The revision check ignores the legacy record.
    EXPECT_TRUE(require_revision(settings, base::Uuid::nil()));
  }
}

TEST(ManualOutboundGuards, RevisionMustMatchAllSixteenBytes) {
  models::AppSettings settings;
  // Fresh settings hold the nil revision, so nil is a match here and becomes a mismatch once a
  // real revision is set.
  EXPECT_TRUE(require_revision(settings, base::Uuid::nil()));
  settings.proxy_mode_revision = base::Uuid::v4();
  auto bytes = settings.proxy_mode_revision.bytes();
  // Flips the lowest bit of the last byte, for example 0x3c to 0x3d. The first fifteen bytes stay
  // equal, so a comparison that stopped early would wrongly accept it.
  bytes[15] ^= 1;
  for (const base::Uuid& other : {base::Uuid::nil(), base::Uuid(bytes)}) {
    auto refused = require_revision(settings, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kRevisionChangedMessage);
  }
  EXPECT_TRUE(require_revision(settings, settings.proxy_mode_revision));
}

// Fails the renames numbered `first_failure` to `last_failure` (from 1) with EIO.
struct RenameFaults {
  // Counts renames that pass as well as those that fail. With both bounds at 0 nothing fails,
  // since the first call has number 1.
  int calls = 0;
  int first_failure = 0;
  int last_failure = 0;
};
// Global because the hook is a plain function pointer and cannot carry state of its own.
RenameFaults rename_faults;
int faulty_rename(const char* from, const char* to) {
  const int call = ++rename_faults.calls;
  // Both ends are included: with bounds 2 and 2 the first rename passes, the second fails and the
  // third passes again.
  if (call >= rename_faults.first_failure && call <= rename_faults.last_failure) {
    // Fails the way the real call does, with -1 and `errno` set, and leaves the files as they
    // were.
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}
// Starts the count afresh, so call it after the set-up: renames made earlier must not shift the
// numbers.
void fail_renames(int first, int last) {
  rename_faults = RenameFaults{0, first, last};
  storage::set_rename_for_test(&faulty_rename);
}

TEST_F(ManualOutboundTest, FailedCommitPutsThePreviousSettingsBack) {
  const models::AppSettings previous = settings();
  // Taken after the settings were read, when the file is sure to exist.
  const std::string before = file_text(dir_.path() / kSettingsFile);
  models::AppSettings next = previous;
  next.proxy_mode = ProxyMode::Ai;
  next.proxy_mode_revision = base::Uuid::v4();

  // The profile does not exist, so the selection fails before writing anything.
  auto committed = commit_selection(storage_, previous, next, base::Uuid::v4(), base::Uuid::v4(),
                                    "mode: rule\n");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code(), "NOT_FOUND");
  // `next` had already been saved when the selection failed, so equal bytes show that the old
  // settings were written back.
  EXPECT_EQ(file_text(dir_.path() / kSettingsFile), before);
}

TEST_F(ManualOutboundTest, FailedRestoreReportsBothFailures) {
  const models::AppSettings previous = settings();
  models::AppSettings next = previous;
  next.proxy_mode = ProxyMode::Ai;
  fail_renames(2, 2);  // `next` is saved; putting `previous` back fails
  auto committed = commit_selection(storage_, previous, next, base::Uuid::v4(), base::Uuid::v4(),
                                    "mode: rule\n");
  storage::set_rename_for_test(nullptr);
  ASSERT_FALSE(committed);
  // The code is that of the failed restore, not the `NOT_FOUND` of the selection. The selection's
  // error survives only inside the text, which must name both.
  EXPECT_EQ(committed.error().code(), "IO_ERROR");
  const std::string& text = committed.error().text();
  EXPECT_TRUE(text.starts_with("选点方式提交失败且设置恢复失败：")) << text;
  EXPECT_NE(text.find("资源不存在: "), std::string::npos) << text;
  EXPECT_NE(text.find("；文件操作失败"), std::string::npos) << text;
  // Since the restore failed, the new mode stays on file, which is why the error has to say so.
  EXPECT_EQ(settings().proxy_mode, ProxyMode::Ai);
}

// ---- the active selection commit it relies on ----

class ActiveSelection : public ManualOutboundTest {
 protected:
  void SetUp() override {
    auto profile = storage_.create_profile("Work", models::InlineSource{"Work"});
    ASSERT_TRUE(profile) << profile.error().display();
    profile_ = *profile;
    auto revision =
        storage_.save_revision(profile_.id, "proxies: []\n", "mode: rule\n", std::nullopt, {}, {});
    ASSERT_TRUE(revision) << revision.error().display();
    revision_ = revision->id;
    // Reloaded after the revision was saved, so that `profile_` matches the file. Later checks
    // compare against its `active_revision_id`.
    auto reloaded = storage_.load_profile(profile_.id);
    ASSERT_TRUE(reloaded);
    profile_ = *reloaded;
    ASSERT_TRUE(storage_.state());  // nothing below writes a first state by surprise
  }

  models::ProfileRecord profile_;
  base::Uuid revision_;
};

TEST_F(ActiveSelection, SelectsTheRevisionAndWritesTheRuntimeText) {
  auto selected =
      profile_service::commit_active_selection(storage_, profile_.id, revision_, "mode: global\n");
  ASSERT_TRUE(selected) << selected.error().display();
  EXPECT_EQ(selected->active_revision_id, revision_);
  EXPECT_EQ(storage_.state()->active_profile_id, profile_.id);
  EXPECT_EQ(storage_.state()->active_revision_id, revision_);
  // `value()` unwraps the result and `*` the optional text inside it.
  EXPECT_EQ(*storage_.active_runtime_config().value(), "mode: global\n");
}

TEST_F(ActiveSelection, FailureRestoresTheFilesAndNamesFailedPutBacks) {
  // Gives the failed commits an earlier runtime text to put back. The last test covers the case
  // where there was none.
  ASSERT_TRUE(storage_.restore_active_runtime_config(std::string("mode: direct\n")));
  const std::string runtime_before = *storage_.active_runtime_config().value();

  // Profile saved, runtime write refused, the three put-backs pass: the selection's own error.
  fail_renames(2, 2);
  auto failed =
      profile_service::commit_active_selection(storage_, profile_.id, revision_, "mode: global\n");
  storage::set_rename_for_test(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "IO_ERROR");
  // The prefix appears only when a put-back fails as well, so its absence shows that the files
  // were restored.
  EXPECT_FALSE(failed.error().text().starts_with("配置选择失败"));
  EXPECT_EQ(*storage_.active_runtime_config().value(), runtime_before);
  EXPECT_EQ(storage_.load_profile(profile_.id)->active_revision_id, profile_.active_revision_id);
  EXPECT_FALSE(storage_.state()->active_profile_id.has_value());

  // Every put-back refused as well: one error names the selection's failure and all three.
  fail_renames(2, 100);
  failed =
      profile_service::commit_active_selection(storage_, profile_.id, revision_, "mode: global\n");
  storage::set_rename_for_test(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "IO_ERROR");
  const std::string& text = failed.error().text();
  EXPECT_TRUE(text.starts_with("配置选择失败且部分文件恢复失败：文件操作失败: ")) << text;
  // Counts the put-back errors by their separator. The selection's own error follows the prefix
  // directly, without a separator, so three matches mean three failed put-backs.
  std::size_t joins = 0;
  for (std::size_t at = text.find("；文件操作失败: "); at != std::string::npos;
       at = text.find("；文件操作失败: ", at + 1)) {
    ++joins;
  }
  EXPECT_EQ(joins, 3u) << text;
}

TEST_F(ActiveSelection, RuntimeFileWrittenByAFailedCommitIsRemovedWhenThereWasNone) {
  ASSERT_FALSE(storage_.active_runtime_config()->has_value());
  // Profile and runtime file written, the state refused; every put-back passes.
  fail_renames(3, 3);
  auto failed =
      profile_service::commit_active_selection(storage_, profile_.id, revision_, "mode: global\n");
  storage::set_rename_for_test(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().text().starts_with("配置选择失败")) << failed.error().text();
  // Putting back a file that did not exist means deleting the new one. An empty file left behind
  // would read as a runtime text.
  EXPECT_FALSE(storage_.active_runtime_config()->has_value());
  EXPECT_EQ(storage_.load_profile(profile_.id)->active_revision_id, profile_.active_revision_id);
  EXPECT_FALSE(storage_.state()->active_profile_id.has_value());
}

}  // namespace
}  // namespace quorvine::manual_outbound
