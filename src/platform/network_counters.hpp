#pragma once
// The per-interface network byte counters: every network interface the system lists, by name,
// with its 64-bit totals of received and transmitted bytes (Linux: /sys/class/net).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvine::platform::network_counters {

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

struct InterfaceCounters {
  std::string name;  // as the system reports it
  std::uint64_t received_bytes = 0;
  std::uint64_t transmitted_bytes = 0;

  friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

// The interfaces under `root` (one folder per interface with statistics/rx_bytes and tx_bytes),
// in name order. An interface whose totals cannot be read (it went away meanwhile) is left out;
// a root that cannot be listed is the error.
base::Result<std::vector<InterfaceCounters>, std::string> read(
    const std::filesystem::path& root = kSysClassNet);

}  // namespace quorvine::platform::network_counters
