// The status menu's rows: status texts, which rows may be chosen, the command a click gives and
// when it is written, the shown state frozen while the menu is open, route confirmation and the
// detail line.

#include "menubar/macos_menu_panel_menu.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/i18n.hpp"

namespace quorvine::macos_menu_panel::menu {
namespace {

// Dereferenced without a check, so the literal must stay a well-formed UUID.
const base::Uuid kProfile = *base::Uuid::parse("0e6c7f3a-1111-4222-8333-944455556666");

// The state under test gets two recording callbacks: written events land in `events`, deferred
// work in `posted`. A test thus decides when the deferred write runs and can look at the state
// before and after it.
class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected titles are Chinese literals, so the language is set before the test body runs.
    i18n::activate(i18n::resolve_preference("zh-Hans"));
    // Visibility is reset by a free function, not through `state`, so it is cleared here to keep
    // an opening left by one test from reaching the next.
    clear_menu_visible();
  }
  void TearDown() override {
    state.uninstall();
    // One test switches to English; restoring the language here keeps that from leaking.
    i18n::activate(i18n::resolve_preference("zh-Hans"));
  }

  // Runs the work the clicks posted, as the main queue would after the handler returned.
  void run_posted() {
    // The queue is moved out before anything runs, so work that posts more work adds to an empty
    // `posted` for the next call and does not grow the vector being iterated.
    auto work = std::move(posted);
    // A moved-from vector has an unspecified value; the clear makes it certainly empty.
    posted.clear();
    for (auto& one : work) {
      one();
    }
  }

  // The serial and the action serial are equal here, so applying newer controls built this way
  // also acknowledges a pending click. Nothing is busy and there is no route; tests change the
  // fields they need.
  Controls idle_controls(std::uint64_t serial = 1) {
    Controls controls;
    controls.serial = serial;
    controls.action_serial = serial;
    controls.status = "系统代理 · 规则";
    controls.can_switch = true;
    controls.can_start = true;
    controls.can_stop = true;
    controls.tun_supported = true;
    return controls;
  }

  std::vector<Event> events;
  std::vector<std::function<void()>> posted;
  // Declared after both vectors, so it is destroyed before the storage its callbacks write to.
  MenuState state{[this](const Event& event) { events.push_back(event); },
                  [this](std::function<void()> work) { posted.push_back(std::move(work)); }};
};

TEST_F(MenuTest, StatusLineFollowsTheActionUnderWay) {
  struct Case {
    std::optional<std::string> busy;
    std::string status;
    std::string line;
    bool idle;
  };
  // The status "x" must not show while an action is busy. "dreaming" stands for a word the menu
  // does not know and falls back to the general text; with nothing busy, an empty status gives the
  // reading text.
  const std::vector<Case> cases = {
      {"starting", "x", "Quorvine · 正在开启代理…", false},
      {"stopping", "x", "Quorvine · 正在关闭代理…", false},
      {"switching", "x", "Quorvine · 正在切换网络…", false},
      {"refreshing", "x", "Quorvine · 正在刷新状态…", false},
      {"routing", "x", "Quorvine · 正在应用路由…", false},
      {"dreaming", "x", "Quorvine · 正在处理…", false},
      {std::nullopt, "系统代理 · 规则", "Quorvine · 系统代理 · 规则", true},
      {std::nullopt, "", "Quorvine · 正在读取代理状态…", true},
  };
  // One state object serves all cases, and it refuses controls that are not newer, so the serial
  // is raised before each use: the first case applies 2.
  std::uint64_t serial = 1;
  for (const Case& one : cases) {
    Controls controls = idle_controls(++serial);
    controls.busy = one.busy;
    controls.status = one.status;
    ASSERT_TRUE(state.apply_controls(controls));
    EXPECT_EQ(state.row(tag::kStatus).title, one.line);
    EXPECT_EQ(state.row(tag::kRefresh).enabled, one.idle) << one.line;
    EXPECT_EQ(state.row(tag::kStart).enabled, one.idle) << one.line;
  }
}

