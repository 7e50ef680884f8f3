#pragma once
// The application-data folder: its layout, the private atomic writer every stored record goes
// through, and one method per stored file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/subscription_progress.hpp"
#include "store/user_rule_records.hpp"

namespace quorvine::storage {

namespace fs = std::filesystem;

// The application identifier that names the per-user data folder.
inline constexpr std::string_view kApplicationIdentifier = "com.nolbrek.pallidon";

// Replaces the whole content of `path` with `bytes`; the result is a regular file of mode 0600.
// The target name holds the old or the new content at every moment (one rename swaps them, so no
// backup is kept), and the new content is never readable by others, not even while it is being
// written. The temporary sibling stays locked until the rename, so that opening the store never
// takes it for one a dead writer left.
Status write_private_atomic(const fs::path& path, std::string_view bytes);

// Removes a stored file: its leftover backup first, so that no read brings it back, then the file,
// then the folder entry is synced. A missing file is not an error.
Status remove_private_file(const fs::path& path);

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

// Reads a whole file. A target that is missing while its `.<name>.backup` is present (a writer of
// an earlier release was cut off in its swap) is restored from the backup first. Every failure
// but a refused link or special file names the file.
Result<std::string> read_file(const fs::path& path);

// The error of a failed read of a stored file, naming it: a link, a special file or the system's
// error.
AppError read_error(const fs::path& path, const std::error_code& code);

// The error of a failed write of a stored file or folder (one made, changed or removed), naming
// it with the system's error.
AppError write_error(const fs::path& path, const std::error_code& code);

// A stored document that cannot be decoded, named, in the application's words; the reader's
// text goes to the log.
AppError decode_error(const fs::path& path, std::string_view reader_text);

// Whether an entry exists, a last link not followed. Only a missing entry (ENOENT) is absent; any
// other failure of the look (a link loop, a file in place of a folder, a folder that may not be
// searched, an I/O error) is an error naming the entry.
Result<bool> entry_present(const fs::path& path);

// True when the file exists, or was being replaced and is restored from its backup; false only
// when it is missing (ENOENT); see entry_present. No reader may take an unreadable document for
// an absent one, or a save would replace it.
Result<bool> file_present(const fs::path& path);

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
    return fail(decode_error(path, decoded.error()));
  }
  return std::move(decoded).value();
}

// Checks of side documents whose owners live in higher layers; the storage handle receives them
// when it is opened. An empty check accepts a document that has the record's shape; without a
// domain-routing reader, the document is read as stored (compact JSON, "null" when absent).
struct SideDocumentChecks {
  std::function<Status(const user_rules::UserRulesDocument&)> user_rules{};
  std::function<Status(std::string_view json)> programs{};
  std::function<Status(std::string_view json)> cost_preferences{};
  // The domain routing document (local-routing/domains.json): read and checked by its owner.
  std::function<Result<std::string>(const fs::path& root)> domain_routing{};
};

// Size limits of the side documents, checked before a byte is read.
inline constexpr std::uintmax_t kUserRulesLimit = 16 * 1024 * 1024;
inline constexpr std::uintmax_t kProgramsLimit = 4 * 1024 * 1024;
inline constexpr std::uintmax_t kCostPreferencesLimit = 1024 * 1024;
inline constexpr std::uintmax_t kManualNodeLimit = 4096;
inline constexpr std::uintmax_t kSubscriptionStatusLimit = 16 * 1024;

// The journal of a profile deletion (profile-deletion.json): while it exists, the profile is to be
// deleted, and the next start completes the deletion.
struct ProfileDeletion {
  base::Uuid profile_id;
  bool was_active = false;  // the state named it as the active profile when the deletion began
};

inline auto record_table(record::Tag<ProfileDeletion>) {
  return record::table<ProfileDeletion>(
      "ProfileDeletion", record::required("profile_id", &ProfileDeletion::profile_id),
      record::required("was_active", &ProfileDeletion::was_active));
}

// A mutex that stays refused once an operation holding it ended by an exception: what that
// operation left on disk is unknown, so nothing else may build on it.
class ObservationLock {
 public:
  constexpr ObservationLock() = default;
  ObservationLock(const ObservationLock&) = delete;
  ObservationLock& operator=(const ObservationLock&) = delete;

  // Runs `operation` holding the lock. A broken lock fails at once with AppError::Io carrying
  // `broken_text`; an exception escaping `operation` marks the lock broken and propagates.
  Status run(std::string_view broken_text, const std::function<Status()>& operation);

 private:
  std::mutex mutex_;
  bool broken_ = false;
};

// Held across every profile deletion, its recovery at start-up and every subscription-status
// write, so that no status lands in a profile being deleted and no two deletions interleave.
inline constinit ObservationLock OBSERVATION_WRITE;

