/*
 * Turns per-interface byte counters into one upload and one download rate, on a background task
 * that ticks on a fixed schedule. At a tick with the display on, run_monitor refreshes its
 * InterfaceTable, aggregate_network_deltas sums the growth over the counted interfaces,
 * rate_per_second divides it by the time since the last sample, and the result goes to latest_,
 * the page event and the tray. The table belongs to the task alone, while enabled_, stop_ and
 * latest_ are shared with callers. The callbacks run while publish_mutex_ is held, so they must
 * not call set_enabled.
 */
#include "menubar/traffic_monitor.hpp"

#include "menubar/traffic_monitor_macos_title.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/sync.hpp"
#include "base/utf8.hpp"

namespace quorvine::traffic_monitor {
namespace {

using std::chrono::steady_clock;

constexpr auto kExcludedNames = std::to_array<std::string_view>({"lo", "lo0", "loopback"});
// Matched from the first character: "tun" takes tun0 but not utun0, which needs its own entry.
constexpr auto kExcludedPrefixes = std::to_array<std::string_view>(
    {"utun",  "tun",     "tap", "tailscale", "wg",  "wireguard", "docker", "veth",
     "virbr", "bridge",  "br-", "awdl",      "llw", "anpi",      "gif",    "stf",
     "vmnet", "vboxnet", "zt",  "zerotier",  "ham", "nordlynx"});
// Matched anywhere in the name. The space in " vpn" asks for a separate word, so "office vpn"
// matches and "officevpn" does not.
constexpr auto kExcludedParts = std::to_array<std::string_view>({"loopback", "virtual", " vpn"});

// Trimmed of white space at both ends, ASCII letters lower-cased.
std::string normalised(std::string_view name) {
  std::string lowered(base::utf8::trim(name));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

// The test subtracts rather than adds, because max - b cannot wrap whereas a + b can.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A counter that went backwards (a reset or a wrap) moved nothing this time.
std::uint64_t delta(std::uint64_t latest, std::uint64_t previous) {
  return latest < previous ? 0 : latest - previous;
}

}  // namespace

// Builds a fresh map and swaps it in, which is what drops vanished interfaces. An empty list
// therefore clears the table, and an interface that comes back later starts again with no delta.
// Example: totals of 100 and then 150 received leave received 150, previous_received 100.
void InterfaceTable::refresh(
    const std::vector<platform::network_counters::InterfaceCounters>& current) {
  std::map<std::string, Totals> next;
  for (const auto& counters : current) {
    Totals totals{.received = counters.received_bytes,
                  .transmitted = counters.transmitted_bytes,
                  .previous_received = counters.received_bytes,
                  .previous_transmitted = counters.transmitted_bytes};
    // Looked up in the old table, not in `next`, so a name listed twice still takes its previous
    // totals from the last refresh; the later entry wins.
    if (const auto known = interfaces_.find(counters.name); known != interfaces_.end()) {
      totals.previous_received = known->second.received;
      totals.previous_transmitted = known->second.transmitted;
    }
    next.insert_or_assign(counters.name, totals);
  }
  interfaces_ = std::move(next);
}

// Works on the normalised name: " Docker0 " becomes "docker0" and is excluded by its prefix, "en0"
// passes all three lists, and a blank name never counts.
bool counted_interface(std::string_view name) {
  const std::string key = normalised(name);
  if (key.empty()) {
    return false;
  }
  const auto is = [&](std::string_view excluded) { return key == excluded; };
  const auto starts = [&](std::string_view prefix) { return key.starts_with(prefix); };
  const auto contains = [&](std::string_view part) { return key.find(part) != std::string::npos; };
  return std::none_of(kExcludedNames.begin(), kExcludedNames.end(), is) &&
         std::none_of(kExcludedPrefixes.begin(), kExcludedPrefixes.end(), starts) &&
         std::none_of(kExcludedParts.begin(), kExcludedParts.end(), contains);
}

NetworkDeltas aggregate_network_deltas(const InterfaceTable& table) {
  NetworkDeltas deltas;
  for (const auto& [name, totals] : table.interfaces()) {
    if (!counted_interface(name)) {
      continue;
    }
    deltas.upload =
        saturating_add(deltas.upload, delta(totals.transmitted, totals.previous_transmitted));
    deltas.download =
        saturating_add(deltas.download, delta(totals.received, totals.previous_received));
    // Judged by the running totals, not the deltas, so an interface that is idle just now stays
    // listed.
    if (totals.received != 0 || totals.transmitted != 0) {
      deltas.names.push_back(name);
    }
  }
  // Byte order, whatever order the table keeps.
  std::sort(deltas.names.begin(), deltas.names.end());
  return deltas;
}

// 1500 bytes in 500 ms give 3000; 10 bytes in no time at all are taken over 1 ms and give 10000.
std::uint64_t rate_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(),
                                  std::chrono::duration<double>(kMinimumElapsed).count());
  const double rate = std::round(static_cast<double>(bytes) / seconds);
  // 2^64 is exact as a double; every double below it converts without overflow.
  constexpr double kLimit = 18446744073709551616.0;
  // Must come before the cast, since converting a double of 2^64 or more to the integer is
  // undefined.
  if (rate >= kLimit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

// `period` must be above zero, as it is a divisor. With due 10 s, now 13.4 s and a 1 s period,
// next starts at 11 s, 2 whole periods fit into the 2.4 s since, and 2 + 1 more give 14 s.
steady_clock::time_point next_tick(steady_clock::time_point due, steady_clock::time_point now,
                                   std::chrono::nanoseconds period) {
  steady_clock::time_point next = due + period;
  if (next <= now) {
    next += period * ((now - next) / period + 1);
  }
  return next;
}

GlobalTrafficMonitor::GlobalTrafficMonitor(App app, Sampling sampling)
    : app_(std::move(app)), sampling_(std::move(sampling)) {}

// stop() only sets the flag and wakes the task; the wait is the join in the destructor of task_.
GlobalTrafficMonitor::~GlobalTrafficMonitor() {
  stop();
}

void GlobalTrafficMonitor::start(bool enabled) {
  const std::lock_guard starting(start_mutex_);
  enabled_.store(enabled);
  // A task the stop flag is ending is waited for, then started again.
  if (started_.load() && stop_.load() && task_.joinable()) {
    // The join has to precede clearing stop_ below: the old loop could otherwise see the flag
    // down, carry on, and never be joined.
    task_.join();
    started_.store(false);
  }
  stop_.store(false);
  if (!started_.exchange(true)) {
    task_ = std::jthread([this](std::stop_token token) { run_monitor(std::move(token)); });
  }
}

// publish_mutex_ is held from the store of enabled_ to the tray call, so a sample is published
// either wholly before the switch or is checked against the new value.
void GlobalTrafficMonitor::set_enabled(bool enabled) {
  const std::lock_guard order(publish_mutex_);
  enabled_.store(enabled);
  const GlobalTrafficSnapshot switched{.enabled = enabled,
                                       .upload_bytes_per_second = 0,
                                       .download_bytes_per_second = 0,
                                       .sampled_at = sampling_.clock->now(),
                                       .interfaces = {}};
  store_and_publish(switched);
  if (app_.update_tray) {
    app_.update_tray(switched);
  }
}

GlobalTrafficSnapshot GlobalTrafficMonitor::snapshot() const {
  const std::lock_guard hold(snapshot_mutex_);
  return latest_;
}

void GlobalTrafficMonitor::stop() {
  stop_.store(true);
  // Under the lock, so that the task cannot miss the wake-up between its check and its wait.
  const std::lock_guard hold(wake_mutex_);
  wake_.notify_all();
}

// Both callers hold publish_mutex_. The sample is stored before the event goes out, so a listener
// that then asks for snapshot() does not get an older one, and snapshot_mutex_ is already free by
// then.
void GlobalTrafficMonitor::store_and_publish(const GlobalTrafficSnapshot& snapshot) {
  {
    const std::lock_guard hold(snapshot_mutex_);
    latest_ = snapshot;
  }
  if (app_.emit) {
    app_.emit(kGlobalTrafficEvent, record::write_compact(snapshot));
  }
}

// True means the deadline was reached with no stop asked for; a deadline already past returns at
// once. The predicate keeps a spurious wake-up from ending the wait early.
bool GlobalTrafficMonitor::wait_until(std::stop_token& token, steady_clock::time_point deadline) {
  if (sampling_.wait_until_for_test) {
    return sampling_.wait_until_for_test(deadline) && !stop_.load();
  }
  std::unique_lock lock(wake_mutex_);
  wake_.wait_until(lock, token, deadline, [this] { return stop_.load(); });
  return !stop_.load() && !token.stop_requested();
}

// `primed` says whether the table's previous totals are one sample old. While it is false, the
// next sample publishes zero rates and only sets the base, so bytes moved during a switched-off
// spell never show up as a spike.
void GlobalTrafficMonitor::run_monitor(std::stop_token token) {
  const base::Clock& clock = *sampling_.clock;
  const std::chrono::nanoseconds period = base::scaled(sampling_.tick_period);
  InterfaceTable table;
  table.refresh(sampling_.read_counters());
  // The first tick is due at once.
  steady_clock::time_point due = clock.steady_now();
  bool primed = false;
  steady_clock::time_point last_sample = clock.steady_now();
  std::string last_key;

  // A sample taken while the display was switched off is dropped; the check and the publication
  // are one step against the switch, so that no stale sample follows the switch's own.
  const auto publish = [&](const GlobalTrafficSnapshot& snapshot) {
    const std::lock_guard order(publish_mutex_);
    if (!enabled_.load()) {
      primed = false;
      return;
    }
    store_and_publish(snapshot);
    if (app_.update_tray_if_changed) {
      app_.update_tray_if_changed(snapshot, last_key);
    }
  };

  while (wait_until(token, due)) {
    // Advanced before the enabled check, so that a switched-off display still waits a period for
    // each pass instead of spinning.
    due = next_tick(due, clock.steady_now(), period);
    if (!enabled_.load()) {
      primed = false;
      continue;
    }
    table.refresh(sampling_.read_counters());
    const steady_clock::time_point now = clock.steady_now();
    if (!primed) {
      primed = true;
      last_sample = now;
      publish(GlobalTrafficSnapshot{.enabled = true,
                                    .upload_bytes_per_second = 0,
                                    .download_bytes_per_second = 0,
                                    .sampled_at = clock.now(),
                                    .interfaces = {}});
      continue;
    }
    const auto elapsed = now - last_sample;
    // Moves with every refresh that is measured, so that the bytes and the time cover the same
    // span.
    last_sample = now;
    NetworkDeltas deltas = aggregate_network_deltas(table);
    publish(GlobalTrafficSnapshot{
        .enabled = true,
        .upload_bytes_per_second = rate_per_second(deltas.upload, elapsed),
        .download_bytes_per_second = rate_per_second(deltas.download, elapsed),
        .sampled_at = clock.now(),
        .interfaces = std::move(deltas.names)});
  }
}

// The sample time and the interface names take no part, so a change in those alone does not redraw
// the tray.
std::string tray_key(const GlobalTrafficSnapshot& snapshot) {
  return macos_title::tray_key(snapshot.enabled, snapshot.upload_bytes_per_second,
                               snapshot.download_bytes_per_second);
}

// The caller keeps `last_key` from one call to the next. `update_tray` must hold a function, as it
// is called without a check.
void update_tray_if_changed(const GlobalTrafficSnapshot& snapshot, std::string& last_key,
                            const std::function<void(const GlobalTrafficSnapshot&)>& update_tray) {
  std::string key = tray_key(snapshot);
  if (key == last_key) {
    return;
  }
  last_key = std::move(key);
  update_tray(snapshot);
}

}  // namespace quorvine::traffic_monitor
