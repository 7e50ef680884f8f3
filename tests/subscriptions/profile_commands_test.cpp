// The routing-mode command against real files and the stand-in kernel as a real child process,
// whose request log shows what reached its controller.
#include "subscriptions/profile_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "config_tx/kernel_context.hpp"
#include "config_tx/manual_outbound.hpp"
#include "support/scoped_env.hpp"

namespace quorvine::profile_service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using models::RoutingMode;

// The text sets no `mode`, so a mode that a test reads back from the kernel does not come from
// here but from the profile's routing mode or a default.
constexpr std::string_view kProfile =
    "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n  - {name: Proxy, type: select, "
    "proxies: [node-a, DIRECT]}\nrules:\n  - MATCH,Proxy\n";

// The tests compare two sides after each command: the stored record, read through `storage_`, and
// the kernel, seen through its request log and `live_mode()`. A test that expects requests must
// start the kernel with `start_logged_kernel`, because `requests()` reads only that log.
class RoutingModeTest : public test::KernelContextTest {
 protected:
  fs::path request_log() const { return dir_.path() / "requests.log"; }

  // The controller requests the kernel saw with `method`.
  std::vector<std::string> requests(std::string_view method) const {
    // A log that does not exist yet leaves the stream failed, so the loop ends at once and the
    // result is empty. Tests may therefore ask before the first request has arrived.
    std::ifstream in(request_log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // `rfind` with position 0 looks at the start of the line only, and the added space makes the
      // method match as a whole word: "PATCH" finds "PATCH /configs" but not a line that merely
      // contains it further on.
      if (line.rfind(std::string(method) + " ", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Starts the kernel with its request log and `faults`.
  void start_logged_kernel(const std::string& faults = "") {
    // Both variables have to be set before `start_kernel()`, since a child process receives its
    // environment when it is started. Changing them later would not reach a kernel that already
    // runs.
    const test::ScopedEnv log("MIHOMO_STANDIN_REQUEST_LOG", request_log().string());
    const test::ScopedEnv http("MIHOMO_STANDIN_HTTP_FAULTS", faults);
    start_kernel();
  }

  std::string live_mode() {
    auto client = mihomo_api::MihomoApiClient::create(*storage_.settings());
    EXPECT_TRUE(client);
    auto configs = client->runtime_config(10s);
    EXPECT_TRUE(configs) << configs.error().display();
    // EXPECT_TRUE records a failure but does not leave the function, so the failed result must not
    // be dereferenced here. The empty string equals no mode, so the caller's comparison fails as
    // well.
    return configs ? (*configs)["mode"].get<std::string>() : std::string();
  }

  Result<ProfileDetails> set_mode(const base::Uuid& id, RoutingMode mode) {
    return set_profile_routing_mode(context_, {.profile_id = id, .mode = mode});
  }

  models::ProfileRecord profile(const base::Uuid& id) { return *storage_.load_profile(id); }
};

TEST_F(RoutingModeTest, RefusalsOfTheProxyModeChangeNothing) {
  const base::Uuid id = activate_profile(kProfile);
  const models::ProfileRecord before = profile(id);
  struct Case {
    const char* name;
    std::function<void(models::AppSettings&)> change;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"ai", [](models::AppSettings& s) { s.proxy_mode = manual_outbound::ProxyMode::Ai; },
       manual_outbound::kAiModeActiveMessage},
      {"legacy outbound",
       [&](models::AppSettings& s) {
         s.manual_outbound = manual_outbound::ManualOutbound{
             .profile_id = id, .node_name = "node-a", .identity = "i"};
       },
       "检测到旧版固定出口设置，请在自选节点页确认迁移为订阅策略组选点；当前没有自动更换出口。"},
  };
  // Each case starts from this copy. Otherwise the second case would still carry the Ai mode of
  // the first, and its refusal could not be traced to the legacy outbound alone.
  const models::AppSettings original = *storage_.settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::AppSettings settings = original;
    c.change(settings);
    ASSERT_TRUE(storage_.save_settings(settings));
    auto refused = set_mode(id, RoutingMode::Global);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Conflict);
    EXPECT_EQ(refused.error().text(), c.text);
    // Comparing the written form covers the whole record, `updated_at` included, so storing the
    // same mode with a new time would also be noticed.
    EXPECT_EQ(record::write_compact(profile(id)), record::write_compact(before));
    EXPECT_EQ(invalidations_, 0);
  }
}

TEST_F(RoutingModeTest, OnlyTheRunningActiveProfileReachesTheKernel) {
  // Every PATCH fails here, so any request sent would fail the command.
  const base::Uuid other = activate_profile(kProfile);
  // This profile never gets a revision. Changing the routing mode works on the record alone and
  // does not need one.
  auto inactive = storage_.create_profile("q", models::InlineSource{.label = "q"});
  ASSERT_TRUE(inactive);
  start_logged_kernel("PATCH /configs=status:500");

  const base::Timestamp before = profile(inactive->id).updated_at;
  auto changed = set_mode(inactive->id, RoutingMode::Direct);
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(changed->profile.routing_mode, RoutingMode::Direct);
  EXPECT_EQ(profile(inactive->id).routing_mode, RoutingMode::Direct);
  EXPECT_GT(profile(inactive->id).updated_at, before);
  EXPECT_EQ(invalidations_, 0) << "no node-test round ends for another profile";
  EXPECT_TRUE(requests("PATCH").empty());
  ASSERT_TRUE(runtime_.stop(nullptr));

  // The active profile with the kernel stopped: stored, the round ended, nothing sent.
  auto stopped = set_mode(other, RoutingMode::Global);
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(profile(other).routing_mode, RoutingMode::Global);
  EXPECT_EQ(invalidations_, 1);
  EXPECT_TRUE(requests("PATCH").empty());
}

TEST_F(RoutingModeTest, TheRunningKernelGetsOnePatchEvenForTheSameMode) {
  const base::Uuid id = activate_profile(kProfile);
  start_logged_kernel();
  // Pins the starting mode, so that "global" further down can only be the effect of the command.
  ASSERT_EQ(live_mode(), "rule");

  auto changed = set_mode(id, RoutingMode::Global);
  ASSERT_TRUE(changed) << changed.error().display();
  // Comparing the whole list checks the path and the number together: one PATCH, to /configs.
  EXPECT_EQ(requests("PATCH"), std::vector<std::string>{"PATCH /configs"});
  EXPECT_EQ(live_mode(), "global");
  EXPECT_EQ(profile(id).routing_mode, RoutingMode::Global);
  EXPECT_EQ(invalidations_, 1);

  const base::Timestamp first = profile(id).updated_at;
  // The requested mode equals the stored one, yet the command does not stop early: it writes the
  // record and sends its PATCH. The log runs on, so the count of 2 below includes the first
  // command's request.
  auto again = set_mode(id, RoutingMode::Global);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_GT(profile(id).updated_at, first) << "the record is written again";
  EXPECT_EQ(requests("PATCH").size(), 2U);
}

TEST_F(RoutingModeTest, ARefusedPatchStoresThePreviousModeAgain) {
  // Direct is chosen because it is not the default. A restore that fell back to Rule instead of
  // the mode stored before the command would be caught.
  const base::Uuid id = activate_profile(kProfile, RoutingMode::Direct);
  start_logged_kernel("PATCH /configs=status:500");
  auto refused = set_mode(id, RoutingMode::Global);
  ASSERT_FALSE(refused);
  EXPECT_EQ(dto(refused.error()).code, "CORE_ERROR");
  EXPECT_EQ(refused.error().text(), "Mihomo API HTTP 500");
  EXPECT_EQ(profile(id).routing_mode, RoutingMode::Direct);
  EXPECT_EQ(requests("PATCH").size(), 1U);
}

TEST_F(RoutingModeTest, ARestoreThatFailsTooIsNamedWithTheRequestsError) {
  const base::Uuid id = activate_profile(kProfile);
  // The kernel holds the PATCH for 2 s and only then answers 500. The thread below looks at the
  // log every 10 ms, which leaves it nearly all of that time to move the folder before the command
  // starts its restore.
  start_logged_kernel("PATCH /configs=delay:2000,status:500");
  // The profile's folder goes away while the kernel holds the request, so the previous mode
  // cannot be stored again.
  std::thread remover([&] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // The 30 s limit ends the wait if no PATCH ever arrives, so that `join()` returns and the test
    // fails instead of hanging.
    while (requests("PATCH").empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    fs::rename(storage_.profile_dir(id), dir_.path() / "moved-away");
  });
  auto refused = set_mode(id, RoutingMode::Global);
  // Joined before the first ASSERT, which returns from the test on failure. Destroying a thread
  // that is still joinable would end the whole test program.
  remover.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Runtime);
  const std::string text = refused.error().text();
  // The request's error comes first, then the notice that the mode was not restored. The next
  // check wants still more text after the notice, namely the reason the restore failed.
  EXPECT_EQ(text.rfind("Mihomo API HTTP 500；" + std::string(kModeNotRestored), 0), 0U) << text;
  EXPECT_GT(text.size(), ("Mihomo API HTTP 500；" + std::string(kModeNotRestored)).size());
}

