// Takeover, restore, crash release and the deletion check, over the stand-ins' network state.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "store/app_log.hpp"
#include "support/temp_dir.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/ownership.hpp"
#include "system_proxy/restore.hpp"
#include "system_proxy/snapshot.hpp"
#include "system_proxy/status.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::system_proxy {
namespace {

using test::NetworkMachine;
using test::StoredProxy;

constexpr std::uint16_t kPort = 7890;
const std::string kWifi = "Wi-Fi";
const std::string kLan = "USB 10/100/1000 LAN";

// The capture of test::two_configured_services().
SystemProxySnapshot configured_capture() {
  return MacosSnapshot{.services = {{.service = kWifi,
                                     .http = {false, "proxy.corp.example", 3128},
                                     .https = {true, "secure.corp.example", 8443},
                                     .socks = {false, "socks.corp.example", 1080},
                                     .bypass_domains = {"*.corp.example", "10.0.0.0/8"}},
                                    {.service = kLan,
                                     .http = {true, "gateway.example", 8080},
                                     .https = {false, "gateway.example", 8081},
                                     .socks = {false, "gateway.example", 1081},
                                     .bypass_domains = {}}}};
}

// The document a takeover of test::two_configured_services() writes: Wi-Fi's PAC and discovery are
// on, the LAN has neither.
SystemProxySnapshot configured_document() {
  return test::as_taken_over(
      configured_capture(),
      {{.pac_enabled = true, .pac_url = "http://wpad.corp.example/proxy.pac", .discovery = true},
       {}},
      kPort);
}

// A machine with the configured services, mixed port kPort and nothing taken over.
struct Configured {
  // Its runs are expected to succeed, or to fail only where a test injects the fault.
  const base::TimeScaleForTest patient{test::kLoadedMachinePatience};
  NetworkMachine machine;
  std::string original;

  Configured() {
    machine.set_state(test::two_configured_services());
    machine.save_mixed_port(kPort);
    original = machine.state_text();
  }

  Result<SystemProxyStatus> take_over(DeviceRuntime* runtime = nullptr) {
    bool started = false;
    auto taken = enable_system_proxy_guarded(machine.app(runtime), kPort, std::nullopt, started);
    EXPECT_TRUE(started);
    return taken;
  }

  // Automatic configuration that is on counts as someone else's setting after a crash, so the
  // release would refuse whatever else it found.
  void switch_off_automatic_configuration() {
    change([](net::State& state) {
      (*state.services[0].proxies)["ProxyAutoConfigEnable"] = 0;
      (*state.services[0].proxies)["ProxyAutoDiscoveryEnable"] = 0;
    });
    original = machine.state_text();
  }

  void change(const std::function<void(net::State&)>& edit) const {
    ASSERT_TRUE(net::update(machine.root(), [&](net::State& state) -> base::Status<std::string> {
                  edit(state);
                  return {};
                }).ok());
  }
};

std::vector<std::string> args_of(const std::vector<platform_tools::Call>& calls, std::size_t from,
                                 std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < from + count && i < calls.size(); ++i) {
    std::string line;
    for (const std::string& arg : calls[i].args) {
      line += (line.empty() ? "" : " ") + arg;
    }
    lines.push_back(line);
  }
  return lines;
}

// The services the document at `path` holds; none without a document.
std::vector<std::string> saved_names(const fs::path& path) {
  std::vector<std::string> names;
  if (!snapshot_exists(path)) {
    return names;
  }
  const auto saved = read_snapshot(path);
  EXPECT_TRUE(saved.ok());
  if (saved.ok()) {
    for (const MacServiceProxyState& service : std::get<MacosSnapshot>(*saved).services) {
      names.push_back(service.service);
    }
  }
  return names;
}

std::size_t first_call(const std::vector<platform_tools::Call>& calls, std::string_view option) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].args.empty() && calls[i].args[0] == option) {
      return i;
    }
  }
  return calls.size();
}

