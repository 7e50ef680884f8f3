// The profile lists and details, the summary cache, the results of imports and refreshes that
// store nothing, and the subscription edit, on a real store in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "config_tx/manual_outbound.hpp"
#include "guard/mutation_guard.hpp"
#include "store/record.hpp"
#include "subscriptions/profile_service.hpp"
#include "subscriptions/subscription_edit.hpp"
#include "subscriptions/url_policy.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::profile_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exactly one proxy and one rule, so a summary of this text has a node count of 1. The marker
// becomes the node's name and serves only to make texts differ, for instance between an old and a
// new revision.
std::string profile_text(std::string_view marker) {
  return "proxies:\n  - {name: " + std::string(marker) +
         ", type: direct}\nrules:\n  - MATCH,DIRECT\n";
}

// Truncates and refills a file that already exists instead of replacing it, so a stored source
// keeps its path while its bytes change behind the store's back. The parent folder has to exist
// already.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Each test gets its own folder, clock and store. The helpers go through the store's own calls,
// while tests that need damage on disk write or remove files under the paths the store reports.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // The store is given a pointer to the fixture's clock, so time moves only when a test or helper
  // advances it and the order of records by time is the same in every run.
  ProfileStoreTest() : clock_(*base::parse_rfc3339("2026-03-01T08:00:00Z")) {
    storage_.set_clock_for_test(&clock_);
  }

  // A profile with one revision per text, the last one current.
  models::ProfileRecord stored(std::string_view name, models::ProfileSource source,
                               const std::vector<std::string>& texts,
                               std::optional<models::SubscriptionMetadata> metadata = {}) {
    // The clock steps one second before the profile and before each revision, so no two of them
    // share a timestamp. A profile with two texts spans three seconds: created at +1, revisions at
    // +2 and +3.
    clock_.advance(1s);
    auto profile = storage_.create_profile(name, std::move(source));
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in
    // a function that returns a record.
    EXPECT_TRUE(profile) << profile.error().display();
    // With no texts the loop does not run, and the profile is left without a current revision.
    // Tests use this for the "nothing downloaded yet" cases.
    for (const std::string& text : texts) {
      clock_.advance(1s);
      auto revision = storage_.save_revision(
          profile->id, text, text, metadata,
          models::ValidationReport{
              .valid = true, .warnings = {"w"}, .errors = {}, .native_core_validated = true},
          profile->openai_policy);
      EXPECT_TRUE(revision) << revision.error().display();
      // Saving and selecting are separate steps. Selecting after each save is what leaves the last
      // text current.
      EXPECT_TRUE(storage_.select_revision(profile->id, revision->id, false, std::nullopt));
    }
    // Loaded again because the record returned by create_profile predates the revisions. Callers
    // need the one that names the current revision, and the edit tests need its exact stored
    // content for the token.
    return *storage_.load_profile(profile->id);
  }

  // Short form for a remote profile with one valid revision by default. Pass an empty list to get
  // a subscription without a revision.
  models::ProfileRecord remote(std::string_view name, std::string url,
                               const std::vector<std::string>& texts = {profile_text("n")}) {
    return stored(name, models::RemoteSubscriptionSource{.url = std::move(url), .user_agent = "ua"},
                  texts);
  }

  // Writes the state directly, with profile and revision set together so that the two ids agree.
  // Pass a freshly loaded record, since its current revision is copied as it stands. The ASSERT
  // ends only this helper, not the calling test.
  void make_active(const models::ProfileRecord& profile) {
    auto state = *storage_.state();
    state.active_profile_id = profile.id;
    state.active_revision_id = profile.active_revision_id;
    ASSERT_TRUE(storage_.save_state(state));
  }

  // The profile must have a current revision, because the optional is dereferenced unchecked. Do
  // not call this for a profile stored with no texts.
  fs::path source_file(const models::ProfileRecord& profile) {
    return storage_.revision_dir(profile.id, *profile.active_revision_id) / "source.yaml";
  }

  // The order of these three members matters. The store's root lies inside the folder, and the
  // store holds a pointer to the clock, so both must be built before it and destroyed after it.
  test::TempDir dir_;
  base::ManualClockForTest clock_;
  storage::AppStorage storage_ = *storage::AppStorage::from_root(dir_.path() / "data");
};

// ---- lists and details ----

