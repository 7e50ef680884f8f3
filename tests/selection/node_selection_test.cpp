#include "selection/node_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "config_tx/manual_outbound.hpp"
#include "kernel_standin/standin_fixture.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"
#include "support/scripted_servers.hpp"

namespace quorvine::node_selection {
namespace {

namespace fs = std::filesystem;
using manual_outbound::ProxyMode;
using mihomo_api::ProxyWriteState;
using namespace std::chrono_literals;

// US 01 can be chosen, the 2x in JP 02 is read as a multiplier of 2.0, and HK 03 is turned down
// for its region when chosen in the failover group.
const std::string kUs = "🇺🇸 US 01";
const std::string kJp = "🇯🇵 JP 02 [2x]";
const std::string kHk = "HK 03";
const std::string kFailover(kFailoverGroup);

// Select, url-test and fallback groups, a group of groups, a provider and the failover group.
const std::string kProfile = R"(mode: rule
proxies:
  - {name: "🇺🇸 US 01", type: http, server: 203.0.113.7, port: 443, x-standin-delay-ms: 30}
  - {name: "🇯🇵 JP 02 [2x]", type: http, server: relay.example.lan, port: 8443, x-standin-delay-ms: 40}
  - {name: "HK 03", type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: 50}
proxy-providers:
  extra:
    type: inline
    payload:
      - {name: provided, type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, Backup, "🇺🇸 US 01", "🇯🇵 JP 02 [2x]"]}
  - {name: Auto, type: url-test, proxies: ["🇺🇸 US 01", "HK 03"], url: 'http://127.0.0.1:9/', interval: 3600, lazy: true}
  - {name: Backup, type: fallback, proxies: ["HK 03", "🇯🇵 JP 02 [2x]"], url: 'http://127.0.0.1:9/', interval: 3600, lazy: true}
  - {name: Provided, type: select, use: [extra]}
  - {name: "🤖 OpenAI 自动灾备", type: select, proxies: [REJECT, "🇺🇸 US 01", "🇯🇵 JP 02 [2x]", "HK 03"]}
rules:
  - MATCH,Proxy
)";

// Version 2 is the screening that counts as current; the clear test passes 1 to get a policy
// without automatic restore. The order of the names matters too, since US 01 as the first is where
// a clear returns the failover group.
models::OpenAiPolicy screened_policy(std::uint32_t benchmark_version = 2) {
  models::OpenAiPolicy policy;
  policy.enabled = true;
  policy.benchmark_version = benchmark_version;
  for (const std::string& name : {kUs, kJp, kHk}) {
    models::OpenAiNodeScore score;
    score.name = name;
    policy.selected_nodes.push_back(score);
  }
  return policy;
}

// Counts calls to the stability hooks; nothing runs behind them, so a test sees just what the
// selection asked for.
struct Told {
  int invalidated = 0;
  int resumed = 0;
  int woken = 0;
  int confirmed = 0;
};

class NodeSelection : public test::StandinTest {
 protected:
  void start_kernel(const test::Env& env = {}) {
    test::Env with_log = env;
    with_log.emplace_back("MIHOMO_STANDIN_REQUEST_LOG", (home() / "requests.log").string());
    standin_ = start(profile_text_, with_log);
    auto opened = storage::AppStorage::from_root(home() / "data");
    ASSERT_TRUE(opened);
    storage_ = *opened;
    auto settings = *storage_->settings();
    settings.controller_port = standin_->controller_port();
    settings.controller_secret = std::string(kSecret);
    ASSERT_TRUE(storage_->save_settings(settings));
  }

  void store_profile(ProxyMode mode, const models::OpenAiPolicy& policy = screened_policy(),
                     models::RoutingMode routing = models::RoutingMode::Rule) {
    // Changes the stored settings rather than fresh ones, so a controller port that a test has
    // pointed elsewhere stays in force.
    auto settings = *storage_->settings();
    settings.proxy_mode = mode;
    ASSERT_TRUE(storage_->save_settings(settings));
    // Each call makes a new profile and moves profile_ and revision_ to it; a pin saved for an
    // earlier profile does not carry over.
    auto profile = storage_->create_profile("groups", models::InlineSource{"groups"});
    ASSERT_TRUE(profile);
    profile_ = profile->id;
    auto revision =
        storage_->save_revision(profile_, profile_text_, profile_text_, std::nullopt, {}, policy);
    ASSERT_TRUE(revision);
    revision_ = revision->id;
    ASSERT_TRUE(storage_->select_revision(profile_, revision_, true, profile_text_));
    if (routing != models::RoutingMode::Rule) {
      auto record = *storage_->load_profile(profile_);
      record.routing_mode = routing;
      ASSERT_TRUE(storage_->save_profile(record));
    }
  }

  // Read from the storage on each use, so a choice carries the revision as it stands after the
  // latest settings were saved.
  base::Uuid mode_revision() const { return storage_->settings()->proxy_mode_revision; }

