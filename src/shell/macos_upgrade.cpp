/*
 * Carries the helper service and the login item across a replacement of the application bundle.
 * `prepare` writes a marker file before it unregisters them; at the next start `bootstrap` finds
 * the marker, raises the pending flags and has `recover` register them again, and the marker is
 * deleted only once nothing is left to restore. A failed recovery keeps the marker for a later
 * try, and one that waits for the user's approval is taken up again by `resume_after_approval`.
 * The process-wide flags mirror the marker for `status_override`. Startup recovery, the approval
 * recheck and the reset take the configuration permit before they change the marker.
 */
#include "shell/macos_upgrade.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/build_version.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/code_signature.hpp"
#include "platform/service_management.hpp"
#include "shell/startup_macos.hpp"
#include "store/app_log.hpp"
#include "tun_client/admin.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::macos_upgrade {
namespace {

namespace admin = tun_service::admin;
namespace registry = platform::service_management;
using tun_service::TunHelperState;
using tun_service::TunHelperStatus;

constexpr std::string_view kBuiltInIdentifier = tun_service::codesign::kBundleIdentifier;
constexpr std::string_view kArchiveInfix = ".archived-";

// The flags are separate atomics, so they can be read without a lock but do not change together.
// `pending` means a hand-over is unfinished, `tun_pending` that it concerns the helper; the helper
// status is overridden only while both are set.
struct State {
  std::atomic<bool> pending{false};
  std::atomic<bool> tun_pending{false};
  std::atomic<bool> awaiting_approval{false};
  std::atomic<bool> approval_recheck{false};
  std::atomic<bool> stale_rebind_attempted{false};
  std::mutex failure_mutex;
  std::optional<std::string> failure;  // under failure_mutex
};

State& state() {
  static State instance;
  return instance;
}

// Returns a copy, so no caller reads the text after the lock is released.
std::optional<std::string> current_failure() {
  State& s = state();
  const std::lock_guard hold(s.failure_mutex);
  return s.failure;
}

// The text kept for the status and the log: the error after the hand-over's own prefix.
std::string failure_text(const AppError& error) {
  return app_log::sanitize(std::string(kPendingPrefix) + error.display());
}

AppError mismatch() {
  return AppError::platform(std::string(kMismatchText));
}

// The path's own metadata, a link not followed; the error of the look, if any.
std::error_code metadata_error(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

// The running bundle's canonical path.
Result<fs::path> running_bundle() {
  auto root = tun_service::codesign::bundle_root();
  if (!root) {
    return fail(AppError::platform(std::move(root).error()));
  }
  std::error_code error;
  fs::path canonical = fs::canonical(*root, error);
  if (error) {
    return fail(AppError::from_io(error));
  }
  return canonical;
}

// Syncing a file does not make its directory entry durable, so a rename or deletion counts as done
// only after this. The error number is saved before `close`, which may overwrite it.
Status sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(AppError::from_errno(errno));
  }
  const bool synced = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!synced) {
    return fail(AppError::from_errno(saved));
  }
  return {};
}

// Deletes the marker file and makes the deletion durable.
Status remove_marker(const fs::path& path) {
  // A file already gone counts as removed, so repeating the deletion is harmless; the folder is
  // synced all the same.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(AppError::from_errno(errno));
  }
  if (!path.has_parent_path()) {
    return {};
  }
  return sync_folder(path.parent_path());
}

// Fills in this build's schema and identifier but checks nothing; callers run `validate` on the
// result before they write it.
Marker marker_for(const fs::path& bundle, std::string source, std::string target, bool tun,
                  bool login) {
  return Marker{.schema = kSchema,
                .identifier = std::string(kBuiltInIdentifier),
                .bundle_path = bundle.string(),
                .source_version = std::move(source),
                .target_version = std::move(target),
                .tun_was_enabled = tun,
                .login_was_enabled = login};
}

