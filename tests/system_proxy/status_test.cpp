// The status of the takeover, the verifications, the compatibility report and the page's
// command, over the stand-ins.

#include "system_proxy/status.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "system_proxy/command_runner.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/snapshot.hpp"

namespace quorvine::system_proxy {
namespace {

using test::NetworkMachine;
using test::StoredProxy;

// Each test sets up a NetworkMachine holding a network state, saved settings and usually a
// takeover document, then reads the result through checked_status, status, the verifications or
// the page's command. The takeover is written by hand, so these tests depend on the read side
// alone. The answer rests on three inputs: the document, the mixed port in the settings, and what
// the services or the helper report. Tests that count commands empty the call log after the setup
// and before the read, so that calls() holds the read's own commands.
constexpr std::uint16_t kPort = 7890;

// The bypass list holds just localhost, fewer entries than a real takeover leaves. The reads below
// still answer active, so they do not depend on the bypass list.
base::json::Value pointing_at(std::uint16_t port) {
  const StoredProxy ours{true, "127.0.0.1", port};
  return test::proxies(ours, ours, ours, {"localhost"});
}

// Two active services taken over for `port`, the settings' mixed port kPort, and a document.
void take_over_by_hand(const NetworkMachine& machine, std::uint16_t port) {
  // The whole state is replaced, so calling this again in a test also undoes any edit made to a
  // service in between.
  net::State state;
  state.services = {test::service("1", "Wi-Fi", "en0", "192.168.1.2", pointing_at(port)),
                    test::service("2", "Ethernet", "en1", "10.0.0.2", pointing_at(port))};
  machine.set_state(state);
  // The settings keep kPort whatever `port` is. Passing kPort + 1 therefore gives services on 7891
  // while the mixed port is 7890.
  machine.save_mixed_port(kPort);
  // A failed ASSERT returns from this helper only; the calling test would carry on.
  ASSERT_TRUE(write_snapshot(machine.snapshot_path(), MacosSnapshot{}).ok());
}

TEST(SystemProxyStatus, WithoutADocumentIsInactiveAndRunsNoCommand) {
  const NetworkMachine machine;
  machine.set_state(test::two_configured_services());
  machine.clear_calls();
  const auto answer = checked_status(machine.app());
  ASSERT_TRUE(answer.ok());
  // The comparison covers the whole struct, so `pointing` and `pointed_at` must still have their
  // defaults here.
  EXPECT_EQ(*answer, (SystemProxyStatus{.active = false,
                                        .snapshot_path = machine.snapshot_path().string(),
                                        .platform = "macos"}));
  EXPECT_TRUE(machine.calls().empty());
  EXPECT_EQ(record::write_compact(*answer), R"({"active":false,"snapshotPath":")" +
                                                machine.snapshot_path().string() +
                                                R"(","platform":"macos"})");
}

TEST(SystemProxyStatus, IsActiveOnlyWhileEveryServicePointsAtTheMixedPort) {
  const base::TimeScaleForTest patient(test::kLoadedMachinePatience);
  const NetworkMachine machine;
  take_over_by_hand(machine, kPort);
  EXPECT_TRUE(checked_status(machine.app())->active);
  EXPECT_TRUE(verify_system_proxy(kPort).ok());

  // Both services agree with each other on 7891, but the settings say 7890, so the takeover does
  // not count as active.
  take_over_by_hand(machine, kPort + 1);
  EXPECT_FALSE(checked_status(machine.app())->active);

  // The user switched one service's SOCKS proxy off.
  take_over_by_hand(machine, kPort);
  // One protocol of one service is enough: Ethernet's web proxies and all of Wi-Fi still point at
  // kPort.
  ASSERT_TRUE(net::update(machine.root(), [](net::State& state) -> base::Status<std::string> {
                (*state.services[1].proxies)["SOCKSEnable"] = 0;
                return {};
              }).ok());
  EXPECT_FALSE(checked_status(machine.app())->active);
  const auto verified = verify_system_proxy(kPort);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text(), "网络服务 Ethernet 的系统代理未正确应用");

  // With no services, "every service points at the port" would hold trivially. The status must
  // answer inactive, and the verification has an error of its own for this case.
  machine.set_state(net::State{});
  EXPECT_FALSE(checked_status(machine.app())->active);
  EXPECT_EQ(verify_system_proxy(kPort).error().text(), kNoServiceToVerifyText);
}