TEST_F(ProfileStoreTest, SubscriptionListHoldsRemoteProfilesWithTheirNewestRevision) {
  // Neither an inline nor a file profile is a subscription. They count among the four profiles
  // below but must be absent from the two rows.
  stored("inline", models::InlineSource{.label = "i"}, {profile_text("i")});
  stored("file", models::LocalFileSource{.source_path = "/tmp/x.yaml"}, {profile_text("f")});
  const models::SubscriptionMetadata metadata{.content_type = "text/yaml",
                                              .etag = "e1",
                                              .last_modified = std::nullopt,
                                              .bytes = 9,
                                              .usage = std::nullopt};
  // Both revisions carry the same metadata, and their texts and fetch times differ, so the fetch
  // time is what shows which revision the row was taken from.
  const auto used = stored(
      "used", models::RemoteSubscriptionSource{.url = "https://a.example/s", .user_agent = "u"},
      {profile_text("old"), profile_text("new")}, metadata);
  // Last to be stored, so its time is the latest: the clock reads 08:00:08 here, against 08:00:07
  // for the second revision of "used". That puts it first in both lists.
  const auto empty = remote("empty", "https://b.example/s", {});
  make_active(used);

  auto all = list_profiles(storage_);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 4U);
  EXPECT_EQ(all->front().id, empty.id);  // newest change first

  auto rows = list_subscriptions(storage_);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2U);
  const SubscriptionOverview& first = (*rows)[0];
  EXPECT_EQ(first.profile.id, empty.id);
  // Compares the tail of the JSON from the summary key to the closing brace. This fixes the key
  // names, their order and the rule that absent values are written as null and not left out, which
  // a check of the fields alone would not catch.
  EXPECT_EQ(record::write_compact(first).substr(record::write_compact(first).find("\"summary\"")),
            R"("summary":null,"revisionCount":0,"latestFetchedAt":null,"latestMetadata":null,)"
            R"("latestValidation":null,"active":false,"status":null})");

  const SubscriptionOverview& second = (*rows)[1];
  const auto revisions = *storage_.list_revisions(used.id);
  EXPECT_EQ(second.profile.id, used.id);
  EXPECT_EQ(second.revision_count, 2U);
  // The row is compared with the first entry of the store's own revision list, so the expected
  // time need not be worked out by hand.
  EXPECT_EQ(second.latest_fetched_at, revisions.front().fetched_at);
  EXPECT_EQ(second.latest_metadata, metadata);
  EXPECT_EQ(second.latest_validation, revisions.front().validation);
  EXPECT_TRUE(second.active);
  ASSERT_TRUE(second.summary.has_value());
  EXPECT_EQ(second.summary->node_count, 1U);
}

TEST_F(ProfileStoreTest, AMissingSourceEmptiesTheRowButFailsTheDetails) {
  const auto profile = remote("s", "https://a.example/s");
  // Shows that the details load while the source exists, so the failure further down can only come
  // from its removal.
  ASSERT_TRUE(profile_details(storage_, profile.id));
  // Only the text goes; the revision's own record stays. That is why the row still counts one
  // revision although it has no summary.
  fs::remove(source_file(profile));

  auto rows = list_subscriptions(storage_);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_FALSE(rows->front().summary.has_value());
  EXPECT_EQ(rows->front().revision_count, 1U);

  // The same damage is treated in two ways: a list keeps the row and drops its summary so that one
  // bad profile does not hide the others, while the details of that one profile report the error.
  auto details = profile_details(storage_, profile.id);
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().code(), "NOT_FOUND");
}

TEST_F(ProfileStoreTest, AnUninspectableSourceEmptiesTheRowAndIsAConfigErrorInTheDetails) {
  // An unclosed YAML sequence. The store saves it without parsing it, so the text is first found
  // to be bad when a summary is made from it.
  const auto profile = remote("s", "https://a.example/s", {"[not a mapping\n"});
  auto rows = list_subscriptions(storage_);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_FALSE(rows->front().summary.has_value());
  auto details = profile_details(storage_, profile.id);
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().code(), "CONFIG_ERROR");
}

// The row's summary comes from the text on disk, not from what the revision record says it was.
TEST_F(ProfileStoreTest, ASourceRewrittenInPlaceIsSummarisedFromItsNewText) {
  // One profile serves both cases, so the revision record stays the same throughout and nothing
  // but the file's bytes can change the summary.
  const auto profile = remote("s", "https://a.example/s");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> nodes;
  };
  const std::vector<Case> cases = {
      {"uninspectable", "[not a mapping\n", std::nullopt},
      {"two nodes",
       "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n"
       "rules:\n  - MATCH,DIRECT\n",
       2U},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the one-node text and lists it once, so that there is an
    // earlier summary which could wrongly be served after the rewrite.
    write_file(source_file(profile), profile_text("n"));
    auto warm = list_subscriptions(storage_);
    ASSERT_TRUE(warm) << warm.error().display();
    ASSERT_TRUE(warm->front().summary.has_value());
    write_file(source_file(profile), c.text);
    auto rows = list_subscriptions(storage_);
    ASSERT_TRUE(rows) << rows.error().display();
    // Fatal, because the node count below is read through the optional. For the uninspectable text
    // it also proves that the earlier summary does not linger.
    ASSERT_EQ(rows->front().summary.has_value(), c.nodes.has_value());
    if (c.nodes) {
      EXPECT_EQ(rows->front().summary->node_count, *c.nodes);
    }
  }
}