TEST(Takeover, ThenRestoreGivesBackEveryFieldByteForByte) {
  Configured mac;
  mac.machine.clear_calls();
  const auto taken = mac.take_over();
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_TRUE(taken->active);
  EXPECT_EQ(*read_snapshot(mac.machine.snapshot_path()), configured_document());

  const auto calls = mac.machine.calls();
  const std::size_t first = first_call(calls, "-setwebproxy");
  const std::vector<std::string> expected = {
      "-setwebproxy Wi-Fi 127.0.0.1 7890",
      "-setsecurewebproxy Wi-Fi 127.0.0.1 7890",
      "-setsocksfirewallproxy Wi-Fi 127.0.0.1 7890",
      "-setwebproxystate Wi-Fi on",
      "-setsecurewebproxystate Wi-Fi on",
      "-setsocksfirewallproxystate Wi-Fi on",
      "-getproxybypassdomains Wi-Fi",
      "-setproxybypassdomains Wi-Fi *.corp.example 10.0.0.0/8 localhost 127.0.0.1 ::1 *.local",
      "-setwebproxy " + kLan + " 127.0.0.1 7890",
      "-setsecurewebproxy " + kLan + " 127.0.0.1 7890",
      "-setsocksfirewallproxy " + kLan + " 127.0.0.1 7890",
      "-setwebproxystate " + kLan + " on",
      "-setsecurewebproxystate " + kLan + " on",
      "-setsocksfirewallproxystate " + kLan + " on",
      "-getproxybypassdomains " + kLan,
      "-setproxybypassdomains " + kLan + " localhost 127.0.0.1 ::1 *.local",
  };
  EXPECT_EQ(args_of(calls, first, expected.size()), expected);
  // The service name travels as one argument of its own.
  EXPECT_EQ(calls[first + 8].args[1], kLan);

  const auto restored = restore_system_proxy(mac.machine.app());
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_FALSE(restored->active);
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(Takeover, KeepsAnEarlierDocumentWithoutABaseline) {
  Configured mac;
  ASSERT_TRUE(mac.take_over().ok());
  const std::string document = *read_snapshot_bytes(mac.machine.snapshot_path());
  ASSERT_TRUE(mac.take_over().ok());
  EXPECT_EQ(*read_snapshot_bytes(mac.machine.snapshot_path()), document);
  ASSERT_TRUE(restore_system_proxy(mac.machine.app()).ok());
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(Takeover, WithABaselineRequiresTheSettingsUnchanged) {
  Configured mac;
  ASSERT_TRUE(write_snapshot(mac.machine.snapshot_path(), MacosSnapshot{}).ok());
  SystemProxySnapshot changed = configured_capture();
  std::get<MacosSnapshot>(changed).services[1].bypass_domains.push_back("extra.example");
  bool started = false;
  const auto refused = enable_system_proxy_guarded(mac.machine.app(), kPort, changed, started);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(started);
  EXPECT_EQ(refused.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(refused.error().text(), kBaselineChangedText);
  EXPECT_EQ(mac.machine.state_text(), mac.original);
  EXPECT_EQ(*read_snapshot(mac.machine.snapshot_path()), SystemProxySnapshot(MacosSnapshot{}));

  // An equal baseline writes the document afresh and takes over.
  ASSERT_TRUE(
      enable_system_proxy_guarded(mac.machine.app(), kPort, configured_capture(), started).ok());
  EXPECT_TRUE(started);
  EXPECT_EQ(*read_snapshot(mac.machine.snapshot_path()), configured_document());
}

TEST(Takeover, BypassEntriesAreAddedByExactComparison) {
  EXPECT_EQ(with_required_bypass({"LOCALHOST", "localhost", "*.local"}),
            (std::vector<std::string>{"LOCALHOST", "localhost", "*.local", "127.0.0.1", "::1"}));
  EXPECT_EQ(with_required_bypass({"Localhost"}),
            (std::vector<std::string>{"Localhost", "localhost", "127.0.0.1", "::1", "*.local"}));
}

TEST(Takeover, WithoutServicesWritesAnEmptyDocumentAndFails) {
  NetworkMachine machine;
  machine.set_state(net::State{});
  bool started = false;
  const auto taken = enable_system_proxy_guarded(machine.app(), kPort, std::nullopt, started);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(started);
  EXPECT_EQ(taken.error().text(), kNoServiceToTakeOverText);
  EXPECT_EQ(*read_snapshot(machine.snapshot_path()),
            SystemProxySnapshot(
                MacosSnapshot{.services = {},
                              .taken_over = false,
                              .endpoints = std::vector<ProxyEndpoint>{{"127.0.0.1", kPort}}}));
}

TEST(Takeover, AFailingCommandLeavesWhatItChangedForTheCaller) {
  Configured mac;
  mac.machine.set_faults(
      {{.args = {"-setsecurewebproxy", kLan}, .exit_code = 1, .stderr_text = "denied"}});
  const auto taken = mac.take_over();
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(), "networksetup denied");
  const net::State state = mac.machine.state();
  const auto& wifi = *state.services[0].proxies;
  const auto& lan = *state.services[1].proxies;
  EXPECT_EQ(wifi["SOCKSEnable"], 1);
  EXPECT_EQ(wifi["ExceptionsList"].size(), 6U);
  EXPECT_EQ(lan["HTTPProxy"], "127.0.0.1");
  EXPECT_EQ(lan["HTTPEnable"], 1);  // as the user had it; its state command never ran
  EXPECT_EQ(lan["HTTPSProxy"], "gateway.example");
  // The document holds the settings from before: a restore puts everything back.
  mac.machine.set_faults({});
  ASSERT_TRUE(restore_system_proxy(mac.machine.app()).ok());
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(Takeover, ForADelegatedDeviceTheHelperTakesThePrimaryService) {
  Configured mac;
  mac.change([](net::State& state) { state.default_route_interface = "en0"; });
  const std::string original = mac.machine.state_text();
  test::FakeDeviceRuntime runtime(mac.machine.root());
  mac.machine.clear_calls();
  const auto taken = mac.take_over(&runtime);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_TRUE(taken->active);
  EXPECT_TRUE(mac.machine.calls().empty());
  ASSERT_EQ(runtime.requests.size(), 1U);
  EXPECT_EQ(runtime.requests[0],
            (std::pair<std::uint16_t, std::optional<std::string>>(kPort, "A1B2C3D4-0001")));
  EXPECT_EQ(*read_snapshot(mac.machine.snapshot_path()),
            SystemProxySnapshot(MacosSnapshot{
                .services = {std::get<MacosSnapshot>(configured_capture()).services[0]},
                .taken_over = false,
                .endpoints = std::vector<ProxyEndpoint>{{"127.0.0.1", kPort}}}));

  // The helper releases it; no `networksetup` command runs.
  const auto restored = restore_system_proxy(mac.machine.app(&runtime));
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(mac.machine.calls().empty());
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  EXPECT_EQ(mac.machine.state_text(), original);

  // A document kept from a takeover for another port stays, and records this endpoint too.
  const MacosSnapshot kept{.services = {std::get<MacosSnapshot>(configured_capture()).services[0]},
                           .taken_over = true,
                           .endpoints = std::vector<ProxyEndpoint>{{"127.0.0.1", 7891}}};
  ASSERT_TRUE(write_snapshot(mac.machine.snapshot_path(), kept).ok());
  ASSERT_TRUE(mac.take_over(&runtime).ok());
  MacosSnapshot recorded = kept;
  recorded.endpoints->push_back({"127.0.0.1", kPort});
  EXPECT_EQ(*read_snapshot(mac.machine.snapshot_path()), SystemProxySnapshot(recorded));
}

TEST(Takeover, AServiceOnTheApplicationsEndpointBeforeTheFirstTakeoverIsSwitchedOffAndTold) {
  // Wi-Fi's web proxy set by hand to the port the application is about to use, the LAN's to
  // another port on the loopback address, which is not the application's.
  const auto set_by_hand = [](net::State& state) {
    (*state.services[0].proxies)["HTTPEnable"] = 1;
    (*state.services[0].proxies)["HTTPProxy"] = "127.0.0.1";
    (*state.services[0].proxies)["HTTPPort"] = kPort;
    (*state.services[1].proxies)["HTTPProxy"] = "127.0.0.1";
    (*state.services[1].proxies)["HTTPPort"] = 7891;
  };
  const std::string told = fmt::format(fmt::runtime(kOwnEndpointSwitchedOffText), kWifi, kPort);
  for (const bool as_stop : {false, true}) {
    SCOPED_TRACE(as_stop ? "the stop" : "the restore");
    Configured mac;
    mac.switch_off_automatic_configuration();
    mac.change(set_by_hand);
    net::State expected = mac.machine.state();
    (*expected.services[0].proxies)["HTTPEnable"] = 0;
    ASSERT_TRUE(mac.take_over().ok());
    if (as_stop) {
      std::optional<std::string> note;
      const auto restored = restore_system_proxy(mac.machine.app(), &note);
      ASSERT_TRUE(restored.ok()) << restored.error().display();
      EXPECT_EQ(note, told);
    } else {
      const auto given = give_back_system_proxy(mac.machine.app());
      ASSERT_TRUE(given.ok()) << given.error().display();
      EXPECT_TRUE(given->kept.empty());
      EXPECT_EQ(given_back_note(*given), told);
    }
    EXPECT_EQ(mac.machine.state(), expected);
    EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  }
}

TEST(Restore, FallsBackToNetworksetupWhenTheHelperFails) {
  Configured mac;
  mac.change([](net::State& state) { state.default_route_interface = "en0"; });
  const std::string original = mac.machine.state_text();
  test::FakeDeviceRuntime runtime(mac.machine.root());
  ASSERT_TRUE(mac.take_over(&runtime).ok());
  runtime.failure = AppError::runtime("连接 TUN Helper 失败");
  // The helper is gone and its proxy stays; the saved primary service comes back by networksetup.
  mac.machine.clear_calls();
  ASSERT_TRUE(restore_system_proxy(mac.machine.app(&runtime)).ok());
  EXPECT_FALSE(mac.machine.calls().empty());
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  EXPECT_EQ(mac.machine.state_text(), original);
}

TEST(Restore, WithoutADocumentRunsNoCommand) {
  Configured mac;
  mac.machine.clear_calls();
  const auto restored = restore_system_proxy(mac.machine.app());
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE(restored->active);
  EXPECT_TRUE(mac.machine.calls().empty());
}

TEST(Restore, PutsBackOnlyTheStateOfAProtocolWithoutServerAndAnEmptyBypassList) {
  Configured mac;
  const SystemProxySnapshot saved = MacosSnapshot{.services = {{.service = kWifi,
                                                                .http = {false, "", 0},
                                                                .https = {true, "h", 0},
                                                                .socks = {false, "s", 1080},
                                                                .bypass_domains = {}}}};
  ASSERT_TRUE(write_snapshot(mac.machine.snapshot_path(), saved).ok());
  // As its takeover left it.
  mac.change([](net::State& state) {
    const StoredProxy loopback{true, "127.0.0.1", kPort};
    state.services[0].proxies =
        test::proxies(loopback, loopback, loopback, {"localhost", "127.0.0.1", "::1", "*.local"});
  });
  mac.machine.clear_calls();
  ASSERT_TRUE(restore_system_proxy(mac.machine.app()).ok());
  auto calls = mac.machine.calls();
  calls.erase(calls.begin(),
              calls.begin() + static_cast<std::ptrdiff_t>(first_call(calls, "-setwebproxystate")));
  EXPECT_EQ(args_of(calls, 0, 5), (std::vector<std::string>{
                                      "-setwebproxystate Wi-Fi off",
                                      "-setsecurewebproxystate Wi-Fi on",
                                      "-setsocksfirewallproxy Wi-Fi s 1080",
                                      "-setsocksfirewallproxystate Wi-Fi off",
                                      "-setproxybypassdomains Wi-Fi Empty",
                                  }));
}

TEST(Restore, ARuntimeFolderThatIsAFileIsNamed) {
  Configured mac;
  const fs::path runtime = mac.machine.snapshot_path().parent_path();
  fs::remove_all(runtime);
  std::ofstream(runtime) << "x";
  const auto restored = restore_system_proxy(mac.machine.app());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().display(),
            "文件操作失败: 数据目录中的 runtime 无法写入：" +
                AppError::from_io(std::make_error_code(std::errc::not_a_directory)).text());
}

TEST(Restore, RefusesAnotherPlatformsDocumentAndKeepsIt) {
  Configured mac;
  const std::string linux_document = R"({"platform":"linux","values":{"mode":"manual"}})";
  ASSERT_TRUE(write_snapshot_bytes(mac.machine.snapshot_path(), linux_document).ok());
  const auto restored = restore_system_proxy(mac.machine.app());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().text(), kSnapshotPlatformMismatchText);
  EXPECT_EQ(*read_snapshot_bytes(mac.machine.snapshot_path()), linux_document);
}

TEST(Restore, AnUnreadableDocumentSwitchesOffOnlyTheProxiesPointingAtTheMixedPort) {
  Configured mac;
  ASSERT_TRUE(mac.take_over().ok());
  // The user points the LAN service elsewhere again; only Wi-Fi still points at the kernel.
  mac.change([](net::State& state) {
    (*state.services[1].proxies)["HTTPProxy"] = "gateway.example";
    (*state.services[1].proxies)["HTTPPort"] = 8080;
  });
  const std::string document = *read_snapshot_bytes(mac.machine.snapshot_path());
  const std::string truncated = document.substr(0, document.size() / 2);
  ASSERT_TRUE(write_snapshot_bytes(mac.machine.snapshot_path(), truncated).ok());
  const net::State before = mac.machine.state();

  const auto restored = restore_system_proxy(mac.machine.app());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().kind(), AppError::Kind::Platform);
  EXPECT_NE(restored.error().text().find("原有代理设置无法恢复"), std::string::npos);
  EXPECT_NE(restored.error().text().find("已关闭指向 127.0.0.1:7890 的系统代理"),
            std::string::npos);

  const net::State after = mac.machine.state();
  for (const char* key : {"HTTPEnable", "HTTPSEnable", "SOCKSEnable"}) {
    EXPECT_EQ((*after.services[0].proxies)[key], 0) << key;
  }
  EXPECT_EQ((*after.services[0].proxies)["HTTPProxy"], "127.0.0.1");
  // The LAN's HTTP proxy is the user's; its other two still pointed at the kernel.
  EXPECT_EQ((*after.services[1].proxies)["HTTPEnable"], 1);
  EXPECT_EQ((*after.services[1].proxies)["HTTPProxy"], "gateway.example");
  EXPECT_EQ((*after.services[1].proxies)["HTTPSEnable"], 0);
  EXPECT_EQ((*after.services[1].proxies)["ExceptionsList"],
            (*before.services[1].proxies)["ExceptionsList"]);

  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(mac.machine.snapshot_path().parent_path())) {
    kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_TRUE(kept[0].filename().string().starts_with("system-proxy-snapshot.json.corrupt-"));
  EXPECT_NE(restored.error().text().find(kept[0].filename().string()), std::string::npos);
  EXPECT_EQ(*read_snapshot_bytes(kept[0]), truncated);
  EXPECT_FALSE(status(mac.machine.app()).active);
}

