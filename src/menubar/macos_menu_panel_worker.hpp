#pragma once
// The status-menu worker: this executable started with the worker switch. It reads the
// application's snapshots on standard input, keeps the menu's rows and reports the menu's events
// on standard output. This build draws no status item: the menu lives on a headless main-thread
// queue that a test can drive through a control pipe.

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace quorvine::macos_menu_panel::worker {

// Test-only: a pipe (FIFO) whose lines "open", "close" and "click <tag>" act on the menu, and a
// file rewritten with the rows after every change. Never set in use.
inline constexpr const char* kControlVariableForTest = "QUORVINE_STATUS_MENU_CONTROL_FOR_TEST";
inline constexpr const char* kRowsVariableForTest = "QUORVINE_STATUS_MENU_ROWS_FOR_TEST";

// True exactly when the first argument after the program is the worker switch.
bool is_worker(int argc, char** argv);

// The worker's main: returns on a start-up failure, or success when the input ended before the
// first snapshot. Once the menu stands, the end of input, a bad line or a failed event write
// end the process with status 0.
base::Status<std::string> run_worker();

// The entry for `is_worker`: runs the worker, reports its start-up failure on standard error,
// and gives the exit status, always 0.
int run_worker_entry();

// A rate in bytes per second as its number text and long unit ("1.5", "KiB/s").
std::pair<std::string, std::string> rate_text(std::uint64_t bytes_per_second);

}  // namespace quorvine::macos_menu_panel::worker
