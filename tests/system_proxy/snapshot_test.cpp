// The snapshot document: its exact text, what its reader refuses, equality, the port test, and
// the durable private write.

#include "system_proxy/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "system_proxy/fixtures/records_54886bf.hpp"

namespace quorvine::system_proxy {
namespace {

namespace fs = std::filesystem;

// Treats the snapshot document as a file format and pins its text, its reader and its life on
// disk. Snapshots are built in memory, written with snapshot_document and read with
// parse_snapshot; the file functions carry the same content to disk and back. The layout is
// compared byte for byte because documents pass in both directions between this code and an
// earlier build. The service built here mixes switched-on and switched-off protocols with quotes
// and non-ASCII text, and tests copy it and alter a field or two, so a difference has a known
// cause.
MacServiceProxyState wifi() {
  return {.service = "Wi-Fi 网络",
          .http = {true, "127.0.0.1", 7890},
          .https = {false, "", 0},
          .socks = {true, "socks \"q\"", 1080},
          .bypass_domains = {"*.local", "localhost"}};
}

TEST(SnapshotDocument, IsWrittenInItsFixedLayout) {
  // The second service has an empty bypass list and no automatic proxy settings. The document
  // shows these as [] on one line and as null, so neither key is left out.
  MacServiceProxyState empty_bypass = wifi();
  empty_bypass.service = "Ethernet";
  empty_bypass.bypass_domains.clear();
  MacServiceProxyState with_pac = wifi();
  with_pac.auto_proxy =
      AutoProxyState{.pac_enabled = true, .pac_url = "http://w/p.pac", .discovery = false};
  // restoring and taken_over stay unset, which puts their null form into the expected text. The
  // endpoints keep the order in which they are listed.
  const SystemProxySnapshot snapshot = MacosSnapshot{
      .services = {with_pac, empty_bypass},
      .endpoints = std::vector<ProxyEndpoint>{{"127.0.0.1", 7890}, {"127.0.0.1", 7891}},
      .own_endpoint_found = std::vector<OwnEndpointFound>{{"Ethernet", {"127.0.0.1", 7890}}}};
  // The layout is fixed: two-space indents, a set key order and no newline at the end. Quotes
  // inside values are escaped, while non-ASCII text is written as it is.
  const std::string expected = R"({
  "platform": "macos",
  "services": [
    {
      "service": "Wi-Fi 网络",
      "http": {
        "enabled": true,
        "server": "127.0.0.1",
        "port": 7890
      },
      "https": {
        "enabled": false,
        "server": "",
        "port": 0
      },
      "socks": {
        "enabled": true,
        "server": "socks \"q\"",
        "port": 1080
      },
      "bypassDomains": [
        "*.local",
        "localhost"
      ],
      "autoProxy": {
        "pacEnabled": true,
        "pacUrl": "http://w/p.pac",
        "discovery": false
      }
    },
    {
      "service": "Ethernet",
      "http": {
        "enabled": true,
        "server": "127.0.0.1",
        "port": 7890
      },
      "https": {
        "enabled": false,
        "server": "",
        "port": 0
      },
      "socks": {
        "enabled": true,
        "server": "socks \"q\"",
        "port": 1080
      },
      "bypassDomains": [],
      "autoProxy": null
    }
  ],
  "restoring": null,
  "takenOver": null,
  "endpoints": [
    {
      "server": "127.0.0.1",
      "port": 7890
    },
    {
      "server": "127.0.0.1",
      "port": 7891
    }
  ],
  "ownEndpointFound": [
    {
      "service": "Ethernet",
      "endpoint": {
        "server": "127.0.0.1",
        "port": 7890
      }
    }
  ]
})";
  EXPECT_EQ(snapshot_document(snapshot), expected);
  // Parses the literal and not the writer's output, so a mistake shared by writer and reader
  // cannot cancel out.
  EXPECT_EQ(*parse_snapshot(expected), snapshot);