// Turns the plain-text errors of the service modules into platform errors, so that callers can
// pass them on like their own.
template <typename T>
Result<T> system(base::Result<T, std::string> result) {
  if (!result) {
    return fail(AppError::platform(std::move(result).error()));
  }
  return std::move(result).value();
}

// The marker's path and the marker there, if any.
struct Recorded {
  fs::path path;
  std::optional<Marker> marker;
};

// A missing marker is a success with an empty `marker`; only a path or file that cannot be used is
// an error.
Result<Recorded> recorded(const App& app) {
  auto path = marker_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  auto loaded = load(*path);
  if (!loaded) {
    return fail(std::move(loaded).error());
  }
  return Recorded{std::move(*path), std::move(*loaded)};
}

// The phases in which `check_approved` may start a recovery; in the others it leaves the helper
// alone.
bool kernel_inactive(models::RuntimePhase phase) {
  using P = models::RuntimePhase;
  return phase == P::Uninitialized || phase == P::Stopped || phase == P::Crashed;
}

// The steps of `recover` that can fail. A failed login item is kept in `login_failure` and
// does not stop the helper's registration.
Status recover_steps(const App& app, const fs::path& path, Marker& marker,
                     std::optional<AppError>& login_failure) {
  auto bundle = running_bundle();
  if (!bundle) {
    return fail(std::move(bundle).error());
  }
  auto replaced = marker.validate(app.configured_identifier, *bundle);
  if (!replaced) {
    // A marker this application cannot act on blocks updates and the helper alike, even one
    // that records only the login item: the helper status shows it, with the way to clear it.
    state().tun_pending = true;
    return fail(std::move(replaced).error());
  }
  auto executable = platform::code_signature::running_executable();
  if (!executable) {
    return fail(AppError::from_io(executable.error()));
  }
  if (auto signature = system(tun_service::codesign::validate(*executable)); !signature) {
    return fail(std::move(signature).error());
  }
  auto store = app.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto settings = store->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // The login item comes back only if it was registered at the hand-over and the setting is still
  // on. If the user has switched it off since, nothing is restored and the flag below is cleared
  // as if it had been.
  if (marker.login_was_enabled && settings->launch_at_login) {
    if (Status restored = startup_macos::restore_after_upgrade(); !restored) {
      login_failure = std::move(restored).error();
    }
  }
  if (!login_failure) {
    // Rewritten before the helper is registered, so that a retry never registers it twice.
    marker.login_was_enabled = false;
    if (Status written = persist_marker(path, marker); !written) {
      return written;
    }
  }
  if (marker.tun_was_enabled) {
    record_stage("recover",
                 fmt::format("source={} current={}", marker.source_version, base::build_version()));
    State& s = state();
    // True means the running version has reached the target, so the registration must take over
    // from the source version. False means the source version is still running because the
    // replacement did not happen, and a plain registration puts the helper back.
    auto registered =
        *replaced
            ? system(admin::register_after_upgrade(marker.source_version, s.stale_rebind_attempted))
            : system(admin::register_());
    if (!registered) {
      return fail(std::move(registered).error());
    }
    // Any state but ready is a failure here, so the marker keeps its helper flag and a later
    // `recover` registers again.
    if (registered->state != TunHelperState::Ready) {
      if (registered->state == TunHelperState::RequiresApproval) {
        s.awaiting_approval = true;
      }
      return fail(AppError::platform(registered->message));
    }
    record_stage("ready", fmt::format("version={} protocol={}", base::build_version(),
                                      registered->protocol_version));
    if (login_failure) {
      // The helper is bound; only the login item stays for a later retry.
      marker.tun_was_enabled = false;
      s.tun_pending = false;
      if (Status written = persist_marker(path, marker); !written) {
        return written;
      }
    }
  }
  // Reported only now, so that the helper had its turn first; the marker stays on disk with the
  // login flag still set.
  if (login_failure) {
    return fail(*login_failure);
  }
  return remove_marker(path);
}

}  // namespace