// Wi-Fi's bypass list already holds what a takeover adds: a switch-off then equals a state the
// takeover passed through.
void complete_wifi_bypass(net::State& state) {
  (*state.services[0].proxies)["ExceptionsList"] = test::complete_bypass();
}

// Wi-Fi as an earlier takeover and its restore left it: every proxy off at the loopback server
// and the port, the bypass list complete. Switching the proxies off then gives back exactly the
// settings the takeover saved.
void wifi_left_by_an_earlier_run(net::State& state) {
  const StoredProxy loopback_off{false, "127.0.0.1", kPort};
  state.services[0].proxies =
      test::proxies(loopback_off, loopback_off, loopback_off, test::complete_bypass());
}

TEST(Restore, GivesBackOnlyTheServicesStillAsTheTakeoverLeftThem) {
  // What the user does to Wi-Fi while the kernel is down, with its own bypass list, with one that
  // already holds every entry the takeover adds, and as an earlier run left it; the document as
  // this build writes it, or as an older one did (`older`: without the record of the finished
  // takeover, which where a switch-off equals a state on its way is no reason to take it back).
  const std::tuple<const char*, std::function<void(net::State&)>, bool> machines[] = {
      {"", [](net::State&) {}, false},
      {", complete bypass list", complete_wifi_bypass, false},
      {", complete bypass list, an older document", complete_wifi_bypass, true},
      {", left by an earlier run, an older document", wifi_left_by_an_earlier_run, true},
  };
  for (const auto& [machine, before, older] : machines)
    for (const auto& [name, change, pointing] : test::user_proxy_changes()) {
      SCOPED_TRACE(::testing::Message() << name << machine);
      Configured mac;
      mac.switch_off_automatic_configuration();
      mac.change(before);
      const net::State original = mac.machine.state();
      ASSERT_TRUE(mac.take_over().ok());
      if (older) {
        test::as_older_document(mac.machine.snapshot_path());
      }
      mac.change([&](net::State& state) { change(*state.services[0].proxies); });
      net::State expected = original;
      expected.services[0] = mac.machine.state().services[0];

      const auto given = give_back_system_proxy(mac.machine.app());
      ASSERT_TRUE(given.ok()) << given.error().display();
      EXPECT_EQ(mac.machine.state(), expected);
      EXPECT_EQ(given->kept, std::vector<std::string>{kWifi});
      EXPECT_EQ(given->pointing,
                pointing ? std::vector<std::string>{kWifi} : std::vector<std::string>{});
      // While Wi-Fi still points at the port, its document stays for the next takeover.
      EXPECT_EQ(saved_names(mac.machine.snapshot_path()),
                pointing ? std::vector<std::string>{kWifi} : std::vector<std::string>{});
      // A later restore (the stop, the quit) has nothing left to give back: it changes nothing,
      // and says so again while Wi-Fi still points at the port.
      mac.machine.clear_calls();
      const auto again = give_back_system_proxy(mac.machine.app());
      ASSERT_TRUE(again.ok()) << again.error().display();
      EXPECT_EQ(again->pointing, given->pointing);
      for (const platform_tools::Call& call : mac.machine.calls()) {
        EXPECT_FALSE(call.args.empty() || call.args[0].starts_with("-set")) << call.args[0];
      }
      EXPECT_EQ(mac.machine.state(), expected);
    }
}

