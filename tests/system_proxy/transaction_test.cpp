// The system-proxy transactions: a failed step anywhere puts the services and the document back,
// and the one error says whether that worked; the automatic takeover of a resumed session.

#include "system_proxy/transaction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "system_proxy/network_machine.hpp"
#include "system_proxy/restore.hpp"
#include "system_proxy/snapshot.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::system_proxy {
namespace {

using test::NetworkMachine;

constexpr std::uint16_t kPort = 7890;
constexpr std::string_view kRestoredText = "已恢复操作前的代理设置。";
constexpr std::string_view kNotRestoredText = "恢复原设置时也遇到问题，请查看系统代理设置。";

struct Mac {
  // Its runs are expected to succeed, or to fail only where a test injects the fault.
  const base::TimeScaleForTest patient{test::kLoadedMachinePatience};
  NetworkMachine machine;
  std::string original;
  models::AppSettings settings;

  explicit Mac(net::State state = test::two_configured_services()) {
    machine.set_state(state);
    machine.save_mixed_port(kPort);
    original = machine.state_text();
    settings = *machine.app().settings();
  }

  storage::AppStorage store() const { return *storage::AppStorage::from_root(machine.data_dir()); }

  Result<models::AppSettings> switch_to(models::NetworkMode mode) {
    return set_network_mode_transaction(machine.app(), mode, settings, store());
  }
};

void expect_rolled_back(const AppError& error, bool restored) {
  EXPECT_EQ(error.kind(), AppError::Kind::Startup);
  EXPECT_EQ(error.code(), "PLATFORM_ERROR");
  EXPECT_EQ(error.restored(), restored);
  EXPECT_EQ(error.user_message().title, "系统代理设置未完成");
  EXPECT_EQ(error.user_message().description, restored ? kRestoredText : kNotRestoredText);
}

std::size_t last_call(const std::vector<platform_tools::Call>& calls, std::string_view option) {
  for (std::size_t i = calls.size(); i-- > 0;) {
    if (calls[i].args.at(0) == option) {
      return i;
    }
  }
  return calls.size();
}

TEST(ModeTransaction, SwitchingToSystemProxyTakesOverAndSavesTheMode) {
  Mac mac;
  const auto saved = mac.switch_to(models::NetworkMode::SystemProxy);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_EQ(saved->network_mode, models::NetworkMode::SystemProxy);
  EXPECT_EQ(mac.store().settings()->network_mode, models::NetworkMode::SystemProxy);
  EXPECT_TRUE(snapshot_exists(mac.machine.snapshot_path()));

  // And back: the restore removes the document and the settings say manual.
  mac.settings = *saved;
  const auto manual = mac.switch_to(models::NetworkMode::Manual);
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(mac.store().settings()->network_mode, models::NetworkMode::Manual);
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(ModeTransaction, ACommandFailingAnywhereRollsBackToTheOriginal) {
  // The commands of a clean switch, to pick the ones that fail below.
  std::vector<platform_tools::Call> clean;
  {
    Mac mac;
    mac.machine.clear_calls();
    ASSERT_TRUE(mac.switch_to(models::NetworkMode::SystemProxy).ok());
    clean = mac.machine.calls();
  }
  const std::size_t preparation = 0;
  const std::size_t body = 12;  // listing, route, two address reads, four reads per service
  ASSERT_EQ(clean[body].args[0], "-listnetworkserviceorder");
  const std::pair<const char*, std::size_t> failing[] = {
      {"the takeover's capture", body},
      {"the first setter",
       [&] {
         for (std::size_t i = 0; i < clean.size(); ++i) {
           if (clean[i].args[0] == "-setwebproxy") {
             return i;
           }
         }
         return clean.size();
       }()},
      {"the second service's bypass write", last_call(clean, "-setproxybypassdomains")},
      {"the verification's last read", clean.size() - 1},
  };
  for (const auto& [name, index] : failing) {
    Mac mac;
    mac.machine.clear_calls();
    mac.machine.set_faults({{.call = index + 1, .exit_code = 1, .stderr_text = "failed"}});
    const auto result = mac.switch_to(models::NetworkMode::SystemProxy);
    ASSERT_FALSE(result.ok()) << name;
    expect_rolled_back(result.error(), true);
    EXPECT_NE(result.error().text().find("networksetup failed"), std::string::npos) << name;
    EXPECT_EQ(mac.machine.state_text(), mac.original) << name;
    EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path())) << name;
    EXPECT_EQ(mac.store().settings()->network_mode, models::NetworkMode::Manual) << name;
  }

