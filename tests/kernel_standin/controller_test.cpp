// The external controller of the running stand-in: authentication, proxies and groups,
// selections, reloads, PATCH, providers, the tun descriptor and the streams.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kernel_standin/loopback_servers.hpp"
#include "kernel_standin/socket_client.hpp"
#include "kernel_standin/standin_fixture.hpp"

namespace quorvine::test {
namespace {

using Json = nlohmann::json;

// Names hold a space, a slash and an emoji, so requests by name only work with proper encoding.
// Proxy lists Auto first and leaves out up: the first is its initial choice, the second gives the
// tests an existing node that Proxy must refuse.
constexpr std::string_view kGroups = R"(proxies:
  - {name: "hk 1", type: ss, server: 203.0.113.1, port: 8388, cipher: aes-128-gcm, password: pw,
     x-standin-delay-ms: 40}
  - {name: "us/2 🚀", type: vmess, server: 203.0.113.2, port: 443, uuid: u, cipher: auto,
     x-standin-delay-ms: 60}
  - {name: up, type: http, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, DIRECT, "hk 1"]}
  - {name: Auto, type: url-test, proxies: ["hk 1", "us/2 🚀"], interval: 0, url: "http://127.0.0.1:9/t"}
  - {name: Backup, type: fallback, proxies: ["us/2 🚀", "hk 1"], interval: 0, url: "http://127.0.0.1:9/t"}
  - {name: Spread, type: load-balance, proxies: ["hk 1", up], interval: 0, url: "http://127.0.0.1:9/t"}
  - {name: Chain, type: relay, proxies: [up, "hk 1"]}
rules:
  - DOMAIN-SUFFIX,example.com,Proxy
  - MATCH,DIRECT
)";

class KernelStandinController : public StandinTest {};

// The whole line of `text` around the first occurrence of `needle`; empty when absent.
std::string line_containing(const std::string& text, std::string_view needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) {
    return {};
  }
  // With text "a\nbc\nd" and needle "c", at is 3, before is 1 and start is 2, and end at 4 gives
  // "bc". The first or last line may have no break on its outer side, so start falls back to 0 or
  // the count to npos.
  const auto before = text.rfind('\n', at);
  const std::size_t start = before == std::string::npos ? 0 : before + 1;
  const auto end = text.find('\n', at);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(KernelStandinController, RequiresTheBearerSecret) {
  auto standin = start("rules:\n  - MATCH,DIRECT\n");
  httplib::Client anonymous("127.0.0.1", standin->controller_port());
  // Each entry breaks one part: no header, a wrong token, the right secret under another scheme,
  // and the right secret with no scheme.
  for (const auto& headers :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
        httplib::Headers{{"Authorization", "Basic " + std::string(kSecret)}},
        httplib::Headers{{"Authorization", std::string(kSecret)}}}) {
    auto response = anonymous.Get("/version", headers);
    // The result tests false when no response arrived at all; stopping here keeps the lines below
    // from reading one.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(Json::parse(response->body), Json({{"message", "Unauthorized"}}));
  }
  const Json version = standin->get_json("/version");
  EXPECT_EQ(version["meta"], true);
  EXPECT_TRUE(version["version"].is_string());
}

TEST_F(KernelStandinController, AnnouncesAnEphemeralControllerPortAtAnyLogLevel) {
  const auto config = write_file("config.yaml", "log-level: error\nrules:\n  - MATCH,DIRECT\n");
  // Started by hand because this test needs a controller on port 0 and no secret; the real port is
  // then known only from the log.
  ChildOptions options;
  options.program = std::string(kStandinPath);
  options.args = {"-d", home().string(), "-f", config.string(), "-ext-ctl", "127.0.0.1:0"};
  ChildProcess standin(options);
  const auto line = standin.wait_for_line("RESTful API listening at: 127.0.0.1:", kStartupLimit);
  ASSERT_TRUE(line.has_value()) << standin.output();
  // The port follows the last colon, and earlier ones occur in the line itself. stoi stops at the
  // first non-digit, so a closing quote after, say, 43127 does no harm.
  const int port = std::stoi(line->substr(line->rfind(':') + 1));
  httplib::Client client("127.0.0.1", port);
  auto version = client.Get("/version");  // no secret configured: no check
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  // Shows that log-level: error was in force: this start-up line is held back although the address
  // was still announced.
  EXPECT_EQ(standin.output().find("Initial configuration complete"), std::string::npos);
}

