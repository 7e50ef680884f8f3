// The user rules commands against real files and the stand-in kernel started as a real child.

#include "config_tx/user_rules_commands.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "config_tx/kernel_context.hpp"
#include "kernel/kernel_env.hpp"

namespace quorvine::user_rules {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Runs the user-rules commands against a store and checks both the returned value and what the
// store holds afterwards. The fixture supplies context_ and storage_; the tests call a command,
// then read the document, the runtime configuration or the live kernel rules again. Saves are
// chained by revision, so a call must pass the number left by the save before it, and reordering
// calls turns them stale. Refusals are judged by what stayed the same. ParseText alone needs no
// store. This profile makes node-a and Proxy valid targets beside the built-in ones.
constexpr std::string_view kProfileYaml =
    "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n  - {name: Proxy, type: select, "
    "proxies: [node-a, DIRECT]}\nrules:\n  - DOMAIN,example.com,Proxy\n  - MATCH,DIRECT\n";
// The number in this message is the rule's place in the submitted list, counted from 1. This text
// fits a first rule only, so tests where a later rule is at fault spell out their own.
constexpr std::string_view kMissingProxy =
    "第 1 条规则的目标不存在于当前订阅；请选择现有策略或停用该规则";

using test::free_port;

// The text is passed on exactly as given, so a test can hand in lower-case types and watch a
// command normalise them. An empty id is allowed too: a save fills it in.
UserRule rule(std::string id, std::string text, bool enabled = true) {
  return {.id = std::move(id), .enabled = enabled, .rule = std::move(text), .note = ""};
}

// Fails the next rename onto user-rules.json once; every other rename is real.
std::atomic<int> document_write_failures{0};
int failing_rename(const char* from, const char* to) {
  // Matching on the end of the destination path lets the writes of other files go through, so a
  // save fails exactly at its document step.
  if (std::string_view(to).ends_with("user-rules.json") && document_write_failures.load() > 0) {
    // Counting down before failing means a value of 1 breaks one write, and a later write of the
    // same document succeeds again. A test can also read the counter to learn whether the failure
    // was reached.
    --document_write_failures;
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}

class UserRulesCommands : public test::KernelContextTest {
 protected:
  // The rename hook is installed through a free function and would outlive the fixture. Resetting
  // it here keeps a test that ends early from passing its failing writes on to the next one.
  ~UserRulesCommands() override { storage::set_rename_for_test(nullptr); }

  void activate_profile(models::RoutingMode mode = models::RoutingMode::Rule) {
    KernelContextTest::activate_profile(kProfileYaml, mode);
  }

  // Starts the kernel with the rules stored at this moment, so call it after the saves it should
  // know about. The result is dereferenced unchecked, which needs a readable document.
  void start_kernel() { KernelContextTest::start_kernel(storage_.user_rules()->rules); }

  // Reads the store anew and returns a copy, so a value taken before a command serves as a
  // snapshot to compare with afterwards.
  UserRulesDocument document() { return *storage_.user_rules(); }
  // The dereference removes the error layer; the optional that remains is empty when there is no
  // active runtime configuration.
  std::optional<std::string> active_yaml() { return *storage_.active_runtime_config(); }
};

TEST_F(UserRulesCommands, ValidationWarningsFollowTheContext) {
  struct Case {
    std::string name;
    bool active;
    models::RoutingMode mode;
    std::vector<UserRule> rules;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> preview;
  };
  // Warnings are compared in order: scope first, then profile, mode and kernel state, then those
  // about the rules. A missing target is an error for an enabled rule but just a warning for a
  // disabled one, as with rule c in the second case. Target errors still leave a preview, while an
  // unknown type yields neither preview nor warnings, even though the two rules before it are
  // good.
  const std::vector<Case> cases = {
      {"no profile",
       false,
       models::RoutingMode::Rule,
       {rule("a", "DOMAIN,a.example,Proxy")},
       {std::string(kMissingProxy)},
       {std::string(kScopeWarning), std::string(kNoProfileWarning)},
       {"DOMAIN,a.example,Proxy"}},
      {"stopped global profile",
       true,
       models::RoutingMode::Global,
       {rule("a", "match,Proxy"), rule("b", "PROCESS-NAME,curl,DIRECT"),
        rule("c", "DOMAIN,c.example,Nowhere", false)},
       {},
       {std::string(kScopeWarning), std::string(kModeWarning), std::string(kStoppedWarning),
        std::string(kMatchWarning), std::string(kProcessWarning), std::string(kDisabledWarning),
        "第 3 条规则的目标不存在于当前订阅；请选择现有策略或停用该规则"},
       {"MATCH,Proxy", "PROCESS-NAME,curl,DIRECT"}},
      {"process words in lower case or as a MATCH payload",
       false,
       models::RoutingMode::Rule,
       {rule("a", "AND,((process-name,curl),(NETWORK,TCP)),DIRECT")},
       {},
       {std::string(kScopeWarning), std::string(kNoProfileWarning)},
       {"AND,((process-name,curl),(NETWORK,TCP)),DIRECT"}},
      {"unknown type stops at normalisation",
       true,
       models::RoutingMode::Rule,
       {rule("a", "DOMAIN,a.example,DIRECT"), rule("b", "DOMAIN,b.example,Proxy"),
        rule("c", "NOPE,x,DIRECT")},
       {"输入错误: 第 3 条：不支持的规则类型"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.active) {
      activate_profile(c.mode);
    }
    // The context is captured after the profile is activated, because validation works from this
    // capture.
    auto captured = capture_context(context_);
    ASSERT_TRUE(captured) << captured.error().display();
    auto validation = validate_in_context(*captured, c.rules);
    ASSERT_TRUE(validation) << validation.error().display();
    EXPECT_EQ(validation->valid, c.errors.empty());
    EXPECT_EQ(validation->errors, c.errors);
    EXPECT_EQ(validation->warnings, c.warnings);
    // An empty expected preview doubles as the mark of a case that stopped at normalisation, where
    // no normalised rules come back either.
    if (c.preview.empty()) {
      EXPECT_TRUE(validation->normalized_rules.empty());
      EXPECT_EQ(validation->preview, "");
    } else {
      // Disabled rules stay in the normalised list but are left out of the preview: the second
      // case gives 3 normalised rules and 2 preview lines.
      EXPECT_EQ(validation->normalized_rules.size(), c.rules.size());
      // Loading the preview as YAML compares the rules themselves and ignores quoting and layout.
      EXPECT_EQ(YAML::Load(validation->preview)["rules"].as<std::vector<std::string>>(), c.preview);
    }
    // A default state drops the active profile. Without this the third case would still see the
    // global profile of the second and miss its no-profile warning.
    ASSERT_TRUE(storage_.save_state(models::PersistentAppState{}));
  }
}

TEST_F(UserRulesCommands, StateShowsTargetsModeAndRuleProblems) {
  UserRulesDocument stored = document();
  // Writing straight to the store skips the target check of a save, which is how a rule pointing
  // at the unknown Proxy gets in.
  ASSERT_TRUE(storage_.save_user_rules(*next(stored, {rule("a", "DOMAIN,a.example,Proxy")}, 0)));
  const lifecycle::Lifecycle open;
  auto state = get_user_rules(context_, open);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->revision, 1U);
  // With no profile the targets are the built-in ones, so the stored rule is reported as a warning
  // and the state is still returned.
  EXPECT_EQ(state->targets, (std::vector<std::string>{"DIRECT", "REJECT", "REJECT-DROP"}));
  EXPECT_EQ(state->warnings,
            (std::vector<std::string>{std::string(kScopeWarning), std::string(kNoProfileWarning),
                                      std::string(kMissingProxy)}));
  EXPECT_FALSE(state->routing_mode.has_value());
  ASSERT_EQ(state->history.size(), 1U);
  // The one history entry is the empty list of revision 0, pushed there by the first save.
  EXPECT_EQ(state->history[0].count, 0U);
  // The key must be present with null when there is no mode; leaving it out would fail here.
  EXPECT_NE(record::write_compact(*state).find("\"routingMode\":null"), std::string::npos);

  activate_profile(models::RoutingMode::Direct);
  state = get_user_rules(context_, open);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->routing_mode, models::RoutingMode::Direct);
  EXPECT_TRUE(std::is_sorted(state->targets.begin(), state->targets.end()));
  // GLOBAL is offered although the profile does not define it.
  for (const char* name : {"DIRECT", "Proxy", "node-a", "GLOBAL"}) {
    EXPECT_NE(std::find(state->targets.begin(), state->targets.end(), name), state->targets.end())
        << name;
  }

  // A legacy fixed outbound makes the builder refuse the state.
  auto settings = *storage_.settings();
  settings.manual_outbound = manual_outbound::ManualOutbound{
      .profile_id = base::Uuid::v4(), .node_name = "node-a", .identity = "x"};
  ASSERT_TRUE(storage_.save_settings(settings));
  auto refused = get(context_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), manual_outbound::kLegacyOutboundMessage);
}

