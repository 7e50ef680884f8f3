// Storing candidates and activating revisions against real files and the stand-in kernel started
// as a real child process.

#include "subscriptions/profile_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "config_tx/kernel_context.hpp"
#include "config_tx/user_rules.hpp"
#include "store/record.hpp"
#include "support/scoped_env.hpp"

namespace quorvine::profile_service {
namespace {

namespace fs = std::filesystem;

// A profile whose one rule names `marker`, so that the running kernel's rules tell which one it
// runs.
std::string profile_yaml(std::string_view marker) {
  // Only the DOMAIN line varies, so a search for the marker in the live rules or in a stored file
  // tells which text is there. The rules have to stay the last section and end with a line break,
  // because one test appends a further rule to the returned text.
  return "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n  - {name: Proxy, type: "
         "select, proxies: [node-a, DIRECT]}\nrules:\n  - DOMAIN," +
         std::string(marker) + ",Proxy\n  - MATCH,DIRECT\n";
}

// The error of a call that should have failed; none when it succeeded.
template <typename R>
std::optional<AppError> error_of(const R& result) {
  // Turns results of different types into one, so that a table of cases can hold persisting and
  // activating calls side by side.
  return result ? std::nullopt : std::optional<AppError>(result.error());
}

// Every file under `root` with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Keys are relative to `root`, which lets two snapshots be compared directly, and tests can
      // match them against paths such as "profiles/.../revisions/".
      files[fs::relative(entry.path(), root).string()] = *base::read_whole_file(entry.path());
    } else if (entry.is_directory()) {
      // Folders are entered too, with a trailing slash and no content, so an empty folder left
      // behind by a failed call makes two snapshots differ.
      files[fs::relative(entry.path(), root).string() + "/"] = "";
    }
  }
  return files;
}

// Tests normally set up profiles with `stored_profile`, start the kernel if they need one, take a
// snapshot, call the service and compare disk and kernel with that snapshot. `persist` brings its
// own configuration permit, while activation and rollback are called without one and are refused
// if a test still holds it.
class ProfileServiceTest : public test::KernelContextTest {
 protected:
  fs::path data() const { return dir_.path() / "data"; }

  // A profile with one revision of `yaml`, its current one; active in the state when `active`.
  base::Uuid stored_profile(std::string_view yaml, bool active) {
    if (active) {
      // This is the fixture's helper, not the service call of the same name. The member hides the
      // namespace function inside the tests, so they have to write
      // `profile_service::activate_profile` when they mean the code under test.
      return activate_profile(yaml);
    }
    auto profile = *storage_.create_profile("p", models::InlineSource{.label = "p"});
    // The report is handed in ready-made as valid, so this setup needs no kernel check. The same
    // text serves as both stored versions, which means that the setup adds no user rules to the
    // revision.
    auto revision = storage_.save_revision(
        profile.id, yaml, yaml, std::nullopt,
        models::ValidationReport{
            .valid = true, .warnings = {}, .errors = {}, .native_core_validated = true},
        profile.openai_policy);
    EXPECT_TRUE(revision) << revision.error().display();
    EXPECT_TRUE(storage_.select_revision(profile.id, revision->id, false, std::nullopt));
    return profile.id;
  }

  // `guard_` counts as busy for as long as the returned permit lives. Tests of the busy refusal
  // therefore keep it in a named variable until the end of their scope.
  user_rules::SharedPermit permit() {
    auto taken = user_rules::acquire_configuration(guard_);
    EXPECT_TRUE(taken);
    return *taken;
  }

  Result<ProfileOperationResult> persist(
      const base::Uuid& profile_id, std::string source, std::optional<bool> activate,
      std::optional<models::SubscriptionMetadata> metadata = std::nullopt) {
    // Declared before the configuration that uses it. Locals are destroyed in reverse order, so
    // the permit outlives `configuration` and is released only after the whole operation.
    const user_rules::SharedPermit held = permit();
    const AppProfileConfiguration configuration(context_, held, nullptr);
    return persist_candidate_with_configuration(configuration, storage_, profile_id,
                                                std::move(source), std::move(metadata), activate);
  }

