// Profile deletion: the user's deletion with its rollback, the start-up recovery after a crash at
// each step, and the plain deletion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>

#include "store/app_log.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::storage {
namespace {

constexpr std::string_view kActiveConfig = "mixed-port: 7890\n";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every file and folder under `root` with the files' bytes: two equal trees are the same store.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    tree[entry.is_directory() ? name + "/" : name] =
        entry.is_regular_file() ? read_all(entry.path()) : std::string();
  }
  return tree;
}

// A store with two profiles, each with one revision: `active` is the active profile (the kernel
// not meant to run) and named by the legacy manual outbound; `other` is inactive.
struct Scene {
  AppStorage storage;
  base::Uuid active;
  base::Uuid other;

  fs::path journal() const { return storage.root() / "profile-deletion.json"; }
  fs::path tombstone(const base::Uuid& id) const {
    return storage.root() / (".deleted-profile-" + id.to_string());
  }
  fs::path active_yaml() const { return storage.root() / "runtime" / "active.yaml"; }
};

class ProfileDeletionTest : public ::testing::Test {
 protected:
  Scene make_scene(const std::string& folder = "data") {
    auto opened = AppStorage::from_root(temp_.path() / folder);
    EXPECT_TRUE(opened.ok());
    AppStorage storage = std::move(opened).value();
    storage.set_clock_for_test(&clock_);
    const base::Uuid active = add_profile(storage, "active");
    const base::Uuid other = add_profile(storage, "other");
    const auto revision = storage.list_revisions(active)->front().id;
    EXPECT_TRUE(storage.select_revision(active, revision, true, std::string(kActiveConfig)).ok());
    auto state = storage.state().value();
    state.clean_shutdown = false;
    state.system_proxy_snapshot_present = true;
    EXPECT_TRUE(storage.save_state(state).ok());
    auto settings = storage.settings().value();
    settings.manual_outbound = manual_outbound::ManualOutbound{active, "香港 01", "hk-01"};
    EXPECT_TRUE(storage.save_settings(settings).ok());
    return Scene{storage, active, other};
  }

  static base::Uuid add_profile(const AppStorage& storage, std::string_view name) {
    const auto profile = storage.create_profile(name, models::InlineSource{std::string(name)});
    EXPECT_TRUE(profile.ok());
    EXPECT_TRUE(storage
                    .save_revision(profile->id, "proxies: []\n", "proxies: []\n", std::nullopt,
                                   models::ValidationReport{}, models::OpenAiPolicy{})
                    .ok());
    return profile->id;
  }

  static void set_desired_running(const AppStorage& storage, bool desired) {
    auto state = storage.state().value();
    state.desired_running = desired;
    ASSERT_TRUE(storage.save_state(state).ok());
  }

  // The profile is gone, nothing of the deletion is left and the store points at it nowhere.
  static void expect_deleted(const Scene& scene, const base::Uuid& id) {
    EXPECT_FALSE(fs::exists(scene.storage.profile_dir(id)));
    EXPECT_FALSE(fs::exists(scene.journal()));
    EXPECT_FALSE(fs::exists(scene.tombstone(id)));
    const auto state = scene.storage.state();
    ASSERT_TRUE(state.ok());
    EXPECT_NE(state->active_profile_id, id);
    const auto settings = scene.storage.settings();
    ASSERT_TRUE(settings.ok());
    EXPECT_FALSE(settings->manual_outbound && settings->manual_outbound->profile_id == id);
  }

  test::TempDir temp_;
  base::ManualClockForTest clock_{
      base::Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1))};
};

TEST_F(ProfileDeletionTest, InactiveProfileGoesAndNothingElseChanges) {
  const Scene scene = make_scene();
  auto before = tree_of(scene.storage.root());
  ASSERT_TRUE(scene.storage.delete_profile_transaction(scene.other).ok());

  std::erase_if(before, [&](const auto& item) {
    return item.first.starts_with("profiles/" + scene.other.to_string());
  });
  EXPECT_EQ(tree_of(scene.storage.root()), before);
}

