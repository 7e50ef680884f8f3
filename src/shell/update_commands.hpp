#pragma once
// The update commands in the command table: the status, the dismissal, the release check, the
// download and its cancel.

#include <functional>

#include "shell/commands.hpp"
#include "update/app_update.hpp"

namespace quorvine::shell {

// What the update commands borrow of the application; `environment` has no network settings yet.
struct UpdateCommandContext {
  app_update::AppUpdateManager& manager;
  app_update::UpdateEnvironment environment;
};

// Adds the release hosts' loopback mapping and trust of the tests, read from
// QUORVINE_RELEASE_HOSTS_FOR_TEST ("127.0.0.1:PORT": every release host name connects there) and
// QUORVINE_RELEASE_CA_FOR_TEST (a CA file, taken only with that mapping). An address other than
// loopback is refused.
void apply_release_network_for_test(app_update::UpdateEnvironment& environment);

// Their errors reach the page through `AppError::dto` and write no log entry of the shell.
void wire_update_commands(CommandTable& table, UpdateCommandContext context);

}  // namespace quorvine::shell
