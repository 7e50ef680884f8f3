/*
 * Lists the folders under a root and reads two counter files from each, producing one record per
 * interface, sorted by name. An entry that lacks either number is dropped, so one interface
 * vanishing mid-read does not fail the whole listing.
 */
#include "platform/network_counters.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

namespace quorvine::platform::network_counters {
namespace {

namespace fs = std::filesystem;

// A counter file holds one decimal number and a line feed.
std::optional<std::uint64_t> read_counter(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole first line must be digits that fit 64 bits: "1500" passes, while "1500 ", "-1" and
  // an empty line give nothing.
  if (error != std::errc() || stop != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

base::Result<std::vector<InterfaceCounters>, std::string> read(const fs::path& root) {
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) {
    return base::fail("cannot list " + root.string() + ": " + error.message());
  }
  std::vector<InterfaceCounters> interfaces;
  for (const fs::directory_entry& entry : entries) {
    const fs::path statistics = entry.path() / "statistics";
    const auto received = read_counter(statistics / "rx_bytes");
    const auto transmitted = read_counter(statistics / "tx_bytes");
    // Entries without a statistics folder drop out here as well, so the root may hold other
    // things.
    if (!received || !transmitted) {
      continue;
    }
    interfaces.push_back(InterfaceCounters{.name = entry.path().filename().string(),
                                           .received_bytes = *received,
                                           .transmitted_bytes = *transmitted});
  }
  // Directory order is unspecified, hence the sort. Names compare as text, so "eth10" comes before
  // "eth2".
  std::sort(interfaces.begin(), interfaces.end(),
            [](const InterfaceCounters& a, const InterfaceCounters& b) { return a.name < b.name; });
  return interfaces;
}

}  // namespace quorvine::platform::network_counters
