#pragma once
// The kernel's version, asked once per executable identity: a one-entry cache that admits one
// query at a time, and a cache-only lookup for readers that must never start a process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lifecycle/lifecycle.hpp"

namespace quorvine::binary_probe {

inline constexpr std::string_view kNotAFileText = "核心路径不是文件";
inline constexpr std::string_view kBusyText = "核心版本检查繁忙，请稍后重试";
inline constexpr std::string_view kChangedDuringText = "核心文件在检查期间发生变化，请重新检查";

inline constexpr std::chrono::seconds kGateWait{6};
inline constexpr std::chrono::milliseconds kGatePoll{5};
inline constexpr std::chrono::seconds kFailureReuse{2};

// What makes a file count as the same executable.
struct Identity {
  std::filesystem::path path;  // canonical
  std::optional<std::chrono::system_clock::time_point> modified;
  std::optional<std::chrono::system_clock::time_point> created;
  std::uint64_t size = 0;
  std::int32_t device = 0;
  std::uint64_t inode = 0;

  // The identity of the file at `path` (links followed), or the I/O error's text.
  static base::Result<Identity, std::string> read(const std::filesystem::path& path);

  friend bool operator==(const Identity&, const Identity&) = default;
};

// A version text, or a failure text.
using Outcome = base::Result<std::string, std::string>;

struct Entry {
  Outcome result;
  Identity identity;
  std::chrono::steady_clock::time_point probed_at;
};

using ProbeFunction = std::function<Outcome(const std::filesystem::path&)>;

class ProbeCache {
 public:
  explicit ProbeCache(const lifecycle::Lifecycle& lifecycle = lifecycle::PROCESS_LIFECYCLE)
      : lifecycle_(lifecycle) {}
  ProbeCache(const ProbeCache&) = delete;
  ProbeCache& operator=(const ProbeCache&) = delete;

  // The cached answer while the file keeps its identity (a failure for under 2 s), otherwise
  // one query through `probe`, one at a time in the process.
  Outcome probe(const std::filesystem::path& path, const ProbeFunction& probe);
  // The cached version for the file as it is now; never probes.
  std::optional<std::string> version(const std::filesystem::path& path) const;

 private:
  const lifecycle::Lifecycle& lifecycle_;
  mutable std::mutex entry_mutex_;
  std::optional<Entry> entry_;
  std::mutex gate_;
};

}  // namespace quorvine::binary_probe

namespace quorvine::runtime {

// `runtime::VERSION_CACHE`: the process-wide cache, created on first use, never emptied.
binary_probe::ProbeCache& version_cache();

// The kernel's version line through the cache, or the failure's display text.
binary_probe::Outcome binary_version(const std::filesystem::path& kernel);

}  // namespace quorvine::runtime
