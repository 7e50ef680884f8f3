// Every fault switch of the stand-in, on the real program.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "kernel_standin/loopback_servers.hpp"
#include "kernel_standin/socket_client.hpp"
#include "kernel_standin/standin_fixture.hpp"

namespace quorvine::test {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kMinimal = "rules:\n  - MATCH,DIRECT\n";
// The flood test asks for 3 MiB and waits for one byte more than this, so the mark is passed while
// output is still due.
constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;

class KernelStandinFaults : public StandinTest {
 protected:
  // Arguments for checking a configuration without serving it. They only name config.yaml, so each
  // test writes the file before using them.
  std::vector<std::string> test_args() const {
    return {"-t", "-d", home().string(), "-f", (home() / "config.yaml").string()};
  }
  // Returns as soon as the child is created and hands it to the caller, which makes it fit for
  // runs that hang or flood and would never give a completed result.
  std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args, const Env& env) const {
    ChildOptions options;
    options.program = std::string(kStandinPath);
    options.args = args;
    options.env = env;
    return std::make_unique<ChildProcess>(options);
  }
};

// `exited` decides how `code` is read: the exit code when true, the number of the terminating
// signal when false.
struct Crash {
  std::string name;
  Env env;
  bool exited;
  int code;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Crash& value, std::ostream* out) {
  *out << value.name;
}

// The crash must come after the start-up the fixture waits for, also on a loaded machine, where
// start-up alone has taken close to 100 ms.
constexpr const char* kCrashAfterMs = "1500";

class KernelStandinCrash : public KernelStandinFaults,
                           public ::testing::WithParamInterface<Crash> {};

TEST_P(KernelStandinCrash, EndsTheRunAsConfigured) {
  auto standin = start(kMinimal, GetParam().env);
  // The limit of 10 seconds is far beyond the 1.5 second crash delay; an empty result means that
  // the process was still running.
  const auto status = standin->process().wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exited, GetParam().exited);
  EXPECT_EQ(status->code, GetParam().code);
}

// Signal names are given both with and without the SIG prefix, so both spellings must be
// understood. In the Term case the process has to die from the signal, unlike a SIGTERM sent from
// outside, which leads to exit code 0. The last argument turns `name` into the test name, so names
// must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Ways, KernelStandinCrash,
    ::testing::Values(
        Crash{"DefaultExitCode", {{"MIHOMO_STANDIN_CRASH_AFTER_MS", kCrashAfterMs}}, true, 2},
        Crash{"ExitCode",
              {{"MIHOMO_STANDIN_CRASH_AFTER_MS", kCrashAfterMs},
               {"MIHOMO_STANDIN_CRASH_EXIT_CODE", "7"}},
              true,
              7},
        Crash{"Kill",
              {{"MIHOMO_STANDIN_CRASH_AFTER_MS", kCrashAfterMs},
               {"MIHOMO_STANDIN_CRASH_SIGNAL", "KILL"}},
              false,
              SIGKILL},
        Crash{"Segv",
              {{"MIHOMO_STANDIN_CRASH_AFTER_MS", kCrashAfterMs},
               {"MIHOMO_STANDIN_CRASH_SIGNAL", "SIGSEGV"}},
              false,
              SIGSEGV},
        Crash{"Term",
              {{"MIHOMO_STANDIN_CRASH_AFTER_MS", kCrashAfterMs},
               {"MIHOMO_STANDIN_CRASH_SIGNAL", "TERM"}},
              false,
              SIGTERM}),
    [](const ::testing::TestParamInfo<Crash>& param_info) { return param_info.param.name; });

TEST_F(KernelStandinFaults, ControllerComesUpOnlyAfterTheDelay) {
  constexpr int kDelayMs = 400;
  // The clock starts before `start`, which returns once the controller is up, so the measured span
  // includes the whole 400 ms.
  const auto started = std::chrono::steady_clock::now();
  auto standin =
      start(kMinimal, {{"MIHOMO_STANDIN_CONTROLLER_DELAY_MS", std::to_string(kDelayMs)}});
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(kDelayMs));
  const std::string out = standin->process().output();
  // The proxy listens first; the controller line follows once the delay has passed.
  EXPECT_LT(out.find("Mixed(http+socks) proxy listening"), out.find("RESTful API listening"));
  EXPECT_EQ(standin->get("/version")->status, 200);
}

TEST_F(KernelStandinFaults, GracefulStopOnTerminate) {
  auto standin = start(kMinimal);
  standin->process().send_signal(SIGTERM);
  const auto status = standin->process().wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  // A normal exit with code 0 shows that the signal was handled; an unhandled SIGTERM would have
  // been reported as death by signal.
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(standin->process().output().find("level=warning msg=\"Mihomo shutting down\""),
            std::string::npos);
}

