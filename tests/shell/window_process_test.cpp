// The window process's protocol and both of its ends, without a toolkit: the application's side
// drives a recording desktop served by the window's side over a real socket pair, and a "death"
// is the window side's end of the socket going away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "shell/window_host.hpp"
#include "shell/window_process.hpp"
#include "shell/window_protocol.hpp"

namespace quorvine::window_process {
namespace {

using namespace std::chrono_literals;
using window_protocol::Command;
using window_protocol::CommandKind;

TEST(WindowProtocol, ReadsWhatItWritesAndRefusesWhatIsNotACommand) {
  const Command ask{.kind = CommandKind::Ask, .id = 7, .texts = {"m", "a", "b"}};
  const std::string line = window_protocol::line_of(ask);
  ASSERT_EQ(line.back(), '\n');
  auto read = record::parse<Command>(line.substr(0, line.size() - 1));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value().kind, CommandKind::Ask);
  EXPECT_EQ(read.value().id, 7U);
  EXPECT_EQ(read.value().texts, (std::vector<std::string>{"m", "a", "b"}));

  const auto theme = record::parse<Command>(R"({"kind":"theme","theme":"dark"})");
  ASSERT_TRUE(theme.ok());
  EXPECT_EQ(theme.value().theme, appearance::NativeTheme::Dark);
  for (const char* bad : {R"({"kind":"explode"})", R"({"text":"x"})", R"({"kind":"show"} x)",
                          R"({"kind":"theme","theme":"purple"})"}) {
    EXPECT_FALSE(record::parse<Command>(bad).ok()) << bad;
  }
}

TEST(WindowProtocol, HexAndLines) {
  EXPECT_EQ(window_protocol::from_hex("00ff41"), std::string("\0\xff\x41", 3));
  EXPECT_EQ(window_protocol::from_hex("ABcd"), "\xab\xcd");
  for (const char* bad : {"0", "zz", "0g"}) {
    EXPECT_FALSE(window_protocol::from_hex(bad)) << bad;
  }

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread writer([fd = pair[1]] {
    (void)window_protocol::write_all(fd, "one\ntw");
    (void)window_protocol::write_all(fd, "o\n" + std::string(window_protocol::kMaxLine + 2, 'x'));
    ::close(fd);
  });
  window_protocol::LineReader lines(pair[0]);
  EXPECT_EQ(lines.next(), "one");
  EXPECT_EQ(lines.next(), "two");
  EXPECT_FALSE(lines.next());  // an overlong line ends the stream
  writer.join();
  ::close(pair[0]);
}

// A desktop that records what it is asked to do; thread-safe, since the test reads it.
class RecordingDesktop final : public shell::Desktop {
 public:
  void attach(shell::MainLoop& main) override { main_ = &main; }
  void run(shell::MainLoop& main) override { main.run(); }
  void set_default_icon(std::string_view png) override { record("icon " + std::string(png)); }
  void create_main_window(const std::string& address, shell::WebviewEvents events) override {
    record("open " + address);
    const std::lock_guard lock(mutex_);
    events_ = std::move(events);
  }
  bool has_main_window() const override { return true; }
  bool show() override { return record("show"); }
  bool unminimize() override { return record("unminimize"); }
  bool focus() override { return record("focus"); }
  bool visible() const override { return true; }
  bool navigate(const std::string& address) override { return record("navigate " + address); }
  bool ask(const std::string& message, const std::string&, const std::string&) override {
    record("ask " + message);
    if (on_ask) {
      on_ask();
    }
    if (held) {
      // Up until taken down, serving the window's commands meanwhile as a toolkit's alert does;
      // given up after a while so that a lost dismissal fails the test rather than hanging it.
      std::atomic<bool> given_up{false};
      std::jthread alarm([this, &given_up](std::stop_token stop) {
        if (base::sleep_for(stop, 30s)) {
          given_up = true;
          (void)main_->post([] {});
        }
      });
      (void)main_->run_until([this, &given_up] { return dismissed_ || given_up; });
      return std::exchange(dismissed_, false) ? false : answer;
    }
    return answer;
  }
  void dismiss_alert() override {
    record("dismiss");
    dismissed_ = true;
  }
  void set_theme(appearance::NativeTheme theme) override {
    record(std::string("theme ") + std::string(record::spelling(theme)));
  }
  bool prefers_dark() const override { return true; }
  Status build_tray(const std::array<std::string, 3>& ids, const std::array<std::string, 3>& labels,
                    shell::TrayHandlers handlers) override {
    record("tray " + ids[0] + "=" + labels[0]);
    const std::lock_guard lock(mutex_);
    tray_ = std::move(handlers);
    return {};
  }
  Status relabel_tray(const std::array<std::string, 3>& labels) override {
    record("relabel " + labels[0]);
    return {};
  }
  Status show_tray_traffic(const shell::TrayTraffic& traffic) override {
    record("traffic " + std::string(traffic.enabled ? "on " : "off ") +
           std::to_string(traffic.upload) + " " + std::to_string(traffic.download));
    return {};
  }

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  shell::WebviewEvents events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  shell::TrayHandlers tray() const {
    const std::lock_guard lock(mutex_);
    return tray_;
  }

