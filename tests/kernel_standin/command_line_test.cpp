// The stand-in's command line: -v, the test mode's verdicts and output, and run-mode start-up
// failures, each checked on the real program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "kernel_standin/standin_fixture.hpp"

namespace quorvine::test {
namespace {

// A final newline adds no empty entry, while an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives an empty vector, so callers check the size before using
// back().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a newline end is npos; substr clamps the huge count to the rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// Used with regex_match, so the whole line has to fit. The dot matches no line break, which means
// a multi-line message must reach the log with its breaks escaped.
const std::regex kLogLine(
    R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z" level=(debug|info|warning|error|fatal) msg=".*"$)");

class KernelStandinCommandLine : public StandinTest {
 protected:
  // The file has to land at the path config_path() returns, because the verdict line quotes that
  // path and the tests compare it in full.
  Completed test_config(std::string_view yaml, const Env& env = {}) {
    const auto path = write_file("config.yaml", yaml);
    return run({"-t", "-d", home().string(), "-f", path.string()}, env);
  }
  std::string config_path() const { return (home() / "config.yaml").string(); }
};

TEST_F(KernelStandinCommandLine, VersionPrintsOneLineInTheKernelFormat) {
  const Completed result = run({"-v"});
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 0);
  EXPECT_TRUE(result.err.empty());
  // The dot and \S match no line break, so with regex_match the single \n at the end proves that
  // exactly one line was printed.
  const std::regex format(R"(^Mihomo Meta (\S+) linux amd64 with (go\S+) (.+)\n$)");
  EXPECT_TRUE(std::regex_match(result.out, format)) << result.out;
}

// Names have to resolve across sections for this to pass: RULE-SET,corp needs the rule provider,
// use needs inline-sub, and Proxy reaches nodes through Auto and Backup. DIRECT, REJECT and GLOBAL
// are not declared in it, so they have to be built in. Both providers are inline and need no file
// or download. The last key checks that an unknown top-level key causes no refusal.
constexpr std::string_view kFullConfig = R"(mixed-port: 7890
external-controller: 127.0.0.1:9090
mode: Rule
log-level: warning
hosts:
  www.example.com: 127.0.0.1
tun: {enable: false, stack: system, file-descriptor: 0}
proxies:
  - {name: "ss 1", type: ss, server: 203.0.113.1, port: 8388, cipher: aes-128-gcm, password: pw}
  - {name: "🇭🇰 trojan/2", type: trojan, server: example.com, port: 443, password: pw}
  - {name: up, type: http, server: 127.0.0.1, port: 3128}
  - {name: wg, type: wireguard, private-key: k, ip: 10.0.0.2, peers: [{server: 1.2.3.4, port: 51820, public-key: p}]}
proxy-providers:
  inline-sub:
    type: inline
    payload:
      - {name: "p1", type: socks5, server: 127.0.0.1, port: 1080}
rule-providers:
  corp: {type: inline, behavior: domain, payload: [+.corp.example]}
proxy-groups:
  - {name: Auto, type: url-test, proxies: ["ss 1", "🇭🇰 trojan/2"], tolerance: 50}
  - {name: Backup, type: fallback, proxies: [up, Auto]}
  - {name: Spread, type: load-balance, proxies: [up, wg], strategy: round-robin}
  - {name: Chain, type: relay, proxies: [up, wg]}
  - {name: Proxy, type: select, proxies: [Auto, Backup, DIRECT], use: [inline-sub]}
rules:
  - DOMAIN-SUFFIX,local,DIRECT
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - RULE-SET,corp,Proxy
  - AND,((DST-PORT,443),(NETWORK,udp)),REJECT
  - PROCESS-NAME,curl,GLOBAL
  - GEOIP,CN,DIRECT
  - MATCH,Proxy
unknown-key-is-ignored: true
)";

