#include "selection/node_details.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_standin/standin_fixture.hpp"

namespace quorvine::node_details {
namespace {

using base::json::Value;

Value list_of(Value proxies) {
  return Value{{"proxies", std::move(proxies)}};
}

Value selector(const std::string& now) {
  return Value{{"type", "Selector"}, {"now", now}};
}

TEST(NodeDetails, TheRouteEndsWhereAChoiceIsMissingLoopsOrRunsLong) {
  // g19 chooses g20, which is not in the list and would be refused if the walk got that far. The
  // expected route stops at g15, sixteen entries from g0, so the length limit ends it first.
  Value nested = Value::object();
  for (int i = 0; i < 20; ++i) {
    nested["g" + std::to_string(i)] = selector("g" + std::to_string(i + 1));
  }
  struct Row {
    const char* name;
    Value proxies;
    std::string group;
    std::vector<std::string> route;
  };
  // A choice that leads back to a group already on the route ends it without repeating that group:
  // A, B, A is reported as A, B.
  const std::vector<Row> rows = {
      {"groups of groups",
       {{"Proxy", selector("Auto")},
        {"Auto", {{"type", "URLTest"}, {"now", "HK 01"}}},
        {"HK 01", {{"type", "Http"}}}},
       "Proxy",
       {"Proxy", "Auto", "HK 01"}},
      {"a node as the group", {{"HK 01", {{"type", "Http"}}}}, "HK 01", {"HK 01"}},
      {"two groups choosing each other",
       {{"A", selector("B")}, {"B", selector("A")}},
       "A",
       {"A", "B"}},
      {"a blank choice", {{"A", selector("  ")}}, "A", {"A"}},
      {"a choice of itself", {{"A", selector("A")}}, "A", {"A"}},
      {"twenty nested groups",
       nested,
       "g0",
       {"g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9", "g10", "g11", "g12", "g13",
        "g14", "g15"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto details = build_current_node_details(row.group, list_of(row.proxies), nullptr, "");
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->route_chain, row.route);
    EXPECT_EQ(details->node_name, row.route.back());
  }
}

TEST(NodeDetails, RefusalsNameWhatIsMissing) {
  struct Row {
    const char* name;
    // Here the row holds the kernel's whole answer, so that the first one can leave out the
    // proxies key altogether.
    Value proxies;
    std::string source;
    std::string code;
    std::string display;
  };
  const std::vector<Row> rows = {
      {"no list", Value{{"other", 1}}, "", "CORE_ERROR",
       "Mihomo 运行失败: Mihomo 没有返回代理列表"},
      {"unknown group", list_of({{"B", selector("C")}}), "", "NOT_FOUND", "资源不存在: 代理组 A"},
      {"choice outside the list", list_of({{"A", selector("Gone")}}), "", "NOT_FOUND",
       "资源不存在: 节点 Gone"},
      {"source not YAML", list_of({{"A", {{"type", "Http"}}}}), "proxies: [", "CONFIG_ERROR", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto details = build_current_node_details("A", row.proxies, nullptr, row.source);
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().code(), row.code);
    // An empty display marks the YAML row: what follows the prefix is the parser's own wording, so
    // only the prefix is fixed.
    if (row.display.empty()) {
      EXPECT_TRUE(details.error().text().starts_with("Mihomo YAML 解析失败: "))
          << details.error().text();
    } else {
      EXPECT_EQ(details.error().display(), row.display);
    }
  }
}

TEST(NodeDetails, HistoryIsOrderedWithoutRepeatsAndKeepsTheLastTen) {
  Value history = Value::array();
  for (int i = 0; i < 8; ++i) {
    history.push_back(
        {{"time", "2026-01-01T00:00:0" + std::to_string(i) + "Z"}, {"delay", 10 + i}});
  }
  history.push_back({{"time", "2026-01-01T00:00:07Z"}, {"delay", 17}});  // a repeat
  history.push_back({{"delay", 0}});                                     // no time: first
  // Neither -5 nor 12.5 is among the expected delays: samples like these two are dropped, not
  // rounded or clamped.
  history.push_back({{"time", "bad"}, {"delay", -5}});
  history.push_back({{"time", "bad"}, {"delay", 12.5}});
  // The samples kept under extra join the node's own history. 5000000000 does not fit 32 bits and
  // is held at the maximum, 4294967295.
  Value extra = {{"z", {{"history", {{{"time", "2026-01-01T00:00:09Z"}, {"delay", 0}}}}}},
                 {"a", {{"history", {{{"time", "2026-01-01T00:00:08Z"}, {"delay", 5000000000}}}}}}};
  const Value proxies =
      list_of({{"N", {{"type", "Http"}, {"history", history}, {"extra", extra}}}});
  auto details = build_current_node_details("N", proxies, nullptr, "");
  ASSERT_TRUE(details);
  std::vector<std::uint32_t> delays;
  for (const NodeDelaySample& sample : details->history) {
    delays.push_back(sample.delay_ms);
  }
  // Eleven distinct samples, the timeless one first: the last ten stay.
  EXPECT_EQ(delays, (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16, 17, 4294967295U, 0}));
  // The newest sample is the 0 at 00:00:09, so the value comes from the one before it, at
  // 00:00:08.
  EXPECT_EQ(details->last_delay_ms, 4294967295U) << "a 0 never becomes the last delay";

  // With nothing but a zero there is no last delay at all, and an entry without a type reads as
  // Unknown.
  auto zeros = build_current_node_details("N", list_of({{"N", {{"history", {{{"delay", 0}}}}}}}),
                                          nullptr, "");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->last_delay_ms, std::nullopt);
  EXPECT_EQ(zeros->node_type, "Unknown");
}

TEST(NodeDetails, ServersAreMasked) {
  // An IPv4 address keeps two octets and an IPv6 address two groups. A name of three labels keeps
  // two characters of the first label and the other labels in full, while relay.lan with its two
  // labels keeps just two characters. Characters are counted, not bytes: 香港 is two characters in
  // six bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7", "203.0.•••.•••"},
      {"2001:db8::1", "2001:db8:••••"},
      {"hk01.relay.lan", "hk••••.relay.lan"},
      {"relay.lan", "re••••"},
      {"localhost", "lo••••"},
      {"", "••••"},
      {" 香港.relay.lan ", "香港••••.relay.lan"},
  };
  for (const auto& [server, masked] : cases) {
    EXPECT_EQ(mask_server(server), masked) << server;
  }
}

