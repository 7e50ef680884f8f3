/*
 * Reads and saves the editable fields of a remote subscription, using a token to keep one editor
 * from overwriting another's change. `read` returns the fields with a hash of the profile record,
 * and `save_subscription_edit` expects that hash back. Under the configuration permit the profile
 * is loaded again and the save refused if its hash differs. Addresses are stored in normalised
 * form and compared in that form with other profiles. A successful save returns a fresh token, so
 * the caller can go on editing without another read.
 */
#include "subscriptions/subscription_edit.hpp"

#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "subscriptions/url_policy.hpp"

namespace quorvine::subscription_edit {
namespace {

// Checks decoded code points rather than bytes; `next` moves `at` past the one it reads, so the
// loop has no step of its own.
bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (base::utf8::is_control(base::utf8::next(text, at))) {
      return true;
    }
  }
  return false;
}

Edit edit_of(const models::ProfileRecord& profile, const models::RemoteSubscriptionSource& remote,
             std::string token) {
  return Edit{.profile_id = profile.id,
              .expected_revision = std::move(token),
              .display_name = profile.display_name,
              .url = remote.url,
              .user_agent = remote.user_agent};
}

// Another remote subscription already at `url` (normalised); stored addresses the check refuses
// are left out of the comparison.
bool used_elsewhere(const std::vector<models::ProfileRecord>& profiles, const base::Uuid& own,
                    const std::string& url) {
  for (const models::ProfileRecord& profile : profiles) {
    const auto* remote = std::get_if<models::RemoteSubscriptionSource>(&profile.source);
    // An address the check refuses normalises to nothing, which never equals a string. The
    // profile's own id is skipped so that saving an unchanged address is not a duplicate.
    if (profile.id != own && remote != nullptr && normalised_url(remote->url) == url) {
      return true;
    }
  }
  return false;
}

Result<Edit> save(user_rules::ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
                  const Edit& edit) {
  // Held until the function returns, so no other holder of the permit can change the profile
  // between the token comparison and the save.
  auto permit = user_rules::acquire_configuration(guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto loaded = storage.load_profile(edit.profile_id);
  if (!loaded) {
    return fail(std::move(loaded).error());
  }
  models::ProfileRecord profile = std::move(loaded).value();
  auto token = revision(profile);
  if (!token) {
    return fail(std::move(token).error());
  }
  // Comes before the fields are checked: an outdated edit is reported as a conflict even if its
  // values are also invalid.
  if (*token != edit.expected_revision) {
    return fail(AppError::conflict(std::string(kChangedSinceRead)));
  }
  const auto* stored = std::get_if<models::RemoteSubscriptionSource>(&profile.source);
  if (stored == nullptr) {
    return fail(AppError::invalid_input(std::string(kSaveNotRemote)));
  }

  // The three are views into `edit`, without surrounding blanks. Their sizes, and so the limits
  // below, count UTF-8 bytes: a Chinese character usually takes three.
  const std::string_view name = base::utf8::trim(edit.display_name);
  const std::string_view url_text = base::utf8::trim(edit.url);
  const std::string_view agent = base::utf8::trim(edit.user_agent);
  if (name.empty() || name.size() > kDisplayNameLimit || has_control(name)) {
    return fail(AppError::invalid_input(std::string(kBadDisplayName)));
  }
  if (url_text.size() > kUrlLimit || agent.size() > kUserAgentLimit || has_control(agent)) {
    return fail(AppError::invalid_input(std::string(kBadUrlOrUserAgent)));
  }
  auto accepted = subscription::validate_subscription_url(url_text);
  if (!accepted) {
    return fail(std::move(accepted).error());
  }
  std::string url = accepted->href();

  auto profiles = storage.list_profiles();
  if (!profiles) {
    return fail(std::move(profiles).error());
  }
  if (used_elsewhere(*profiles, profile.id, url)) {
    return fail(AppError::conflict(std::string(kDuplicateUrl)));
  }

  std::string user_agent = agent.empty() ? std::string(kDefaultUserAgent) : std::string(agent);
  const base::Timestamp now = base::Clock::system().now();
  // Observations that began before a change of address or identity must not land on the new one.
  if (url != stored->url || user_agent != stored->user_agent) {
    // A change of the display name alone leaves this time as it was, so a refresh whose download
    // is under way is still accepted; a new address or user agent makes it end in a conflict.
    profile.subscription_source_updated_at = now;
  }
  profile.display_name = std::string(name);
  // `stored` points into the source replaced here, so it must not be read after this assignment.
  profile.source =
      models::RemoteSubscriptionSource{.url = std::move(url), .user_agent = std::move(user_agent)};
  profile.updated_at = now;
  if (Status saved = storage.save_profile(profile); !saved) {
    return fail(std::move(saved).error());
  }
  // From the record just stored: a failing read-back must not disown a change that is on disk.
  auto new_token = revision(profile);
  if (!new_token) {
    return fail(std::move(new_token).error());
  }
  return edit_of(profile, std::get<models::RemoteSubscriptionSource>(profile.source),
                 std::move(new_token).value());
}

}  // namespace

// Gives the form in which addresses are stored and compared, or nothing for an address the check
// refuses.
std::optional<std::string> normalised_url(std::string_view url) {
  auto accepted = subscription::validate_subscription_url(url);
  if (!accepted) {
    return std::nullopt;
  }
  return accepted->href();
}

// Any difference in the written record gives another token, not just one in the editable fields: a
// save that only moves `updated_at` outdates the tokens handed out before. An exception while
// writing the record becomes an error result here.
Result<std::string> revision(const models::ProfileRecord& profile) {
  try {
    return base::sha256_hex(record::write_compact(profile));
  } catch (const std::exception&) {
    return fail(AppError::config(std::string(kTokenFailed)));
  }
}

// Takes no permit: if the profile changes after this read, the token no longer matches and the
// later save is refused.
Result<Edit> read(const storage::AppStorage& storage, const base::Uuid& profile_id) {
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  const auto* remote = std::get_if<models::RemoteSubscriptionSource>(&profile->source);
  if (remote == nullptr) {
    return fail(AppError::invalid_input(std::string(kReadNotRemote)));
  }
  auto token = revision(*profile);
  if (!token) {
    return fail(std::move(token).error());
  }
  return edit_of(*profile, *remote, std::move(token).value());
}

base::Result<Edit, AppErrorDto> save_subscription_edit(
    user_rules::ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
    const Edit& edit, bool confirmed) {
  // Tested first, so an unconfirmed request neither takes the permit nor reads the store.
  if (!confirmed) {
    return fail(AppError::invalid_input(std::string(kNotConfirmed)).dto());
  }
  auto saved = save(guard, storage, edit);
  if (!saved) {
    return fail(saved.error().dto());
  }
  return std::move(saved).value();
}

}  // namespace quorvine::subscription_edit
