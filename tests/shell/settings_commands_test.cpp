// The settings and theme commands against a real store in a temporary folder.
#include "shell/settings_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "store/app_log.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::settings_commands {
namespace {

using models::NetworkMode;
using models::PublicAppSettings;
using models::RuntimePhase;
using session::TunHelperState;

// Reads in binary mode so that two snapshots of the settings file can be compared byte for byte. A
// file that cannot be opened gives an empty string and no error, so the comparison means something
// only once SetUp has saved a first record.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The helper client as far as the settings read it: its status.
class Helper final : public session::TunHelperClient {
 public:
  base::Result<session::TunHelperStatus, std::string> status() override {
    // Counted so that a test can show that a save did not consult the helper.
    ++reads;
    session::TunHelperStatus answer;
    answer.state = state;
    // Fixed to true, which leaves the state as the one thing about the helper that a test varies.
    answer.supported = true;
    return answer;
  }
  // The interface demands both start methods. They fail here, so a save that tried to start the
  // kernel through the helper would get an error back.
  Result<runtime::RuntimeStatus> start_with_device(const runtime::AppHandle&,
                                                   runtime::MihomoRuntime&,
                                                   std::string_view) override {
    return fail(AppError::runtime("not in these tests"));
  }
  Result<runtime::RuntimeStatus> start_tun(const runtime::AppHandle&, runtime::MihomoRuntime&,
                                           std::string_view) override {
    return fail(AppError::runtime("not in these tests"));
  }
  // Ready unless a test changes it. status() reads the field at the time of the call, so a change
  // through helper_ takes effect at the next save.
  TunHelperState state = TunHelperState::Ready;
  int reads = 0;
};

class SettingsCommands : public ::testing::Test {
 protected:
  // A record has to exist before a test runs, because view() dereferences the stored settings. The
  // locale is set to "de" so that the locale test can tell the stored value from the one the page
  // sends.
  void SetUp() override {
    models::AppSettings first = models::AppSettings::make_default();
    first.locale = "de";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // stored record.
    ASSERT_TRUE(store().save_settings(first));
  }

  // Opens the store from the folder at each call, and the result is dereferenced unchecked. The
  // checks after a save therefore go back through the folder instead of a store object kept by the
  // fixture.
  storage::AppStorage store() const { return *storage::AppStorage::from_root(data_.path()); }
  std::filesystem::path settings_file() const { return data_.path() / "settings.json"; }

  // The lambdas capture the fixture, so the phase and the takeover flag are read when the command
  // asks for them, and tests may change either between calls. Themes and traffic switches are
  // recorded in order instead of reaching a window. The login entry migration is left empty.
  Environment env() {
    return Environment{
        .guard = guard_,
        .open_store = [this] { return Result<storage::AppStorage>(store()); },
        .kernel_phase = [this] { return phase_; },
        .takeover_left_behind = [this] { return takeover_; },
        .helper = helper_,
        .resume = resume_,
        .theme = [this](appearance::NativeTheme theme) { themes_.push_back(theme); },
        .migrate_login_entry = {},
        .set_traffic_enabled = [this](bool on) { traffic_.push_back(on); },
    };
  }

  // The stored settings as the page would send them back.
  PublicAppSettings view() const { return PublicAppSettings::from(*store().settings()); }