// ---- versions ----

namespace transaction_phase {

std::optional<std::array<std::uint64_t, 3>> tuple(std::string_view version) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t index = 0;
  std::size_t digits = 0;
  std::uint64_t value = 0;
  for (const char c : version) {
    if (c == '.') {
      if (digits == 0 || index == 2) {
        return std::nullopt;
      }
      parts[index++] = value;
      digits = 0;
      value = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 10) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (digits == 0 || index != 2) {
    return std::nullopt;
  }
  parts[2] = value;
  return parts;
}

// Tells where the running version stands in a hand-over; the arrays compare number by number, so
// 1.10.0 is later than 1.9.0. From 1.2.0 to 1.3.0, running 1.3.0 or 1.4.0 gives true, running
// 1.2.0 gives false, and 1.2.5 or 1.1.0 gives none. A source that is not older than the target
// gives none as well.
std::optional<bool> phase(std::string_view source, std::string_view target,
                          std::string_view running) {
  const auto s = tuple(source);
  const auto t = tuple(target);
  const auto r = tuple(running);
  if (!s || !t || !r || !(*s < *t)) {
    return std::nullopt;
  }
  if (*t <= *r) {
    return true;
  }
  if (*r == *s) {
    return false;
  }
  return std::nullopt;
}

}  // namespace transaction_phase

// Succeeds only for a marker of this schema, this application and this very bundle path, so a
// bundle moved since the hand-over is a mismatch. The value is the phase: true once the target
// version or a later one runs, false while the source version still does.
Result<bool> Marker::validate(std::string_view configured, const fs::path& bundle) const {
  if (schema != kSchema || identifier != kBuiltInIdentifier || configured != kBuiltInIdentifier ||
      fs::path(bundle_path) != bundle) {
    return fail(mismatch());
  }
  const auto replaced =
      transaction_phase::phase(source_version, target_version, base::build_version());
  if (!replaced) {
    return fail(mismatch());
  }
  return *replaced;
}

// ---- the marker file ----

Result<fs::path> marker_path(const App& app) {
  if (!app.data_dir) {
    return fail(AppError::io(app.data_dir.error()));
  }
  return *app.data_dir / kMarkerFileName;
}

// Three outcomes: no file is a success without a marker, a usable file is the marker, and anything
// else is an error. `bootstrap` and `reset_marker` rely on the difference between absent and
// unreadable.
Result<std::optional<Marker>> load(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return std::optional<Marker>();
    }
    return fail(AppError::from_errno(errno));
  }
  // A link, a folder or an oversized file is refused before it is opened. Refusals over what the
  // entry is or holds are platform errors, which `reset_marker` takes as leave to archive it;
  // errors of the file system are not.
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMarkerMaxBytes) {
    return fail(AppError::platform(std::string(kMalformedText)));
  }
  // No link is followed even if one took the file's place since the look above.
  auto bytes = base::read_file_prefix(path, kMarkerMaxBytes + 1, base::Links::Refuse);
  if (!bytes) {
    return fail(AppError::from_io(bytes.error()));
  }
  // The read asks for one byte more than the limit, so a file that grew since the look above shows
  // itself here instead of being cut short unnoticed.
  if (bytes->size() > kMarkerMaxBytes) {
    return fail(AppError::platform(std::string(kOversizedText)));
  }
  // Only the object form is a marker.
  const std::string_view text = base::utf8::trim_start(*bytes);
  if (text.empty() || text.front() != '{') {
    return fail(AppError::platform(std::string(kMalformedText)));
  }
  auto parsed = record::parse<Marker>(*bytes);
  if (!parsed.ok()) {
    return fail(AppError::platform(std::string(kMalformedText)));
  }
  return std::optional<Marker>(std::move(*parsed));
}

