// The configuration transaction against the stand-in kernel started as a real child.

#include "config_tx/transaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "config_tx/kernel_context.hpp"
#include "kernel/kernel_env.hpp"

namespace quorvine::user_rules {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A distinctive text that can be searched for in log lines and errors, where it must not turn up.
constexpr std::string_view kSecret = "k7-known-secret-Zq91";
constexpr std::string_view kProfileYaml =
    "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n  - {name: Proxy, type: select, "
    "proxies: [node-a, DIRECT]}\nrules:\n  - DOMAIN,example.com,Proxy\n  - MATCH,DIRECT\n";

using test::free_port;

// Adds a known controller secret to the context on real files, along with helpers that read the
// transaction's traces: its phase lines in the journal, left-over validation files and leaks of
// the secret.
class Transaction : public test::KernelContextTest {
 protected:
  // Saved before any kernel starts, so the configurations built in these tests already carry the
  // secret.
  Transaction() {
    auto settings = *storage_.settings();
    settings.controller_secret = std::string(kSecret);
    EXPECT_TRUE(storage_.save_settings(settings));
  }

  void activate_profile() { KernelContextTest::activate_profile(kProfileYaml); }

  // Returns the phase lines of all operations in journal order. A test that runs several
  // operations has to filter them by id.
  std::vector<std::string> phase_lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : journal_.entries()) {
      if (entry.message.starts_with("domain_route")) {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }

  // Needs the runtime folder to exist, as the iterator throws otherwise, so call it after an
  // apply. The validation file is temporary and must be gone after a success and after a failure.
  void expect_no_validation_file() const {
    for (const auto& entry : fs::directory_iterator(dir_.path() / "data" / "runtime")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(kValidationFilePrefix))
          << entry.path();
    }
  }

  void expect_secret_nowhere(const std::vector<AppError>& errors) const {
    for (const auto& entry : journal_.entries()) {
      EXPECT_EQ(entry.message.find(kSecret), std::string::npos) << entry.message;
    }
    for (const AppError& error : errors) {
      EXPECT_EQ(error.display().find(kSecret), std::string::npos) << error.display();
    }
  }

  const base::Uuid operation_ = base::Uuid::v4();
};

TEST_F(Transaction, CaptureWithoutProfileAndHalfSetState) {
  auto captured = capture_context(context_);
  ASSERT_TRUE(captured) << captured.error().display();
  EXPECT_EQ(captured->base_yaml, kEmptyBaseYaml);
  // Pins the length as well, so an edit to the constant itself does not go unnoticed.
  EXPECT_EQ(captured->base_yaml.size(), 53U);
  EXPECT_FALSE(captured->active);
  EXPECT_FALSE(captured->running);
  EXPECT_EQ(captured->routing_mode, models::RoutingMode::Rule);
  EXPECT_FALSE(captured->policy.has_value());
  // The fingerprint is JSON text. With no profile and no kernel it still has its keys, holding
  // `null` or an empty string.
  EXPECT_TRUE(captured->fingerprint.starts_with("{\"active\":null,\"controllerPort\":"))
      << captured->fingerprint;
  EXPECT_NE(captured->fingerprint.find("\"profile\":\"\",\"proxyMode\":"), std::string::npos);
  EXPECT_NE(captured->fingerprint.find("\"pid\":null"), std::string::npos);
  // Nothing changed in between, so a new computation must give the same text. A transaction relies
  // on this to tell an untouched state from a changed one.
  EXPECT_EQ(*configuration_fingerprint(context_), captured->fingerprint);

  // Editing user rules leaves it; switching the network mode changes it.
  UserRulesDocument document = *storage_.user_rules();
  ASSERT_TRUE(storage_.save_user_rules(*next(document, {}, document.revision)));
  EXPECT_EQ(*configuration_fingerprint(context_), captured->fingerprint);
  auto settings = *storage_.settings();
  settings.network_mode = models::NetworkMode::SystemProxy;
  ASSERT_TRUE(storage_.save_settings(settings));
  EXPECT_NE(*configuration_fingerprint(context_), captured->fingerprint);

  auto state = *storage_.state();
  // A profile id without a revision id is refused and not treated as having no profile.
  state.active_profile_id = base::Uuid::v4();
  ASSERT_TRUE(storage_.save_state(state));
  auto half = capture_context(context_);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().code(), "CONFIG_ERROR");
  EXPECT_EQ(half.error().text(), kIncompleteStateMessage);
}

TEST_F(Transaction, StoppedKernelCommitsWithoutController) {
  activate_profile();
  int commits = 0;
  const Status applied =
      apply_profile_config(context_, nullptr, config_with({}), operation_, [&]() -> Status {
        ++commits;
        return {};
      });
  ASSERT_TRUE(applied) << applied.error().display();
  // The commit callback must run exactly once, even though there is no kernel to load the
  // configuration.
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(invalidations_, 1);
  const std::string prefix = "domain_route operation=" + operation_.to_string();
  // With the kernel stopped, validation is the only phase logged. There are no lines for load,
  // verify or commit, although the commit did run.
  EXPECT_EQ(phase_lines(), std::vector<std::string>{prefix + " phase=validate result=START"});
  expect_no_validation_file();
}