// The list remembers which text a settled source held; a rewrite of the same size that even puts
// the modification time back must still be seen.
TEST_F(ProfileStoreTest, ASettledSourceRewrittenWithItsOldSizeAndTimeIsSummarisedAfresh) {
  const auto profile = remote("s", "https://a.example/s");
  const std::string two = "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n";
  std::string one = "proxies:\n  - {name: a, type: direct}\n";
  // Pads the one-node text with a YAML comment up to the size of the other. With 65 and 37 bytes,
  // 26 fillers are needed: the 2 taken off are the "#" and the line break, and 37 + 1 + 26 + 1 is
  // 65.
  one += "#" + std::string(two.size() - one.size() - 2, 'x') + "\n";
  ASSERT_EQ(one.size(), two.size());
  write_file(source_file(profile), two);
  // Taken before the rewrite, so that it can be put back afterwards.
  const auto modified = fs::last_write_time(source_file(profile));
  // Older than the settling time, so the list trusts its stamp from now on.
  std::this_thread::sleep_for(2500ms);
  // Two passes, so that the second can be answered from what the first remembered. Both must give
  // the two-node summary.
  for (int pass = 0; pass < 2; ++pass) {
    auto rows = list_subscriptions(storage_);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_TRUE(rows->front().summary.has_value());
    EXPECT_EQ(rows->front().summary->node_count, 2U);
  }
  write_file(source_file(profile), one);
  // Size and modification time now equal the remembered ones, so comparing those two is not enough
  // to notice the rewrite. On POSIX systems the file's change time still differs, since setting
  // the modification time does not put that back.
  fs::last_write_time(source_file(profile), modified);
  auto rows = list_subscriptions(storage_);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_TRUE(rows->front().summary.has_value());
  EXPECT_EQ(rows->front().summary->node_count, 1U);
}

TEST_F(ProfileStoreTest, StatusFileIsShownOnlyWhenSmallAndValid) {
  const auto profile = remote("s", "https://a.example/s");
  const fs::path status_file = storage_.profile_dir(profile.id) / "subscription-status.json";
  const std::string valid = R"({"lastError":"boom"})";
  // Spaces after a JSON value are still valid JSON, so the two padded cases differ in size alone.
  // The valid text has 20 bytes, so 16364 spaces make 16384. The size must not be below the text's
  // own, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"16384 bytes", padded(16384), true},
      {"16385 bytes", padded(16385), false},
      {"not JSON", std::string("{"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error for this call, so the first case needs no
    // special treatment.
    fs::remove(status_file);
    if (c.content) {
      write_file(status_file, *c.content);
    }
    // An oversized or malformed status file must not fail the listing; the row only goes without a
    // status.
    auto rows = list_subscriptions(storage_);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->front().status.has_value(), c.shown);
    if (c.shown) {
      EXPECT_EQ(rows->front().status->last_error, "boom");
    }
  }
}

TEST_F(ProfileStoreTest, AnUnreadableRevisionListFailsTheWholeList) {
  remote("fine", "https://a.example/s");
  const auto broken = remote("broken", "https://b.example/s");
  // Cut-off JSON in a revision's own record. Unlike a lost source text, which only empties a
  // summary, this fails the list as a whole, even though the other profile is intact.
  write_file(storage_.revision_dir(broken.id, *broken.active_revision_id) / "validation.json", "{");
  auto rows = list_subscriptions(storage_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code(), "IO_ERROR");
}

TEST_F(ProfileStoreTest, ListsHoldWhileOtherThreadsCreateAndDeleteProfiles) {
  // The one profile the workers never touch. Every listing that succeeds must contain it, whatever
  // is being created or deleted at that moment.
  const auto kept = remote("kept", "https://k.example/s");
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int worker = 0; worker < 2; ++worker) {
    // Each worker repeats create, save and delete until told to stop, so a listing can meet a
    // profile folder at any stage of its life. An ASSERT in here returns from the lambda and ends
    // that worker only.
    churn.emplace_back([&] {
      const std::string text = profile_text("c");
      for (int round = 0; !done; ++round) {
        auto profile = storage_.create_profile(
            "churn",
            models::RemoteSubscriptionSource{.url = "https://c.example/s", .user_agent = "u"});
        ASSERT_TRUE(profile) << profile.error().display();
        auto revision = storage_.save_revision(profile->id, text, text, std::nullopt, {},
                                               profile->openai_policy);
        ASSERT_TRUE(revision) << revision.error().display();
        // Both ways the store deletes: through its journal, and at once.
        const Status deleted = round % 2 == 0 ? storage_.delete_profile_transaction(profile->id)
                                              : storage_.delete_profile(profile->id);
        ASSERT_TRUE(deleted) << deleted.error().display();
      }
    });
  }
  constexpr int kListings = 4000;
  int failed = 0;
  std::string first_failure;
  // Counts every failure but keeps the text of the first, so a broken run gives one readable
  // message instead of thousands.
  const auto note = [&](const AppError& error) {
    if (failed++ == 0) {
      first_failure = error.display();
    }
  };
  for (int listing = 0; listing < kListings; ++listing) {
    if (auto profiles = list_profiles(storage_); !profiles) {
      note(profiles.error());
    } else {
      // Non-fatal on purpose, like the other checks in this loop. Returning from the test here
      // would destroy threads that are still joinable, which terminates the process.
      EXPECT_TRUE(std::any_of(profiles->begin(), profiles->end(),
                              [&](const auto& profile) { return profile.id == kept.id; }));
    }
    if (auto rows = list_subscriptions(storage_); !rows) {
      note(rows.error());
    }
  }
  // Must come before the joins, because the workers loop until they see it and a join would
  // otherwise wait for ever.
  done = true;
  for (std::thread& thread : churn) {
    thread.join();
  }
  // Each turn of the loop lists twice, so the total is 8000.
  EXPECT_EQ(failed, 0) << "of " << 2 * kListings << " listings; the first: " << first_failure;
}

