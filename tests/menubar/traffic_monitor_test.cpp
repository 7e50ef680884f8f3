// The global traffic monitor: which interfaces count, the deltas between two refreshes, the rates,
// and the sampling task driven tick by tick with its counters and clock in the test's hands.

#include "menubar/traffic_monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvine::traffic_monitor {
namespace {

using namespace std::chrono_literals;
using platform::network_counters::InterfaceCounters;
using std::chrono::steady_clock;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(TrafficMonitor, OnlyPhysicalInterfacesCount) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"en0", true},
      {"en1", true},
      {"eth0", true},
      {"vpn0", true},          // no leading space, no excluded prefix
      {"mybridge", true},      // "bridge" excludes only as a prefix
      {"  EN2\t", true},       // trimmed and lower-cased before the checks
      {"\u3000UTUN3", false},  // Unicode white space is trimmed too
      {"bridge0", false},
      {"utun3", false},
      {"awdl0", false},
      {"llw0", false},
      {"lo0", false},
      {"lo", false},
      {"Ethernet VPN", false},  // " vpn" after lower-casing
      {"Loopback Pseudo-Interface 1", false},
      {"VirtualBox Host-Only Network", false},
      {"br-5f2c", false},
      {" Tailscale0", false},
      {"docker0", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [name, counted] : cases) {
    EXPECT_EQ(counted_interface(name), counted) << '"' << name << '"';
  }
}

