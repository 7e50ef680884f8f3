// Stand-in for macOS `/sbin/route` (`route -n get default`) over the network state under the
// platform root.

#include "network_tools.hpp"

int main(int argc, char** argv) {
  return quorvine::platform_tools::run_tool(quorvine::platform_tools::kRoutePath, argc, argv);
}