TEST_F(UserRulesCommands, RefusalsBeforeAnyChange) {
  activate_profile();
  ASSERT_TRUE(save(context_, {rule("a", "DOMAIN,a.example,DIRECT")}, 0));
  const UserRulesDocument before = document();
  const std::optional<std::string> runtime_before = active_yaml();
  // The setup save has already raised the count, so it is cleared to measure the refusals alone.
  invalidations_ = 0;

  // The store is at revision 1 after the setup save, so 0 is stale.
  auto stale = save_user_rules(context_, {.rules = {}, .expected_revision = 0});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "STATE_CONFLICT");
  EXPECT_EQ(stale.error().message, AppError::conflict(std::string(kSaveStaleMessage)).display());

  {
    // The permit is held until the end of this block. The next save comes after the brace, or it
    // would be refused as busy instead of reaching the target check.
    auto held = acquire_configuration(guard_);
    ASSERT_TRUE(held);
    auto busy = save(context_, {}, 0);  // stale too: the permit is refused first
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), kGuardBusyMessage);
  }

  // The revision is current here, which leaves the unknown target as the reason for the refusal.
  auto invalid = save(context_, {rule("b", "DOMAIN,b.example,Nowhere")}, before.revision);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), "INVALID_INPUT");
  EXPECT_EQ(invalid.error().text(),
            "第 1 条规则的目标不存在于当前订阅；请选择现有策略或停用该规则");

  EXPECT_EQ(document(), before);
  EXPECT_EQ(active_yaml(), runtime_before);
  EXPECT_EQ(invalidations_, 0);
}

