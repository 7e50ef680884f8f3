#include "selection/node_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "base/time.hpp"
#include "kernel_standin/standin_fixture.hpp"
#include "store/storage.hpp"

namespace quorvine::node_test {
namespace {

using manual_outbound::ProxyMode;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// ---- collect_nodes_for ----

Json node(const char* type = "Http") {
  // A plain entry has no `all` list, which is what sets it apart from the groups built below.
  return Json{{"type", type}};
}

Json group(std::vector<Json> members, const char* type = "Selector") {
  return Json{{"type", type}, {"all", std::move(members)}};
}

// A group `G` of `count` nodes named N0000…, plus the nodes.
Json wide(std::size_t count, const std::string& group_name) {
  // The result holds count + 1 entries, since the group is an entry too: wide(19'999, "G") gives
  // exactly 20000.
  Json proxies = Json::object();
  std::vector<Json> members;
  for (std::size_t i = 0; i < count; ++i) {
    // Zero padding makes name order equal number order, N0002 before N0010, as long as the index
    // has at most four digits.
    const std::string name = fmt::format("N{:04}", i);
    proxies[name] = node();
    members.emplace_back(name);
  }
  proxies[group_name] = group(members);
  return Json{{"proxies", proxies}};
}

// In rule mode Proxy gives a and b, and Auto adds c while its repeated a counts once. "missing"
// has no entry, 7 is not a name, and DIRECT, REJECT, the Relay, the untyped entry and the
// remaining-traffic label are no testable nodes. The failover group is no starting point, yet ai-1
// is still found because "Reaches AI" refers to that group. The answer is therefore a, ai-1, b, c.
TEST(CollectNodesFor, ReachesRealNodesOnceWithinTheLimits) {
  const std::string failover(kFailoverGroup);
  // Rule mode starts from every group but GLOBAL, PASS, COMPATIBLE and the failover group.
  const Json graph = {{"proxies",
                       {{"Proxy", group({"a", "b", "Auto", "missing", 7, "DIRECT"})},
                        {"Auto", group({"a", "a", "c"}, "URLTest")},
                        {"GLOBAL", group({"only-global"})},
                        {failover, group({"ai-1", "REJECT"})},
                        {"Reaches AI", group({failover})},
                        {"a", node()},
                        {"b", node("Shadowsocks")},
                        {"c", node()},
                        {"only-global", node()},
                        {"ai-1", node()},
                        {"DIRECT", node("Direct")},
                        {"REJECT", node("Reject")},
                        {"chain", node("Relay")},
                        {"untyped", Json::object()},
                        {"剩余流量：10 GB", node()},
                        {"Meta", group({"chain", "untyped", "剩余流量：10 GB"})}}}};
  // One row of the table. A non-empty error means the call must fail with that text; otherwise it
  // must succeed.
  struct Case {
    std::string what;
    Json answer;
    models::RoutingMode mode;
    bool ai;
    // When empty on a row that succeeds, the names are not compared one by one; just their number
    // and their sorted order are checked.
    std::optional<std::vector<std::string>> names;
    std::string error;  // the display text when it fails
  };
  using M = models::RoutingMode;
  // The limits are tested in pairs, the last size accepted and the first refused: 1000 and 1001
  // nodes for a manual round, 10 and 11 for an AI round, 20000 and 20001 graph entries. The entry
  // limit holds even in direct mode, where the answer would otherwise be an empty list. The "ai"
  // row pairs global mode with the AI flag to show that the flag decides the starting group, not
  // the mode.
  const std::vector<Case> cases = {
      {"rule", graph, M::Rule, false, std::vector<std::string>{"a", "ai-1", "b", "c"}, ""},
      {"global", graph, M::Global, false, std::vector<std::string>{"only-global"}, ""},
      {"ai", graph, M::Global, true, std::vector<std::string>{"ai-1"}, ""},
      {"direct", graph, M::Direct, false, std::vector<std::string>{}, ""},
      {"no groups", Json{{"proxies", {{"a", node()}}}}, M::Rule, false, std::vector<std::string>{},
       ""},
      {"no proxies", Json{{"other", 1}}, M::Rule, false, std::nullopt,
       "Mihomo 运行失败: 核心节点列表格式异常，请刷新后重试"},
      {"proxies not an object", Json{{"proxies", Json::array()}}, M::Rule, false, std::nullopt,
       "Mihomo 运行失败: 核心节点列表格式异常，请刷新后重试"},
      {"1000 manual", wide(1000, "G"), M::Rule, false, std::nullopt, ""},
      {"1001 manual", wide(1001, "G"), M::Rule, false, std::nullopt,
       "输入错误: 当前配置超过 1000 个测试节点，请拆分配置后测试；本次未开始"},
      {"10 ai", wide(10, failover), M::Rule, true, std::nullopt, ""},
      {"11 ai", wide(11, failover), M::Rule, true, std::nullopt,
       "输入错误: 当前配置超过 10 个测试节点，请拆分配置后测试；本次未开始"},
      {"20000 entries", wide(19'999, "G"), M::Direct, false, std::vector<std::string>{}, ""},
      {"20001 entries", wide(20'000, "G"), M::Direct, false, std::nullopt,
       "输入错误: 核心节点图过大，请拆分配置后测试"},
  };
  for (const Case& c : cases) {
    auto names = collect_nodes_for(c.answer, c.mode, c.ai);
    // Failing rows end here, because names holds no value to dereference further down.
    if (!c.error.empty()) {
      ASSERT_FALSE(names) << c.what;
      EXPECT_EQ(names.error().display(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(names) << c.what << ": " << names.error().display();
    if (c.names) {
      EXPECT_EQ(*names, *c.names) << c.what;
    } else {
      // The space in the prefix matters: "10 ai" matches it, while "1000 manual" has a 0 as its
      // third character and so expects 1000.
      EXPECT_EQ(names->size(), c.what.starts_with("10 ") ? 10u : 1000u) << c.what;
      EXPECT_TRUE(std::ranges::is_sorted(*names)) << c.what;
    }
  }
}

// The limit applies to the sum over the groups, not to one group: A holds 50000 numbers plus "a"
// and B holds 50000, together 100001. Dropping one from B gives 100000, which passes, and the
// single real name is returned.
TEST(CollectNodesFor, CountsEveryMemberTowardTheGroupLimit) {
  // 100000 members pass; one more (a number, which is no name) does not.
  std::vector<Json> members;
  for (int i = 0; i < 50'000; ++i) {
    members.emplace_back(i);
  }
  Json proxies = {{"A", group(members)}, {"B", group(members)}, {"a", node()}};
  proxies["A"]["all"].push_back("a");
  auto limit = collect_nodes_for(Json{{"proxies", proxies}}, models::RoutingMode::Rule, false);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().display(), "输入错误: 策略组引用过多，请拆分配置后测试");
  proxies["B"]["all"].erase(0);
  auto within = collect_nodes_for(Json{{"proxies", proxies}}, models::RoutingMode::Rule, false);
  ASSERT_TRUE(within) << within.error().display();
  EXPECT_EQ(*within, std::vector<std::string>{"a"});
}

// ---- rounds against the stand-in kernel ----

const std::string kProfile = R"(mode: rule
proxies:
  - {name: fast, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: 20}
  - {name: refused, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: fail}
  - {name: silent, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: timeout}
  - {name: garbled, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: bad-body}
  - {name: zero, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: 0}
  - {name: stuck, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: hang}
proxy-groups:
  - {name: Proxy, type: select, proxies: [fast, refused, silent, garbled, zero, stuck, DIRECT]}
rules:
  - MATCH,Proxy
)";

// Builds a profile whose nodes h0, h1 and so on all accept a delay request and leave it hanging,
// so a round over them ends by a deadline, a cancel or a probe's own limit.
std::string hanging_profile(int nodes) {
  std::string text = "mode: rule\nproxies:\n";
  std::string members;
  for (int i = 0; i < nodes; ++i) {
    // Doubled braces are fmt's escape for literal ones, which the YAML flow mapping needs; the
    // single pair takes the index.
    text += fmt::format(
        "  - {{name: h{}, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: hang}}\n", i);
    members += fmt::format("{}h{}", i == 0 ? "" : ", ", i);
  }
  return text + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" + members +
         "]}\nrules:\n  - MATCH,Proxy\n";
}

// Holds what a round needs from its surroundings. Call start_kernel before store_profile, because
// the latter uses the storage and the profile text that the former sets.
class NodeTestRound : public test::StandinTest {
 protected:
  // May be called again within a test to play a kernel restart: the process, its id, its start
  // time and the controller port are replaced, while the storage and the manager stay. It also
  // puts the proxy mode back to Manual.
  void start_kernel(const std::string& profile) {
    profile_text_ = profile;
    standin_ = start(profile_text_);
    {
      // A restart can happen while a round is running and asking for the status through
      // kernel_status, so the phase, process id and start time must change together under the
      // lock.
      const std::lock_guard hold(status_mutex_);
      status_.phase = models::RuntimePhase::Running;
      status_.pid = static_cast<std::uint32_t>(standin_->process().pid());
      status_.started_at = base::now_utc();
    }
    // Opened once, so that profiles and settings saved before a second start are still there after
    // it.
    if (!storage_) {
      auto opened = storage::AppStorage::from_root(home() / "data");
      ASSERT_TRUE(opened);
      storage_ = *opened;
    }
    auto settings = *storage_->settings();
    settings.controller_port = standin_->controller_port();
    settings.controller_secret = std::string(kSecret);
    settings.proxy_mode = ProxyMode::Manual;
    ASSERT_TRUE(storage_->save_settings(settings));
  }

  // Saves a new profile with one revision, selects it and points request_ at the pair. The policy
  // flag matters to AI rounds, which are refused while it is off.
  void store_profile(bool policy_enabled = false) {
    auto profile = storage_->create_profile("nodes", models::InlineSource{"nodes"});
    ASSERT_TRUE(profile);
    models::OpenAiPolicy policy;
    policy.enabled = policy_enabled;
    auto revision = storage_->save_revision(profile->id, profile_text_, profile_text_, std::nullopt,
                                            {}, policy);
    ASSERT_TRUE(revision);
    ASSERT_TRUE(storage_->select_revision(profile->id, revision->id, true, profile_text_));
    // The request carries the mode revision as it is now. A test that changes the revision
    // afterwards must update request_ too, or the start is refused as out of date.
    request_ = StartArgs{profile->id, revision->id, storage_->settings()->proxy_mode_revision};
  }

  // Built anew for each call, so a changed spawn_ takes effect from the next call on, whereas the
  // status, the storage and generating_ are read through `this` whenever a callback runs. The
  // callbacks must therefore not be used after the fixture is gone.
  Environment environment() {
    return Environment{
        .manager = manager_,
        .guard = &guard_,
        .open_store = [this]() -> Result<storage::AppStorage> { return *storage_; },
        .runtime_status = [this] { return kernel_status(); },
        .policy_generation_running = [this]() -> Result<bool> { return generating_; },
        .spawn = spawn_,
    };
  }

  runtime::RuntimeStatus kernel_status() {
    const std::lock_guard hold(status_mutex_);
    return status_;
  }

  Json delay_requests() const { return standin_->get_json("/standin/delay-requests"); }

  // Polls the round until `done` holds; the last snapshot.
  Snapshot wait_for(const std::function<bool(const Snapshot&)>& done,
                    std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<Snapshot> seen;
    while (std::chrono::steady_clock::now() < end) {
      seen = manager_->snapshot();
      if (seen && done(*seen)) {
        return *seen;
      }
      std::this_thread::sleep_for(5ms);
    }
    // A non-fatal failure, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. The last snapshot is still returned, so the caller's own checks show how far the
    // round got.
    ADD_FAILURE() << "the round did not get there in time";
    return seen.value_or(Snapshot{});
  }

  // Looks at the finish time rather than the phase, so it fits rounds that complete as well as
  // those that are cancelled.
  static bool finished(const Snapshot& snapshot) { return snapshot.finished_at.has_value(); }

  // The kernel's count of delay requests still being answered, once its side has noticed the
  // client leave (it looks every 20 ms).
  int settled_in_flight() const {
    // Waits at most a second for the count to reach zero. If it does not, the last count is
    // returned and the caller's comparison with 0 fails with that number.
    const auto end = std::chrono::steady_clock::now() + 1s;
    int in_flight = delay_requests()["inFlight"];
    while (in_flight != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      in_flight = delay_requests()["inFlight"];
    }
    return in_flight;
  }

  // Given to the kernel and saved as the revision, so both describe the same nodes.
  std::string profile_text_;
  std::unique_ptr<test::RunningStandin> standin_;
  std::optional<storage::AppStorage> storage_;
  // Guards status_ between the test, which replaces it on a restart, and the runtime_status
  // callback.
  std::mutex status_mutex_;
  runtime::RuntimeStatus status_;
  bool generating_ = false;
  user_rules::ConfigurationMutationGuard guard_;
  std::shared_ptr<NodeTestManager> manager_ = std::make_shared<NodeTestManager>();
  // Empty except in the test that holds the worker back; rounds run to their end without it.
  std::function<bool(std::function<void()>)> spawn_;
  StartArgs request_;
};

TEST_F(NodeTestRound, RunsToCompletionWithEachNodesOutcome) {
  const base::TimeScaleForTest scale(0.1);  // the probe asks the kernel for 500 ms
  start_kernel(kProfile);
  store_profile();
  auto started = start_kind(environment(), request_, Kind::Manual);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->phase, Phase::Running);
  EXPECT_TRUE(started->valid);
  EXPECT_EQ(started->message, kRunningMessage);
  EXPECT_EQ(started->scope.runtime_pid, status_.pid);
  EXPECT_FALSE(started->finished_at);
  // The group lists seven members, of which six are nodes.
  ASSERT_EQ(started->nodes.size(), 6u);  // DIRECT is no node
  EXPECT_TRUE(std::ranges::all_of(
      started->nodes, [](const NodeResult& n) { return n.state == NodeState::Pending; }));

  // The same start while it runs answers the same round.
  auto again = start_kind(environment(), request_, Kind::Manual);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, started->id);

  const Snapshot done = wait_for([](const Snapshot& s) { return s.phase == Phase::Completed; });
  EXPECT_EQ(done.message, kCompletedMessage);
  EXPECT_TRUE(done.valid);
  ASSERT_TRUE(done.finished_at);
  EXPECT_TRUE(done.finished_at->ends_with("+00:00"));
  // Nodes come back sorted by name, and only a passed one carries a delay. An unreadable body, a
  // delay of 0 and a request that hangs all end as Unavailable, while a failure and a time-out
  // reported by the kernel keep states of their own.
  const std::vector<NodeResult> expected = {{"fast", NodeState::Passed, 20},
                                            {"garbled", NodeState::Unavailable, std::nullopt},
                                            {"refused", NodeState::Failed, std::nullopt},
                                            {"silent", NodeState::Timeout, std::nullopt},
                                            {"stuck", NodeState::Unavailable, std::nullopt},
                                            {"zero", NodeState::Unavailable, std::nullopt}};
  EXPECT_EQ(done.nodes, expected);
  // Six nodes with two changes each make 12, and the completion and the finish come on top, so the
  // sequence must be above 12.
  EXPECT_GT(done.sequence, 12u);  // testing and a result per node, the completion, the finish
  const Json counted = delay_requests();
  // One request per node: the second start joined the running round and sent nothing of its own.
  EXPECT_EQ(counted["total"], 6);
  EXPECT_EQ(settled_in_flight(), 0);
  // An upper bound, not an exact value, because quick answers may free a slot before four requests
  // overlap.
  EXPECT_LE(counted["peak"].get<int>(), 4);
}

TEST_F(NodeTestRound, DeadlineAndCancelLeaveNoRequestInFlight) {
  // Six nodes are more than the four probed at once, so some are still waiting when the round is
  // stopped.
  start_kernel(hanging_profile(6));
  store_profile();
  {
    // 900 s become 0.9 s; every probe hangs. The deadline comes before a probe's own limit (its
    // time-out plus a second) ends any of the first four: a probe given up on makes way for the
    // next at once, and the stand-in could count that one before it sees the old one's client go.
    const base::TimeScaleForTest scale(0.001);
    ASSERT_TRUE(start_kind(environment(), request_, Kind::Manual));
    const Snapshot ended = wait_for(finished);
    EXPECT_EQ(ended.phase, Phase::Cancelled);
    EXPECT_TRUE(ended.valid);
    EXPECT_EQ(ended.message, kDeadlineMessage);
    EXPECT_TRUE(std::ranges::none_of(
        ended.nodes, [](const NodeResult& n) { return n.state == NodeState::Testing; }));
    EXPECT_EQ(settled_in_flight(), 0);
    // Every probe hangs, so the four slots fill and stay full, and the peak is exactly 4 here.
    EXPECT_EQ(delay_requests()["peak"], 4);
  }
  // A cancel while four probes wait on the kernel.
  auto started = start_kind(environment(), request_, Kind::Manual);
  ASSERT_TRUE(started);
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Cancelling sooner could catch the round before its requests reached the kernel, and the check
  // that they are dropped would prove nothing. The time scale has ended with the block above, so
  // the 900 s deadline is far off.
  while (delay_requests()["inFlight"] != 4 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  auto cancelled = manager_->cancel(started->id);
  ASSERT_TRUE(cancelled);
  // The cancel returns at once with Cancelling; the worker still has to drop its probes and end
  // the round, hence the wait that follows.
  EXPECT_EQ(cancelled->phase, Phase::Cancelling);
  EXPECT_EQ(cancelled->message, kCancelMessage);
  const Snapshot ended = wait_for(finished);
  EXPECT_EQ(ended.phase, Phase::Cancelled);
  EXPECT_EQ(settled_in_flight(), 0);
  // The four nodes being probed go back to Pending and join the two that were never begun, so a
  // cancel leaves no half-finished result.
  EXPECT_EQ(std::ranges::count(ended.nodes, NodeState::Pending, &NodeResult::state), 6);
  // Cancelling a finished round, or another id, answers as the round stands or refuses.
  auto twice = manager_->cancel(started->id);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->phase, Phase::Cancelled);
  auto other = manager_->cancel(base::Uuid::v4());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "状态冲突: 测试任务已变化，请刷新状态");
}

TEST_F(NodeTestRound, CancelBeforeTheWorkerStartsSendsNothing) {
  start_kernel(kProfile);
  store_profile();
  std::function<void()> held;
  // Keeps the work instead of running it and reports success, which freezes the round between its
  // start and its first probe.
  spawn_ = [&held](std::function<void()> work) {
    held = std::move(work);
    return true;
  };
  auto started = start_kind(environment(), request_, Kind::Manual);
  ASSERT_TRUE(started);
  ASSERT_TRUE(manager_->cancel(started->id));
  // Until the worker has ended the round, a new start is refused.
  auto early = start_kind(environment(), request_, Kind::Manual);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), "状态冲突: 上一轮节点测试正在结束，请稍后重试");
  // Runs the worker on the test's own thread, so the round has ended when this returns and the
  // snapshot needs no polling.
  held();
  const Snapshot ended = *manager_->snapshot();
  EXPECT_EQ(ended.phase, Phase::Cancelled);
  EXPECT_EQ(ended.message, kCancelMessage);
  EXPECT_EQ(delay_requests()["total"], 0);
}

TEST_F(NodeTestRound, AKernelRestartEndsTheRoundAndStatusInvalidatesAStaleOne) {
  start_kernel(hanging_profile(2));
  store_profile();
  auto started = start_kind(environment(), request_, Kind::Manual);
  ASSERT_TRUE(started);
  // A new kernel process takes over: another process id and start time.
  auto previous = std::move(standin_);
  start_kernel(hanging_profile(2));
  // The old process is kept alive in `previous`, so its id cannot be reused and the two must
  // differ.
  ASSERT_NE(kernel_status().pid, static_cast<std::uint32_t>(previous->process().pid()));
  const Snapshot ended = wait_for(finished);
  // Released only after the round has ended, so the end is due to the changed process id and start
  // time and not to the old kernel going away.
  previous.reset();
  EXPECT_EQ(ended.phase, Phase::Cancelled);
  EXPECT_FALSE(ended.valid);
  EXPECT_EQ(ended.message, kScopeChangedMessage);

  // A finished round that is still valid becomes invalid when the proxy mode moved.
  start_kernel(kProfile);
  store_profile();
  {
    const base::TimeScaleForTest scale(0.1);
    ASSERT_TRUE(start_kind(environment(), request_, Kind::Manual));
    wait_for([](const Snapshot& s) { return s.phase == Phase::Completed; });
  }
  // The baseline: with nothing changed, reading the status leaves the round valid.
  ASSERT_TRUE(status(environment())->valid);
  auto settings = *storage_->settings();
  // A new revision alone is enough to make the round stale; the mode itself stays Manual.
  settings.proxy_mode_revision = base::Uuid::v4();
  ASSERT_TRUE(storage_->save_settings(settings));
  const std::optional<Snapshot> read = status(environment());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->valid);
  // Invalidating touches the valid flag and the message. The phase and the results stay readable,
  // and nodes[0] is "fast", the first by name.
  EXPECT_EQ(read->phase, Phase::Completed);
  EXPECT_EQ(read->message, kInvalidatedMessage);
  EXPECT_EQ(read->nodes[0].state, NodeState::Passed);
}