TEST_F(ProfileStoreTest, AnEntryNamedAsAProfileOrRevisionThatIsNoFolderIsNamedInTheError) {
  const auto profile = remote("p", "https://a.example/s");
  // The fixture's paths are used to plant entries directly in the two folders that the lists walk.
  const fs::path profiles = storage_.root() / "profiles";
  const fs::path revisions = storage_.profile_dir(profile.id) / "revisions";
  // Anything else beside the records is none of them.
  write_file(profiles / ".DS_Store", "x");
  write_file(revisions / "notes.txt", "x");
  // Both lists have to succeed with the unrelated files in place, which shows that the failures
  // below come from the planted entry.
  ASSERT_TRUE(list_profiles(storage_));
  ASSERT_TRUE(list_subscriptions(storage_));

  // A valid id as the name is what makes an entry count as a record. The other two files are
  // passed over because their names are not ids.
  const std::string stray = base::Uuid::v4().to_string();
  struct Case {
    const char* name;
    fs::path entry;
    bool link;
    std::string expected;
  };
  const Case cases[] = {
      {"a file for a profile folder", profiles / stray, false,
       "文件操作失败: 数据目录中的 " + stray + " 无法读取：" +
           AppError::from_errno(ENOTDIR).text()},
      {"a link loop for a profile folder", profiles / stray, true,
       "文件操作失败: 数据目录中的 " + stray + " 是符号链接，已拒绝读取"},
      {"a file for a revision folder", revisions / stray, false,
       "文件操作失败: 数据目录中的 " + stray + " 无法读取：" +
           AppError::from_errno(ENOTDIR).text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      // The link's target is its own file name, resolved in the same folder, so it points at
      // itself and can never be followed. The expected text refuses it for being a link, not for a
      // failed lookup.
      fs::create_symlink(c.entry.filename(), c.entry);
    } else {
      write_file(c.entry, "{}");
    }
    auto rows = list_subscriptions(storage_);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().display(), c.expected);
    // Removes the link itself and not a target. Without this, the next case would still meet the
    // previous entry.
    fs::remove(c.entry);
  }
}

TEST_F(ProfileStoreTest, ActiveDetailsFollowTheState) {
  const auto profile = remote("s", "https://a.example/s");
  // No active profile is a normal answer: the call succeeds and holds an empty optional, which
  // callers must tell apart from an error.
  auto none = active_profile_details(storage_);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(none->has_value());

  make_active(profile);
  auto active = active_profile_details(storage_);
  ASSERT_TRUE(active) << active.error().display();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->profile.id, profile.id);
  ASSERT_EQ((*active)->revisions.size(), 1U);
  EXPECT_TRUE((*active)->summary.has_value());
}

// ---- the summary cache ----

std::atomic<int> inspections{0};

// Does the real inspection and counts it. The counter is shared by the whole process and is not
// reset, so tests compare its value before and after a call.
base::Result<config::ProfileSummary, std::string> counting_inspector(std::string_view text) {
  ++inspections;
  return config::inspect_profile(text);
}

// Swaps the inspector for the whole process and withdraws it in the destructor, so that tests
// which follow are not counted. The cache also outlives a single test, which is why the texts have
// to be unique.
class SummaryCacheTest : public ::testing::Test {
 protected:
  SummaryCacheTest() { set_summary_inspector_for_test(&counting_inspector); }
  ~SummaryCacheTest() override { set_summary_inspector_for_test(nullptr); }

  // Texts no other test of this process summarises.
  std::string unique(int index) {
    // The index separates texts within a test and the prefix separates one test from the next. The
    // same index gives the same text again, which is how a test asks for a repeat.
    return profile_text("cache-" + std::to_string(index) + "-" + prefix_);
  }
  // Gives the number of inspections one lookup caused: 1 when the text was not in the cache, 0
  // when it was.
  int inspected(const std::string& text) {
    const int before = inspections.load();
    EXPECT_TRUE(cached_profile_summary(text));
    return inspections.load() - before;
  }