// Places in a profile deletion where a test stops the process, to check what the next start makes
// of the files left behind.
enum class DeletionPoint {
  JournalWritten,
  StateDetached,
  FolderRenamed,
  TombstoneEntryRemoved,
};

// Called at each point; null removes the hook.
void set_deletion_fault_for_test(void (*fault)(DeletionPoint));

// Which observation of a profile's subscription status a request updates.
enum class ObservationKind : std::uint8_t { ConfigDownload, QuotaCheck };

// A handle on the application-data folder: only its canonical root. Cheap to open again wherever a
// file is needed; it holds no open files, caches or locks.
class AppStorage {
 public:
  // ~/Library/Application Support/com.nolbrek.pallidon of the current user.
  // `checks` are the side-document checks of their owners (none: shape only).
  static Result<AppStorage> from_app(SideDocumentChecks checks = {});
  // A fixed subfolder that is a symbolic link is refused. The first open of a root in a process
  // removes the writer's temporaries that no live writer holds.
  static Result<AppStorage> from_root(const fs::path& root, SideDocumentChecks checks = {});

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
      std::optional<models::SubscriptionMetadata> subscription, models::ValidationReport validation,
      models::OpenAiPolicy policy) const;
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

  // Writes of the side documents. Each refuses what its bounded read would refuse, so that a
  // saved document can always be read back.
  Status save_user_rules(const user_rules::UserRulesDocument& document) const;
  // `document` is the program list as JSON text; it is stored with schemaVersion 3. The first save
  // over a list of version 1 or 2 keeps its bytes in proxy-programs.v<N>.backup.json.
  Status save_programs(std::string_view document) const;
  // `preferences` is the cost preferences as JSON text, stored pretty.
  Status save_openai_costs(const base::Uuid& profile_id, std::string_view preferences) const;
  // None stores `null`: the choice is cleared, the file kept.
  Status save_openai_manual_node(const base::Uuid& profile_id,
                                 const std::optional<std::string>& name) const;

  // The profile's subscription status; none when the file is missing, too large, defective or
  // unreadable.
  std::optional<models::SubscriptionStatus> subscription_status(const base::Uuid& profile_id) const;
  // Merges one observed request into the status. Observations whose request began before the one
  // already recorded (per kind, and separately at the top level) or before the profile's source
  // last changed do not overwrite it.
  Status record_subscription_observation(
      const base::Uuid& profile_id, const std::optional<models::SubscriptionUsage>& usage,
      const std::optional<AppError>& failure, base::Timestamp request_started_at,
      ObservationKind kind, const std::optional<subscription_task::Snapshot>& outcome) const;

  // Stores the chosen interface language and clears the pending choice; writes nothing when both
  // are already so. The preference is checked by the caller.
  Result<models::AppSettings> save_locale_preference(std::string_view preference) const;

  // Crash-safe profile deletion. Each takes OBSERVATION_WRITE itself.
  // The user's deletion: journal, commit, finish; a failed commit is rolled back.
  Status delete_profile_transaction(const base::Uuid& profile_id) const;
  // STATE_CONFLICT while the journal of an earlier deletion is still present.
  Status refuse_unfinished_deletion() const;
  // At start-up: completes a deletion whose journal is present.
  Status recover_profile_deletion() const;
  // Removes the folder of a profile that is not active; no journal, settings untouched.
  Status delete_profile(const base::Uuid& profile_id) const;

  // The clock for the times the store stamps; tests replace it.
  void set_clock_for_test(const base::Clock* clock) { clock_ = clock; }

 private:
  AppStorage(fs::path root, SideDocumentChecks checks)
      : root_(std::move(root)),
        checks_(std::make_shared<const SideDocumentChecks>(std::move(checks))) {}
  base::Timestamp now() const { return clock_->now(); }
  // The owners' checks; an absent one passes.
  Status check_user_rules(const user_rules::UserRulesDocument& document) const;
  Status check_programs(std::string_view json) const;
  Status check_cost_preferences(std::string_view json) const;
  Status fill_policy_side_documents(const base::Uuid& profile_id,
                                    models::OpenAiPolicy& policy) const;
  Status keep_programs_backup(std::uint32_t version) const;
  // The subscription status as the recorder reads it: none when missing, too large or defective;
  // an error naming the file when it is there but cannot be read.
  Result<std::optional<models::SubscriptionStatus>> stored_subscription_status(
      const base::Uuid& profile_id) const;
  // Detach the profile and move its folder aside; then remove what is left. Both are idempotent
  // and run only under OBSERVATION_WRITE.
  Status commit_profile_deletion(const base::Uuid& profile_id, bool was_active) const;
  Status finish_profile_deletion(const base::Uuid& profile_id) const;

  fs::path root_;
  std::shared_ptr<const SideDocumentChecks> checks_;  // shared by the handle's copies
  const base::Clock* clock_ = &base::Clock::system();
};

}  // namespace quorvine::storage