// Writes a temporary file in the marker's own folder, syncs it, renames it over the marker and
// syncs the folder. A crash therefore leaves the old marker or the new one whole, never a partial
// one. If only the last sync fails, an error is returned although the new marker is already in
// place.
Status persist_marker(const fs::path& path, const Marker& marker) {
  if (!path.has_parent_path()) {
    return fail(AppError::io(std::string(kNoParentText)));
  }
  const fs::path folder = path.parent_path();
  std::error_code created;
  fs::create_directories(folder, created);
  if (created) {
    return fail(AppError::from_io(created));
  }
  const std::string text = record::write_compact(marker);
  fs::path temporary;
  int fd = -1;
  // A name taken by another writer is drawn again.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = folder / (".tmp" + base::random_alphanumeric(6));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return fail(AppError::from_errno(errno));
  }
  // The error number is passed in because `close` and `unlink` may overwrite `errno` before it is
  // reported.
  const auto abandon = [&](int error_number) -> Status {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(AppError::from_errno(error_number));
  };
  std::string_view rest = text;
  // One `write` may take only part of the text: if 150 of 200 bytes are taken, the remaining 50 go
  // into the next round. An interrupted call is repeated with nothing removed.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return abandon(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) {
    return abandon(errno);
  }
  // The descriptor is not closed a second time after a failure, as its number may already belong
  // to another thread's file; only the temporary file is removed.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return fail(AppError::from_errno(saved));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return fail(
        AppError::io(std::string(kPersistFailedPrefix) + AppError::from_errno(saved).text()));
  }
  return sync_folder(folder);
}

// Only a plain "no such file" means there is no marker. A successful look, but also a refused one
// such as permission denied, counts as an entry, so a marker that cannot be examined is not
// mistaken for none.
bool marker_entry_requires_recovery(const std::error_code& metadata) {
  return metadata != std::errc::no_such_file_or_directory;
}

// ---- the process-wide state ----

void record_stage(std::string_view stage, std::string_view detail) {
  admin::record_stage(stage, detail);
}

// Without a text the hand-over counts as still under way, with one as failed; `status_override`
// shows the two differently. `tun_pending` is not touched, so callers set it themselves
// beforehand.
void set_pending(std::optional<std::string> failure) {
  State& s = state();
  s.pending = true;
  const std::lock_guard hold(s.failure_mutex);
  s.failure = std::move(failure);
}

// Leaves `approval_recheck` alone: it belongs to the worker started by `resume_after_approval`,
// which clears it when it ends. Clearing it here would let a second worker start beside the first.
void clear_pending() {
  State& s = state();
  s.pending = false;
  s.tun_pending = false;
  s.stale_rebind_attempted = false;
  s.awaiting_approval = false;
  const std::lock_guard hold(s.failure_mutex);
  s.failure.reset();
}

// The fields are read one after another, so a change made meanwhile can show in some of them and
// not in others.
Flags flags() {
  State& s = state();
  return Flags{.pending = s.pending.load(),
               .tun_pending = s.tun_pending.load(),
               .awaiting_approval = s.awaiting_approval.load(),
               .approval_recheck = s.approval_recheck.load(),
               .stale_rebind_attempted = s.stale_rebind_attempted.load(),
               .failure = current_failure()};
}

void set_flags_for_test(const Flags& value) {
  State& s = state();
  s.pending = value.pending;
  s.tun_pending = value.tun_pending;
  s.awaiting_approval = value.awaiting_approval;
  s.approval_recheck = value.approval_recheck;
  s.stale_rebind_attempted = value.stale_rebind_attempted;
  const std::lock_guard hold(s.failure_mutex);
  s.failure = value.failure;
}

void reset_for_test() {
  clear_pending();
  state().approval_recheck = false;
}

// ---- the hand-over ----