  bool answer = true;
  std::function<void()> on_ask;  // runs on the window's thread while the alert is "up"
  bool held = false;             // the alert stays up until it is taken down

 private:
  bool record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  shell::WebviewEvents events_;
  shell::TrayHandlers tray_;
  shell::MainLoop* main_ = nullptr;
  bool dismissed_ = false;  // the window's thread only
};

// One "window process": a thread serving a recording desktop on its end of a socket pair.
struct FakeWindow {
  RecordingDesktop desktop;
  int fd = -1;
  std::thread thread;
  // Its death: the socket closes under it, as the kernel closes a killed process's descriptors.
  void die() { ::shutdown(fd, SHUT_RDWR); }
};

class WindowProcessTest : public ::testing::Test {
 protected:
  template <typename F>
  auto on_main(F work) {
    return *main_.call(std::move(work));
  }

  void SetUp() override {
    process_ = std::make_unique<WindowProcess>([this]() -> base::Result<Launched, std::string> {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return base::fail(std::string("socketpair"));
      }
      const bool stalled = launches_++ == 0 && stalled_first_;
      auto window = std::make_shared<FakeWindow>();
      window->fd = pair[1];
      window->desktop.answer = next_answer_;
      window->desktop.on_ask = next_on_ask_;
      if (stalled) {
        // A window process that never reads: its end stays open until it is ended.
        return Launched{.socket = base::process::Fd(pair[0]),
                        .end = [peer = pair[1]](std::chrono::nanoseconds) -> std::optional<int> {
                          ::close(peer);
                          return std::nullopt;
                        }};
      }
      if (unavailable_) {
        ::close(pair[1]);
        return Launched{.socket = base::process::Fd(pair[0]),
                        .end = [](std::chrono::nanoseconds) -> std::optional<int> {
                          return kUnavailableStatus;
                        }};
      }
      window->thread = std::thread([window] {
        (void)window_host::run(window->fd, window->desktop);
        ::close(window->fd);
      });
      {
        const std::lock_guard lock(mutex_);
        windows_.push_back(window);
      }
      return Launched{.socket = base::process::Fd(pair[0]),
                      .end = [window](std::chrono::nanoseconds) -> std::optional<int> {
                        window->thread.join();
                        return 0;
                      }};
    });
    process_->attach(main_);
    main_thread_ = std::thread([this] { process_->run(main_); });
  }

  void TearDown() override {
    on_main([this] {
      process_->stop();
      return true;
    });
    main_.quit();
    main_thread_.join();
  }

  std::shared_ptr<FakeWindow> window(std::size_t index) {
    const std::lock_guard lock(mutex_);
    return index < windows_.size() ? windows_[index] : nullptr;
  }

  // Waits until window `index` exists and has recorded `count` calls.
  std::vector<std::string> calls_of(std::size_t index, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (auto found = window(index); found && found->desktop.calls().size() >= count) {
        return found->desktop.calls();
      }
      std::this_thread::sleep_for(5ms);
    }
    auto found = window(index);
    return found ? found->desktop.calls() : std::vector<std::string>{};
  }

  bool eventually(const std::function<bool()>& holds) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!holds() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    return holds();
  }

  // What the application's side saw, from the main thread's callbacks.
  std::atomic<int> terminated_{0};
  std::atomic<int> loaded_{0};
  std::mutex seen_mutex_;
  std::vector<std::string> seen_;  // tray choices, under seen_mutex_

  void open_window() {
    on_main([this] {
      process_->set_default_icon("PNG");
      process_->set_theme(appearance::NativeTheme::Dark);
      EXPECT_TRUE(process_
                      ->build_tray({"show", "stop", "quit"}, {"Show", "Stop", "Quit"},
                                   shell::TrayHandlers{
                                       .activate =
                                           [this] {
                                             const std::lock_guard lock(seen_mutex_);
                                             seen_.push_back("activate");
                                           },
                                       .selected =
                                           [this](std::string_view id) {
                                             const std::lock_guard lock(seen_mutex_);
                                             seen_.push_back(std::string(id));
                                           },
                                   })
                      .ok());
      process_->create_main_window(
          "http://127.0.0.1:1/#secret",
          shell::WebviewEvents{.terminated = [this] { ++terminated_; },
                               .finished = [this](const std::string&) { ++loaded_; }});
      return process_->show();
    });
  }

  base::TimeScaleForTest fast_{0.01};
  shell::MainLoop main_;
  std::unique_ptr<WindowProcess> process_;
  std::thread main_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;  // under mutex_
  bool next_answer_ = true;
  std::function<void()> next_on_ask_;
  bool unavailable_ = false;
  bool stalled_first_ = false;
  std::atomic<int> launches_{0};
};

const std::vector<std::string> kOpening = {"icon PNG", "theme dark", "tray show=Show",
                                           "open http://127.0.0.1:1/#secret", "show"};

