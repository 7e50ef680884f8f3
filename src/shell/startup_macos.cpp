/*
 * Registers, removes, repairs and reports the login item by asking the ServiceManagement service
 * and the legacy launch agent plist together. Changes made through write, repair and
 * detach_for_upgrade hold the one mutation() lock, while status queries run without it. Status
 * reads go through service_status, which hides a registration owned by another user. Enabling
 * registers the service first and deletes an owned legacy agent only once the service reports
 * enabled. restore_after_upgrade wraps write(true) with checks before and after, because write can
 * succeed while approval is still pending.
 */
#include "shell/startup_macos.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "platform/code_signature.hpp"
#include "platform/platform_root.hpp"
#include "platform/property_list.hpp"
#include "platform/registry_service.hpp"
#include "platform/service_management.hpp"
#include "shell/startup.hpp"
#include "tun_client/macos_service.hpp"

namespace quorvine::startup_macos {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::service_management;

constexpr std::string_view kLauncher = "Contents/MacOS/quorvine-login-helper";
constexpr std::string_view kAgentPlist =
    "Contents/Library/LaunchAgents/com.nolbrek.pallidon.login.plist";
constexpr std::string_view kApplication = "Contents/MacOS/quorvine";
constexpr std::string_view kLegacyLabel = "Quorvine";
constexpr std::string_view kAutostart = "--autostart";

macos_service::Service& login_service() {
  return startup_macos::service();
}

// The login item's status for this user: another user's registration is not this user's entry.
Result<std::int64_t> service_status() {
  auto status = login_service().status();
  if (!status) {
    return fail(AppError::platform(std::move(status).error()));
  }
  // The registry is consulted only when the service reports some registration, since the other two
  // statuses leave nothing to attribute to another user.
  if (*status != registry::kNotRegistered && *status != registry::kNotFound && held_elsewhere()) {
    return registry::kNotRegistered;
  }
  return *status;
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Whether the bytes are the application's own legacy agent; a file that is not a property
// list at all is an error, any other difference is simply not ours.
Result<bool> owned_agent(std::string_view bytes, const fs::path& bundle) {
  auto list = platform::property_list::parse(bytes);
  if (!list) {
    // An error rather than false, so a caller stops here instead of carrying on as if no legacy
    // agent existed.
    return fail(AppError::platform(std::string(kLegacyFormatText)));
  }
  if (!list->dictionary) {
    return false;
  }
  const auto label = list->entries.find("Label");
  if (label == list->entries.end() || label->second != std::string(kLegacyLabel)) {
    return false;
  }
  const auto arguments = list->arrays.find("ProgramArguments");
  if (arguments == list->arrays.end()) {
    return false;
  }
  // Compared as text, as the agent was written.
  const std::string program = (bundle / kApplication).string();
  const auto& given = arguments->second;
  // The size test comes first so that given[0] exists. With the bundle at
  // /Applications/Quorvine.app, the program alone or the program followed by --autostart is
  // accepted; a third argument or another path is not.
  if (given.empty() || given.size() > 2 || given[0] != program) {
    return false;
  }
  return given.size() == 1 || given[1] == std::string(kAutostart);
}

// Registration when nothing is pending; otherwise the pending refusal.
Status refuse_while_exiting() {
  if (login_service().exiting()) {
    return fail(AppError::platform(std::string(macos_service::kExitingRefusal)));
  }
  return {};
}

Status unregister_service() {
  // Another user's registration is not this user's to remove.
  if (held_elsewhere()) {
    // Reported as success, so disabling goes on to the legacy agent and an upgrade's detach is not
    // stopped by an entry this user does not own.
    return {};
  }
  auto removed = login_service().unregister_inner(false);
  if (!removed) {
    return fail(AppError::platform(std::move(removed).error()));
  }
  return {};
}

Status register_service() {
  auto registered = login_service().register_();
  if (!registered) {
    return fail(AppError::platform(std::move(registered).error()));
  }
  return {};
}

Status delete_legacy() {
  auto path = legacy_path();
  if (!path) {
    return fail(std::move(path).error());
  }
  // With the error_code overload an already missing file is no error, so deleting twice still
  // succeeds.
  std::error_code error;
  fs::remove(*path, error);
  if (error) {
    return fail(AppError::from_io(error));
  }
  return {};
}

// The caller must already hold mutation(). Nothing called from here may go through write or
// repair, whose try-lock would then not succeed.
Status write_locked(bool enabled) {
  if (!enabled) {
    if (auto removed = unregister_service(); !removed) {
      return removed;
    }
    auto owned = legacy_owned();
    if (!owned) {
      return fail(std::move(owned).error());
    }
    // Disabling removes the application's own legacy agent whatever launchd says of it.
    return *owned ? delete_legacy() : Status{};
  }
  if (auto pending = refuse_while_exiting(); !pending) {
    return pending;
  }
  if (auto layout = validate_layout(); !layout) {
    return layout;
  }
  // Must be asked before service_status, which turns another user's registration into
  // kNotRegistered; without this check the code below would go on to register over it.
  if (auto elsewhere = held_elsewhere()) {
    return fail(AppError::platform(std::move(*elsewhere)));
  }
  auto status = service_status();
  if (!status) {
    return fail(std::move(status).error());
  }
  // Already registered, so no second registration is made. An entry awaiting approval also ends
  // here with success, and its legacy agent stays in place.
  if (*status == registry::kEnabled || *status == registry::kRequiresApproval) {
    return remove_legacy_after_registration();
  }
  auto owned = legacy_owned();
  if (!owned) {
    return fail(std::move(owned).error());
  }
  // Comparing the optional with true also refuses an unknown answer: only an explicit true lets an
  // owned legacy agent be replaced.
  if (*owned && startup::legacy_system_allows_login() != true) {
    return fail(AppError::platform(std::string(kAllowLegacyFirstText)));
  }
  if (auto registered = register_service(); !registered) {
    return registered;
  }
  return remove_legacy_after_registration();
}

}  // namespace

// The function-local static is created on first use, and that initialisation is thread-safe.
std::mutex& mutation() {
  static std::mutex instance;
  return instance;
}

Result<fs::path> bundle() {
  auto executable = platform::code_signature::running_executable();
  if (!executable) {
    return fail(AppError::from_io(executable.error()));
  }
  // For /Applications/Quorvine.app/Contents/MacOS/quorvine the three steps give MacOS, Contents
  // and then Quorvine.app. A binary run from a build folder fails the extension test below.
  const fs::path bundle = executable->parent_path().parent_path().parent_path();
  if (bundle.empty() || bundle.extension() != ".app") {
    return fail(AppError::platform(std::string(kNotInstalledText)));
  }
  return bundle;
}

Status validate_layout() {
  auto root = bundle();
  if (!root) {
    return fail(std::move(root).error());
  }
  if (!is_file(*root / kLauncher) || !is_file(*root / kAgentPlist)) {
    return fail(AppError::platform(std::string(kLayoutText)));
  }
  return {};
}

Result<fs::path> legacy_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like an unset one, since it would yield a path relative to the
  // working directory.
  if (home == nullptr || *home == '\0') {
    return fail(AppError::platform(std::string(kNoHomeText)));
  }
  return fs::path(home) / "Library/LaunchAgents/Quorvine.plist";
}