TEST_F(Transaction, RunningKernelWritesThePhaseSequence) {
  activate_profile();
  // Starts without user rules, so the rule added below makes the loaded configuration differ from
  // the running one.
  start_kernel();
  const Status applied = apply_profile_config(
      context_, nullptr,
      config_with({{.id = "a", .enabled = true, .rule = "DOMAIN,b.example,DIRECT", .note = ""}}),
      operation_, [] { return Status{}; });
  ASSERT_TRUE(applied) << applied.error().display();
  const std::string p = "domain_route operation=" + operation_.to_string() + " phase=";
  // The commit comes after the kernel's rules have been verified, so a configuration that fails
  // the check is not stored.
  EXPECT_EQ(phase_lines(),
            (std::vector<std::string>{p + "validate result=START", p + "load result=START",
                                      p + "verify result=START", p + "verify result=OK",
                                      p + "commit result=OK"}));
  expect_no_validation_file();
  expect_secret_nowhere({});
}

TEST_F(Transaction, RestartBeforeLoadIsAConflict) {
  activate_profile();
  start_kernel();
  bool restarted = false;
  // Uses the task's progress callback to step in between capture and load: when the phase turns to
  // `Committing`, the kernel is restarted. The fingerprint includes the process id, so the new
  // process no longer matches the captured one and the apply ends in a conflict.
  subscription_task::Task task(
      base::Uuid::v4(), "import", std::nullopt, [&](const subscription_task::Snapshot& snapshot) {
        // The flag limits this to one restart, should the same phase be reported again.
        if (snapshot.phase == subscription_task::Phase::Committing && !restarted) {
          restarted = true;
          (void)runtime_.stop(nullptr);
          (void)runtime_.start(app_, config_with({}));
        }
      });
  bool committed = false;
  const Status applied =
      apply_profile_config_with_task(context_, nullptr, &task, config_with({}), operation_, [&] {
        committed = true;
        return Status{};
      });
  // Without the restart the checks below would prove nothing about it.
  ASSERT_TRUE(restarted);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(applied.error().text(), kFingerprintChangedMessage);
  EXPECT_FALSE(committed);
  // The conflict must be found before anything is sent to the new process.
  for (const std::string& line : phase_lines()) {
    EXPECT_EQ(line.find("phase=load"), std::string::npos) << line;
  }
}

TEST_F(Transaction, FailuresAfterTheLoadRollBack) {
  struct Case {
    std::string name;
    std::string faults;
    std::vector<std::string> contains;
    std::vector<std::string> phases;
  };
  // The faults decide how far the rollback gets. A delay of 9000 ms is beyond the 3 s limit of the
  // rule check. With `times:1` it hits the first check only, so the check after the rollback
  // passes; without it both time out. The 500 on `PUT /configs` refuses the load and then the
  // rollback, which uses the same request.
  const std::vector<Case> cases = {
      {"verify time-out, previous rules restored",
       "GET /rules=delay:9000,times:1",
       {"本次路由应用未完成；旧核心规则已恢复并核对。",
        std::string(mihomo_api::kRuleCheckTimeoutText)},
       {"validate result=START", "load result=START", "verify result=START",
        "verify result=CORE_ERROR", "rollback result=START", "rollback_verified result=OK"}},
      {"verify time-out, rollback check times out too",
       "GET /rules=delay:9000",
       {"规则保存失败，且核心回滚失败：", std::string(mihomo_api::kRuleCheckTimeoutText)},
       {"validate result=START", "load result=START", "verify result=START",
        "verify result=CORE_ERROR", "rollback result=START", "rollback result=CORE_ERROR"}},
      {"rollback reload refused",
       "PUT /configs=status:500",
       {"规则保存失败，且核心回滚失败：", "Mihomo API HTTP 500；", "Mihomo API HTTP 500"},
       {"validate result=START", "load result=START", "load result=CORE_ERROR",
        "rollback result=START", "rollback result=CORE_ERROR"}},
  };
  // The rule check runs at its design limit (3 s): a scaled-down limit left the rollback check
  // too little room on a loaded machine. The delayed answers come long after it.
  activate_profile();
  // Kept from all the cases, so that the search for the secret covers each error text.
  std::vector<AppError> errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the kernel starts, because a child process gets its environment at launch. It is
    // put back at the end of each case.
    const ScopedEnv faults("MIHOMO_STANDIN_HTTP_FAULTS", c.faults);
    auto settings = *storage_.settings();
    settings.controller_port = free_port();  // the previous run's port may still linger
    settings.mixed_port = free_port();
    ASSERT_TRUE(storage_.save_settings(settings));
    start_kernel();
    // A new id per case: the journal keeps the lines of earlier cases, and the id tells them
    // apart.
    const base::Uuid operation = base::Uuid::v4();
    bool committed = false;
    const Status applied = apply_profile_config(context_, nullptr, config_with({}), operation, [&] {
      committed = true;
      return Status{};
    });
    (void)runtime_.stop(nullptr);
    ASSERT_FALSE(applied);
    // The failures come at the load or the verification, both ahead of the commit, so the callback
    // must not have run.
    EXPECT_FALSE(committed);
    EXPECT_EQ(applied.error().code(), "CORE_ERROR");
    for (const std::string& part : c.contains) {
      EXPECT_NE(applied.error().text().find(part), std::string::npos) << applied.error().text();
    }
    std::vector<std::string> expected;
    for (const std::string& phase : c.phases) {
      expected.push_back("domain_route operation=" + operation.to_string() + " phase=" + phase);
    }
    std::vector<std::string> seen;
    for (const std::string& line : phase_lines()) {
      if (line.find(operation.to_string()) != std::string::npos) {
        seen.push_back(line);
      }
    }
    // Compares the full list, so a missing, extra or misplaced phase fails too. None of the cases
    // may show a commit line.
    EXPECT_EQ(seen, expected);
    errors.push_back(applied.error());
    expect_no_validation_file();
  }
  expect_secret_nowhere(errors);
}

}  // namespace
}  // namespace quorvine::user_rules