TEST(SystemProxyStatus, NamesTheServicesStillOnAnyOfTheApplicationsEndpoints) {
  // The document records an earlier port beside the mixed port; Wi-Fi still points at the earlier
  // one with its SOCKS proxy alone switched off, Ethernet is the user's again.
  const base::TimeScaleForTest patient(test::kLoadedMachinePatience);
  const NetworkMachine machine;
  constexpr std::uint16_t kEarlier = kPort + 1;
  take_over_by_hand(machine, kEarlier);
  // Replaces the empty document from the helper with one that records both endpoints, 7891 and
  // 7890.
  ASSERT_TRUE(
      write_snapshot(machine.snapshot_path(),
                     MacosSnapshot{.services = {},
                                   .endpoints = std::vector<ProxyEndpoint>{{"127.0.0.1", kEarlier},
                                                                           {"127.0.0.1", kPort}}})
          .ok());
  ASSERT_TRUE(net::update(machine.root(), [](net::State& state) -> base::Status<std::string> {
                (*state.services[0].proxies)["SOCKSEnable"] = 0;
                state.services[1].proxies = test::proxies({}, {}, {}, {});
                return {};
              }).ok());
  const auto answer = checked_status(machine.app());
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_FALSE(answer->active);
  // Wi-Fi's two web proxies are still on 7891, so it is named although its SOCKS proxy is off. For
  // `active`, all three would have to match.
  EXPECT_EQ(answer->pointing, std::vector<std::string>{"Wi-Fi"});
  EXPECT_EQ(answer->pointed_at, (ProxyEndpoint{"127.0.0.1", kEarlier}));
  // `pointing` and `pointed_at` are filled at this point, yet neither reaches the JSON.
  EXPECT_EQ(record::write_compact(*answer), R"({"active":false,"snapshotPath":")" +
                                                machine.snapshot_path().string() +
                                                R"(","platform":"macos"})")
      << "the reply keeps its three keys";

  // Without a document nothing is the application's.
  ASSERT_TRUE(delete_snapshot(machine.snapshot_path()).ok());
  // Wi-Fi itself has not changed since the read above; removing the document alone empties the
  // list.
  EXPECT_EQ(checked_status(machine.app())->pointing, std::vector<std::string>{});
}

TEST(SystemProxyStatus, ReadsWhatTheListingShowsWhateverTheDocumentNames) {
  const base::TimeScaleForTest patient(test::kLoadedMachinePatience);
  const NetworkMachine machine;
  take_over_by_hand(machine, kPort);
  // The document names one service still there and one since removed, not the other one listed.
  MacosSnapshot saved;
  for (const char* name : {"Wi-Fi", "Removed"}) {
    saved.services.push_back(
        {.service = name, .http = {}, .https = {}, .socks = {}, .bypass_domains = {"*.local"}});
  }
  ASSERT_TRUE(write_snapshot(machine.snapshot_path(), saved).ok());
  machine.clear_calls();
  const auto answer = checked_status(machine.app());
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // Neither the saved service that no longer exists nor the listed one missing from the document
  // prevents an active answer.
  EXPECT_TRUE(answer->active);
  const auto calls = machine.calls();
  // Compares every pair of calls, program and arguments alike as far as Call's equality goes, to
  // show that no command is repeated within one read.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].args.front(), "-getproxybypassdomains") << "the status compares no bypass";
    for (std::size_t j = i + 1; j < calls.size(); ++j) {
      EXPECT_NE(calls[i], calls[j]) << "one read ran a command twice";
    }
  }
  const auto read_of = [&](std::string_view service) {
    return std::count_if(calls.begin(), calls.end(), [&](const platform_tools::Call& call) {
      // The size is tested first, so args[1] is not reached for a command that takes no service
      // name.
      return call.args.size() == 2 && call.args[0] == "-getsocksfirewallproxy" &&
             call.args[1] == service;
    });
  };
  EXPECT_EQ(read_of("Ethernet"), 1) << "a listed service the document does not name";

  // That service's SOCKS proxy switched off is seen.
  ASSERT_TRUE(net::update(machine.root(), [](net::State& state) -> base::Status<std::string> {
                (*state.services[1].proxies)["SOCKSEnable"] = 0;
                return {};
              }).ok());
  EXPECT_FALSE(checked_status(machine.app())->active);
}