TEST_F(WindowProcessTest, AReplacementShowsWhatTheDeadWindowShowedAndEventsReachTheApplication) {
  open_window();
  EXPECT_EQ(calls_of(0, kOpening.size()), kOpening);
  EXPECT_TRUE(on_main([this] { return process_->prefers_dark() && process_->visible(); }));

  // The window's events come back on the application's main thread.
  window(0)->desktop.events().finished("http://127.0.0.1:1/");
  window(0)->desktop.tray().selected("quit");
  window(0)->desktop.events().visibility(false);  // the user closed it
  EXPECT_TRUE(eventually([this] { return loaded_ == 1; }));
  EXPECT_TRUE(eventually([this] {
    const std::lock_guard lock(seen_mutex_);
    return seen_ == std::vector<std::string>{"quit"};
  }));
  EXPECT_TRUE(eventually([this] { return !on_main([this] { return process_->visible(); }); }));

  // Relabelled and shown again, then killed: the page's end is reported and a replacement opens
  // with the new labels, visible again.
  on_main([this] {
    return process_->relabel_tray({"Montrer", "Arrêter", "Quitter"}).ok() && process_->show();
  });
  window(0)->die();
  EXPECT_TRUE(eventually([this] { return terminated_ == 1; }));
  const std::vector<std::string> reopened = {"icon PNG", "theme dark", "tray show=Montrer",
                                             "open http://127.0.0.1:1/#secret", "show"};
  EXPECT_EQ(calls_of(1, reopened.size()), reopened);

  // Commands reach the replacement.
  EXPECT_TRUE(on_main([this] { return process_->navigate("http://127.0.0.1:1/#secret"); }));
  EXPECT_EQ(calls_of(1, reopened.size() + 1).back(), "navigate http://127.0.0.1:1/#secret");
}

TEST_F(WindowProcessTest, TheAlertAnswersWhatTheUserChoseAndNoWhenTheWindowDiesUnderIt) {
  open_window();
  ASSERT_EQ(calls_of(0, kOpening.size()).size(), kOpening.size());
  EXPECT_TRUE(on_main([this] { return process_->ask("lost", "retry", "close"); }));

  // The application's main thread goes on while the alert is up; the window dies under it.
  std::atomic<bool> served{false};
  window(0)->desktop.on_ask = [this, &served] {
    served = *main_.call([] { return true; });  // needs the application's main thread
    window(0)->die();
  };
  EXPECT_FALSE(on_main([this] { return process_->ask("lost", "retry", "close"); }));
  EXPECT_TRUE(served);
  EXPECT_TRUE(eventually([this] { return terminated_ == 1; }));
  EXPECT_EQ(calls_of(1, kOpening.size()), kOpening);
}

// The page loaded under the alert: the application takes the alert down, which answers no. A
// dismissal that comes after the answer finds nothing to take down.
TEST_F(WindowProcessTest, AnAlertTakenDownAnswersNo) {
  open_window();
  ASSERT_EQ(calls_of(0, kOpening.size()).size(), kOpening.size());
  window(0)->desktop.held = true;
  window(0)->desktop.on_ask = [this] { (void)main_.post([this] { process_->dismiss_alert(); }); };
  EXPECT_FALSE(on_main([this] { return process_->ask("lost", "retry", "close"); }));
  on_main([this] {
    process_->dismiss_alert();
    return true;
  });
  EXPECT_TRUE(on_main([this] { return process_->show(); }));
  auto calls = calls_of(0, kOpening.size() + 3);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(kOpening.size()),
                                     calls.end()),
            (std::vector<std::string>{"ask lost", "dismiss", "show"}));
}

// The first window process stops reading its socket.
class StalledWindowTest : public WindowProcessTest {
 protected:
  StalledWindowTest() { stalled_first_ = true; }
};

TEST_F(StalledWindowTest, AWindowThatStopsReadingIsReplacedAndNeverHoldsTheApplication) {
  open_window();
  const std::string page(64 * 1024, 'p');
  // Far more than a socket's buffer holds; each send returns at once.
  on_main([&] {
    for (int i = 0; i < 200; ++i) {
      (void)process_->navigate(page);
    }
    return true;
  });
  EXPECT_TRUE(eventually([this] { return terminated_ == 1; }));
  EXPECT_EQ(calls_of(0, kOpening.size()), kOpening);  // the replacement, shown as before
}

// Every launch ends at once with the status of a window process that cannot show a window.
class UnavailableWindowTest : public WindowProcessTest {
 protected:
  UnavailableWindowTest() { unavailable_ = true; }
};

TEST_F(UnavailableWindowTest, WhereNoWindowCanBeShownTheApplicationStopsTrying) {
  open_window();
  EXPECT_TRUE(
      eventually([this] { return !on_main([this] { return process_->has_main_window(); }); }));
  EXPECT_EQ(terminated_, 0);
  EXPECT_FALSE(on_main([this] { return process_->ask("lost", "retry", "close"); }));
  std::this_thread::sleep_for(50ms);  // several restart delays at this scale
  EXPECT_EQ(launches_, 1);
}

}  // namespace
}  // namespace quorvine::window_process
