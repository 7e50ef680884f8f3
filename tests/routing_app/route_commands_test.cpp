// Domain routing's save, apply and status on real files with the stand-in kernel as a child
// process: the rules reach the kernel first, both files are written or restored together, and the
// status tells verified, tampered, stopped and hung kernels apart.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "config_tx/kernel_context.hpp"
#include "proxy_control/route_apply.hpp"
#include "routing_app/route_commands.hpp"
#include "routing_app/route_status.hpp"
#include "support/scoped_env.hpp"

namespace quorvine::domain_routing {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

constexpr std::string_view kProfile =
    "proxies: []\n"
    "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
    "rules:\n  - MATCH,DIRECT\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::atomic<int> g_failing_active_writes{0};

// Fails the next renames onto runtime/active.yaml, as many as the counter says.
int rename_failing_active(const char* from, const char* to) {
  if (std::string_view(to).ends_with("active.yaml") && g_failing_active_writes > 0) {
    --g_failing_active_writes;
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
}

class DomainRouteTest : public test::KernelContextTest {
 protected:
  DomainRouteTest()
      : KernelContextTest(
            {.user_rules = &user_rules::validate_storage, .domain_routing = &read_for_settings},
            {.merge_domain_routing = &merge_settings_document}) {}
  ~DomainRouteTest() override { storage::set_rename_for_test(nullptr); }

  ingress::Sources sources() {
    return {.app = app_,
            .runtime = runtime_,
            .system_proxy_active = []() -> Result<bool> { return false; },
            .helper_status = [] { return std::optional<ingress::HelperReading>(); },
            .flights = flights_};
  }
  Environment env() { return {.context = context_, .lifecycle = lifecycle_, .sources = sources()}; }

  proxy_control::Environment control() {
    return proxy_control::Environment{
        .lifecycle = lifecycle_,
        .service = service_,
        .open_store = [this]() -> Result<storage::AppStorage> { return storage_; },
        .kernel_status = [this] { return runtime_.status(&app_); },
        .resume_phase = [] { return session_resume::ResumePhase::Idle; },
        .system_proxy_status = []() -> Result<system_proxy::SystemProxyStatus> {
          return system_proxy::SystemProxyStatus{};
        },
        .has_device_config = [] { return false; },
        .helper = nullptr,
        .routing = nullptr,
        .menu = nullptr,
        .events = [this](std::string_view event, std::string_view) { events_.emplace_back(event); },
    };
  }

  Snapshot save(std::vector<std::string> custom, std::string target = "Proxy") {
    const auto revision = Document::read(storage_.root())->revision;
    auto saved = save_domain_route(env(), SaveArgs{.policy = {.target = std::move(target),
                                                              .tools = {},
                                                              .custom_domains = std::move(custom)},
                                                   .expected_revision = revision});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? *saved : Snapshot{};
  }

  base::Result<Snapshot, AppErrorDto> apply(bool enabled, bool confirmed = true) {
    auto status = state_with_runtime(env(), std::nullopt);
    EXPECT_TRUE(status);
    return proxy_control::apply_route(control(), env(),
                                      proxy_control::RouteIntent{
                                          .enabled = enabled,
                                          .expected_revision = status->document.revision,
                                          .profile_id = status->profile_id,
                                          .profile_revision = status->profile_revision,
                                          .confirmed = confirmed,
                                      },
                                      {});
  }

  fs::path routing_file() const { return dir_.path() / "data" / "local-routing" / "domains.json"; }
  fs::path active_file() const { return dir_.path() / "data" / "runtime" / "active.yaml"; }

  // The trace lines of domain routing, oldest first.
  std::vector<std::string> traces() const {
    std::vector<std::string> lines;
    for (const app_log::Entry& entry : journal_.entries()) {
      if (entry.source == static_cast<std::uint8_t>(app_log::LogSource::LocalRouting) &&
          entry.message.starts_with("domain_route operation=")) {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }

  lifecycle::Lifecycle lifecycle_;
  std::shared_ptr<ingress::ReadFlights> flights_ = std::make_shared<ingress::ReadFlights>();
  proxy_control::Service service_;
  std::vector<std::string> events_;
};

TEST_F(DomainRouteTest, EnableReachesTheKernelFirstAndTheStatusFollowsIt) {
  activate_profile(kProfile);
  start_kernel();
  const Snapshot saved = save({"Example.com", "*.example.org/"});
  EXPECT_EQ(saved.readiness, "ready");
  EXPECT_EQ(saved.verification, "off");
  EXPECT_EQ(saved.targets, std::vector<std::string>{"Proxy"});
  EXPECT_EQ(saved.document.draft.domains,
            (std::vector<std::string>{"example.com", "*.example.org"}));

  auto enabled = apply(true);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(enabled->verification, "verified");
  EXPECT_EQ(enabled->ingress.state, ingress::IngressState::LocalOnly);
  EXPECT_EQ(enabled->status, "规则已载入 · 仅本地入口，系统流量未接管");
  EXPECT_EQ(enabled->document.revision, 2u);

  base::json::Value live;
  std::string parse_error;
  ASSERT_TRUE(base::json::parse(live_rules(), live, parse_error)) << parse_error;
  const base::json::Value& rules = live.at("rules");
  ASSERT_GE(rules.size(), 3u);
  EXPECT_EQ(rules[0]["type"], "Domain");
  EXPECT_EQ(rules[0]["payload"], "example.com");
  EXPECT_EQ(rules[0]["proxy"], "Proxy");
  EXPECT_EQ(rules[1]["type"], "DomainWildcard");
  EXPECT_EQ(rules[1]["payload"], "*.example.org");

  const auto stored = Document::read(storage_.root());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->applied->domains, stored->draft.domains);
  EXPECT_NE(slurp(active_file()).find("DOMAIN,example.com,Proxy"), std::string::npos);

  // The apply's own lines and the transaction's, all under one operation id.
  const std::vector<std::string> lines = traces();
  const auto find = [&lines](std::string_view part) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  const int prepare = find("action=enable phase=prepare ");
  ASSERT_GE(prepare, 0);
  const std::string id = lines[prepare].substr(0, lines[prepare].find(" action="));
  const std::vector<std::string_view> order = {
      "action=enable phase=prepare ", "action=enable phase=validate_load_verify_commit ",
      " phase=validate result=START", " phase=load result=START",
      " phase=verify result=OK",      " phase=commit result=OK",
      "action=enable phase=complete "};
  int last = -1;
  for (std::string_view part : order) {
    const int at = find(part);
    ASSERT_GT(at, last) << part;
    EXPECT_TRUE(lines[at].starts_with(id)) << lines[at];
    last = at;
  }
  EXPECT_TRUE(lines[last].ends_with("result=OK"));
  EXPECT_EQ(events_.size(), 2u);  // busy with routing, then finished

  // Rules loaded behind the application's back no longer match.
  auto client =
      mihomo_api::MihomoApiClient::for_reload(*storage_.settings(), runtime_.device_config());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->reload_config(kProfile));
  auto tampered = verified_state(env());
  ASSERT_TRUE(tampered) << tampered.error().display();
  EXPECT_EQ(tampered->verification, "mismatch");
  EXPECT_EQ(tampered->status, "尚未生效 · 核心规则或模式不一致，请重新应用或关闭路由");

  ASSERT_TRUE(runtime_.stop(&app_));
  auto stopped = verified_state(env());
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->verification, "waiting_core");
  EXPECT_EQ(stopped->ingress.state, ingress::IngressState::Stopped);
  EXPECT_EQ(stopped->status, "已启用 · 暂停，等待代理启动");
}

TEST_F(DomainRouteTest, FailedActiveWriteRestoresBothFilesAndTheKernel) {
  activate_profile(kProfile);
  start_kernel();
  save({"example.com"});
  ASSERT_TRUE(apply(true));
  save({"example.net"});
  const std::string document_before = slurp(routing_file());
  const std::string active_before = slurp(active_file());
  const std::string rules_before = live_rules();

  storage::set_rename_for_test(&rename_failing_active);
  g_failing_active_writes = 1;
  auto failed = apply(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "CORE_ERROR");
  EXPECT_EQ(failed.error().stage, "domain_route/validate_load_verify_commit");
  EXPECT_NE(failed.error().message.find("本次路由应用未完成；旧核心规则已恢复并核对。"),
            std::string::npos)
      << failed.error().message;
  EXPECT_EQ(slurp(routing_file()), document_before);
  EXPECT_EQ(slurp(active_file()), active_before);
  EXPECT_EQ(live_rules(), rules_before);
  EXPECT_NE(traces().back().find("phase=validate_load_verify_commit"), std::string::npos);
  EXPECT_TRUE(traces().back().ends_with("result=CORE_ERROR"));
}

TEST_F(DomainRouteTest, WriteBackFailingTooIsLoggedAndReported) {
  activate_profile(kProfile);
  save({"example.com"});
  storage::set_rename_for_test(&rename_failing_active);
  g_failing_active_writes = 2;  // the new file and the previous one put back
  auto failed = apply(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "IO_ERROR");
  bool logged = false;
  for (const app_log::Entry& entry : journal_.entries()) {
    logged = logged || entry.message == kDoubleFailureLine;
  }
  EXPECT_TRUE(logged);
}

TEST_F(DomainRouteTest, AStoredChangeWhoseViewCannotBeBuiltIsStillASuccess) {
  std::ofstream(dir_.path() / "data" / "user-rules.json") << "not json";
  const Snapshot saved = save({"example.com"});
  EXPECT_EQ(saved.document.revision, 1u);
  EXPECT_EQ(saved.document.draft.domains, std::vector<std::string>{"example.com"});
  EXPECT_EQ(Document::read(storage_.root())->revision, 1u);
  bool warned = false;
  for (const app_log::Entry& entry : journal_.entries()) {
    warned = warned || entry.message.starts_with("domain_route readback=unavailable");
  }
  EXPECT_TRUE(warned);
}

TEST_F(DomainRouteTest, RefusalsChangeNothing) {
  activate_profile(kProfile);
  save({"example.com"}, "Missing");
  const std::string document_before = slurp(routing_file());
  struct Case {
    const char* name;
    bool confirmed;
    std::string_view code;
    std::string_view stage;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"unconfirmed", false, "INVALID_INPUT", "domain_route/prepare", kNotConfirmedText},
      {"no such target", true, "INVALID_INPUT", "domain_route/prepare", kNotReadyText},
  };
  for (const Case& c : cases) {
    auto refused = apply(true, c.confirmed);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    EXPECT_EQ(refused.error().stage, c.stage) << c.name;
    EXPECT_TRUE(refused.error().message.ends_with(c.message)) << refused.error().message;
    EXPECT_EQ(slurp(routing_file()), document_before) << c.name;
  }
  // A stale revision is refused by the save and the apply alike.
  auto stale = save_domain_route(
      env(), SaveArgs{.policy = {.target = "Proxy", .tools = {}, .custom_domains = {"a.test"}},
                      .expected_revision = 0});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().message.ends_with("路由设置已变化，请重新读取；草稿未覆盖"));
  EXPECT_EQ(slurp(routing_file()), document_before);
  // Disabling needs no valid target; without a kernel it is validated and stored.
  auto disabled = apply(false);
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_EQ(disabled->verification, "off");
  EXPECT_EQ(disabled->document.revision, 2u);
  EXPECT_EQ(slurp(active_file()).find("DOMAIN"), std::string::npos);
}

