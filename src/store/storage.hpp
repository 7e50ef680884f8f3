#pragma once
// The application-data folder: its layout, the private atomic writer every stored record goes
// through, and one method per stored file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "config_tx/user_rules.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::storage {

namespace fs = std::filesystem;

// The application identifier that names the per-user data folder.
inline constexpr std::string_view kApplicationIdentifier = "com.nolbrek.pallidon";

// Replaces the whole content of `path` with `bytes`; the result is a regular file of mode 0600.
// The target name holds the old or the new content at every moment, and the new content is never
// readable by others, not even while it is being written.
Status write_private_atomic(const fs::path& path, std::string_view bytes);

// Sets a file's permission bits to 0600.
Status set_private_file_permissions(const fs::path& path);

// Folders to 0700 and regular files to 0600, recursively; symbolic links are never followed.
Status secure_existing_tree(const fs::path& path);

// Told when a write succeeded but its backup could not be removed (the next write removes it).
using LeftoverBackupSink = std::function<void(const fs::path& backup, const AppError& error)>;
LeftoverBackupSink& leftover_backup_sink();

// Replaces the rename of the temporary file over the target, to make it fail in tests; null
// restores the real one.
void set_rename_for_test(int (*rename_function)(const char*, const char*));

// Reads a whole file. A target that is missing while its `.<name>.backup` is present (a write was
// cut off in its swap) is restored from the backup first.
Result<std::string> read_file(const fs::path& path);

// True when the file exists, or was being replaced and is restored from its backup.
bool file_present(const fs::path& path);

template <typename T>
Status write_json_atomic(const fs::path& path, const T& value) {
  return write_private_atomic(path, record::write_pretty(value));
}

template <typename T>
Result<T> read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    return fail(std::move(text).error());
  }
  auto decoded = record::parse<T>(*text);
  if (!decoded) {
    return fail(AppError::io(std::move(decoded).error()));
  }
  return std::move(decoded).value();
}

// Checks of side documents whose owners live in other subsystems. Each owner installs its check;
// until then a document is accepted when it has the record's shape.
struct SideDocumentChecks {
  std::function<Status(const user_rules::UserRulesDocument&)> user_rules;
  std::function<Status(std::string_view json)> programs;
  std::function<Status(std::string_view json)> cost_preferences;
  // The domain routing document (local-routing/domains.json): read and checked by its owner.
  std::function<Result<std::string>(const fs::path& root)> domain_routing;
};

// The process-wide checks; owners replace their entry at start-up.
SideDocumentChecks& side_document_checks();

// Size limits of the side documents, checked before a byte is read.
inline constexpr std::uintmax_t kUserRulesLimit = 16 * 1024 * 1024;
inline constexpr std::uintmax_t kProgramsLimit = 4 * 1024 * 1024;
inline constexpr std::uintmax_t kCostPreferencesLimit = 1024 * 1024;
inline constexpr std::uintmax_t kManualNodeLimit = 4096;

// A handle on the application-data folder: only its canonical root. Cheap to open again wherever a
// file is needed; it holds no open files, caches or locks.
class AppStorage {
 public:
  // ~/Library/Application Support/com.nolbrek.pallidon of the current user.
  static Result<AppStorage> from_app();
  static Result<AppStorage> from_root(const fs::path& root);

  const fs::path& root() const { return root_; }
  fs::path profile_dir(const base::Uuid& profile_id) const;
  fs::path revision_dir(const base::Uuid& profile_id, const base::Uuid& revision_id) const;

  // Settings and session state.
  Result<models::AppSettings> settings() const;
  Status save_settings(const models::AppSettings& settings) const;
  Result<models::PersistentAppState> state() const;
  Status save_state(const models::PersistentAppState& state) const;

  // Profiles.
  Result<models::ProfileRecord> create_profile(std::string_view name,
                                               models::ProfileSource source) const;
  Status save_profile(const models::ProfileRecord& profile) const;
  Result<models::ProfileRecord> load_profile(const base::Uuid& profile_id) const;
  Result<std::vector<models::ProfileRecord>> list_profiles() const;

  // Revisions.
  Result<models::ConfigRevision> save_revision(
      const base::Uuid& profile_id, std::string_view source_text, std::string_view effective_text,
      std::optional<models::SubscriptionMetadata> subscription,
      models::ValidationReport validation, models::OpenAiPolicy policy) const;
  Result<models::ConfigRevision> load_revision(const base::Uuid& profile_id,
                                               const base::Uuid& revision_id) const;
  Result<std::vector<models::ConfigRevision>> list_revisions(const base::Uuid& profile_id) const;
  // `file_name` is "source.yaml" or "effective.yaml".
  Result<std::string> read_revision_file(const base::Uuid& profile_id,
                                         const base::Uuid& revision_id,
                                         std::string_view file_name) const;
  Result<models::ProfileRecord> select_revision(const base::Uuid& profile_id,
                                                const base::Uuid& revision_id, bool activate,
                                                std::optional<std::string> effective) const;

  // The configuration the kernel runs (runtime/active.yaml).
  Result<std::optional<std::string>> active_runtime_config() const;
  Status restore_active_runtime_config(const std::optional<std::string>& text) const;

  // Bounded reads of side documents.
  Result<user_rules::UserRulesDocument> user_rules() const;
  // The program list as JSON text, or the empty document's text when there is none.
  Result<std::string> programs() const;
  // The profile's cost preferences as compact JSON text, or the defaults.
  Result<std::string> openai_costs(const base::Uuid& profile_id) const;
  Result<std::optional<std::string>> openai_manual_node(const base::Uuid& profile_id) const;

  // The clock for the times the store stamps; tests replace it.
  void set_clock_for_test(const base::Clock* clock) { clock_ = clock; }

 private:
  explicit AppStorage(fs::path root) : root_(std::move(root)) {}
  base::Timestamp now() const { return clock_->now(); }
  Status fill_policy_side_documents(const base::Uuid& profile_id,
                                    models::OpenAiPolicy& policy) const;

  fs::path root_;
  const base::Clock* clock_ = &base::Clock::system();
};

}  // namespace quorvine::storage