TEST_F(NodeTestRound, RefusesWhatItCannotTest) {
  start_kernel(kProfile);
  ASSERT_FALSE(status(environment()));
  // Gives the refusal text, or "started" if the round wrongly begins, so a mismatch is readable.
  // It captures by reference, so each call sees the current request_ and status_.
  const auto refused = [&](Kind kind) {
    auto started = start_kind(environment(), request_, kind);
    return started ? std::string("started") : started.error().display();
  };
  EXPECT_EQ(refused(Kind::Manual), "状态冲突: 请先选用订阅或本地配置");
  store_profile();
  auto settings = *storage_->settings();
  // In AI mode both kinds are refused for different reasons: Manual because the mode does not
  // match, Ai because store_profile left the policy disabled.
  settings.proxy_mode = ProxyMode::Ai;
  ASSERT_TRUE(storage_->save_settings(settings));
  EXPECT_EQ(refused(Kind::Manual), "状态冲突: AI 代理正在生效；请先在自选节点页确认切换。");
  EXPECT_EQ(refused(Kind::Ai), "状态冲突: 请先完成 AI 策略生成，再进行健康检查");
  settings.proxy_mode = ProxyMode::Manual;
  // A stored manual outbound blocks the manual round with its own message, so it is cleared again
  // before the next case.
  settings.manual_outbound = manual_outbound::ManualOutbound{request_.profile_id, "fast", "x"};
  ASSERT_TRUE(storage_->save_settings(settings));
  EXPECT_EQ(refused(Kind::Manual),
            std::string("状态冲突: ") + std::string(manual_outbound::kLegacyOutboundMessage));
  EXPECT_EQ(refused(Kind::Ai), "状态冲突: 请先切换到 AI 代理模式，再检查节点");
  settings.manual_outbound.reset();
  ASSERT_TRUE(storage_->save_settings(settings));
  request_.mode_revision = base::Uuid::v4();
  EXPECT_EQ(refused(Kind::Manual), "状态冲突: 配置已变化，请刷新后重新测试");
  // Each obstacle is removed before the next is set up, so that the expected refusal is the one
  // reached.
  request_.mode_revision = settings.proxy_mode_revision;
  status_.phase = models::RuntimePhase::Stopped;
  EXPECT_EQ(refused(Kind::Manual), "状态冲突: 请先启动核心，再测试节点；测试不会自动启动代理");
  auto profile = *storage_->load_profile(request_.profile_id);
  profile.routing_mode = models::RoutingMode::Direct;
  ASSERT_TRUE(storage_->save_profile(profile));
  // The kernel has to count as running again, or the refusal for a stopped kernel would hide the
  // one for direct mode.
  status_.phase = models::RuntimePhase::Running;
  EXPECT_EQ(refused(Kind::Manual), "状态冲突: 直连模式不使用代理节点，请切回规则或全局模式后测试");
  // None of the refused starts may leave a round behind.
  EXPECT_FALSE(manager_->snapshot());
}