TEST_F(KernelStandinFaults, TestModeHangs) {
  write_file("config.yaml", kMinimal);
  auto child = spawn(test_args(), {{"MIHOMO_STANDIN_TEST_HANG", "1"}});
  // Waiting for this line first makes sure the 300 ms below watch the hang itself and not a
  // process that is still starting.
  ASSERT_TRUE(child->wait_for_line("Start initial configuration in progress", kStartupLimit));
  EXPECT_FALSE(child->wait(milliseconds(300)).has_value());
  // The hanging run does not end by itself, so it is killed, and `exited` is therefore false
  // afterwards.
  child->send_signal(SIGKILL);
  const auto status = child->wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(child->output().find("test is successful"), std::string::npos);
}

TEST_F(KernelStandinFaults, TestModeFloodsPastTwoMebibytesAndKeepsRunning) {
  write_file("config.yaml", kMinimal);
  auto child =
      spawn(test_args(), {{"MIHOMO_STANDIN_TEST_FLOOD_BYTES", std::to_string(3 * 1024 * 1024)}});
  // The child must still be alive after passing 2 MiB, which shows that it neither stopped at that
  // size nor ended early.
  ASSERT_TRUE(child->wait_for_output_size(kTwoMiB + 1, std::chrono::seconds(20)));
  EXPECT_TRUE(child->running());
}