TEST_F(UserRulesCommands, SaveWithStoppedKernelWritesFiles) {
  // The order matters: the profile is activated in the second round and stays active, and that
  // round saves on top of the revision made by the first.
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "profile active" : "no profile");
    if (active) {
      activate_profile();
    }
    const std::optional<std::string> runtime_before = active_yaml();
    const UserRulesDocument before = document();
    // The empty id and the lower-case type are both completed by the save, as the checks on the
    // stored rule show.
    const std::vector<UserRule> rules = {rule("", "domain-suffix,s.example,DIRECT")};
    auto saved = save_user_rules(context_, {.rules = rules, .expected_revision = before.revision});
    ASSERT_TRUE(saved) << saved.error().message;
    const UserRulesDocument after = document();
    EXPECT_EQ(saved->revision, before.revision + 1);
    EXPECT_EQ(after.revision, saved->revision);
    ASSERT_EQ(after.rules.size(), 1U);
    EXPECT_EQ(after.rules[0].rule, "DOMAIN-SUFFIX,s.example,DIRECT");
    EXPECT_FALSE(after.rules[0].id.empty());
    EXPECT_EQ(saved->rules, after.rules);
    if (active) {
      // With a profile the runtime configuration is rebuilt to hold the new rules even though no
      // kernel runs; without one it is left alone.
      EXPECT_EQ(active_yaml(), config_with(after.rules));
    } else {
      EXPECT_EQ(active_yaml(), runtime_before);
    }
  }
  // One invalidation for each of the two saves.
  EXPECT_EQ(invalidations_, 2);

  // The same list again still makes a revision, with the old list as newest history entry.
  const UserRulesDocument before = document();
  auto again = save(context_, before.rules, before.revision);
  ASSERT_TRUE(again) << again.error().display();
  const UserRulesDocument after = document();
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.rules, before.rules);
  ASSERT_EQ(after.history.size(), before.history.size() + 1);
  EXPECT_EQ(after.history[0].rules, before.rules);
  EXPECT_EQ(again->history.size(), after.history.size());
}

TEST_F(UserRulesCommands, RunningKernelReloadsAndRollsBackAFailedCommit) {
  activate_profile();
  start_kernel();
  // Sets the runtime file to the profile without user rules, matching the empty list the kernel
  // was started with.
  ASSERT_TRUE(storage_.restore_active_runtime_config(config_with({})));

  auto saved = save(context_, {rule("a", "DOMAIN,first.example,DIRECT")}, 0);
  ASSERT_TRUE(saved) << saved.error().display();
  // Asks the kernel rather than the files, so this proves the reload took place.
  EXPECT_NE(live_rules().find("first.example"), std::string::npos);
  const UserRulesDocument before = document();
  const std::optional<std::string> runtime_before = active_yaml();

  // The hook goes in after a good save, so there is an earlier state to return to.
  storage::set_rename_for_test(&failing_rename);
  document_write_failures = 1;
  auto failed = save(context_, {rule("b", "DOMAIN,second.example,DIRECT")}, before.revision);
  // Removed before the assertions, since a failing ASSERT leaves the test at once.
  storage::set_rename_for_test(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "IO_ERROR");
  // Zero shows that the planned write failure was met, so the IO_ERROR above did not come from an
  // unrelated step.
  EXPECT_EQ(document_write_failures.load(), 0);
  EXPECT_EQ(document(), before);
  EXPECT_EQ(active_yaml(), runtime_before);
  const std::string live = live_rules();
  // The files alone would not show a kernel left on the new rules, so both names are looked up in
  // its live list.
  EXPECT_NE(live.find("first.example"), std::string::npos) << live;
  EXPECT_EQ(live.find("second.example"), std::string::npos) << live;
}