TEST_F(DomainRouteTest, HungRuleReadAnswersInTimeAndIsSharedByEveryCaller) {
  activate_profile(kProfile);
  save({"example.com"});
  // Enabled while the kernel is stopped: stored, waiting for the kernel.
  auto enabled = apply(true);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(enabled->verification, "waiting_core");
  const fs::path requests = dir_.path() / "requests.log";
  const ScopedEnv hang("MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules=delay:20000");
  const ScopedEnv log("MIHOMO_STANDIN_REQUEST_LOG", requests.string());
  start_kernel();

  constexpr int kCallers = 20;
  std::vector<std::future<std::pair<std::chrono::milliseconds, std::string>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      const auto start = std::chrono::steady_clock::now();
      auto status = verified_state(env());
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      return std::make_pair(took, status ? status->verification : status.error().display());
    }));
  }
  for (auto& call : calls) {
    const auto [took, verification] = call.get();
    EXPECT_EQ(verification, "unavailable");
    // The 3 s rule-check limit plus the status's own reads, which twenty callers at once on a
    // busy machine make slower; far below the 20 s the hung read takes.
    EXPECT_LT(took, std::chrono::milliseconds(6'500));
  }
  std::istringstream lines(slurp(requests));
  int rule_reads = 0;
  for (std::string line; std::getline(lines, line);) {
    rule_reads += line == "GET /rules" ? 1 : 0;
  }
  EXPECT_EQ(rule_reads, 1);
}

TEST_F(DomainRouteTest, HomeBehindASymbolicLinkStillWorks) {
  const fs::path real = dir_.path() / "real-home";
  const fs::path link = dir_.path() / "home";
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  const ScopedEnv home("HOME", link.string());
  auto linked = storage::AppStorage::from_root(
      link / "data",
      {.user_rules = &user_rules::validate_storage, .domain_routing = &read_for_settings});
  ASSERT_TRUE(linked) << linked.error().display();
  const user_rules::AppContext context{.app = app_,
                                       .storage = *linked,
                                       .guard = guard_,
                                       .runtime = runtime_,
                                       .invalidate_node_test = {},
                                       .cancel_session_resume = {},
                                       .cancel_openai_task = {},
                                       .update_policy_status = {},
                                       .build_steps = context_.build_steps};
  const Environment through_link{.context = context, .lifecycle = lifecycle_, .sources = sources()};
  auto saved = save_domain_route(
      through_link, SaveArgs{.policy = {.target = "", .tools = {"claude"}, .custom_domains = {}},
                             .expected_revision = 0});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(fs::exists(real / "data" / "local-routing" / "domains.json"));
  auto status = domain_route_status(through_link);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->document.revision, 1u);
  EXPECT_EQ(status->readiness, "no_profile");
  auto settings = linked->settings();
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_NE(settings->domain_routing_document.find("claude"), std::string::npos);
}

}  // namespace
}  // namespace quorvine::domain_routing
