#pragma once
// The global traffic monitor: the machine's total upload and download rate, sampled once a second
// from the per-interface byte counters while the display is on, published to the page as
// "global-traffic" and to the menu bar through the tray display.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "platform/network_counters.hpp"
#include "store/record.hpp"

namespace quorvine::traffic_monitor {

inline constexpr std::string_view kGlobalTrafficEvent = "global-traffic";
inline constexpr std::chrono::seconds kTickPeriod{1};
// Elapsed time below this counts as this much, so that a rate is never a division by zero.
inline constexpr std::chrono::milliseconds kMinimumElapsed{1};

// One traffic sample.
struct GlobalTrafficSnapshot {
  bool enabled = true;
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<base::Timestamp> sampled_at;
  // The counted interfaces whose received or transmitted total is not zero, sorted.
  std::vector<std::string> interfaces;

  friend bool operator==(const GlobalTrafficSnapshot&, const GlobalTrafficSnapshot&) = default;
};

inline auto record_table(record::Tag<GlobalTrafficSnapshot>) {
  using S = GlobalTrafficSnapshot;
  return record::table<S>("GlobalTrafficSnapshot", record::required("enabled", &S::enabled),
                          record::required("uploadBytesPerSecond", &S::upload_bytes_per_second),
                          record::required("downloadBytesPerSecond", &S::download_bytes_per_second),
                          record::required("sampledAt", &S::sampled_at),
                          record::required("interfaces", &S::interfaces));
}

// Every interface the system lists, with its totals as of the latest refresh and the one before.
class InterfaceTable {
 public:
  struct Totals {
    std::uint64_t received = 0;
    std::uint64_t transmitted = 0;
    std::uint64_t previous_received = 0;
    std::uint64_t previous_transmitted = 0;
  };

  // Takes the current totals: known interfaces move their latest totals to the previous ones,
  // new ones start with both equal (no delta), and interfaces no longer listed are dropped.
  void refresh(const std::vector<platform::network_counters::InterfaceCounters>& current);
  // By the name as the system reports it.
  const std::map<std::string, Totals>& interfaces() const { return interfaces_; }

 private:
  std::map<std::string, Totals> interfaces_;
};

struct NetworkDeltas {
  std::uint64_t upload = 0;    // transmitted bytes since the previous refresh
  std::uint64_t download = 0;  // received bytes since the previous refresh
  std::vector<std::string> names;
};

// Whether an interface counts towards the machine's traffic: loopback, tunnel, VPN and virtual
// interfaces do not. `name` as the system reports it.
bool counted_interface(std::string_view name);

// The bytes moved since the previous refresh over the counted interfaces (saturating sums; a
// counter that went backwards adds 0) and the counted interfaces with any traffic at all.
NetworkDeltas aggregate_network_deltas(const InterfaceTable& table);

// Bytes over `elapsed` (at least kMinimumElapsed) per second, rounded half away from zero and
// limited to the 64-bit range.
std::uint64_t rate_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// The tray key of a sample: "{enabled}:{display key}". Samples that print the same share it.
std::string tray_key(const GlobalTrafficSnapshot& snapshot);

// Hands `snapshot` to `update_tray` only when its tray key differs from `last_key`, which then
// takes the new key: the menu bar is touched only when what it shows changes.
void update_tray_if_changed(const GlobalTrafficSnapshot& snapshot, std::string& last_key,
                            const std::function<void(const GlobalTrafficSnapshot&)>& update_tray);

// What the monitor needs of the application.
struct App {
  // Sends an event with a JSON payload to every listener of the page; failures are dropped.
  std::function<void(std::string_view event, std::string_view payload)> emit;
  // The tray display, which hands samples to the main thread. The first redraws only when the
  // displayed value differs from `last_key` (which it keeps current), the second always.
  std::function<void(const GlobalTrafficSnapshot& snapshot, std::string& last_key)>
      update_tray_if_changed;
  std::function<void(const GlobalTrafficSnapshot& snapshot)> update_tray;
};

// Where samples come from and how time passes for the sampling task.
struct Sampling {
  std::function<std::vector<platform::network_counters::InterfaceCounters>()> read_counters = [] {
    // Counters that cannot be listed count as no interfaces: no delta, never a spike.
    auto read = platform::network_counters::read();
    return read.ok() ? std::move(read).value()
                     : std::vector<platform::network_counters::InterfaceCounters>{};
  };
  // Wall time for `sampledAt`, steady time for the tick schedule and the elapsed time.
  const base::Clock* clock = &base::Clock::system();
  std::chrono::nanoseconds tick_period = kTickPeriod;  // as the design gives it; scaled in tests
  // Waits until `clock`'s steady time reaches the deadline; false once stopped. Empty: waits on
  // the real steady clock and wakes at once at the stop flag.
  std::function<bool(std::chrono::steady_clock::time_point deadline)> wait_until_for_test;
};

// The next tick after the one due at `due` fired at `now`: one period later, or, when that has
// passed already, the first point of the schedule after `now` (missed ticks are skipped).
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::nanoseconds period);

// One per application, living until exit.
class GlobalTrafficMonitor {
 public:
  explicit GlobalTrafficMonitor(App app, Sampling sampling = {});
  // Sets the stop flag and waits for the sampling task, which ends at once.
  ~GlobalTrafficMonitor();
  GlobalTrafficMonitor(const GlobalTrafficMonitor&) = delete;
  GlobalTrafficMonitor& operator=(const GlobalTrafficMonitor&) = delete;

  // Stores `enabled` and clears the stop flag; the first call starts the sampling task, and so
  // does a call after a stop (once the stopped task has ended).
  void start(bool enabled);
  // Switches the display: publishes {enabled, 0, 0, now, []} at once and hands it to the tray.
  void set_enabled(bool enabled);
  // The latest published sample.
  GlobalTrafficSnapshot snapshot() const;
  // The exit's stop flag: the sampling task ends at once.
  void stop();

  bool enabled() const { return enabled_.load(); }
  bool stopped() const { return stop_.load(); }

 private:
  void store_and_publish(const GlobalTrafficSnapshot& snapshot);
  void run_monitor(std::stop_token token);
  bool wait_until(std::stop_token& token, std::chrono::steady_clock::time_point deadline);

  const App app_;
  const Sampling sampling_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::mutex start_mutex_;    // one start at a time
  std::mutex publish_mutex_;  // orders a switch of the display against a sample's publication
  mutable std::mutex snapshot_mutex_;
  GlobalTrafficSnapshot latest_;  // under snapshot_mutex_
  std::mutex wake_mutex_;
  std::condition_variable_any wake_;
  std::jthread task_;  // last: it ends before the state it reads
};

}  // namespace quorvine::traffic_monitor