  test::TempDir data_;
  test::TempDir log_dir_;
  base::ManualClockForTest clock_{base::Timestamp(std::chrono::hours(24 * 365 * 50))};
  // Members are initialised in the order of declaration, so the log folder and the clock must stay
  // above the journal that takes both. The log has a folder apart from the settings folder.
  app_log::ScopedJournalForTest journal_{(log_dir_.path() / "app-log.json").string(), 3, clock_};
  user_rules::ConfigurationMutationGuard guard_;
  // Must stay above resume_, whose callback appends to it: it is then built first and destroyed
  // last. The callback keeps the event name and drops the payload.
  std::vector<std::string> events_;
  session_resume::SessionResumeManager resume_{
      [this](std::string_view event, std::string_view) { events_.emplace_back(event); }};
  std::shared_ptr<Helper> helper_ = std::make_shared<Helper>();
  RuntimePhase phase_ = RuntimePhase::Stopped;
  bool takeover_ = false;
  std::vector<appearance::NativeTheme> themes_;
  std::vector<bool> traffic_;
};

// The rows share one store, so an accepted row becomes the starting point of the rows after it.
// The table pins the order of the checks: equal ports, port range, theme, diagnostics retention,
// app log retention.
TEST_F(SettingsCommands, ChecksRunInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* name;
    std::uint16_t mixed;
    std::uint16_t controller;
    const char* theme;
    std::uint16_t diagnostics;
    std::uint16_t app_log;
    const char* message;  // empty: accepted
  };
  // A row that fails one check often breaks later ones too, which is what proves the order. The
  // first row has equal ports, ports below 1024, a wrong theme and two zero retentions, yet the
  // answer names the equal ports. 65535 is the largest value the port type holds, so no row can go
  // above the range.
  const std::vector<Case> cases = {
      {"equal ports below 1024", 80, 80, "Dark", 0, 0,
       "输入错误: mixed port 与 controller port 不能相同"},
      {"1023 before the theme", 1023, 9090, "Dark", 0, 0,
       "输入错误: 代理端口和控制端口必须在 1024 到 65535 范围"},
      {"controller 1023", 7890, 1023, "light", 7, 3,
       "输入错误: 代理端口和控制端口必须在 1024 到 65535 范围"},
      {"lowest and highest ports", 1024, 65535, "light", 7, 3, ""},
      {"capitalised theme before retention", 7890, 9090, "Dark", 0, 0, "输入错误: 无效主题"},
      {"purple", 7890, 9090, "purple", 1, 90, ""},
      {"diagnostics 0 before app log", 7890, 9090, "dark", 0, 0,
       "输入错误: 诊断报告保留天数必须在 1 到 90 之间"},
      {"diagnostics 91", 7890, 9090, "dark", 91, 3,
       "输入错误: 诊断报告保留天数必须在 1 到 90 之间"},
      {"app log 0", 7890, 9090, "system", 90, 0, "输入错误: 应用日志保留天数必须在 1 到 90 之间"},
      {"app log 91", 7890, 9090, "system", 1, 91, "输入错误: 应用日志保留天数必须在 1 到 90 之间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, since accepted rows rewrite the file.
    const std::string before = read_file(settings_file());
    PublicAppSettings changed = view();
    changed.mixed_port = c.mixed;
    changed.controller_port = c.controller;
    changed.theme = c.theme;
    changed.diagnostics_retention_days = c.diagnostics;
    changed.app_log_retention_days = c.app_log;
    auto answer = update_settings(env(), changed);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->mixed_port, c.mixed);
      EXPECT_EQ(store().settings()->theme, c.theme);
      EXPECT_EQ(store().settings()->app_log_retention_days, c.app_log);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, "INVALID_INPUT");
      EXPECT_EQ(answer.error().message, c.message);
      // The bytes are compared, not the parsed settings, so even a rewrite with equal values in
      // another layout would show.
      EXPECT_EQ(read_file(settings_file()), before);
    }
    // The permit must be free after success and failure alike. If a refused save kept it, the next
    // row would fail as busy and not for its own reason.
    EXPECT_FALSE(guard_.busy());
  }
  // Purple is drawn by the page on a dark window.
  ASSERT_EQ(themes_.size(), 2u);
  // Two rows are accepted, "light" and then "purple", so two themes were applied and the refused
  // rows applied none. The size is asserted first because the indexing below relies on it.
  EXPECT_EQ(themes_[0], appearance::NativeTheme::Light);
  EXPECT_EQ(themes_[1], appearance::NativeTheme::Dark);
}

