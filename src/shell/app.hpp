#pragma once
// The desktop application's entry: mode choice, single instance, the page bridge, set-up on the
// main thread, and the exit clean-up on quit or on SIGINT / SIGTERM.

namespace quorvine::shell {

inline constexpr int kSetupFailedStatus = 101;

// Runs the application; returns the process's exit status.
int run(int argc, char** argv);

}  // namespace quorvine::shell
