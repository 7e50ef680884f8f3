// Stand-in for macOS `/usr/sbin/networksetup` over the network state under the platform root.

#include "network_tools.hpp"

int main(int argc, char** argv) {
  return quorvine::platform_tools::run_tool(quorvine::platform_tools::kNetworksetupPath, argc,
                                            argv);
}