  EXPECT_EQ(snapshot_document(MacosSnapshot{}),
            "{\n  \"platform\": \"macos\",\n  \"services\": [],\n  \"restoring\": null,\n"
            "  \"takenOver\": null,\n  \"endpoints\": null,\n  \"ownEndpointFound\": null\n}");
  // The Windows form uses snake_case keys, unlike the camelCase of the macOS one, so one naming
  // rule cannot serve both.
  EXPECT_EQ(
      snapshot_document(WindowsSnapshot{.proxy_enable = 1,
                                        .proxy_server = "h:1",
                                        .proxy_override = std::nullopt,
                                        .auto_config_url = std::nullopt}),
      "{\n  \"platform\": \"windows\",\n  \"proxy_enable\": 1,\n  \"proxy_server\": \"h:1\",\n"
      "  \"proxy_override\": null,\n  \"auto_config_url\": null\n}");
}

TEST(SnapshotDocument, ReadsTheOtherFormsAndOtherKeyOrders) {
  // The platform comes last here, so the reader cannot rely on seeing it before the fields it
  // governs. Unknown keys are skipped, and optional fields may be missing as well as null.
  EXPECT_EQ(*parse_snapshot(R"({"services": [], "extra": {"x": 1}, "platform": "macos"})"),
            SystemProxySnapshot(MacosSnapshot{}));
  // The text lists b before a, yet the result equals one built with a first, so the order of these
  // entries carries no meaning.
  EXPECT_EQ(*parse_snapshot(R"({"platform":"linux","values":{"b":"2","a":"1"}})"),
            SystemProxySnapshot(LinuxSnapshot{.values = {{"a", "1"}, {"b", "2"}}}));
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value, and would not fit a signed field of
  // that width. A closing newline is allowed, although other text after the document is refused.
  EXPECT_EQ(*parse_snapshot("{\"platform\":\"windows\",\"proxy_enable\":4294967295}\n"),
            SystemProxySnapshot(WindowsSnapshot{.proxy_enable = 4294967295U}));
  const auto service_with_extras = parse_snapshot(
      R"({"platform":"macos","services":[{"note":1,"service":"A","bypassDomains":[],)"
      R"("http":{"enabled":false,"server":"","port":0,"x":null},)"
      R"("https":{"enabled":false,"server":"","port":0},"socks":{"enabled":false,"server":"","port":0}}]})");
  ASSERT_TRUE(service_with_extras.ok()) << service_with_extras.error().text();
}