TEST_F(UserRulesCommands, RollbackRoads) {
  activate_profile();
  ASSERT_TRUE(save(context_, {rule("a", "DOMAIN,a.example,Proxy")}, 0));
  ASSERT_TRUE(save(context_, {rule("b", "DOMAIN,b.example,DIRECT")}, 1));
  const UserRulesDocument before = document();
  // History is newest first: revision 2 is current, entry 0 holds revision 1 and entry 1 the empty
  // revision 0.
  ASSERT_EQ(before.history.size(), 2U);
  const std::string with_proxy = before.history[0].id;  // the rules of revision 1

  struct Case {
    std::string name;
    std::string id;
    std::uint64_t expected;
    AppError error;
  };
  // Each case has one fault: the first pairs a real id with old revision 1, the second pairs the
  // current revision 2 with an id that is not in the history.
  const std::vector<Case> refusals = {
      {"stale revision", with_proxy, 1, AppError::conflict(std::string(kRollbackStaleMessage))},
      {"unknown id", "99", 2, AppError::not_found(std::string(kHistoryMissingMessage))},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused =
        rollback_user_rules(context_, {.revision_id = c.id, .expected_revision = c.expected});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.error.code());
    EXPECT_EQ(refused.error().message, c.error.display());
    EXPECT_EQ(document(), before);
  }

  auto rolled = rollback(context_, with_proxy, 2);
  ASSERT_TRUE(rolled) << rolled.error().display();
  UserRulesDocument after = document();
  // A rollback moves forward: revision 3 carries the rules of revision 1, and the list it replaced
  // becomes the newest history entry, so it can be undone in turn.
  EXPECT_EQ(after.revision, 3U);
  EXPECT_EQ(after.rules, before.history[0].rules);
  EXPECT_EQ(after.history[0].rules, before.rules);

  // Without the profile, `Proxy` no longer exists: the old rules are refused, nothing changes.
  ASSERT_TRUE(save(context_, {}, 3));
  ASSERT_TRUE(storage_.save_state(models::PersistentAppState{}));
  after = document();
  // Saving the empty list made revision 4, so the newest entry holds the Proxy rule restored at
  // revision 3.
  auto invalid = rollback(context_, after.history[0].id, after.revision);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), "INVALID_INPUT");
  EXPECT_EQ(document(), after);
}

TEST_F(UserRulesCommands, KernelRefusal) {
  activate_profile();
  const ScopedEnv fatal("MIHOMO_STANDIN_TEST_FATAL", "broken at https://x.test/s?token=abc123");
  auto checked = validate_user_rules(
      context_, {.rules = {rule("a", "DOMAIN,a.example,DIRECT"), rule("b", "MATCH,Nowhere")}});
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(checked->valid);
  // The exact list shows that a missing target is reported alone, without the kernel's message
  // beside it.
  EXPECT_EQ(
      checked->errors,
      (std::vector<std::string>{"第 2 条规则的目标不存在于当前订阅；请选择现有策略或停用该规则"}));

  checked = validate_user_rules(context_, {.rules = {rule("a", "DOMAIN,a.example,DIRECT")}});
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(checked->valid);
  ASSERT_EQ(checked->errors.size(), 1U);
  EXPECT_NE(checked->errors[0].find("broken at"), std::string::npos) << checked->errors[0];
  EXPECT_EQ(checked->errors[0].find("abc123"), std::string::npos) << checked->errors[0];
  // The rules passed normalisation before the kernel refused them, so they are still returned.
  EXPECT_EQ(checked->normalized_rules.size(), 1U);

  const UserRulesDocument before = document();
  auto refused = save(context_, {rule("a", "DOMAIN,a.example,DIRECT")}, before.revision);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("broken at"), std::string::npos);
  EXPECT_EQ(invalidations_, 1);  // ended before the kernel's test
  EXPECT_EQ(document().revision, before.revision);
  // The refusal comes before the first write, so the document file was not even created.
  EXPECT_FALSE(fs::exists(storage_.root() / "user-rules.json"));
}

TEST_F(UserRulesCommands, ParseText) {
  // Covers the command's wrapping of the parser: normalised rules on success, an error with a code
  // on refusal.
  auto parsed = parse_user_rules_text({.text = "domain,a.example,DIRECT\nMATCH,REJECT\n"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 2U);
  EXPECT_EQ((*parsed)[0].rule, "DOMAIN,a.example,DIRECT");
  auto refused = parse_user_rules_text({.text = "NOPE,x,DIRECT\n"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_INPUT");
}

}  // namespace
}  // namespace quorvine::user_rules
