#pragma once
// The bundle's protection during an install: a checked copy of the running bundle in a staging
// folder beside it, the replacement with its check and rollback, and the removal of the copy once
// the new version has started.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"

namespace quorvine::macos_update_install {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagingPrefix = ".quorvine-update-";
inline constexpr std::string_view kPreviousBundle = "previous.app";
inline constexpr std::string_view kFailedBundle = "failed.app";
inline constexpr std::string_view kMarkerName = "backup.json";
inline constexpr std::uintmax_t kMaxMarkerBytes = 4096;
inline constexpr std::chrono::seconds kCopyLimit{90};
inline constexpr std::chrono::milliseconds kCopyPoll{50};
inline constexpr std::string_view kCopyTool = "/usr/bin/ditto";

// An update error carrying a fixed text.
AppError error(std::string text);

// An error's display text as part of an update error's own text: an update error's prefix is
// said once, by the outermost, so an inner update error gives its text alone.
std::string inner_display(const AppError& error);

// Whether `RetainedBackup::install` failed before anything moved: the bundle in place is the one
// that runs.
bool left_unchanged(const AppError& error);

// The copy tool and its time limits; tests point them elsewhere.
struct CopyOptions {
  fs::path tool;  // empty: kCopyTool under the application's platform root
  std::chrono::nanoseconds limit = kCopyLimit;
  std::chrono::nanoseconds poll = kCopyPoll;
};

class RetainedBackup;

// A checked copy of the running bundle in a fresh staging folder, removed when discarded.
class Backup {
 public:
  static Result<Backup> prepare(const CopyOptions& options = {});

  Backup(Backup&& other) noexcept;
  Backup& operator=(Backup&&) = delete;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup();

  const fs::path& root() const { return root_; }
  const fs::path& staging() const { return staging_; }

  // Writes backup.json and keeps the folder for good; on failure the folder is removed.
  Result<RetainedBackup> retain(std::string target) &&;

 private:
  Backup(fs::path root, fs::path staging) : root_(std::move(root)), staging_(std::move(staging)) {}

  fs::path root_;
  fs::path staging_;  // empty once released
};

// A backup whose staging folder stays on disk.
class RetainedBackup {
 public:
  const fs::path& root() const { return root_; }
  const fs::path& staging() const { return staging_; }
  const std::string& target() const { return target_; }

  // Puts the new bundle in place with `replace` and checks it; any failure rolls back to the
  // old bundle, unless the old bundle was never touched. A failure keeps this staging folder for
  // diagnosis and removes those older failed installs left beside the bundle.
  Status install(const std::function<Status()>& replace) &&;

 private:
  friend class Backup;
  RetainedBackup(fs::path root, fs::path staging, std::string target)
      : root_(std::move(root)), staging_(std::move(staging)), target_(std::move(target)) {}

  // Removes the other staging folders beside the bundle that hold a failed install of it.
  void remove_earlier_failures() const;

  fs::path root_;
  fs::path staging_;
  std::string target_;
};

// Removes the backup folder recorded for `bundle` once `target` runs from it; a backup that is
// not found is already gone. Anything unexpected leaves the folder in place.
Status confirm_backup(const fs::path& bundle, const fs::path& backup, std::string_view target);

}  // namespace quorvine::macos_update_install