Result<bool> legacy_owned() {
  auto path = legacy_path();
  if (!path) {
    return fail(std::move(path).error());
  }
  // Not followed through a link (a link is never the application's own file), and opened
  // without blocking, so a FIFO put there is refused at once.
  auto read = base::read_file_prefix(*path, static_cast<std::size_t>(kLegacyMaxBytes) + 1,
                                     base::Links::Refuse);
  if (!read) {
    // Absent, a link or not a regular file means not ours. Other failures, such as denied
    // permission, are returned as errors so that an unreadable agent is not taken for a missing
    // one.
    const std::error_code error = read.error();
    if (error == std::errc::no_such_file_or_directory ||
        error == std::errc::too_many_symbolic_link_levels ||
        error == base::FileError::NotRegularFile || error == std::errc::is_a_directory) {
      return false;
    }
    return fail(AppError::from_io(error));
  }
  const std::string& bytes = *read;
  // The read asks for one byte beyond the limit, so 65537 bytes here prove the file is too large,
  // while exactly 65536 are still parsed.
  if (bytes.size() > kLegacyMaxBytes) {
    return false;
  }
  auto root = bundle();
  if (!root) {
    return fail(std::move(root).error());
  }
  return owned_agent(bytes, *root);
}

Result<bool> native_enabled() {
  if (auto pending = refuse_while_exiting(); !pending) {
    return fail(std::move(pending).error());
  }
  auto status = service_status();
  if (!status) {
    return fail(std::move(status).error());
  }
  // An entry awaiting approval counts as not enabled here, although registration_present counts it
  // as present.
  return *status == registry::kEnabled;
}

Result<bool> registration_present() {
  if (auto pending = refuse_while_exiting(); !pending) {
    return fail(std::move(pending).error());
  }
  auto status = service_status();
  if (!status) {
    return fail(std::move(status).error());
  }
  if (*status == registry::kEnabled || *status == registry::kRequiresApproval) {
    return true;
  }
  return legacy_owned();
}

