// The interface byte counters read from a folder laid out as /sys/class/net, and from the real one.

#include "platform/network_counters.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvine::platform::network_counters {
namespace {

namespace fs = std::filesystem;

void write_counter(const fs::path& root, const std::string& name, const std::string& file,
                   const std::string& text) {
  fs::create_directories(root / name / "statistics");
  std::ofstream(root / name / "statistics" / file) << text;
}

TEST(NetworkCounters, ReadsEveryInterfaceWithBothTotalsInNameOrder) {
  const test::TempDir dir;
  write_counter(dir.path(), "eth0", "rx_bytes", "5000000000\n");  // beyond 32 bits
  write_counter(dir.path(), "eth0", "tx_bytes", "18446744073709551615\n");
  write_counter(dir.path(), "br-1", "rx_bytes", "0\n");
  write_counter(dir.path(), "br-1", "tx_bytes", "7\n");
  // Left out: a counter missing (the interface went away meanwhile), one that is not a number,
  // one past 64 bits, and a plain file beside the interfaces.
  write_counter(dir.path(), "gone0", "rx_bytes", "1\n");
  write_counter(dir.path(), "bad0", "rx_bytes", "12x\n");
  write_counter(dir.path(), "bad0", "tx_bytes", "1\n");
  write_counter(dir.path(), "huge0", "rx_bytes", "18446744073709551616\n");
  write_counter(dir.path(), "huge0", "tx_bytes", "1\n");
  std::ofstream(dir.path() / "bonding_masters") << "\n";

  const auto read_back = read(dir.path());
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  EXPECT_EQ(*read_back, (std::vector<InterfaceCounters>{
                            {"br-1", 0, 7},
                            {"eth0", 5'000'000'000, 18'446'744'073'709'551'615ULL},
                        }));
}

TEST(NetworkCounters, AFolderThatCannotBeListedIsTheError) {
  const test::TempDir dir;
  const auto read_back = read(dir.path() / "missing");
  ASSERT_FALSE(read_back.ok());
  EXPECT_NE(read_back.error().find("missing"), std::string::npos) << read_back.error();
}

TEST(NetworkCounters, TheSystemListsItsLoopback) {
  const auto read_back = read();
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  bool loopback = false;
  for (const auto& counters : *read_back) {
    loopback = loopback || counters.name == "lo";
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace quorvine::platform::network_counters