  // Built anew for each call. The lambdas reach running_, storage_ and told_ through this and see
  // later changes, but resolve_costs_, cost_rows_, snapshot_ and list_cache_ are taken as they are
  // now.
  Environment environment() {
    return Environment{
        .guard = guard_,
        .open_store = [this]() -> Result<storage::AppStorage> { return *storage_; },
        .running_identity = [this] { return running_; },
        .resolve_costs = resolve_costs_,
        .cost_rows = cost_rows_,
        .stability =
            Stability{
                .invalidate_observations = [this] { ++told_.invalidated; },
                .resume_ranked_selection = [this] { ++told_.resumed; },
                .wake = [this] { ++told_.woken; },
                .confirm_screened_outlet =
                    [this](const base::Uuid&, const base::Uuid&,
                           const user_rules::RunningIdentity&) { ++told_.confirmed; },
                .permits_screened_node = {},
                .snapshot = snapshot_,
            },
        .list_cache = list_cache_,
    };
  }

  // Passes the scope that is current: the profile, its revision and the mode revision. The tests
  // of a stale scope call select themselves.
  Result<SelectionReceipt> choose(const std::string& group, std::optional<std::string> node) {
    return select(environment(), group, node, profile_, revision_, mode_revision());
  }

  nlohmann::json group(const std::string& name) const {
    return standin_->get_json("/proxies/" + test::path_segment(name));
  }

  std::optional<std::string> pin() const { return *storage_->openai_manual_node(profile_); }

