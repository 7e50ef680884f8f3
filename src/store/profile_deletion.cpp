// Profile deletion that a crash at any point leaves either undone or, at the next start, completed:
// a journal is written first, and the folder is moved aside before it is removed.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "store/storage.hpp"

namespace quorvine::storage {
namespace {

constexpr std::string_view kJournalFile = "profile-deletion.json";
constexpr std::string_view kTombstonePrefix = ".deleted-profile-";
constexpr std::string_view kLockBroken = "订阅记录锁已损坏";
constexpr std::string_view kUnfinishedDeletion = "上次删除尚未清理完成，请重启应用后重试。";

// Null by default, which makes each reached() call do nothing. The deletion points below run
// inside ObservationLock::run, so a hook that throws also marks that lock broken and later
// operations under it are refused.
void (*g_deletion_fault)(DeletionPoint) = nullptr;

void reached(DeletionPoint point) {
  if (g_deletion_fault != nullptr) {
    g_deletion_fault(point);
  }
}

fs::path journal_path(const AppStorage& storage) {
  return storage.root() / kJournalFile;
}

// The name is derived from the profile id alone, so recovery can find the moved folder again with
// nothing more than the id read from the journal.
fs::path tombstone_path(const AppStorage& storage, const base::Uuid& profile_id) {
  return storage.root() / (std::string(kTombstonePrefix) + profile_id.to_string());
}

// Removes a folder and everything in it. Entries go one at a time, so a crash can leave the folder
// partly emptied; the next finish removes the rest.
Status remove_tree(const fs::path& folder) {
  std::error_code code;
  // symlink_status looks at the path itself, so a link to a directory is removed as a link and its
  // target is not emptied. A path that is already gone passes too, because fs::remove reports no
  // error for it.
  if (!fs::is_directory(fs::symlink_status(folder, code))) {
    fs::remove(folder, code);
    return code ? Status(fail(write_error(folder, code))) : Status{};
  }
  // The entries are collected before the first removal, since the standard leaves open whether a
  // running directory_iterator still shows entries deleted meanwhile. An iteration error also ends
  // the loop and is checked after it.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    entries.push_back(it->path());
  }
  if (code) {
    return fail(read_error(folder, code));
  }
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, code);
    if (code) {
      return fail(write_error(entry, code));
    }
    reached(DeletionPoint::TombstoneEntryRemoved);
  }
  fs::remove(folder, code);
  if (code) {
    return fail(write_error(folder, code));
  }
  return {};
}

// Puts back what a failed commit changed; the first failing step stops the rollback.
Status roll_back_deletion(const AppStorage& storage, const base::Uuid& profile_id,
                          const models::AppSettings& settings,
                          const std::optional<std::string>& runtime_config,
                          const models::PersistentAppState& state) {
  // The tombstone exists only if the commit got as far as its rename. Without one, the folder was
  // never moved and only the records need restoring.
  const fs::path tombstone = tombstone_path(storage, profile_id);
  auto moved = entry_present(tombstone);
  if (!moved) {
    return fail(std::move(moved).error());
  }
  if (*moved && ::rename(tombstone.c_str(), storage.profile_dir(profile_id).c_str()) != 0) {
    return fail(write_error(tombstone, std::error_code(errno, std::generic_category())));
  }
  if (auto saved = storage.save_settings(settings); !saved) {
    return saved;
  }
  if (auto restored = storage.restore_active_runtime_config(runtime_config); !restored) {
    return restored;
  }
  // The old state goes back after the folder and the runtime configuration it refers to are in
  // place.
  if (auto saved = storage.save_state(state); !saved) {
    return saved;
  }
  // The journal goes last. If an earlier step fails or the process dies before this, it is still
  // there, and the next recovery completes the deletion instead of undoing it.
  return remove_private_file(journal_path(storage));
}

}  // namespace

// Holds the mutex for the whole operation, so a sequence of reads and writes is not interleaved
// with another one under the same lock. A returned failure leaves the lock usable. An exception
// sets broken_ and is rethrown, because the files may be half changed; each later call then fails
// with broken_text without running its operation.
Status ObservationLock::run(std::string_view broken_text,
                            const std::function<Status()>& operation) {
  std::lock_guard guard(mutex_);
  if (broken_) {
    return fail(AppError::io(std::string(broken_text)));
  }
  try {
    return operation();
  } catch (...) {
    broken_ = true;
    throw;
  }
}

void set_deletion_fault_for_test(void (*fault)(DeletionPoint)) {
  g_deletion_fault = fault;
}

Status AppStorage::delete_profile_transaction(const base::Uuid& profile_id) const {
  return OBSERVATION_WRITE.run(kLockBroken, [&]() -> Status {
    if (auto profile = load_profile(profile_id); !profile) {
      return fail(std::move(profile).error());
    }
    auto state = this->state();
    if (!state) {
      return fail(std::move(state).error());
    }
    // Recorded before the commit clears the active profile. The journal carries it so that a
    // repeated commit can still tell whether the runtime configuration belonged to this profile.
    const bool was_active = state->active_profile_id == profile_id;
    if (was_active && state->desired_running) {
      return fail(AppError::conflict("请先停止当前代理，再删除正在使用的配置。"));
    }
    // Settings, runtime configuration and state are read before anything is written; these copies
    // are what a rollback restores. They live only in memory, which is why a restart can only go
    // forward.
    auto settings = this->settings();
    if (!settings) {
      return fail(std::move(settings).error());
    }
    auto runtime_config = active_runtime_config();
    if (!runtime_config) {
      return fail(std::move(runtime_config).error());
    }
    // There is one journal path for all profiles, so writing a second journal would overwrite the
    // record of a deletion that still has to be finished.
    if (Status clear = refuse_unfinished_deletion(); !clear) {
      return clear;
    }
    const fs::path journal = journal_path(*this);
    if (auto written = write_json_atomic(journal, ProfileDeletion{profile_id, was_active});
        !written) {
      return written;
    }
    reached(DeletionPoint::JournalWritten);

    Status committed = commit_profile_deletion(profile_id, was_active);
    if (committed) {
      // A failure here keeps the journal; the next start finishes the deletion.
      return finish_profile_deletion(profile_id);
    }
    // After a complete rollback the caller gets the error that stopped the commit. If the rollback
    // fails too, the message asks for a restart instead, so that recovery can run.
    if (roll_back_deletion(*this, profile_id, *settings, *runtime_config, *state)) {
      return committed;
    }
    return fail(AppError::io("删除尚未完成，记录已保留；请重启应用完成恢复后重试。"));
  });
}

