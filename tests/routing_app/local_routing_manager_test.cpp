// The retired relay's manager on real files: the five commands as the page calls them, the
// clean-ups at start-up and exit in every state they meet, and the broken lock.
#include "routing_app/local_routing_manager.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "store/app_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::local_routing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDamaged = "路由设置损坏，未自动重置";
constexpr std::string_view kNotOurs = "Codex 接入已被其他程序修改，未覆盖；原始备份仍保留";
constexpr std::string_view kRevisionChanged = "路由设置已变化，请刷新后重试";
constexpr std::string_view kCleanUpFirst = "请先恢复 Codex 接入并关闭路由，再修改端口或模式";
// The same configuration before and after an attach. A restore has to bring back the first text
// byte for byte.
constexpr std::string_view kOriginal = "model = \"o3\"\nmodel_provider = \"openai\"\n";
constexpr std::string_view kInstalled =
    "model = \"o3\"\nmodel_provider = \"lanefold\"\n\n[model_providers.lanefold]\n"
    "base_url = \"http://127.0.0.1:15731/v1\"\n";
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A missing file gives an empty string, so tests that must tell the two apart ask fs::exists
// first.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class LocalRoutingManagerTest : public ::testing::Test {
 protected:
  // This body runs after the members are set up, so manager_ is constructed before the data folder
  // exists. The local-routing folder is not made here, which lets tests check that a mere status
  // call does not create it.
  LocalRoutingManagerTest() { fs::create_directories(data()); }

  fs::path data() const { return temp_.path() / "data"; }
  fs::path folder() const { return data() / "local-routing"; }
  fs::path settings_file() const { return folder() / "settings.json"; }
  fs::path lease_file() const { return folder() / "codex-lease.json"; }
  fs::path config() const { return temp_.path() / "home" / ".codex" / "config.toml"; }

  // The callbacks hold a pointer to the fixture, so a manager must not outlive it. stability_ is
  // looked up at each call, which lets a test replace it after the manager has been built.
  ManagerEnvironment environment() {
    return {.open_store = [this] { return storage::AppStorage::from_root(data()); },
            .home = [this]() -> std::optional<fs::path> { return temp_.path() / "home"; },
            .stability_snapshot = [this] { return stability_(); }};
  }

  // An attach in place: the installed file and its lease.
  void attach() {
    put(config(), kInstalled);
    // The lease carries both texts, so a restore can tell whether the file is still as installed.
    // The backup it names is not created here, so the restores in these tests run without it.
    put(lease_file(), record::write_compact(codex::Lease{.config_path = config().string(),
                                                         .original = std::string(kOriginal),
                                                         .installed = std::string(kInstalled),
                                                         .backup_name = "codex-backup.toml"}));
  }
  // Revision 3 is the usual start, so one successful change gives 4. The upstream differs from the
  // default chatgpt, which shows whether the stored value or the default was used.
  void store_document(bool enabled, std::uint64_t revision = 3,
                      std::string_view upstream = "openai_api") {
    // The JSON is put together by hand and not through RouteDocument::write, so a test can store
    // an enabled document or the largest revision directly. An absent allowedUrls is filled in on
    // reading.
    put(settings_file(), std::string(R"({"schemaVersion":2,"revision":)") +
                             std::to_string(revision) + R"(,"enabled":)" +
                             (enabled ? "true" : "false") +
                             R"(,"settings":{"listenPort":15800,"mode":"native","upstream":")" +
                             std::string(upstream) + R"(","outboundProxy":""},"accessToken":")" +
                             std::string(kToken) + "\"}");
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const app_log::Entry& entry : journal_.entries()) {
      // The journal keeps source and level as plain numbers, hence the casts. Filtering on both
      // keeps unrelated entries out of the counts.
      if (entry.source == static_cast<std::uint8_t>(app_log::LogSource::LocalRouting) &&
          entry.level == static_cast<std::uint8_t>(app_log::LogLevel::Warn)) {
        out.push_back(entry.message);
      }
    }
    return out;
  }

  test::TempDir temp_;
  // The journal has a folder of its own, so its file cannot turn up among the files the tests
  // inspect.
  test::TempDir log_dir_;
  // With the variable unset, a value from the developer's shell cannot lead the tests away from
  // the temporary home to a real configuration.
  test::ScopedEnvironment no_codex_home_{"CODEX_HOME", std::nullopt};
  base::ManualClockForTest clock_{base::Timestamp(std::chrono::hours(24 * 365 * 50))};
  // The journal is given clock_ and so has to be declared after it. Members are built in the order
  // of declaration and destroyed in reverse.
  app_log::ScopedJournalForTest journal_{(log_dir_.path() / "app-log.json").string(), 3, clock_};
  std::function<base::json::Value()> stability_ = [] {
    return base::json::Value::object({{"selectionTarget", "chatgpt"}});
  };
  // Declared last, the manager is destroyed first, while the folders and callbacks it uses still
  // exist.
  LocalRoutingManager manager_{environment()};
};

