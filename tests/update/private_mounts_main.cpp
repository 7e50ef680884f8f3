// The main of test programs whose tests mount file systems of their own: as root, the process
// moves into a new mount namespace, every mount in it private, before any test or thread starts,
// so that nothing they mount is seen outside.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    ::setenv("QUORVINE_PRIVATE_MOUNTS", "1", 1);
  } else {
    ::unsetenv("QUORVINE_PRIVATE_MOUNTS");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