  // A hash of the time at which this fixture was built. Each test builds its own fixture, so
  // entries left by an earlier test cannot be mistaken for hits.
  std::string prefix_ =
      base::sha256_hex(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
};

TEST_F(SummaryCacheTest, TheSameTextIsInspectedOnce) {
  EXPECT_EQ(inspected(unique(0)), 1);
  EXPECT_EQ(inspected(unique(0)), 0);
}

TEST_F(SummaryCacheTest, TheSixtyFifthTextEvictsTheFirstStoredEvenWhenJustHit) {
  // Fills the cache with texts 0 to 63. Entries left by other tests are older and are pushed out
  // on the way.
  for (int index = 0; index < 64; ++index) {
    ASSERT_EQ(inspected(unique(index)), 1);
  }
  ASSERT_EQ(inspected(unique(0)), 0);  // a hit does not make it younger
  // Text 64 pushes out text 0, the oldest stored. If hits counted, text 1 would have gone instead.
  ASSERT_EQ(inspected(unique(64)), 1);
  // Has to be checked before text 0. Looking up text 0 stores it again, and that in turn evicts
  // text 1.
  EXPECT_EQ(inspected(unique(1)), 0);
  EXPECT_EQ(inspected(unique(0)), 1);
}

TEST_F(SummaryCacheTest, InspectionErrorsAreInspectedAgainEachTime) {
  // An unclosed sequence, so inspection fails. Only successes are remembered; a failure costs one
  // inspection on every call.
  const std::string broken = "[" + prefix_ + "\n";
  for (int round = 0; round < 2; ++round) {
    const int before = inspections.load();
    auto summary = cached_profile_summary(broken);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().code(), "CONFIG_ERROR");
    EXPECT_EQ(inspections.load() - before, 1);
  }
}

// ---- results that store nothing ----

TEST_F(ProfileStoreTest, ARefreshIsUnchangedOnlyForTheSameBytes) {
  const std::string text = profile_text("same");
  const auto profile = remote("s", "https://a.example/s", {text});
  const auto revision = *storage_.load_revision(profile.id, *profile.active_revision_id);

  // A match returns a complete result with the updated flag off, built on the revision that is
  // already stored.
  auto same = unchanged_operation_if_source_matches(storage_, profile, revision, text);
  ASSERT_TRUE(same) << same.error().display();
  ASSERT_TRUE(same->has_value());
  EXPECT_FALSE((*same)->updated);
  EXPECT_EQ((*same)->revision.id, revision.id);
  EXPECT_EQ((*same)->summary.node_count, 1U);

  // One line break more and one less. Both mean the same as YAML, so this shows that bytes are
  // compared and not the parsed content.
  for (const std::string& other : {text + "\n", text.substr(0, text.size() - 1)}) {
    auto different = unchanged_operation_if_source_matches(storage_, profile, revision, other);
    ASSERT_TRUE(different) << different.error().display();
    EXPECT_FALSE(different->has_value());
  }

  fs::remove(source_file(profile));
  // When the stored text is gone there is nothing to compare with. That is an error and must not
  // be taken for "different".
  auto missing = unchanged_operation_if_source_matches(storage_, profile, revision, text);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "NOT_FOUND");
}

TEST_F(ProfileStoreTest, AnImportReusesTheSubscriptionWithTheSameNormalisedUrl) {
  // Its label equals the address searched for, but an inline profile has no subscription address
  // and must never match.
  stored("inline", models::InlineSource{.label = "https://host.example/a"}, {profile_text("i")});
  // These two addresses are equal once scheme and host are put in lower case. The profile stored
  // later is the one to be reused, and the older one must stay as it is.
  const auto older = remote("older", "https://host.example/a", {profile_text("older")});
  const auto newer = remote("newer", "HTTPS://Host.Example/a", {profile_text("newer")});
  remote("other", "https://host.example/b");

  struct Case {
    const char* url;
    std::optional<base::Uuid> reused;
  };
  // Letter case in the host and the default port 443 do not count, but the path does: "/a/" is not
  // "/a". Text that is not an address gives an empty result and no error.
  const std::vector<Case> cases = {
      {"https://host.example/a", newer.id},
      {"https://HOST.example:443/a", newer.id},
      {"https://host.example/a/", std::nullopt},
      {"https://host.example/c", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto found = existing_subscription_result(storage_, c.url);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->has_value(), c.reused.has_value());
    if (c.reused) {
      EXPECT_EQ((*found)->profile.id, *c.reused);
      EXPECT_FALSE((*found)->updated);
      EXPECT_EQ((*found)->revision.id, *newer.active_revision_id);
    }
  }
  EXPECT_EQ(storage_.load_profile(older.id)->display_name, "older");

  // A matching subscription without a revision has nothing to reuse. It is reported as a conflict,
  // because an empty result would read as "not imported yet".
  remote("bare", "https://bare.example/s", {});
  auto bare = existing_subscription_result(storage_, "https://bare.example/s");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(bare.error().text(), kSubscriptionWithoutRevision);
}