TEST_F(RoutingModeTest, ATimedOutPatchKeepsTheModeTheKernelReportsAfterwards) {
  // The request limit is 6 s. Every gap is at least 2 s so a loaded machine keeps the order: the
  // kernel applies the PATCH at 9 s (read back at once, at 6 s) or at 8 s (read-back held until
  // about 10 s, still 2 s inside its own limit).
  struct Case {
    const char* name;
    std::string faults;
    bool applied;  // the read-back comes after the kernel applied the mode
  };
  for (const Case& c : {Case{"read back before it applies", "PATCH /configs=delay:9000", false},
                        Case{"read back after it applied",
                             "PATCH /configs=delay:8000;GET /configs=delay:4000", true}}) {
    SCOPED_TRACE(c.name);
    const base::Uuid id = activate_profile(kProfile);
    start_logged_kernel(c.faults);
    // Starting the kernel may itself cause GET requests, so the read-back is counted as the
    // difference from this number.
    const std::size_t reads = requests("GET").size();
    // At 0.6 a limit of 10 s becomes the 6 s named above. The scale covers only the command, so
    // starting and stopping the kernel keep their normal limits.
    std::optional<base::TimeScaleForTest> scale(std::in_place, 0.6);
    auto result = set_mode(id, RoutingMode::Global);
    scale.reset();
    // In the first case the read-back at 6 s still sees "rule", so the command fails and Rule is
    // stored. In the second it is answered at about 10 s, after the PATCH took effect at 8 s, so
    // the command succeeds although its request timed out.
    EXPECT_EQ(result.ok(), c.applied);
    if (!result) {
      EXPECT_EQ(result.error().kind(), AppError::Kind::Runtime);
    }
    EXPECT_EQ(profile(id).routing_mode, c.applied ? RoutingMode::Global : RoutingMode::Rule);
    EXPECT_EQ(requests("GET").size(), reads + 1) << "one read-back";
    ASSERT_TRUE(runtime_.stop(nullptr));
    // The next case starts its own kernel and must count from an empty log.
    fs::remove(request_log());
    use_free_ports();
  }
}

}  // namespace
}  // namespace quorvine::profile_service
