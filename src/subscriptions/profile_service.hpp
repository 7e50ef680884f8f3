#pragma once
// Turning a candidate profile text into a stored, checked revision, and making a stored revision
// the configuration the system runs, both through the configuration transaction.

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

}  // namespace quorvine::profile_service