TEST_F(MenuTest, RowsAreEnabledByTheControlsOnly) {
  struct Case {
    std::function<void(Controls&)> change;
    std::vector<int> enabled;
  };
  // These rows stay enabled even while an action is busy, as the last case shows.
  const std::vector<int> always = {tag::kRoute, tag::kOpenWindow, tag::kQuit,
                                   tag::kOpenRouteSettings};
  // Takes the list by value and appends the constant rows, so a case names just the rows that
  // depend on its change.
  auto with = [&](std::vector<int> tags) {
    tags.insert(tags.end(), always.begin(), always.end());
    return tags;
  };
  // Losing `can_switch` disables both proxy rows, while losing `tun_supported` disables the TUN
  // row alone. A busy action takes away all but the constant rows.
  const std::vector<Case> cases = {
      {[](Controls&) {},
       with({tag::kSystemProxy, tag::kTun, tag::kRefresh, tag::kStart, tag::kStop})},
      {[](Controls& c) { c.can_switch = false; }, with({tag::kRefresh, tag::kStart, tag::kStop})},
      {[](Controls& c) { c.tun_supported = false; },
       with({tag::kSystemProxy, tag::kRefresh, tag::kStart, tag::kStop})},
      {[](Controls& c) {
         c.can_start = false;
         c.can_stop = false;
       },
       with({tag::kSystemProxy, tag::kTun, tag::kRefresh})},
      {[](Controls& c) { c.busy = "starting"; }, with({})},
  };
  std::uint64_t serial = 1;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Controls controls = idle_controls(++serial);
    cases[i].change(controls);
    ASSERT_TRUE(state.apply_controls(controls));
    // Walks the tags 1 to 14, not just the listed ones, so a row enabled by mistake fails too.
    for (int row_tag = 1; row_tag <= 14; ++row_tag) {
      const bool expected = std::find(cases[i].enabled.begin(), cases[i].enabled.end(), row_tag) !=
                            cases[i].enabled.end();
      EXPECT_EQ(state.row(row_tag).enabled, expected) << "case " << i << " row " << row_tag;
    }
  }
}

TEST_F(MenuTest, AClickIsPendingUntilANewerActionOrItsRejection) {
  ASSERT_TRUE(state.apply_controls(idle_controls(3)));
  // The command comes back at once and the state turns pending; writing the event is left to the
  // posted work.
  const auto start = state.select(tag::kStart);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->action, Action{action::Start{}});
  // The command carries the action serial of the controls last applied, here 3.
  EXPECT_EQ(start->action_serial, 3u);
  EXPECT_TRUE(events.empty()) << "the line is written after the click handler returns";
  run_posted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event{event::Command{*start}});

  EXPECT_EQ(state.row(tag::kStatus).title, "Quorvine · 正在提交…");
  // While a click is pending these five rows are disabled and `select` itself refuses them, so a
  // second click cannot produce a second command.
  for (const int row_tag : {tag::kSystemProxy, tag::kTun, tag::kRefresh, tag::kStart, tag::kStop}) {
    EXPECT_FALSE(state.row(row_tag).enabled) << row_tag;
    EXPECT_FALSE(state.select(row_tag)) << row_tag;
  }
  // Opening the window and quitting still work, and leave nothing pending of their own.
  auto open = state.select(tag::kOpenWindow);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->action, Action{action::OpenWindow{}});
  EXPECT_TRUE(state.select(tag::kQuit));

  // Controls of the same action serial do not acknowledge it; a newer one does.
  Controls same = idle_controls(4);
  same.action_serial = 3;
  ASSERT_TRUE(state.apply_controls(same));
  EXPECT_TRUE(state.pending());
  Controls newer = idle_controls(5);
  ASSERT_TRUE(state.apply_controls(newer));
  EXPECT_FALSE(state.pending());
  EXPECT_EQ(state.row(tag::kStatus).title, "Quorvine · 系统代理 · 规则");

  // A rejection of another command is ignored; of the pending one it clears it and shows why.
  const auto stop = state.select(tag::kStop);
  ASSERT_TRUE(stop);
  // A fresh random id matches no pending command.
  state.apply_rejection({base::Uuid::v4(), "不相关"});
  EXPECT_TRUE(state.pending());
  state.apply_rejection({stop->id, "配置有变化，请重新打开菜单确认。"});
  EXPECT_FALSE(state.pending());
  // The reason can take the detail row because the controls' own detail is empty; the next test
  // covers the other case.
  EXPECT_EQ(state.row(tag::kDetail).title, "配置有变化，请重新打开菜单确认。");
  EXPECT_FALSE(state.row(tag::kDetail).hidden);

  // Older or repeated controls never move the menu back.
  Controls older = idle_controls(5);
  older.status = "旧的";
  EXPECT_FALSE(state.apply_controls(older));
  EXPECT_EQ(state.controls().status, "系统代理 · 规则");
}