TEST(Restore, ARestoreCutOffIsFinishedWhileTheUsersOwnSwitchingOffIsKept) {
  // No servers saved: a restore only switches the three proxies off, which leaves the service
  // just as a user who switched them off would.
  Configured mac;
  mac.change([](net::State& state) {
    state.services.resize(1);
    state.services[0].proxies = test::proxies({}, {}, {}, {"*.example"});
  });
  const std::string original = mac.machine.state_text();
  // What an uninterrupted restore leaves (the loopback servers stay, switched off).
  ASSERT_TRUE(mac.take_over().ok());
  const std::string taken = mac.machine.state_text();
  ASSERT_TRUE(give_back_system_proxy(mac.machine.app()).ok());
  const std::string restored = mac.machine.state_text();
  mac.machine.set_state(net::from_json(original).value());
  ASSERT_TRUE(mac.take_over().ok());
  const auto switched_off = [](net::State& state) {
    for (const char* key : {"HTTPEnable", "HTTPSEnable", "SOCKSEnable"}) {
      (*state.services[0].proxies)[key] = 0;
    }
  };

  // The user switches them off: kept, bypass list and all.
  mac.change(switched_off);
  const std::string users = mac.machine.state_text();
  auto given = give_back_system_proxy(mac.machine.app());
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->kept, std::vector<std::string>{kWifi});
  EXPECT_EQ(mac.machine.state_text(), users);

  // The restore itself stops there, refused its bypass write: the next one finishes it.
  mac.machine.set_state(net::from_json(original).value());
  ASSERT_TRUE(mac.take_over().ok());
  ASSERT_EQ(mac.machine.state_text(), taken);
  mac.machine.set_faults(
      {{.args = {"-setproxybypassdomains"}, .exit_code = 1, .stderr_text = "denied"}});
  ASSERT_FALSE(give_back_system_proxy(mac.machine.app()).ok());
  EXPECT_EQ(mac.machine.state_text(), users);
  mac.machine.set_faults({});
  given = give_back_system_proxy(mac.machine.app());
  ASSERT_TRUE(given.ok()) << given.error().display();
  EXPECT_TRUE(given->kept.empty());
  EXPECT_EQ(mac.machine.state_text(), restored);
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
}