  // The controller writes (PUT, DELETE) the kernel saw.
  std::vector<std::string> writes() const {
    // Reads the whole log again on each call, so callers remember the earlier size to find what
    // one choice added. With no log file the list is empty.
    std::ifstream in(home() / "requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("GET ")) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::string profile_text_ = kProfile;
  std::unique_ptr<test::RunningStandin> standin_;
  std::optional<storage::AppStorage> storage_;
  user_rules::ConfigurationMutationGuard guard_;
  // Stands for the running kernel; a test clears it for a stopped kernel or changes the process id
  // for a restart.
  std::optional<user_rules::RunningIdentity> running_ =
      user_rules::RunningIdentity{.process_id = 77, .started_at = base::Timestamp(5s)};
  base::Uuid profile_;
  base::Uuid revision_;
  Told told_;
  openai_cost::PreferencesResolver resolve_costs_ = &openai_cost::resolve_default_preferences;
  CostRows cost_rows_ = &name_rows;
  std::function<base::json::Value()> snapshot_;
  // Null unless a test sets it, so the other tests build each list without a cache.
  std::shared_ptr<ListCache> list_cache_;
};

struct Expected {
  std::optional<std::string> code;  // an error's code, else a receipt
  std::string text;                 // the error's text, or the receipt as JSON
  std::vector<std::string> writes;  // what reached the kernel
};

// Compares the code and text, or the whole receipt; want.writes is left to the caller, which knows
// where the log stood before.
void expect(const Result<SelectionReceipt>& got, const Expected& want) {
  if (want.code) {
    ASSERT_FALSE(got) << record::write_compact(*got);
    EXPECT_EQ(got.error().code(), *want.code);
    EXPECT_EQ(got.error().text(), want.text);
  } else {
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(record::write_compact(*got), want.text);
  }
}

TEST_F(NodeSelection, GroupsOutsideTheFailoverFollowTheRuleTableInManualMode) {
  start_kernel();
  store_profile(ProxyMode::Manual);
  struct Row {
    std::string group;
    std::optional<std::string> node;
    Expected want;
  };
  const std::string kPutAuto = "PUT /proxies/Auto";
  // The rows share one kernel and run in order: the choice of HK 03 in Auto leaves it fixed there,
  // and the next row's DELETE lifts that and shows the group back on US 01. Rows with neither code
  // nor text check just that the write was accepted, and refused rows must leave the log
  // untouched.
  const std::vector<Row> rows = {
      {"Proxy",
       kUs,
       {std::nullopt,
        R"({"writeState":"accepted","group":"Proxy","groupType":"Selector","now":"🇺🇸 US 01","fixed":null,"manualNode":null,"outlet":null,"outletError":null})",
        {"PUT /proxies/Proxy"}}},
      {"Proxy", std::nullopt, {"INVALID_INPUT", "该策略组没有自动选择模式", {}}},
      {"Proxy", "provided", {"STATE_CONFLICT", "节点已不在此策略组中，请刷新后重新选择", {}}},
      {"Provided",
       "provided",
       {std::nullopt,
        R"({"writeState":"accepted","group":"Provided","groupType":"Selector","now":"provided","fixed":null,"manualNode":null,"outlet":null,"outletError":null})",
        {"PUT /proxies/Provided"}}},
      {"Auto",
       kHk,
       {std::nullopt,
        R"({"writeState":"accepted","group":"Auto","groupType":"URLTest","now":"HK 03","fixed":"HK 03","manualNode":null,"outlet":null,"outletError":null})",
        {kPutAuto}}},
      // An empty `fixed` reads back as null.
      {"Auto",
       std::nullopt,
       {std::nullopt,
        R"({"writeState":"accepted","group":"Auto","groupType":"URLTest","now":"🇺🇸 US 01","fixed":null,"manualNode":null,"outlet":null,"outletError":null})",
        {"DELETE /proxies/Auto"}}},
      {"Backup", std::nullopt, {std::nullopt, "", {"DELETE /proxies/Backup"}}},
      {"GLOBAL", "REJECT", {std::nullopt, "", {"PUT /proxies/GLOBAL"}}},
      {"No such group", kUs, {"CORE_ERROR", "Mihomo API HTTP 404", {}}},
      {kFailover,
       kUs,
       {"STATE_CONFLICT", std::string(manual_outbound::kManualModeActiveMessage), {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group + " " + row.node.value_or("(clear)"));
    const std::size_t before = writes().size();
    auto got = choose(row.group, row.node);
    if (row.want.code || !row.want.text.empty()) {
      expect(got, row.want);
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->write_state, ProxyWriteState::Accepted);
    }
    const std::vector<std::string> seen = writes();
    EXPECT_EQ(
        std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
        row.want.writes);
  }
  EXPECT_EQ(group("Proxy")["now"], kUs);
  EXPECT_EQ(group("GLOBAL")["now"], "REJECT");
  EXPECT_EQ(told_.invalidated, 0) << "only the failover group concerns the stability loop";
  EXPECT_FALSE(guard_.busy());
  // Ten rows, ten permits: a refused choice takes it as well, and the guard is free again at the
  // end.
  EXPECT_EQ(guard_.generation(), 10u) << "every call took the permit once";
}

TEST_F(NodeSelection, TheFailoverGroupFollowsTheRuleTableInAiMode) {
  start_kernel();
  store_profile(ProxyMode::Ai);
  // The refusal repeats the reason the name parser gives, so the test takes it from there and does
  // not fix the wording.
  const std::string hk_reason = node_metadata::parse(kHk).region_reason;
  struct Row {
    std::string group;
    std::optional<std::string> node;
    Expected want;
    std::optional<std::string> pin_after;
  };
  // Each row starts from the pin and choice the last one left. JP 02 is pinned by a choice; the
  // clear then drops the pin and writes US 01, and the second clear finds US 01 in place and sends
  // nothing. HK 03 is among the screened nodes and is still refused, because the region is checked
  // on top of the screening.
  const std::vector<Row> rows = {
      {"Proxy",
       kUs,
       {"STATE_CONFLICT", std::string(manual_outbound::kAiModeActiveMessage), {}},
       {}},
      {kFailover,
       "REJECT",
       {"INVALID_INPUT", node_metadata::parse("REJECT").region_reason, {}},
       {}},
      {kFailover, kHk, {"INVALID_INPUT", hk_reason, {}}, {}},
      {kFailover, "provided", {"STATE_CONFLICT", "节点已不在此策略组中，请刷新后重新选择", {}}, {}},
      {kFailover,
       kJp,
       {std::nullopt,
        R"({"writeState":"accepted","group":"🤖 OpenAI 自动灾备","groupType":"Selector","now":"🇯🇵 JP 02 [2x]","fixed":null,"manualNode":"🇯🇵 JP 02 [2x]","outlet":null,"outletError":null})",
        {"PUT /proxies/" + kFailover}},
       kJp},
      // The clear hands the group back to the first screened candidate without a kernel request
      // of its own; the candidate's write is the restore's.
      {kFailover,
       std::nullopt,
       {std::nullopt,
        R"({"writeState":"accepted","group":"🤖 OpenAI 自动灾备","groupType":"Selector","now":"🇺🇸 US 01","fixed":null,"manualNode":null,"outlet":"confirmed","outletError":null})",
        {"PUT /proxies/" + kFailover}},
       std::nullopt},
      // Already on the candidate: confirmed without a write.
      {kFailover,
       std::nullopt,
       {std::nullopt,
        R"({"writeState":"accepted","group":"🤖 OpenAI 自动灾备","groupType":"Selector","now":"🇺🇸 US 01","fixed":null,"manualNode":null,"outlet":"confirmed","outletError":null})",
        {}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group + " " + row.node.value_or("(clear)"));
    const std::size_t before = writes().size();
    expect(choose(row.group, row.node), row.want);
    const std::vector<std::string> seen = writes();
    EXPECT_EQ(
        std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
        row.want.writes);
    EXPECT_EQ(pin(), row.pin_after);
  }
  EXPECT_EQ(group(kFailover)["now"], kUs);
  // Three rows go through, one choice and two clears: that matches three invalidations, and the
  // two clears match the two confirmations and two wakes.
  EXPECT_EQ(told_.confirmed, 2);
  EXPECT_EQ(told_.woken, 2);
  EXPECT_EQ(told_.invalidated, 3);
}

TEST_F(NodeSelection, AClearWithoutAnActivePolicyOrCandidateFollowsTheRestOfTheTable) {
  start_kernel();
  // A policy of an older screening: no automatic restore, and a Selector has nothing to clear.
  store_profile(ProxyMode::Ai, screened_policy(1));
  expect(choose(kFailover, std::nullopt), {"INVALID_INPUT", "该策略组没有自动选择模式", {}});
  EXPECT_TRUE(writes().empty());

  // No screened node passes the budget: waiting, the pin cleared, the loop asked to resume.
  store_profile(ProxyMode::Ai);
  // The pin is there to be removed: a clear that finds no candidate must still drop it.
  ASSERT_TRUE(storage_->save_openai_manual_node(profile_, kJp));
  // Value mode with no multiplier known for a node leaves the screened nodes outside the budget.
  resolve_costs_ = [](std::string_view, std::string_view) -> Result<openai_cost::ResolvedCosts> {
    openai_cost::ResolvedCosts costs;
    costs.mode = openai_cost::CostMode::Value;
    return costs;
  };
  // The group stays on REJECT with nothing sent, yet the clear is accepted: waiting means the pin
  // is gone and no node has taken over.
  expect(
      choose(kFailover, std::nullopt),
      {std::nullopt,
       R"({"writeState":"accepted","group":"🤖 OpenAI 自动灾备","groupType":"Selector","now":"REJECT","fixed":null,"manualNode":null,"outlet":"waiting","outletError":null})",
       {}});
  EXPECT_EQ(pin(), std::nullopt);
  EXPECT_EQ(told_.resumed, 1);
  EXPECT_TRUE(writes().empty());
  // The same budget refuses a choice.
  expect(choose(kFailover, kUs), {"INVALID_INPUT", "所选节点不符合当前预算限制", {}});
}

TEST_F(NodeSelection, ARestoreThatFailsIsReportedAndLogged) {
  const base::Clock& clock = base::Clock::system();
  // The journal must be in place before the choice, since the entry is read back from it below.
  const app_log::ScopedJournalForTest journal((home() / "app-log.json").string(), 7, clock);
  start_kernel();
  store_profile(ProxyMode::Ai);
  ASSERT_TRUE(storage_->save_openai_manual_node(profile_, kJp));
  // The failure hits the restore, not the clear: the pin is gone by the end and only the outlet is
  // unverified.
  resolve_costs_ = [](std::string_view, std::string_view) -> Result<openai_cost::ResolvedCosts> {
    return fail(AppError::invalid_input("倍率需在 0.01～1000 之间，最多设置 300 个显式节点"));
  };
  // An error inside the restore does not fail the call. The receipt leaves what is unknown null
  // and carries the error's display text in outletError.
  expect(
      choose(kFailover, std::nullopt),
      {std::nullopt,
       R"({"writeState":"unknown","group":"🤖 OpenAI 自动灾备","groupType":null,"now":null,"fixed":null,"manualNode":null,"outlet":"unverified","outletError":"输入错误: 倍率需在 0.01～1000 之间，最多设置 300 个显式节点"})",
       {}});
  EXPECT_EQ(pin(), std::nullopt) << "the clear itself holds";
  EXPECT_EQ(told_.woken, 1);
  const auto entries = journal.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(
      entries.back().message,
      "OpenAI 自动灾备恢复未确认：输入错误: 倍率需在 0.01～1000 之间，最多设置 300 个显式节点");
  EXPECT_EQ(entries.back().source, static_cast<std::uint8_t>(app_log::LogSource::NodeStability));
}

TEST_F(NodeSelection, WriteOutcomesKeepOrRestoreThePin) {
  struct Row {
    const char* name;
    std::string faults;
    bool already_on_node;  // the kernel already uses the node before the write
    Expected want;
    std::optional<std::string> pin_after;
  };
  const std::string put = "PUT /proxies/" + kFailover;
  // A 500 leaves open whether the write took hold, so the group read back decides: on US 01 the
  // new pin stays, on REJECT the old pin JP 02 returns. A 404 is a definite refusal and becomes an
  // error with the old pin in place.
  const std::vector<Row> rows = {
      {"2xx",
       "",
       false,
       {std::nullopt,
        R"({"writeState":"accepted","group":"🤖 OpenAI 自动灾备","groupType":"Selector","now":"🇺🇸 US 01","fixed":null,"manualNode":"🇺🇸 US 01","outlet":null,"outletError":null})",
        {put}},
       kUs},
      {"500, the group did not move",
       put + "=status:500",
       false,
       {std::nullopt,
        R"({"writeState":"unknown","group":"🤖 OpenAI 自动灾备","groupType":"Selector","now":"REJECT","fixed":null,"manualNode":"🇯🇵 JP 02 [2x]","outlet":null,"outletError":null})",
        {put}},
       kJp},
      {"500, the read-back shows the node",
       put + "=status:500",
       true,
       {std::nullopt,
        R"({"writeState":"unknown","group":"🤖 OpenAI 自动灾备","groupType":"Selector","now":"🇺🇸 US 01","fixed":null,"manualNode":"🇺🇸 US 01","outlet":null,"outletError":null})",
        {put}},
       kUs},
      {"404",
       put + "=status:404",
       false,
       {"CORE_ERROR", "核心拒绝节点操作（HTTP 404）", {put}},
       kJp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts the row with an empty log, so writes() can be compared whole; removing a file that is
    // not there yet is no error.
    fs::remove(home() / "requests.log");
    // A group whose first member is the node already uses it before the write.
    profile_text_ = kProfile;
    if (row.already_on_node) {
      const std::string members = "proxies: [REJECT, \"🇺🇸 US 01\",";
      profile_text_.replace(profile_text_.find(members), members.size(),
                            "proxies: [\"🇺🇸 US 01\", REJECT,");
    }
    start_kernel(row.faults.empty() ? test::Env{}
                                    : test::Env{{"MIHOMO_STANDIN_HTTP_FAULTS", row.faults}});
    store_profile(ProxyMode::Ai);
    // An older, different pin shows whether a failed write puts back what was there or merely
    // leaves nothing.
    ASSERT_TRUE(storage_->save_openai_manual_node(profile_, kJp));
    expect(choose(kFailover, kUs), row.want);
    EXPECT_EQ(writes(), row.want.writes);
    EXPECT_EQ(pin(), row.pin_after);
  }
}

TEST_F(NodeSelection, ARequestThatCannotBeBuiltSendsNothing) {
  start_kernel();
  // A secret with a line break cannot go into a request header. Building the client still
  // succeeds; the write is what fails, before it is sent.
  const auto client = mihomo_api::MihomoApiClient::build_client(standin_->controller_port(),
                                                                "line\nbreak", 1000ms, true);
  ASSERT_TRUE(client);
  const auto written = client->write_proxy_choice("Proxy", kUs);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "节点请求无效，未发送");
  EXPECT_TRUE(writes().empty());
}

TEST_F(NodeSelection, AStaleScopeOrAnotherChangeRefusesBeforeAnythingIsSent) {
  start_kernel();
  store_profile(ProxyMode::Manual);
  const base::Uuid other = base::Uuid::v4();
  // One part of the scope is wrong at a time, so each refusal can be told by its text: a foreign
  // profile and a stopped kernel give the observation message, a foreign mode revision its own.
  auto stale_profile = select(environment(), "Proxy", kUs, other, revision_, mode_revision());
  ASSERT_FALSE(stale_profile);
  EXPECT_EQ(stale_profile.error().text(), user_rules::kObservationChangedMessage);
  auto stale_mode = select(environment(), "Proxy", kUs, profile_, revision_, other);
  ASSERT_FALSE(stale_mode);
  EXPECT_EQ(stale_mode.error().text(), manual_outbound::kRevisionChangedMessage);
  running_.reset();
  auto stopped = choose("Proxy", kUs);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), user_rules::kObservationChangedMessage);
  // The identity is put back so that the held permit is the only reason left to refuse the next
  // choice.
  running_ = user_rules::RunningIdentity{.process_id = 77, .started_at = base::Timestamp(5s)};

  // Another change holds the permit past the wait.
  {
    // Runs the wait on a shortened time scale, so the refusal comes soon although held keeps the
    // permit until the end of this block.
    const base::TimeScaleForTest fast(0.05);
    auto held = user_rules::acquire_configuration(guard_);
    ASSERT_TRUE(held);
    auto busy = choose("Proxy", kUs);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), user_rules::kNodeSelectionBusyMessage);
  }
  EXPECT_TRUE(writes().empty());
}

