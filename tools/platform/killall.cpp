// Stand-in for macOS `/usr/bin/killall` (the helper's device forms), acting in the caller's network
// namespace.

#include "network_tools.hpp"

int main(int argc, char** argv) {
  return quorvine::platform_tools::run_tool(quorvine::platform_tools::kKillallPath, argc, argv);
}