TEST(Restore, ATakeoverCutOffBeforeItsSwitchesIsGivenBack) {
  // Until every write is made, each state on the takeover's way is the application's: here Wi-Fi
  // has its web proxies on and SOCKS still off, as a user switching SOCKS off would leave it.
  Configured mac;
  mac.switch_off_automatic_configuration();
  mac.change(complete_wifi_bypass);
  const std::string original = mac.machine.state_text();
  mac.machine.set_faults(
      {{.args = {"-setsocksfirewallproxystate"}, .exit_code = 1, .stderr_text = "denied"}});
  bool started = false;
  ASSERT_FALSE(enable_system_proxy_guarded(mac.machine.app(), kPort, std::nullopt, started).ok());
  ASSERT_TRUE(started);
  EXPECT_EQ(std::get<MacosSnapshot>(*read_snapshot(mac.machine.snapshot_path())).taken_over, false);
  mac.machine.set_faults({});
  const auto given = give_back_system_proxy(mac.machine.app());
  ASSERT_TRUE(given.ok()) << given.error().display();
  EXPECT_TRUE(given->kept.empty());
  EXPECT_EQ(mac.machine.state_text(), original);
}

TEST(Restore, ASavedServiceRemovedOrRenamedIsNamedAndTheOthersAreGivenBack) {
  // The mixed port is also changed before the relaunch: a renamed service is named with the port
  // it really points at, and stays recorded, so that the next stop or the exit switches it off.
  constexpr std::uint16_t kOtherPort = 7891;
  for (const auto& [name, edit, renamed] : test::service_changes()) {
    for (const bool port_changed : {false, true}) {
      for (const bool as_stop : {false, true}) {
        SCOPED_TRACE(::testing::Message() << name << (port_changed ? ", port changed" : "")
                                          << (as_stop ? ", as a stop" : ""));
        Configured mac;
        ASSERT_TRUE(mac.take_over().ok());
        mac.change(edit);
        if (port_changed) {
          mac.machine.save_mixed_port(kOtherPort);
        }
        net::State expected = net::from_json(mac.original).value();
        expected.services.resize(1);
        expected.services.push_back(mac.machine.state().services.back());
        if (!renamed) {
          expected.services.pop_back();
        }
        if (!as_stop) {
          const auto given = give_back_system_proxy(mac.machine.app());
          ASSERT_TRUE(given.ok()) << given.error().display();
          EXPECT_EQ(given->missing, std::vector<std::string>{kLan});
          EXPECT_TRUE(given->kept.empty());
          // A renamed service still points at the stopped kernel under its new name.
          EXPECT_EQ(given->pointing,
                    renamed ? std::vector<std::string>{*renamed} : std::vector<std::string>{});
          EXPECT_EQ(given->port, renamed || !port_changed ? kPort : kOtherPort);
        } else {
          const test::TempDir logs;
          app_log::ScopedJournalForTest journal((logs.path() / "app-log-v1.json").string(), 3,
                                                base::Clock::system());
          const auto restored = restore_system_proxy(mac.machine.app());
          if (renamed) {
            ASSERT_FALSE(restored.ok());
            EXPECT_EQ(restored.error().code(), "STATE_CONFLICT");
            EXPECT_EQ(restored.error().text(),
                      fmt::format(fmt::runtime(kMissingAndPointingText), kLan, *renamed, kPort));
          } else {
            ASSERT_TRUE(restored.ok()) << restored.error().display();
            ASSERT_EQ(journal.entries().size(), 1U);
            EXPECT_EQ(journal.entries()[0].message,
                      fmt::format(fmt::runtime(kMissingServicesText), kLan));
          }
        }
        EXPECT_EQ(mac.machine.state(), expected);
        EXPECT_EQ(saved_names(mac.machine.snapshot_path()),
                  renamed ? std::vector<std::string>{*renamed} : std::vector<std::string>{});
        // The next restore gives the renamed service back switched off, and says nothing
        // untrue of it.
        const auto again = give_back_system_proxy(mac.machine.app());
        ASSERT_TRUE(again.ok()) << again.error().display();
        EXPECT_EQ(given_back_note(*again), std::nullopt);
        EXPECT_EQ(mac.machine.state(), test::own_endpoint_switched_off(expected, kPort));
        EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
      }
    }
  }
}

