// The main of test programs whose tests need root in a network namespace of their own: as root,
// the process moves into a new one with only loopback up before any test or thread starts.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && loopback_up()) {
    ::setenv("QUORVINE_PRIVATE_NETNS", "1", 1);
  } else {
    ::unsetenv("QUORVINE_PRIVATE_NETNS");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