TEST_F(ProfileStoreTest, AnImportReceiptRecordsTheDownloadOrSaysItCouldNot) {
  const auto profile = remote("s", "https://a.example/s");
  const auto revision = *storage_.load_revision(profile.id, *profile.active_revision_id);
  const ProfileOperationResult stored_import{.profile = models::PublicProfileRecord::from(profile),
                                             .revision = revision,
                                             .summary = {},
                                             .updated = true};
  const models::SubscriptionUsage usage{
      .upload_bytes = 1, .download_bytes = 2, .total_bytes = 10, .expires_at = std::nullopt};

  // Besides building the receipt, this call writes the status file, which is read back below to
  // check the usage.
  auto receipt = subscription_import_receipt(storage_, stored_import, usage, true);
  EXPECT_TRUE(receipt.created);
  EXPECT_TRUE(receipt.activated);
  EXPECT_EQ(receipt.open_ai_generation, OpenAiGenerationStatus::NotRequested);
  EXPECT_FALSE(receipt.observation_error.has_value());
  const auto status = storage_.subscription_status(profile.id);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->config.has_value());
  EXPECT_EQ(status->usage, usage);

  // A folder where the status file belongs: the write fails, the import stands.
  const fs::path status_file = storage_.profile_dir(profile.id) / "subscription-status.json";
  // The first receipt left a file here. It has to go before a folder can take its name.
  fs::remove(status_file);
  fs::create_directory(status_file);
  receipt = subscription_import_receipt(storage_, stored_import, std::nullopt, false);
  EXPECT_TRUE(receipt.created);
  // The failed write is reported inside the receipt, which still names the imported revision, so
  // the caller does not lose a finished import over it.
  EXPECT_EQ(receipt.observation_error, kObservationNotSaved);
  EXPECT_EQ(receipt.revision.id, revision.id);
}

TEST(OpenAiGeneration, StartsOnlyWhenAskedForANewOrActivatedProfileAndNamesRefusals) {
  const base::Uuid profile_id = base::Uuid::v4();
  struct Case {
    const char* name;
    bool requested;
    bool created;
    bool activated;
    std::optional<AppError> refusal;
    OpenAiGenerationStatus status;
    std::optional<std::string> error;
    bool calls;
  };
  const auto S = OpenAiGenerationStatus::Started;
  const auto F = OpenAiGenerationStatus::Failed;
  const auto N = OpenAiGenerationStatus::NotRequested;
  const std::vector<Case> cases = {
      {"not requested", false, true, true, std::nullopt, N, std::nullopt, false},
      {"reused, not activated", true, false, false, std::nullopt, N, std::nullopt, false},
      {"created", true, true, false, std::nullopt, S, std::nullopt, true},
      {"activated", true, false, true, std::nullopt, S, std::nullopt, true},
      {"not found", true, true, false, AppError::not_found("inner"), F,
       "NOT_FOUND：订阅或可用版本不存在，请刷新列表后重试", true},
      {"conflict", true, true, false, AppError::conflict("inner"), F,
       "STATE_CONFLICT：已有任务正在运行或配置状态已变化，请稍后重试", true},
      // The mode's own refusals say what cures them.
      {"manual mode", true, true, false,
       AppError::conflict(std::string(manual_outbound::kManualModeActiveMessage)), F,
       "STATE_CONFLICT：自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。", true},
      {"legacy outbound", true, true, false,
       AppError::conflict(std::string(manual_outbound::kLegacyOutboundMessage)), F,
       "STATE_CONFLICT：" + std::string(manual_outbound::kLegacyOutboundMessage), true},
      {"storage", true, true, false, AppError::io("inner"), F,
       "IO_ERROR：本地订阅或任务数据无法读取，请检查本地存储", true},
      {"other", true, true, false, AppError::config("inner"), F,
       "CONFIG_ERROR：任务初始化失败，请稍后重试", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionImportResult result{};
    result.created = c.created;
    result.activated = c.activated;
    int calls = 0;
    // A refusal does not come back as an error. It is recorded in the result, so the import itself
    // still counts as done.
    result.start_openai_generation(
        c.requested,
        [&](const base::Uuid& id, bool auto_maintain) -> Status {
          ++calls;
          EXPECT_EQ(id, profile_id);
          EXPECT_TRUE(auto_maintain);
          if (c.refusal) {
            return fail(*c.refusal);
          }
          return {};
        },
        profile_id);
    // Counting the calls proves that the start function is not run at all when nothing is to be
    // generated, and is not tried a second time after a refusal.
    EXPECT_EQ(calls, c.calls ? 1 : 0);
    EXPECT_EQ(result.open_ai_generation, c.status);
    EXPECT_EQ(result.open_ai_error, c.error);
  }
}

// ---- the subscription edit ----

class SubscriptionEditTest : public ProfileStoreTest {
 protected:
  // For remote profiles only, since the result is dereferenced and reading any other kind is
  // refused. Reading through the store gives the current token, even if the record passed in is
  // out of date.
  subscription_edit::Edit read(const models::ProfileRecord& profile) {
    auto edit = subscription_edit::read(storage_, profile.id);
    EXPECT_TRUE(edit) << edit.error().display();
    return *edit;
  }
  // The raw bytes of the stored record, so a comparison notices any rewrite, including a changed
  // time.
  std::string metadata(const models::ProfileRecord& profile) {
    return *base::read_whole_file(storage_.profile_dir(profile.id) / "metadata.json");
  }

  user_rules::ConfigurationMutationGuard guard_;
};

TEST_F(SubscriptionEditTest, ReadGivesTheStoredFieldsAndTheRecordsToken) {
  const auto profile = remote("Work", "https://a.example/s?token=1");
  const auto edit = read(profile);
  EXPECT_EQ(edit.profile_id, profile.id);
  // The token is the SHA-256 of the whole record as compact JSON. Any change to the record, not
  // only to the editable fields, therefore makes an edit read earlier stale.
  EXPECT_EQ(edit.expected_revision, base::sha256_hex(record::write_compact(profile)));
  EXPECT_EQ(edit.display_name, "Work");
  EXPECT_EQ(edit.url, "https://a.example/s?token=1");
  EXPECT_EQ(edit.user_agent, "ua");

  const auto local = stored("i", models::InlineSource{.label = "i"}, {});
  auto refused = subscription_edit::read(storage_, local.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), subscription_edit::kReadNotRemote);
}