TEST(Takeover, AStartThenStopAfterAChangeWhileDownGivesEveryServiceBack) {
  // While the kernel (its crash release keeps the document while a proxy still points at the
  // port) or the application (its relaunch gives back what it can) was down, the user changed
  // Wi-Fi's proxy or renamed the LAN. Then the user starts and stops: what they changed comes back
  // as they left it, but for this application's own endpoint, switched off; the rest as before the
  // first takeover. `touched`: the service of the change, by its name before it. Wi-Fi's bypass
  // list holds every entry a takeover adds, so that a switch-off equals a state on the takeover's
  // way: SOCKS switched off is tried with an older document too (`older`). Wi-Fi's changes are
  // also tried with the mixed port changed while down (`port_changed`): the relaunch, or the user
  // while the kernel was stopped, moved it, and the port taken over first stays the
  // application's. An older document knows no other port than the current one.
  struct Change {
    std::string name;
    std::function<void(net::State&)> edit;
    std::string touched;
    bool older = false;
    bool port_changed = false;
  };
  std::vector<Change> changes;
  for (const bool older : {false, true}) {
    for (const auto& [name, edit, pointing] : test::user_proxy_changes()) {
      if (!older ||
          (pointing && std::string_view(name).find("switched off") != std::string_view::npos)) {
        changes.push_back({std::string(name) + (older ? ", an older document" : ""),
                           [edit = edit](net::State& s) { edit(*s.services[0].proxies); }, kWifi,
                           older});
      }
      if (!older) {
        changes.push_back({std::string(name) + ", the mixed port changed",
                           [edit = edit](net::State& s) { edit(*s.services[0].proxies); }, kWifi,
                           false, true});
      }
    }
  }
  for (const auto& [name, edit, renamed] : test::service_changes()) {
    if (renamed) {
      changes.push_back({name, edit, kLan});
      changes.push_back({std::string(name) + ", the mixed port changed", edit, kLan, false, true});
    }
  }
  constexpr std::uint16_t kOtherPort = 7891;
  for (const bool kernel_killed : {true, false})
    for (const auto& [name, edit, touched, older, port_changed] : changes) {
      SCOPED_TRACE(::testing::Message()
                   << (kernel_killed ? "kernel killed, " : "application killed, ") << name);
      Configured mac;
      mac.switch_off_automatic_configuration();
      mac.change(complete_wifi_bypass);
      const net::State original = mac.machine.state();
      ASSERT_TRUE(mac.take_over().ok());
      if (older) {
        test::as_older_document(mac.machine.snapshot_path());
      }
      mac.change(edit);
      const net::State users = mac.machine.state();
      const std::uint16_t port = port_changed ? kOtherPort : kPort;
      if (kernel_killed) {
        // The crashed run's port; the user changes it afterwards.
        ASSERT_FALSE(release_crashed_system_proxy(mac.machine.app(), kPort).ok());
        mac.machine.save_mixed_port(port);
      } else {
        // Changed before the relaunch gives back what it can.
        mac.machine.save_mixed_port(port);
        ASSERT_TRUE(give_back_system_proxy(mac.machine.app()).ok());
      }

      bool started = false;
      ASSERT_TRUE(enable_system_proxy_guarded(mac.machine.app(), port, std::nullopt, started).ok());
      const auto stopped = give_back_system_proxy(mac.machine.app());
      ASSERT_TRUE(stopped.ok()) << stopped.error().display();
      // Nothing is told as changed, nor a renamed service left on the port as found there before
      // the first takeover: the application set it itself.
      EXPECT_EQ(given_back_note(*stopped), std::nullopt);
      net::State expected = test::own_endpoint_switched_off(users, kPort);
      for (net::Service& service : expected.services) {
        if (service.name == touched) {
          continue;
        }
        for (const net::Service& before : original.services) {
          if (before.name == service.name) {
            service = before;
          }
        }
      }
      EXPECT_EQ(mac.machine.state_text(), net::to_json(expected));
      EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
    }
}

TEST(Takeover, AKeptDocumentNeverGivesBackTheApplicationsOwnEndpoint) {
  // An earlier build saved Wi-Fi's web proxies as the user's while they pointed at the port (its
  // start after SOCKS alone had been switched off while the kernel was down).
  Configured mac;
  mac.switch_off_automatic_configuration();
  ASSERT_TRUE(mac.take_over().ok());
  SystemProxySnapshot saved = *read_snapshot(mac.machine.snapshot_path());
  MacServiceProxyState& wifi = std::get<MacosSnapshot>(saved).services[0];
  wifi.http = wifi.https = {true, std::string(kLoopbackServer), kPort};
  wifi.socks = {false, std::string(kLoopbackServer), kPort};
  ASSERT_TRUE(write_snapshot(mac.machine.snapshot_path(), saved).ok());

  ASSERT_TRUE(mac.take_over().ok());
  const auto stopped = give_back_system_proxy(mac.machine.app());
  ASSERT_TRUE(stopped.ok()) << stopped.error().display();
  const auto note = given_back_note(*stopped);
  EXPECT_FALSE(note) << *note;
  const auto now = capture_system_proxy();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(services_pointing_at(std::get<MacosSnapshot>(*now).services, kPort),
            std::vector<std::string>{});
}

TEST(CrashRelease, PutsTheSettingsBackWhileTheTakeoverIsUntouched) {
  Configured mac;
  mac.switch_off_automatic_configuration();
  ASSERT_TRUE(mac.take_over().ok());
  ASSERT_TRUE(release_crashed_system_proxy(mac.machine.app(), kPort).ok());
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(CrashRelease, ARetryFinishesOnlyWhatTheReleaseItselfLeftHalfWay) {
  struct Case {
    const char* name;
    std::function<void(net::State&)> meanwhile;  // between the refused release and its retry
    bool recorded;                               // the retry is given what the first attempt left
    bool finishes;
  };
  const Case cases[] = {
      {"nothing changed", [](net::State&) {}, true, true},
      {"the user switched the LAN's web proxy off",
       [](net::State& state) { (*state.services[1].proxies)["HTTPEnable"] = 0; }, true, false},
      {"no record of the first attempt", [](net::State&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configured mac;
    ASSERT_TRUE(mac.take_over().ok());
    // The first service's proxies come back, then its bypass write is refused.
    mac.machine.set_faults(
        {{.args = {"-setproxybypassdomains"}, .exit_code = 1, .stderr_text = "denied"}});
    ReleaseProgress progress;
    const auto refused = release_crashed_system_proxy(mac.machine.app(), kPort, &progress);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Platform);
    ASSERT_TRUE(snapshot_exists(mac.machine.snapshot_path()));
    mac.machine.set_faults({});
    mac.change(c.meanwhile);
    const std::string before_retry = mac.machine.state_text();
    const auto retried =
        release_crashed_system_proxy(mac.machine.app(), kPort, c.recorded ? &progress : nullptr);
    if (c.finishes) {
      ASSERT_TRUE(retried.ok()) << retried.error().display();
      EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
      EXPECT_EQ(mac.machine.state_text(), mac.original);
      continue;
    }
    // Half the saved settings and half the takeover may be someone else's doing: kept, and the
    // service still pointing at the stopped kernel is named.
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error().code(), "STATE_CONFLICT");
    EXPECT_EQ(retried.error().text(),
              fmt::format(fmt::runtime(kChangedStillPointingText), kLan, kPort));
    EXPECT_EQ(mac.machine.state_text(), before_retry);
    EXPECT_TRUE(snapshot_exists(mac.machine.snapshot_path()));
  }
}

TEST(CrashRelease, KeepsWhatTheUserChangedMeanwhile) {
  // `changed`: the service the change is made on, which every later restore leaves as it is.
  struct Case {
    const char* name;
    std::function<void(net::State&)> change;
    std::size_t changed;
  };
  const Case changes[] = {
      {"SOCKS switched off",
       [](net::State& state) { (*state.services[1].proxies)["SOCKSEnable"] = 0; }, 1},
      {"discovery turned on",
       [](net::State& state) { (*state.services[0].proxies)["ProxyAutoDiscoveryEnable"] = 1; }, 0},
      {"a bypass entry removed",
       [](net::State& state) { (*state.services[0].proxies)["ExceptionsList"].erase(0); }, 0},
  };
  for (const auto& [name, change, changed_service] : changes) {
    SCOPED_TRACE(name);
    Configured mac;
    mac.switch_off_automatic_configuration();
    const net::State original = mac.machine.state();
    ASSERT_TRUE(mac.take_over().ok());
    mac.change(change);
    const std::string changed = mac.machine.state_text();
    const auto released = release_crashed_system_proxy(mac.machine.app(), kPort);
    ASSERT_FALSE(released.ok());
    EXPECT_EQ(released.error().code(), "STATE_CONFLICT");
    EXPECT_EQ(released.error().text(),
              fmt::format(fmt::runtime(kChangedStillPointingText), kWifi + "、" + kLan, kPort));
    EXPECT_EQ(mac.machine.state_text(), changed);
    // Other protocols still point at the dead kernel: the saved settings stay for the next
    // restore, which gives back only the service the user left alone.
    ASSERT_TRUE(snapshot_exists(mac.machine.snapshot_path()));
    net::State expected = original;
    expected.services[changed_service] = mac.machine.state().services[changed_service];
    const auto restored = restore_system_proxy(mac.machine.app());
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().code(), "STATE_CONFLICT");
    EXPECT_EQ(restored.error().text(), fmt::format(fmt::runtime(kChangedStillPointingText),
                                                   expected.services[changed_service].name, kPort));
    EXPECT_EQ(mac.machine.state(), expected);
    // The changed service still points at the port: its document stays, with it alone, so that
    // the next takeover, whatever its port, saves none of that endpoint as the user's.
    EXPECT_EQ(saved_names(mac.machine.snapshot_path()),
              std::vector<std::string>{expected.services[changed_service].name});
  }
}

