#pragma once
// Turning a candidate profile text into a stored, checked revision, and making a stored revision
// the configuration the system runs, both through the configuration transaction.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "config_tx/transaction.hpp"
#include "guard/mutation_guard.hpp"
#include "guard/subscription_task.hpp"
#include "kernel/effective.hpp"
#include "store/active_selection.hpp"
#include "store/config.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::profile_service {

inline constexpr std::string_view kNoRevisionProduced = "配置事务未生成版本";
inline constexpr std::string_view kNothingToActivate = "配置没有可激活版本";
inline constexpr std::string_view kNothingToRollBack = "没有可回滚的稳定版本";
inline constexpr std::string_view kSubscriptionWithoutRevision =
    "该订阅已存在，但没有可用版本；请在订阅列表中更新或删除后重试";
inline constexpr std::string_view kObservationNotSaved =
    "订阅已保存，但检查记录未能保存；请检查本地存储后重试";
inline constexpr std::size_t kSummaryCacheEntries = 64;

// A stored or reused revision with its profile, as the page receives it.
struct ProfileOperationResult {
  models::PublicProfileRecord profile;
  models::ConfigRevision revision;
  config::ProfileSummary summary;
  bool updated = false;
};

inline auto record_table(record::Tag<ProfileOperationResult>) {
  using R = ProfileOperationResult;
  return record::table<R>("ProfileOperationResult", record::required("profile", &R::profile),
                          record::required("revision", &R::revision),
                          record::required("summary", &R::summary),
                          record::required("updated", &R::updated));
}

// One profile for the page: its revisions newest first and the summary of its current one.
struct ProfileDetails {
  models::PublicProfileRecord profile;
  std::vector<models::ConfigRevision> revisions;
  std::optional<config::ProfileSummary> summary;
};

inline auto record_table(record::Tag<ProfileDetails>) {
  using D = ProfileDetails;
  return record::table<D>("ProfileDetails", record::required("profile", &D::profile),
                          record::required("revisions", &D::revisions),
                          record::required("summary", &D::summary));
}

// One remote subscription as the subscription list shows it.
struct SubscriptionOverview {
  models::PublicProfileRecord profile;
  std::optional<config::ProfileSummary> summary;  // none when unreadable or not inspectable
  std::uint64_t revision_count = 0;
  std::optional<base::Timestamp> latest_fetched_at;
  std::optional<models::SubscriptionMetadata> latest_metadata;
  std::optional<models::ValidationReport> latest_validation;
  bool active = false;
  std::optional<models::SubscriptionStatus> status;
};

inline auto record_table(record::Tag<SubscriptionOverview>) {
  using O = SubscriptionOverview;
  return record::table<O>("SubscriptionOverview", record::required("profile", &O::profile),
                          record::required("summary", &O::summary),
                          record::required("revisionCount", &O::revision_count),
                          record::required("latestFetchedAt", &O::latest_fetched_at),
                          record::required("latestMetadata", &O::latest_metadata),
                          record::required("latestValidation", &O::latest_validation),
                          record::required("active", &O::active),
                          record::required("status", &O::status));
}

enum class OpenAiGenerationStatus : std::uint8_t { NotRequested, Started, Failed };

inline auto record_enum(record::Tag<OpenAiGenerationStatus>) {
  using G = OpenAiGenerationStatus;
  return record::enumeration<G>(
      "OpenAiGenerationStatus",
      {{G::NotRequested, "not_requested"}, {G::Started, "started"}, {G::Failed, "failed"}});
}

// Starts the OpenAI policy generation of a profile; the refusal says why it could not start.
using OpenAiGenerationStart =
    std::function<Status(const base::Uuid& profile_id, bool auto_maintain)>;

// The reply of a subscription import.
struct SubscriptionImportResult {
  models::PublicProfileRecord profile;
  models::ConfigRevision revision;
  config::ProfileSummary summary;
  bool updated = false;
  bool created = false;
  bool activated = false;
  OpenAiGenerationStatus open_ai_generation = OpenAiGenerationStatus::NotRequested;
  std::optional<std::string> open_ai_error;
  std::optional<std::string> observation_error;

  // Starts the generation the import asked for, when the import created or activated the
  // profile, and notes the outcome here.
  void start_openai_generation(bool requested, const OpenAiGenerationStart& start,
                               const base::Uuid& profile_id);
};

inline auto record_table(record::Tag<SubscriptionImportResult>) {
  using I = SubscriptionImportResult;
  return record::table<I>(
      "SubscriptionImportResult", record::required("profile", &I::profile),
      record::required("revision", &I::revision), record::required("summary", &I::summary),
      record::required("updated", &I::updated), record::required("created", &I::created),
      record::required("activated", &I::activated),
      record::required("openAiGeneration", &I::open_ai_generation),
      record::required("openAiError", &I::open_ai_error),
      record::required("observationError", &I::observation_error));
}

// The public views of every profile, newest change first.
Result<std::vector<models::PublicProfileRecord>> list_profiles(const storage::AppStorage& storage);

// One row per remote subscription, in the order of the profile list. A row whose source cannot be
// read or summarised still appears; an unreadable revision list fails the whole list.
Result<std::vector<SubscriptionOverview>> list_subscriptions(const storage::AppStorage& storage);

// The details of the profile the state names as active; none when no profile is active.
Result<std::optional<ProfileDetails>> active_profile_details(const storage::AppStorage& storage);

// Replaces the inspection behind the summary cache; null restores the real one.
using ProfileInspector = base::Result<config::ProfileSummary, std::string> (*)(std::string_view);
void set_summary_inspector_for_test(ProfileInspector inspector);

