// The cost view and the cost save against real files and the stand-in kernel's test mode.
#include "openai/openai_cost_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config_tx/kernel_context.hpp"

namespace quorvine::openai_cost_commands {
namespace {

namespace fs = std::filesystem;
using openai_cost::CostMode;
using openai_cost::CostSnapshot;

// This name carries its own rate, so the node shows multiplier 2 with no manual entry. kJp carries
// none, so whatever multiplier it shows must come from a saved manual value.
constexpr std::string_view kHk = "香港 01 倍率:2";
constexpr std::string_view kJp = "JP 01";
constexpr std::string_view kProfileYaml = R"(proxies:
  - name: 香港 01 倍率:2
    type: http
    server: 127.0.0.1
    port: 1
  - name: JP 01
    type: http
    server: 127.0.0.1
    port: 2
proxy-groups:
  - name: Proxy
    type: select
    proxies: [JP 01, DIRECT]
rules:
  - MATCH,Proxy
)";
// SetUp puts this text in place as the active runtime file. A test can then tell an untouched
// runtime file from a rewritten one by comparing with it.
constexpr std::string_view kOldRuntime = "mode: rule\n";

// Gives nullopt when the file cannot be opened, so an absent file stays distinct from an empty
// one. Binary mode keeps the bytes as stored, which the byte-for-byte comparisons after a failed
// commit rely on.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CostCommands : public test::KernelContextTest {
 protected:
  // The known runtime text is restored after the profile is activated, so it is what every test
  // starts from. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    profile_id_ = activate_profile(kProfileYaml);
    ASSERT_TRUE(storage_.restore_active_runtime_config(std::string(kOldRuntime)));
  }

  // Reads through storage_ even in tests that save through another store. A failed read is
  // recorded and a default snapshot is returned, so the caller carries on to its own checks.
  CostSnapshot view() {
    auto read = openai_cost::snapshot(storage_, profile_id_);
    EXPECT_TRUE(read) << (read ? "" : read.error().display());
    return read ? *read : CostSnapshot{};
  }

  // Takes both revisions from the view at the moment of the call, so the request is current unless
  // something is saved between building and sending it. Tests that need a stale or invalid request
  // change one field afterwards.
  SaveArgs args(std::vector<CostRow> rows, bool confirmed = true) {
    const CostSnapshot current = view();
    return {.input = {.profile_id = profile_id_,
                      .profile_revision = current.profile_revision,
                      .revision = current.revision,
                      .mode = CostMode::Value,
                      .max_multiplier = 3,
                      .allow_unknown = false,
                      .nodes = std::move(rows)},
            .confirmed = confirmed};
  }

  // The callback counts its runs in observation_resets_, which lets a test check that a successful
  // save runs it once and a failed commit not at all.
  Result<CostSnapshot> save_with(const user_rules::AppContext& context, const SaveArgs& request) {
    return save(context, request, [this] { ++observation_resets_; });
  }

  fs::path costs_file() const { return storage_.profile_dir(profile_id_) / "openai-costs.json"; }
  fs::path runtime_file() const { return storage_.root() / "runtime" / "active.yaml"; }

  // The helpers all work on this profile. A test may point it at another one, as the
  // inactive-profile check does.
  base::Uuid profile_id_;
  int observation_resets_ = 0;
};

TEST_F(CostCommands, ViewWithoutAFile) {
  const CostSnapshot current = view();
  EXPECT_EQ(current.revision, 0U);
  EXPECT_EQ(current.mode, CostMode::Quality);
  EXPECT_FALSE(current.allow_unknown);
  ASSERT_EQ(current.nodes.size(), 2U);
  // Rows are ordered by the bytes of the name, not by the source: "J" is 0x4A and the Han name
  // starts with 0xE9, so JP 01 comes first although the profile lists it second.
  EXPECT_EQ(current.nodes[0].name, kJp);
  EXPECT_EQ(current.nodes[1].multiplier, 2);
  EXPECT_EQ(current.nodes[1].manual_multiplier, std::nullopt);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test:
  // profileId must be the first key written.
  EXPECT_EQ(record::write_compact(current).rfind(R"({"profileId":)", 0), 0U);

  auto missing = openai_cost::snapshot(storage_, base::Uuid::v4());
  EXPECT_FALSE(missing);
  // The new profile exists but has no revision selected, which is reported with its own message
  // and not as an empty view.
  auto bare = storage_.create_profile("bare", models::InlineSource{.label = "bare"});
  ASSERT_TRUE(bare);
  auto unselected = openai_cost::snapshot(storage_, bare->id);
  ASSERT_FALSE(unselected);
  EXPECT_EQ(unselected.error().text(), openai_cost::kNoActiveRevisionMessage);
}

