// The readers of the tools' outputs, on texts in the formats the stand-ins print.

#include <gtest/gtest.h>

#include "system_proxy/services.hpp"

namespace quorvine::system_proxy {
namespace {

// Whole structs are compared, so a key that is missing or unreadable must leave its default:
// false, an empty server or port 0.
TEST(ProxyOutput, ReadsEnabledServerAndPortAsTheToolPrintsThem) {
  struct Case {
    const char* name;
    const char* output;
    ProxyProtocolState expected;
  };
  // In the first row, a reader that took "Authenticated Proxy Enabled: 0" for the Enabled key
  // would turn the result to false. One leading plus is accepted in a port, and 65536, one above
  // the 16-bit range, gives 0 instead of wrapping. "Server: ::1" must be split at its first colon.
  const Case cases[] = {
      {"stand-in form",
       "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n",
       {true, "127.0.0.1", 7890}},
      {"yes in capitals", "Enabled: YES\nServer: a\nPort: 1\n", {true, "a", 1}},
      {"yes in lower case", "Enabled: yes\n", {true, "", 0}},
      {"no", "Enabled: No\nServer: a\nPort: 1\n", {false, "a", 1}},
      {"1 is not yes", "Enabled: 1\nServer: a\nPort: 1\n", {false, "a", 1}},
      {"all keys missing", "Authenticated Proxy Enabled: 0\n", {false, "", 0}},
      {"empty output", "", {false, "", 0}},
      {"plus sign", "Enabled: Yes\nServer: h\nPort: +8080\n", {true, "h", 8080}},
      {"garbage port", "Port: 80x\n", {false, "", 0}},
      {"port above range", "Port: 65536\n", {false, "", 0}},
      {"empty port", "Port:\n", {false, "", 0}},
      {"two plus signs", "Port: ++80\n", {false, "", 0}},
      {"later line wins", "Server: first\nServer: second\n", {false, "second", 0}},
      {"blanks and carriage returns",
       "  Enabled :  Yes \r\n Server:  h  \r\nPort: 81\r\n",
       {true, "h", 81}},
      {"server with colons", "Server: ::1\n", {false, "::1", 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_proxy(c.output), c.expected) << c.name;
  }
}

TEST(BypassOutput, ReadsOneEntryALineOrNoneAtAll) {
  struct Case {
    const char* name;
    const char* output;
    std::vector<std::string> expected;
  };
  // Entries are trimmed and blank lines dropped. The "There aren't any" phrase empties the whole
  // result wherever it stands, even with localhost on the next line.
  const Case cases[] = {
      {"entries", "*.local\n  169.254/16 \n\nlocalhost\n", {"*.local", "169.254/16", "localhost"}},
      {"stand-in's empty answer", "There aren't any bypass domains set on Wi-Fi.\n", {}},
      {"inside a longer sentence", "Sorry: There aren't any domains\nlocalhost\n", {}},
      {"empty output", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_bypass(c.output), c.expected) << c.name;
  }
}

TEST(ServiceOrderOutput, ListsServicesWithTheirDevicesAndEnabledFlags) {
  // A service is a name line followed by its hardware line. The star after "(2)" marks a disabled
  // service and is not part of its name, while "(*)" in place of the number leaves the service
  // enabled.
  const char* output =
      "An asterisk (*) denotes that a network service is disabled.\n"
      "(1) Wi-Fi\n"
      "(Hardware Port: Wi-Fi, Device: en0)\n"
      "\n"
      "(2) *Bluetooth PAN\n"
      "(Hardware Port: Bluetooth PAN, Device: en6)\n"
      "(*) Thunderbolt (Bridge)\n"
      "(Hardware Port: Thunderbolt Bridge, Device: bridge0))\n"
      "(Hardware Port: Orphan, Device: en9)\n"
      "(4) Lost Service\n"
      "(5) VPN (Office)\n"
      "(Hardware Port: VPN, Device:   ) \n"
      "(6) No Marker\n"
      "(Hardware Port: Modem)\n"
      "(7\n";
  // Orphan is absent because the name before it was already used, and Lost Service because another
  // name came before any hardware line. A blank device or a missing Device marker gives an empty
  // device, and "bridge0))" loses both parentheses.
  const std::vector<MacNetworkServiceEntry> expected = {
      {"Wi-Fi", "en0", true},
      {"Bluetooth PAN", "en6", false},
      {"Thunderbolt (Bridge)", "bridge0", true},
      {"VPN (Office)", "", true},
      {"No Marker", "", true},
  };
  EXPECT_EQ(parse_service_order(output), expected);
}

TEST(RouteOutput, NamesTheDefaultInterface) {
  EXPECT_EQ(parse_default_interface("   route to: default\n  interface: en0\n"), "en0");
  // The first interface line with a value wins: the empty one is passed over, blanks before the
  // colon are allowed, and en2 comes too late.
  EXPECT_EQ(parse_default_interface("interface:\ninterface : en1\ninterface: en2\n"), "en1");
  EXPECT_EQ(parse_default_interface("my interface: en3\n"), std::nullopt);
  EXPECT_EQ(parse_default_interface(""), std::nullopt);
}

TEST(InfoOutput, CountsOnlyRealAddresses) {
  struct Case {
    const char* output;
    bool expected;
  };
  // Link-local addresses, 169.254 and fe80 in either case, do not count, nor does "none". The fe80
  // match is literal, so fe90::1 counts. An address under Router, or after a key without its
  // colon, is ignored.
  const Case cases[] = {
      {"IP address: 192.168.1.5\n", true},
      {"IP address: 169.254.10.1\nIPv6 IP address: fe80::1\n", false},
      {"IP address: NONE\nIPv6 IP address: none\n", false},
      {"IP address:\n", false},
      {"IPv6 IP address: FE80::1\n", false},
      {"IPv6 IP address: fe90::1\n", true},
      {"IPv6 IP address: 2001:db8::5\n", true},
      {"Router: 192.168.1.1\nIP address 192.168.1.5\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_real_address(c.output), c.expected) << c.output;
  }
}

}  // namespace
}  // namespace quorvine::system_proxy