TEST_F(KernelStandinCommandLine, TestModeAcceptsAFullConfiguration) {
  const Completed result = test_config(kFullConfig);
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 0) << result.out;
  EXPECT_TRUE(result.err.empty());
  const auto lines = lines_of(result.out);
  // At least one log line must precede the verdict; the assertion also stops the test before
  // back() is called on an empty vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "configuration file " + config_path() + " test is successful");
  // The verdict is left out because it is not in log format. Writing i + 1 < size() avoids the
  // wrap-around of size() - 1 at zero.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kLogLine)) << lines[i];
  }
}

// One refused configuration. name becomes part of the test's name, so it must be unique and
// alphanumeric.
struct Refusal {
  std::string name;
  std::string yaml;
  std::string message;  // the start of the logged error text
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Refusal& value, std::ostream* out) {
  *out << value.name;
}

// Joins the YAML helpers with the parameter, so each Refusal runs as a test of its own with its
// own fixture object.
class KernelStandinTestModeRefusal : public KernelStandinCommandLine,
                                     public ::testing::WithParamInterface<Refusal> {};

TEST_P(KernelStandinTestModeRefusal, FailsWithTheKernelsErrorLine) {
  const Completed result = test_config(GetParam().yaml);
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 1);
  EXPECT_TRUE(result.err.empty());
  const auto lines = lines_of(result.out);
  // Guards size() - 2 below, which would wrap around for fewer than two lines.
  ASSERT_GE(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines.back(), "configuration file " + config_path() + " test failed");
  const std::string& error_line = lines[lines.size() - 2];
  EXPECT_TRUE(std::regex_match(error_line, kLogLine)) << error_line;
  // Including msg=" in the search ties the expected text to the start of the message and leaves
  // its end open: "yaml: line " fits whatever line number follows.
  EXPECT_NE(error_line.find("level=error msg=\"" + GetParam().message), std::string::npos)
      << error_line;
}

// Ends with a newline inside the proxies list, so a case can append another two-space list item,
// as DuplicateProxy does, or open a new top-level key such as proxy-groups.
const std::string kTwoNodes =
    "proxies:\n"
    "  - {name: a, type: ss, server: 1.2.3.4, port: 1, cipher: aes-128-gcm, password: p}\n"
    "  - {name: b, type: vless, server: 1.2.3.4, port: 2, uuid: u}\n";

