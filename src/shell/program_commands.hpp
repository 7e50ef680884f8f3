#pragma once
// The seven program-proxy commands in the command table; each passes the capability gate first.

#include <functional>

#include "guard/mutation_guard.hpp"
#include "programs/program_proxy.hpp"
#include "shell/commands.hpp"
#include "shell/main_loop.hpp"
#include "store/storage.hpp"

namespace quorvine::shell {

struct ProgramCommandContext {
  program_proxy::ProgramProxyManager& manager;
  std::function<Result<storage::AppStorage>()> open_store;
  std::function<bool()> core_running;
  user_rules::ConfigurationMutationGuard& guard;
  MainLoop& main;  // runs the open panel
};

// Their errors reach the page through `AppError::dto` and write no log entry.
void wire_program_commands(CommandTable& table, ProgramCommandContext context);

}  // namespace quorvine::shell