TEST_F(LocalRoutingManagerTest, WithoutAFolderTheStatusIsTheDefaultAndNothingIsLeftToCleanUp) {
  auto status = manager_.local_route_status();
  ASSERT_TRUE(status) << status.error().debug();
  // Comparing the whole text also pins the field order and the fields that are null. The
  // configuration revision is computed because it stands for a missing file, not for a fixed
  // string.
  EXPECT_EQ(record::write_compact(*status),
            R"({"revision":0,"enabled":false,"running":false,"settings":{"listenPort":15731,)"
            R"("mode":"compatible","upstream":"chatgpt","outboundProxy":"","allowedUrls":[)"
            R"({"url":"https://chatgpt.com/backend-api/codex","enabled":true},)"
            R"({"url":"https://api.openai.com/v1","enabled":true}]},)"
            R"("endpoint":"http://127.0.0.1:15731","requests":0,"active":0,"completed":0,)"
            R"("failed":0,"lastStatus":0,"lastError":null,"lastDiagnostic":null,"codex":{)"
            R"("configRevision":")" +
                codex::revision(std::nullopt) +
                R"(","attached":false,"hasBackup":false,"provider":"openai","endpoint":null,)"
                R"("warning":null,"backupPath":null},"stability":{"selectionTarget":"chatgpt"}})");
  auto legacy = manager_.legacy_route_status();
  ASSERT_TRUE(legacy);
  // The outer result is a success and the optional inside it is empty: nothing is left over, which
  // is not an error.
  EXPECT_FALSE(legacy->has_value());
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(LocalRoutingManagerTest, SwitchingTheRelayChecksInTheDesignedOrder) {
  struct Case {
    SetLocalRouteEnabledArgs args;
    std::string_view code;  // empty: switched off
    std::string_view error;
  };
  // Each refusal shows one step of the order. The second row asks to switch on with a wrong
  // revision and gets the revision error, so that check comes before the one for the retired
  // relay. The last two rows switch off a relay that is already off, and still raise the revision
  // from 0 to 1 and from 1 to 2.
  const std::vector<Case> cases = {
      {{.enabled = false, .expected_revision = 0, .confirmed = false},
       "INVALID_INPUT",
       "启停路由需要确认"},
      {{.enabled = true, .expected_revision = 5, .confirmed = true},
       "STATE_CONFLICT",
       kRevisionChanged},
      {{.enabled = true, .expected_revision = 0, .confirmed = true},
       "STATE_CONFLICT",
       "旧模型中转已停用，请使用域名路由"},
      {{.enabled = false, .expected_revision = 0, .confirmed = true}, "", ""},
      {{.enabled = false, .expected_revision = 1, .confirmed = true}, "", ""},
  };
  std::uint64_t revision = 0;
  for (const Case& c : cases) {
    auto answer = manager_.set_local_route_enabled(c.args);
    if (c.code.empty()) {
      ASSERT_TRUE(answer) << answer.error().debug();
      EXPECT_EQ(answer->revision, ++revision);
      EXPECT_FALSE(answer->enabled);
      EXPECT_EQ(RouteDocument::read(data())->revision, revision);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code(), c.code);
      EXPECT_EQ(answer.error().text(), c.error);
      // The refusals come before the first success in the table, so at that point no settings file
      // may exist.
      EXPECT_EQ(fs::exists(settings_file()), revision > 0) << "a refusal writes nothing";
    }
  }
  // The confirmation is checked before anything is read.
  put(settings_file(), "{");
  auto unconfirmed = manager_.set_local_route_enabled(
      {.enabled = false, .expected_revision = 2, .confirmed = false});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().text(), "启停路由需要确认");
}