TEST(TrafficMonitor, DeltasBetweenTwoRefreshes) {
  struct Case {
    const char* what;
    std::vector<InterfaceCounters> before;
    std::vector<InterfaceCounters> after;
    std::uint64_t upload;
    std::uint64_t download;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"only en0 and en1 of en0, en1 and bridge0 count",
       {{"en0", 100, 10}, {"en1", 200, 20}, {"bridge0", 300, 30}},
       {{"en0", 150, 15}, {"en1", 260, 26}, {"bridge0", 900, 90}},
       11,
       110,
       {"en0", "en1"}},
      {"tunnels and loopback never count",
       {{"utun3", 0, 0}, {"awdl0", 0, 0}, {"llw0", 0, 0}, {"lo0", 0, 0}},
       {{"utun3", 9, 9}, {"awdl0", 9, 9}, {"llw0", 9, 9}, {"lo0", 9, 9}},
       0,
       0,
       {}},
      {"a counter that drops adds nothing for it",
       {{"en0", 5'000'000, 10}},
       {{"en0", 1'000, 20}},
       10,
       0,
       {"en0"}},
      {"zero totals are counted but not listed",
       {{"en0", 1, 1}, {"en9", 0, 0}},
       {{"en0", 3, 2}, {"en9", 0, 0}},
       1,
       2,
       {"en0"}},
      {"a new interface adds nothing in its first sample, an old one leaves",
       {{"en0", 10, 10}, {"en1", 50, 50}},
       {{"en0", 10, 10}, {"en5", 7'000, 8'000}},
       0,
       0,
       {"en0", "en5"}},
      {"sums saturate",
       {{"en0", 0, 0}, {"en1", 0, 0}},
       {{"en0", kMax, kMax - 1}, {"en1", 2, kMax}},
       kMax,
       kMax,
       {"en0", "en1"}},
      {"names as reported, in byte order",
       {{"en1", 0, 0}, {" Wi-Fi ", 0, 0}, {"En0", 0, 0}},
       {{"en1", 1, 0}, {" Wi-Fi ", 0, 1}, {"En0", 1, 1}},
       2,
       2,
       {" Wi-Fi ", "En0", "en1"}},
  };
  for (const Case& c : cases) {
    InterfaceTable table;
    table.refresh(c.before);
    table.refresh(c.after);
    const NetworkDeltas deltas = aggregate_network_deltas(table);
    EXPECT_EQ(deltas.upload, c.upload) << c.what;
    EXPECT_EQ(deltas.download, c.download) << c.what;
    EXPECT_EQ(deltas.names, c.names) << c.what;
  }
}

TEST(TrafficMonitor, RatesRoundHalfAwayFromZeroAndStayInRange) {
  struct Case {
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    std::uint64_t rate;
  };
  const std::vector<Case> cases = {
      {3, 2s, 2},              // 1.5
      {5, 2s, 3},              // 2.5
      {1, 4s, 0},              // 0.25
      {5'000, 2500ms, 2'000},  // a stalled tick
      {7, 0ns, 7'000},         // no time at all counts as a millisecond
      {kMax, 1ns, kMax},       // far beyond 64 bits
      {kMax, 1s, kMax},        // 2^64 as a double
      {1'000'000, 999'999us, 1'000'001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rate_per_second(c.bytes, c.elapsed), c.rate) << c.bytes << " / " << c.elapsed.count();
  }
}

// The sampling task's world: counters, a clock that moves only as ticks are let through, and a
// record of what it published.
class MonitorTest : public ::testing::Test {
 protected:
  struct TrayCall {
    bool unconditional;
    GlobalTrafficSnapshot snapshot;
  };

  MonitorTest() {
    App app{
        .emit =
            [this](std::string_view event, std::string_view payload) {
              const std::lock_guard hold(mutex_);
              EXPECT_EQ(event, kGlobalTrafficEvent);
              payloads_.emplace_back(payload);
            },
        .update_tray_if_changed =
            [this](const GlobalTrafficSnapshot& snapshot, std::string& last_key) {
              const std::lock_guard hold(mutex_);
              last_key = "seen";
              tray_.push_back({false, snapshot});
            },
        .update_tray =
            [this](const GlobalTrafficSnapshot& snapshot) {
              const std::lock_guard hold(mutex_);
              tray_.push_back({true, snapshot});
            },
    };
    Sampling sampling{.read_counters =
                          [this] {
                            const std::lock_guard hold(mutex_);
                            ++reads_;
                            return counters_;
                          },
                      .clock = &clock_,
                      .tick_period = 1s,
                      .wait_until_for_test =
                          [this](steady_clock::time_point deadline) {
                            std::unique_lock hold(mutex_);
                            deadlines_.push_back(deadline);
                            changed_.notify_all();
                            changed_.wait(hold, [this] { return released_ > 0 || shut_; });
                            if (shut_) {
                              return false;
                            }
                            --released_;
                            if (clock_.steady_now() < deadline) {
                              clock_.advance(deadline - clock_.steady_now());
                            }
                            return true;
                          }};
    monitor_ = std::make_unique<GlobalTrafficMonitor>(std::move(app), std::move(sampling));
  }

  ~MonitorTest() override {
    {
      const std::lock_guard hold(mutex_);
      shut_ = true;
    }
    changed_.notify_all();
    monitor_.reset();
  }

  // Starts the task and waits until it waits for its first tick.
  void start(bool enabled) {
    monitor_->start(enabled);
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [this] { return !deadlines_.empty(); });
  }

  // Lets one tick through and waits until the task waits for the next.
  void tick() {
    std::unique_lock hold(mutex_);
    const std::size_t waits = deadlines_.size();
    ++released_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return deadlines_.size() > waits; });
  }

  void set_counters(std::vector<InterfaceCounters> counters) {
    const std::lock_guard hold(mutex_);
    counters_ = std::move(counters);
  }

  std::vector<GlobalTrafficSnapshot> published() {
    const std::lock_guard hold(mutex_);
    std::vector<GlobalTrafficSnapshot> snapshots;
    for (const std::string& payload : payloads_) {
      auto parsed = record::parse<GlobalTrafficSnapshot>(payload);
      EXPECT_TRUE(parsed.ok()) << payload;
      snapshots.push_back(parsed.ok() ? std::move(parsed).value() : GlobalTrafficSnapshot{});
    }
    return snapshots;
  }

  GlobalTrafficSnapshot zeros(bool enabled = true) const {
    return GlobalTrafficSnapshot{.enabled = enabled,
                                 .upload_bytes_per_second = 0,
                                 .download_bytes_per_second = 0,
                                 .sampled_at = clock_.now(),
                                 .interfaces = {}};
  }

  base::ManualClockForTest clock_{base::Timestamp(std::chrono::hours(24 * 365 * 55))};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InterfaceCounters> counters_;
  std::vector<std::string> payloads_;
  std::vector<TrayCall> tray_;
  std::vector<steady_clock::time_point> deadlines_;
  int reads_ = 0;
  int released_ = 0;
  bool shut_ = false;
  std::unique_ptr<GlobalTrafficMonitor> monitor_;
};

