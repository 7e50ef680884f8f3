/*
 * Drives `set_app_locale` against a real settings store under a temporary HOME, with hooks that
 * count how often the tray and the status menu are told. The fixture changes two things shared by
 * the whole process, the HOME variable and the active language, and puts both back afterwards. The
 * tests then compare the returned error or locale, the stored settings, the hook counts, the
 * journal and the state of the configuration guard.
 */
#include "config_tx/language_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::language_commands {
namespace {

// A private HOME for the data store, the language restored afterwards.
class LanguageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before `setenv`, which may invalidate the pointer from `getenv`. An
    // unset HOME stays `nullopt`, so that TearDown unsets it again instead of setting an empty
    // value.
    if (const char* home = std::getenv("HOME")) {
      saved_home_ = home;
    }
    ASSERT_EQ(setenv("HOME", home_.path().c_str(), 1), 0);
    saved_locale_ = i18n::active();
    // Records the labels and then fails, so a command that succeeds with this hook also shows that
    // a tray error does not reach the caller.
    hooks_.relabel_tray = [this](const std::array<std::string, 3>& labels) -> Status {
      relabels_.push_back(labels);
      return fail(AppError::platform("tray gone"));  // ignored by the command
    };
    hooks_.refresh_status_menu = [this] { ++refreshes_; };
  }

  void TearDown() override {
    i18n::activate(saved_locale_);
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  // The application's store under the private HOME.
  static storage::AppStorage storage() { return *storage::AppStorage::from_app(); }

  // Opens the store anew, so the values come from what was saved and not from an object the
  // command has used.
  models::AppSettings stored_settings() {
    auto storage = storage::AppStorage::from_app();
    EXPECT_TRUE(storage);
    auto settings = storage->settings();
    EXPECT_TRUE(settings);
    return *settings;
  }

  std::filesystem::path settings_file() {
    return storage::AppStorage::from_app()->root() / "settings.json";
  }

  test::TempDir home_;
  test::TempDir log_dir_;
  // 50 years of 365 days after the epoch, or 1'576'800'000 s: a fixed time for the journal.
  base::ManualClockForTest clock_{base::Timestamp(std::chrono::hours(24 * 365 * 50))};
  app_log::ScopedJournalForTest journal_{(log_dir_.path() / "app-log.json").string(), 3, clock_};
  user_rules::ConfigurationMutationGuard guard_;
  std::optional<std::string> saved_home_;
  i18n::Locale saved_locale_;
  Hooks hooks_;
  std::vector<std::array<std::string, 3>> relabels_;
  int refreshes_ = 0;
};

TEST_F(LanguageCommands, SavesActivatesAndTellsTheOwners) {
  auto changed = set_app_locale(guard_, storage(), "fr", hooks_);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->preference, "fr");
  EXPECT_EQ(changed->language, "fr");
  EXPECT_EQ(app_locale(), *changed);
  EXPECT_EQ(stored_settings().locale, "fr");
  EXPECT_FALSE(stored_settings().language_selection_pending);
  ASSERT_EQ(relabels_.size(), 1u);
  // `text` looks the label up in the language now active, so the recorded labels must have been
  // made after the switch to French.
  EXPECT_EQ(relabels_[0][2], i18n::text("退出"));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_FALSE(guard_.busy());
  // The generation stays at 0: a change of language does not count as a change of configuration.
  EXPECT_EQ(guard_.generation(), 0u);
}

TEST_F(LanguageCommands, BusyGuardRefusesAndKeepsTheLanguage) {
  const i18n::Locale before = app_locale();
  // The permit must live to the end of the test. The last check shows that the refused command did
  // not release a permit it does not own.
  auto held = user_rules::acquire_configuration(guard_);
  ASSERT_TRUE(held);
  auto refused = set_app_locale(guard_, storage(), "fr", hooks_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
  EXPECT_EQ(refused.error().message, "状态冲突: 配置正在保存或切换，请完成后重试");
  EXPECT_EQ(app_locale(), before);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_TRUE(relabels_.empty());
  EXPECT_TRUE(guard_.busy());
}

TEST_F(LanguageCommands, UnknownPreferenceIsRefusedWithOneLogLine) {
  // The region suffix makes this preference invalid. The log line carries the error code but not
  // the rejected text.
  auto refused = set_app_locale(guard_, storage(), "en-US", hooks_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_INPUT");
  EXPECT_EQ(refused.error().message, "输入错误: 无效的界面语言");
  const auto entries = journal_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "操作失败：INVALID_INPUT（input）");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_FALSE(guard_.busy());
}

TEST_F(LanguageCommands, SamePreferenceWritesNothingButStillRelabels) {
  ASSERT_TRUE(set_app_locale(guard_, storage(), "de", hooks_));
  // Backdated, so that any rewrite would show in the modification time.
  const auto written_at = std::filesystem::last_write_time(settings_file());
  std::filesystem::last_write_time(settings_file(), written_at - std::chrono::hours(1));
  auto again = set_app_locale(guard_, storage(), "de", hooks_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->language, "de");
  EXPECT_EQ(std::filesystem::last_write_time(settings_file()), written_at - std::chrono::hours(1));
  // One call from the first change and one from the repeat.
  EXPECT_EQ(relabels_.size(), 2u);
}

}  // namespace
}  // namespace quorvine::language_commands