// An existing revision reported as the result of an operation that stored nothing; its summary is
// inspected from `source_text`, never taken from the cache.
Result<ProfileOperationResult> unchanged_operation_result(const models::ProfileRecord& profile,
                                                          models::ConfigRevision revision,
                                                          std::string_view source_text);

// The unchanged result when `body` equals the revision's stored source byte for byte; none when
// it differs.
Result<std::optional<ProfileOperationResult>> unchanged_operation_if_source_matches(
    const storage::AppStorage& storage, const models::ProfileRecord& profile,
    const models::ConfigRevision& revision, std::string_view body);

// The unchanged result of the remote subscription whose URL, normalised, equals `url`
// normalised (the most recently updated one when several do); none when there is no such
// subscription.
Result<std::optional<ProfileOperationResult>> existing_subscription_result(
    const storage::AppStorage& storage, std::string_view url);

// The reply of an import that stored a new revision, with the download recorded as the
// subscription's configuration check. Never fails: a check record that cannot be written is
// reported in `observationError`.
SubscriptionImportResult subscription_import_receipt(
    const storage::AppStorage& storage, ProfileOperationResult result,
    const std::optional<models::SubscriptionUsage>& usage, bool activated);

// The summary of a profile text, from a process-wide cache of the last 64 texts (by SHA-256);
// CONFIG_ERROR with the inspection's message when the text cannot be inspected.
Result<config::ProfileSummary> cached_profile_summary(std::string_view profile_text);

// The profile with every stored revision and the summary of its current revision's source.
Result<ProfileDetails> profile_details(const storage::AppStorage& storage,
                                       const base::Uuid& profile_id);

// The configuration a revision gives now: its stored source rebuilt with the current settings
// (user rules included), the profile's routing mode and the revision's OpenAI policy. Refused
// while the settings hold the legacy fixed outbound.
Result<effective::EffectiveConfig> activation_candidate(const storage::AppStorage& storage,
                                                        const effective::Steps& steps,
                                                        const base::Uuid& profile_id,
                                                        const base::Uuid& revision_id);

// How persistence and activation check a candidate and carry it into the running configuration.
class ProfileConfiguration {
 public:
  virtual ~ProfileConfiguration() = default;

  // The owners' steps every build of a candidate runs with.
  virtual const effective::Steps& build_steps() const = 0;
  // The kernel's own test of an effective configuration text.
  virtual Status validate_candidate(std::string_view yaml) const = 0;
  // From here on the operation may no longer be cancelled.
  virtual Status begin_commit() const = 0;
  // Checks, loads into a running kernel and runs `commit` as one transaction; a failure after
  // the load puts the previous configuration back.
  virtual Status apply(std::string_view yaml, const user_rules::CommitStep& commit) const = 0;
};

// The application's configuration context: the transaction of the calling command, which holds
// the mutation permit, and its subscription task when there is one.
class AppProfileConfiguration final : public ProfileConfiguration {
 public:
  AppProfileConfiguration(const user_rules::AppContext& context,
                          const user_rules::SharedPermit& permit,
                          std::shared_ptr<subscription_task::Task> task)
      : context_(context), permit_(permit), task_(std::move(task)) {}

  const effective::Steps& build_steps() const override { return context_.build_steps; }
  Status validate_candidate(std::string_view yaml) const override;
  Status begin_commit() const override;
  Status apply(std::string_view yaml, const user_rules::CommitStep& commit) const override;

 private:
  const user_rules::AppContext& context_;
  const user_rules::SharedPermit& permit_;
  std::shared_ptr<subscription_task::Task> task_;
};

// Stores `source` as a new checked revision of the profile and makes it the profile's current
// one. It is applied to the running configuration (and the profile made active) when `activate`
// is true, or when it is absent and the profile is the active one; otherwise only stored. The
// caller holds the configuration mutation permit.
Result<ProfileOperationResult> persist_candidate_with_configuration(
    const ProfileConfiguration& configuration, const storage::AppStorage& storage,
    const base::Uuid& profile_id, std::string source,
    std::optional<models::SubscriptionMetadata> metadata, std::optional<bool> activate);

// Makes the stored revision the active configuration, rebuilt with the current settings; the
// caller holds the configuration mutation permit.
Status activate_profile_with_configuration(const storage::AppStorage& storage,
                                           const ProfileConfiguration& configuration,
                                           const base::Uuid& profile_id,
                                           const base::Uuid& revision_id);

// Takes the permit without waiting and activates `revision_id`, or the profile's current
// revision when none is given; answers with the profile's details.
Result<ProfileDetails> activate_profile(const user_rules::AppContext& context,
                                        const base::Uuid& profile_id,
                                        const std::optional<base::Uuid>& revision_id);

// Activates the profile's last-known-good revision again, read once the permit is held so that
// an activation finishing meanwhile cannot send it to a revision that is no longer the last good.
Result<ProfileDetails> rollback_profile(const user_rules::AppContext& context,
                                        const base::Uuid& profile_id);

// Arguments of `get_profile_details` and `rollback_profile`.
struct ProfileIdArgs {
  base::Uuid profile_id;
};

inline auto record_table(record::Tag<ProfileIdArgs>) {
  return record::table<ProfileIdArgs>("ProfileIdArgs",
                                      record::required("profileId", &ProfileIdArgs::profile_id));
}

// Arguments of `activate_profile`: no revision asks for the profile's current one.
struct ActivateProfileArgs {
  base::Uuid profile_id;
  std::optional<base::Uuid> revision_id;
};

inline auto record_table(record::Tag<ActivateProfileArgs>) {
  using A = ActivateProfileArgs;
  return record::table<A>("ActivateProfileArgs", record::required("profileId", &A::profile_id),
                          record::optional("revisionId", &A::revision_id));
}

}  // namespace quorvine::profile_service
