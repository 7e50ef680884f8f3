// Which kernel error lines fail a TUN start: set-up failures of the device and its routes, never a
// dead node's "no route to host" or a word that merely contains "tun".
#include "session/kernel_log_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvine::session {
namespace {

struct Line {
  std::string_view message;
  bool fails_the_start;
};

// The kernel's own forms (start-up, permission and route set-up failures) and the lookalikes a
// running kernel logs for connections.
constexpr Line kLines[] = {
    {"Start TUN listening error: configure tun interface: Connect: operation not permitted", true},
    {"configure tun interface: permission denied", true},
    {"open /dev/utun5: permission denied", true},
    {"create tun0 failed: device or resource busy", true},
    {"auto-route: add route 0.0.0.0/1 failed: operation not permitted", true},
    {"Route setup failed: file exists", true},
    {"set routing table: permission denied", true},
    {"dial tcp 203.0.113.5:443: connect: no route to host", false},
    {"[TCP] 127.0.0.1:50123 --> example.com:443 error: tun stack closed", false},
    {"dial TUN-HK-01 failed: permission denied", false},
    {"connect 203.0.113.9:443: network is unreachable (route lookup)", false},
    {"tunnel to 203.0.113.5:443 closed by peer", false},
    {"missed the opportunity to refresh the provider", false},
    {"open cache.db: permission denied", false},
    {"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: address already in "
     "use",
     false},
};

TEST(KernelLogScanTest, MatchesSetUpFailuresAsWholeWordsOnly) {
  for (const Line& line : kLines) {
    EXPECT_EQ(is_tun_setup_message(line.message), line.fails_the_start) << line.message;
  }
}

TEST(KernelLogScanTest, LooksOnlyAtErrorLinesOfThisRun) {
  const base::Timestamp started{std::chrono::seconds(1'000)};
  const auto before = started - std::chrono::seconds(1);
  const auto after = started + std::chrono::seconds(1);
  const std::string failure = "Route setup failed: file exists";
  using runtime::RuntimeLog;
  EXPECT_EQ(find_tun_setup_failure({RuntimeLog{before, "error", "stdout", failure}}, started),
            std::nullopt)
      << "a line of an earlier run";
  EXPECT_EQ(find_tun_setup_failure({RuntimeLog{after, "warning", "stdout", failure}}, started),
            std::nullopt);
  EXPECT_EQ(find_tun_setup_failure({RuntimeLog{started, "error", "stdout", failure}}, started),
            failure);
  // The newest matching line is the one reported.
  EXPECT_EQ(find_tun_setup_failure({RuntimeLog{after, "error", "stdout", "open utun3: busy"},
                                    RuntimeLog{after, "error", "stdout", failure}},
                                   started),
            failure);
}

}  // namespace
}  // namespace quorvine::session
