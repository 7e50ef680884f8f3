/*
 * Drives two pieces of the application picker by hand: the list a Picker serves from its cache,
 * and the file panel behind macos::choose. The fixture gives Picker a scheduler that only stores
 * the scan in queued_ and a scan function that returns next_, so a test decides when a scan ends,
 * what it yields and what time it is. The panel test installs a presenter per case and calls
 * choose from short-lived threads marked as the main thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "platform/open_panel.hpp"
#include "programs/picker_cache.hpp"

namespace quorvine::app_binding {
namespace {

using picker_cache::Picker;
using picker_cache::PickerSnapshot;

DesktopApplication application(std::string name) {
  DesktopApplication one;
  one.name = std::move(name);
  one.binding.form = MacosBinding{"macos", "com.example." + one.name, "/Applications/x.app", {}};
  return one;
}

class PickerTest : public ::testing::Test {
 protected:
  // No scan runs inside this call: the first lambda parks it, and the second is reached once
  // run_queued invokes the parked one.
  PickerSnapshot list(bool refresh) {
    return picker_.list(
        refresh, [this](std::function<void()> scan) { queued_.push_back(std::move(scan)); },
        [this]() -> TextResult<std::vector<DesktopApplication>> {
          ++scans_;
          return next_;
        });
  }
  void run_queued() {
    // Moved out before the loop, so a scan that queues another one cannot grow the vector being
    // walked; the newcomer waits for the next run.
    auto queued = std::move(queued_);
    queued_.clear();
    for (auto& scan : queued) {
      scan();
    }
  }

  base::ManualClockForTest clock_{base::Timestamp(std::chrono::seconds(1700000000))};
  Picker picker_{clock_};
  std::vector<std::function<void()>> queued_;
  int scans_ = 0;
  TextResult<std::vector<DesktopApplication>> next_ =
      std::vector<DesktopApplication>{application("Tool")};
};

TEST_F(PickerTest, TheListAnswersFromTheCacheAndRenewsItInTheBackground) {
  const PickerSnapshot first = list(false);
  EXPECT_TRUE(first.applications.empty());
  EXPECT_TRUE(first.refreshing);
  EXPECT_FALSE(first.checked_at);
  EXPECT_EQ(queued_.size(), 1U);
  EXPECT_TRUE(list(true).refreshing);  // a scan runs: no second one
  EXPECT_EQ(queued_.size(), 1U);

  run_queued();
  const PickerSnapshot done = list(false);
  ASSERT_EQ(done.applications.size(), 1U);
  EXPECT_EQ(done.applications[0].name, "Tool");
  EXPECT_FALSE(done.refreshing);
  // The clock's 1700000000 seconds, in milliseconds.
  EXPECT_EQ(done.checked_at, 1700000000000);
  EXPECT_TRUE(queued_.empty());

  // At 29 seconds the list still counts as fresh, so only refresh = true starts a scan. Its end
  // becomes the new start of the thirty seconds.
  clock_.advance(std::chrono::seconds(29));
  EXPECT_FALSE(list(false).refreshing);
  EXPECT_TRUE(list(true).refreshing);  // asked for
  run_queued();

  // Thirty seconds on, a call starts a scan and still shows the previous list.
  clock_.advance(std::chrono::seconds(30));
  next_ = base::fail(std::string(macos::kScanLimitText));
  const PickerSnapshot stale = list(false);
  EXPECT_TRUE(stale.refreshing);
  EXPECT_EQ(stale.applications.size(), 1U);
  run_queued();
  const PickerSnapshot failed = list(false);
  EXPECT_EQ(failed.applications.size(), 1U);  // kept
  EXPECT_EQ(failed.warnings, std::vector<std::string>{std::string(macos::kScanLimitText)});
  // A failed scan moves the time too: 1700000000 + 29 + 30 seconds.
  EXPECT_EQ(failed.checked_at, 1700000059000);

  next_ = std::vector<DesktopApplication>{application("A"), application("B")};
  EXPECT_TRUE(list(true).refreshing);
  run_queued();
  const PickerSnapshot renewed = list(false);
  EXPECT_EQ(renewed.applications.size(), 2U);
  EXPECT_TRUE(renewed.warnings.empty());
  // The first scan, the one asked for at 29 seconds, the failed one and the renewal. Calls made
  // while a scan was pending added none.
  EXPECT_EQ(scans_, 4);
  EXPECT_EQ(record::write_compact(PickerSnapshot{}),
            R"({"applications":[],"warnings":[],"refreshing":false,"checkedAt":null})");
}

TEST(OpenPanelTest, ThePanelChoosesOneBundleOnTheMainThread) {
  struct Case {
    long response;
    const char* path;    // null: the panel gave none
    std::string chosen;  // empty: cancelled
    std::string error;
  };
  // The ending is compared without regard to case, and a cancel wins even when the panel also gave
  // a path.
  const std::vector<Case> cases = {
      {platform::open_panel::kOkResponse, "/Applications/Tool.app", "/Applications/Tool.app", ""},
      {platform::open_panel::kOkResponse, "/Applications/Tool.APP", "/Applications/Tool.APP", ""},
      {platform::open_panel::kCancelResponse, "/Applications/Tool.app", "", ""},
      {platform::open_panel::kOkResponse, nullptr, "", "没有取得所选应用路径"},
      {platform::open_panel::kOkResponse, "/Applications/tool.sh", "", "请选择 .app 应用包"},
  };
  platform::open_panel::OpenPanel shown;
  for (const Case& one : cases) {
    platform::open_panel::install_presenter([&](const platform::open_panel::OpenPanel& panel) {
      shown = panel;
      platform::open_panel::Outcome outcome;
      outcome.response = one.response;
      if (one.path != nullptr) {
        outcome.path = one.path;
      }
      return outcome;
    });
    TextResult<std::optional<std::string>> chosen = std::optional<std::string>();
    // The join completes the write to chosen before it is read.
    std::thread([&] {
      macos::mark_main_thread();
      chosen = macos::choose();
    }).join();
    if (!one.error.empty()) {
      EXPECT_EQ(chosen.error(), one.error);
    } else {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(chosen->value_or(""), one.chosen);
    }
  }
  // The last presenter refers to a loop variable that is gone by now, so it is removed before
  // choose runs again.
  platform::open_panel::install_presenter({});
  std::string without_presenter;
  std::thread([&] {
    macos::mark_main_thread();
    without_presenter = macos::choose().error();
  }).join();
  EXPECT_EQ(without_presenter, "当前环境无法显示应用选择窗口，请输入应用路径");
  EXPECT_EQ(shown.title, "选择要代理启动的应用");
  EXPECT_EQ(shown.allowed_file_types, std::vector<std::string>{"app"});
  EXPECT_TRUE(shown.can_choose_files);
  EXPECT_FALSE(shown.can_choose_directories);
  EXPECT_FALSE(shown.allows_multiple_selection);
  EXPECT_FALSE(shown.treats_file_packages_as_directories);
  // This thread was not marked, and no presenter is installed either: the thread check comes
  // first.
  EXPECT_EQ(macos::choose().error(), "应用选择窗口需要在主线程打开");
}

}  // namespace
}  // namespace quorvine::app_binding
