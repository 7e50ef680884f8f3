/*
 * Fills an application-data folder through the real store: settings first, then a profile, its
 * revision and the selection of that revision. Each step needs the one before it, and the first
 * refusal is thrown with the store's display text, leaving the earlier steps stored.
 */
#include "support/stored_profile.hpp"

#include <stdexcept>
#include <string>

#include "store/storage.hpp"
#include "support/free_port.hpp"

namespace quorvine::test {

base::Uuid store_profile(const std::filesystem::path& data, models::ProfileSource source,
                         bool active, std::string_view profile_text) {
  const auto refused = [](const AppError& error) { return std::runtime_error(error.display()); };
  auto store = storage::AppStorage::from_root(data);
  if (!store.ok()) {
    throw refused(store.error());
  }
  auto settings = store->settings();
  if (!settings.ok()) {
    throw refused(settings.error());
  }
  settings->controller_port = free_port();
  settings->mixed_port = free_port();
  if (auto saved = store->save_settings(*settings); !saved.ok()) {
    throw refused(saved.error());
  }
  auto profile = store->create_profile("direct", std::move(source));
  if (!profile.ok()) {
    throw refused(profile.error());
  }
  const std::string text(profile_text);
  // The validation report is written by hand: the text is marked as checked by the native core
  // although no core runs here.
  auto revision = store->save_revision(
      profile->id, text, text, std::nullopt,
      models::ValidationReport{
          .valid = true, .warnings = {}, .errors = {}, .native_core_validated = true},
      profile->openai_policy);
  if (!revision.ok()) {
    throw refused(revision.error());
  }
  // The revision is selected for the profile even when `active` is false.
  if (auto selected = store->select_revision(profile->id, revision->id, active, std::nullopt);
      !selected.ok()) {
    throw refused(selected.error());
  }
  return profile->id;
}

}  // namespace quorvine::test