  // A failure while the run prepares changes nothing and is returned as it is.
  Mac mac;
  mac.machine.clear_calls();
  mac.machine.set_faults({{.call = preparation + 1, .exit_code = 1, .stderr_text = "failed"}});
  const auto early = mac.switch_to(models::NetworkMode::SystemProxy);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind(), AppError::Kind::Platform);
  EXPECT_EQ(mac.machine.calls().size(), 1U);
}

TEST(ModeTransaction, APriorDocumentComesBackByteForByte) {
  Mac mac;
  const std::string malformed = "{\"platform\": \"macos\", \"services\": [";
  ASSERT_TRUE(write_snapshot_bytes(mac.machine.snapshot_path(), malformed).ok());
  mac.machine.set_faults({{.args = {"-getsocksfirewallproxy", "USB 10/100/1000 LAN"},
                           .exit_code = 1,
                           .stderr_text = "failed"}});
  // Every capture fails at its last read: the run cannot even prepare.
  EXPECT_EQ(mac.switch_to(models::NetworkMode::SystemProxy).error().kind(),
            AppError::Kind::Platform);

  // A failing verification instead: the takeover keeps the malformed document, the rollback
  // writes its exact bytes back, privately.
  mac.machine.set_faults({});
  mac.machine.clear_calls();
  ASSERT_TRUE(mac.switch_to(models::NetworkMode::SystemProxy).ok());
  const auto clean = mac.machine.calls();
  ASSERT_EQ(*read_snapshot_bytes(mac.machine.snapshot_path()), malformed);
  ::chmod(mac.machine.snapshot_path().c_str(), 0644);
  mac.machine.set_state(test::two_configured_services());
  mac.machine.clear_calls();
  mac.machine.set_faults({{.call = clean.size(), .exit_code = 1, .stderr_text = "failed"}});
  const auto result = mac.switch_to(models::NetworkMode::SystemProxy);
  ASSERT_FALSE(result.ok());
  expect_rolled_back(result.error(), true);
  EXPECT_EQ(*read_snapshot_bytes(mac.machine.snapshot_path()), malformed);
  struct stat info {};
  ASSERT_EQ(::stat(mac.machine.snapshot_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(ModeTransaction, LeavingSystemProxyWhenTheSaveFailsPointsBackAtTheKernel) {
  Mac mac;
  auto saved = mac.switch_to(models::NetworkMode::SystemProxy);
  ASSERT_TRUE(saved.ok());
  mac.settings = *saved;
  const std::string taken_over = mac.machine.state_text();
  const std::string document = *read_snapshot_bytes(mac.machine.snapshot_path());
  // settings.json cannot be replaced once a folder stands in its place.
  const fs::path settings_file = mac.machine.data_dir() / "settings.json";
  fs::remove(settings_file);
  fs::create_directories(settings_file / "blocked");

  const auto result = mac.switch_to(models::NetworkMode::Manual);
  ASSERT_FALSE(result.ok());
  expect_rolled_back(result.error(), true);
  EXPECT_EQ(mac.machine.state_text(), taken_over);
  EXPECT_EQ(*read_snapshot_bytes(mac.machine.snapshot_path()), document);
}

// A service that never had a secure web or SOCKS server: a takeover writes 127.0.0.1 there, and no
// restore can clear it again, though those protocols end up off as before.
net::State partly_unset() {
  net::State state;
  state.services = {test::service(
      "1", "Wi-Fi", "en0", "192.168.1.2",
      test::proxies({true, "proxy.example", 3128}, {false, "", 0}, {false, "", 0}, {"a.example"}))};
  return state;
}

TEST(ModeTransaction, TheReadBackJudgesTheSettingsInEffect) {
  // The takeover fails as it switches SOCKS on; the rollback's own calls are what each case fakes.
  const platform_tools::Fault socks_on{.args = {"-setsocksfirewallproxystate", "Wi-Fi", "on"},
                                       .exit_code = 1,
                                       .stderr_text = "denied"};
  struct Case {
    const char* name;
    std::optional<platform_tools::Fault> rollback_fault;  // succeeds without doing the work
    bool restored;
  };
  const Case cases[] = {
      {"off protocols keep the takeover's server", std::nullopt, true},
      {"the web proxy's server is not written back",
       platform_tools::Fault{.args = {"-setwebproxy", "Wi-Fi", "proxy.example"}, .stdout_text = ""},
       false},
      {"the secure web proxy stays on",
       platform_tools::Fault{.args = {"-setsecurewebproxystate", "Wi-Fi", "off"},
                             .stdout_text = ""},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac(partly_unset());
    std::vector<platform_tools::Fault> faults{socks_on};
    if (c.rollback_fault) {
      faults.push_back(*c.rollback_fault);
    }
    mac.machine.set_faults(faults);
    const auto result = mac.switch_to(models::NetworkMode::SystemProxy);
    ASSERT_FALSE(result.ok());
    expect_rolled_back(result.error(), c.restored);
    // The cause is the takeover's own failure, whatever the rollback found.
    EXPECT_NE(result.error().text().find("networksetup denied"), std::string::npos)
        << result.error().text();
    // The stored settings differ from the original even when the rollback was clean.
    EXPECT_NE(mac.machine.state_text(), mac.original);
    // A clean rollback removes the takeover's document; an unconfirmed one leaves it.
    EXPECT_EQ(snapshot_exists(mac.machine.snapshot_path()), !c.restored);
  }
}

TEST(ModeTransaction, AnUnreadableDocumentEndsTheRunBeforeAnyChange) {
  Mac mac;
  fs::create_directories(mac.machine.snapshot_path());
  const auto result = mac.switch_to(models::NetworkMode::SystemProxy);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(mac.machine.state_text(), mac.original);
}

TEST(StartTransaction, AFailedCheckRestoresAndAChangedServiceListFailsTheReadBack) {
  // The helper is said to hold the proxy, but no primary service carries it: the check fails.
  Mac mac;
  test::FakeDeviceRuntime runtime(mac.machine.root());
  runtime.device_config = false;
  runtime.proxy_set = true;
  mac.machine.clear_calls();
  const auto result = kernel_start_transaction(mac.machine.app(&runtime), mac.settings);
  ASSERT_FALSE(result.ok());
  expect_rolled_back(result.error(), true);
  EXPECT_NE(result.error().text().find("macOS 未应用当前系统代理"), std::string::npos);
  EXPECT_EQ(mac.machine.state_text(), mac.original);
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));

  // The same run while a service goes away before the read-back: the rollback cannot confirm.
  const auto calls = mac.machine.calls();
  const std::size_t read_back = last_call(calls, "-listnetworkserviceorder");
  mac.machine.clear_calls();
  mac.machine.set_faults(
      {{.call = read_back + 1, .stdout_text = "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"}});
  const auto unconfirmed = kernel_start_transaction(mac.machine.app(&runtime), mac.settings);
  ASSERT_FALSE(unconfirmed.ok());
  expect_rolled_back(unconfirmed.error(), false);
}

TEST(StartTransaction, AFailingRollbackIsReportedThroughTheFlag) {
  Mac mac;
  mac.machine.clear_calls();
  ASSERT_TRUE(kernel_start_transaction(mac.machine.app(), mac.settings).ok());
  const std::size_t clean = mac.machine.calls().size();
  ASSERT_TRUE(restore_system_proxy(mac.machine.app()).ok());

  // The verification's last read fails, then the rollback's first command.
  mac.machine.clear_calls();
  mac.machine.set_faults({{.call = clean, .exit_code = 1, .stderr_text = "failed"},
                          {.call = clean + 1, .exit_code = 1, .stderr_text = "still failing"}});
  const auto result = kernel_start_transaction(mac.machine.app(), mac.settings);
  ASSERT_FALSE(result.ok());
  expect_rolled_back(result.error(), false);
  // The document is as the failed body left it.
  EXPECT_TRUE(snapshot_exists(mac.machine.snapshot_path()));
}

// Every proxy off. Each protocol keeps a server of its own: `networksetup` writes a server back
// only when one was saved, so an empty one would stay as the takeover left it.
net::State nothing_in_use() {
  net::State state;
  state.services = {
      test::service("1", "Wi-Fi", "en0", "192.168.1.2",
                    test::proxies({false, "old.example", 3128}, {false, "old.example", 3129},
                                  {false, "old.example", 1080}, {"a.example"})),
      test::service("2", "Ethernet", "en1", "10.0.0.2",
                    test::proxies({false, "lan.example", 80}, {false, "lan.example", 443},
                                  {false, "lan.example", 1080}, {}))};
  return state;
}

TEST(AutomaticTakeover, TakesOverOnlyWhileTheBaselineHolds) {
  Mac mac(nothing_in_use());
  const auto baseline = prepare_automatic_proxy_resume();
  ASSERT_TRUE(baseline.ok());
  const auto taken = enable_automatic_system_proxy(mac.machine.app(), kPort, *baseline);
  ASSERT_TRUE(taken.ok()) << taken.error().display();
  EXPECT_TRUE(taken->active);
  EXPECT_EQ(*read_snapshot(mac.machine.snapshot_path()),
            test::as_taken_over(*baseline, {AutoProxyState{}, AutoProxyState{}}, kPort));

  // Another application switched a proxy on meanwhile: the pre-flight refuses, nothing changes.
  Mac other(nothing_in_use());
  const auto other_baseline = prepare_automatic_proxy_resume();
  ASSERT_TRUE(other_baseline.ok());
  ASSERT_TRUE(net::update(other.machine.root(), [](net::State& state) -> base::Status<std::string> {
                (*state.services[1].proxies)["HTTPSEnable"] = 1;
                return {};
              }).ok());
  const std::string changed = other.machine.state_text();
  const auto refused = enable_automatic_system_proxy(other.machine.app(), kPort, *other_baseline);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kProxyOccupiedText);
  EXPECT_EQ(other.machine.state_text(), changed);
  EXPECT_FALSE(snapshot_exists(other.machine.snapshot_path()));

  // A bypass entry changed meanwhile: not the baseline any more.
  ASSERT_TRUE(net::update(other.machine.root(), [](net::State& state) -> base::Status<std::string> {
                (*state.services[1].proxies)["HTTPSEnable"] = 0;
                (*state.services[0].proxies)["ExceptionsList"] = base::json::Value::array({"b"});
                return {};
              }).ok());
  const auto moved = enable_automatic_system_proxy(other.machine.app(), kPort, *other_baseline);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().text(), kChangedDuringStartText);
  EXPECT_EQ(moved.error().code(), "STATE_CONFLICT");
}

TEST(AutomaticTakeover, AHalfDoneTakeoverIsRestoredAndItsErrorReturned) {
  Mac mac(nothing_in_use());
  const auto baseline = prepare_automatic_proxy_resume();
  ASSERT_TRUE(baseline.ok());
  mac.machine.set_faults({{.args = {"-setsocksfirewallproxystate", "Ethernet", "on"},
                           .exit_code = 1,
                           .stderr_text = "denied"}});
  const auto taken = enable_automatic_system_proxy(mac.machine.app(), kPort, *baseline);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(), "networksetup denied");
  EXPECT_EQ(mac.machine.state_text(), mac.original);
  EXPECT_FALSE(snapshot_exists(mac.machine.snapshot_path()));
}

}  // namespace
}  // namespace quorvine::system_proxy
