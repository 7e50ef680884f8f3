// The network state file: its text form, and read-change-write under the lock from many threads.

#include "platform/network_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/file_lock.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::platform::network_state {
namespace {

TEST(NetworkState, ReadsBackWhatWasWritten) {
  const test::TempDir dir;
  auto empty = read(dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, State{});

  State state;
  Service wifi{.id = "ID-1",
               .name = "Wi-Fi 网络",
               .hardware_port = "Wi-Fi",
               .device = "en0",
               .enabled = false,
               .ipv4 = "192.168.1.2",
               .ipv6 = "fe80::1",
               .proxies = default_proxies()};
  Service bare = wifi;
  bare.id = "ID-2";
  bare.proxies = nullptr;  // a protocol without configuration
  Service none = wifi;
  none.id = "ID-3";
  none.proxies.reset();  // no protocol at all
  state.services = {wifi, bare, none};
  state.default_route_interface = "en0";
  ASSERT_TRUE(write(dir.path(), state).ok());
  EXPECT_EQ(*read(dir.path()), state);
  EXPECT_EQ(*from_json(to_json(state)), state);

  EXPECT_FALSE(from_json("[]").ok());
  EXPECT_FALSE(from_json(R"({"services":[{"enabled":"yes"}]})").ok());
  EXPECT_FALSE(from_json(R"({"services":[{"proxies":[]}]})").ok());
}

TEST(NetworkState, ConcurrentUpdatesAreNeitherLostNorTorn) {
  const test::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kUpdates = 25;
  std::atomic<int> torn{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      if (!read(dir.path()).ok()) {
        ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int u = 0; u < kUpdates; ++u) {
        const auto updated = update(dir.path(), [&](State& state) -> base::Status<std::string> {
          Service added;
          added.id = std::to_string(t) + "-" + std::to_string(u);
          state.services.push_back(std::move(added));
          return {};
        });
        EXPECT_TRUE(updated.ok());
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(read(dir.path())->services.size(), static_cast<std::size_t>(kThreads * kUpdates));

  // A failing change writes nothing.
  const auto refused = update(dir.path(), [](State& state) -> base::Status<std::string> {
    state.services.clear();
    return base::fail(std::string("no"));
  });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(read(dir.path())->services.size(), static_cast<std::size_t>(kThreads * kUpdates));
}

// A holder that never lets go of the state's lock (a stuck or hostile process of any user) fails
// an update once the wait's bound has passed, rather than stalling it for good.
TEST(NetworkState, AnUpdateGivesUpOnALockHeldPastItsBound) {
  const test::TempDir dir;
  ASSERT_TRUE(write(dir.path(), State{}));
  const std::filesystem::path lock = state_path(dir.path()).string() + ".lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto began = std::chrono::steady_clock::now();
  const auto updated =
      update(dir.path(), [](State&) -> base::Status<std::string> { return base::Unit{}; });
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(updated.ok());
  EXPECT_GE(waited, kLockWaitLimit);
  EXPECT_LT(waited, kLockWaitLimit + std::chrono::seconds(5));
  // Within a request that must answer sooner, the wait ends with what the request has left.
  {
    const LockWaitDeadline request(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        update(dir.path(), [](State&) -> base::Status<std::string> { return base::Unit{}; }).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kLockWaitLimit / 2);
  }
  ::close(held);
  EXPECT_TRUE(
      update(dir.path(), [](State&) -> base::Status<std::string> { return base::Unit{}; }).ok());
}

// The state of a user's network configuration is read by the root helper: one grown far past any
// real configuration is refused by its size, unread, and an update leaves it as it is.
TEST(NetworkState, AStateFarPastAnyConfigurationIsRefusedUnread) {
  const test::TempDir dir;
  ASSERT_TRUE(write(dir.path(), State{}));
  const std::filesystem::path state = state_path(dir.path());
  constexpr off_t kHuge = off_t{64} << 20;
  ASSERT_EQ(::truncate(state.c_str(), kHuge), 0);
  const auto began = std::chrono::steady_clock::now();
  const auto read_back = read(dir.path());
  ASSERT_FALSE(read_back.ok());
  EXPECT_EQ(read_back.error(), "network state: read: file too large");
  EXPECT_FALSE(
      update(dir.path(), [](State&) -> base::Status<std::string> { return base::Unit{}; }).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(std::filesystem::file_size(state), static_cast<std::uintmax_t>(kHuge));
}

}  // namespace
}  // namespace quorvine::platform::network_state
