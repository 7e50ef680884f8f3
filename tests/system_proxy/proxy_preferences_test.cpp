// The SystemConfiguration readers over the network state: the primary service, the proxies in
// effect, the capture of the primary service, and the preferences lock.

#include "system_proxy/proxy_preferences.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/system_configuration.hpp"
#include "system_proxy/network_machine.hpp"

namespace quorvine::tun_service::proxy_preferences {
namespace {

using test::NetworkMachine;
using test::StoredProxy;

base::json::Value loopback(std::uint16_t port) {
  const StoredProxy ours{true, "127.0.0.1", port};
  return test::proxies(ours, ours, ours, {});
}

TEST(PrimaryService, ComesFromIpv4ThenIpv6) {
  const NetworkMachine machine;
  // A machine with no state set has no primary service, and that is an empty result rather than an
  // error.
  EXPECT_EQ(primary_service(machine.root()), std::nullopt);

  net::State state;
  // V6-ONLY can be found only through the IPv6 address set below. OTHER has an IPv4 address but
  // sits on en1 while the default route uses en0, so having an IPv4 address is not enough to win.
  state.services = {test::service("V6-ONLY", "Wi-Fi", "en0", "", loopback(1)),
                    test::service("OTHER", "Ethernet", "en1", "10.0.0.2", loopback(1))};
  state.services[0].ipv6 = "2001:db8::2";
  state.default_route_interface = "en0";
  machine.set_state(state);
  EXPECT_EQ(primary_service(machine.root()), "V6-ONLY");

  state.services[0].ipv4 = "192.168.1.2";
  // The disabled service goes in front, on the same en0 and with its own IPv4 address, so taking
  // the first match for the route would return OFF. The insertion moves V6-ONLY to index 1, and
  // index 0 below is OFF.
  state.services.insert(state.services.begin(),
                        test::service("OFF", "Old", "en0", "192.168.1.3", loopback(1)));
  state.services[0].enabled = false;
  machine.set_state(state);
  EXPECT_EQ(primary_service(machine.root()), "V6-ONLY");

  // The services keep their addresses here, so losing the default route alone is what removes the
  // primary service. The capture turns that empty result into an error.
  state.default_route_interface = "";
  machine.set_state(state);
  EXPECT_EQ(primary_service(machine.root()), std::nullopt);
  const auto none = capture_primary_proxy(machine.root());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "没有检测到活动网络服务");
}

TEST(MatchesLoopback, NeedsAllThreeProtocolsExactly) {
  struct Case {
    const char* name;
    const char* key;
    base::json::Value value;
    bool expected;
  };
  // Each row changes one key of a dictionary that otherwise matches port 7890. The enable flag has
  // to be the number 1, so true and 2 both fail. The port is compared as a number, so 7890.0
  // matches while the text "7890" does not.
  const Case cases[] = {
      {"all three", "HTTPPort", 7890, true},
      {"SOCKS off", "SOCKSEnable", 0, false},
      {"localhost", "HTTPProxy", "localhost", false},
      {"SOCKS port off by one", "SOCKSPort", 7891, false},
      {"enable as a boolean", "HTTPSEnable", true, false},
      {"enable 2", "HTTPEnable", 2, false},
      {"port as a whole float", "HTTPPort", 7890.0, true},
      {"port as text", "HTTPPort", "7890", false},
  };
  for (const Case& c : cases) {
    // Built anew for each row, or one row's change would carry over into the next.
    base::json::Value proxies = loopback(7890);
    proxies[c.key] = c.value;
    EXPECT_EQ(matches_loopback(proxies, 7890), c.expected) << c.name;
  }
  base::json::Value missing = loopback(7890);
  missing.erase("HTTPSProxy");
  EXPECT_FALSE(matches_loopback(missing, 7890));
  // An absent port reads as 0, so asking for port 0 must not make an empty dictionary match.
  EXPECT_FALSE(matches_loopback(base::json::Value::object(), 0));
}

TEST(Readers, ReadAbsentAndMistypedValuesAsNothing) {
  base::json::Value dictionary = base::json::Value::object();
  dictionary["n"] = 5;
  // This is 2^32, too wide for 32 bits, and it reads as 0, just like text or an absent key. A
  // caller therefore cannot tell a stored 0 from an unreadable value.
  dictionary["big"] = 4294967296LL;
  dictionary["negative"] = -3;
  dictionary["text"] = "x";
  // Entries that are not strings are dropped one by one and the order of the rest is kept, giving
  // a, b. A value that is no array at all gives an empty list.
  dictionary["ExceptionsList"] = base::json::Value::array({"a", 7, "b", nullptr});
  EXPECT_EQ(number(dictionary, "n"), 5);
  EXPECT_EQ(number(dictionary, "negative"), -3);
  EXPECT_EQ(number(dictionary, "big"), 0);
  EXPECT_EQ(number(dictionary, "text"), 0);
  EXPECT_EQ(number(dictionary, "absent"), 0);
  EXPECT_EQ(string(dictionary, "text"), "x");
  EXPECT_EQ(string(dictionary, "n"), std::nullopt);
  EXPECT_EQ(exclusions(dictionary), (std::vector<std::string>{"a", "b"}));
  dictionary["ExceptionsList"] = "a";
  EXPECT_TRUE(exclusions(dictionary).empty());
}

TEST(CapturePrimaryProxy, ReadsThePrimaryServicesSettings) {
  const NetworkMachine machine;
  base::json::Value stored = test::proxies({true, "h", 8080}, {false, "s", 443}, {}, {});
  // The HTTP part stays well formed while the others are damaged: a port above 65535, a missing
  // server, and an enable flag that is a boolean.
  stored["HTTPSPort"] = 70000;
  stored.erase("HTTPSProxy");
  stored["SOCKSEnable"] = true;
  stored["ExceptionsList"] = base::json::Value::array({"*.local", 1, "localhost"});
  net::State state;
  state.services = {test::service("PRIMARY", "Wi-Fi", "en0", "192.168.1.2", stored),
                    test::service("BARE", "Bare", "en1", "10.0.0.2", nullptr),
                    test::service("NAMELESS", "", "en2", "10.0.0.3", stored),
                    test::service("NO-PROTOCOL", "No Protocol", "en3", "10.0.0.4", nullptr)};
  // Differs from BARE's null: there the proxies protocol exists without configuration and captures
  // as switched off, while here the protocol itself is gone and the capture fails with 1004.
  state.services[3].proxies.reset();
  state.default_route_interface = "en0";
  machine.set_state(state);

  const auto captured = capture_primary_proxy(machine.root());
  ASSERT_TRUE(captured.ok()) << captured.error();
  EXPECT_EQ(captured->service_id, "PRIMARY");
  // Port 70000 becomes 0 and is not wrapped to 4464 (70000 - 65536). The boolean flag reads as
  // off, and the number 1 vanishes from the exceptions.
  EXPECT_EQ(captured->state,
            (system_proxy::MacServiceProxyState{.service = "Wi-Fi",
                                                .http = {true, "h", 8080},
                                                .https = {false, "", 0},
                                                .socks = {false, "", 0},
                                                .bypass_domains = {"*.local", "localhost"}}));

  // A protocol without configuration: everything off, no servers, no exceptions.
  state.default_route_interface = "en1";
  machine.set_state(state);
  EXPECT_EQ(capture_primary_proxy(machine.root())->state,
            (system_proxy::MacServiceProxyState{
                .service = "Bare", .http = {}, .https = {}, .socks = {}, .bypass_domains = {}}));
  state.default_route_interface = "en2";
  machine.set_state(state);
  // Readable proxy settings are not enough: the captured state identifies its service by name, so
  // a name that cannot be read is an error.
  EXPECT_EQ(capture_primary_proxy(machine.root()).error(), "无法读取活动服务名称");
  state.default_route_interface = "en3";
  machine.set_state(state);
  EXPECT_EQ(capture_primary_proxy(machine.root()).error(),
            "读取系统代理协议失败（SystemConfiguration 1004）");

  auto session = preferences(machine.root());
  ASSERT_TRUE(session.ok());
  // The code is the same 1004 as for a missing protocol; only the text before it tells which step
  // failed.
  EXPECT_EQ(service(*session, "UNKNOWN").error(),
            "读取活动网络服务失败（SystemConfiguration 1004）");
}

TEST(ProxiesInEffect, FollowThePrimaryService) {
  const NetworkMachine machine;
  EXPECT_FALSE(loopback_is_active(machine.root(), 7890));
  net::State state;
  state.services = {test::service("P", "Wi-Fi", "en0", "192.168.1.2", loopback(7890))};
  state.default_route_interface = "en0";
  machine.set_state(state);
  EXPECT_TRUE(loopback_is_active(machine.root(), 7890));
  EXPECT_FALSE(loopback_is_active(machine.root(), 7891));
}

TEST(PreferencesLock, ANonBlockingLockFailsWhileAnotherSessionHoldsIt) {
  namespace sc = platform::system_configuration;
  const NetworkMachine machine;
  net::State state;
  state.services = {test::service("P", "Wi-Fi", "en0", "192.168.1.2", loopback(1))};
  state.default_route_interface = "en0";
  machine.set_state(state);

  auto holder = preferences(machine.root());
  auto other = preferences(machine.root());
  ASSERT_TRUE(holder.ok() && other.ok());
  EXPECT_EQ(holder->client_name(), "Quorvine");
  // Committing needs the lock. The error code is read straight after the failing call, because a
  // later failure replaces it, as the next pair of lines shows.
  EXPECT_FALSE(other->commit());
  EXPECT_EQ(sc::last_error(), sc::kStatusNeedLock);
  ASSERT_TRUE(holder->lock(false));
  // A waiting lock would hang this single-threaded test, since the holder unlocks only further
  // down.
  EXPECT_FALSE(other->lock(false));
  EXPECT_EQ(sc::last_error(), sc::kStatusPrefsBusy);
  EXPECT_EQ(failure_text("锁定系统网络偏好"), "锁定系统网络偏好失败（SystemConfiguration 3002）");

  // The order is lock, set, commit, apply, unlock. The final check finds port 9000 in effect in
  // place of port 1.
  ASSERT_TRUE(holder->set_proxies("P", loopback(9000)));
  ASSERT_TRUE(holder->commit() && holder->apply());
  ASSERT_TRUE(holder->unlock());
  EXPECT_TRUE(other->lock(false));
  EXPECT_TRUE(loopback_is_active(machine.root(), 9000));
}

}  // namespace
}  // namespace quorvine::tun_service::proxy_preferences