TEST_F(LocalRoutingManagerTest, SwitchingOffRestoresTheCodexAttachFirst) {
  attach();
  store_document(true);
  auto answer = manager_.set_local_route_enabled(
      {.enabled = false, .expected_revision = 3, .confirmed = true});
  ASSERT_TRUE(answer) << answer.error().debug();
  // Restoring the attach and switching off count as one change: 3 becomes 4.
  EXPECT_EQ(answer->revision, 4u);
  EXPECT_FALSE(answer->codex.has_backup);
  EXPECT_EQ(slurp(config()), kOriginal);
  EXPECT_FALSE(fs::exists(lease_file()));
  auto stored = RouteDocument::read(data());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, kToken) << "the token is kept, never shown";
  // The answer goes to the page, so the token must not appear anywhere in its JSON.
  EXPECT_EQ(record::write_compact(*answer).find(kToken), std::string::npos);
}

TEST_F(LocalRoutingManagerTest, TheCodexRouteIsOnlyDetachedWithTheRevisionThePageSaw) {
  attach();
  // The revision is empty and would not match either; the missing confirmation is reported first.
  auto unconfirmed = manager_.set_codex_route(
      {.attach = false, .expected_config_revision = "", .confirmed = false});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().text(), "修改 Codex 接入需要确认");

  auto status = manager_.legacy_route_status();
  ASSERT_TRUE(status && status->has_value()) << "a lease is left to clean up";
  // The page sends this value back with its next command. It identifies the configuration text the
  // user was looking at.
  const std::string seen = (*status)->codex.config_revision;
  EXPECT_TRUE((*status)->codex.attached);

  // From here on the local result hides the fixture's attach() method. The request has the right
  // revision and a confirmation, so the refusal is about attaching itself.
  auto attach = manager_.set_codex_route(
      {.attach = true, .expected_config_revision = seen, .confirmed = true});
  ASSERT_FALSE(attach);
  EXPECT_EQ(attach.error().text(), "新 Codex 接入暂时停用；仅保留旧接入恢复入口");
  // The revision of a missing file stands in for a page that saw another state. The file and the
  // lease must both survive, as checked below.
  auto stale = manager_.set_codex_route({.attach = false,
                                         .expected_config_revision = codex::revision(std::nullopt),
                                         .confirmed = true});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Codex 配置已变化，请刷新后重试");
  EXPECT_EQ(slurp(config()), kInstalled);
  EXPECT_TRUE(fs::exists(lease_file()));

  auto detached = manager_.set_codex_route(
      {.attach = false, .expected_config_revision = seen, .confirmed = true});
  ASSERT_TRUE(detached) << detached.error().debug();
  EXPECT_FALSE(detached->codex.has_backup);
  EXPECT_EQ(detached->codex.provider, "openai");
  EXPECT_EQ(slurp(config()), kOriginal);
  auto after = manager_.legacy_route_status();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST_F(LocalRoutingManagerTest, SavingSettingsChecksPortsAndStoresTheNormalisedList) {
  RouteSettings settings;
  settings.listen_port = 16000;
  settings.allowed_urls = {{"https://Example.com:443/api/", false}};
  struct Case {
    std::uint16_t listen_port;
    std::string_view error;
  };
  // 9090 is refused as the control port and 7890 as the proxy port, each with its own text. Port
  // 80 is below the allowed range and shares the text of the proxy case.
  const std::vector<Case> refused = {
      {9090, "路由端口不能占用控制端口"},
      {7890, "路由端口应为 1024–65535，且不能与代理端口相同"},
      {80, "路由端口应为 1024–65535，且不能与代理端口相同"},
  };
  for (const Case& c : refused) {
    RouteSettings wrong = settings;
    wrong.listen_port = c.listen_port;
    auto saved = manager_.save_local_route({.settings = wrong, .expected_revision = 0});
    ASSERT_FALSE(saved) << c.listen_port;
    EXPECT_EQ(saved.error().text(), c.error);
    EXPECT_FALSE(fs::exists(settings_file()));
  }
  // Without a file the current revision is 0, so 1 is out of date.
  auto stale = manager_.save_local_route({.settings = settings, .expected_revision = 1});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), kRevisionChanged);

  auto saved = manager_.save_local_route({.settings = settings, .expected_revision = 0});
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->endpoint, "http://127.0.0.1:16000");
  // The host is lower-cased, port 443 and the final slash are dropped, and the disabled flag
  // stays. The answer and the stored file must both hold this form.
  const std::vector<allowlist::Rule> normalized = {{"https://example.com/api", false}};
  EXPECT_EQ(saved->settings.allowed_urls, normalized);
  auto stored = RouteDocument::read(data());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->settings.allowed_urls, normalized);
  EXPECT_EQ(stored->settings.listen_port, 16000);

  // While the relay is on or Codex still attached, nothing is saved.
  store_document(true);
  // Revision 3 is the one just stored, so only the relay being on can cause the refusal.
  auto enabled = manager_.save_local_route({.settings = settings, .expected_revision = 3});
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text(), kCleanUpFirst);
  store_document(false);
  // Here the document is disabled and the lease alone blocks the save. Ports must not move while
  // Codex may still point at the old one.
  attach();
  auto leased = manager_.save_local_route({.settings = settings, .expected_revision = 3});
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error().text(), kCleanUpFirst);
}

