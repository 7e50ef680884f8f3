/*
 * Answers for the privileged helper when it is not installed: reading the status succeeds and
 * reports that state, while both TUN starts fail with the same text.
 */
#include "session/neighbours.hpp"

namespace quorvine::session {

// Absence is a normal result here, not an error. The inherited install() also ends up here, so it
// answers NotInstalled too.
base::Result<TunHelperStatus, std::string> AbsentTunHelper::status() {
  return TunHelperStatus{.state = TunHelperState::NotInstalled,
                         .message = std::string(kHelperNotInstalledText),
                         .supported = true,
                         .runtime_running = false,
                         .last_error = std::nullopt};
}

// Fails without using its arguments, so the runtime passed in is left as it was.
Result<runtime::RuntimeStatus> AbsentTunHelper::start_with_device(const runtime::AppHandle&,
                                                                  runtime::MihomoRuntime&,
                                                                  std::string_view) {
  return fail(AppError::platform(std::string(kHelperNotInstalledText)));
}

Result<runtime::RuntimeStatus> AbsentTunHelper::start_tun(const runtime::AppHandle&,
                                                          runtime::MihomoRuntime&,
                                                          std::string_view) {
  return fail(AppError::platform(std::string(kHelperNotInstalledText)));
}

}  // namespace quorvine::session