// ---- the proxy list ----

std::string without_uuids(const std::string& text) {
  return std::regex_replace(
      text, std::regex(R"("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")"),
      R"("<uuid>")");
}

// The stand-in's own identifiers and the run's UUIDs differ from run to run, and the groups'
// start-up health checks fill the delay records at their own pace. What a url-test or fallback
// group stands on follows those records (which member answered first), so only its membership is
// kept.
std::string normalised(nlohmann::json answer) {
  for (auto& [name, entry] : answer["proxies"].items()) {
    // Replaces the value only where the key exists, so a missing or added key still shows up
    // against the golden file.
    for (const char* key : {"alive", "extra", "history"}) {
      if (entry.is_object() && entry.contains(key)) {
        entry[key] = "<delay records>";
      }
    }
    if (entry.is_object() &&
        (entry.value("type", "") == "URLTest" || entry.value("type", "") == "Fallback")) {
      const nlohmann::json& members = entry["all"];
      const bool member = std::find(members.begin(), members.end(), entry["now"]) != members.end();
      EXPECT_TRUE(member) << name << " stands on " << entry["now"] << ", not one of its members";
      // A choice outside the group's members has failed the test already and is left in the text
      // as it is.
      entry["now"] = member ? "<a member its health checks chose>" : entry["now"];
    }
  }
  std::string text = answer.dump(2);
  // Relies on the space after the colon that the indented dump writes.
  text = std::regex_replace(text, std::regex(R"("id": "[^"]*")"), R"("id": "<id>")");
  return without_uuids(text) + "\n";
}

// With the variable set the file is first rewritten from the result, so the comparison that
// follows passes. Without it a missing file reads as empty text and fails against a real answer.
void expect_golden_text(const std::string& actual, const std::string& file) {
  const fs::path path = fs::path(QUORVINE_SELECTION_GOLDEN) / file;
  if (std::getenv("QUORVINE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << actual;
  }
  std::ifstream in(path);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << file;
}

void expect_golden(const nlohmann::json& answer, const std::string& file) {
  expect_golden_text(normalised(answer), file);
}

// A node's metadata in the list: its place in the answer's table of distinct metadata.
nlohmann::json metadata_of(const nlohmann::json& answer, const std::string& name) {
  // The lookups on a const value need the name to be in the list already; a const operator[] adds
  // no entry.
  const nlohmann::json& place = answer["proxies"][name]["metadata"];
  EXPECT_TRUE(place.is_number_unsigned()) << name << ": " << place;
  // Null for a bad place lets the caller's comparison fail instead of reading the table with it;
  // at() throws on a place past the end.
  return place.is_number_unsigned() ? answer["nodeMetadata"].at(place.get<std::size_t>())
                                    : nlohmann::json();
}

TEST_F(NodeSelection, TheProxyListInManualModeAddsOnlyTheScope) {
  start_kernel();
  store_profile(ProxyMode::Manual);
  auto listed = proxies(environment());
  ASSERT_TRUE(listed) << listed.error().display();
  // These three are what select asks for as its scope, so they can be passed on from the list to a
  // choice.
  EXPECT_EQ((*listed)["profileId"], profile_.to_string());
  EXPECT_EQ((*listed)["revisionId"], revision_.to_string());
  EXPECT_EQ((*listed)["modeRevision"], mode_revision().to_string());
  expect_golden(*listed, "proxies_manual.json");
  EXPECT_EQ(guard_.generation(), 0u) << "a reading never advances the generation";
}

TEST_F(NodeSelection, TheProxyListInAiModeAddsCostsThePinAndTheRanking) {
  start_kernel();
  store_profile(ProxyMode::Ai);
  ASSERT_TRUE(storage_->save_openai_manual_node(profile_, kHk));
  // The ids are copied into the hook now, so it goes on naming this first profile after another is
  // stored further down; that is why the ranking is missing there.
  snapshot_ = [profile = profile_.to_string(), revision = revision_.to_string()] {
    return base::json::Value{{"enabled", true},
                             {"profileId", profile},
                             {"revisionId", revision},
                             {"current", nullptr},
                             {"nodes", base::json::Value::array()}};
  };
  auto listed = proxies(environment());
  ASSERT_TRUE(listed) << listed.error().display();
  const nlohmann::json& failover = (*listed)["proxies"][kFailover];
  // The group stands on REJECT and the pinned node is not region-eligible: the pin is paused.
  EXPECT_EQ(failover["now"], "REJECT");
  EXPECT_EQ(failover["manualNode"], kHk);
  EXPECT_EQ(failover["pausedManualNode"], kHk);
  EXPECT_EQ((*listed)["proxies"]["GLOBAL"]["withinCostBudget"], true);
  EXPECT_FALSE((*listed)["proxies"]["GLOBAL"].contains("metadata"));
  // Each node's metadata is what its name claims, each distinct one listed once.
  const nlohmann::json& table = (*listed)["nodeMetadata"];
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      EXPECT_NE(table[i], table[j]) << "rows " << i << " and " << j;
    }
  }
  for (const std::string& name : {kUs, kJp, kHk}) {
    EXPECT_EQ(metadata_of(*listed, name),
              nlohmann::json::parse(record::write_compact(node_metadata::parse(name))))
        << name;
  }
  expect_golden(*listed, "proxies_ai.json");
  // The text the page receives is the same list (the health checks may have added a delay
  // record in between).
  const auto text = proxies_text(environment());
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(normalised(nlohmann::json::parse(*text)), normalised(*listed));

  // Routing mode `global`: no paused pin, the pin stays the manual node.
  store_profile(ProxyMode::Ai, screened_policy(), models::RoutingMode::Global);
  ASSERT_TRUE(storage_->save_openai_manual_node(profile_, kHk));
  auto global = proxies(environment());
  ASSERT_TRUE(global) << global.error().display();
  EXPECT_TRUE((*global)["proxies"][kFailover]["pausedManualNode"].is_null());
  EXPECT_EQ((*global)["proxies"][kFailover]["manualNode"], kHk);
  EXPECT_FALSE(global->contains("openaiRanking")) << "the ranking belongs to another profile";
}

// A controller's 200 answer with `body`.
test::ScriptedResponse answering(std::string body) {
  test::ScriptedResponse response;
  response.body = std::move(body);
  return response;
}

// The page's text is the tree's text byte for byte, whatever the kernel writes: set into the
// kernel's own text where that is in the tree's form already, written from the tree otherwise.
TEST_F(NodeSelection, TheListsTextIsTheTreesTextWhateverTheKernelWrites) {
  start_kernel();
  const nlohmann::json live = standin_->get_json("/proxies");
  test::ScriptedServer kernel;
  auto settings = *storage_->settings();
  settings.controller_port = kernel.port();
  ASSERT_TRUE(storage_->save_settings(settings));
  const std::string failover = nlohmann::json(kFailover).dump();
  const std::string selector = R"({"all":["REJECT","HK 03"],"now":"REJECT","type":"Selector"})";
  // Its bytes F0 9F A5 sort after the failover name's F0 9F A4, so this key shows what happens to
  // an entry behind the failover group's place.
  const std::string kiwi = nlohmann::json("\xF0\x9F\xA5\x9D kiwi").dump();  // after the failover
  struct Case {
    const char* name;
    std::string body;
  };
  // Each body is either taken in the kernel's spelling or rebuilt from the tree. The one with the
  // list's own keys checks that a value such as "metadata":"m" ends the same on both ways,
  // although the key is there already.
  const std::vector<Case> cases = {
      {"the kernel's own form", live.dump()},
      {"white space", live.dump(2) + "\n"},
      {"the keys out of order",
       R"({"proxies":{"HK 03":{"type":"Http","name":"HK 03"},"GLOBAL":{"type":"Selector"}}})"},
      {"a key twice", R"({"proxies":{"HK 03":{"type":"Http","type":"Socks5"}}})"},
      {"escapes and fractions the writer spells otherwise",
       R"({"proxies":{"HK 03":{"name":"HK\/03 \u00e9","type":"Http","x":1.50}}})"},
      {"no failover group, a name after its place",
       R"({"proxies":{"HK 03":{"type":"Http"},)" + kiwi + R"(:{"type":"Http"}}})"},
      {"the failover group a selector among others", R"({"proxies":{"HK 03":{"type":"Http"},)" +
                                                         failover + ":" + selector + "," + kiwi +
                                                         R"(:{"type":"Http"}}})"},
      {"the failover group of another type",
       R"({"proxies":{)" + failover + R"(:{"all":["HK 03"],"now":"HK 03","type":"URLTest"}}})"},
      {"the failover group no object", R"({"proxies":{)" + failover + R"(:"REJECT"}})"},
      {"entries that are no objects", R"({"proxies":{"GLOBAL":[1],"HK 03":null}})"},
      {"\"proxies\" no object", R"({"proxies":[1,2],"version":"x"})"},
      {"no \"proxies\"", R"({"other":{"HK 03":{"type":"Http"}}})"},
      {"the list's own keys already there",
       R"({"costMode":"x","modeRevision":1,"nodeMetadata":[],"openaiRanking":2,"profileId":3,)"
       R"("proxies":{"HK 03":{"manualNode":0,"metadata":"m","trafficMultiplier":9,"type":"Http",)"
       R"("withinCostBudget":"y"}},"revisionId":4,"zzz":5})"},
      {"an empty list", R"({"proxies":{}})"},
  };
  // Priced nodes in the value mode, one of them no node of the profile's.
  resolve_costs_ = [](std::string_view, std::string_view) -> Result<openai_cost::ResolvedCosts> {
    openai_cost::ResolvedCosts costs;
    costs.mode = openai_cost::CostMode::Value;
    costs.max_multiplier = 1.5;
    // Against the limit of 1.5, HK 03 at 1.25 is within and the kiwi at 2.0 is over; GLOBAL is
    // listed with no price.
    costs.multipliers = {{"HK 03", 1.25}, {"\xF0\x9F\xA5\x9D kiwi", 2.0}, {"GLOBAL", std::nullopt}};
    return costs;
  };
  // Reads the ids through this at each call, so the ranking follows the profile stored for the
  // mode at hand.
  snapshot_ = [this] {
    return base::json::Value{{"enabled", true},
                             {"profileId", profile_.to_string()},
                             {"revisionId", revision_.to_string()},
                             {"nodes", base::json::Value::array()}};
  };
  for (const ProxyMode mode : {ProxyMode::Manual, ProxyMode::Ai}) {
    store_profile(mode);
    ASSERT_TRUE(storage_->save_openai_manual_node(profile_, kHk));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == ProxyMode::Ai ? " (AI mode)" : " (manual mode)"));
      // The same body serves both calls below, and the tree is the reference for the text.
      kernel.script("/proxies", answering(c.body));
      const auto tree = proxies(environment());
      ASSERT_TRUE(tree) << tree.error().display();
      const auto text = proxies_text(environment());
      ASSERT_TRUE(text) << text.error().display();
      // The reference is dumped without indent, with UTF-8 left unescaped and bad bytes replaced;
      // other settings would differ from the text in bytes alone.
      EXPECT_EQ(*text, tree->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  // An answer that is no JSON object fails both alike.
  for (const std::string body : {"[1]", "{\"proxies\":", "not json"}) {
    SCOPED_TRACE(body);
    kernel.script("/proxies", answering(body));
    const auto text = proxies_text(environment());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), node_details::kNoProxyListText);
  }
}