TEST_F(LocalRoutingManagerTest, CleanUpsActAsTheStateTableSays) {
  enum class Doc { None, Disabled, Enabled, Damaged, EnabledAtMax };
  struct Case {
    std::string name;
    Doc doc;
    bool lease;
    bool foreign_edit;  // the attach was changed by someone else: the restore refuses
    bool bootstrap_ok;
    // This is separate from bootstrap_ok, because a start-up can restore the configuration and
    // still fail afterwards.
    bool bootstrap_restores;
    bool bootstrap_disables;
    bool shutdown_ok;
  };
  // Start-up reads the document before it touches the lease, so damage stops the restore; exit
  // restores without needing the document. With a foreign edit both refuse. At the largest
  // revision the restore works, but switching off cannot raise the number, so start-up fails and
  // the document stays enabled. Exit never switches the document off.
  const std::vector<Case> cases = {
      {"nothing", Doc::None, false, false, true, false, false, true},
      {"disabled", Doc::Disabled, false, false, true, false, false, true},
      {"disabled, lease", Doc::Disabled, true, false, true, true, false, true},
      {"enabled, lease", Doc::Enabled, true, false, true, true, true, true},
      {"enabled", Doc::Enabled, false, false, true, false, true, true},
      {"damaged, lease", Doc::Damaged, true, false, false, false, false, true},
      {"enabled, foreign edit", Doc::Enabled, true, true, false, false, false, false},
      {"enabled at max, lease", Doc::EnabledAtMax, true, false, false, true, false, true},
  };
  for (const bool at_startup : {true, false}) {
    for (const Case& c : cases) {
      const std::string label = c.name + (at_startup ? " (start-up)" : " (exit)");
      // One fixture serves all 16 runs, so the files of the previous run have to go first.
      fs::remove_all(folder());
      fs::remove_all(config().parent_path());
      switch (c.doc) {
        case Doc::None:
          break;
        case Doc::Disabled:
          store_document(false);
          break;
        case Doc::Enabled:
          store_document(true);
          break;
        case Doc::Damaged:
          // The version is valid but the remaining fields are missing, which counts as damage.
          put(settings_file(), "{\"schemaVersion\":2}");
          break;
        case Doc::EnabledAtMax:
          store_document(true, std::numeric_limits<std::uint64_t>::max());
          break;
      }
      if (c.lease) {
        attach();
      }
      // This has to follow attach(), which writes the configuration itself and would undo the
      // edit.
      if (c.foreign_edit) {
        put(config(), "model_provider = \"mine\"\n");
      }
      const std::string config_before = fs::exists(config()) ? slurp(config()) : "";
      // A dash marks a missing file, so it cannot be mistaken for an empty one.
      const std::string document_before =
          fs::exists(settings_file()) ? slurp(settings_file()) : "-";
      // The journal is not cleared between runs, so the warnings are judged by their increase.
      const std::size_t warnings_before = warnings().size();

      // A new manager for each run keeps a failure remembered from the previous one out of this
      // result.
      LocalRoutingManager manager(environment());
      const Status done = at_startup ? manager.bootstrap() : manager.shutdown();
      const bool ok = at_startup ? c.bootstrap_ok : c.shutdown_ok;
      EXPECT_EQ(static_cast<bool>(done), ok) << label;
      // The table has no column for restores at exit: there a lease is gone exactly when there was
      // one and the shutdown succeeded.
      const bool restored = at_startup ? c.bootstrap_restores : (c.lease && c.shutdown_ok);
      EXPECT_EQ(fs::exists(lease_file()), c.lease && !restored) << label;
      EXPECT_EQ(fs::exists(config()) ? slurp(config()) : "",
                restored ? std::string(kOriginal) : config_before)
          << label;
      const std::string document_after = fs::exists(settings_file()) ? slurp(settings_file()) : "-";
      if (at_startup && c.bootstrap_disables) {
        auto stored = RouteDocument::read(data());
        ASSERT_TRUE(stored) << label;
        EXPECT_FALSE(stored->enabled) << label;
        // The stored revision was 3, so switching off at start-up raises it once.
        EXPECT_EQ(stored->revision, 4u) << label;
      } else {
        EXPECT_EQ(document_after, document_before) << label;
      }
      // A failed clean-up is logged and shown; the user learns Codex may still use the relay.
      EXPECT_EQ(warnings().size(), warnings_before + (ok ? 0 : 1)) << label;
      // With a damaged document the legacy status fails too and has no last_error to show, so that
      // case is left to the test for damaged documents.
      if (!ok && c.doc != Doc::Damaged) {
        auto legacy = manager.legacy_route_status();
        ASSERT_TRUE(legacy && legacy->has_value()) << label;
        EXPECT_TRUE((*legacy)->last_error.has_value()) << label;
      }
    }
  }
}