Status preflight(const App& app) {
  // Looks without changing the marker or the registrations, so a hand-over that could not be
  // completed is refused while everything is still in place.
  auto path = marker_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  auto bundle = running_bundle();
  if (!bundle) {
    return fail(std::move(bundle).error());
  }
  auto marker = load(*path);
  if (!marker) {
    return fail(std::move(marker).error());
  }
  if (*marker) {
    // A leftover marker that still fits this application is accepted.
    if (auto valid = (*marker)->validate(app.configured_identifier, *bundle); !valid) {
      return fail(std::move(valid).error());
    }
  }
  if (admin::service().exiting()) {
    return fail(AppError::platform(std::string(macos_service::kExitingRefusal)));
  }
  // The status itself is not used; what counts is that the service can be asked at all.
  if (auto status = system(admin::service().status()); !status) {
    return fail(std::move(status).error());
  }
  return {};
}

Status prepare(const App& app, std::string_view target) {
  if (Status checked = preflight(app); !checked) {
    return checked;
  }
  auto existing = recorded(app);
  if (!existing) {
    return fail(std::move(existing).error());
  }
  auto store = app.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto settings = store->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  auto tun_enabled = system(admin::registration_enabled());
  if (!tun_enabled) {
    return fail(std::move(tun_enabled).error());
  }
  bool login_enabled = false;
  // With the setting off the login item is neither looked at nor carried over, even if an earlier
  // marker holds it.
  if (settings->launch_at_login) {
    auto enabled = startup_macos::native_enabled();
    if (!enabled) {
      return fail(std::move(enabled).error());
    }
    login_enabled = *enabled;
  }
  auto bundle = running_bundle();
  if (!bundle) {
    return fail(std::move(bundle).error());
  }
  // An earlier hand-over may have unregistered a service without restoring it, so asking the
  // system alone would lose it. If the helper is not registered now but the earlier marker has it,
  // `tun` is still true and the new marker carries it on.
  const std::optional<Marker>& earlier = existing->marker;
  const bool tun = *tun_enabled || (earlier && earlier->tun_was_enabled);
  const bool login =
      settings->launch_at_login && (login_enabled || (earlier && earlier->login_was_enabled));
  const Marker marker =
      marker_for(*bundle, std::string(base::build_version()), std::string(target), tun, login);
  // Also refuses a target that is not newer than the running version, before anything is written
  // or unregistered.
  if (auto valid = marker.validate(app.configured_identifier, *bundle); !valid) {
    return fail(std::move(valid).error());
  }
  if (!tun && !login) {
    return {};
  }
  State& s = state();
  s.tun_pending = tun;
  // The marker must be on disk before any service is removed: if the process ends in between, the
  // next start still knows what to restore. For the same reason a failed write returns here with
  // both services untouched.
  if (Status written = persist_marker(existing->path, marker); !written) {
    return written;
  }
  s.stale_rebind_attempted = false;
  set_pending(std::nullopt);
  // A service kept in the marker only from the earlier one is not registered now: left alone.
  if (tun && *tun_enabled) {
    if (auto removed = system(admin::unregister()); !removed) {
      return fail(std::move(removed).error());
    }
  }
  // As with the helper, an item known only from the earlier marker is already detached and is only
  // carried in the new one.
  if (login && login_enabled) {
    return startup_macos::detach_for_upgrade();
  }
  return {};
}