TEST_F(ProfileDeletionTest, ActiveProfileOnlyWhileTheKernelIsNotMeantToRun) {
  const Scene scene = make_scene();
  set_desired_running(scene.storage, true);
  const auto before = tree_of(scene.storage.root());
  const Status refused = scene.storage.delete_profile_transaction(scene.active);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "状态冲突: 请先停止当前代理，再删除正在使用的配置。");
  EXPECT_EQ(tree_of(scene.storage.root()), before);

  set_desired_running(scene.storage, false);
  clock_.advance(std::chrono::minutes(5));
  const Status deleted = scene.storage.delete_profile_transaction(scene.active);
  ASSERT_TRUE(deleted.ok()) << deleted.error().display();
  expect_deleted(scene, scene.active);
  const auto state = scene.storage.state().value();
  EXPECT_FALSE(state.active_profile_id.has_value());
  EXPECT_FALSE(state.active_revision_id.has_value());
  EXPECT_FALSE(state.desired_running);
  EXPECT_FALSE(state.clean_shutdown);
  EXPECT_TRUE(state.system_proxy_snapshot_present);
  EXPECT_EQ(state.updated_at, clock_.now());
  EXPECT_FALSE(fs::exists(scene.active_yaml()));
  EXPECT_FALSE(scene.storage.settings()->manual_outbound.has_value());
  EXPECT_TRUE(scene.storage.load_profile(scene.other).ok());
}

TEST_F(ProfileDeletionTest, ALeftoverBackupDoesNotBringTheKernelFileBack) {
  const Scene scene = make_scene();
  set_desired_running(scene.storage, false);
  // What a writer killed in its swap left beside the kernel's file.
  const fs::path runtime = scene.active_yaml().parent_path();
  fs::copy_file(scene.active_yaml(), runtime / ".active.yaml.backup");
  ASSERT_TRUE(scene.storage.delete_profile_transaction(scene.active).ok());
  EXPECT_FALSE(scene.storage.active_runtime_config()->has_value());
  EXPECT_TRUE(fs::is_empty(runtime));
}

TEST_F(ProfileDeletionTest, RefusalsBeforeAnythingChanges) {
  const Scene scene = make_scene();
  const base::Uuid missing = base::Uuid::v4();
  const fs::path settings = scene.storage.root() / "settings.json";
  const std::string settings_bytes = read_all(settings);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    base::Uuid profile;
    std::string expected;
  };
  const Case cases[] = {
      {"missing profile", [] {}, missing, "资源不存在: profile " + missing.to_string()},
      {"defective side document",
       [&] { write_plain(scene.storage.profile_dir(scene.other) / "openai-costs.json", "[1]"); },
       scene.other, "文件操作失败: 数据目录中的 openai-costs.json 内容已损坏或格式不符，无法读取"},
      {"settings unreadable",
       [&] {
         fs::remove(settings);
         fs::create_directory(settings);
       },
       scene.active,
       "文件操作失败: 数据目录中的 settings.json 无法读取：Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto before = tree_of(scene.storage.root());
    const Status refused = scene.storage.delete_profile_transaction(c.profile);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), c.expected);
    EXPECT_EQ(tree_of(scene.storage.root()), before);
  }
  // The refusals were ordinary errors: the lock still serves the next deletion.
  fs::remove(settings);
  write_plain(settings, settings_bytes);
  EXPECT_TRUE(scene.storage.delete_profile_transaction(scene.active).ok());
}

TEST_F(ProfileDeletionTest, AnUnfinishedDeletionBlocksANewOneUntilRecovered) {
  const Scene scene = make_scene();
  const base::Uuid third = add_profile(scene.storage, "third");
  write_plain(scene.journal(),
              R"({"profile_id":")" + third.to_string() + R"(","was_active":false})");
  const auto before = tree_of(scene.storage.root());
  const Status refused = scene.storage.delete_profile_transaction(scene.other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "状态冲突: 上次删除尚未清理完成，请重启应用后重试。");
  EXPECT_EQ(tree_of(scene.storage.root()), before);

  ASSERT_TRUE(scene.storage.recover_profile_deletion().ok());
  expect_deleted(scene, third);
  EXPECT_TRUE(scene.storage.load_profile(scene.other).ok());
  EXPECT_EQ(read_all(scene.active_yaml()), kActiveConfig);
  // With no journal, recovery has nothing to do.
  const auto settled = tree_of(scene.storage.root());
  ASSERT_TRUE(scene.storage.recover_profile_deletion().ok());
  EXPECT_EQ(tree_of(scene.storage.root()), settled);
}

DeletionPoint g_kill_point = DeletionPoint::JournalWritten;

