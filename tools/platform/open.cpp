// Stand-in for macOS `/usr/bin/open -a <bundle> --args ...`: records the call and starts the
// bundle's application detached.

#include "network_tools.hpp"

int main(int argc, char** argv) {
  return quorvine::platform_tools::run_tool(quorvine::platform_tools::kOpenPath, argc, argv);
}