// With the kernel running, a save passes as long as the mode and both ports equal the stored ones.
// Here the theme and the update check change together and are stored.
TEST_F(SettingsCommands, RunningKernelTakesThemeChangesButNotModeOrPorts) {
  phase_ = RuntimePhase::Running;
  PublicAppSettings theme_only = view();
  theme_only.theme = "dark";
  theme_only.auto_check_updates = false;
  auto saved = update_settings(env(), theme_only);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(store().settings()->theme, "dark");

  // Read after the theme save, so it is the state that the three refusals below must leave alone.
  const std::string before = read_file(settings_file());
  // The unary plus turns each captureless lambda into a plain function pointer. The lambdas have
  // three different types, and without it the braced list would have no common element type to
  // deduce.
  for (auto change : {+[](PublicAppSettings& s) { s.mixed_port = 7891; },
                      +[](PublicAppSettings& s) { s.controller_port = 9091; },
                      +[](PublicAppSettings& s) { s.network_mode = NetworkMode::SystemProxy; }}) {
    // Starting from a fresh view leaves one changed field per round, so each refusal can be put
    // down to that field.
    PublicAppSettings changed = view();
    change(changed);
    auto refused = update_settings(env(), changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
    EXPECT_EQ(refused.error().message, "状态冲突: 请先停止 Mihomo 再修改网络模式或运行端口");
    EXPECT_EQ(read_file(settings_file()), before);
  }
  // The kernel check comes before the port checks.
  PublicAppSettings equal = view();
  // With a stopped kernel equal ports give INVALID_INPUT, so STATE_CONFLICT here shows which check
  // ran first.
  equal.controller_port = equal.mixed_port;
  EXPECT_EQ(update_settings(env(), equal).error().code, "STATE_CONFLICT");
}

// A kernel that crashed or is between phases may have left the system proxy on its port.
TEST_F(SettingsCommands, UnsettledKernelRefusesNetworkChangesWhileATakeoverIsLeft) {
  struct Case {
    RuntimePhase phase;
    bool takeover;
    bool refused;
  };
  // A stopped or uninitialized kernel accepts the change even with a takeover left, and a running
  // one refuses it even without. For a crashed kernel the flag decides, as its two rows show.
  const std::vector<Case> cases = {
      {RuntimePhase::Stopped, true, false},   {RuntimePhase::Uninitialized, true, false},
      {RuntimePhase::Crashed, true, true},    {RuntimePhase::Crashed, false, false},
      {RuntimePhase::Starting, true, true},   {RuntimePhase::Stopping, true, true},
      {RuntimePhase::Recovering, true, true}, {RuntimePhase::Validating, false, false},
      {RuntimePhase::Running, false, true},
  };
  std::uint16_t port = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.phase) << " takeover " << c.takeover);
    phase_ = c.phase;
    takeover_ = c.takeover;
    PublicAppSettings changed = view();
    // The nine rows use ports 7001 to 7009, so the port differs from the stored one each time and
    // stays within the allowed range. A repeated port would be no network change and would pass
    // unchecked.
    changed.mixed_port = ++port;
    auto answer = update_settings(env(), changed);
    EXPECT_EQ(!answer, c.refused);
    // After a refusal the store still holds the port of the last accepted row: the third row asks
    // for 7003 and 7002 remains.
    EXPECT_EQ(store().settings()->mixed_port == port, !c.refused);
  }
}

TEST_F(SettingsCommands, SwitchingToTunNeedsAReadyHelperOnlyWhenTunIsNew) {
  helper_->state = TunHelperState::RequiresApproval;
  PublicAppSettings tun = view();
  tun.network_mode = NetworkMode::Tun;
  auto refused = update_settings(env(), tun);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "PLATFORM_ERROR");
  // Looks for a part of the message, so text around it may vary.
  EXPECT_NE(refused.error().message.find("TUN Helper 尚未授权或不可用"), std::string::npos);
  EXPECT_EQ(store().settings()->network_mode, NetworkMode::Manual);

  helper_->state = TunHelperState::Ready;
  ASSERT_TRUE(update_settings(env(), tun));
  helper_->state = TunHelperState::RequiresApproval;
  // From here the stored mode is Tun and the helper is no longer ready. The next save keeps the
  // mode, so it must succeed without another status read.
  const int reads = helper_->reads;
  PublicAppSettings kept = view();
  kept.silent_startup = false;
  ASSERT_TRUE(update_settings(env(), kept));
  EXPECT_EQ(helper_->reads, reads);
}