Status AppStorage::refuse_unfinished_deletion() const {
  auto unfinished = file_present(journal_path(*this));
  if (!unfinished) {
    return fail(std::move(unfinished).error());
  }
  if (*unfinished) {
    return fail(AppError::conflict(std::string(kUnfinishedDeletion)));
  }
  return {};
}

// Detaches the profile and moves its folder aside, in steps that can be repeated after a crash. If
// the process died right after StateDetached, the second run finds no active profile and
// was_active true, removes the runtime configuration, then goes on to settings and folder. It
// takes no lock itself; both callers already hold OBSERVATION_WRITE.
Status AppStorage::commit_profile_deletion(const base::Uuid& profile_id, bool was_active) const {
  auto state = this->state();
  if (!state) {
    return fail(std::move(state).error());
  }
  if (state->active_profile_id == profile_id) {
    state->active_profile_id.reset();
    state->active_revision_id.reset();
    state->desired_running = false;
    state->updated_at = now();
    if (auto saved = save_state(*state); !saved) {
      return saved;
    }
    reached(DeletionPoint::StateDetached);
    if (was_active) {
      if (auto removed = restore_active_runtime_config(std::nullopt); !removed) {
        return removed;
      }
    }
  } else if (!state->active_profile_id && was_active) {
    // A commit run again after the state was saved; the kernel's file still belongs to the
    // deleted profile. When another profile became active, the file is that profile's.
    if (auto removed = restore_active_runtime_config(std::nullopt); !removed) {
      return removed;
    }
  }

  auto settings = this->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // Only an outbound that names this profile is dropped; one that belongs to another profile
  // stays.
  if (settings->manual_outbound && settings->manual_outbound->profile_id == profile_id) {
    settings->manual_outbound.reset();
    if (auto saved = save_settings(*settings); !saved) {
      return saved;
    }
  }

  const fs::path folder = profile_dir(profile_id);
  auto present = entry_present(folder);
  if (!present) {
    return fail(std::move(present).error());
  }
  // An absent folder is not an error: a repeated commit finds it already renamed. The rename moves
  // the whole folder in one step, so a crash leaves it under one name or the other, never split.
  if (*present) {
    if (::rename(folder.c_str(), tombstone_path(*this, profile_id).c_str()) != 0) {
      return fail(write_error(folder, std::error_code(errno, std::generic_category())));
    }
    reached(DeletionPoint::FolderRenamed);
  }
  return {};
}

// Empties the tombstone before removing the journal. A crash between the two leaves a journal
// without a tombstone, and the next run skips the removal and just deletes the journal.
Status AppStorage::finish_profile_deletion(const base::Uuid& profile_id) const {
  const fs::path tombstone = tombstone_path(*this, profile_id);
  auto present = entry_present(tombstone);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (*present) {
    if (auto removed = remove_tree(tombstone); !removed) {
      return removed;
    }
  }
  return remove_private_file(journal_path(*this));
}

// Replays the commit and the finish from the journal, and succeeds at once when there is none. If
// any step fails, the journal stays, so the call can be repeated, and new transactional deletions
// are refused until it succeeds.
Status AppStorage::recover_profile_deletion() const {
  return OBSERVATION_WRITE.run(kLockBroken, [&]() -> Status {
    const fs::path journal = journal_path(*this);
    auto present = file_present(journal);
    if (!present) {
      return fail(std::move(present).error());
    }
    if (!*present) {
      return {};
    }
    auto deletion = read_json<ProfileDeletion>(journal);
    if (!deletion) {
      return fail(std::move(deletion).error());
    }
    if (auto committed = commit_profile_deletion(deletion->profile_id, deletion->was_active);
        !committed) {
      return committed;
    }
    return finish_profile_deletion(deletion->profile_id);
  });
}

// Removes the folder directly, without journal or tombstone. The active profile is refused even
// when it is not running, so no state or runtime configuration has to be detached here.
Status AppStorage::delete_profile(const base::Uuid& profile_id) const {
  return OBSERVATION_WRITE.run(kLockBroken, [&]() -> Status {
    auto state = this->state();
    if (!state) {
      return fail(std::move(state).error());
    }
    if (state->active_profile_id == profile_id) {
      return fail(AppError::conflict("正在使用的配置不能删除"));
    }
    const fs::path folder = profile_dir(profile_id);
    auto present = entry_present(folder);
    if (!present) {
      return fail(std::move(present).error());
    }
    if (!*present) {
      return fail(AppError::not_found("profile " + profile_id.to_string()));
    }
    std::error_code code;
    fs::remove_all(folder, code);
    if (code) {
      return fail(write_error(folder, code));
    }
    return {};
  });
}

}  // namespace quorvine::storage