std::string fixture(const std::string& name) {
  // Binary mode keeps the bytes exact for the comparison with the written document. A file that
  // cannot be opened yields empty text, which then fails to parse in the test.
  std::ifstream in(std::string(QUORVINE_SYSTEM_PROXY_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// earlier_snapshot.json was written by the build of commit 54886bf: a takeover at 7890 over the
// stand-in tools' Wi-Fi and USB LAN, the LAN's SOCKS proxy already on 127.0.0.1:7890, then a second
// takeover at 7891 over the document the first one kept. fixtures/records_54886bf.hpp is that
// build's reader.
TEST(SnapshotDocument, ReadsAnEarlierBuildsDocumentAndAnEarlierBuildReadsThisOne) {
  const std::string earlier = fixture("earlier_snapshot.json");
  const auto read = parse_snapshot(earlier);
  ASSERT_TRUE(read.ok()) << read.error().text();
  const MacosSnapshot& macos = std::get<MacosSnapshot>(*read);
  // Must stop the test on a wrong size, because the lines below index both services.
  ASSERT_EQ(macos.services.size(), 2U);
  EXPECT_EQ(macos.services[0].service, "Wi-Fi");
  EXPECT_EQ(macos.services[0].https, (ProxyProtocolState{true, "secure.corp.example", 8443}));
  EXPECT_EQ(macos.services[0].auto_proxy,
            (AutoProxyState{true, "http://wpad.corp.example/proxy.pac", true}));
  EXPECT_EQ(macos.services[1].service, "USB 10/100/1000 LAN");
  // Server and port are kept and only the switch is off, so restoring this service would not turn
  // a proxy on our own port back on. The find itself is recorded in own_endpoint_found.
  EXPECT_EQ(macos.services[1].socks, (ProxyProtocolState{false, "127.0.0.1", 7890}))
      << "found on the port: saved switched off";
  EXPECT_EQ(macos.restoring, std::nullopt);
  EXPECT_EQ(macos.taken_over, true);
  // The second takeover added 7891 and kept 7890, so the list grows with each port used and is not
  // replaced.
  EXPECT_EQ(macos.endpoints,
            (std::vector<ProxyEndpoint>{{"127.0.0.1", 7890}, {"127.0.0.1", 7891}}));
  EXPECT_EQ(macos.own_endpoint_found,
            (std::vector<OwnEndpointFound>{{"USB 10/100/1000 LAN", {"127.0.0.1", 7890}}}));
  EXPECT_EQ(snapshot_document(*read), earlier) << "written back byte for byte";

  // The earlier build reads what this one writes, every field set, and writes it back unchanged.
  MacosSnapshot ours = macos;
  // The fixture leaves restoring null, so it gets a value here. The service added next brings
  // escaped quotes, a non-ASCII name and a null autoProxy to the earlier reader.
  ours.restoring = true;
  ours.services.push_back(wifi());
  const std::string written = snapshot_document(ours);
  const auto back = record::parse<earlier_build::SystemProxySnapshot>(written);
  ASSERT_TRUE(back.ok()) << back.error();
  // A successful parse could still have skipped a key the earlier reader does not know. Writing
  // its result back and comparing the text shows that nothing was lost.
  EXPECT_EQ(record::write_pretty(*back), written);
}

TEST(SnapshotDocument, RefusesDefectsWithThePlatformError) {
  const std::string protocol = R"({"enabled":false,"server":"","port":0})";
  // Builds a document with one service in which https and socks are well formed. The caller
  // supplies the http object and whatever follows socks, so a row can place a single defect in
  // either spot.
  const auto service_with = [&](const std::string& http, const std::string& tail) {
    return R"({"platform":"macos","services":[{"service":"A","http":)" + http + R"(,"https":)" +
           protocol + R"(,"socks":)" + protocol + tail + "}]}";
  };
  const std::string bypass = R"(,"bypassDomains":[])";
  struct Case {
    const char* name;
    std::string text;
  };
  // 65536 is one above the largest 16-bit port. A repeated key is refused even though unknown keys
  // are accepted, bypassDomains is required while autoProxy is not, and the platform name is
  // matched with its letter case.
  const Case cases[] = {
      {"port above range", service_with(R"({"enabled":false,"server":"","port":65536})", bypass)},
      {"port as text", service_with(R"({"enabled":false,"server":"","port":"80"})", bypass)},
      {"enabled as 1", service_with(R"({"enabled":1,"server":"","port":0})", bypass)},
      {"no bypass list", service_with(protocol, "")},
      {"no server", service_with(R"({"enabled":false,"port":0})", bypass)},
      {"port twice", service_with(R"({"enabled":false,"server":"","port":0,"port":1})", bypass)},
      {"null where required", service_with(R"({"enabled":false,"server":null,"port":0})", bypass)},
      {"no platform", R"({"services":[]})"},
      {"platform twice", R"({"platform":"macos","services":[],"platform":"macos"})"},
      {"unknown platform", R"({"platform":"MacOS","services":[]})"},
      {"platform not text", R"({"platform":1,"services":[]})"},
      {"text after the document", R"({"platform":"macos","services":[]} x)"},
      {"array form", R"(["macos",[]])"},
      {"not JSON", "{\"platform\":"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_snapshot(c.text);
    // error() is read only once the failure is certain, so a document that parses by mistake ends
    // the test here.
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().kind(), AppError::Kind::Platform) << c.name;
    EXPECT_FALSE(parsed.error().text().empty()) << c.name;
  }
  // The message has to name the value that was refused, not just say that the platform is unknown.
  EXPECT_NE(parse_snapshot(R"({"platform":"MacOS","services":[]})").error().text().find("MacOS"),
            std::string::npos);
  // Index 5 is the "port twice" row. A row inserted above it would shift the index and point this
  // check at another defect.
  EXPECT_NE(parse_snapshot(cases[5].text).error().text().find("duplicate field `port`"),
            std::string::npos);
}

TEST(SnapshotEquality, ComparesEveryByteInOrder) {
  const SystemProxySnapshot base = MacosSnapshot{.services = {wifi()}};
  MacServiceProxyState upper = wifi();
  // Only the letter case differs. The comparison goes by bytes, even though host names are usually
  // matched without regard to case.
  upper.socks.server = "SOCKS \"q\"";
  MacServiceProxyState reordered = wifi();
  // The same domains in another order make a different snapshot, and further down the same holds
  // for the order of services.
  std::swap(reordered.bypass_domains[0], reordered.bypass_domains[1]);
  MacServiceProxyState other = wifi();
  other.service = "Ethernet";

  EXPECT_EQ(SystemProxySnapshot(MacosSnapshot{}), SystemProxySnapshot(MacosSnapshot{}));
  EXPECT_EQ(base, SystemProxySnapshot(MacosSnapshot{.services = {wifi()}}));
  EXPECT_NE(base, SystemProxySnapshot(MacosSnapshot{.services = {upper}}));
  EXPECT_NE(base, SystemProxySnapshot(MacosSnapshot{.services = {reordered}}));
  EXPECT_NE(SystemProxySnapshot(MacosSnapshot{.services = {wifi(), other}}),
            SystemProxySnapshot(MacosSnapshot{.services = {other, wifi()}}));
  // Both hold nothing, but the platform is part of the value, so they differ.
  EXPECT_NE(SystemProxySnapshot(MacosSnapshot{}), SystemProxySnapshot(LinuxSnapshot{}));
  EXPECT_NE(SystemProxySnapshot(WindowsSnapshot{.proxy_server = ""}),
            SystemProxySnapshot(WindowsSnapshot{}));
}

TEST(PortMatch, NeedsEveryProtocolOfEveryServiceOnTheLoopbackPort) {
  const ProxyProtocolState ours{true, "127.0.0.1", 7890};
  const MacServiceProxyState taken{
      .service = "A", .http = ours, .https = ours, .socks = ours, .bypass_domains = {}};
  MacServiceProxyState localhost = taken;
  localhost.http.server = "localhost";
  MacServiceProxyState disabled = taken;
  // The address and port still fit; the switch alone makes this service fail.
  disabled.socks.enabled = false;

  EXPECT_TRUE(proxy_matches_port(MacosSnapshot{.services = {taken, taken}}, 7890));
  EXPECT_FALSE(proxy_matches_port(MacosSnapshot{.services = {taken}}, 7891));
  // With no services, a plain check that each one matches would come out true, so the empty list
  // has to be refused separately.
  EXPECT_FALSE(proxy_matches_port(MacosSnapshot{}, 7890));
  // The first service matches, so a result of true here would mean that one match was taken as
  // enough.
  EXPECT_FALSE(proxy_matches_port(MacosSnapshot{.services = {taken, localhost}}, 7890));
  EXPECT_FALSE(proxy_matches_port(MacosSnapshot{.services = {disabled}}, 7890));
  EXPECT_FALSE(proxy_matches_port(WindowsSnapshot{.proxy_enable = 1}, 7890));
}

TEST(SnapshotFile, IsWrittenPrivatelyAndDeletedWithTheWritersLeftovers) {
  const test::TempDir dir;
  const fs::path path = dir.path() / "runtime/system-proxy-snapshot.json";
  // The parent directory is made before the first write, so the test does not depend on
  // write_snapshot creating it.
  fs::create_directories(path.parent_path());
  const SystemProxySnapshot snapshot = MacosSnapshot{.services = {wifi()}};
  EXPECT_FALSE(snapshot_exists(path));
  ASSERT_TRUE(write_snapshot(path, snapshot).ok());
  ASSERT_TRUE(snapshot_exists(path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(*read_snapshot(path), snapshot);
  // One entry means that the write left no temporary file or backup beside the document.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // What a write cut off by a crash leaves: a temporary file and the backup of an older document.
  std::ofstream(path.parent_path() / ".system-proxy-snapshot.json.1234.tmp") << "{";
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the deletion runs. This leftover is a complete document, unlike the cut-off one above,
  // and has to go as well.
  std::ofstream(path.parent_path() / ".system-proxy-snapshot.json.backup")
      << "{\"platform\":\"macos\",\"services\":[]}";
  ASSERT_TRUE(delete_snapshot(path).ok());
  EXPECT_TRUE(fs::is_empty(path.parent_path()));
  const auto missing = read_snapshot(path);
  ASSERT_FALSE(missing.ok());
  // A missing file is an Io error, while a malformed document is a Platform error, so callers can
  // tell the two apart.
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
  // Deleting twice is an error, so a caller that may run again has to expect it or ask
  // snapshot_exists first.
  EXPECT_FALSE(delete_snapshot(path).ok());
}

}  // namespace
}  // namespace quorvine::system_proxy