Status recover(const App& app) {
  auto found = recorded(app);
  if (!found) {
    return fail(std::move(found).error());
  }
  // Without a marker there is nothing to restore, so flags left over from an earlier attempt are
  // dropped too.
  if (!found->marker) {
    clear_pending();
    return {};
  }
  const fs::path& path = found->path;
  Marker& marker = *found->marker;
  State& s = state();
  s.tun_pending = marker.tun_was_enabled;
  s.awaiting_approval = false;

  std::optional<AppError> login_failure;
  // The steps change `marker` in place, so below it tells what is still open: once the helper is
  // bound and only the login item failed, its helper flag is off and no approval is looked for.
  Status outcome = recover_steps(app, path, marker, login_failure);
  if (outcome) {
    clear_pending();
    return {};
  }
  const AppError& error = outcome.error();
  // The outcome is the login item's own error when nothing else failed; comparing the texts avoids
  // recording that one twice.
  if (login_failure && error.display() != login_failure->display()) {
    // Both failed: the login item's failure is recorded too.
    record_stage("failed", login_failure->display());
  }
  // The steps may have failed before they learned that the approval is missing, so the service is
  // asked directly. With the flag set, `resume_after_approval` can take up the recovery later.
  if (marker.tun_was_enabled && !s.awaiting_approval) {
    const auto registration = admin::recovery_service_status();
    if (registration && *registration == registry::kRequiresApproval) {
      s.awaiting_approval = true;
    }
  }
  record_stage(s.awaiting_approval ? "waiting_approval" : "failed", error.display());
  // The marker is still there, so the hand-over stays pending, now with the text that explains
  // why.
  set_pending(failure_text(error));
  return outcome;
}

Result<bool> recover_after_install(const App& app) {
  auto found = recorded(app);
  if (!found) {
    return fail(std::move(found).error());
  }
  // Noted before `recover`, which deletes the marker when it succeeds; the caller learns whether
  // there was anything to restore.
  const bool recorded_services = found->marker.has_value();
  if (Status recovered = recover(app); !recovered) {
    return fail(std::move(recovered).error());
  }
  return recorded_services;
}