void kill_at_point(DeletionPoint point) {
  if (point == g_kill_point) {
    ::raise(SIGKILL);
  }
}

TEST_F(ProfileDeletionTest, RecoveryCompletesADeletionKilledAtAnyStep) {
  struct Case {
    const char* name;
    DeletionPoint point;
  };
  const Case cases[] = {
      {"journal-written", DeletionPoint::JournalWritten},
      {"state-detached", DeletionPoint::StateDetached},
      {"folder-renamed", DeletionPoint::FolderRenamed},
      {"tombstone-half-removed", DeletionPoint::TombstoneEntryRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene = make_scene(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_kill_point = c.point;
      set_deletion_fault_for_test(&kill_at_point);
      (void)scene.storage.delete_profile_transaction(scene.active);
      ::_exit(3);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL)
        << "the deletion ran past its stop";
    EXPECT_EQ(read_all(scene.journal()), "{\n  \"profile_id\": \"" + scene.active.to_string() +
                                             "\",\n  \"was_active\": true\n}");
    if (c.point == DeletionPoint::TombstoneEntryRemoved) {
      // metadata.json and revisions/: one of the two is gone.
      EXPECT_EQ(std::distance(fs::directory_iterator(scene.tombstone(scene.active)),
                              fs::directory_iterator()),
                1);
    }

    // The next start opens the store again and recovers before anything else.
    const AppStorage restarted = AppStorage::from_root(scene.storage.root()).value();
    const Status recovered = restarted.recover_profile_deletion();
    ASSERT_TRUE(recovered.ok()) << recovered.error().display();
    expect_deleted(scene, scene.active);
    const auto state = restarted.state().value();
    EXPECT_FALSE(state.active_profile_id.has_value());
    EXPECT_FALSE(state.active_revision_id.has_value());
    EXPECT_FALSE(fs::exists(scene.active_yaml()));
    EXPECT_TRUE(restarted.load_profile(scene.other).ok());
  }
}

TEST_F(ProfileDeletionTest, RecoveryLeavesTheKernelFileOfAnotherActiveProfile) {
  const Scene scene = make_scene();
  const auto revision = scene.storage.list_revisions(scene.other)->front().id;
  ASSERT_TRUE(scene.storage.select_revision(scene.other, revision, true, "other: 1\n").ok());
  set_desired_running(scene.storage, true);
  write_plain(scene.journal(),
              R"({"profile_id":")" + scene.active.to_string() + R"(","was_active":true})");
  const std::string state_before = read_all(scene.storage.root() / "state.json");

  ASSERT_TRUE(scene.storage.recover_profile_deletion().ok());
  expect_deleted(scene, scene.active);
  EXPECT_EQ(read_all(scene.active_yaml()), "other: 1\n");
  EXPECT_EQ(read_all(scene.storage.root() / "state.json"), state_before);
}

TEST_F(ProfileDeletionTest, JournalReading) {
  const Scene scene = make_scene();
  const app_log::ScopedJournalForTest journal((temp_.path() / "log.json").string(), 3, clock_);
  const std::string id = scene.active.to_string();
  struct Case {
    const char* name;
    std::string journal;
    std::string reader;  // what the log says of the journal; empty: the deletion completes
  };
  const Case cases[] = {
      {"missing key", R"({"profile_id":")" + id + R"("})",
       "missing field `was_active` at line 1 column 53"},
      {"repeated key", R"({"was_active":true,"was_active":true,"profile_id":")" + id + R"("})",
       "duplicate field `was_active` at line 1 column 31"},
      {"wrong type", "42",
       "invalid type: integer `42`, expected struct ProfileDeletion at line 1 column 2"},
      {"trailing text", R"({"profile_id":")" + id + R"(","was_active":false} x)",
       "trailing characters at line 1 column 74"},
      {"positional form", R"([")" + id + R"(", true])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_plain(scene.journal(), c.journal);
    const auto before = tree_of(scene.storage.root());
    const Status recovered = scene.storage.recover_profile_deletion();
    if (c.reader.empty()) {
      ASSERT_TRUE(recovered.ok()) << recovered.error().display();
      expect_deleted(scene, scene.active);
    } else {
      ASSERT_FALSE(recovered.ok());
      EXPECT_EQ(recovered.error().display(),
                "文件操作失败: 数据目录中的 profile-deletion.json 内容已损坏或格式不符，无法读取");
      ASSERT_FALSE(journal.entries().empty());
      EXPECT_EQ(journal.entries().back().message,
                "storage unreadable file=" + scene.journal().string() + " error=" + c.reader);
      EXPECT_EQ(tree_of(scene.storage.root()), before);
    }
  }
}

// Renames onto settings.json fail this many more times.
int g_settings_renames_to_fail = 0;

int rename_failing_settings(const char* from, const char* to) {
  if (std::string_view(to).ends_with("/settings.json") && g_settings_renames_to_fail > 0) {
    --g_settings_renames_to_fail;
    errno = EACCES;
    return -1;
  }
  return ::rename(from, to);
}

TEST_F(ProfileDeletionTest, AFailedCommitIsRolledBackOrLeftForRecovery) {
  struct Case {
    const char* name;
    int settings_failures;  // the commit's save, then the rollback's
    std::string error;
  };
  const Case cases[] = {
      {"rolled-back", 1,
       "文件操作失败: 数据目录中的 settings.json 无法写入：Permission denied (os error 13)"},
      {"rollback-stopped", 2, "文件操作失败: 删除尚未完成，记录已保留；请重启应用完成恢复后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene = make_scene(c.name);
    const auto before = tree_of(scene.storage.root());
    g_settings_renames_to_fail = c.settings_failures;
    set_rename_for_test(&rename_failing_settings);
    const Status deleted = scene.storage.delete_profile_transaction(scene.active);
    set_rename_for_test(nullptr);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().display(), c.error);
    if (c.settings_failures == 1) {
      EXPECT_EQ(tree_of(scene.storage.root()), before);
      continue;
    }
    EXPECT_TRUE(fs::exists(scene.journal()));
    ASSERT_TRUE(scene.storage.recover_profile_deletion().ok());
    expect_deleted(scene, scene.active);
    EXPECT_FALSE(fs::exists(scene.active_yaml()));
  }
}

TEST_F(ProfileDeletionTest, PlainDeletion) {
  const Scene scene = make_scene();
  const base::Uuid missing = base::Uuid::v4();
  const auto before = tree_of(scene.storage.root());
  const Status active = scene.storage.delete_profile(scene.active);
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().display(), "状态冲突: 正在使用的配置不能删除");
  const Status absent = scene.storage.delete_profile(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().display(), "资源不存在: profile " + missing.to_string());
  EXPECT_EQ(tree_of(scene.storage.root()), before);

  // A profile whose side documents are defective can still be removed this way.
  write_plain(scene.storage.profile_dir(scene.other) / "openai-selection.json", "42");
  ASSERT_TRUE(scene.storage.delete_profile(scene.other).ok());
  auto expected = before;
  std::erase_if(expected, [&](const auto& item) {
    return item.first.starts_with("profiles/" + scene.other.to_string());
  });
  EXPECT_EQ(tree_of(scene.storage.root()), expected);
}

TEST_F(ProfileDeletionTest, ALockBrokenByAnEscapedFailureRefusesEveryHolder) {
  const Scene scene = make_scene();
  // The lock is process-wide: break it in a child of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int faults = 0;
    try {
      (void)OBSERVATION_WRITE.run("unused", []() -> Status { throw std::runtime_error("boom"); });
      ++faults;
    } catch (const std::runtime_error&) {
    }
    const auto refused_with = [&](const Status& status, std::string_view text) {
      if (status.ok() || status.error().display() != text) {
        ++faults;
      }
    };
    constexpr std::string_view kDeletionRefusal = "文件操作失败: 订阅记录锁已损坏";
    refused_with(scene.storage.delete_profile_transaction(scene.other), kDeletionRefusal);
    refused_with(scene.storage.recover_profile_deletion(), kDeletionRefusal);
    refused_with(scene.storage.delete_profile(scene.other), kDeletionRefusal);
    refused_with(scene.storage.record_subscription_observation(
                     scene.other, std::nullopt, std::nullopt, clock_.now(),
                     ObservationKind::QuotaCheck, std::nullopt),
                 "文件操作失败: 订阅检查记录暂时无法保存");
    ::_exit(faults);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "operations not refused by the broken lock";
  // An ordinary error return leaves the lock usable.
  ASSERT_FALSE(scene.storage.delete_profile(base::Uuid::v4()).ok());
  EXPECT_TRUE(scene.storage.delete_profile(scene.other).ok());
}

}  // namespace
}  // namespace quorvine::storage
