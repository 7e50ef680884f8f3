#pragma once
// The application picker's cache: the last catalog scan, renewed in the background when it is 30
// seconds old or the page asks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "programs/app_binding.hpp"
#include "programs/app_binding_macos.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::app_binding::picker_cache {

inline constexpr std::chrono::seconds kRenewAfter{30};

struct CatalogSnapshot {
  std::vector<InstalledApplication> applications;
  std::vector<std::string> warnings;
};

// The reply of `list_installed_proxy_applications`.
struct PickerSnapshot {
  std::vector<InstalledApplication> applications;
  std::vector<std::string> warnings;
  bool refreshing = false;
  std::optional<std::int64_t> checked_at;  // milliseconds since 1970 of the last finished scan
};

inline auto record_table(record::Tag<PickerSnapshot>) {
  using P = PickerSnapshot;
  return record::table<P>("PickerSnapshot", record::required("applications", &P::applications),
                          record::required("warnings", &P::warnings),
                          record::required("refreshing", &P::refreshing),
                          record::required("checkedAt", &P::checked_at));
}

class PickerCache {
 public:
  // Stores a scan's outcome: a failure keeps the applications and shows only its text.
  void finish(const base::Result<CatalogSnapshot, std::string>& outcome, const base::Clock& clock);

  std::optional<std::int64_t> scan_time;
  CatalogSnapshot catalog;
  bool refreshing = false;
  std::optional<std::chrono::steady_clock::time_point> refreshed;
};

using Scan = std::function<TextResult<std::vector<DesktopApplication>>()>;
// Hands work to the blocking pool without waiting for it.
using Spawn = std::function<void(std::function<void()>)>;

// The cache with its own lock, as the program proxy manager holds it. A scan in the background
// shares the cache, so it may outlive the manager at exit.
class Picker {
 public:
  explicit Picker(const base::Clock& clock = base::Clock::system())
      : state_(std::make_shared<State>(clock)) {}

  // Answers from the cache; starts a scan when none runs and the cache is due or `refresh`.
  PickerSnapshot list(bool refresh, const Spawn& spawn, Scan scan = macos::collect);

 private:
  struct State {
    explicit State(const base::Clock& source) : clock(source) {}
    const base::Clock& clock;
    std::mutex mutex;
    PickerCache cache;
  };
  static void scan_and_finish(State& state, const Scan& scan);

  std::shared_ptr<State> state_;
};

}  // namespace quorvine::app_binding::picker_cache