TEST_F(NodeTestRound, AiRoundTestsOnlyTheFailoverGroup) {
  const base::TimeScaleForTest scale(0.1);
  const std::string failover(kFailoverGroup);
  start_kernel(R"(mode: rule
proxies:
  - {name: "US 1", type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: 15}
  - {name: "JP 2", type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: fail}
  - {name: other, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: 5}
proxy-groups:
  - {name: "🤖 OpenAI 自动灾备", type: select, proxies: [REJECT, "US 1", "JP 2"]}
  - {name: Proxy, type: select, proxies: [other]}
rules:
  - MATCH,Proxy
)");
  // The policy is enabled here, so generating_ is the one thing that blocks the first start below.
  store_profile(true);
  auto settings = *storage_->settings();
  settings.proxy_mode = ProxyMode::Ai;
  ASSERT_TRUE(storage_->save_settings(settings));
  // Uses the revision stored with the settings just saved, so the request is not refused as out of
  // date.
  request_.mode_revision = settings.proxy_mode_revision;
  generating_ = true;
  auto refused = start_kind(environment(), request_, Kind::Ai);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "状态冲突: 请先完成 AI 策略生成，再进行健康检查");
  generating_ = false;
  auto started = start_kind(environment(), request_, Kind::Ai);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->scope.kind, Kind::Ai);
  const Snapshot done = wait_for(finished);
  EXPECT_EQ(done.phase, Phase::Completed);
  // REJECT is in the failover group but is no node, and "other" belongs to Proxy alone, so two
  // results remain, sorted by name.
  const std::vector<NodeResult> expected = {{"JP 2", NodeState::Failed, std::nullopt},
                                            {"US 1", NodeState::Passed, 15}};
  EXPECT_EQ(done.nodes, expected);
}

}  // namespace
}  // namespace quorvine::node_test