// The page's text for a fixed kernel answer, byte for byte: the kernel's own form and the same
// list with white space (which goes through the tree) give the fixture's text in both modes.
TEST_F(NodeSelection, TheListsTextIsTheFixturesByteForByte) {
  start_kernel();
  test::ScriptedServer kernel;
  auto settings = *storage_->settings();
  settings.controller_port = kernel.port();
  ASSERT_TRUE(storage_->save_settings(settings));
  std::ifstream in(fs::path(QUORVINE_SELECTION_GOLDEN) / "kernel_proxies.json");
  std::stringstream compact;
  compact << in.rdbuf();
  // One space of indent puts white space inside the object, which is enough to send this copy
  // through the tree.
  const std::string spaced = nlohmann::json::parse(compact.str()).dump(1);
  // Priced nodes in the value mode, one of them over the budget.
  resolve_costs_ = [](std::string_view, std::string_view) -> Result<openai_cost::ResolvedCosts> {
    openai_cost::ResolvedCosts costs;
    costs.mode = openai_cost::CostMode::Value;
    costs.max_multiplier = 1.5;
    costs.multipliers = {{kHk, 1.25}, {kJp, 2.0}};
    return costs;
  };
  snapshot_ = [this] {
    return base::json::Value{{"enabled", true},
                             {"profileId", profile_.to_string()},
                             {"revisionId", revision_.to_string()},
                             {"current", kUs},
                             {"nodes", base::json::Value::array()}};
  };
  for (const auto& [mode, file] : {std::pair{ProxyMode::Manual, "proxies_manual.txt"},
                                   std::pair{ProxyMode::Ai, "proxies_ai.txt"}}) {
    store_profile(mode);
    ASSERT_TRUE(storage_->save_openai_manual_node(profile_, kHk));
    // Both bodies are held against the same file, so the two ways must agree with each other as
    // well.
    for (const std::string& body : {compact.str(), spaced}) {
      SCOPED_TRACE(std::string(file) + (body == spaced ? ", with white space" : ""));
      kernel.script("/proxies", answering(body));
      const auto text = proxies_text(environment());
      ASSERT_TRUE(text) << text.error().display();
      // The kernel's answer is fixed, so unlike in the other golden lists only the UUIDs need
      // replacing.
      expect_golden_text(without_uuids(*text) + "\n", file);
    }
  }
}