// The message shows which check fired. MergedNodeWithoutServer gets type and port from the merge
// alone: were the merge ignored, the error would be a missing type, as in ProxyWithoutType. In
// GroupLoop X needs Y and Y needs X, and the valid member a does not rescue it. Indexes count from
// zero, so the second rule is rules[1]. A doubled backslash before n expects the two characters
// \n, since the log escapes line breaks.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelStandinTestModeRefusal,
    ::testing::Values(
        Refusal{"Empty", "\n", "configuration file is empty"},
        Refusal{"NotYaml", "mixed-port: [1, 2\n", "yaml: line "},
        Refusal{"RootIsAList", "- a\n- b\n",
                "yaml: unmarshal errors:\\n  line 1: cannot unmarshal !!seq"},
        Refusal{"PortNotANumber", "mixed-port: abc\n",
                "yaml: unmarshal errors:\\n  line 1: cannot unmarshal !!str `abc` into int"},
        Refusal{"PortOutOfRange", "mixed-port: 70000\n", "mixed-port 70000 out of range"},
        Refusal{"MixedPortIsControllerPort",
                "mixed-port: 9090\nexternal-controller: 127.0.0.1:9090\n",
                "mixed-port 9090 conflicts with external-controller 127.0.0.1:9090"},
        Refusal{"BadMode", "mode: fast\n", "invalid mode"},
        Refusal{"BadModeThroughAMerge", "x-base: &b {mode: fast}\n<<: *b\n", "invalid mode"},
        Refusal{"MergeOfAScalar", "<<: 1\n",
                "yaml: line 1: map merge requires map or sequence of maps as the value"},
        Refusal{"MergedNodeWithoutServer",
                "x-node: &n {type: http, port: 1}\nproxies:\n  - {<<: *n, name: a}\n",
                "proxy 0: key 'server' missing"},
        Refusal{"ProxyWithoutType", "proxies:\n  - {name: a, server: h, port: 1}\n",
                "proxy 0: missing type"},
        Refusal{"UnknownProxyType", "proxies:\n  - {name: a, type: warp, server: h, port: 1}\n",
                "proxy 0: unsupport proxy type: warp"},
        Refusal{"ShadowsocksWithoutPassword",
                "proxies:\n  - {name: a, type: ss, server: h, port: 1, cipher: aes-128-gcm}\n",
                "proxy 0: key 'password' missing"},
        Refusal{"NodeWithoutServer", "proxies:\n  - {name: a, type: http, port: 1}\n",
                "proxy 0: key 'server' missing"},
        Refusal{"DuplicateProxy", kTwoNodes + "  - {name: a, type: http, server: h, port: 3}\n",
                "proxy a is the duplicate name"},
        Refusal{"UnknownGroupMember",
                kTwoNodes + "proxy-groups:\n  - {name: G, type: select, proxies: [a, ghost]}\n",
                "proxy group[0]: G: 'ghost' not found"},
        Refusal{"UnknownProvider",
                kTwoNodes + "proxy-groups:\n  - {name: G, type: select, use: [nope]}\n",
                "proxy group[0]: G: 'nope' not found"},
        Refusal{"UnknownGroupType",
                kTwoNodes + "proxy-groups:\n  - {name: G, type: smart, proxies: [a]}\n",
                "proxy group[0]: G: unsupported type: smart"},
        Refusal{"GroupLoop",
                kTwoNodes + "proxy-groups:\n  - {name: X, type: select, proxies: [Y]}\n"
                            "  - {name: Y, type: select, proxies: [X, a]}\n",
                "topological sort failed: loop is detected in ProxyGroup"},
        Refusal{"UnknownRuleTarget", "rules:\n  - MATCH,Nowhere\n",
                "rules[0] [MATCH,Nowhere] error: proxy [Nowhere] not found"},
        Refusal{"MalformedRule", "rules:\n  - THIS-IS-NOT-A-RULE\n",
                "rules[0] [THIS-IS-NOT-A-RULE] error: format invalid"},
        Refusal{"UnknownRuleSet", "rules:\n  - DOMAIN,x.test,DIRECT\n  - RULE-SET,other,REJECT\n",
                "rules[1] [RULE-SET,other,REJECT] error: rule set [other] not found"},
        Refusal{"ProviderOutsideHome", "proxy-providers:\n  sub: {type: file, path: /etc/passwd}\n",
                "parse proxy provider sub error: path is not subpath of home directory or "
                "SAFE_PATHS: /etc/passwd"},
        Refusal{"RuleProviderEscapesHome",
                "rule-providers:\n  r: {type: file, behavior: domain, path: ../outside.yaml}\n",
                "parse rule provider r error: path is not subpath of home directory"}),
    [](const ::testing::TestParamInfo<Refusal>& param_info) { return param_info.param.name; });

// Success depends on precedence. mode is rule only if the explicit key beats the merged fast,
// which would be refused as an invalid mode. The node is called a only if its own name beats
// ignored from x-late; otherwise G would refer to an unknown member.
TEST_F(KernelStandinCommandLine, TestModeAppliesMergeKeysWithExplicitKeysFirst) {
  const Completed result = test_config(
      "x-base: &b {mode: fast, mixed-port: 7891}\n"
      "<<: *b\n"
      "mode: rule\n"
      "x-node: &n {type: ss, server: 1.2.3.4, port: 1, cipher: aes-128-gcm, password: p}\n"
      "x-late: &late {name: ignored, server: 5.6.7.8}\n"
      "proxies:\n"
      "  - {<<: [*n, *late], name: a}\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, proxies: [a]}\n"
      "rules:\n"
      "  - MATCH,G\n");
  EXPECT_TRUE(result.status.exited && result.status.code == 0) << result.out << result.err;
  EXPECT_NE(result.out.find("test is successful"), std::string::npos) << result.out;
}

