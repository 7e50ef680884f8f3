#pragma once
// The update commands in the command table: the status, the dismissal, the release check, the
// download and its cancel, the preferences, the release page and the reset of a broken receipt.

#include <functional>
#include <memory>

#include "shell/commands.hpp"
#include "update/app_update.hpp"
#include "update/install.hpp"

namespace quorvine::shell {

// What the update commands borrow of the application; the scheduled checks share `environment`.
struct UpdateCommandContext {
  app_update::AppUpdateManager& manager;
  std::shared_ptr<const app_update::UpdateEnvironment> environment;
  const app_update::InstallApp* install = nullptr;  // none: the install is refused
};

// Adds the release hosts' loopback mapping and trust of the tests, read from
// QUORVINE_RELEASE_HOSTS_FOR_TEST ("127.0.0.1:PORT": every release host name connects there) and
// QUORVINE_RELEASE_CA_FOR_TEST (a CA file, taken only with that mapping). An address other than
// loopback is refused.
void apply_release_network_for_test(app_update::UpdateEnvironment& environment);

// Removes a broken install receipt once the user confirmed it, so that it cannot block updates
// for good; refused without the confirmation and while an update operation runs.
Status reset_update_receipt(const UpdateCommandContext& context, bool confirmed);

// Their errors reach the page through `AppError::dto` and write no log entry of the shell.
void wire_update_commands(CommandTable& table, UpdateCommandContext context);

}  // namespace quorvine::shell