TEST_F(SettingsCommands, LocaleFromThePageIsIgnored) {
  PublicAppSettings changed = view();
  changed.locale = "fr";
  changed.show_global_traffic = false;
  auto saved = update_settings(env(), changed);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->locale, "de");
  EXPECT_EQ(store().settings()->locale, "de");
  // One entry means the traffic hook ran once, with the new value.
  EXPECT_EQ(traffic_, std::vector<bool>{false});
  // The controller secret is kept from the stored record, never taken from the page.
  EXPECT_FALSE(store().settings()->controller_secret.empty());
}

TEST_F(SettingsCommands, RestoreToggleCancelsThePendingRestoreEachTime) {
  PublicAppSettings changed = view();
  changed.restore_last_session = false;
  // Kept as a base, so the test depends on the steps and not on where the counter starts. Off adds
  // one, on adds one, and the repeated save adds nothing, hence start + 2.
  const std::uint64_t start = resume_.generation();
  ASSERT_TRUE(update_settings(env(), changed));
  changed.restore_last_session = true;
  ASSERT_TRUE(update_settings(env(), changed));
  ASSERT_TRUE(update_settings(env(), changed));  // unchanged: no cancel
  EXPECT_EQ(resume_.generation(), start + 2);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "session-resume-status"), 2);
  const auto entries = journal_.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message,
            "设置已保存：模式=Manual；登录启动=false；静默=true；恢复=true");
}

TEST_F(SettingsCommands, BusyPermitRefusesAtOnce) {
  auto held = user_rules::acquire_configuration(guard_);
  ASSERT_TRUE(held);
  PublicAppSettings changed = view();
  // A valid change on a stopped kernel, so the held permit is the one reason left to refuse it.
  changed.theme = "dark";
  auto refused = update_settings(env(), changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "状态冲突: 配置正在保存或切换，请完成后重试");
  EXPECT_EQ(store().settings()->theme, "system");
}

TEST_F(SettingsCommands, SetAppThemeChecksBeforeThePermitAndSaves) {
  std::vector<appearance::NativeTheme> applied;
  const appearance::ThemeTarget target = [&](appearance::NativeTheme t) { applied.push_back(t); };
  {
    // The permit lives until the end of this block. The bad theme is reported although the permit
    // is taken, so the text is checked first; the valid "dark" gets as far as the permit and is
    // refused there. The save after the block needs it free again.
    auto held = user_rules::acquire_configuration(guard_);
    auto refused = appearance::set_app_theme(guard_, store(), "Dark", target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "输入错误: 无效主题");
    auto busy = appearance::set_app_theme(guard_, store(), "dark", target);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "STATE_CONFLICT");
  }
  EXPECT_EQ(store().settings()->theme, "system");
  const std::uint64_t generation = guard_.generation();
  auto saved = appearance::set_app_theme(guard_, store(), "purple", target);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->theme, "purple");
  EXPECT_EQ(store().settings()->theme, "purple");
  // A single entry shows that neither refusal reached the window, and that "purple" is applied as
  // the dark native theme.
  EXPECT_EQ(applied, std::vector<appearance::NativeTheme>{appearance::NativeTheme::Dark});
  EXPECT_EQ(guard_.generation(), generation);  // a presentation change
  // A stored text that is no theme follows the system at start-up.
  EXPECT_EQ(appearance::startup_theme("Purple"), appearance::NativeTheme::FollowSystem);
}

TEST_F(SettingsCommands, GetSettingsReadsTheViewWithoutTheSecret) {
  auto read = get_settings(store());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->locale, "de");
  // Searches for the key, so the field must be absent from the page's JSON and not merely blank.
  EXPECT_EQ(record::write_compact(*read).find("controllerSecret"), std::string::npos);
}

}  // namespace
}  // namespace quorvine::settings_commands