TEST_F(KernelStandinCommandLine, TestModeFailsOnAMissingFileWithoutCreatingIt) {
  const std::string missing = (home() / "absent.yaml").string();
  const Completed result = run({"-t", "-d", home().string(), "-f", missing});
  EXPECT_EQ(result.status.code, 1);
  EXPECT_NE(result.out.find("level=error msg=\"open " + missing + ": no such file or directory\""),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("configuration file " + missing + " test failed\n"));
  // Checked after the run: a program that wrote a default file for a missing path would fail here.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(KernelStandinCommandLine, TestModeReadsStandardInput) {
  // This test writes no config.yaml, yet the success verdict names that path under the -d folder.
  const Completed accepted =
      run({"-t", "-d", home().string(), "-f", "-"}, {}, std::string("mode: global\n"));
  EXPECT_EQ(accepted.status.code, 0);
  EXPECT_TRUE(
      accepted.out.ends_with("configuration file " + config_path() + " test is successful\n"))
      << accepted.out;
  const Completed refused = run({"-t", "-d", home().string(), "-f", "-"}, {}, "mode: fast\n");
  EXPECT_EQ(refused.status.code, 1);
  // The refusal verdict for standard input carries no path. The leading \n makes it a whole line
  // with other output before it.
  EXPECT_TRUE(refused.out.ends_with("\nconfiguration test failed\n")) << refused.out;
}

// A usage error differs from a refused configuration in both code and stream: 2 with text on
// standard error, against 1 with the log on standard output.
TEST_F(KernelStandinCommandLine, UnknownFlagIsAUsageError) {
  const Completed result = run({"-frobnicate"});
  EXPECT_EQ(result.status.code, 2);
  EXPECT_NE(result.err.find("flag provided but not defined: -frobnicate"), std::string::npos);
}

TEST_F(KernelStandinCommandLine, HelpDocumentsTheFaultSwitches) {
  const Completed result = run({"-h"});
  EXPECT_EQ(result.status.code, 0);
  // These names carry the prefix that child_environment strips from the outer environment, so a
  // test that wants a switch has to pass it itself.
  for (std::string_view variable :
       {"MIHOMO_STANDIN_CRASH_AFTER_MS", "MIHOMO_STANDIN_CONTROLLER_DELAY_MS",
        "MIHOMO_STANDIN_TEST_HANG", "MIHOMO_STANDIN_HTTP_FAULTS",
        "MIHOMO_STANDIN_HTTP_FAULTS_WHILE", "MIHOMO_STANDIN_COUNTER_FILE"}) {
    EXPECT_NE(result.err.find(variable), std::string::npos) << variable;
  }
}

// Without -t the same bad mode is logged as fatal instead of error, behind a "Parse config error:
// " prefix, and the program exits with 1 instead of staying up.
TEST_F(KernelStandinCommandLine, RunModeStopsOnAnInvalidConfiguration) {
  const auto path = write_file("config.yaml", "mode: fast\n");
  const Completed result = run({"-d", home().string(), "-f", path.string()});
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 1);
  EXPECT_NE(result.out.find("level=fatal msg=\"Parse config error: invalid mode\""),
            std::string::npos)
      << result.out;
}

TEST_F(KernelStandinCommandLine, RunModeRefusesAClosedTunDescriptor) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);  // a number that is now certainly closed in the child as well
  const auto path = write_file(
      "config.yaml", "tun: {enable: true, file-descriptor: " + std::to_string(fd) + "}\n");
  const Completed result = run({"-d", home().string(), "-f", path.string()});
  EXPECT_EQ(result.status.code, 1);
  // The number is part of the expected text, so the message has to name the configured descriptor.
  EXPECT_NE(result.out.find("level=fatal msg=\"Start TUN listening error: file-descriptor " +
                            std::to_string(fd)),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace quorvine::test