  bool running() { return runtime_.status(&app_).phase == models::RuntimePhase::Running; }
  std::string state_json() { return record::write_compact(*storage_.state()); }
  std::optional<std::string> active_yaml() { return *storage_.active_runtime_config(); }
  models::ProfileRecord profile(const base::Uuid& id) { return *storage_.load_profile(id); }
};

// ---- persistence ----

using Matrix = std::tuple<bool /*active*/, bool /*running*/, std::optional<bool> /*activate*/>;

class PersistenceMatrix : public ProfileServiceTest,
                          public ::testing::WithParamInterface<Matrix> {};

TEST_P(PersistenceMatrix, StoresAlwaysAndAppliesOnlyWhenAskedOrActive) {
  const auto [active, kernel_running, activate] = GetParam();
  // An explicit request wins, and without one the profile's own state decides. An active profile
  // with no request applies, an inactive one does not, and `false` on the active profile only
  // stores.
  const bool applies = activate.value_or(active);
  const base::Uuid subject = stored_profile(profile_yaml("old.example"), active);
  const base::Uuid first = *profile(subject).active_revision_id;
  if (!active) {
    // When the subject is inactive another profile is made active, so the state and the runtime
    // file hold something that a store-only call could wrongly change, and the kernel has a
    // configuration to run.
    stored_profile(profile_yaml("other.example"), true);
  }
  if (kernel_running) {
    start_kernel();
  }
  // Taken after the kernel has started, so that anything the start itself writes is not blamed on
  // the call under test.
  const std::string state_before = state_json();
  const std::optional<std::string> runtime_before = active_yaml();
  const std::string live_before = kernel_running ? live_rules() : "";
  const base::Timestamp asked_at = base::Clock::system().now();

  const std::string source = profile_yaml("new.example");
  // The values all differ from one another, so fields that were swapped on the way to the record
  // would break the comparison with `download` below.
  const models::SubscriptionMetadata download{
      .content_type = "text/yaml",
      .etag = "\"v2\"",
      .last_modified = std::nullopt,
      .bytes = source.size(),
      .usage = models::SubscriptionUsage{
          .upload_bytes = 1, .download_bytes = 2, .total_bytes = 30, .expires_at = std::nullopt}};
  auto result = persist(subject, source, activate, download);
  ASSERT_TRUE(result) << result.error().display();
  const models::ConfigRevision& revision = result->revision;
  EXPECT_TRUE(result->updated);
  EXPECT_EQ(storage_.load_revision(subject, revision.id)->subscription, download);
  EXPECT_GE(revision.fetched_at, asked_at);
  EXPECT_TRUE(revision.validation.valid && revision.validation.native_core_validated);
  EXPECT_EQ(*storage_.read_revision_file(subject, revision.id, "source.yaml"), source);
  const std::string effective =
      *storage_.read_revision_file(subject, revision.id, "effective.yaml");
  // The hash belongs to the effective text as it was stored, not to the downloaded source.
  EXPECT_EQ(revision.effective_sha256, base::sha256_hex(effective));

  // The new revision is the profile's current one on both roads.
  const models::ProfileRecord after = profile(subject);
  EXPECT_EQ(after.active_revision_id, revision.id);
  EXPECT_EQ(after.last_known_good_revision_id, first);
  EXPECT_EQ(result->profile.active_revision_id, revision.id);

  if (applies) {
    const models::PersistentAppState state = *storage_.state();
    EXPECT_EQ(state.active_profile_id, subject);
    EXPECT_EQ(state.active_revision_id, revision.id);
    EXPECT_EQ(active_yaml(), effective);
    EXPECT_EQ(invalidations_, 1);
  } else {
    // This also holds for the active profile with `activate` set to false: its record already
    // names the new revision as current, while the state, the runtime file and the kernel stay
    // with the old one until something activates it.
    EXPECT_EQ(state_json(), state_before);
    EXPECT_EQ(active_yaml(), runtime_before);
    EXPECT_EQ(invalidations_, 0);
  }
  // Applying neither starts a stopped kernel nor leaves a running one stopped.
  EXPECT_EQ(running(), kernel_running);
  if (kernel_running) {
    const std::string live = live_rules();
    // Compares two booleans, so it checks both directions: the new marker must be live when the
    // call applies and must be absent when it does not.
    EXPECT_EQ(live.find("new.example") != std::string::npos, applies) << live;
    if (!applies) {
      EXPECT_EQ(live, live_before);
    }
  }
}