// The rejection still clears the pending click, but a non-empty detail from the controls keeps the
// row.
TEST_F(MenuTest, ARejectionDetailYieldsToTheControlsOwnWords) {
  Controls controls = idle_controls(2);
  controls.detail = "核心已停止";
  ASSERT_TRUE(state.apply_controls(controls));
  const auto refresh = state.select(tag::kRefresh);
  ASSERT_TRUE(refresh);
  state.apply_rejection({refresh->id, "被拒绝"});
  EXPECT_FALSE(state.pending());
  EXPECT_EQ(state.row(tag::kDetail).title, "核心已停止");
}

TEST_F(MenuTest, TheShownStateIsFrozenWhileTheMenuIsOpen) {
  ASSERT_TRUE(state.apply_controls(idle_controls(2)));
  state.menu_will_open();
  // A repeated call while open is not a new opening. The event is there without `run_posted`, so
  // it is written directly and not deferred.
  state.menu_will_open();
  ASSERT_EQ(events.size(), 1u) << "one Visible line per opening";
  EXPECT_EQ(events[0], Event{event::Visible{true}});

  // The menu opened with the proxy off. The tick follows the new controls at once, but a click
  // made on what was shown would now mean the opposite, so the row cannot be chosen.
  Controls flipped = idle_controls(3);
  flipped.system_proxy = true;
  ASSERT_TRUE(state.apply_controls(flipped));
  EXPECT_TRUE(state.row(tag::kSystemProxy).checked);
  EXPECT_FALSE(state.row(tag::kSystemProxy).enabled) << "what was shown no longer matches";
  EXPECT_FALSE(state.select(tag::kSystemProxy));
  // An update request while the menu is open must not retake the shown state, or the row would
  // become clickable under the user's pointer.
  state.menu_needs_update();
  EXPECT_FALSE(state.row(tag::kSystemProxy).enabled);

  state.menu_did_close();
  state.menu_did_close();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], Event{event::Visible{false}});
  // After the close, the update takes the current controls as the shown state, so the next opening
  // agrees with them and the row can be chosen again.
  state.menu_needs_update();
  state.menu_will_open();
  EXPECT_TRUE(state.row(tag::kSystemProxy).enabled);
  const auto off = state.select(tag::kSystemProxy);
  ASSERT_TRUE(off);
  // The row was ticked, so the click asks for the reverse.
  EXPECT_EQ(off->action, Action{action::SystemProxy{false}});
}

TEST_F(MenuTest, RouteRowsAndTheirConfirmation) {
  // The token's first field is the wanted state: true asks to turn the route on.
  const RouteToken on{true, 3, kProfile, std::nullopt};
  auto with_route = [&](std::uint64_t serial, std::optional<RouteRow> route) {
    Controls controls = idle_controls(serial);
    controls.route = std::move(route);
    return controls;
  };
  const RouteRow ready{on, "AI 分流", "已保存 12 条域名", true, false, 12, "Proxy"};

  // Without a route the row asks the user to wait, and there is nothing to confirm.
  ASSERT_TRUE(state.apply_controls(with_route(2, std::nullopt)));
  EXPECT_EQ(state.row(tag::kRoute).title, "路由 · 待核对");
  EXPECT_EQ(state.row(tag::kRouteMessage).title, "正在核对路由状态…");
  EXPECT_FALSE(state.row(tag::kRouteConfirm).enabled);

  // When the route cannot be toggled, its own message is shown in place of the confirmation text.
  RouteRow not_ready = ready;
  not_ready.can_toggle = false;
  not_ready.message = "请先保存草稿";
  ASSERT_TRUE(state.apply_controls(with_route(3, not_ready)));
  EXPECT_EQ(state.row(tag::kRoute).title, "路由 · 待配置");
  EXPECT_EQ(state.row(tag::kRouteMessage).title, "请先保存草稿");
  EXPECT_FALSE(state.row(tag::kRouteConfirm).enabled);

  ASSERT_TRUE(state.apply_controls(with_route(4, ready)));
  EXPECT_EQ(state.row(tag::kRoute).title, "AI 分流");
  // The catalog's message sets its arguments apart for direction.
  EXPECT_EQ(state.row(tag::kRouteMessage).title,
            "将应用已保存的 \u2068"
            "12\u2069 条域名 → \u2068Proxy\u2069，仅影响新连接。");
  EXPECT_EQ(state.row(tag::kRouteConfirm).title, "确认开启路由");
  EXPECT_TRUE(state.row(tag::kRouteConfirm).enabled);

  // The token changes while the menu is open: the confirmation is refused until it reopens.
  state.menu_will_open();
  RouteRow moved = ready;
  // Nothing but the revision changes, from 3 to 4, and that is enough to make the token differ
  // from the one shown at opening.
  moved.token.revision = 4;
  ASSERT_TRUE(state.apply_controls(with_route(5, moved)));
  EXPECT_EQ(state.row(tag::kRouteMessage).title, "配置有变化，请重新打开菜单确认。");
  EXPECT_FALSE(state.row(tag::kRouteConfirm).enabled);
  EXPECT_FALSE(state.select(tag::kRouteConfirm));
  state.menu_did_close();
  state.menu_needs_update();

  RouteRow turning_off = moved;
  // The wanted state is now off while the route is active, so the row is ticked and both the
  // message and the confirmation title change to the closing form.
  turning_off.token.enabled = false;
  turning_off.active = true;
  ASSERT_TRUE(state.apply_controls(with_route(6, turning_off)));
  EXPECT_TRUE(state.row(tag::kRoute).checked);
  EXPECT_EQ(state.row(tag::kRouteMessage).title, "将移除域名覆盖，其他规则保持不变。");
  EXPECT_EQ(state.row(tag::kRouteConfirm).title, "确认关闭路由");
  const auto confirm = state.select(tag::kRouteConfirm);
  ASSERT_TRUE(confirm);
  // The whole token goes into the command, including revision 4, not just the wanted state.
  EXPECT_EQ(confirm->action, Action{action::Route{turning_off.token}});
  EXPECT_TRUE(state.pending());
  EXPECT_FALSE(state.row(tag::kRouteConfirm).enabled);
}