TEST(NodeDetails, SourceEntryGivesPortNetworkAndTransportSecurity) {
  // A port is taken from a whole number or a string of one, within 16 bits: '8443' and '+80' pass,
  // while 70000, -1, 443.5 and '443 ' with its trailing space give none. Reality options count
  // even when empty, and a Trojan node is TLS although it says tls: false. For the other types a
  // missing tls is told apart from a false one.
  const std::string source = R"(proxies:
  - {name: reality, type: vless, server: 203.0.113.7, port: 443, network: grpc, reality-opts: {}}
  - {name: trojan, type: Trojan, server: a.b.example, port: '8443', tls: false}
  - {name: vmess, type: vmess, server: x, port: 70000, tls: false}
  - {name: ss, type: ss, server: x, port: -1}
  - {name: float, type: ss, port: 443.5}
  - {name: spaced, type: ss, port: '443 '}
  - {name: !!str 42, type: http, port: '+80', tls: true}
)";
  struct Row {
    std::string node;
    std::optional<std::uint16_t> port;
    std::optional<std::string> network;
    std::string tls;
  };
  const std::vector<Row> rows = {
      {"reality", 443, "grpc", "Reality"},
      {"trojan", 8443, std::nullopt, "TLS"},
      {"vmess", std::nullopt, std::nullopt, "关闭"},
      {"ss", std::nullopt, std::nullopt, "未声明"},
      {"float", std::nullopt, std::nullopt, "未声明"},
      {"spaced", std::nullopt, std::nullopt, "未声明"},
      {"42", 80, std::nullopt, "TLS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node);
    auto details = build_current_node_details(row.node, list_of({{row.node, Value::object()}}),
                                              nullptr, source);
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->port, row.port);
    EXPECT_EQ(details->network, row.network);
    EXPECT_EQ(details->tls, row.tls);
  }
  // A node the source does not list still has details, with the type from the kernel and the
  // source's fields empty.
  auto provided = build_current_node_details(
      "elsewhere", list_of({{"elsewhere", {{"type", "Vmess"}}}}), nullptr, source);
  ASSERT_TRUE(provided);
  EXPECT_EQ(provided->masked_server, std::nullopt);
  EXPECT_EQ(provided->tls, std::nullopt);
  EXPECT_EQ(provided->node_type, "Vmess");
}