TEST_F(SubscriptionEditTest, ASaveStoresTheChangeAndTheSameTokenCannotSaveTwice) {
  const auto profile = remote("Work", "https://a.example/s");
  auto edit = read(profile);
  edit.display_name = "  Home  ";
  // U+3000 is the ideographic space. It counts as blank like the ASCII ones, so the whole value is
  // empty after trimming and the default takes its place.
  edit.user_agent = " \u3000 ";

  auto saved = subscription_edit::save_subscription_edit(guard_, storage_, edit, true);
  ASSERT_TRUE(saved) << saved.error().message;
  const models::ProfileRecord after = *storage_.load_profile(profile.id);
  EXPECT_EQ(after.display_name, "Home");
  const auto& source = std::get<models::RemoteSubscriptionSource>(after.source);
  EXPECT_EQ(source.user_agent, "clash.meta");
  EXPECT_EQ(saved->user_agent, "clash.meta");
  // The result of a save carries the token of the new record, so a caller can go on editing
  // without reading again.
  EXPECT_EQ(saved->expected_revision, read(after).expected_revision);
  // The test does not advance the clock between storing and saving, yet the new time must be
  // strictly later than the old one.
  EXPECT_GT(after.updated_at, profile.updated_at);

  // The edit still holds the token from before the first save, so sending it twice conflicts
  // instead of writing again.
  auto again = subscription_edit::save_subscription_edit(guard_, storage_, edit, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "STATE_CONFLICT");
  EXPECT_NE(again.error().message.find(subscription_edit::kChangedSinceRead), std::string::npos)
      << again.error().message;
  // The permit must be free after a success and after a refusal alike, or every later change to
  // the configuration would be turned away.
  EXPECT_FALSE(guard_.busy());
}

TEST_F(SubscriptionEditTest, OnlyASourceChangeMovesTheSourceTime) {
  const auto profile = remote("Work", "https://a.example/s");
  EXPECT_FALSE(profile.subscription_source_updated_at.has_value());

  auto rename = read(profile);
  rename.display_name = "Renamed";
  ASSERT_TRUE(subscription_edit::save_subscription_edit(guard_, storage_, rename, true));
  auto current = *storage_.load_profile(profile.id);
  EXPECT_FALSE(current.subscription_source_updated_at.has_value());

  // Its own address, typed differently, is neither a duplicate nor a change.
  auto same_url = read(current);
  // Read from the renamed record, because the token of the earlier edit went stale with the
  // rename.
  same_url.url = "HTTPS://A.EXAMPLE/s";
  ASSERT_TRUE(subscription_edit::save_subscription_edit(guard_, storage_, same_url, true));
  current = *storage_.load_profile(profile.id);
  EXPECT_FALSE(current.subscription_source_updated_at.has_value());

  // The two changes build on each other. The first sets a source time where there was none, and
  // the second has to move it on from that value.
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"url", "https://a.example/t"}, {"userAgent", "other"}}) {
    SCOPED_TRACE(field);
    auto change = read(current);
    (field == "url" ? change.url : change.user_agent) = value;
    auto saved = subscription_edit::save_subscription_edit(guard_, storage_, change, true);
    ASSERT_TRUE(saved) << saved.error().message;
    const auto moved = *storage_.load_profile(profile.id);
    ASSERT_TRUE(moved.subscription_source_updated_at.has_value());
    EXPECT_EQ(moved.subscription_source_updated_at, moved.updated_at);
    EXPECT_NE(moved.subscription_source_updated_at, current.subscription_source_updated_at);
    // Makes the next round compare with the time this round has just set, not with the empty one.
    current = moved;
  }
}