TEST_F(MenuTest, DetailLineIsCutAfterFortyFiveCharacters) {
  const std::string forty_five(45, 'a');
  // Exactly 45 characters stay whole; 46 are cut to 45 plus an ellipsis. Whitespace alone hides
  // the row, and a line break becomes a space. Trimming comes before counting: 15 spaces and 46
  // letters count as 46, so 45 letters remain.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {forty_five, forty_five, false},
      {forty_five + "b", forty_five + "…", false},
      {"  \n\t ", "", true},
      {"", "", true},
      {"第一行\n第二行", "第一行 第二行", false},
      {std::string(15, ' ') + std::string(46, 'x'), std::string(45, 'x') + "…", false},
  };
  std::uint64_t serial = 1;
  for (const auto& [detail, title, hidden] : cases) {
    Controls controls = idle_controls(++serial);
    controls.detail = detail;
    ASSERT_TRUE(state.apply_controls(controls));
    EXPECT_EQ(state.row(tag::kDetail).title, title) << detail;
    EXPECT_EQ(state.row(tag::kDetail).hidden, hidden) << detail;
    // The tooltip exists exactly when the row is shown.
    EXPECT_EQ(state.row(tag::kDetail).tooltip.has_value(), !hidden) << detail;
  }
  // Characters, not bytes: 46 Chinese characters show 45 of them.
  std::string wide;
  for (int i = 0; i < 46; ++i) {
    wide += "字";
  }
  Controls controls = idle_controls(++serial);
  controls.detail = wide;
  ASSERT_TRUE(state.apply_controls(controls));
  // The character takes three bytes in UTF-8, so the title keeps 135 of the 138 bytes.
  EXPECT_EQ(state.row(tag::kDetail).title, wide.substr(0, 45 * 3) + "…");
  // The tooltip holds the uncut text, so the lost character can still be read.
  EXPECT_EQ(*state.row(tag::kDetail).tooltip, wide);
}

TEST_F(MenuTest, RowsFollowTheActiveLanguageAndNothingIsWrittenAfterUninstall) {
  i18n::activate(i18n::resolve_preference("en"));
  Controls controls = idle_controls(2);
  controls.route =
      RouteRow{RouteToken{true, 1, std::nullopt, std::nullopt}, "AI", "m", true, false, 3, "Proxy"};
  ASSERT_TRUE(state.apply_controls(controls));
  // Compared by inequality with the Chinese titles, so the test does not depend on the English
  // wording.
  EXPECT_NE(state.row(tag::kSystemProxy).title, "系统代理");
  EXPECT_NE(state.row(tag::kQuit).title, "退出 Quorvine");
  EXPECT_EQ(state.row(tag::kRouteMessage).title.find("将应用"), std::string::npos);
  EXPECT_NE(state.row(tag::kRouteMessage).title.find("Proxy"), std::string::npos);

  // The click is accepted and its write posted, but `uninstall` comes before the work runs. The
  // work must then write nothing, and later clicks give no command, even for a row that is
  // otherwise enabled.
  ASSERT_TRUE(state.select(tag::kRefresh));
  state.uninstall();
  run_posted();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(state.select(tag::kOpenWindow));
}

}  // namespace
}  // namespace quorvine::macos_menu_panel::menu