std::optional<std::string> held_elsewhere() {
  auto state = registry::read(platform::application_platform_root());
  // An unreadable registry, like an entry without an owner, counts as not held by anyone else.
  if (!state) {
    return std::nullopt;
  }
  const auto found = state->services.find(std::string(registry::kLoginPlist));
  if (found == state->services.end() || !found->second.owner ||
      *found->second.owner == ::geteuid()) {
    return std::nullopt;
  }
  // fmt::runtime moves the format check to run time, so the text must keep its placeholders in
  // this order: uid, then bundle path.
  return fmt::format(fmt::runtime(kHeldElsewhereText), *found->second.owner,
                     found->second.bundle.string());
}

std::optional<bool> system_allows() {
  if (login_service().exiting()) {
    return std::nullopt;
  }
  auto status = service_status();
  if (!status) {
    return std::nullopt;
  }
  if (*status == registry::kEnabled) {
    return true;
  }
  if (*status == registry::kRequiresApproval) {
    return false;
  }
  auto owned = legacy_owned();
  // A failed ownership check becomes unknown here instead of an error.
  if (owned && *owned) {
    return startup::legacy_system_allows_login();
  }
  return std::nullopt;
}

Status write(bool enabled) {
  std::unique_lock lock(mutation(), std::try_to_lock);
  if (!lock.owns_lock()) {
    return fail(AppError::conflict(std::string(kBusyText)));
  }
  return write_locked(enabled);
}

Status repair() {
  std::unique_lock lock(mutation(), std::try_to_lock);
  if (!lock.owns_lock()) {
    return fail(AppError::conflict(std::string(kBusyText)));
  }
  if (auto layout = validate_layout(); !layout) {
    return layout;
  }
  if (auto elsewhere = held_elsewhere()) {
    return fail(AppError::platform(std::move(*elsewhere)));
  }
  // Only an explicit refusal stops the repair. With nothing registered and no legacy agent the
  // answer is unknown, and the repair goes on to register.
  if (system_allows() == false) {
    return fail(AppError::platform(std::string(kRepairDisabledText)));
  }
  // Read before the removal, which would erase the answer. A failed read counts as not registered,
  // so no restore is attempted later.
  auto before = service_status();
  const bool was_registered =
      before && (*before == registry::kEnabled || *before == registry::kRequiresApproval);
  if (auto removed = unregister_service(); !removed) {
    return removed;
  }
  if (auto registered = register_service(); !registered) {
    // Never leave the user without a login item while the setting stays on: the registration
    // that stood before is put back, and the answer says whether that worked.
    if (!was_registered) {
      return registered;
    }
    // Both messages below carry the first registration's error, not the one from this second
    // attempt.
    if (auto restored = register_service(); !restored) {
      return fail(AppError::platform(std::string(kRepairLostText) + registered.error().text()));
    }
    return fail(AppError::platform(std::string(kRepairRestoredText) + registered.error().text()));
  }
  return remove_legacy_after_registration();
}

Status detach_for_upgrade() {
  std::unique_lock lock(mutation(), std::try_to_lock);
  if (!lock.owns_lock()) {
    return fail(AppError::conflict(std::string(kDetachBusyText)));
  }
  // The legacy agent is left untouched; only the service registration is removed.
  return unregister_service();
}

Status restore_after_upgrade() {
  auto status = service_status();
  if (!status) {
    return fail(std::move(status).error());
  }
  // Checked before write(true), which would accept this status as already registered.
  if (*status == registry::kRequiresApproval) {
    return fail(AppError::platform(std::string(kRestoreApprovalText)));
  }
  // write takes mutation() itself, so this function must be called without holding it.
  if (auto written = write(true); !written) {
    return written;
  }
  if (auto pending = refuse_while_exiting(); !pending) {
    return pending;
  }
  auto after = service_status();
  if (!after) {
    return fail(std::move(after).error());
  }
  if (*after != registry::kEnabled) {
    return fail(AppError::platform(std::string(kRestoreNotEnabledText)));
  }
  return {};
}

// Takes no lock of its own; write and repair reach it while holding mutation().
Status remove_legacy_after_registration() {
  auto status = service_status();
  if (!status) {
    return fail(std::move(status).error());
  }
  // Success without deleting anything: until the service is enabled, the legacy agent may be the
  // only entry that still starts the application.
  if (*status != registry::kEnabled) {
    return {};
  }
  auto owned = legacy_owned();
  if (!owned) {
    return fail(std::move(owned).error());
  }
  // A legacy job that launchd disables, or whose state is unknown, is kept.
  if (*owned && startup::legacy_system_allows_login() == true) {
    return delete_legacy();
  }
  return {};
}

}  // namespace quorvine::startup_macos
