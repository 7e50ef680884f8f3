// The screening run against real files and the stand-in kernel as the screening kernel: nodes
// scripted per node, the in-flight bound as the kernel counts it, every failure path leaving
// neither a process nor a folder, and the loopback-only screening kernel.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_tx/kernel_context.hpp"
#include "lifecycle/lifecycle.hpp"
#include "nodes/node_metadata.hpp"
#include "openai/openai_screening.hpp"
#include "openai/screening_support.hpp"
#include "support/children.hpp"
#include "support/line_reader.hpp"

namespace quorvine::openai_policy {
namespace {

namespace fs = std::filesystem;

using screening_test::node;
using screening_test::profile;

// Parses the whitespace-separated list of child processes. Reading stops at the first thing that
// is not a number, and an empty list gives an empty vector.
std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  std::istringstream list(test::children());
  for (long pid = 0; list >> pid;) {
    pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

class ScreeningRun : public quorvine::test::KernelContextTest {
 protected:
  // The screening belongs to AI mode, so the mode is saved before a test activates a profile or
  // runs anything.
  void SetUp() override {
    auto settings = *storage_.settings();
    settings.proxy_mode = manual_outbound::ProxyMode::Ai;
    ASSERT_TRUE(storage_.save_settings(settings));
  }

  fs::path app_data() const { return dir_.path() / "data"; }

  // The application's services: the kernel goes through the admission gate.
  ScreeningServices services(lifecycle::Lifecycle& gate = lifecycle::PROCESS_LIFECYCLE) {
    // Starts from the direct test services and replaces only the spawn step and the time allowed
    // for the controller to answer.
    ScreeningServices services = screening_test::direct_services(app_data(), kernel_);
    // Holds the gate by reference, so the gate has to outlive the services. A gate that is closing
    // makes spawn fail, which one of the failure cases uses.
    services.spawn = [&gate](base::process::Command command) -> Result<base::process::Child> {
      auto child =
          runtime::spawn_core_command(std::move(command), lifecycle::Purpose::Runtime, gate);
      if (!child) {
        return fail(AppError::runtime(child.error().text()));
      }
      return std::move(child).value();
    };
    services.ready_limit = quorvine::test::kControllerReadyLimit;
    return services;
  }

  GenerationEnvironment environment() {
    // Joins the real parts of a run: the fixture's own store, a screening kernel started through
    // the gate, the revision writer and a probe that records its peak in peak_nodes_.
    return GenerationEnvironment{
        .open_store = [this]() -> Result<storage::AppStorage> { return storage_; },
        .screening = services(),
        .apply =
            [this](OpenAiPolicyTaskManager& manager, const ApplyRequest& request) {
              // The writer shares the fixture's guard, store and kernel context, so the tests can
              // read its results from storage_ afterwards. The hooks for identity, selection and
              // status are left empty.
              return write_policy_revision(
                  RevisionWriter{
                      .guard = guard_,
                      .open_store = [this]() -> Result<storage::AppStorage> { return storage_; },
                      .context = [this](const storage::AppStorage&) { return context_; },
                      .running_identity = {},
                      .selection = {},
                      .update_policy_status = {}},
                  manager, request);
            },
        .probe = screening_test::counting_probe(peak_nodes_),
        .clock = &base::Clock::system(),
    };
  }

  // Runs the screening of `profile_id` to its end as the task manager does.
  OpenAiPolicyTaskSnapshot run(const base::Uuid& profile_id, const GenerationEnvironment& env) {
    // The task has to be active first, because complete_run() records the end of a run that has
    // already begun.
    EXPECT_TRUE(manager_.begin(profile_id));
    // The mode revision is read here, at the start. A later change of the stored one can then be
    // noticed at the hand-over.
    const RunInputs inputs{.profile_id = profile_id,
                           .auto_maintain = false,
                           .proxy_mode_revision = storage_.settings()->proxy_mode_revision,
                           .running_identity = std::nullopt};
    // Runs on the calling thread, unlike a start through start_generation(), so the snapshot
    // returned next is final and no waiting is needed.
    complete_run(manager_, screening_run(env), inputs);
    return manager_.snapshot();
  }

  std::vector<std::string> screening_folders() const {
    std::vector<std::string> found;
    std::error_code code;
    // The overload with an error code does not throw: if the folder does not exist the loop has no
    // rounds and the result is empty.
    for (const auto& entry : fs::directory_iterator(app_data() / "benchmarks", code)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

  OpenAiPolicyTaskManager manager_;
  // Atomic because several probes run at once and each may raise the peak.
  std::atomic<int> peak_nodes_{0};
};

TEST_F(ScreeningRun, ScriptedNodesEndInANewActiveRevision) {
  std::string proxies;
  // Ten healthy nodes, the four fastest on one server; two that only the API answers as
  // expected; nodes whose targets answer 403 or 503, fail, or hang; two outside the regions.
  for (int i = 0; i < 10; ++i) {
    // Delays rise by 10 ms per node, from 20 ms for 00 to 110 ms for 09, so the order by speed is
    // known in advance. Nodes 00 to 03 share one server and the others have their own.
    proxies +=
        node("美国 0" + std::to_string(i), i < 4 ? "Shared.example " : "s" + std::to_string(i),
             "x-standin-delay-ms: " + std::to_string(20 + 10 * i));
  }
  // Status 401 is the answer expected from the API but not from the other target, so these two
  // nodes pass with lower scores.
  proxies += node("日本 API1", "api1", "x-standin-delay-ms: 30, x-standin-status: 401");
  proxies += node("日本 API2", "api2", "x-standin-delay-ms: 40, x-standin-status: 401");
  proxies += node("日本 403", "f1", "x-standin-delay-ms: 30, x-standin-status: 403");
  proxies += node("日本 503", "f2", "x-standin-delay-ms: 30, x-standin-status: 503");
  proxies += node("日本 失败", "f3", "x-standin-delay-ms: fail");
  proxies += node("日本 挂起", "f4", "x-standin-delay-ms: hang");
  proxies += node("香港 01", "h1", "x-standin-delay-ms: 10");
  proxies += node("香港 02", "h2", "x-standin-delay-ms: 10");
  // Guards the test's own assumptions: the counts below hold only if these names fall on the
  // intended side of the region rule.
  ASSERT_TRUE(node_metadata::eligible("美国 01"));
  ASSERT_TRUE(node_metadata::eligible("日本 API1"));
  ASSERT_FALSE(node_metadata::eligible("香港 01"));
  const base::Uuid id = activate_profile(profile(proxies));
  // Kept to show later that the run added a new revision instead of rewriting this one.
  const base::Uuid old_revision = *storage_.load_profile(id)->active_revision_id;

  const OpenAiPolicyTaskSnapshot done = run(id, environment());
  ASSERT_EQ(done.phase, OpenAiTaskPhase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.message, "已生成 10 个节点，12 个候选通过检测");
  EXPECT_EQ(done.completed, 10U);
  EXPECT_EQ(done.outlet, node_selection::AutoOutlet::Saved);
  ASSERT_TRUE(done.diagnostics);
  // 10 healthy, 2 API-only, 4 bad and 2 excluded nodes make 18 extracted. Less the 2 by region, 16
  // are eligible and tested; less the 4 bad ones, 12 are reachable and pass; 10 of those are
  // selected.
  EXPECT_EQ(*done.diagnostics, (SelectionDiagnostics{.extracted = 18,
                                                     .excluded_region = 2,
                                                     .excluded_cost = 0,
                                                     .eligible = 16,
                                                     .tested = 16,
                                                     .reachable = 12,
                                                     .quality_passed = 12,
                                                     .selected = 10}));
  ASSERT_TRUE(done.result);
  std::vector<std::string> chosen;
  for (const auto& score : done.result->selected_nodes) {
    chosen.push_back(score.name);
  }
  // Two of the shared server's four first, the API-only nodes last by their lower scores.
  EXPECT_EQ(chosen,
            (std::vector<std::string>{"美国 00", "美国 01", "美国 04", "美国 05", "美国 06",
                                      "美国 07", "美国 08", "美国 09", "日本 API1", "日本 API2"}));
  // A node that passes fully has two connection samples; an API-only one has none and therefore no
  // quality score, which is absent and not zero.
  EXPECT_EQ(done.result->selected_nodes[0].connection_samples, 2U);
  EXPECT_EQ(done.result->selected_nodes[8].connection_samples, 0U);
  EXPECT_EQ(done.result->selected_nodes[8].quality_score, std::nullopt);
  EXPECT_EQ(done.result->candidate_count, 16U);
  EXPECT_EQ(done.result->healthy_count, 12U);
  EXPECT_EQ(done.result->benchmark_version, 2U);
  EXPECT_TRUE(done.result->independent_backup);
  EXPECT_FALSE(done.result->auto_maintain);
  // Sixteen nodes were tested, so without a bound the peak could have gone past eight.
  EXPECT_LE(peak_nodes_.load(), 8);

  const auto profile_now = storage_.load_profile(id);
  ASSERT_TRUE(profile_now);
  ASSERT_TRUE(profile_now->active_revision_id);
  EXPECT_NE(*profile_now->active_revision_id, old_revision);
  EXPECT_TRUE(profile_now->openai_policy.enabled);
  EXPECT_EQ(profile_now->openai_policy.selected_nodes.size(), 10U);
  // Reads the generated configuration of the new revision to show that the node group really got
  // into it, not only into the profile record.
  auto effective =
      storage_.read_revision_file(id, *profile_now->active_revision_id, "effective.yaml");
  ASSERT_TRUE(effective);
  EXPECT_NE(effective->find("OpenAI 自动灾备"), std::string::npos);
  // The active profile with no kernel running: the next start runs the new revision.
  EXPECT_EQ(storage_.active_runtime_config().value(), *effective);
  EXPECT_EQ(storage_.state()->active_revision_id, profile_now->active_revision_id);
  // The screening kernel and its folder with the configuration must be gone by the time the run
  // reports its end.
  EXPECT_TRUE(screening_folders().empty());
  EXPECT_EQ(test::children(), "");
}

TEST_F(ScreeningRun, TheRunningKernelTakesTheNewRevision) {
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20") +
                                                 node("美国 02", "b", "x-standin-delay-ms: 30")));
  // Started after the activation and before the run, so the kernel begins on the old revision and
  // has to be moved to the new one.
  start_kernel();
  const OpenAiPolicyTaskSnapshot done = run(id, environment());
  ASSERT_EQ(done.phase, OpenAiTaskPhase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.message, kTwoNodesMessage);
  // Asks the running kernel itself. The stored state alone would not show that the new
  // configuration was loaded.
  auto client = mihomo_api::MihomoApiClient::create(*storage_.settings());
  ASSERT_TRUE(client);
  auto proxies = client->get("proxies");
  ASSERT_TRUE(proxies) << proxies.error().display();
  EXPECT_TRUE((*proxies)["proxies"].contains("🤖 OpenAI 自动灾备")) << proxies->dump();
  EXPECT_EQ(storage_.state()->active_revision_id, storage_.load_profile(id)->active_revision_id);
  // One hand-over must cause exactly one invalidation, neither none nor a repeated one.
  EXPECT_EQ(invalidations_, 1);
}

TEST_F(ScreeningRun, AnotherProfilesRunSelectsItsRevisionAndLeavesTheKernelsFileAlone) {
  const std::string proxies = node("美国 01", "a", "x-standin-delay-ms: 20");
  const base::Uuid active = activate_profile(profile(proxies));
  // This second activation makes the other profile the active one, so the next call selects the
  // first again. The run below then works on a profile the kernel is not using.
  const base::Uuid other = activate_profile(profile(proxies));
  ASSERT_TRUE(storage_.select_revision(active, *storage_.load_profile(active)->active_revision_id,
                                       true, std::nullopt));
  const auto runtime_before = storage_.active_runtime_config().value();
  const base::Uuid before = *storage_.load_profile(other)->active_revision_id;
  const OpenAiPolicyTaskSnapshot done = run(other, environment());
  ASSERT_EQ(done.phase, OpenAiTaskPhase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.message, kOneNodeMessage);
  const auto record = storage_.load_profile(other);
  EXPECT_NE(*record->active_revision_id, before);
  EXPECT_TRUE(record->openai_policy.enabled);
  // The other profile gets its new revision and policy, but the file the kernel starts from must
  // stay the same to the byte.
  EXPECT_EQ(storage_.active_runtime_config().value(), runtime_before);
  EXPECT_EQ(storage_.state()->active_profile_id, active);
}

// Both cases change something between the start of the run and its hand-over. The nodes still
// pass; what is refused is writing a result based on settings that no longer hold.
TEST_F(ScreeningRun, AChangeDuringTheScreeningRefusesTheHandOver) {
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20")));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"the cost preferences",
       [&] {
         ASSERT_TRUE(storage_.save_openai_costs(
             id, R"({"revision":7,"mode":"quality","maxMultiplier":null,"allowUnknown":false,)"
                 R"("nodes":{}})"));
       },
       kChangedDuringScreeningText},
      {"the proxy mode",
       [&] {
         auto settings = *storage_.settings();
         // The mode itself stays on AI and only its revision changes, so the refusal must come
         // from comparing revisions.
         settings.proxy_mode_revision = base::Uuid::v4();
         ASSERT_TRUE(storage_.save_settings(settings));
       },
       "选点方式已变化，请刷新后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationEnvironment env = environment();
    // Shared, because the probe is stored in a std::function that may be copied; the copies must
    // agree on whether the change was made.
    auto changed = std::make_shared<std::atomic<bool>>(false);
    env.probe = [&c, changed](const mihomo_api::MihomoApiClient& client, const CandidateNode& node,
                              std::stop_token stop) {
      // exchange() returns the old value, so exactly one probe makes the change even if several
      // arrive together. The node is then probed as usual.
      if (!changed->exchange(true)) {
        c.change();
      }
      return probe_candidate(client, node.name, stop);
    };
    const base::Uuid before = *storage_.load_profile(id)->active_revision_id;
    const OpenAiPolicyTaskSnapshot done = run(id, env);
    EXPECT_EQ(done.phase, OpenAiTaskPhase::Failed);
    ASSERT_TRUE(done.error);
    // Searches for a part of the text, since the recorded error may carry a title in front of it.
    EXPECT_NE(done.error->find(c.error), std::string::npos) << *done.error;
    // The refusal leaves the old revision and a disabled policy, which also lets the next case
    // reuse the same profile.
    EXPECT_EQ(*storage_.load_profile(id)->active_revision_id, before);
    EXPECT_FALSE(storage_.load_profile(id)->openai_policy.enabled);
  }
}

TEST_F(ScreeningRun, ThreeHundredOfMoreEligibleAreScreenedEightAtATime) {
  std::string proxies;
  // One node more than the 300 that a run tests. Numbering from 1000 to 1300 keeps the names
  // equally long, and delays of 5 to 11 ms keep the test short.
  for (int i = 0; i < 301; ++i) {
    proxies += node("美国 " + std::to_string(1000 + i), "s" + std::to_string(i),
                    "x-standin-delay-ms: " + std::to_string(5 + i % 7));
  }
  const base::Uuid id = activate_profile(profile(proxies));
  const OpenAiPolicyTaskSnapshot done = run(id, environment());
  ASSERT_EQ(done.phase, OpenAiTaskPhase::Completed) << done.error.value_or("");
  ASSERT_TRUE(done.diagnostics && done.result);
  // Eligible counts all 301 before the cut; tested and candidate_count show the 300 that remain
  // after it.
  EXPECT_EQ(done.diagnostics->eligible, 301U);
  EXPECT_EQ(done.diagnostics->tested, 300U);
  EXPECT_EQ(done.result->candidate_count, 300U);
  EXPECT_EQ(done.result->selected_nodes.size(), 10U);
  EXPECT_LE(peak_nodes_.load(), 8);
  // Shows that the counting probe was really used; if it had counted nothing, the upper bound
  // would hold trivially.
  EXPECT_GE(peak_nodes_.load(), 1);
  EXPECT_TRUE(screening_folders().empty());
}

TEST_F(ScreeningRun, EveryFailureLeavesNoKernelAndNoFolder) {
  const std::string proxies = node("美国 01", "a", "x-standin-delay-ms: 20") +
                              node("美国 02", "b", "x-standin-delay-ms: 30");
  const base::Uuid id = activate_profile(profile(proxies));
  // A gate of this test's own, already closing. Closing the process-wide one would also refuse the
  // kernels of the other cases.
  lifecycle::Lifecycle closing;
  ASSERT_TRUE(closing.begin_closing());

  // Replaces the probe so that the first call kills the screening kernel. This test starts no
  // other kernel, so killing each child process hits just that one.
  const auto kill_kernel_at_first_probe = [](GenerationEnvironment& env) {
    auto killed = std::make_shared<std::atomic<bool>>(false);
    env.probe = [killed](const mihomo_api::MihomoApiClient& client, const CandidateNode& c,
                         std::stop_token stop) {
      // One kill is enough; the later probes skip it and, like this one, go on against a
      // controller that is gone.
      if (!killed->exchange(true)) {
        for (const pid_t pid : child_pids()) {
          ::kill(pid, SIGKILL);
        }
      }
      return probe_candidate(client, c.name, stop);
    };
  };
  // One way for a run to fail: a change to the environment, an optional variable for the test
  // kernel, and the phase and part of the error text expected at the end.
  struct Failure {
    const char* name;
    std::function<void(GenerationEnvironment&)> change;
    std::optional<std::pair<std::string, std::string>> variable;
    OpenAiTaskPhase phase;
    std::string error_part;
  };
  const std::vector<Failure> failures = {
      {"no kernel executable",
       [](GenerationEnvironment& env) {
         // No path at all, so the run must stop with the text for a missing kernel before there is
         // a process to start.
         env.screening.kernel_binary = [] { return std::optional<fs::path>(); };
       },
       std::nullopt, OpenAiTaskPhase::Failed, std::string(kKernelMissingText)},
      {"the test mode refuses", [](GenerationEnvironment&) {},
       std::pair<std::string, std::string>("MIHOMO_STANDIN_TEST_FATAL", "refused for the test"),
       OpenAiTaskPhase::Failed, "refused for the test"},
      {"the application is closing",
       [this, &closing](GenerationEnvironment& env) { env.screening = services(closing); },
       std::nullopt, OpenAiTaskPhase::Failed, ""},
      {"the controller never answers",
       [](GenerationEnvironment& env) {
         // The variable below delays the controller by 120000 ms, far beyond these 1.5 seconds, so
         // the limit ends the wait and the case stays short.
         env.screening.ready_limit = std::chrono::milliseconds(1500);
       },
       std::pair<std::string, std::string>("MIHOMO_STANDIN_CONTROLLER_DELAY_MS", "120000"),
       OpenAiTaskPhase::Failed, ""},
      {"the screening kernel is killed mid-run", kill_kernel_at_first_probe, std::nullopt,
       OpenAiTaskPhase::Failed,
       // Titled as what happened: the kernel ran, no node passed.
       std::string(kNoNodePassedTitle) + ": " + std::string(kNoneReachableText)},
      {"a cancel during the first sweep",
       [this](GenerationEnvironment& env) {
         env.probe = [this](const mihomo_api::MihomoApiClient& client, const CandidateNode& c,
                            std::stop_token stop) {
           // The request comes from inside a probe, so it lands while the sweep is under way and
           // the kernel is alive. The run must still clean up both.
           manager_.cancel();
           return probe_candidate(client, c.name, stop);
         };
       },
       std::nullopt, OpenAiTaskPhase::Cancelled, ""},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    // Set for one round only: the kernel started in this round inherits the variable, and the
    // destructor undoes it before the next case.
    std::optional<test::ScopedEnv> variable;
    if (f.variable) {
      variable.emplace(f.variable->first, f.variable->second);
    }
    GenerationEnvironment env = environment();
    f.change(env);
    const OpenAiPolicyTaskSnapshot done = run(id, env);
    EXPECT_EQ(done.phase, f.phase) << done.error.value_or("");
    if (f.phase == OpenAiTaskPhase::Cancelled) {
      EXPECT_EQ(done.error, std::nullopt);
      EXPECT_EQ(done.message, kStoppedMessage);
    } else {
      ASSERT_TRUE(done.error);
      EXPECT_NE(done.error->find(f.error_part), std::string::npos) << *done.error;
    }
    // Checked after each case, so a leftover is reported under the case that caused it and the
    // next one starts without it.
    EXPECT_TRUE(screening_folders().empty());
    EXPECT_EQ(test::children(), "");
    EXPECT_FALSE(storage_.load_profile(id)->openai_policy.enabled);
  }
}

// Listening TCP sockets of `pid` as "address:port" texts, read from /proc.
std::vector<std::string> listening_sockets(pid_t pid) {
  // Collects the socket inodes behind the process's open descriptors. The tables under /proc/net
  // carry no process id, so the inode is the link between the two.
  std::set<std::string> inodes;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", code)) {
    const std::string target = fs::read_symlink(entry.path(), code).string();
    if (target.starts_with("socket:[")) {
      // Drops the 8 characters of the prefix and the closing bracket: "socket:[12345]" has 14
      // characters, 14 - 9 leaves 5, giving "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles and is skipped.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth column, so the nine before it must be read in order even though
      // only local and state are used.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // 0A is the LISTEN state of TCP. Connections that are merely open, such as those to the
      // controller, are left out.
      if (state == "0A" && inodes.contains(inode)) {
        // The "v6 " mark keeps IPv6 listeners from matching the loopback prefix that the caller
        // tests for.
        found.push_back(std::string(table).ends_with("6") ? "v6 " + local : local);
      }
    }
  }
  return found;
}

TEST_F(ScreeningRun, AHostileProfileGetsAKernelOnLoopbackOnly) {
  // This source asks for open ports, a controller on all addresses, a tun device, an extra
  // listener and a remote provider. The screening kernel must take the node from it and none of
  // these.
  const std::string source =
      "mixed-port: 7890\nport: 7891\nsocks-port: 7892\nallow-lan: true\nbind-address: '*'\n"
      "external-controller: 0.0.0.0:9090\nexternal-ui: ui\nsecret: shared\n"
      "tun: {enable: true, stack: system}\n"
      "listeners:\n  - {name: open, type: mixed, port: 0, listen: 0.0.0.0}\n"
      "proxy-providers:\n"
      "  remote: {type: http, url: 'http://127.0.0.1:9/sub', path: ./remote.yaml, interval: 60}\n" +
      profile(node("美国 01", "a", "x-standin-delay-ms: 20"));
  auto candidates = extract_candidates(source);
  ASSERT_TRUE(candidates);
  auto started = BenchmarkCore::start(services(), source, *candidates);
  ASSERT_TRUE(started) << started.error().display();
  // Held in an optional so that the test can choose when the core is destroyed.
  std::optional<BenchmarkCore> core(std::move(started).value());
  // Process id and folder are noted now, because they are needed after the core is gone.
  const pid_t pid = core->pid();
  const fs::path folder = core->folder();
  EXPECT_EQ(folder.parent_path(), app_data() / "benchmarks");
  // Access for the owner only, since the configuration in the folder contains the nodes'
  // credentials.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::vector<std::string> sockets = listening_sockets(pid);
  // Exactly two listeners; a port taken over from the source would raise the count even if it were
  // bound to loopback.
  EXPECT_EQ(sockets.size(), 2U);
  for (const std::string& socket : sockets) {
    // 127.0.0.1 as /proc writes it.
    EXPECT_TRUE(socket.starts_with("0100007F:")) << socket;
  }
  // Shows that the controller still answers, so the short list of sockets does not come from a
  // kernel that failed to start.
  auto version = core->client().get("version");
  EXPECT_TRUE(version) << version.error().display();

  // Destroying the core must stop the kernel, reap it and remove the folder, all before reset()
  // returns.
  core.reset();
  EXPECT_FALSE(fs::exists(folder));
  // Signal 0 sends nothing and only tests whether the process exists. A zombie would still count
  // as existing, so -1 shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(test::children(), "");
}

TEST_F(ScreeningRun, AKilledApplicationLeavesNoScreeningKernelAndItsFolderGoesAtTheNextStart) {
  const fs::path source_file = dir_.path() / "source.yaml";
  std::ofstream(source_file) << profile(node("美国 01", "a", "x-standin-delay-ms: 20"));
  base::process::Command command;
  // A separate program plays the application, because it has to be killed without running its own
  // clean-up, which this test process could not survive.
  command.program = QUORVINE_SCREENING_HOST;
  command.args = {app_data().string(), kernel_.string(), source_file.string()};
  command.out = base::process::Output::pipe();
  auto host = base::process::spawn(std::move(command));
  ASSERT_TRUE(host);
  base::process::Fd out = host->take_stdout();
  test::LineReader reader;
  // The host prints one line, the kernel's process id and its folder, once the kernel is up. A
  // limit of 60 seconds keeps a host that fails from blocking the test.
  const std::string line = reader.next(out.get(), std::chrono::seconds(60));
  std::istringstream fields(line);
  // Stays 0 if the line is empty, so the assertion below stops the test before it looks at a wrong
  // process.
  int kernel_pid = 0;
  std::string folder;
  fields >> kernel_pid >> folder;
  ASSERT_GT(kernel_pid, 0) << line;
  ASSERT_TRUE(fs::exists(folder));

  // A false result means that the kill reported no error. The wait then makes sure the host is
  // really gone before the kernel is examined.
  ASSERT_FALSE(host->kill());
  ASSERT_TRUE(host->wait());
  // The kernel ends as a consequence of its parent's death, which takes a moment; the test is no
  // parent of it and cannot wait for it directly.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::ifstream stat("/proc/" + std::to_string(kernel_pid) + "/stat");
  std::string pid_field, comm, state;
  // If the process is gone the file does not open, the read fails and there is nothing to check.
  // If an entry is left, the third field may only be Z, a dead process not yet reaped.
  if (stat >> pid_field >> comm >> state) {
    EXPECT_EQ(state, "Z") << "the screening kernel outlived its application";
  }

  // The folder with the nodes' credentials stays until the next start removes it.
  ASSERT_TRUE(fs::exists(folder));
  // Does what the next start of the application would do: it removes the left-over folder but
  // keeps the benchmarks folder above it.
  remove_stale_benchmarks(app_data());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(app_data() / "benchmarks"));
}

}  // namespace
}  // namespace quorvine::openai_policy
