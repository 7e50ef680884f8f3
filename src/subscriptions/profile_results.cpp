// The results of imports and refreshes that store nothing new, and the finishing of an import's
// reply.
#include <utility>

#include "base/clock.hpp"
#include "config_tx/manual_outbound.hpp"
#include "subscriptions/profile_service.hpp"
#include "subscriptions/subscription_edit.hpp"

namespace quorvine::profile_service {
namespace {

constexpr std::string_view kCodeSeparator = "：";

// The page is told which kind of problem stopped the generation, never the inner text; but a
// refusal of the selection mode is said as it is: no retry cures it, only a change of mode does.
std::string_view generation_refusal_text(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::NotFound:
      return "订阅或可用版本不存在，请刷新列表后重试";
    case AppError::Kind::Conflict:
      // Matched on the exact text, so a refusal with anything added to it falls through to the
      // general "busy" sentence. The constant is returned rather than the error's own text, so the
      // view does not depend on the error's lifetime.
      for (const std::string_view mode_refusal :
           {manual_outbound::kManualModeActiveMessage, manual_outbound::kLegacyOutboundMessage}) {
        if (error.text() == mode_refusal) {
          return mode_refusal;
        }
      }
      return "已有任务正在运行或配置状态已变化，请稍后重试";
    case AppError::Kind::Io:
      return "本地订阅或任务数据无法读取，请检查本地存储";
    default:
      return "任务初始化失败，请稍后重试";
  }
}

}  // namespace

// Pairs a stored revision with a summary parsed afresh from `source_text`, and sets `updated` to
// false. Text that can no longer be inspected gives a Config error, even though the revision
// itself was loaded without trouble.
Result<ProfileOperationResult> unchanged_operation_result(const models::ProfileRecord& profile,
                                                          models::ConfigRevision revision,
                                                          std::string_view source_text) {
  // Straight from the text: a reused revision reports what its source says now.
  auto summary = config::inspect_profile(source_text);
  if (!summary.ok()) {
    return fail(AppError::config(std::move(summary).error()));
  }
  return ProfileOperationResult{.profile = models::PublicProfileRecord::from(profile),
                                .revision = std::move(revision),
                                .summary = std::move(summary).value(),
                                .updated = false};
}

// Has three outcomes: an error when the stored source cannot be read or inspected, an empty
// optional when the download differs and must go on to be stored, and a finished result when
// nothing changed.
Result<std::optional<ProfileOperationResult>> unchanged_operation_if_source_matches(
    const storage::AppStorage& storage, const models::ProfileRecord& profile,
    const models::ConfigRevision& revision, std::string_view body) {
  auto stored = storage.read_revision_file(profile.id, revision.id, "source.yaml");
  if (!stored) {
    return fail(std::move(stored).error());
  }
  // The comparison is byte for byte. A download that differs only by a trailing newline or a moved
  // comment counts as new content.
  if (std::string_view(*stored) != body) {
    return std::optional<ProfileOperationResult>();
  }
  auto unchanged = unchanged_operation_result(profile, revision, *stored);
  if (!unchanged) {
    return fail(std::move(unchanged).error());
  }
  return std::optional<ProfileOperationResult>(std::move(unchanged).value());
}

// Looks for a profile that already subscribes to `url`, so that an import can answer with it. An
// empty optional means that no such profile was found; an error means that the search, or reading
// the match, failed.
Result<std::optional<ProfileOperationResult>> existing_subscription_result(
    const storage::AppStorage& storage, std::string_view url) {
  auto profiles = storage.list_profiles();
  if (!profiles) {
    return fail(std::move(profiles).error());
  }
  const std::optional<std::string> wanted = subscription_edit::normalised_url(url);
  // This early return is needed for more than speed: two empty optionals compare equal, so without
  // it an address that has no normal form would match the first stored subscription whose address
  // has none either.
  if (!wanted) {
    return std::optional<ProfileOperationResult>();
  }
  // Newest change first: of two profiles with one URL, the one updated last is reused.
  for (const models::ProfileRecord& profile : *profiles) {
    const auto* remote = std::get_if<models::RemoteSubscriptionSource>(&profile.source);
    if (remote == nullptr || subscription_edit::normalised_url(remote->url) != wanted) {
      continue;
    }
    // The first match decides. If it has no active revision the import is refused with a conflict,
    // and an older profile with the same URL is not tried in its place.
    if (!profile.active_revision_id) {
      return fail(AppError::conflict(std::string(kSubscriptionWithoutRevision)));
    }
    auto revision = storage.load_revision(profile.id, *profile.active_revision_id);
    if (!revision) {
      return fail(std::move(revision).error());
    }
    auto source = storage.read_revision_file(profile.id, revision->id, "source.yaml");
    if (!source) {
      return fail(std::move(source).error());
    }
    auto unchanged = unchanged_operation_result(profile, std::move(revision).value(), *source);
    if (!unchanged) {
      return fail(std::move(unchanged).error());
    }
    return std::optional<ProfileOperationResult>(std::move(unchanged).value());
  }
  return std::optional<ProfileOperationResult>();
}

// Builds the reply for a profile the import has just created, which is why `created` is fixed to
// true. It returns a plain receipt and not a Result, so a failure to save the observation can show
// only in `observation_error`.
SubscriptionImportResult subscription_import_receipt(
    const storage::AppStorage& storage, ProfileOperationResult result,
    const std::optional<models::SubscriptionUsage>& usage, bool activated) {
  SubscriptionImportResult receipt{.profile = std::move(result.profile),
                                   .revision = std::move(result.revision),
                                   .summary = std::move(result.summary),
                                   .updated = result.updated,
                                   .created = true,
                                   .activated = activated,
                                   .open_ai_generation = OpenAiGenerationStatus::NotRequested,
                                   .open_ai_error = std::nullopt,
                                   .observation_error = std::nullopt};
  // The import stands whatever happens to its check record.
  if (Status recorded = storage.record_subscription_observation(
          receipt.profile.id, usage, std::nullopt, base::Clock::system().now(),
          storage::ObservationKind::ConfigDownload, std::nullopt);
      !recorded) {
    receipt.observation_error = std::string(kObservationNotSaved);
  }
  return receipt;
}

void SubscriptionImportResult::start_openai_generation(bool requested,
                                                       const OpenAiGenerationStart& start,
                                                       const base::Uuid& profile_id) {
  // A receipt from subscription_import_receipt has `created` set, so there `requested` alone
  // decides. For a result that neither created nor activated a profile the generation status stays
  // as it was.
  if (!requested || !(created || activated)) {
    return;
  }
  constexpr bool kAutoMaintain = true;
  Status started = start(profile_id, kAutoMaintain);
  if (started) {
    open_ai_generation = OpenAiGenerationStatus::Started;
    return;
  }
  const AppError& refusal = started.error();
  open_ai_generation = OpenAiGenerationStatus::Failed;
  // The code is kept in front of the softened text, so the kind of failure stays visible. An
  // INVALID_INPUT refusal, for example, takes the default branch and reads
  // "INVALID_INPUT：任务初始化失败，请稍后重试".
  open_ai_error = std::string(refusal.code()) + std::string(kCodeSeparator) +
                  std::string(generation_refusal_text(refusal));
}

}  // namespace quorvine::profile_service