TEST_F(KernelStandinController, ListsProxiesAndGroupsInTheKernelShapes) {
  auto standin = start(kGroups);
  const Json proxies = standin->get_json("/proxies")["proxies"];
  // Types are reported in other spellings than the configuration uses: ss becomes Shadowsocks,
  // url-test URLTest and select Selector. DIRECT, REJECT and GLOBAL are not declared in kGroups
  // and must be listed all the same.
  const std::map<std::string, std::string> types = {
      {"hk 1", "Shadowsocks"},   {"us/2 🚀", "Vmess"},   {"up", "Http"},
      {"Proxy", "Selector"},     {"Auto", "URLTest"},   {"Backup", "Fallback"},
      {"Spread", "LoadBalance"}, {"Chain", "Relay"},    {"DIRECT", "Direct"},
      {"REJECT", "Reject"},      {"GLOBAL", "Selector"}};
  for (const auto& [name, type] : types) {
    // proxies is const, and operator[] on a const Json needs an existing key, so a missing name
    // has to end the test here.
    ASSERT_TRUE(proxies.contains(name)) << name;
    EXPECT_EQ(proxies[name]["type"], type) << name;
    EXPECT_EQ(proxies[name]["name"], name);
    EXPECT_TRUE(proxies[name]["history"].is_array());
  }
  // all keeps the configured order, and now starts at its first member.
  EXPECT_EQ(proxies["Proxy"]["all"], Json({"Auto", "DIRECT", "hk 1"}));
  EXPECT_EQ(proxies["Proxy"]["now"], "Auto");
  EXPECT_EQ(proxies["Auto"]["fixed"], "");
  EXPECT_EQ(proxies["Auto"]["testUrl"], "http://127.0.0.1:9/t");
  EXPECT_FALSE(proxies["Spread"].contains("now"));
  const Json global_all = proxies["GLOBAL"]["all"];
  ASSERT_GE(global_all.size(), 2u);
  EXPECT_EQ(global_all[0], "DIRECT");
  EXPECT_EQ(global_all[1], "REJECT");

  // The slash in the name must arrive encoded; sent raw it would split the name into two path
  // segments.
  const Json node = standin->get_json("/proxies/" + path_segment("us/2 🚀"));
  EXPECT_EQ(node["name"], "us/2 🚀");
  auto missing = standin->get("/proxies/" + path_segment("no such"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body), Json({{"message", "Resource not found"}}));

  const Json groups = standin->get_json("/group")["proxies"];
  ASSERT_TRUE(groups.is_array());
  for (const Json& group : groups) {
    EXPECT_TRUE(group.contains("all")) << group["name"];
  }
  EXPECT_EQ(standin->get_json("/group/Backup")["type"], "Fallback");
  // hk 1 exists as a node, yet only groups are found under /group.
  EXPECT_EQ(standin->get("/group/" + path_segment("hk 1"))->status, 404);
}

TEST_F(KernelStandinController, SelectionWritesFollowTheKernelsRules) {
  auto standin = start(kGroups);
  struct Case {
    std::string group;
    Json body;
    int status;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"Proxy", {{"name", "hk 1"}}, 204, ""},
                         {"Proxy", {{"name", "up"}}, 400, "Selector update error: proxy not exist"},
                         {"Spread", {{"name", "up"}}, 400, "Must be a Selector"},
                         {"hk 1", {{"name", "DIRECT"}}, 400, "Must be a Selector"},
                         {"Proxy", {{"nom", "hk 1"}}, 400, "Body invalid"},
                         {"Ghost", {{"name", "hk 1"}}, 404, "Resource not found"},
                         {"Auto", {{"name", "us/2 🚀"}}, 204, ""}}) {
    auto response = standin->put("/proxies/" + path_segment(c.group), c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.group << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Json::parse(response->body)["message"], c.message);
    }
  }
  EXPECT_EQ(standin->get_json("/proxies/Proxy")["now"], "hk 1");
  const Json pinned = standin->get_json("/proxies/Auto");
  EXPECT_EQ(pinned["fixed"], "us/2 🚀");
  EXPECT_EQ(pinned["now"], "us/2 🚀");

  // DELETE clears the pin of a url-test group, while the same request on a select group is refused
  // with 400.
  EXPECT_EQ(standin->del("/proxies/Auto")->status, 204);
  EXPECT_EQ(standin->get_json("/proxies/Auto")["fixed"], "");
  auto refused = standin->del("/proxies/Proxy");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Json::parse(refused->body)["message"], "Body invalid");
}