TEST(CrashRelease, ASwitchOffAfterTheTakeoverIsKeptWhereItEqualsAStateOnTheTakeoversWay) {
  // Wi-Fi's bypass list needed nothing added: switching its proxies off, or SOCKS alone, leaves it
  // as the takeover had it half-way. The takeover had finished, so it is the user's.
  const std::pair<const char*, std::vector<const char*>> switch_offs[] = {
      {"proxies switched off", {"HTTPEnable", "HTTPSEnable", "SOCKSEnable"}},
      {"SOCKS switched off", {"SOCKSEnable"}},
  };
  for (const auto& [name, keys] : switch_offs) {
    SCOPED_TRACE(name);
    Configured mac;
    mac.switch_off_automatic_configuration();
    mac.change(complete_wifi_bypass);
    const net::State original = mac.machine.state();
    ASSERT_TRUE(mac.take_over().ok());
    mac.change([&keys = keys](net::State& state) {
      for (const char* key : keys) {
        (*state.services[0].proxies)[key] = 0;
      }
    });
    const std::string users = mac.machine.state_text();
    const auto released = release_crashed_system_proxy(mac.machine.app(), kPort);
    ASSERT_FALSE(released.ok());
    EXPECT_EQ(released.error().code(), "STATE_CONFLICT");
    EXPECT_EQ(mac.machine.state_text(), users);
    // The user's stop gives back the LAN and keeps Wi-Fi as the user left it.
    net::State expected = original;
    expected.services[0] = mac.machine.state().services[0];
    (void)restore_system_proxy(mac.machine.app());
    EXPECT_EQ(mac.machine.state(), expected);
    EXPECT_EQ(saved_names(mac.machine.snapshot_path()),
              keys.size() == 1 ? std::vector<std::string>{kWifi} : std::vector<std::string>{});
  }
}

TEST(CrashRelease, ASavedServiceRemovedOrRenamedIsNamedAndTheOthersAreGivenBack) {
  for (const auto& [name, edit, renamed] : test::service_changes()) {
    SCOPED_TRACE(name);
    Configured mac;
    mac.switch_off_automatic_configuration();
    const net::State original = mac.machine.state();
    ASSERT_TRUE(mac.take_over().ok());
    mac.change(edit);
    net::State expected = original;
    expected.services.resize(1);
    if (renamed) {
      expected.services.push_back(mac.machine.state().services.back());
    }
    const auto released = release_crashed_system_proxy(mac.machine.app(), kPort);
    ASSERT_FALSE(released.ok()) << "nothing restarts over a network the user has changed";
    EXPECT_EQ(released.error().code(), "STATE_CONFLICT");
    EXPECT_EQ(released.error().text(),
              renamed ? fmt::format(fmt::runtime(kMissingAndPointingText), kLan, *renamed, kPort)
                      : fmt::format(fmt::runtime(kMissingServicesText), kLan));
    EXPECT_EQ(mac.machine.state(), expected);
    // A renamed service left on the port stays recorded: the user's stop, after the port was
    // changed, switches it off.
    EXPECT_EQ(saved_names(mac.machine.snapshot_path()),
              renamed ? std::vector<std::string>{*renamed} : std::vector<std::string>{});
    mac.machine.save_mixed_port(7891);
    const auto stopped = give_back_system_proxy(mac.machine.app());
    ASSERT_TRUE(stopped.ok()) << stopped.error().display();
    EXPECT_EQ(mac.machine.state(), test::own_endpoint_switched_off(expected, kPort));
    EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  }
}

TEST(CrashRelease, PacAndDiscoveryThatWereOnBeforeTheTakeoverAreTheUsersOwn) {
  // The configured Wi-Fi has a PAC URL and discovery on; each variant keeps one or both.
  const std::pair<int, int> variants[] = {{1, 1}, {1, 0}, {0, 1}};
  for (const auto& [pac, discovery] : variants) {
    SCOPED_TRACE(::testing::Message() << "pac " << pac << ", discovery " << discovery);
    Configured mac;
    mac.change([&](net::State& state) {
      (*state.services[0].proxies)["ProxyAutoConfigEnable"] = pac;
      (*state.services[0].proxies)["ProxyAutoDiscoveryEnable"] = discovery;
    });
    const std::string original = mac.machine.state_text();
    ASSERT_TRUE(mac.take_over().ok());
    const auto saved = read_snapshot(mac.machine.snapshot_path());
    ASSERT_TRUE(saved.ok());
    const auto& recorded = std::get<MacosSnapshot>(*saved).services.at(0).auto_proxy;
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(*recorded, (AutoProxyState{.pac_enabled = pac == 1,
                                         .pac_url = "http://wpad.corp.example/proxy.pac",
                                         .discovery = discovery == 1}));
    ASSERT_TRUE(release_crashed_system_proxy(mac.machine.app(), kPort).ok());
    EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
    EXPECT_EQ(mac.machine.state_text(), original);
  }
}