TEST_F(CostCommands, SaveAppliesAndAnswersTheNewView) {
  auto saved =
      save_with(context_, args({{std::string(kJp), 0.5}, {std::string(kHk), std::nullopt}}));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->revision, 1U);
  EXPECT_EQ(saved->mode, CostMode::Value);
  EXPECT_EQ(saved->max_multiplier, 3);
  EXPECT_EQ(saved->nodes[0].manual_multiplier, 0.5);
  EXPECT_EQ(saved->nodes[0].metadata.multiplier_source, node_metadata::RateSource::Manual);
  EXPECT_EQ(saved->nodes[1].manual_multiplier, std::nullopt);
  // One save gives exactly one reset and one invalidation, and the guard is free again once save
  // returns.
  EXPECT_EQ(observation_resets_, 1);
  EXPECT_EQ(invalidations_, 1);
  EXPECT_FALSE(guard_.busy());
  const std::optional<std::string> runtime = read_file(runtime_file());
  ASSERT_TRUE(runtime);
  EXPECT_NE(*runtime, kOldRuntime);
  const std::optional<std::string> stored = read_file(costs_file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("{\n  \"revision\": 1,", 0), 0U) << *stored;

  // The same view saved again is stale; a null row clears the manual multiplier.
  SaveArgs again = args({{std::string(kJp), std::nullopt}});
  // Revision 0 was current before the first save, but the stored file is now at 1. The request is
  // refused and the file keeps its bytes.
  again.input.revision = 0;
  auto stale = save_with(context_, again);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), kStaleMessage);
  EXPECT_EQ(read_file(costs_file()), stored);
  // args reads the view again and so sends revision 1, which matches; the save then stores
  // revision 2.
  auto cleared = save_with(context_, args({{std::string(kJp), std::nullopt}}));
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(cleared->revision, 2U);
  EXPECT_EQ(cleared->nodes[0].manual_multiplier, std::nullopt);
}

TEST_F(CostCommands, ManualMultiplierFollowsTheNodeDefinitionAcrossRevisions) {
  ASSERT_TRUE(save_with(context_, args({{std::string(kJp), 0.5}})));
  // Stores the YAML as a new revision and makes it the active one without touching the cost file,
  // as a profile refresh would. The ASSERTs return from the lambda only, not from the test.
  const auto select = [&](const std::string& yaml) {
    auto profile = storage_.load_profile(profile_id_);
    ASSERT_TRUE(profile);
    auto revision = storage_.save_revision(
        profile_id_, yaml, yaml, std::nullopt,
        models::ValidationReport{
            .valid = true, .warnings = {}, .errors = {}, .native_core_validated = true},
        profile->openai_policy);
    ASSERT_TRUE(revision);
    ASSERT_TRUE(storage_.select_revision(profile_id_, revision->id, true, std::nullopt));
  };
  // A refresh that only reformats the node keeps the multiplier.
  const std::string block = "  - name: JP 01\n    type: http\n    server: 127.0.0.1\n    port: 2\n";
  std::string reformatted(kProfileYaml);
  // The replacement is the same node in flow style with other quoting. If the block were not
  // found, replace would throw, so the test cannot pass on unchanged text.
  reformatted.replace(reformatted.find(block), block.size(),
                      "  - {name: 'JP 01', type: http, server: \"127.0.0.1\", port: 2}\n");
  select(reformatted);
  EXPECT_EQ(view().nodes[0].manual_multiplier, 0.5);
  // One that changes its port drops it.
  std::string changed(kProfileYaml);
  // "port: 2" is 7 characters long and occurs only in the JP node, since the other node uses port
  // 1. The edit starts from the original YAML, so the port is the one difference from the
  // definition that was saved.
  changed.replace(changed.find("port: 2"), 7, "port: 3");
  select(changed);
  EXPECT_EQ(view().nodes[0].manual_multiplier, std::nullopt);
}