Status recover_on_startup(const App& app) {
  auto path = marker_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  std::optional<Marker> built;
  // With no marker, the bundle may have been replaced without `prepare`. If a source version is
  // found, a marker is built as if the hand-over had been recorded: with source 1.2.0 and 1.3.0
  // running, the target is 1.3.0. It covers the helper only. If none is found, the start ends here
  // without taking the permit.
  if (!marker_entry_requires_recovery(metadata_error(*path))) {
    auto source = system(admin::overwrite_source());
    if (!source) {
      return fail(std::move(source).error());
    }
    if (!*source) {
      return {};
    }
    auto bundle = running_bundle();
    if (!bundle) {
      return fail(std::move(bundle).error());
    }
    Marker marker =
        marker_for(*bundle, std::move(**source), std::string(base::build_version()), true, false);
    if (auto valid = marker.validate(app.configured_identifier, *bundle); !valid) {
      return fail(std::move(valid).error());
    }
    built = std::move(marker);
  }
  auto permit = user_rules::acquire_configuration(*app.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  // Looked at again because another holder of the permit may have written a marker during the
  // wait; that one is then used and the built one dropped.
  if (built && !marker_entry_requires_recovery(metadata_error(*path))) {
    if (Status written = persist_marker(*path, *built); !written) {
      return written;
    }
    state().tun_pending = true;
    set_pending(std::nullopt);
    record_stage("overwrite",
                 fmt::format("source={} target={}", built->source_version, built->target_version));
  }
  return recover(app);
}

// Sets the flags and reserves the resume before it returns, then leaves the slow part to a worker,
// so the pending state is visible before recovery has begun.
void bootstrap(const App& app) {
  bool pending = false;
  // Assumed true unless a readable marker says otherwise: with the path unknown or the file
  // unreadable, the helper may be involved and is held back as well.
  bool tun = true;
  auto path = marker_path(app);
  if (!path) {
    pending = true;
  } else if (marker_entry_requires_recovery(metadata_error(*path))) {
    pending = true;
    auto loaded = load(*path);
    if (loaded && *loaded) {
      tun = (*loaded)->tun_was_enabled;
    }
  }
  if (pending) {
    state().tun_pending = tun;
    set_pending(std::nullopt);
  }

  std::optional<std::uint64_t> reserved;
  if (app.open_store && app.resume != nullptr) {
    auto store = app.open_store();
    // Each failure is handed on to the next result, so a good `stored` proves that the store and
    // the settings are good too, and one check is enough.
    auto settings = store ? store->settings() : Result<models::AppSettings>(fail(store.error()));
    auto stored =
        settings ? store->state() : Result<models::PersistentAppState>(fail(settings.error()));
    if (stored) {
      const auto plan = app.resume->prepare_expected(*settings, *stored, std::nullopt);
      app.resume->emit();
      if (plan) {
        reserved = plan->generation;
      }
    }
  }

  // Takes a copy of `app`, as the task may run after this call has returned; the inner callback
  // refers to that copy.
  auto task = [app, reserved] {
    Status recovered = recover_on_startup(app);
    if (app.helper_changed) {
      app.helper_changed();
    }
    if (!recovered && !current_failure()) {
      // It failed before `recover` could record it.
      record_stage("failed", recovered.error().display());
      set_pending(failure_text(recovered.error()));
    }
    if (app.await_setup && !app.await_setup()) {
      return;
    }
    // Read anew instead of reusing the values from above, since recovery and setup have run in the
    // meantime.
    auto store = app.open_store();
    if (!store) {
      return;
    }
    auto settings = store->settings();
    auto stored = store->state();
    if (!settings || !stored) {
      return;
    }
    // Skipped after a failed recovery, whose marker may still hold the login item. The resume
    // below goes on either way.
    if (recovered && app.migrate_login_entry) {
      app.migrate_login_entry();
    }
    if (reserved && app.resume != nullptr) {
      app.resume->bootstrap_reserved(*reserved, *settings, *stored,
                                     [&app](session_resume::ResumePlan plan) {
                                       if (app.restore) {
                                         app.restore(std::move(plan));
                                       }
                                     });
    }
  };
  if (app.spawn_blocking) {
    app.spawn_blocking(std::move(task));
  } else {
    task();
  }
}

void resume_after_approval(const App& app) {
  State& s = state();
  // The exchange lets one worker run at a time: the first caller gets false and goes on, a second
  // gets true and leaves. The flag is cleared after a failure as well, so a later call can try
  // again.
  if (!s.awaiting_approval || s.approval_recheck.exchange(true)) {
    return;
  }
  app.spawn_blocking([app] {
    if (Status checked = check_approved(app); !checked) {
      record_stage("approval_recheck_failed", checked.error().display());
    }
    state().approval_recheck = false;
    if (app.helper_changed) {
      app.helper_changed();
    }
  });
}

Status check_approved(const App& app) {
  State& s = state();
  // The wait is pointless once the approval is no longer awaited, for instance after
  // `forget_tun_intent`, or when the application is exiting. It is asked again after each sleep,
  // as either can happen meanwhile.
  const auto ended = [&] {
    return !s.awaiting_approval || (app.resume != nullptr && app.resume->exiting());
  };
  if (ended()) {
    return {};
  }
  if (admin::service().exiting()) {
    return fail(AppError::platform(std::string(macos_service::kExitingRefusal)));
  }
  auto registration = system(admin::service().status());
  // Sleeps at most `kApprovalPolls` times and ends early once the service is enabled or its status
  // cannot be read. Giving up is no error: `awaiting_approval` stays set.
  for (int poll = 0; registration && *registration != registry::kEnabled; ++poll) {
    if (poll == kApprovalPolls) {
      return {};  // not yet; the next focus tries again
    }
    std::this_thread::sleep_for(base::scaled(kApprovalPollStep));
    if (ended()) {
      return {};
    }
    registration = system(admin::recovery_service_status());
  }
  if (!registration) {
    return fail(std::move(registration).error());
  }
  auto permit = user_rules::acquire_configuration(*app.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  // Waiting for the permit may have let another recovery finish or the kernel start, so both are
  // checked again under it. Where the phase cannot be asked, the kernel counts as active and
  // nothing is done.
  if (!s.awaiting_approval || !app.kernel_phase || !kernel_inactive(app.kernel_phase())) {
    return {};
  }
  record_stage("approval_resumed", kApprovalResumedDetail);
  return recover(app);
}

std::optional<TunHelperStatus> status_override() {
  State& s = state();
  if (!s.pending || !s.tun_pending) {
    return std::nullopt;
  }
  const std::optional<std::string> failure = current_failure();
  TunHelperStatus checking;
  checking.supported = true;
  checking.state = TunHelperState::Checking;
  checking.message = std::string(kCheckingText);
  checking.protocol_version = 0;
  checking.runtime_running = false;
  if (!failure) {
    return checking;
  }
  TunHelperStatus real = admin::status();
  // These states already name a problem of their own, so the real status is kept and the failure
  // is added to its last error on a new line. In any other state, even ready, the failure becomes
  // the message of an unreachable helper, because the hand-over is still open.
  switch (real.state) {
    case TunHelperState::RequiresApproval:
    case TunHelperState::Outdated:
    case TunHelperState::NeedsRepair:
    case TunHelperState::InvalidInstallation:
      real.last_error = real.last_error ? *real.last_error + "\n" + *failure : *failure;
      return real;
    default:
      break;
  }
  checking.state = TunHelperState::Unreachable;
  checking.message = *failure;
  checking.last_error = *failure;
  return checking;
}

Status forget_tun_intent(const App& app) {
  auto found = recorded(app);
  if (!found) {
    return fail(std::move(found).error());
  }
  if (!found->marker) {
    return {};
  }
  const fs::path& path = found->path;
  Marker& marker = *found->marker;
  marker.tun_was_enabled = false;
  State& s = state();
  s.tun_pending = false;
  s.awaiting_approval = false;
  // With no login item left, the marker has no purpose and goes. Otherwise it is rewritten and
  // `pending` stays as it was, but with `tun_pending` off the helper status is no longer
  // overridden.
  if (!marker.login_was_enabled) {
    if (Status removed = remove_marker(path); !removed) {
      return removed;
    }
    clear_pending();
    return {};
  }
  // The login item is still restored later.
  return persist_marker(path, marker);
}

Status reset_marker(const App& app, bool confirmed) {
  if (!confirmed) {
    return fail(AppError::invalid_input(std::string(kResetNeedsConfirmationText)));
  }
  auto permit = user_rules::acquire_configuration(*app.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto path = marker_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  // Decides what may be set aside. A marker that validates is refused, as `recover` can still
  // finish it; one that loads but does not fit, or whose content is malformed, is archived.
  auto loaded = load(*path);
  if (loaded) {
    if (!*loaded) {
      clear_pending();
      return {};
    }
    auto bundle = running_bundle();
    if (!bundle) {
      return fail(std::move(bundle).error());
    }
    if ((*loaded)->validate(app.configured_identifier, *bundle)) {
      return fail(AppError::conflict(std::string(kResetRefusedText)));
    }
  } else if (loaded.error().kind() != AppError::Kind::Platform) {
    return fail(std::move(loaded).error());  // a file error: nothing known about the marker
  }
  // Kept beside it under a name of its own, for a look at what it held.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32] = {};
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
  // The random part keeps two archives of the same second apart; with equal names the rename would
  // silently replace the earlier one.
  const std::string name = std::string(kMarkerFileName) + std::string(kArchiveInfix) + stamp + "-" +
                           base::random_alphanumeric(6);
  const fs::path archive = path->parent_path() / name;
  if (::rename(path->c_str(), archive.c_str()) != 0) {
    return fail(AppError::from_errno(errno));
  }
  if (Status synced = sync_folder(path->parent_path()); !synced) {
    return synced;
  }
  record_stage("archived", "by=user");
  // Cleared only after the marker has been moved away and the move synced, so a failed reset
  // leaves the pending state standing.
  clear_pending();
  return {};
}

}  // namespace quorvine::macos_upgrade