TEST_F(KernelStandinController, PutConfigsReloadsRulesModeAndGroups) {
  auto standin = start("rules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(standin->get_json("/rules")["rules"].size(), 1u);

  const std::string next =
      "mode: global\n"
      "proxies:\n  - {name: n1, type: trojan, server: h, port: 443, password: p}\n"
      "proxy-groups:\n  - {name: Picked, type: select, proxies: [n1, DIRECT]}\n"
      "rules:\n  - DOMAIN,example.com,REJECT\n  - DOMAIN-SUFFIX,corp.example,Picked\n"
      "  - MATCH,DIRECT\n";
  // An empty path with a payload loads the text sent inline; the file case below sends just a
  // path.
  auto reloaded = standin->put("/configs?force=true", {{"path", ""}, {"payload", next}});
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status, 204) << reloaded->body;
  const Json rules = standin->get_json("/rules")["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["type"], "Domain");
  EXPECT_EQ(rules[0]["payload"], "example.com");
  EXPECT_EQ(rules[0]["proxy"], "REJECT");
  EXPECT_EQ(rules[1]["type"], "DomainSuffix");
  EXPECT_EQ(rules[2]["type"], "Match");
  EXPECT_EQ(standin->get_json("/configs")["mode"], "global");
  EXPECT_EQ(standin->get_json("/proxies/Picked")["now"], "n1");

  // A file inside the home folder reloads as well.
  const auto file = write_file("other.yaml", "mode: direct\nrules:\n  - MATCH,REJECT\n");
  // Switches the mode from global to direct, the value the final check expects to survive the
  // refusals.
  EXPECT_EQ(standin->put("/configs", {{"path", file.string()}})->status, 204);
  EXPECT_EQ(standin->get_json("/configs")["mode"], "direct");

  struct Refused {
    Json body;
    std::string message;
  };
  // The first two rows fail on content, with the wording the test mode also uses. The paths then
  // fail in three ways: not absolute, absolute but outside home(), and inside home() but absent.
  for (const Refused& refused : std::vector<Refused>{
           {{{"payload", "mode: fast\n"}}, "invalid mode"},
           {{{"payload", "rules:\n  - MATCH,Ghost\n"}},
            "rules[0] [MATCH,Ghost] error: proxy [Ghost] not found"},
           {{{"path", "relative.yaml"}}, "path is not a absolute path"},
           {{{"path", "/etc/hosts"}},
            "path is not subpath of home directory or SAFE_PATHS: /etc/hosts"},
           {{{"path", (home() / "gone.yaml").string()}},
            "stat " + (home() / "gone.yaml").string() + ": no such file or directory"}}) {
    auto response = standin->put("/configs", refused.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400) << refused.body;
    // rfind with position 0 can match only at the start, so this is a prefix test and longer
    // messages pass.
    EXPECT_EQ(Json::parse(response->body)["message"].get<std::string>().rfind(refused.message, 0),
              0u)
        << response->body;
  }
  // Sent through the raw client, since a JSON value, as passed to put() above, does not serialize
  // to an empty body.
  auto empty = standin->client()->Put("/configs", "", "application/json");
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(Json::parse(empty->body)["message"], "Body invalid");
  EXPECT_EQ(standin->get_json("/configs")["mode"], "direct");  // refused reloads changed nothing
}

// What reached the kernel shows in its applied configuration, keys it does not model included;
// a refused reload leaves it as it was, and no reload changes the controller's secret.
TEST_F(KernelStandinController, TheAppliedConfigurationShowsWhatReachedTheKernel) {
  auto standin = start("rules:\n  - MATCH,DIRECT\n");
  Json applied = standin->get_json("/standin/config");
  EXPECT_EQ(applied["reloads"], 0);
  // Top-level keys in document order. mixed-port is not in the text passed to start(), so the
  // fixture's set-up supplies it; for that reason the text is searched on the next line and not
  // compared whole.
  EXPECT_EQ(applied["keys"], Json({"mixed-port", "rules"}));
  EXPECT_NE(applied["text"].get<std::string>().find("MATCH,DIRECT"), std::string::npos);

  const std::string next =
      "secret: another\niptables: {enable: true}\nlisteners:\n  - {name: in, type: mixed, port: "
      "1}\n"
      "rules:\n  - MATCH,REJECT\n";
  ASSERT_EQ(standin->put("/configs?force=true", {{"path", ""}, {"payload", next}})->status, 204);
  applied = standin->get_json("/standin/config");
  EXPECT_EQ(applied["reloads"], 1);
  EXPECT_EQ(applied["text"], next);
  EXPECT_EQ(applied["keys"], Json({"secret", "iptables", "listeners", "rules"}));
  // The reload carried secret: another, but that token is refused, while the fixture's own calls
  // go on working with the old one.
  httplib::Client other("127.0.0.1", standin->controller_port());
  EXPECT_EQ(other.Get("/version", {{"Authorization", "Bearer another"}})->status, 401);

  // One refused reload and one accepted PATCH: reloads stays at 1, text is unchanged, and the
  // PATCH is counted in patches alone.
  EXPECT_EQ(standin->put("/configs", {{"payload", "mode: fast\n"}})->status, 400);
  EXPECT_EQ(standin->patch("/configs", {{"mode", "global"}})->status, 204);
  applied = standin->get_json("/standin/config");
  EXPECT_EQ(applied["text"], next);
  EXPECT_EQ(applied["reloads"], 1);
  EXPECT_EQ(applied["patches"], 1);
}

TEST_F(KernelStandinController, PatchConfigsChangesModeTunAndMixedPort) {
  auto standin = start("rules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(standin->patch("/configs", {{"mode", "direct"}})->status, 204);
  EXPECT_EQ(standin->get_json("/configs")["mode"], "direct");
  // An unknown mode, a port above 65535 and a tun that is not an object all give the same general
  // message, without the detail a refused reload gives.
  for (const Json& refused :
       {Json{{"mode", "fast"}}, Json{{"mixed-port", 70000}}, Json{{"tun", "on"}}}) {
    auto response = standin->patch("/configs", refused);
    EXPECT_EQ(response->status, 400) << refused;
    EXPECT_EQ(Json::parse(response->body)["message"], "Body invalid");
  }

  EXPECT_EQ(standin->patch("/configs", {{"tun", {{"enable", true}, {"stack", "system"}}}})->status,
            204);
  // Stack names are accepted in lower case and reported in display form: system as System, gvisor
  // as gVisor.
  Json tun = standin->get_json("/configs")["tun"];
  EXPECT_EQ(tun["enable"], true);
  EXPECT_EQ(tun["stack"], "System");
  // The kernel reads tun.enable as a plain boolean: leaving it out switches TUN off.
  EXPECT_EQ(standin->patch("/configs", {{"tun", {{"stack", "gvisor"}}}})->status, 204);
  tun = standin->get_json("/configs")["tun"];
  EXPECT_EQ(tun["enable"], false);
  EXPECT_EQ(tun["stack"], "gVisor");

  const std::uint16_t moved = free_loopback_port();
  EXPECT_EQ(standin->patch("/configs", {{"mixed-port", moved}})->status, 204);
  EXPECT_EQ(standin->get_json("/configs")["mixed-port"], moved);
  // Waits for the new listener to be announced before connecting; the old port must then refuse
  // while the new one accepts.
  EXPECT_TRUE(standin->process().wait_for_line(
      "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(moved), kStartupLimit));
  EXPECT_FALSE(connect_loopback(standin->mixed_port()).valid());
  EXPECT_TRUE(connect_loopback(moved).valid());
}

TEST_F(KernelStandinController, BodiesAreReadAsTheKernelReadsThem) {
  auto standin = start("rules:\n  - MATCH,DIRECT\n");
  // Any content type: a form-encoded label is no reason to cap or refuse the JSON body.
  const Json reload{{"path", ""},
                    {"payload", "mode: global\n# " + std::string(16 * 1024, 'x') +
                                    "\nrules:\n  - MATCH,DIRECT\n"}};
  // The body holds 16 * 1024 = 16384 filler characters, above the 8192 bytes to which cpp-httplib
  // limits form-encoded bodies by default.
  auto formed =
      standin->client()->Put("/configs", reload.dump(), "application/x-www-form-urlencoded");
  ASSERT_TRUE(formed);
  EXPECT_EQ(formed->status, 204) << formed->body;
  EXPECT_EQ(standin->get_json("/configs")["mode"], "global");

  // `tun.enable` is a boolean: any other type fails the body.
  auto yes = standin->patch("/configs", {{"tun", {{"enable", "yes"}}}});
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->status, 400);
  EXPECT_EQ(Json::parse(yes->body)["message"], "Body invalid");
  EXPECT_EQ(standin->patch("/configs", {{"tun", {{"enable", nullptr}}}})->status, 204);

  // A type error shows a long value's first 7 bytes, never the whole value.
  auto typed = standin->put(
      "/configs", {{"path", ""}, {"payload", "mixed-port: " + std::string(1 << 20, 'z') + "\n"}});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->status, 400);
  // Of 1 << 20 = 1048576 z characters the message keeps seven and an ellipsis. The line break here
  // is a real one, as parsing the JSON has already undone its escape.
  EXPECT_EQ(Json::parse(typed->body)["message"],
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `zzzzzzz...` into int");
  // Ten characters are still quoted whole, so shortening starts only above that length.
  auto short_value =
      standin->put("/configs", {{"path", ""}, {"payload", "mixed-port: abcdefghij\n"}});
  EXPECT_EQ(Json::parse(short_value->body)["message"],
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefghij` into int");
}

TEST_F(KernelStandinController, ReportsAnOpenTunDescriptor) {
  // Left open without close-on-exec, so the child inherits it under the same number.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // start() has to run while fd is open, because the child gets its copy when it is spawned.
  // Closing fd afterwards leaves the child's copy open.
  auto standin = start("tun: {enable: true, stack: system, file-descriptor: " + std::to_string(fd) +
                       "}\nrules:\n  - MATCH,DIRECT\n");
  ::close(fd);
  const Json tun = standin->get_json("/configs")["tun"];
  EXPECT_EQ(tun["enable"], true);
  EXPECT_EQ(tun["file-descriptor"], fd);
  EXPECT_EQ(tun["stack"], "System");
}

TEST_F(KernelStandinController, ProvidersReportTheirProxiesAndSubscriptionUsage) {
  LoopbackHttpServer subscription;
  subscription.server().Get("/sub", [](const httplib::Request&, httplib::Response& response) {
    // The spaces around the second equals sign check that the header is parsed leniently. total is
    // 100 * 1024 * 1024 * 1024, too large for 32 bits.
    response.set_header("Subscription-UserInfo",
                        "upload=1024; download = 2048; total=107374182400; expire=1767196800");
    response.set_content(
        "proxies:\n  - {name: s1, type: ss, server: 1.2.3.4, port: 1, cipher: aes-128-gcm, "
        "password: p}\n  - {name: s2, type: trojan, server: h, port: 443, password: p}\n",
        "text/yaml");
  });
  subscription.start();
  write_file("providers/local.yaml",
             "proxies:\n  - {name: f1, type: vless, server: h, port: 443, uuid: u}\n");
  auto standin = start(
      "proxy-providers:\n"
      "  sub:\n    type: http\n    url: http://127.0.0.1:" +
      std::to_string(subscription.port()) +
      "/sub\n    path: ./providers/sub.yaml\n    override: {additional-prefix: \"[sub] \"}\n"
      "  local: {type: file, path: providers/local.yaml}\n"
      "proxy-groups:\n  - {name: Pick, type: select, use: [sub, local]}\n"
      "rules:\n  - MATCH,Pick\n");
  const Json providers = standin->get_json("/providers/proxies")["providers"];
  const Json& sub = providers["sub"];
  EXPECT_EQ(sub["vehicleType"], "HTTP");
  EXPECT_EQ(sub["subscriptionInfo"], Json({{"Upload", 1024},
                                           {"Download", 2048},
                                           {"Total", 107374182400LL},
                                           {"Expire", 1767196800}}));
  ASSERT_EQ(sub["proxies"].size(), 2u);
  // additional-prefix goes in front of each name, "[sub] " before "s1", and both the group and
  // /proxies then know the node by the prefixed name.
  EXPECT_EQ(sub["proxies"][0]["name"], "[sub] s1");
  EXPECT_EQ(sub["proxies"][0]["provider-name"], "sub");
  EXPECT_EQ(providers["local"]["vehicleType"], "File");
  EXPECT_TRUE(providers["local"]["subscriptionInfo"].is_null());
  EXPECT_TRUE(providers.contains("default"));
  // The download is kept at the configured path, resolved against the home folder.
  EXPECT_TRUE(std::filesystem::exists(home() / "providers" / "sub.yaml"));
  // Members follow the order of use, then the order inside each provider.
  EXPECT_EQ(standin->get_json("/proxies/Pick")["all"], Json({"[sub] s1", "[sub] s2", "f1"}));
  EXPECT_EQ(standin->get_json("/proxies/" + path_segment("[sub] s2"))["type"], "Trojan");
}

TEST_F(KernelStandinController, StreamsLogsAndTraffic) {
  LoopbackHttpServer web;
  web.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain");
  });
  web.start();
  auto standin = start("rules:\n  - MATCH,DIRECT\n");

  std::string log_line;
  std::thread reader([&] {
    auto client = standin->client();
    client->Get("/logs?level=info", [&](const char* data, std::size_t size) {
      log_line.append(data, size);
      return log_line.find("[TCP]") == std::string::npos;  // stop after the connection line
    });
  });
  // Connect until the subscription is in place and the connection line reaches the stream.
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  while (log_line.find("[TCP]") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    SocketFd fd = connect_loopback(standin->mixed_port());
    // A full URL in the request line is the form a client uses towards an HTTP proxy; its host and
    // port are the destination the log line must show.
    plain_http_exchange(fd.get(), "GET http://127.0.0.1:" + std::to_string(web.port()) +
                                      "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  reader.join();
  // The stream may hold more than one event, one JSON object a line, so the wanted line is cut out
  // before parsing.
  const std::string line = line_containing(log_line, "[TCP]");
  ASSERT_FALSE(line.empty()) << log_line;
  const Json event = Json::parse(line);
  EXPECT_EQ(event["type"], "info");
  EXPECT_NE(event["payload"].get<std::string>().find("--> 127.0.0.1:" + std::to_string(web.port()) +
                                                     " match Match using DIRECT"),
            std::string::npos);

  // Totals are sampled once a second, so the first line may predate the exchange: read a few.
  std::string traffic;
  Json sample;
  int lines = 0;
  standin->client()->Get("/traffic", [&](const char* data, std::size_t size) {
    traffic.append(data, size);
    // A chunk may end inside a line or hold several, so text is gathered and only complete lines
    // are taken out; a rest without a line break waits for the next chunk.
    for (auto end = traffic.find('\n'); end != std::string::npos; end = traffic.find('\n')) {
      sample = Json::parse(traffic.substr(0, end));
      traffic.erase(0, end + 1);
      ++lines;
      // Returning false ends the stream. That happens at the first non-zero total or once five
      // lines are read, which at one sample a second bounds the wait to some seconds if the total
      // stays at 0.
      if (sample["downTotal"].is_number_unsigned() &&
          sample["downTotal"].get<std::uint64_t>() > 0) {
        return false;
      }
    }
    return lines < 5;
  });
  for (const char* key : {"up", "down", "upTotal", "downTotal"}) {
    EXPECT_TRUE(sample[key].is_number_unsigned()) << key;
  }
  // sample is the last line read, so a stream that showed only zero totals fails here.
  EXPECT_GT(sample["downTotal"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace quorvine::test