TEST_F(LocalRoutingManagerTest, AFailedStartUpRestoreKeepsTheRelayTargetAndShowsTheFailure) {
  attach();
  put(config(), "model_provider = \"other\"\n");
  store_document(true);
  ASSERT_FALSE(manager_.bootstrap());
  auto target = manager_.stability_target();
  ASSERT_TRUE(target);
  // The failed restore left the document enabled, and Codex may still go through the relay, so the
  // stored upstream remains the target.
  EXPECT_EQ(*target, Upstream::OpenaiApi);
  const std::vector<std::string> logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(kNotOurs), std::string::npos) << logged[0];
  auto legacy = manager_.legacy_route_status();
  ASSERT_TRUE(legacy && legacy->has_value());
  EXPECT_EQ((*legacy)->last_error, std::string(kNotOurs));
  EXPECT_EQ((*legacy)->codex.warning,
            "配置已被其他程序修改；Quorvine 不会覆盖冲突字段。请查看备份后恢复。");

  // The user puts the attach back in place and switches the relay off: the failure is gone.
  put(config(), kInstalled);
  // Revision 3 still matches because the failed start-up did not write the document.
  auto off = manager_.set_local_route_enabled(
      {.enabled = false, .expected_revision = 3, .confirmed = true});
  ASSERT_TRUE(off) << off.error().debug();
  EXPECT_EQ(off->last_error, std::nullopt);
  target = manager_.stability_target();
  ASSERT_TRUE(target);
  // With the document now disabled, the target falls back to the default and no longer follows the
  // stored openai_api.
  EXPECT_EQ(*target, Upstream::Chatgpt);
}

