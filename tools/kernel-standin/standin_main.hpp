#pragma once
// The program's entry: picks version, test or run mode from the command line.

namespace quorvine::kernel_standin {

// Returns the process exit status; the run mode ends the process itself.
int standin_main(int argc, char** argv);

}  // namespace quorvine::kernel_standin