TEST(SystemProxyStatus, AHangingCommandFailsTheReadAtItsTwoSecondBudget) {
  const NetworkMachine machine;
  take_over_by_hand(machine, kPort);
  // The command would sleep for 30 seconds. The upper bound of 10 seconds below thus shows that
  // the read gave up instead of waiting it out.
  machine.set_faults({{.args = {"-getsecurewebproxy", "Ethernet"}, .sleep_ms = 30000}});
  const auto started = std::chrono::steady_clock::now();
  const auto answer = checked_status(machine.app());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.ok());
  // Either limit may be the one that is reported, the single command's or that of the read as a
  // whole.
  EXPECT_TRUE(answer.error().text() == kCommandTimedOutText ||
              answer.error().text() == kDeadlinePassedText);
  EXPECT_GE(waited, kStatusReadBudget);
  EXPECT_LT(waited, std::chrono::seconds(10));
  // waitpid gives -1 with ECHILD only when this process has no children. A child still running
  // would give 0, and one that ended without being reaped would give its pid.
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) << "a child was left";

  // The status that cannot fail answers inactive, with the path.
  const SystemProxyStatus fallback = status(machine.app());
  // The fault is still set, so this read fails as well and the failure turns into the inactive
  // answer.
  EXPECT_FALSE(fallback.active);
  EXPECT_EQ(fallback.snapshot_path, machine.snapshot_path().string());
}

TEST(SystemProxyStatus, AnUnresolvableDataFolderGivesNoPath) {
  const NetworkMachine machine;
  const App app{.data_dir = base::fail(std::string("no home")), .runtime = nullptr};
  // status swallows the error and leaves the path empty, while checked_status passes on the text
  // unchanged.
  EXPECT_EQ(status(app), (SystemProxyStatus{
                             .active = false, .snapshot_path = std::nullopt, .platform = "macos"}));
  EXPECT_EQ(checked_status(app).error().text(), "no home");
}

TEST(SystemProxyStatus, AHelperHeldProxyIsReadFromTheProxiesInEffect) {
  const NetworkMachine machine;
  take_over_by_hand(machine, kPort);
  // en0 is Wi-Fi's interface, which makes Wi-Fi the service whose proxies are in effect.
  ASSERT_TRUE(net::update(machine.root(), [](net::State& state) -> base::Status<std::string> {
                state.default_route_interface = "en0";
                return {};
              }).ok());
  test::FakeDeviceRuntime runtime(machine.root());
  runtime.proxy_set = true;
  machine.clear_calls();
  EXPECT_TRUE(checked_status(machine.app(&runtime))->active);
  EXPECT_TRUE(verify_system_proxy_for_app(machine.app(&runtime), kPort).ok());
  EXPECT_TRUE(machine.calls().empty());

  // Only the host of Wi-Fi's HTTPS proxy changes; its port and switch stay as they were, so the
  // host must be compared too.
  ASSERT_TRUE(net::update(machine.root(), [](net::State& state) -> base::Status<std::string> {
                (*state.services[0].proxies)["HTTPSProxy"] = "10.9.9.9";
                return {};
              }).ok());
  EXPECT_FALSE(checked_status(machine.app(&runtime))->active);
  EXPECT_EQ(verify_system_proxy_for_app(machine.app(&runtime), kPort).error().text(),
            kNotAppliedOnMacText);
  // Without the helper's flag the verification asks `networksetup` instead.
  runtime.proxy_set = false;
  machine.clear_calls();
  // The network state is the same as for the previous error, but asking service by service lets
  // the message name Wi-Fi.
  EXPECT_EQ(verify_system_proxy_for_app(machine.app(&runtime), kPort).error().text(),
            "网络服务 Wi-Fi 的系统代理未正确应用");
  EXPECT_FALSE(machine.calls().empty());
}

TEST(SystemProxyStatusCommand, IsAGuardedRead) {
  const base::TimeScaleForTest patient(test::kLoadedMachinePatience);
  const NetworkMachine machine;
  take_over_by_hand(machine, kPort);
  const lifecycle::Lifecycle open;
  const auto answer = system_proxy_status(machine.app(), open);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->active);

  lifecycle::Lifecycle closing;
  // The proxies are still taken over, so the refusal comes from the lifecycle and not from what
  // the read would find.
  closing.begin_closing();
  const auto refused = system_proxy_status(machine.app(), closing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");

  // The fault names a program and no arguments, so it is not tied to one option. Using `open`
  // again keeps the guard out of this failure.
  machine.set_faults({{.program = "networksetup", .exit_code = 1, .stderr_text = "boom"}});
  const auto failed = system_proxy_status(machine.app(), open);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "PLATFORM_ERROR");
}

TEST(ProxyCompatibility, IsTheFixedReportForTheMixedPort) {
  const NetworkMachine machine;
  // The port is the only setup: there is no document and no service, and 7890 comes back in
  // expectedProxy.
  machine.save_mixed_port(kPort);
  const auto report = check_system_proxy_compatibility(machine.app());
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(record::write_compact(*report),
            R"({"supported":false,"systemConfigured":false,"compatible":false,)"
            R"("expectedProxy":"http://127.0.0.1:7890","resolvedHttp":null,"resolvedHttps":null,)"
            R"("detail":"此兼容性检查目前针对 Windows 系统代理。"})");
}

}  // namespace
}  // namespace quorvine::system_proxy
