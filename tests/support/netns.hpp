#pragma once
// Tests that need root and a network namespace of their own: their program's main
// (netns_main.cpp) makes one when it runs as root; elsewhere they skip visibly, unless
// QUORVINE_REQUIRE_ROOT_TESTS says they must run, as in CI.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/shell_output.hpp"

namespace quorvine::test {

inline bool in_private_network() {
  const char* marker = std::getenv("QUORVINE_PRIVATE_NETNS");
  return ::geteuid() == 0 && marker != nullptr && std::string_view(marker) == "1";
}

inline bool root_tests_required() {
  const char* required = std::getenv("QUORVINE_REQUIRE_ROOT_TESTS");
  return required != nullptr && std::string_view(required) == "1";
}

// The namespace's interfaces, addresses and routes of every table, as `ip` shows them: a test
// that changes them must put them back, or the tests after it in the same process start from
// another namespace.
inline std::string network_namespace_state() {
  return shell_output(
      "ip -o link show; ip -o address show; ip route show table all; "
      "ip -6 route show table all");
}

}  // namespace quorvine::test

// First statement of a test that needs root in its own network namespace.
#define QUORVINE_REQUIRE_PRIVATE_NETWORK()                                                     \
  do {                                                                                         \
    if (!::quorvine::test::in_private_network()) {                                             \
      if (::quorvine::test::root_tests_required()) {                                           \
        FAIL() << "needs root in a network namespace of its own, and root tests are required"; \
      }                                                                                        \
      GTEST_SKIP() << "needs root in a network namespace of its own (unshare -n)";             \
    }                                                                                          \
  } while (false)

// First statement of a test that needs root but no network of its own.
#define QUORVINE_REQUIRE_ROOT()                              \
  do {                                                       \
    if (::geteuid() != 0) {                                  \
      if (::quorvine::test::root_tests_required()) {         \
        FAIL() << "needs root, and root tests are required"; \
      }                                                      \
      GTEST_SKIP() << "needs root";                          \
    }                                                        \
  } while (false)
