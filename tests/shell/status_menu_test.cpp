// The status-menu callback and the observe loop, with time scaled down.
#include "shell/status_menu_callback.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"

namespace quorvine::shell {
namespace {

using namespace std::chrono_literals;
namespace menu = proxy_control::menu;
using Clock = std::chrono::steady_clock;

// Stands in for the application behind the menu: each hook either notes its call here or runs its
// work on the spot. The hooks capture this object by pointer, so it must outlive the callback and
// the loop that hold them.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> loop_observations;
  int spawned_observations = 0;
  std::vector<std::string> calls;
  std::atomic<bool> exiting{false};
  bool window = true;

  StatusMenuHooks hooks() {
    StatusMenuHooks h;
    h.exiting = [this] { return exiting.load(); };
    // The start is taken before the sleep and the end after it, so an observation has a length and
    // a gap measured from its end differs from one measured from its start.
    h.observe = [this] {
      const auto start = Clock::now();
      std::this_thread::sleep_for(5ms);
      const std::lock_guard lock(mutex);
      loop_observations.emplace_back(start, Clock::now());
    };
    h.spawn = [this](std::function<void()> work) {
      {
        const std::lock_guard lock(mutex);
        calls.push_back("spawn");
      }
      // Runs after the lock is released: the work calls other hooks that take the same mutex,
      // which is not recursive. Running it here also means the calls are complete when the
      // callback returns.
      work();
    };
    h.post_main = [](std::function<void()> work) { work(); };
    h.reveal = [this] {
      const std::lock_guard lock(mutex);
      calls.push_back("reveal");
      return window;
    };
    h.emit = [this](std::string_view event, std::string_view payload) {
      const std::lock_guard lock(mutex);
      calls.push_back(std::string(event) + " " + std::string(payload));
    };
    h.quit = [this] {
      const std::lock_guard lock(mutex);
      calls.push_back("quit");
    };
    h.proxy_action = [this](const MenuCommand& command) {
      const std::lock_guard lock(mutex);
      calls.push_back("proxy_action " + std::to_string(command.action_serial));
    };
    return h;
  }

  // Takes the mutex itself, so a caller must not already hold it.
  std::size_t observations() {
    const std::lock_guard lock(mutex);
    return loop_observations.size();
  }
};

MenuEvent command(proxy_control::menu::Action action, std::uint64_t serial = 0) {
  MenuEvent event;
  event.kind = MenuEvent::Kind::Command;
  event.command.action = action;
  event.command.action_serial = serial;
  return event;
}

TEST(StatusMenuCallback, CommandsOfTheWindowAreHandledAndTheRestPassedOn) {
  struct Case {
    const char* name;
    MenuEvent event;
    bool window;
    bool exiting;
    std::vector<std::string> calls;
  };
  // When reveal returns false, opening a route stops there and no navigation is emitted. Once the
  // exit has begun not even reveal is called.
  const std::vector<Case> cases = {
      {"open window", command(menu::OpenWindow{}), true, false, {"reveal"}},
      {"open route",
       command(menu::OpenRoute{}),
       true,
       false,
       {"reveal", "navigate-view \"routing\""}},
      {"open route without a window", command(menu::OpenRoute{}), false, false, {"reveal"}},
      {"quit", command(menu::Quit{}), true, false, {"quit"}},
      {"start", command(menu::Start{}, 41), true, false, {"spawn", "proxy_action 41"}},
      {"system proxy",
       command(menu::SystemProxy{true}, 7),
       true,
       false,
       {"spawn", "proxy_action 7"}},
      {"after the exit began", command(menu::OpenWindow{}), true, true, {}},
      {"ready", MenuEvent{}, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.window = c.window;
    recorder.exiting = c.exiting;
    StatusMenuState state;
    StatusMenuCallback callback(state, recorder.hooks());
    callback(c.event);
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

TEST(StatusMenuCallback, OpeningObservesAtOnceThenEveryIntervalAfterTheEndUntilClosed) {
  const base::TimeScaleForTest fast(0.05);  // 3 s become 150 ms
  // Must be read after the time scale is set, or the test would compare against the unscaled
  // interval.
  const auto interval = base::scaled(kObserveInterval);
  Recorder recorder;
  StatusMenuState state;
  StatusMenuCallback callback(state, recorder.hooks());
  // Declared last, so it is destroyed first: the jthread joins before the state and recorder it
  // uses go away.
  std::jthread loop = start_observe_loop(state, recorder.hooks());

  MenuEvent opened;
  opened.kind = MenuEvent::Kind::Visible;
  opened.visible = true;
  callback(opened);
  EXPECT_TRUE(state.visible.load());
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"spawn"});  // the one observation at once
  EXPECT_EQ(recorder.observations(), 1u);

  // A loop that never runs fails the count below after 20 s instead of hanging the test.
  const auto give_up = Clock::now() + 20s;
  while (recorder.observations() < 4 && Clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  MenuEvent closed = opened;
  closed.visible = false;
  callback(closed);
  const auto closed_at = Clock::now();
  {
    const std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.loop_observations.size(), 4u);
    // The loop's passes: each starts a full interval after the previous observation ended.
    for (std::size_t i = 2; i < recorder.loop_observations.size(); ++i) {
      EXPECT_GE(recorder.loop_observations[i].first - recorder.loop_observations[i - 1].second,
                interval);
    }
  }
  std::this_thread::sleep_for(interval * 4);
  {
    const std::lock_guard lock(recorder.mutex);
    for (const auto& [start, end] : recorder.loop_observations) {
      // One interval of grace allows for a pass that was already due when the menu closed.
      EXPECT_LT(start, closed_at + interval) << "observed after the menu closed";
    }
  }
  // After the exit began the loop ends: an open menu is observed no more.
  recorder.exiting = true;
  // Lets a pass that was under way when the flag was set finish before the count is taken as the
  // baseline.
  std::this_thread::sleep_for(interval * 2);
  const std::size_t at_exit = recorder.observations();
  // Set directly rather than through the callback, which would spawn an observation of its own;
  // only a loop still running could raise the count now.
  state.visible = true;
  std::this_thread::sleep_for(interval * 3);
  EXPECT_EQ(recorder.observations(), at_exit);
}

}  // namespace
}  // namespace quorvine::shell