std::string matrix_name(const ::testing::TestParamInfo<Matrix>& info) {
  const auto [active, running, activate] = info.param;
  // An absent request gets its own word because it is neither true nor false. For example (true,
  // false, absent) becomes "ActiveStoppedActivateAbsent". GoogleTest needs these names to be
  // unique and free of spaces and punctuation.
  const char* asked = !activate ? "ActivateAbsent" : *activate ? "ActivateTrue" : "ActivateFalse";
  return std::string(active ? "Active" : "Inactive") + (running ? "Running" : "Stopped") + asked;
}

// Two values for active, two for running and three for the request make 12 combinations.
INSTANTIATE_TEST_SUITE_P(ProfileServiceTest, PersistenceMatrix,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(std::optional<bool>(),
                                                              std::optional<bool>(true),
                                                              std::optional<bool>(false))),
                         matrix_name);

TEST_F(ProfileServiceTest, AKernelRefusalLeavesNothingBehind) {
  // The rule names a group the profile does not have: the kernel's test mode refuses it.
  const std::string refused = profile_yaml("new.example") + "  - DOMAIN,x.example,Nowhere\n";
  const base::Uuid inactive = stored_profile(profile_yaml("idle.example"), false);
  const base::Uuid running_profile = stored_profile(profile_yaml("old.example"), true);
  start_kernel();
  const std::string live_before = live_rules();
  // The three ways into storing: a refresh of the active profile, storing only, and storing with
  // activation of an inactive profile. The kernel's check has to come before the files are kept in
  // each of them.
  for (const auto& [id, activate] : {std::pair{running_profile, std::optional<bool>()},
                                     std::pair{inactive, std::optional<bool>(false)},
                                     std::pair{inactive, std::optional<bool>(true)}}) {
    const auto files_before = tree(data());
    auto result = persist(id, refused, activate);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "CONFIG_ERROR");
    // The kernel's own message has to reach the user, since it names the group that is missing.
    EXPECT_NE(result.error().display().find("Nowhere"), std::string::npos);
    EXPECT_EQ(tree(data()), files_before);
  }
  EXPECT_EQ(live_rules(), live_before);
  EXPECT_TRUE(running());
}