TEST_F(NodeSelection, PollsOfTheListResolveTheCostsOncePerRevisionAndPreferences) {
  start_kernel();
  store_profile(ProxyMode::Ai);
  // environment() copies the pointer, so the polls share one cache although each gets a new
  // environment.
  list_cache_ = std::make_shared<ListCache>();
  int built = 0;
  int resolved = 0;
  // The wrappers count and pass on to the real functions, so the list is the usual one and a cache
  // hit shows as a count that stays put.
  cost_rows_ = [&](std::string_view preferences, std::string_view source) {
    ++built;
    return name_rows(preferences, source);
  };
  resolve_costs_ = [&](std::string_view preferences, std::string_view source) {
    ++resolved;
    return openai_cost::resolve_default_preferences(preferences, source);
  };
  for (int poll = 0; poll < 3; ++poll) {
    auto listed = proxies(environment());
    ASSERT_TRUE(listed) << listed.error().display();
    // The later polls come from cached rows and must still carry the 2.0 read from [2x].
    EXPECT_EQ(metadata_of(*listed, kJp)["nameMultiplier"], 2.0);
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(resolved, 1);
  // A change of the stored preferences must miss the cache: the next poll takes both counts from 1
  // to 2.
  ASSERT_TRUE(storage_->save_openai_costs(
      profile_,
      R"({"revision":1,"mode":"value","maxMultiplier":null,"allowUnknown":true,"nodes":{}})"));
  ASSERT_TRUE(proxies(environment()));
  EXPECT_EQ(built, 2) << "other preferences, other rows";
  EXPECT_EQ(resolved, 2) << "other preferences, other costs";
  // The source is read on every poll: one that is gone fails the list, cached or not.
  const std::filesystem::path source = storage_->revision_dir(profile_, revision_) / "source.yaml";
  // Kept so it can be written back: the secret check below must fail for the 401 alone and not for
  // a missing source.
  const std::string kept = storage::read_file(source).value();
  std::filesystem::remove(source);
  auto missing = proxies(environment());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "NOT_FOUND");
  std::ofstream(source) << kept;
  // Another controller secret: the cached client is not used for it.
  auto settings = *storage_->settings();
  settings.controller_secret = "other";
  ASSERT_TRUE(storage_->save_settings(settings));
  auto refused = proxies(environment());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Mihomo API HTTP 401");
}

