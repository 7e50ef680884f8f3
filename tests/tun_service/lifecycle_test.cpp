#include "tun_service/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/sync.hpp"

namespace quorvine::tun_service::lifecycle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A probe function that counts its runs and answers with the run's number after `delay`. The
// state is shared: probe threads may outlive the test body.
struct CountingProbe {
  struct State {
    std::atomic<int> runs{0};
    std::chrono::nanoseconds delay{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  SharedProbe<int>::Function function() const {
    return [state = state]() -> base::Result<int, std::string> {
      const int run = ++state->runs;
      std::this_thread::sleep_for(state->delay);
      return run;
    };
  }
};

template <typename T>
bool no_outcome(const ProbeRead<T>& read) {
  return std::holds_alternative<NoOutcome>(read);
}

TEST(SharedProbe, ConcurrentReadersShareOneRun) {
  CountingProbe counting;
  counting.state->delay = 100ms;
  SharedProbe<int> probe(counting.function());
  constexpr int kReaders = 8;
  std::vector<ProbeRead<int>> reads(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { reads[i] = probe.read(5s, 1s); });
  }
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(counting.state->runs.load(), 1);
  for (const auto& read : reads) {
    EXPECT_EQ(read, ProbeRead<int>(1));
  }
}

TEST(SharedProbe, HelperStatusTimeline) {
  // The helper status probe (wait 3 s, maximum age 250 ms) against a helper that answers after
  // 4 s, at a tenth of the real durations.
  const auto scale = [](std::chrono::nanoseconds design) { return design / 10; };
  CountingProbe counting;
  counting.state->delay = scale(4s);
  SharedProbe<int> probe(counting.function());
  const auto wait = scale(3s);
  const auto max_age = scale(250ms);

  const auto start = Clock::now();
  EXPECT_TRUE(no_outcome(probe.read(wait, max_age)));
  const auto first_back = Clock::now() - start;
  EXPECT_GE(first_back, wait);
  EXPECT_LT(first_back, scale(4s));

  std::this_thread::sleep_until(start + scale(3500ms));
  // Joins the running probe and gets its outcome when it arrives, about 4 s in.
  EXPECT_EQ(probe.read(wait, max_age), ProbeRead<int>(1));
  EXPECT_GE(Clock::now() - start, scale(4s));
  // Within the maximum age: reused without a new run.
  EXPECT_EQ(probe.read(wait, max_age), ProbeRead<int>(1));
  EXPECT_EQ(counting.state->runs.load(), 1);
  // Older than the maximum age: a new run, whose outcome this reader does not wait for.
  std::this_thread::sleep_for(max_age + 5ms);
  counting.state->delay = 0ns;
  EXPECT_EQ(probe.read(wait, max_age), ProbeRead<int>(2));
  EXPECT_EQ(counting.state->runs.load(), 2);
}

TEST(SharedProbe, AnOutcomeExactlyAtTheMaximumAgeIsNotReused) {
  base::ManualClockForTest clock(base::Timestamp{});
  CountingProbe counting;
  SharedProbe<int> probe(counting.function(), clock);
  EXPECT_EQ(probe.read(5s, 250ms), ProbeRead<int>(1));
  clock.advance(249ms);
  EXPECT_EQ(probe.read(5s, 250ms), ProbeRead<int>(1));
  clock.advance(1ms);
  EXPECT_EQ(probe.read(5s, 250ms), ProbeRead<int>(2));
}

TEST(SharedProbe, FailuresAreCachedLikeValues) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  SharedProbe<int> probe([runs]() -> base::Result<int, std::string> {
    ++*runs;
    return base::fail(std::string("签名无效"));
  });
  EXPECT_EQ(probe.read(5s, 1min), ProbeRead<int>(ProbeFailure{"签名无效"}));
  EXPECT_EQ(probe.read(5s, 1min), ProbeRead<int>(ProbeFailure{"签名无效"}));
  EXPECT_EQ(runs->load(), 1);
}

TEST(SharedProbe, AResetDuringAWaitGivesNoOutcome) {
  // The probe runs until the reset has been made, so the reset always lands during the wait,
  // however late either thread is scheduled.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::promise<void>>();
  auto reset_done = std::make_shared<std::promise<void>>();
  std::shared_future<void> reset_seen = reset_done->get_future().share();
  SharedProbe<int> probe([runs, started, reset_seen]() -> base::Result<int, std::string> {
    const int run = ++*runs;
    if (run == 1) {
      started->set_value();
      reset_seen.wait();
    }
    return run;
  });
  std::thread resetter([&] {
    started->get_future().wait();
    probe.reset();
    reset_done->set_value();
  });
  EXPECT_TRUE(no_outcome(probe.read(5min, 1min)));
  resetter.join();
  EXPECT_EQ(probe.read(5s, 1min), ProbeRead<int>(2));
}

TEST(SharedProbe, ProbeThreadsAreNamed) {
  auto name = std::make_shared<std::string>();
  SharedProbe<int> probe([name]() -> base::Result<int, std::string> {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof(buffer));
    *name = buffer;
    return 0;
  });
  EXPECT_EQ(probe.read(5s, 1s), ProbeRead<int>(0));
  EXPECT_EQ(*name, "tun-helper-stat");
}

}  // namespace
}  // namespace quorvine::tun_service::lifecycle