TEST_F(LocalRoutingManagerTest, ADamagedDocumentFailsEveryCommandWithItsText) {
  attach();
  put(settings_file(), "{\"schemaVersion\":2,\"unknown\":true}");
  // The commands return different result types, so the check is generic. A failed ASSERT leaves
  // just this lambda, and the remaining commands are still tried.
  auto expect_damaged = [](const auto& result, const char* name) {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code(), "CONFIG_ERROR") << name;
    EXPECT_EQ(result.error().text(), kDamaged) << name;
  };
  expect_damaged(manager_.local_route_status(), "local_route_status");
  expect_damaged(manager_.set_local_route_enabled(
                     {.enabled = false, .expected_revision = 0, .confirmed = true}),
                 "set_local_route_enabled");
  expect_damaged(manager_.save_local_route({.settings = {}, .expected_revision = 0}),
                 "save_local_route");
  expect_damaged(manager_.legacy_route_status(), "legacy_route_status");
  EXPECT_EQ(slurp(config()), kInstalled) << "nothing acted on the attach";
  // The detach runs and only its answer fails.
  const std::string seen = codex::revision(std::string(kInstalled));
  // The detach works from the lease and the configuration, and the document is first needed for
  // the status it returns. The caller therefore sees an error although the configuration has been
  // restored, as the next two checks show.
  expect_damaged(manager_.set_codex_route(
                     {.attach = false, .expected_config_revision = seen, .confirmed = true}),
                 "set_codex_route");
  EXPECT_EQ(slurp(config()), kOriginal);
  EXPECT_FALSE(fs::exists(lease_file()));

  auto target = manager_.stability_target();
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().text(), kDamaged);
  ASSERT_FALSE(manager_.bootstrap());
  // One warning in total means that the start-up logged its failure and the commands above did not
  // log theirs.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find(kDamaged), std::string::npos);
}

TEST_F(LocalRoutingManagerTest, StabilityTargetFollowsAnEnabledDocumentOnly) {
  auto missing = manager_.stability_target();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Upstream::Chatgpt);
  // The document names openai_api but is disabled, so its upstream is ignored.
  store_document(false);
  EXPECT_EQ(*manager_.stability_target(), Upstream::Chatgpt);
  store_document(true);
  EXPECT_EQ(*manager_.stability_target(), Upstream::OpenaiApi);
  // Enabled again, this time with chatgpt stored, so the target follows the document and is not
  // simply openai_api whenever the relay is on.
  store_document(true, 3, "chatgpt");
  EXPECT_EQ(*manager_.stability_target(), Upstream::Chatgpt);
}

TEST_F(LocalRoutingManagerTest, AFaultWhileHoldingTheLockBreaksItForGood) {
  // The fault is thrown from the stability callback, which the manager calls while it builds the
  // status.
  stability_ = []() -> base::json::Value { throw std::runtime_error("fault"); };
  EXPECT_THROW((void)manager_.local_route_status(), std::runtime_error);
  // The callback works again, so the refusals below come from the broken lock and not from a new
  // fault.
  stability_ = [] { return base::json::Value(); };
  // The second attempt shows that a refusal does not repair the lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = manager_.set_local_route_enabled(
        {.enabled = false, .expected_revision = 0, .confirmed = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "CORE_ERROR");
    EXPECT_EQ(refused.error().text(), "路由状态锁不可用");
    EXPECT_TRUE(refused.error().retryable());
  }
  EXPECT_FALSE(fs::exists(settings_file()));
  // Shutdown needs the same lock and so reports a failure instead of cleaning up without it.
  EXPECT_FALSE(manager_.shutdown());
}

TEST_F(LocalRoutingManagerTest, ShutdownWaitsForARelayCommandInProgress) {
  // The test holds the lock itself, in place of a command that is still running.
  auto held = manager_.lock();
  ASSERT_TRUE(held);
  // Shutdown needs a thread of its own, since this one holds the lock and has to release it later.
  auto done =
      std::async(std::launch::async, [this] { return static_cast<bool>(manager_.shutdown()); });
  // A timeout here means that shutdown is still waiting. EXPECT lets the test go on to release the
  // lock if this fails; leaving early would hang, because the future waits for its task when
  // destroyed.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  held->reset();
  // The long limit allows for a slow machine; a working shutdown ends soon after the release.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace quorvine::local_routing