TEST_F(CostCommands, RefusalsChangeNothing) {
  // Starts from a request that would be accepted and changes one thing, so each refusal has a
  // known cause. The requests are all built before the loop and stay current because no case may
  // write anything.
  const auto with = [&](auto change) {
    SaveArgs request = args({{std::string(kJp), 0.5}});
    change(request);
    return request;
  };
  struct Case {
    const char* what;
    SaveArgs request;
    bool hold_guard;
    AppError error;
  };
  const std::vector<Case> cases = {
      {"unconfirmed, with the guard busy", with([](SaveArgs& a) { a.confirmed = false; }), true,
       AppError::invalid_input(std::string(kUnconfirmedMessage))},
      {"guard busy", with([](SaveArgs&) {}), true,
       AppError::conflict(std::string(user_rules::kGuardBusyMessage))},
      {"other revision", with([](SaveArgs& a) { a.input.revision = 1; }), false,
       AppError::conflict(std::string(kStaleMessage))},
      {"other profile revision",
       with([](SaveArgs& a) { a.input.profile_revision = base::Uuid::v4(); }), false,
       AppError::conflict(std::string(kStaleMessage))},
      {"more rows than nodes", with([](SaveArgs& a) {
         // None of these names exist either, yet the row count is what gets reported: three rows
         // against two nodes is refused before names are looked up.
         a.input.nodes = {{"x", 1}, {"y", 1}, {"z", std::nullopt}};
       }),
       false, AppError::invalid_input(std::string(kTooManyRowsMessage))},
      {"unknown node", with([](SaveArgs& a) {
         // Even a row that only clears a multiplier has to name a node of the profile.
         a.input.nodes = {{"JP 02", std::nullopt}};
       }),
       false, AppError::conflict(std::string(kUnknownNodeMessage))},
      {"node named twice", with([](SaveArgs& a) {
         // Two rows fit the limit of two nodes, so the count check passes and the repeated name is
         // what gets refused.
         a.input.nodes = {{std::string(kJp), 1}, {std::string(kJp), std::nullopt}};
       }),
       false, AppError::invalid_input(std::string(kDuplicateRowMessage))},
      {"multiplier out of range", with([](SaveArgs& a) {
         a.input.nodes = {{"JP 01", 1000.5}};
       }),
       false, AppError::invalid_input(std::string(openai_cost::kInvalidMessage))},
      {"maximum out of range", with([](SaveArgs& a) { a.input.max_multiplier = 0.001; }), false,
       AppError::invalid_input(std::string(openai_cost::kInvalidMessage))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that the permit is released at the end of each pass; otherwise
    // the cases after a busy one would meet a held guard.
    std::optional<user_rules::SharedPermit> held;
    if (c.hold_guard) {
      held = *user_rules::acquire_configuration(guard_);
    }
    auto refused = save_openai_costs(context_, c.request, {});
    ASSERT_FALSE(refused);
    // save_openai_costs answers with a plain code and message, so they are compared with the code
    // and display text of the expected AppError.
    EXPECT_EQ(refused.error().code, c.error.code());
    EXPECT_EQ(refused.error().message, c.error.display());
    EXPECT_FALSE(read_file(costs_file()));
    EXPECT_EQ(read_file(runtime_file()), kOldRuntime);
  }
  EXPECT_EQ(invalidations_, 0);
  EXPECT_FALSE(guard_.busy());

  // A profile that is not the active one is stale too.
  const base::Uuid first = profile_id_;
  (void)activate_profile(kProfileYaml);
  // The second profile is now active. The request carries the first profile's own current
  // revisions, so being inactive is the only reason left for the refusal.
  profile_id_ = first;
  auto stale = save_with(context_, args({}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), kStaleMessage);
}

TEST_F(CostCommands, RevisionCannotGrowPastTheLargestValue) {
  openai_cost::CostPreferences last;
  // Written straight to storage, because reaching this revision by saving is not practical. The
  // request matches it and is not stale; adding one would wrap the unsigned value to 0, so the
  // save must refuse.
  last.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(storage_.save_openai_costs(profile_id_, record::write_compact(last)));
  auto refused = save_with(context_, args({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kRevisionExhaustedMessage);
}

TEST_F(CostCommands, FailedCommitPutsBothFilesBack) {
  // A store whose check refuses the preferences of one revision: the commit's first write fails.
  const auto refusing = [&](std::string_view revision) {
    // Opens a second store on the same folder that differs only in its check of cost preferences.
    return *storage::AppStorage::from_root(
        storage_.root(), {.user_rules = &user_rules::validate_storage,
                          .cost_preferences = [revision](std::string_view json) -> Status {
                            // The searched text has no space after the colon, so it fits compact
                            // JSON, and its comma keeps revision 1 from matching 10. Other
                            // revisions go on to the normal check, which lets the restore write 0
                            // or 1 while the new revision is refused.
                            if (json.find(revision) != std::string_view::npos) {
                              return fail(AppError::io("refused for the test"));
                            }
                            return openai_cost::check_stored(json);
                          }});
  };
  const auto context_with = [&](const storage::AppStorage& storage) {
    return user_rules::AppContext{.app = context_.app,
                                  .storage = storage,
                                  .guard = context_.guard,
                                  .runtime = context_.runtime,
                                  .invalidate_node_test = context_.invalidate_node_test,
                                  .cancel_session_resume = {},
                                  .cancel_openai_task = {},
                                  .update_policy_status = {},
                                  .build_steps = context_.build_steps};
  };

  // Without a file, the restore writes the default preferences.
  const storage::AppStorage first = refusing(R"("revision":1,)");
  auto failed = save_with(context_with(first), args({{std::string(kJp), 0.5}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "refused for the test");
  // The save tried to write revision 1 and was refused, so the view is back at 0 and the reset
  // callback has not run.
  EXPECT_EQ(view().revision, 0U);
  EXPECT_EQ(read_file(runtime_file()), kOldRuntime);
  EXPECT_EQ(observation_resets_, 0);

  // With a file, both files come back byte for byte.
  ASSERT_TRUE(save_with(context_, args({{std::string(kJp), 0.5}})));
  const std::optional<std::string> costs = read_file(costs_file());
  const std::optional<std::string> runtime = read_file(runtime_file());
  const storage::AppStorage second = refusing(R"("revision":2,)");
  // The store refuses revision 2 but accepts revision 1, so the earlier preferences can be written
  // back after the failure.
  ASSERT_FALSE(save_with(context_with(second), args({{std::string(kHk), 1}})));
  EXPECT_EQ(read_file(costs_file()), costs);
  EXPECT_EQ(read_file(runtime_file()), runtime);
}

TEST_F(CostCommands, CommitThatCannotWriteTheRuntimeFilePutsThePreferencesBack) {
  ASSERT_TRUE(save_with(context_, args({{std::string(kJp), 0.5}})));
  const std::optional<std::string> costs = read_file(costs_file());
  ASSERT_TRUE(costs);
  // A folder where the runtime file belongs: neither the write nor the restore can replace it.
  fs::remove(runtime_file());
  // The regular file has to be gone first, or no folder could be created under its name. The child
  // keeps the folder from being empty, so a plain remove fails on it too.
  fs::create_directories(runtime_file() / "occupied");
  openai_cost::CostPreferences next;
  // Revision 2 makes the new preferences differ from the stored ones; with equal text the final
  // comparison would prove nothing.
  next.revision = 2;
  // Called directly with the new texts followed by the previous ones, which are what commit falls
  // back to. The preferences are written before the runtime file, so they have to be undone when
  // that second write fails.
  const Status committed =
      commit(storage_, profile_id_, record::write_compact(next), "mode: rule\n",
             *storage_.openai_costs(profile_id_), std::string(kOldRuntime));
  EXPECT_FALSE(committed);
  EXPECT_EQ(read_file(costs_file()), costs);
}

}  // namespace
}  // namespace quorvine::openai_cost_commands
