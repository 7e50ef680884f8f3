// The privileged TUN helper, started by launchd as root.

#include "tun_daemon/daemon.hpp"

int main() {
  quorvine::tun_service::daemon::run();
}
