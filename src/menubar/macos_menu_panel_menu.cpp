/*
 * Keeps the menu's fourteen rows in step with the latest Controls and turns clicks into commands.
 * New controls, rejections and clicks change the held state and then call render, which rewrites
 * the rows from it. While the menu is open, the switch and route values the user was shown stay
 * frozen, and a row whose real value has since moved is disabled. A click that changes something
 * marks a command as pending, which blocks further ones until newer controls or a matching
 * rejection arrive. Events leave through the sink, commands by way of posted work.
 */
#include "menubar/macos_menu_panel_menu.hpp"

#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "store/fluent.hpp"
#include "store/i18n.hpp"

namespace quorvine::macos_menu_panel::menu {
namespace {

// Shared by the whole process rather than held per MenuState; constinit guarantees it is
// initialized before any dynamic initializer could read it.
constinit std::atomic<bool> MENU_VISIBLE{false};

constexpr std::string_view kSystemProxyTitle = "系统代理";
constexpr std::string_view kTunTitle = "TUN 模式";
constexpr std::string_view kRouteTitle = "路由";
constexpr std::string_view kRefreshTitle = "刷新状态";
constexpr std::string_view kStartTitle = "启动代理";
constexpr std::string_view kStopTitle = "停止代理";
constexpr std::string_view kOpenWindowTitle = "打开主窗口";
constexpr std::string_view kQuitTitle = "退出 Quorvine";
constexpr std::string_view kConfirmOnTitle = "确认开启路由";
constexpr std::string_view kConfirmOffTitle = "确认关闭路由";
constexpr std::string_view kOpenRouteSettingsTitle = "打开路由设置…";
constexpr std::string_view kRouteChanged = "配置有变化，请重新打开菜单确认。";

struct Creation {
  int tag;
  Which menu;
  std::string_view title;
  bool has_action;
};

// Tags run from 1 to 14 without gaps, since a row is stored at index tag - 1. The titles are
// source-language keys; an empty one means that render or the traffic label supplies the text.
constexpr std::array<Creation, 14> kRows = {{
    {tag::kStatus, Which::Main, "", false},
    {tag::kTraffic, Which::Main, "", false},
    {tag::kSystemProxy, Which::Main, kSystemProxyTitle, true},
    {tag::kTun, Which::Main, kTunTitle, true},
    {tag::kRoute, Which::Main, kRouteTitle, false},
    {tag::kRefresh, Which::Main, kRefreshTitle, true},
    {tag::kStart, Which::Main, kStartTitle, true},
    {tag::kStop, Which::Main, kStopTitle, true},
    {tag::kDetail, Which::Main, "", false},
    {tag::kOpenWindow, Which::Main, kOpenWindowTitle, true},
    {tag::kQuit, Which::Main, kQuitTitle, true},
    {tag::kRouteMessage, Which::Route, "", false},
    {tag::kRouteConfirm, Which::Route, kConfirmOnTitle, true},
    {tag::kOpenRouteSettings, Which::Route, kOpenRouteSettingsTitle, true},
}};

// A text the application wrote in its source language and sent along; the catalogs hold it
// where the application makes it.
std::string received(const std::string& received_text) {
  return i18n::text(received_text);
}

// The creation title of a row with an action, in the active language.
std::string creation_title(int row_tag) {
  switch (row_tag) {
    case tag::kSystemProxy:
      return i18n::text(kSystemProxyTitle);
    case tag::kTun:
      return i18n::text(kTunTitle);
    case tag::kRefresh:
      return i18n::text(kRefreshTitle);
    case tag::kStart:
      return i18n::text(kStartTitle);
    case tag::kStop:
      return i18n::text(kStopTitle);
    case tag::kOpenWindow:
      return i18n::text(kOpenWindowTitle);
    case tag::kQuit:
      return i18n::text(kQuitTitle);
    case tag::kOpenRouteSettings:
      return i18n::text(kOpenRouteSettingsTitle);
    // The route row and its confirm row land here and get an empty string; the constructor sets
    // their titles separately.
    default:
      return {};
  }
}

// The status line's text and whether no action is under way.
std::pair<std::string, bool> status_text(const Controls& controls, bool pending) {
  // The order is a priority: work reported by the application hides the local pending state, which
  // in turn hides the status text. Only the last two results count as idle and let action rows be
  // enabled.
  if (controls.busy) {
    const std::string& word = *controls.busy;
    if (word == "starting") {
      return {i18n::text("正在开启代理…"), false};
    }
    if (word == "stopping") {
      return {i18n::text("正在关闭代理…"), false};
    }
    if (word == "switching") {
      return {i18n::text("正在切换网络…"), false};
    }
    if (word == "refreshing") {
      return {i18n::text("正在刷新状态…"), false};
    }
    if (word == "routing") {
      return {i18n::text("正在应用路由…"), false};
    }
    // A word not listed above still counts as busy, so a new one in the application blocks actions
    // here without a change to this code.
    return {i18n::text("正在处理…"), false};
  }
  if (pending) {
    return {i18n::text("正在提交…"), false};
  }
  if (!controls.status.empty()) {
    return {received(controls.status), true};
  }
  return {i18n::text("正在读取代理状态…"), true};
}

// False when no token was shown, so a route that could not be toggled when the menu opened cannot
// be confirmed until the shown state is refreshed.
bool same_token(const std::optional<RouteToken>& shown, const RouteToken& token) {
  return shown && shown->enabled == token.enabled && shown->revision == token.revision &&
         shown->profile == token.profile && shown->profile_revision == token.profile_revision;
}

// Replacing single bytes is sound in UTF-8, where a line feed byte never occurs inside a multibyte
// character.
std::string replace_line_feeds(std::string text) {
  for (char& c : text) {
    if (c == '\n') {
      c = ' ';
    }
  }
  return text;
}

std::string apply_routes_text(const RouteRow& route) {
  fluent::Arguments arguments;
  arguments.emplace("count", fluent::Value(static_cast<std::int64_t>(route.domains)));
  arguments.emplace("target", fluent::Value(route.target));
  // The built-in sentence below is the fallback for when the catalogs yield no message, so the row
  // is never left without its count and target.
  if (auto text = i18n::message("native-apply-routes", arguments)) {
    return *text;
  }
  return "将应用已保存的 " + std::to_string(route.domains) + " 条域名 → " + route.target +
         "，仅影响新连接。";
}

}  // namespace

bool menu_visible() {
  return MENU_VISIBLE.load();
}
void clear_menu_visible() {
  MENU_VISIBLE.store(false);
}

const std::vector<Slot>& layout() {
  static const std::vector<Slot> kLayout = {
      {Which::Main, tag::kStatus},
      {Which::Main, tag::kTraffic},
      {Which::Main, 0},
      {Which::Main, tag::kSystemProxy},
      {Which::Main, tag::kTun},
      {Which::Main, tag::kRoute},
      {Which::Main, 0},
      {Which::Main, tag::kRefresh},
      {Which::Main, tag::kStart},
      {Which::Main, tag::kStop},
      {Which::Main, tag::kDetail},
      {Which::Main, 0},
      {Which::Main, tag::kOpenWindow},
      {Which::Main, tag::kQuit},
      {Which::Route, tag::kRouteMessage},
      {Which::Route, tag::kRouteConfirm},
      {Which::Route, 0},
      {Which::Route, tag::kOpenRouteSettings},
  };
  return kLayout;
}

MenuState::MenuState(Sink sink, Post post)
    : sink_(std::move(sink)),
      post_(std::move(post)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // mutable_row uses at(), so a tag outside 1 to 14 would throw here instead of writing past the
  // array.
  for (const Creation& creation : kRows) {
    Row& row = mutable_row(creation.tag);
    row.tag = creation.tag;
    row.menu = creation.menu;
    row.has_action = creation.has_action;
    row.enabled = creation.has_action;
    if (!creation.title.empty()) {
      row.title = creation_title(creation.tag);
    }
  }
  // These two are set after the loop because creation_title has no case for them and left them
  // empty.
  mutable_row(tag::kRouteConfirm).title = i18n::text(kConfirmOnTitle);
  mutable_row(tag::kRoute).title = i18n::text(kRouteTitle);
}

void MenuState::title(Row& row, const std::string& text) {
  if (row.title != text) {
    row.title = text;
  }
}

void MenuState::render(bool refresh_shown) {
  const Controls controls = controls_;
  // Takes the snapshot that later clicks are checked against. Refreshing it under an open menu
  // would let a click approve a value the user never saw. The route token is kept only if it can
  // be toggled; otherwise the reset leaves it empty.
  if (refresh_shown) {
    shown_route_.reset();
    if (controls.route && controls.route->can_toggle) {
      shown_route_ = controls.route->token;
    }
    shown_system_proxy_ = controls.system_proxy;
    shown_tun_ = controls.tun;
  }
  const auto [status, idle] = status_text(controls, pending_);
  right_to_left_ = i18n::right_to_left();

  title(mutable_row(tag::kStatus), "Quorvine · " + status);
  // Titles are looked up again on each render, so a change of the active language reaches rows
  // whose text is otherwise fixed.
  for (const int row_tag : {tag::kSystemProxy, tag::kTun, tag::kOpenRouteSettings, tag::kRefresh,
                            tag::kStart, tag::kStop, tag::kOpenWindow, tag::kQuit}) {
    title(mutable_row(row_tag), creation_title(row_tag));
  }
  refresh_traffic();

  Row& system_proxy = mutable_row(tag::kSystemProxy);
  system_proxy.checked = controls.system_proxy;
  // If the menu opened with the proxy off and it is turned on meanwhile, shown false differs from
  // held true: the check mark follows the new value but the row is disabled until the snapshot is
  // retaken.
  system_proxy.enabled =
      controls.can_switch && idle && shown_system_proxy_ == controls.system_proxy;

  Row& tun = mutable_row(tag::kTun);
  tun.checked = controls.tun;
  tun.enabled = controls.can_switch && idle && controls.tun_supported && shown_tun_ == controls.tun;
  tun.tooltip.reset();
  if (!controls.tun_hint.empty()) {
    tun.tooltip = received(controls.tun_hint);
  }

  Row& route = mutable_row(tag::kRoute);
  if (!controls.route) {
    title(route, i18n::text("路由 · 待核对"));
  } else if (controls.route->can_toggle) {
    title(route, received(controls.route->label));
  } else {
    title(route, i18n::text("路由 · 待配置"));
  }
  route.checked = controls.route && controls.route->active;
  route.enabled = true;

  Row& message = mutable_row(tag::kRouteMessage);
  Row& confirm = mutable_row(tag::kRouteConfirm);
  // The order matters: route must be known to exist before its members are read, and a changed
  // token must be caught before either confirmation text is offered. Only the last two cases can
  // enable the confirm row, and only when idle.
  if (!controls.route) {
    title(message, i18n::text("正在核对路由状态…"));
    confirm.enabled = false;
  } else if (!controls.route->can_toggle) {
    title(message, received(controls.route->message));
    confirm.enabled = false;
  } else if (!same_token(shown_route_, controls.route->token)) {
    title(message, i18n::text(kRouteChanged));
    confirm.enabled = false;
  } else if (!controls.route->token.enabled) {
    title(message, i18n::text("将移除域名覆盖，其他规则保持不变。"));
    confirm.enabled = idle;
  } else {
    title(message, apply_routes_text(*controls.route));
    confirm.enabled = idle;
  }
  // Worded from the snapshot, not the held controls, so the button does not change its meaning
  // under an open menu. With no snapshot it falls back to the switch-on title.
  title(confirm, shown_route_ && !shown_route_->enabled ? i18n::text(kConfirmOffTitle)
                                                        : i18n::text(kConfirmOnTitle));

  mutable_row(tag::kRefresh).enabled = idle;
  mutable_row(tag::kStart).enabled = controls.can_start && idle;
  mutable_row(tag::kStop).enabled = controls.can_stop && idle;

  Row& detail = mutable_row(tag::kDetail);
  // Kept as a named string because `shown` is a view into it. The tooltip gets this full trimmed
  // text, line feeds included, while the row gets the shortened one.
  const std::string whole(base::utf8::trim(received(controls.detail)));
  const std::string_view shown = base::utf8::prefix(whole, kDetailLimit);
  // Comparing byte sizes tells whether prefix cut anything; a detail that fits within the limit
  // gets no ellipsis.
  title(detail, replace_line_feeds(std::string(shown)) + (shown.size() < whole.size() ? "…" : ""));
  detail.hidden = whole.empty();
  detail.tooltip.reset();
  if (!whole.empty()) {
    detail.tooltip = whole;
  }
}

void MenuState::set_traffic_label(std::string text) {
  traffic_label_ = std::move(text);
}

void MenuState::refresh_traffic() {
  Row& traffic = mutable_row(tag::kTraffic);
  if (traffic.title != traffic_label_) {
    title(traffic, traffic_label_);
  }
}

bool MenuState::apply_controls(const Controls& controls) {
  // With serial 7 held, an incoming 7 or 6 is dropped and 8 is taken, so repeated or late lines
  // cannot bring back old state.
  if (controls.serial <= controls_.serial) {
    return false;
  }
  // Compared before the assignment below, which would overwrite the old action_serial. An update
  // with an equal action_serial leaves the command pending.
  if (controls_.action_serial < controls.action_serial) {
    pending_ = false;
  }
  controls_ = controls;
  render(!menu_visible());
  return true;
}

void MenuState::apply_rejection(const process::Rejection& rejection) {
  // A rejection of an earlier command, or one arriving after the command was acknowledged, must
  // not release the current one.
  if (!pending_ || pending_id_ != rejection.command) {
    return;
  }
  pending_ = false;
  // Text or activity reported by the application takes precedence. The reason is written into the
  // held controls, so the next accepted controls replace it.
  if (controls_.detail.empty() && !controls_.busy) {
    controls_.detail = rejection.detail;
  }
  render(!menu_visible());
}

std::optional<MenuCommand> MenuState::select(int row_tag) {
  // The range is tested first because row() throws for a tag outside the array. The enabled flag
  // is tested as well, so a click on a disabled row gives nothing.
  if (row_tag < 1 || row_tag > static_cast<int>(rows_.size()) || !row(row_tag).enabled ||
      !alive()) {
    return std::nullopt;
  }
  std::optional<Action> action;
  const Controls& controls = controls_;
  // The open and quit rows are handled before the pending and busy test, so they keep working
  // while an action is under way.
  if (row_tag == tag::kOpenWindow) {
    action = action::OpenWindow{};
  } else if (row_tag == tag::kQuit) {
    action = action::Quit{};
  } else if (row_tag == tag::kOpenRouteSettings) {
    action = action::OpenRoute{};
  } else if (pending_ || controls.busy) {
    return std::nullopt;
  } else if (row_tag == tag::kSystemProxy) {
    // Repeats the condition under which render enables the row. The command asks for the opposite
    // of the shown value: shown off gives SystemProxy{true}.
    if (controls.can_switch && shown_system_proxy_ == controls.system_proxy) {
      action = action::SystemProxy{!shown_system_proxy_};
    }
  } else if (row_tag == tag::kTun) {
    if (controls.can_switch && controls.tun_supported && shown_tun_ == controls.tun) {
      action = action::Tun{!shown_tun_};
    }
  } else if (row_tag == tag::kRefresh) {
    action = action::Refresh{};
  } else if (row_tag == tag::kStart) {
    if (controls.can_start) {
      action = action::Start{};
    }
  } else if (row_tag == tag::kStop) {
    if (controls.can_stop) {
      action = action::Stop{};
    }
  } else if (row_tag == tag::kRouteConfirm) {
    // The held token goes back as it came; the comparison has just proved it equal to the one on
    // display.
    if (controls.route && controls.route->can_toggle &&
        same_token(shown_route_, controls.route->token)) {
      action = action::Route{controls.route->token};
    }
  }
  // Reached by enabled rows that stand for no command, such as the route row, and by rows whose
  // condition no longer holds.
  if (!action) {
    return std::nullopt;
  }
  MenuCommand command{*action, controls.action_serial, base::Uuid::v4()};
  const bool opens_or_quits = std::holds_alternative<action::OpenWindow>(*action) ||
                              std::holds_alternative<action::OpenRoute>(*action) ||
                              std::holds_alternative<action::Quit>(*action);
  // Opening a window or quitting sets no pending state, because it need not wait for an
  // acknowledgement. For the others, rendering at once disables the action rows, and passing false
  // keeps the snapshot.
  if (!opens_or_quits) {
    pending_ = true;
    pending_id_ = command.id;
    render(false);
  }
  // The work captures copies and the shared flag instead of `this`, so it can run after this
  // object is gone. The flag is read when the work runs, so an uninstall in between drops the
  // command.
  post_([alive = alive_, sink = sink_, command] {
    if (alive->load()) {
      sink(Event{event::Command{command}});
    }
  });
  return command;
}

void MenuState::menu_will_open() {
  // exchange returns the previous value, so an event is sent only on a real change; a second
  // opening call in a row stays silent.
  if (!MENU_VISIBLE.exchange(true)) {
    sink_(Event{event::Visible{true}});
  }
}

void MenuState::menu_did_close() {
  if (MENU_VISIBLE.exchange(false)) {
    sink_(Event{event::Visible{false}});
  }
}

void MenuState::menu_needs_update() {
  // With the flag still clear, this takes a new snapshot, so an opening menu starts from current
  // values; once it is set, the frozen ones are kept.
  render(!menu_visible());
}

void MenuState::uninstall() {
  // Stops select and any command still waiting in posted work. Clearing the visible flag directly
  // sends no event, and a later menu_did_close finds it false and stays silent too.
  alive_->store(false);
  clear_menu_visible();
}

}  // namespace quorvine::macos_menu_panel::menu