// The kernel's test mode accepts the candidate, then the running kernel refuses to load it.
TEST_F(ProfileServiceTest, AReloadTheKernelRefusesLeavesTheFilesAndPutsThePreviousBack) {
  const base::Uuid idle = stored_profile(profile_yaml("idle.example"), false);
  const base::Uuid current = stored_profile(profile_yaml("old.example"), true);
  const base::Uuid older = *profile(current).active_revision_id;
  // Leaves `current` with two revisions: "new.example" is active and `older` is the one with
  // "old.example". The rollback case needs both, and the kernel started in each case runs the new
  // one.
  ASSERT_TRUE(persist(current, profile_yaml("new.example"), std::nullopt));
  struct Case {
    const char* name;
    const char* faults;
    const char* text;  // what the error says
    std::function<std::optional<AppError>()> change;
  };
  // With `times:1` only the first load is refused, so loading the previous configuration again
  // succeeds and the error is the plain HTTP 500. Without it the second load is refused as well,
  // and the error has to say that putting the kernel back failed too.
  const std::vector<Case> cases = {
      {"refresh of the active profile", "PUT /configs=status:500,times:1", "HTTP 500",
       [&] { return error_of(persist(current, profile_yaml("refused.example"), std::nullopt)); }},
      {"another profile made active", "PUT /configs=status:500,times:1", "HTTP 500",
       [&] { return error_of(persist(idle, profile_yaml("refused.example"), true)); }},
      {"rollback to an older revision", "PUT /configs=status:500,times:1", "HTTP 500",
       [&] { return error_of(profile_service::activate_profile(context_, current, older)); }},
      {"the previous configuration refused too", "PUT /configs=status:500",
       "规则保存失败，且核心回滚失败：",
       [&] { return error_of(persist(current, profile_yaml("refused.example"), std::nullopt)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each case and before the kernel starts, because the child process reads it from
    // its environment. A fresh kernel also starts with a fresh `times:1`.
    const test::ScopedEnvironment faults("MIHOMO_STANDIN_HTTP_FAULTS", c.faults);
    use_free_ports();
    start_kernel();
    const std::string live_before = live_rules();
    ASSERT_NE(live_before.find("new.example"), std::string::npos);
    const auto files_before = tree(data());

    const std::optional<AppError> refused = c.change();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), "CORE_ERROR");
    EXPECT_NE(refused->text().find(c.text), std::string::npos) << refused->text();
    // The candidate's revision folder must be gone as well, since the snapshot includes new files
    // and folders.
    EXPECT_EQ(tree(data()), files_before);
    EXPECT_EQ(live_rules(), live_before);
    EXPECT_TRUE(running());
    // The failed call must have given its permit back, or each later change would be refused as
    // busy.
    EXPECT_FALSE(guard_.busy());
    (void)runtime_.stop(nullptr);
  }
}

// The next write of state.json fails once: the selection inside the commit step breaks after the
// candidate was loaded into the kernel.
std::atomic<int> g_state_writes_to_fail{0};
int rename_failing_state(const char* from, const char* to) {
  // `fetch_sub` returns the value before the subtraction. Set to 1, the first matching rename sees
  // 1 and fails, the next sees 0 and goes through. The path is tested first, so renames of other
  // files do not use up the count.
  if (std::string_view(to).ends_with("/state.json") && g_state_writes_to_fail.fetch_sub(1) > 0) {
    // A failed rename reports its reason through `errno`, so the replacement has to set it just as
    // the real call would.
    errno = EACCES;
    return -1;
  }
  return ::rename(from, to);
}

TEST_F(ProfileServiceTest, AFailedSelectionAfterTheLoadPutsFilesAndKernelBack) {
  const base::Uuid id = stored_profile(profile_yaml("old.example"), true);
  const base::Uuid older = *profile(id).active_revision_id;
  ASSERT_TRUE(persist(id, profile_yaml("new.example"), std::nullopt));
  start_kernel();
  const std::string live_before = live_rules();
  ASSERT_NE(live_before.find("new.example"), std::string::npos);
  // Has the form of the keys that `tree` makes, which are relative to the data folder.
  const std::string revisions = "profiles/" + id.to_string() + "/revisions/";

  for (const bool activation : {false, true}) {
    SCOPED_TRACE(activation ? "activation" : "persistence");
    const auto files_before = tree(data());
    // Has to be set in each round, because the writes of the previous one have counted it down to
    // zero or below.
    g_state_writes_to_fail = 1;
    storage::set_rename_for_test(&rename_failing_state);
    const std::optional<AppError> failed =
        activation ? error_of(profile_service::activate_profile(context_, id, older))
                   : error_of(persist(id, profile_yaml("refused.example"), std::nullopt));
    // Removed before the first ASSERT. A failing ASSERT leaves the test at once, and the
    // replacement would then stay in place for the tests that follow.
    storage::set_rename_for_test(nullptr);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code(), "IO_ERROR");
    EXPECT_EQ(live_rules(), live_before);
    EXPECT_TRUE(running());

    // Only the complete new revision folder stays behind, and only when one was stored.
    auto files_after = tree(data());
    std::vector<std::string> added;
    for (auto it = files_after.begin(); it != files_after.end();) {
      if (!files_before.contains(it->first)) {
        // Cuts off the prefix, the 36 characters of the revision id and the slash after it. A key
        // ending in "/source.yaml" becomes "source.yaml", and the revision folder itself becomes
        // "". The `min` keeps the start within the string, as `substr` throws when it lies beyond
        // the end.
        added.push_back(it->first.substr(std::min(it->first.size(), revisions.size() + 37)));
        EXPECT_TRUE(it->first.starts_with(revisions)) << it->first;
        // `erase` returns the next element, so the iterator moves on only in the other branch.
        // What remains in `files_after` are the paths that existed before, and these must be
        // unchanged.
        it = files_after.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(files_after, files_before);
    // In the order of the map's sorted keys, with the folder's own entry first as the empty
    // string.
    const std::vector<std::string> complete = {"", "effective.yaml", "source.yaml",
                                               "validation.json"};
    // Activation works with a revision that is already stored, so its failure leaves no new folder
    // at all.
    EXPECT_EQ(added, activation ? std::vector<std::string>() : complete);
  }
}

TEST_F(ProfileServiceTest, TheLegacyOutboundRefusesApplyingButNotStoring) {
  const base::Uuid active = stored_profile(profile_yaml("old.example"), true);
  const base::Uuid idle = stored_profile(profile_yaml("idle.example"), false);
  auto settings = *storage_.settings();
  settings.manual_outbound =
      manual_outbound::ManualOutbound{.profile_id = active, .node_name = "node-a", .identity = "x"};
  ASSERT_TRUE(storage_.save_settings(settings));

  const auto files_before = tree(data());
  // The profile is active and no request is given, so this call would apply. It is refused before
  // the candidate is stored, as the unchanged tree shows.
  auto refused = persist(active, profile_yaml("new.example"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(refused.error().text(), manual_outbound::kLegacyOutboundMessage);
  EXPECT_EQ(tree(data()), files_before);

  const auto settings_before = *base::read_whole_file(data() / "settings.json");
  // The same call on an idle profile only stores, so the legacy setting does not stand in its way.
  // That setting must also survive, which is why the settings file is compared byte for byte.
  auto stored = persist(idle, profile_yaml("new.example"), std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(profile(idle).active_revision_id, stored->revision.id);
  EXPECT_EQ(*base::read_whole_file(data() / "settings.json"), settings_before);
}

TEST_F(ProfileServiceTest, TheSameTextTwiceMakesTwoRevisions) {
  const base::Uuid id = stored_profile(profile_yaml("old.example"), false);
  auto first = persist(id, profile_yaml("new.example"), std::nullopt);
  auto second = persist(id, profile_yaml("new.example"), std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->revision.id, second->revision.id);
  // Equal source hashes with different ids show that a repeated text is not merged with the
  // earlier revision. The count of 3 below is the revision from the setup plus these two.
  EXPECT_EQ(first->revision.source_sha256, second->revision.source_sha256);
  EXPECT_EQ(storage_.list_revisions(id)->size(), 3U);
}

// ---- activation ----

TEST_F(ProfileServiceTest, RollingBackMovesTheLastKnownGoodRevisionAndBackAgain) {
  const base::Uuid id = stored_profile(profile_yaml("first.example"), true);
  const base::Uuid first = *profile(id).active_revision_id;
  start_kernel();
  auto stored = persist(id, profile_yaml("second.example"), std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
  const base::Uuid second = stored->revision.id;

  auto back = profile_service::activate_profile(context_, id, first);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->profile.active_revision_id, first);
  // The revision that was active until now becomes the last known good one. Each activation of a
  // different revision swaps the pair, which is what makes the way forward below work.
  EXPECT_EQ(back->profile.last_known_good_revision_id, second);
  ASSERT_EQ(back->revisions.size(), 2U);
  EXPECT_EQ(back->revisions.front().id, second);  // newest first
  ASSERT_TRUE(back->summary.has_value());
  EXPECT_EQ(storage_.state()->active_revision_id, first);
  EXPECT_NE(live_rules().find("first.example"), std::string::npos);

  auto forward = profile_service::activate_profile(context_, id, second);
  ASSERT_TRUE(forward) << forward.error().display();
  EXPECT_EQ(forward->profile.active_revision_id, second);
  EXPECT_EQ(forward->profile.last_known_good_revision_id, first);
  EXPECT_EQ(storage_.state()->active_revision_id, second);
  EXPECT_NE(live_rules().find("second.example"), std::string::npos);
  EXPECT_FALSE(guard_.busy());
}

TEST_F(ProfileServiceTest, TwoRollbacksReturnToTheRevisionActiveBeforeTheFirst) {
  const base::Uuid id = stored_profile(profile_yaml("first.example"), true);
  const base::Uuid first = *profile(id).active_revision_id;

  // With a single revision there is no last known good one to return to, so the call is refused
  // rather than activating the current revision again.
  auto nothing = profile_service::rollback_profile(context_, id);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(nothing.error().text(), kNothingToRollBack);

  start_kernel();
  auto stored = persist(id, profile_yaml("second.example"), std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
  const base::Uuid second = stored->revision.id;

  auto back = profile_service::rollback_profile(context_, id);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->profile.active_revision_id, first);
  EXPECT_EQ(back->profile.last_known_good_revision_id, second);
  EXPECT_NE(live_rules().find("first.example"), std::string::npos);

  // Rollback goes to the last known good revision, and the first rollback set that to `second`. A
  // second call therefore returns to where the test began instead of going further back.
  auto again = profile_service::rollback_profile(context_, id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->profile.active_revision_id, second);
  EXPECT_EQ(again->profile.last_known_good_revision_id, first);
  EXPECT_EQ(storage_.state()->active_revision_id, second);
  EXPECT_NE(live_rules().find("second.example"), std::string::npos);

  // Taken only after the other rollbacks, since it blocks them until the end of the test.
  const user_rules::SharedPermit held = permit();
  auto busy = profile_service::rollback_profile(context_, id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "配置正在保存或切换，请完成后重试");
  EXPECT_EQ(profile(id).active_revision_id, second);
}

TEST_F(ProfileServiceTest, ActivationRebuildsWithTheUserRulesSavedSince) {
  const base::Uuid id = stored_profile(profile_yaml("old.example"), true);
  start_kernel();
  const models::ProfileRecord before = profile(id);
  auto document = *storage_.user_rules();
  document.rules = {
      {.id = "r1", .enabled = true, .rule = "DOMAIN,user.example,DIRECT", .note = ""}};
  ASSERT_TRUE(storage_.save_user_rules(document));
  // Saving the rules changes only what is stored. The running kernel must not have them yet, or
  // the check after the activation would prove nothing.
  ASSERT_EQ(live_rules().find("user.example"), std::string::npos);

  // Without a revision the profile's current one is used, but its configuration is built again,
  // and that is how the new rule gets in.
  auto activated = profile_service::activate_profile(context_, id, std::nullopt);
  ASSERT_TRUE(activated) << activated.error().display();
  EXPECT_NE(live_rules().find("user.example"), std::string::npos);
  EXPECT_NE(active_yaml()->find("user.example"), std::string::npos);
  // The rebuilt text goes to the runtime file and the kernel. The revision on disk keeps the
  // effective text it was stored with.
  const auto stored_effective =
      *storage_.read_revision_file(id, *before.active_revision_id, "effective.yaml");
  EXPECT_EQ(stored_effective.find("user.example"), std::string::npos);
  // The same revision again: the record keeps its history and time.
  const models::ProfileRecord after = profile(id);
  EXPECT_EQ(after.last_known_good_revision_id, before.last_known_good_revision_id);
  EXPECT_EQ(after.updated_at, before.updated_at);
}

TEST_F(ProfileServiceTest, ActivatingAnotherProfileSwitchesStateAndRuntimeFile) {
  for (const bool kernel_running : {false, true}) {
    SCOPED_TRACE(kernel_running ? "running" : "stopped");
    // A live check would read the kernel's mode back; this road only loads.
    const test::ScopedEnvironment faults("MIHOMO_STANDIN_HTTP_FAULTS", "GET /configs=status:500");
    // Both rounds make their own pair of profiles in the same storage. The idle one comes first,
    // so that "old.example" is the active profile when the switch is asked for.
    const base::Uuid idle = stored_profile(profile_yaml("idle.example"), false);
    const base::Uuid revision = *profile(idle).active_revision_id;
    stored_profile(profile_yaml("old.example"), true);
    use_free_ports();
    if (kernel_running) {
      start_kernel();
    }
    // Read after the ports are chosen and the kernel is started, so that only a write by the
    // activation itself could make a difference.
    const std::string settings_before = *base::read_whole_file(data() / "settings.json");

    auto activated = profile_service::activate_profile(context_, idle, std::nullopt);
    ASSERT_TRUE(activated) << activated.error().display();
    const models::PersistentAppState state = *storage_.state();
    EXPECT_EQ(state.active_profile_id, idle);
    EXPECT_EQ(state.active_revision_id, revision);
    ASSERT_TRUE(active_yaml().has_value());
    EXPECT_NE(active_yaml()->find("idle.example"), std::string::npos);
    EXPECT_EQ(*base::read_whole_file(data() / "settings.json"), settings_before);
    EXPECT_EQ(running(), kernel_running);
    if (kernel_running) {
      EXPECT_NE(live_rules().find("idle.example"), std::string::npos);
      (void)runtime_.stop(nullptr);
    }
  }
}

TEST_F(ProfileServiceTest, ActivationRefusalsWriteNothing) {
  const base::Uuid id = stored_profile(profile_yaml("old.example"), true);
  const base::Uuid other = stored_profile(profile_yaml("other.example"), false);
  // The revision exists, but under another profile, so it must be looked up within the requested
  // profile and not by its id alone.
  const base::Uuid foreign_revision = *profile(other).active_revision_id;
  // Created without any revision, so there is nothing that an activation without an explicit
  // revision could pick.
  const base::Uuid empty = storage_.create_profile("e", models::InlineSource{.label = "e"})->id;

  struct Case {
    const char* name;
    base::Uuid profile;
    std::optional<base::Uuid> revision;
    std::string code;
    std::string text;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"revision of another profile", id, foreign_revision, "NOT_FOUND", ""},
      {"no revision at all", empty, std::nullopt, "NOT_FOUND", "配置没有可激活版本"},
      {"unknown profile", base::Uuid::v4(), std::nullopt, "NOT_FOUND", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files_before = tree(data());
    auto refused = profile_service::activate_profile(context_, c.profile, c.revision);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(refused.error().text(), c.text);
    }
    EXPECT_EQ(tree(data()), files_before);
  }

  // Taken after the loop, because a held permit would get in the way of the NOT_FOUND cases. The
  // profile here is valid and has a current revision, so the refusal can only come from the busy
  // guard.
  const user_rules::SharedPermit held = permit();
  auto busy = profile_service::activate_profile(context_, id, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(busy.error().text(), "配置正在保存或切换，请完成后重试");
}

}  // namespace
}  // namespace quorvine::profile_service
