// Choosing the active physical services, and reading a service through the stand-in's outputs.

#include "system_proxy/services.hpp"

#include <gtest/gtest.h>

#include "system_proxy/network_machine.hpp"

namespace quorvine::system_proxy {
namespace {

using test::NetworkMachine;

// Checks which services count as active and how stored proxy settings survive the trip through the
// tools' printed text. The choice goes in steps: enabled services on the default route's interface
// come first, then enabled ones with a usable address, then whatever enabled services have a
// device. The services built here have no proxies set, since the choice does not look at them.
// Most listing tests go through `active`, which sets the state and lists in one step; the fault
// test does both itself.
net::Service plain(std::string id, std::string name, std::string device, std::string ipv4,
                   std::string ipv6 = "") {
  net::Service service = test::service(std::move(id), std::move(name), std::move(device),
                                       std::move(ipv4), test::proxies({}, {}, {}, {}));
  service.ipv6 = std::move(ipv6);
  return service;
}

std::vector<std::string> active(const NetworkMachine& machine, const net::State& state) {
  machine.set_state(state);
  auto services = mac_active_physical_network_services();
  // This expectation does not stop the test, so a failed listing returns a marker that no service
  // bears. The caller's comparison then fails too, without reading a value that is not there.
  EXPECT_TRUE(services.ok()) << (services.ok() ? "" : services.error().text());
  return services.ok() ? *services : std::vector<std::string>{"<failed>"};
}

TEST(ActiveServices, TheDefaultRouteChoosesItsEnabledServices) {
  const NetworkMachine machine;
  net::State state;
  // Wi-Fi Copy is taken although only its device ties it to the route. Ethernet has an address but
  // the wrong device, and Old Wi-Fi has the right device but is disabled below.
  state.services = {plain("1", "Wi-Fi", "en0", "192.168.1.2"), plain("2", "Wi-Fi Copy", "en0", ""),
                    plain("3", "Ethernet", "en1", "10.0.0.2"),
                    plain("4", "Old Wi-Fi", "en0", "192.168.1.3")};
  state.services[3].enabled = false;
  state.default_route_interface = "en0";
  // Drops earlier calls so that the count below covers this listing alone.
  machine.clear_calls();
  EXPECT_EQ(active(machine, state), (std::vector<std::string>{"Wi-Fi", "Wi-Fi Copy"}));
  // No address check runs when the route decides.
  EXPECT_EQ(machine.calls().size(), 2U);
}

TEST(ActiveServices, WithoutARouteMatchTheAddressesDecide) {
  const NetworkMachine machine;
  net::State state;
  // Addresses under 169.254 and fe80 do not count, nor does the word none, and letter case makes
  // no difference. fe90::1 does count, because the check is narrower than the whole fe80::/10
  // range. A service without a device is left out even with a good address.
  state.services = {plain("1", "Link Local", "en0", "169.254.3.4", "fe80::1"),
                    plain("2", "Capital None", "en1", "NONE", "FE80::2"),
                    plain("3", "Odd IPv6", "en2", "", "fe90::1"),
                    plain("4", "Disabled", "en3", "10.0.0.9"),
                    plain("5", "No Device", "", "10.0.0.8"),
                    plain("6", "Ethernet", "en5", "10.0.0.7")};
  state.services[3].enabled = false;
  state.default_route_interface = "utun9";  // names no service's device
  EXPECT_EQ(active(machine, state), (std::vector<std::string>{"Odd IPv6", "Ethernet"}));

  state.default_route_interface = "";  // `route` fails
  // A failing route query is treated like a route that matches nothing, so it does not fail the
  // listing.
  EXPECT_EQ(active(machine, state), (std::vector<std::string>{"Odd IPv6", "Ethernet"}));
}

TEST(ActiveServices, WithoutAnyRealAddressEveryKeptServiceIsTaken) {
  const NetworkMachine machine;
  net::State state;
  // C has the only real address but no device. It has to be dropped before addresses are weighed,
  // or it would stop A and B from being taken.
  state.services = {plain("1", "A", "en0", ""), plain("2", "B", "en1", "169.254.1.1"),
                    plain("3", "C", "", "10.0.0.1")};
  EXPECT_EQ(active(machine, state), (std::vector<std::string>{"A", "B"}));

  state.services = {plain("3", "C", "", "10.0.0.1")};
  // Nothing left to choose is a success with an empty list.
  EXPECT_EQ(active(machine, state), std::vector<std::string>{});
}

TEST(ActiveServices, OneFailingAddressReadFailsTheWholeListing) {
  const NetworkMachine machine;
  net::State state;
  state.services = {plain("1", "A", "en0", "10.0.0.1"), plain("2", "B", "en1", "10.0.0.2")};
  machine.set_state(state);
  // A alone would be a valid answer, but a shorter list would hide that B could not be checked.
  // The error text is the program's name followed by what it printed.
  machine.set_faults({{.program = "networksetup",
                       .args = {"-getinfo", "B"},
                       .exit_code = 4,
                       .stderr_text = "B is not ready"}});
  const auto services = mac_active_physical_network_services();
  ASSERT_FALSE(services.ok());
  EXPECT_EQ(services.error().text(), "networksetup B is not ready");
}

TEST(ServiceReads, StoredValuesComeBackThroughTheToolsOutput) {
  const NetworkMachine machine;
  net::State state;
  base::json::Value dictionary = test::proxies({true, "h", 80}, {}, {}, {"a.example", "b.example"});
  // The port is parsed from printed text: a leading plus is accepted, giving 8080, while "1080x"
  // below gives 0 instead of its leading digits.
  dictionary["HTTPSPort"] = "+8080";
  dictionary["HTTPSProxy"] = "secure";
  dictionary["SOCKSPort"] = "1080x";
  dictionary["SOCKSEnable"] = true;  // not the number 1
  dictionary.erase("SOCKSProxy");
  state.services = {test::service("1", "Wi-Fi", "en0", "10.0.0.1", dictionary),
                    test::service("2", "Bare", "en1", "10.0.0.2", nullptr)};
  machine.set_state(state);

  const std::pair<const char*, ProxyProtocolState> wifi[] = {
      {"-getwebproxy", {true, "h", 80}},
      {"-getsecurewebproxy", {false, "secure", 8080}},
      {"-getsocksfirewallproxy", {false, "", 0}},
  };
  for (const auto& [getter, expected] : wifi) {
    const auto read = mac_get_proxy("Wi-Fi", getter);
    ASSERT_TRUE(read.ok()) << getter;
    EXPECT_EQ(*read, expected) << getter;
  }
  EXPECT_EQ(*mac_get_bypass("Wi-Fi"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(*mac_get_proxy("Bare", "-getwebproxy"), ProxyProtocolState{});
  // For an empty list the tool prints a sentence, which must not come back as a domain.
  EXPECT_EQ(*mac_get_bypass("Bare"), std::vector<std::string>{});

  // An unknown service is an error, unlike Bare, which exists but has nothing stored.
  const auto unknown = mac_get_proxy("Nowhere", "-getwebproxy");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "networksetup Nowhere is not a recognized network service.");
}

}  // namespace
}  // namespace quorvine::system_proxy