TEST_F(KernelStandinFaults, TestModeFailsWithTheGivenFatalLine) {
  write_file("config.yaml", kMinimal);
  const Completed result =
      run(test_args(), {{"MIHOMO_STANDIN_TEST_FATAL", "rule-set \"x\" is on fire"}});
  EXPECT_EQ(result.status.code, 1);
  // The message contains quotes, and the log line wraps it in quotes of its own, so the inner ones
  // must appear with a backslash.
  EXPECT_NE(result.out.find("level=fatal msg=\"rule-set \\\"x\\\" is on fire\"\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with(" test failed\n"));
}

TEST_F(KernelStandinFaults, GeodataRulesNeedGeodataFilesWhenRequired) {
  const Env required = {{"MIHOMO_STANDIN_REQUIRE_GEODATA", "1"}};
  struct Case {
    std::string rules;
    std::string present_file;
    Env env;
    std::string error;  // empty: accepted
  };
  // The cases cover a geodata rule nested inside AND, files that satisfy the check, and the same
  // rule without the switch. In the last one "geoip" is merely the value of a DOMAIN rule, so a
  // plain text search for the word would wrongly reject it.
  for (const Case& c : std::vector<Case>{
           {"  - GEOIP,CN,DIRECT\n", "", required,
            "can't initial GeoIP: can't download MMDB: context deadline exceeded"},
           {"  - AND,((GEOSITE,cn),(DST-PORT,443)),DIRECT\n", "", required,
            "can't initial GeoSite: can't download GeoSite.dat: context deadline exceeded"},
           {"  - GEOIP,CN,DIRECT\n", "geoip.metadb", required, ""},
           {"  - GEOSITE,cn,DIRECT\n", "GeoSite.dat", required, ""},
           {"  - GEOIP,CN,DIRECT\n", "", {}, ""},
           {"  - DOMAIN,geoip,DIRECT\n", "", required, ""}}) {
    // Both files are cleared in every round; otherwise geoip.metadb from one case would still be
    // there for the next. Removing a file that does not exist is no error.
    for (const char* name : {"geoip.metadb", "GeoSite.dat"}) {
      std::filesystem::remove(home() / name);
    }
    if (!c.present_file.empty()) {
      // The content is no real database: the presence of the file is enough to be accepted.
      write_file(c.present_file, "data");
    }
    write_file("config.yaml", "rules:\n" + c.rules + "  - MATCH,DIRECT\n");
    const Completed result = run(test_args(), c.env);
    if (c.error.empty()) {
      EXPECT_EQ(result.status.code, 0) << c.rules << result.out;
    } else {
      EXPECT_EQ(result.status.code, 1) << c.rules;
      EXPECT_NE(result.out.find("level=error msg=\"" + c.error + "\""), std::string::npos)
          << result.out;
    }
  }
}

TEST_F(KernelStandinFaults, VersionMisbehavesOnRequest) {
  const Completed blank = run({"-v"}, {{"MIHOMO_STANDIN_VERSION_MODE", "blank-lines"},
                                       {"MIHOMO_STANDIN_VERSION", "alpha-1234567"}});
  EXPECT_EQ(blank.status.code, 0);
  // `regex_match` covers the entire output: at least one blank line, then a single version line
  // carrying the configured version, and nothing after it.
  EXPECT_TRUE(std::regex_match(
      blank.out, std::regex("^(\\s*\\n)+Mihomo Meta alpha-1234567 linux amd64 with go\\S+ .+\\n$")))
      << blank.out;
  const Completed silent = run({"-v"}, {{"MIHOMO_STANDIN_VERSION_MODE", "silent"}});
  EXPECT_EQ(silent.status.code, 0);
  EXPECT_EQ(silent.out, "");
  const Completed failing = run({"-v"}, {{"MIHOMO_STANDIN_VERSION_MODE", "fail"}});
  EXPECT_EQ(failing.status.code, 1);
  EXPECT_EQ(failing.out.find("Mihomo Meta"), std::string::npos);

  // Uses `spawn` because a hanging run would not complete; the process must stay alive for 300 ms
  // without printing anything.
  auto hanging = spawn({"-v"}, {{"MIHOMO_STANDIN_VERSION_MODE", "hang"}});
  EXPECT_FALSE(hanging->wait(milliseconds(300)).has_value());
  EXPECT_EQ(hanging->output(), "");
}

TEST_F(KernelStandinFaults, NoisyLogCarriesSecretsBrokenTextAndLongLines) {
  write_file("config.yaml", kMinimal);
  const Completed result = run(test_args(), {{"MIHOMO_STANDIN_NOISY_LOG", "1"}});
  EXPECT_EQ(result.status.code, 0);
  EXPECT_NE(result.out.find("https://sub.example.com/api/v1/client/subscribe?token="),
            std::string::npos);
  // The pattern is the usual UUID form, hexadecimal groups of 8, 4, 4, 4 and 12 digits.
  EXPECT_TRUE(std::regex_search(
      result.out, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_NE(result.out.find("password=hunter2"), std::string::npos);
  EXPECT_NE(result.out.find('\xff'), std::string::npos);  // raw, not escaped
  std::size_t longest = 0;
  // Measures each line without its newline. For "ab\ncde\n" the first line spans 0 to 2, the next
  // starts at 3 and ends at 6, so the longest is 3.
  for (std::size_t start = 0, end = 0; start < result.out.size(); start = end + 1) {
    end = result.out.find('\n', start);
    longest = std::max(longest, end - start);
  }
  EXPECT_GT(longest, 100u * 1024);
  // The noise must not change the outcome: the success line still comes last.
  EXPECT_TRUE(result.out.ends_with(" test is successful\n"));
}

TEST_F(KernelStandinFaults, ControllerEndpointsAnswerWithTheConfiguredFaults) {
  auto standin =
      start("proxy-groups:\n  - {name: Pick Me, type: select, proxies: [DIRECT, REJECT]}\n" +
                std::string(kMinimal),
            {{"MIHOMO_STANDIN_HTTP_FAULTS",
              "GET /rules=delay:300; PATCH /configs=status:500; PUT /proxies/*=status:402"}});
  const auto before = std::chrono::steady_clock::now();
  auto rules = standin->get("/rules");
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(300));
  EXPECT_EQ(rules->status, 200);
  // The fault replaces the real handling, so the patch has no effect and the mode read next is
  // still "rule".
  EXPECT_EQ(standin->patch("/configs", {{"mode", "global"}})->status, 500);
  EXPECT_EQ(standin->get_json("/configs")["mode"], "rule");
  // The wildcard also matches the encoded name "Pick Me". Faults are bound to a method, so the GET
  // on the same path below still works and shows the unchanged first member.
  EXPECT_EQ(standin->put("/proxies/" + path_segment("Pick Me"), {{"name", "REJECT"}})->status, 402);
  EXPECT_EQ(standin->get_json("/proxies/" + path_segment("Pick Me"))["now"], "DIRECT");
  // This client sends no credentials and gets 401, not the configured 500, so authorization is
  // checked before the fault applies.
  httplib::Client anonymous("127.0.0.1", standin->controller_port());
  EXPECT_EQ(anonymous.Patch("/configs", "{}", "application/json")->status, 401);
}

TEST_F(KernelStandinFaults, CounterFileCountsInvocations) {
  const std::string counter = (home() / "count.txt").string();
  const Env env = {{"MIHOMO_STANDIN_COUNTER_FILE", counter}};
  write_file("config.yaml", kMinimal);
  run({"-v"}, env);
  run({"-v"}, env);
  run(test_args(), env);
  std::ifstream in(counter);
  std::vector<std::string> modes;
  // Each invocation adds a pair of words, the mode and a second one that is read only to step over
  // it. Comparing the whole list also checks that runs append in order instead of overwriting.
  for (std::string mode, pid; in >> mode >> pid;) {
    modes.push_back(mode);
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"version", "version", "test"}));
}

TEST_F(KernelStandinFaults, MalformedSwitchIsAUsageError) {
  // A crash signal has no bearing on printing the version, yet the run is refused, so switches are
  // validated whatever the mode. The complaint goes to standard error with exit code 2, distinct
  // from the 1 of a failed test.
  const Completed result = run({"-v"}, {{"MIHOMO_STANDIN_CRASH_SIGNAL", "SOMETIMES"}});
  EXPECT_EQ(result.status.code, 2);
  EXPECT_NE(result.err.find("invalid MIHOMO_STANDIN_CRASH_SIGNAL"), std::string::npos);
}

}  // namespace
}  // namespace quorvine::test