TEST(NodeDetails, TheProviderComesFromTheKernelEntryOrTheProviderList) {
  // "alpha" is a group, which the kernel lists as a `Compatible` provider of its members.
  const Value providers = {
      {"providers",
       {{"zeta", {{"vehicleType", "HTTP"}, {"proxies", {{{"name", "N"}}}}}},
        {"default", {{"proxies", {{{"name", "N"}}}}}},
        {"alpha", {{"vehicleType", "Compatible"}, {"proxies", {{{"name", "N"}}}}}},
        {"beta", {{"vehicleType", "File"}, {"proxies", {{{"name", "N"}}}}}}}}};
  struct Row {
    const char* name;
    Value entry;
    Value providers;
    std::optional<std::string> provider;
  };
  // The provider object is sorted by key: alpha is passed over as Compatible, and beta comes
  // before zeta although the text above lists zeta first. A name from the kernel is kept with its
  // spaces, but one of nothing but spaces counts as absent.
  const std::vector<Row> rows = {
      {"named by the kernel", {{"provider-name", " sub "}}, providers, " sub "},
      {"blank name: the list decides, default and groups never",
       {{"provider-name", "   "}},
       providers,
       "beta"},
      {"no provider answer", Value::object(), nullptr, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto details = build_current_node_details("N", list_of({{"N", row.entry}}), row.providers, "");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->provider_name, row.provider);
  }
}

class CurrentNodeDetails : public test::StandinTest {};

TEST_F(CurrentNodeDetails, FollowsTheRunningKernelsRouteAndMasksTheSource) {
  const std::string profile = R"(proxies:
  - {name: "🇺🇸 US 01", type: http, server: 203.0.113.7, port: 443, network: tcp}
proxy-providers:
  extra:
    type: inline
    payload:
      - {name: provided, type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Inner, DIRECT]}
  - {name: Inner, type: select, proxies: ["🇺🇸 US 01"]}
  - {name: Provided, type: select, use: [extra]}
  - {name: " sp grp ", type: select, proxies: [DIRECT]}
  - {name: "sp grp", type: select, proxies: ["🇺🇸 US 01"]}
rules:
  - MATCH,Proxy
)";
  auto standin = start(profile);
  auto storage = *storage::AppStorage::from_root(home() / "data");
  auto settings = *storage.settings();
  settings.controller_port = standin->controller_port();
  settings.controller_secret = std::string(kSecret);
  ASSERT_TRUE(storage.save_settings(settings));

  auto none = get_current_node_details(storage, "Proxy");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNoActiveProfileText);
  // No profile is active yet, and still the group is what gets refused, so the name is checked
  // first. 257 characters are too long.
  for (const std::string& group : std::vector<std::string>{"", "   ", std::string(257, 'g')}) {
    auto invalid = get_current_node_details(storage, group);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), kInvalidGroupText);
  }

  auto created = storage.create_profile("p", models::InlineSource{"p"});
  auto revision = storage.save_revision(created->id, profile, profile, std::nullopt, {}, {});
  ASSERT_TRUE(storage.select_revision(created->id, revision->id, true, profile));

  // The kernel lists every group as a provider of its members; a node of the file's own list
  // has no provider all the same.
  auto details = get_current_node_details(storage, "  Proxy  ");
  ASSERT_TRUE(details) << details.error().display();
  // The compact text pins the field order and the nulls as well as the values. The server shows
  // masked, and tls is 未声明 because the source says nothing about it.
  EXPECT_EQ(
      record::write_compact(*details),
      R"({"group":"Proxy","nodeName":"🇺🇸 US 01","routeChain":["Proxy","Inner","🇺🇸 US 01"],"nodeType":"Http","alive":true,"udp":false,"uot":false,"xudp":false,"tfo":false,"mptcp":false,"smux":false,"providerName":null,"maskedServer":"203.0.•••.•••","port":443,"network":"tcp","tls":"未声明","dialerProxy":null,"interface":null,"history":[],"lastDelayMs":null})");

  // A name with spaces of its own is that group, not the one its trimmed form names.
  auto spaced = get_current_node_details(storage, " sp grp ");
  ASSERT_TRUE(spaced) << spaced.error().display();
  EXPECT_EQ(spaced->group, " sp grp ");
  EXPECT_EQ(spaced->route_chain, (std::vector<std::string>{" sp grp ", "DIRECT"}));

  auto provided = get_current_node_details(storage, "Provided");
  ASSERT_TRUE(provided) << provided.error().display();
  EXPECT_EQ(provided->node_name, "provided");
  EXPECT_EQ(provided->provider_name, "extra");
  EXPECT_EQ(provided->masked_server, std::nullopt);
}

}  // namespace
}  // namespace quorvine::node_details
