// Running the tools: deadlines, kills, exit codes and output limits, against the stand-ins.

#include "system_proxy/command_runner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "system_proxy/network_machine.hpp"
#include "system_proxy/services.hpp"

namespace quorvine::system_proxy {
namespace {

using test::NetworkMachine;

// No child of this process is left, running or unreaped.
bool no_children_left() {
  // With WNOHANG, `waitpid` gives 0 while a child still runs and a process id for one that ended
  // unreaped; only -1 with ECHILD means there is none. A check that finds an unreaped child also
  // reaps it.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The deadline is the present moment, so it has passed by the time the command is asked for. The
// call log is emptied first, so that an empty log afterwards proves the tool was not run.
TEST(RunCommand, ADeadlineAlreadyReachedStartsNothing) {
  const NetworkMachine machine;
  machine.clear_calls();
  const ScopedCommandDeadline now(std::chrono::steady_clock::now());
  const auto run = run_command(kNetworksetup, {"-listnetworkserviceorder"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind(), AppError::Kind::Platform);
  EXPECT_EQ(run.error().text(), kDeadlinePassedText);
  EXPECT_TRUE(machine.calls().empty());
}

TEST(RunCommand, AHangingCommandIsKilledAtTheDeadlineAndReaped) {
  const NetworkMachine machine;
  machine.set_faults({{.program = "networksetup", .sleep_ms = 30000}});
  const auto started = std::chrono::steady_clock::now();
  // Declared outside the block so that the result outlives the scoped deadline, whose end is
  // checked below.
  std::optional<Result<std::string>> run;
  {
    const ScopedCommandDeadline budget(started + kStatusReadBudget);
    run = run_command(kNetworksetup, {"-listnetworkserviceorder"});
    // The deadline is a fixed point in time: running a command neither moves nor clears it. Only
    // the end of the scope does, as the last check shows.
    EXPECT_EQ(command_deadline(), started + kStatusReadBudget);
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run->ok());
  EXPECT_EQ(run->error().text(), kCommandTimedOutText);
  EXPECT_GE(waited, kStatusReadBudget);
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(command_deadline(), std::nullopt);
}

// The error is the tool's name, a space and its standard error without the surrounding blank
// space: the leading newline and the trailing spaces and newlines are gone.
TEST(RunCommand, AFailedToolReportsItsTrimmedErrorText) {
  const NetworkMachine machine;
  machine.set_faults({{.program = "networksetup",
                       .exit_code = 1,
                       .stderr_text = "\n  ** Error: the service is busy.  \n\n"}});
  const auto run = run_command(kNetworksetup, {"-listnetworkserviceorder"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind(), AppError::Kind::Platform);
  EXPECT_EQ(run.error().text(), "networksetup ** Error: the service is busy.");

  // Arguments the stand-in does not accept are refused the same way.
  machine.set_faults({});
  const auto refused = run_command(kNetworksetup, {"-getwebproxy"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "networksetup ** Error: The parameters were not valid.");
}

// Output over the limit is not an error in itself: of 200000 bytes the first `kStdoutLimit` are
// kept and the run succeeds.
TEST(RunCommand, StandardOutputIsCutAtItsLimit) {
  const NetworkMachine machine;
  machine.set_faults({{.program = "route", .stdout_text = "", .stdout_bytes = 200000}});
  const auto long_output = run_command(kRoute, {"-n", "get", "default"});
  ASSERT_TRUE(long_output.ok());
  EXPECT_EQ(long_output->size(), kStdoutLimit);

  // A cut inside a two-byte character leaves text that is not UTF-8.
  machine.set_faults(
      {{.program = "route", .stdout_text = std::string(kStdoutLimit - 1, 'a') + "é"}});
  // The output is one byte over the limit: `kStdoutLimit - 1` letters and the two bytes of "é", of
  // which only the first fits. The error kind is Io, not the Platform of a failed tool.
  const auto cut = run_command(kRoute, {"-n", "get", "default"});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), AppError::Kind::Io);
}

TEST(RunCommand, AMissingToolCannotBeStarted) {
  const NetworkMachine machine;
  std::filesystem::remove(machine.root() / "sbin/route");
  const auto run = run_command(kRoute, {"-n", "get", "default"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind(), AppError::Kind::Platform);
  EXPECT_EQ(run.error().text(), "route: No such file or directory");
}

TEST(RunCommands, ABatchRunsTogetherAndAnswersEachLineInItsOrder) {
  constexpr std::uint64_t kToolSleepMs = 400;
  constexpr std::size_t kLines = 12;
  const NetworkMachine machine;
  machine.set_state(test::two_configured_services());
  const std::string lan = "USB 10/100/1000 LAN";
  machine.set_faults({{.args = {"-getinfo", lan}, .exit_code = 4, .stderr_text = "busy\n"},
                      {.program = "networksetup", .sleep_ms = kToolSleepMs}});
  std::vector<CommandLine> lines;
  for (std::size_t i = 0; i < kLines; ++i) {
    lines.push_back({.program = std::string(kNetworksetup),
                     .args = {i % 2 == 0 ? "-getwebproxy" : "-getsocksfirewallproxy", "Wi-Fi"}});
  }
  lines[3] = {.program = std::string(kNetworksetup), .args = {"-getinfo", lan}};
  lines[7] = {.program = std::string(kNetworksetup), .args = {"-getinfo", "Wi-Fi"}};

  const auto started = std::chrono::steady_clock::now();
  const auto results = run_commands(lines, kLines);
  // The limit checked below is 400 * 12 / 2 = 2400 ms, well above one sleep of 400 ms and well
  // below the 4400 ms of eleven sleeps in a row.
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(results.size(), kLines);
  for (std::size_t i = 0; i < kLines; ++i) {
    if (i == 3) {
      ASSERT_FALSE(results[i].ok());
      EXPECT_EQ(results[i].error().text(), "networksetup busy");
      continue;
    }
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().text();
    const std::string expected = i == 7 ? "IP address: 192.168.1.20" : "Enabled:";
    EXPECT_NE(results[i]->find(expected), std::string::npos) << i << ": " << *results[i];
  }
  // One after another they would take eleven sleeps.
  EXPECT_LT(took, std::chrono::milliseconds(kToolSleepMs * kLines / 2));
  EXPECT_TRUE(no_children_left());
}

// An empty server or port 0 leaves out the command that writes the address; the on or off switch
// is still sent. With both present the address goes first and the switch second, so three calls
// make four commands.
TEST(SetProxy, AnEmptyServerOrPortWritesOnlyTheState) {
  const NetworkMachine machine;
  net::State state;
  state.services.push_back(
      test::service("S1", "Wi-Fi", "en0", "192.168.1.2", test::proxies({}, {}, {}, {})));
  machine.set_state(state);
  // Cleared after the state is set, since the whole log is compared, order included.
  machine.clear_calls();
  ASSERT_TRUE(mac_set_proxy("Wi-Fi", kWebProxy, {true, "", 8080}).ok());
  ASSERT_TRUE(mac_set_proxy("Wi-Fi", kSocksProxy, {false, "h", 0}).ok());
  ASSERT_TRUE(mac_set_proxy("Wi-Fi", kSecureWebProxy, {true, "h", 443}).ok());
  const std::vector<platform_tools::Call> expected = {
      {"networksetup", {"-setwebproxystate", "Wi-Fi", "on"}},
      {"networksetup", {"-setsocksfirewallproxystate", "Wi-Fi", "off"}},
      {"networksetup", {"-setsecurewebproxy", "Wi-Fi", "h", "443"}},
      {"networksetup", {"-setsecurewebproxystate", "Wi-Fi", "on"}},
  };
  EXPECT_EQ(machine.calls(), expected);
  const auto written = mac_get_proxy("Wi-Fi", kSecureWebProxy.getter);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, (ProxyProtocolState{true, "h", 443}));
}

}  // namespace
}  // namespace quorvine::system_proxy