TEST(CrashRelease, ADocumentWithoutTheAutomaticConfigurationRecordKeepsTheOlderRule) {
  Configured mac;
  ASSERT_TRUE(mac.take_over().ok());
  // As an older build wrote it: no record, so PAC being on reads as someone else's change.
  auto saved = *read_snapshot(mac.machine.snapshot_path());
  for (MacServiceProxyState& service : std::get<MacosSnapshot>(saved).services) {
    service.auto_proxy.reset();
  }
  std::string older = snapshot_document(saved);
  for (std::size_t at = older.find(",\n      \"autoProxy\": null"); at != std::string::npos;
       at = older.find(",\n      \"autoProxy\": null")) {
    older.erase(at, std::string(",\n      \"autoProxy\": null").size());
  }
  ASSERT_EQ(older.find("autoProxy"), std::string::npos);
  ASSERT_TRUE(write_snapshot_bytes(mac.machine.snapshot_path(), older).ok());
  const std::string taken = mac.machine.state_text();

  const auto released = release_crashed_system_proxy(mac.machine.app(), kPort);
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().text(),
            fmt::format(fmt::runtime(kChangedStillPointingText), kWifi + "、" + kLan, kPort));
  EXPECT_EQ(mac.machine.state_text(), taken);
  ASSERT_TRUE(snapshot_exists(mac.machine.snapshot_path()));
  ASSERT_TRUE(restore_system_proxy(mac.machine.app()).ok());
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(CrashRelease, SettingsAlreadyBackCountAsChanged) {
  Configured mac;
  ASSERT_TRUE(write_snapshot(mac.machine.snapshot_path(), configured_capture()).ok());
  const auto released = release_crashed_system_proxy(mac.machine.app(), kPort);
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().text(), kProxyChangedKeptText);
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(CrashRelease, WithoutADocumentThereIsNothingToRelease) {
  Configured mac;
  mac.machine.clear_calls();
  EXPECT_TRUE(release_crashed_system_proxy(mac.machine.app(), kPort).ok());
  EXPECT_TRUE(mac.machine.calls().empty());
}

TEST(Ownership, IsTheSavedSettingsOrTheTakeoversImageOfThem) {
  const SystemProxySnapshot saved = configured_capture();
  const SystemProxySnapshot image = takeover_image(std::get<MacosSnapshot>(saved), kPort);
  const auto edited = [&](const std::function<void(MacosSnapshot&)>& edit) {
    MacosSnapshot copy = std::get<MacosSnapshot>(image);
    edit(copy);
    return SystemProxySnapshot(copy);
  };
  EXPECT_TRUE(deletion_snapshot_owned(saved, saved, kPort));
  EXPECT_TRUE(deletion_snapshot_owned(saved, image, kPort));
  EXPECT_FALSE(deletion_snapshot_owned(saved, image, kPort + 1));
  EXPECT_FALSE(deletion_snapshot_owned(
      saved, edited([](MacosSnapshot& s) { s.services[0].bypass_domains.pop_back(); }), kPort));
  EXPECT_FALSE(deletion_snapshot_owned(
      saved, edited([](MacosSnapshot& s) { std::swap(s.services[0], s.services[1]); }), kPort));
  EXPECT_FALSE(deletion_snapshot_owned(
      saved, edited([](MacosSnapshot& s) { s.services.push_back(s.services[0]); }), kPort));
  EXPECT_FALSE(deletion_snapshot_owned(LinuxSnapshot{}, image, kPort));
}

TEST(DeletionCheck, RefusesOnceAnotherApplicationChangedTheTakeover) {
  Configured mac;
  EXPECT_TRUE(verify_profile_deletion_cleanup(mac.machine.app()).ok());
  ASSERT_TRUE(mac.take_over().ok());
  EXPECT_TRUE(verify_profile_deletion_cleanup(mac.machine.app()).ok());
  mac.change([](net::State& state) { (*state.services[0].proxies)["HTTPPort"] = 9999; });
  const std::string changed = mac.machine.state_text();
  const auto refused = verify_profile_deletion_cleanup(mac.machine.app());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kDeletionRefusedText);
  EXPECT_TRUE(snapshot_exists(mac.machine.snapshot_path()));
  EXPECT_EQ(mac.machine.state_text(), changed);
}

TEST(AutomaticResume, ThePreflightRefusesSettingsInUse) {
  NetworkMachine machine;
  net::State state;
  state.services = {test::service("1", "Wi-Fi", "en0", "192.168.1.2",
                                  test::proxies({}, {}, {false, "s", 1}, {}))};
  machine.set_state(state);
  const auto baseline = prepare_automatic_proxy_resume();
  ASSERT_TRUE(baseline.ok());
  EXPECT_EQ(std::get<MacosSnapshot>(*baseline).services.size(), 1U);

  const std::pair<std::string, std::pair<const char*, base::json::Value>> refusals[] = {
      {std::string(kProxyOccupiedText), {"SOCKSEnable", 1}},
      {std::string(kPacOccupiedText), {"ProxyAutoConfigEnable", 1}},
      {std::string(kPacOccupiedText), {"ProxyAutoDiscoveryEnable", 1}},
  };
  for (const auto& [text, setting] : refusals) {
    net::State changed = state;
    (*changed.services[0].proxies)[setting.first] = setting.second;
    machine.set_state(changed);
    const auto refused = prepare_automatic_proxy_resume();
    ASSERT_FALSE(refused.ok()) << setting.first;
    EXPECT_EQ(refused.error().text(), text);
    EXPECT_EQ(refused.error().code(), "STATE_CONFLICT");
  }
}

}  // namespace
}  // namespace quorvine::system_proxy