TEST_F(MonitorTest, SwitchingOnGivesZerosThenZerosAtTheNextTickThenRealRates) {
  EXPECT_EQ(record::write_compact(monitor_->snapshot()),
            R"({"enabled":true,"uploadBytesPerSecond":0,"downloadBytesPerSecond":0,)"
            R"("sampledAt":null,"interfaces":[]})");
  set_counters({{"en0", 1'000, 500}, {"lo", 9'999, 9'999}});
  start(false);
  tick();  // display off: nothing read, nothing published
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(reads_, 1);  // the table built as the task began

  monitor_->set_enabled(true);
  const GlobalTrafficSnapshot switched = zeros();
  tick();
  const GlobalTrafficSnapshot primed = zeros();
  set_counters({{"en0", 4'000, 2'000}, {"lo", 99'999, 99'999}});
  tick();
  const GlobalTrafficSnapshot rates{.enabled = true,
                                    .upload_bytes_per_second = 1'500,
                                    .download_bytes_per_second = 3'000,
                                    .sampled_at = clock_.now(),
                                    .interfaces = {"en0"}};
  EXPECT_EQ(published(), (std::vector<GlobalTrafficSnapshot>{switched, primed, rates}));
  EXPECT_EQ(monitor_->snapshot(), rates);
  // The page's payload, its keys in order.
  EXPECT_EQ(payloads_.back(),
            R"({"enabled":true,"uploadBytesPerSecond":1500,"downloadBytesPerSecond":3000,)"
            R"("sampledAt":")" +
                base::format_rfc3339(clock_.now()) + R"(","interfaces":["en0"]})");
  // The switch goes to the tray at once; samples through the change check.
  ASSERT_EQ(tray_.size(), 3u);
  EXPECT_TRUE(tray_[0].unconditional);
  EXPECT_EQ(tray_[0].snapshot, switched);
  EXPECT_FALSE(tray_[1].unconditional);
  EXPECT_FALSE(tray_[2].unconditional);
  EXPECT_EQ(tray_[2].snapshot, rates);
}

TEST_F(MonitorTest, AStalledTickDividesByTheTimeThatPassedAndIsNotReplayed) {
  set_counters({{"en0", 0, 0}});
  start(true);
  tick();  // primed
  set_counters({{"en0", 1'000, 0}});
  tick();
  // The task does not run for 2.5 s: the ticks due at 2 s and 3 s are missed.
  clock_.advance(2500ms);
  set_counters({{"en0", 6'000, 0}});
  tick();
  set_counters({{"en0", 7'000, 0}});
  tick();  // at 4 s, half a second after the late one

  std::vector<std::uint64_t> downloads;
  for (const auto& snapshot : published()) {
    downloads.push_back(snapshot.download_bytes_per_second);
  }
  EXPECT_EQ(downloads, (std::vector<std::uint64_t>{0, 1'000, 2'000, 2'000}));
  std::vector<std::chrono::milliseconds> due;
  for (const auto deadline : deadlines_) {
    due.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deadlines_[0]));
  }
  // One late tick at 3.5 s, then the schedule goes on at 5 s: no tick for 4 s is replayed.
  EXPECT_EQ(due, (std::vector<std::chrono::milliseconds>{0ms, 1s, 2s, 4s, 5s}));
}

TEST_F(MonitorTest, SwitchingOffPublishesOnceAndSamplesNothingAfter) {
  set_counters({{"en0", 0, 0}});
  start(true);
  tick();
  set_counters({{"en0", 800, 400}});
  tick();
  const int reads = reads_;

  monitor_->set_enabled(false);
  const GlobalTrafficSnapshot off = zeros(false);
  for (int i = 0; i < 3; ++i) {
    set_counters({{"en0", 900 + static_cast<std::uint64_t>(i), 500}});
    tick();
  }
  const auto snapshots = published();
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(snapshots.back(), off);
  EXPECT_EQ(monitor_->snapshot(), off);
  EXPECT_EQ(reads_, reads);
  ASSERT_FALSE(tray_.empty());
  EXPECT_TRUE(tray_.back().unconditional);
  EXPECT_EQ(tray_.back().snapshot, off);
}

// A monitor on real time with a tick far longer than any test: only a start publishes at once,
// and only the stop ends the wait. Counts what it publishes.
class Published {
 public:
  std::unique_ptr<GlobalTrafficMonitor> monitor = std::make_unique<GlobalTrafficMonitor>(
      App{.emit =
              [this](std::string_view, std::string_view) {
                const std::lock_guard hold(mutex_);
                ++events_;
                changed_.notify_all();
              },
          .update_tray_if_changed = {},
          .update_tray = {}},
      Sampling{.read_counters =
                   [] {
                     return std::vector<InterfaceCounters>{{"en0", 1, 1}};
                   },
               .clock = &base::Clock::system(),
               .tick_period = 1h,
               .wait_until_for_test = {}});

  // Whether `count` publications were made within 20 s.
  bool reach(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, 20s, [&] { return events_ >= count; });
  }
  int events() {
    const std::lock_guard hold(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int events_ = 0;
};

TEST(TrafficMonitorStop, TheStopFlagEndsTheTaskAtOnce) {
  Published published;
  published.monitor->start(true);
  ASSERT_TRUE(published.reach(1));

  const auto asked = steady_clock::now();
  published.monitor->stop();
  EXPECT_TRUE(published.monitor->stopped());
  published.monitor.reset();  // joins the task
  EXPECT_LT(steady_clock::now() - asked, 5s);
  EXPECT_EQ(published.events(), 1);
}

// An update refused before it changed anything starts the monitor again after its stop.
TEST(TrafficMonitorStop, AStartAfterAStopSamplesAgain) {
  Published published;
  published.monitor->start(true);
  ASSERT_TRUE(published.reach(1));
  published.monitor->stop();
  published.monitor->start(true);
  EXPECT_FALSE(published.monitor->stopped());
  // The new task's first tick is due at once.
  EXPECT_TRUE(published.reach(2));
}

TEST(TrayKey, OnlyAChangeOfWhatTheMenuBarPrintsRedraws) {
  std::vector<GlobalTrafficSnapshot> drawn;
  const auto draw = [&](const GlobalTrafficSnapshot& snapshot) { drawn.push_back(snapshot); };
  auto sample = [](bool enabled, std::uint64_t upload, std::uint64_t download) {
    return GlobalTrafficSnapshot{.enabled = enabled,
                                 .upload_bytes_per_second = upload,
                                 .download_bytes_per_second = download,
                                 .sampled_at = std::nullopt,
                                 .interfaces = {}};
  };
  std::string last_key;  // empty: the first sample always draws
  update_tray_if_changed(sample(true, 2000, 340), last_key, draw);
  EXPECT_EQ(last_key, "true:2.0K:340B");
  update_tray_if_changed(sample(true, 2010, 340), last_key, draw);  // both print 2.0 K
  EXPECT_EQ(drawn.size(), 1U);
  update_tray_if_changed(sample(true, 2200, 340), last_key, draw);
  update_tray_if_changed(sample(false, 2200, 340), last_key, draw);
  update_tray_if_changed(sample(false, 2200, 340), last_key, draw);
  ASSERT_EQ(drawn.size(), 3U);
  EXPECT_EQ(drawn[1].upload_bytes_per_second, 2200U);
  EXPECT_FALSE(drawn[2].enabled);
}

}  // namespace
}  // namespace quorvine::traffic_monitor