TEST_F(NodeSelection, AChangeWhileTheListIsBuiltMakesItStale) {
  start_kernel();
  store_profile(ProxyMode::Ai);
  struct Row {
    const char* name;
    std::function<void()> during;
    std::string_view text;
  };
  // The first row's permit is let go at once, so the guard is free but its generation has moved.
  // The second row holds it past the end of the reading, which gets the busy message. The third
  // turns process 77 into 78.
  const std::vector<Row> rows = {
      {"a node choice committed", [this] { (void)user_rules::acquire_configuration(guard_); },
       user_rules::kObservationChangedMessage},
      {"a change still holding the permit", nullptr, user_rules::kGuardBusyMessage},
      {"the kernel restarted", [this] { running_->process_id += 1; },
       user_rules::kObservationChangedMessage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one row, so the permit is back before the next row runs.
    std::optional<user_rules::SharedPermit> held;
    // The cost rows are built in the middle of a reading, so this hook can slip in a change that
    // must be noticed before the list is given out.
    cost_rows_ = [&](std::string_view preferences, std::string_view source) {
      if (row.during) {
        row.during();
      } else {
        held = *user_rules::acquire_configuration(guard_);
      }
      return name_rows(preferences, source);
    };
    auto listed = proxies(environment());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code(), "STATE_CONFLICT");
    EXPECT_EQ(listed.error().text(), row.text);
  }
  running_.reset();
  auto stopped = proxies(environment());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), user_rules::kObservationChangedMessage);
}

}  // namespace
}  // namespace quorvine::node_selection