TEST_F(SubscriptionEditTest, RefusalsLeaveTheRecordAsItWas) {
  const auto profile = remote("Work", "https://a.example/s");
  remote("Other", "https://b.example/path");
  const auto local = stored("i", models::InlineSource{.label = "i"}, {});
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so 66 of them make 198. Adding "ab"
  // reaches the limit of 200 and one more letter exceeds it, which shows that bytes are counted
  // and not characters.
  for (int index = 0; index < 66; ++index) {
    wide += "中";
  }
  ASSERT_EQ(wide.size(), 198U);

  struct Case {
    const char* name;
    std::function<void(subscription_edit::Edit&)> change;
    bool confirmed;
    std::string code;  // empty: accepted
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not confirmed", [](auto&) {}, false, "INVALID_INPUT", "修改订阅信息需要确认"},
      {"stale token", [](auto& e) { e.expected_revision = std::string(64, '0'); }, true,
       "STATE_CONFLICT", "订阅已变化，请重新读取；未覆盖更改"},
      {"blank name", [](auto& e) { e.display_name = " \t "; }, true, "INVALID_INPUT",
       "订阅名称需为 1～200 字节且不含控制字符"},
      {"201-byte name", [&](auto& e) { e.display_name = wide + "ab" + "c"; }, true, "INVALID_INPUT",
       "订阅名称需为 1～200 字节且不含控制字符"},
      {"name with a control", [](auto& e) { e.display_name = "a\u0085b"; }, true, "INVALID_INPUT",
       "订阅名称需为 1～200 字节且不含控制字符"},
      {"513-byte user agent", [](auto& e) { e.user_agent = std::string(513, 'u'); }, true,
       "INVALID_INPUT", "订阅地址或客户端标识过长或包含无效字符"},
      {"user agent with a control", [](auto& e) { e.user_agent = "a\tb"; }, true, "INVALID_INPUT",
       "订阅地址或客户端标识过长或包含无效字符"},
      {"8193-byte url", [](auto& e) { e.url = "https://a.example/" + std::string(8175, 'p'); },
       true, "INVALID_INPUT", "订阅地址或客户端标识过长或包含无效字符"},
      {"plain http", [](auto& e) { e.url = "http://a.example/s"; }, true, "",
       std::string(subscription::kRemoteNeedsHttps)},
      {"another subscription's url", [](auto& e) { e.url = "HTTPS://B.example:443/path"; }, true,
       "STATE_CONFLICT", "此订阅地址已存在，请编辑对应订阅；未合并或删除条目"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that a case which did write would be blamed on its own row.
    const std::string before = metadata(profile);
    auto edit = read(profile);
    c.change(edit);
    auto refused = subscription_edit::save_subscription_edit(guard_, storage_, edit, c.confirmed);
    ASSERT_FALSE(refused);
    // An empty code skips only this comparison. The save must still be refused, and with the
    // expected text.
    if (!c.code.empty()) {
      EXPECT_EQ(refused.error().code, c.code);
    }
    EXPECT_NE(refused.error().message.find(c.text), std::string::npos) << refused.error().message;
    EXPECT_EQ(metadata(profile), before);
  }

  // A 200-byte name of multi-byte characters is accepted.
  auto edit = read(profile);
  // The same name as in the refused case less one letter, so the two together fix the limit at
  // exactly 200 bytes.
  edit.display_name = wide + "ab";
  auto saved = subscription_edit::save_subscription_edit(guard_, storage_, edit, true);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(storage_.load_profile(profile.id)->display_name, wide + "ab");

  // Another profile kind, with its own valid token.
  subscription_edit::Edit inline_edit = read(profile);
  inline_edit.profile_id = local.id;
  // Reading a profile of this kind is refused, so the edit is put together by hand. Its token is
  // the right one for that record, which leaves the profile's kind as the reason for the refusal.
  inline_edit.expected_revision = *subscription_edit::revision(local);
  auto not_remote = subscription_edit::save_subscription_edit(guard_, storage_, inline_edit, true);
  ASSERT_FALSE(not_remote);
  EXPECT_NE(not_remote.error().message.find(subscription_edit::kSaveNotRemote), std::string::npos);
}

TEST_F(SubscriptionEditTest, ABusyPermitRefusesTheSaveButNotTheConfirmationCheck) {
  const auto profile = remote("Work", "https://a.example/s");
  // Kept in a variable so that the permit stays taken until the test ends. Reading an edit needs
  // no permit and still works below.
  const auto held = user_rules::acquire_configuration(guard_);
  ASSERT_TRUE(held);
  auto edit = read(profile);
  // Both reasons to refuse apply here, and the missing confirmation is the one reported. The check
  // therefore comes before the permit is asked for.
  auto unconfirmed = subscription_edit::save_subscription_edit(guard_, storage_, edit, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_NE(unconfirmed.error().message.find("修改订阅信息需要确认"), std::string::npos);
  auto busy = subscription_edit::save_subscription_edit(guard_, storage_, edit, true);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find("配置正在保存或切换，请完成后重试"), std::string::npos);
}

}  // namespace
}  // namespace quorvine::profile_service
