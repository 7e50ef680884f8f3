// The real status-menu worker (the application executable with the worker switch), headless:
// snapshots in, `Ready`, scripted clicks out as command lines, and its quiet end.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/process.hpp"
#include "menubar/macos_menu_panel_menu.hpp"
#include "menubar/macos_menu_panel_process.hpp"
#include "menubar/macos_menu_panel_worker.hpp"
#include "menubar/traffic_monitor_macos_layout.hpp"
#include "support/line_reader.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::macos_menu_panel::worker {
namespace {

using namespace std::chrono_literals;
namespace bp = base::process;

// Bounds each timed wait here: the next event line, a line in the rows file and the end of the
// process. A wait returns as soon as its condition holds, so a passing run rarely gets near 10 s
// and the value can stay generous for slow machines.
constexpr auto kWait = 10s;

// One fixed token serves both the snapshot's route row and the expected `Route` action, so the
// comparison proves that the worker hands back the token it was given.
RouteToken route_token() {
  return RouteToken{.enabled = true, .revision = 4, .profile = {}, .profile_revision = {}};
}

// `serial` numbers the controls, while `action_serial` is the number a command carries back and
// whose advance acknowledges it. The switches are all permitted so that a click on any action row
// can go through. The proxy is reported as on and TUN is left unset, which is why the clicks ask
// for `SystemProxy{false}` and `Tun{true}`.
Controls idle_controls(std::uint64_t serial, std::uint64_t action_serial) {
  Controls controls;
  controls.serial = serial;
  controls.action_serial = action_serial;
  controls.status = "系统代理已开启";
  controls.can_switch = true;
  controls.can_start = true;
  controls.can_stop = true;
  controls.system_proxy = true;
  controls.tun_supported = true;
  controls.route = RouteRow{.token = route_token(),
                            .label = "路由 · 已关闭",
                            .message = "",
                            .can_toggle = true,
                            .active = false,
                            .domains = 3,
                            .target = "AI"};
  return controls;
}

// Carries no rejection; a test that refuses a command fills that field in afterwards with the id
// it received.
process::Snapshot snapshot_of(Controls controls, Traffic traffic = {}) {
  return process::Snapshot{
      .locale = "zh-Hans", .controls = std::move(controls), .traffic = traffic, .rejection = {}};
}

// One worker run with its pipes, its control FIFO and its rows file.
class WorkerRun {
 public:
  // The folder and the FIFO must exist before the spawn, because the worker learns their paths
  // from its environment. The caller must send a first snapshot and read `Ready` before using
  // `control`.
  explicit WorkerRun(const std::filesystem::path& folder,
                     std::vector<std::pair<std::string, std::string>> more_env = {})
      : control_(folder / "control"), rows_(folder / "rows") {
    // Also creates `folder` itself when it is a new subfolder of the test's directory, which
    // `mkfifo` needs.
    std::filesystem::create_directories(folder / "home");
    ::mkfifo(control_.c_str(), 0600);
    bp::Command command{.program = QUORVINE_APP_BINARY,
                        .args = {std::string(process::kWorkerSwitch)},
                        // No display: the worker keeps its rows on the headless toolkit.
                        .env = {{"HOME", (folder / "home").string()},
                                {"DISPLAY", ""},
                                {"WAYLAND_DISPLAY", ""},
                                {kControlVariableForTest, control_.string()},
                                {kRowsVariableForTest, rows_.string()}},
                        .out = bp::Output::pipe(),
                        .err = bp::Output::pipe(),
                        .in_pipe = true,
                        .inherit_fd = {},
                        .die_with_parent = true,
                        .own_process_group = false,
                        .working_directory = {},
                        .keep_identity = false,
                        .program_fd = {}};
    command.env.insert(command.env.end(), more_env.begin(), more_env.end());
    auto child = bp::spawn(std::move(command));
    EXPECT_TRUE(child.ok());
    child_.emplace(std::move(child).value());
    // The test owns the pipe ends separately from the child, so it can close standard input alone
    // and still read the output and the exit status.
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    err_ = child_->take_stderr();
  }

  // A failed `ASSERT` in a helper leaves only the helper; the calling test goes on and fails at
  // its next check.
  void send(const process::Snapshot& snapshot) { ASSERT_TRUE(process::send(in_.get(), snapshot)); }
  // Writes bytes as they are, so a test can send malformed lines or several snapshots in a single
  // write. A partial write counts as a failure.
  void send_raw(const std::string& line) {
    ASSERT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_input() { in_.reset(); }

  // Opens the FIFO for writing only once the worker reads it (after `Ready`).
  void control(const std::string& line) {
    // Opening a FIFO for writing blocks until a reader has it open, and `kWait` does not limit
    // that. The stream closes on return, so each command is its own open, write and close.
    std::ofstream fifo(control_);
    fifo << line << '\n';
  }

  // The next event line, or an empty text when none came in time.
  std::string next_line() { return lines_.next(out_.get(), kWait); }

  Event next_event() {
    const std::string line = next_line();
    // A line that does not decode is recorded as a failure together with its text, and a default
    // event is returned; callers therefore check the alternative before `std::get`.
    auto event = process::decode_event(line);
    EXPECT_TRUE(event.ok()) << "line: " << line;
    return event.ok() ? *event : Event{};
  }

  // Waits until the rows file shows `row_tag` in this state ("enabled\tchecked\thidden\ttitle").
  bool row_becomes(int row_tag, const std::string& state) {
    // Row 1 with state "0\t0\t0\tTitle" is looked up as the full line "1\t0\t0\t0\tTitle".
    return line_becomes(std::to_string(row_tag) + "\t" + state);
  }

  // Waits until the rows file has the line `wanted`.
  bool line_becomes(const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Reopened on each pass to read the current content from the start; a file that is not there
      // yet simply yields no lines and is tried again. A state that comes and goes between two
      // passes can be missed, so wait only for states that last until the test's next step.
      std::ifstream in(rows_);
      for (std::string line; std::getline(in, line);) {
        if (line == wanted) {
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string row_line(int row_tag) {
    std::ifstream in(rows_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(std::to_string(row_tag) + "\t", 0) == 0) {
        return line;
      }
    }
    return {};
  }

  std::optional<bp::ExitStatus> wait_end() {
    auto status = child_->wait_for(kWait);
    // A failed wait gives no value, so tests assert `has_value` before looking at the status.
    return status.ok() ? *status : std::nullopt;
  }

  std::string standard_error() {
    std::string text;
    char chunk[1024];
    ssize_t got = 0;
    // Reads until the write end closes, so call it once the worker has ended; on a live worker it
    // would block.
    while ((got = ::read(err_.get(), chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  std::filesystem::path control_;
  std::filesystem::path rows_;
  // Optional because the child is spawned in the constructor's body, after the members are
  // initialised.
  std::optional<bp::Child> child_;
  bp::Fd in_;
  bp::Fd out_;
  bp::Fd err_;
  test::LineReader lines_;
};

class MenuWorkerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no two tests share a folder. A `WorkerRun`
  // is local to the test body and is destroyed before this directory.
  test::TempDir temp;
};

TEST_F(MenuWorkerTest, EachActionRowSendsItsCommandAndTheEndOfInputEndsTheWorker) {
  WorkerRun worker(temp.path());
  worker.send(snapshot_of(idle_controls(1, 1)));
  ASSERT_EQ(worker.next_line(), "\"Ready\"\n");
  ASSERT_TRUE(worker.row_becomes(1, "0\t0\t0\tQuorvine · 系统代理已开启"));

  struct Case {
    // `pends` marks commands that hold the menu in its submitting state until newer controls
    // arrive.
    int row;
    Action action;
    bool pends;
  };
  const std::vector<Case> cases = {
      {menu::tag::kSystemProxy, action::SystemProxy{false}, true},
      {menu::tag::kTun, action::Tun{true}, true},
      {menu::tag::kRefresh, action::Refresh{}, true},
      {menu::tag::kStart, action::Start{}, true},
      {menu::tag::kStop, action::Stop{}, true},
      {menu::tag::kRouteConfirm, action::Route{route_token()}, true},
      {menu::tag::kOpenRouteSettings, action::OpenRoute{}, false},
      {menu::tag::kOpenWindow, action::OpenWindow{}, false},
      {menu::tag::kQuit, action::Quit{}, false},
  };
  // Follows the action serial of the last snapshot sent. The six pending cases raise it from 1 to
  // 7, so the last three commands must all carry 7.
  std::uint64_t serial = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    worker.control("click " + std::to_string(c.row));
    const Event event = worker.next_event();
    ASSERT_TRUE(std::holds_alternative<event::Command>(event));
    const MenuCommand& command = std::get<event::Command>(event).command;
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.action_serial, serial);
    if (c.pends) {
      // The idle title is the same before and after the acknowledgement. Without first seeing the
      // submitting title, the later check could pass on old rows.
      EXPECT_TRUE(worker.row_becomes(1, "0\t0\t0\tQuorvine · 正在提交…"));
      // Newer controls with a newer action acknowledge the command.
      ++serial;
      worker.send(snapshot_of(idle_controls(serial, serial)));
      EXPECT_TRUE(worker.row_becomes(1, "0\t0\t0\tQuorvine · 系统代理已开启"));
    }
  }

  worker.close_input();
  const auto status = worker.wait_end();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->text();
}

TEST_F(MenuWorkerTest, OpeningAndClosingTheMenuAreReportedOnce) {
  WorkerRun worker(temp.path());
  worker.send(snapshot_of(idle_controls(1, 1)));
  ASSERT_EQ(worker.next_line(), "\"Ready\"\n");
  worker.control("open");
  // The repeated "open" must add no event: the line after `Visible` true has to be `Visible`
  // false.
  worker.control("open");
  worker.control("close");
  EXPECT_EQ(worker.next_line(), "{\"Visible\":true}\n");
  EXPECT_EQ(worker.next_line(), "{\"Visible\":false}\n");
}

TEST_F(MenuWorkerTest, TrafficLineFollowsTheSnapshots) {
  WorkerRun worker(temp.path());
  worker.send(snapshot_of(idle_controls(1, 1), Traffic{.enabled = true}));
  ASSERT_EQ(worker.next_line(), "\"Ready\"\n");
  EXPECT_TRUE(worker.row_becomes(2, "0\t0\t0\t↑ 0 B/s      ↓ 0 B/s"));
  // The serials do not change, so the traffic alone must update the row. 1536 / 1024 gives 1.5
  // KiB; 1048500 bytes is about 1023.9 KiB, which would round to 1024, so it is shown as 1.0 MiB.
  worker.send(snapshot_of(idle_controls(1, 1),
                          Traffic{.enabled = true, .upload = 1536, .download = 1'048'500}));
  EXPECT_TRUE(worker.row_becomes(2, "0\t0\t0\t↑ 1.5 KiB/s      ↓ 1.0 MiB/s"));
  // The item carries the two-line title beside the brand image, and the tooltip.
  EXPECT_TRUE(worker.line_becomes(
      "item\ttitle\t↑ 1.5 K \u200b|↓ 1.0 M \u200b\tQuorvine|↑ 1.5 KiB/s|↓ 1.0 MiB/s"));
  worker.send(snapshot_of(idle_controls(1, 1), Traffic{.enabled = false}));
  EXPECT_TRUE(worker.row_becomes(2, "0\t0\t0\t流量显示已关闭"));
  EXPECT_TRUE(worker.line_becomes("item\timage\tQuorvine"));
}

TEST_F(MenuWorkerTest, AnItemWithoutATitleShowsTheTrafficBitmap) {
  WorkerRun worker(temp.path(), {{kNoTitleVariableForTest, "1"}});
  worker.send(
      snapshot_of(idle_controls(1, 1), Traffic{.enabled = true, .upload = 2000, .download = 340}));
  ASSERT_EQ(worker.next_line(), "\"Ready\"\n");
  // The canvas is 88 pixels wider than the brand icon and 44 high. The icon's width depends on the
  // trimmed artwork, so it is asked for rather than written out.
  const auto width = traffic_monitor::macos_layout::brand_icon().width + 88;
  EXPECT_TRUE(worker.line_becomes("item\tbitmap\t" + std::to_string(width) +
                                  "x44\tQuorvine|↑ 2.0 KiB/s|↓ 340 B/s"));
  worker.send(snapshot_of(idle_controls(1, 1), Traffic{.enabled = false}));
  EXPECT_TRUE(worker.line_becomes("item\timage\tQuorvine"));
}

TEST_F(MenuWorkerTest, RejectionOfThePendingCommandClearsItAndShowsWhy) {
  WorkerRun worker(temp.path());
  worker.send(snapshot_of(idle_controls(1, 1)));
  ASSERT_EQ(worker.next_line(), "\"Ready\"\n");
  worker.control("click " + std::to_string(menu::tag::kStart));
  const Event event = worker.next_event();
  ASSERT_TRUE(std::holds_alternative<event::Command>(event));
  // Both serials stay at 1, so these controls acknowledge nothing and only the rejection can end
  // the pending command.
  process::Snapshot refused = snapshot_of(idle_controls(1, 1));
  // The id comes from the command just received, tying the refusal to the one that is pending.
  refused.rejection = process::Rejection{std::get<event::Command>(event).command.id, "内核未就绪"};
  worker.send(refused);
  EXPECT_TRUE(worker.row_becomes(menu::tag::kDetail, "0\t0\t0\t内核未就绪"));
  EXPECT_TRUE(worker.row_becomes(1, "0\t0\t0\tQuorvine · 系统代理已开启"));
}

TEST_F(MenuWorkerTest, ABurstOfSnapshotsKeepsTheNewestControlsAndAnUnappliedRejection) {
  WorkerRun worker(temp.path());
  worker.send(snapshot_of(idle_controls(1, 1)));
  ASSERT_EQ(worker.next_line(), "\"Ready\"\n");
  worker.control("click " + std::to_string(menu::tag::kRefresh));
  const Event event = worker.next_event();
  ASSERT_TRUE(std::holds_alternative<event::Command>(event));
  // The refusal travels in the oldest of the three snapshots. A worker that kept only the last one
  // would lose it and stay in the submitting state.
  process::Snapshot refused = snapshot_of(idle_controls(1, 1));
  refused.rejection = process::Rejection{std::get<event::Command>(event).command.id, "已拒绝"};
  Controls newest = idle_controls(3, 1);
  // A distinct text, so the final check cannot match a title shown earlier.
  newest.status = "最新状态";
  // One write, so the reader meets them as one burst.
  worker.send_raw(process::encode(refused) + process::encode(snapshot_of(idle_controls(2, 1))) +
                  process::encode(snapshot_of(newest)));
  // The action serial never moves, so only the refusal can end the pending command: the status
  // line leaves "正在提交…" for the newest status whether or not the reader met the three lines
  // as one burst. (The refusal's detail shows only when they were met as one; otherwise the
  // newer controls replace it, so it is not checked here.)
  EXPECT_TRUE(worker.row_becomes(1, "0\t0\t0\tQuorvine · 最新状态"));
}

TEST_F(MenuWorkerTest, EndsQuietlyOnEmptyInputAndOnABadLine) {
  {
    // Each block has its own subfolder, so the three workers share neither FIFO nor rows file.
    WorkerRun worker(temp.path() / "empty");
    worker.close_input();
    const auto status = worker.wait_end();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
    // With no snapshot received, not even `Ready` may be written.
    EXPECT_EQ(worker.next_line(), "");
  }
  {
    // A bad first line is a start-up failure: said on standard error, still status 0.
    WorkerRun worker(temp.path() / "bad-first");
    // Valid JSON, but without a snapshot's fields, so it is refused as content and not as syntax.
    worker.send_raw("{}\n");
    const auto status = worker.wait_end();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
    EXPECT_NE(worker.standard_error().find("macOS status menu worker: "), std::string::npos);
  }
  {
    WorkerRun worker(temp.path() / "bad-later");
    worker.send(snapshot_of(idle_controls(1, 1)));
    // Waiting for `Ready` puts the bad line after start-up, where it must end the worker with
    // status 0 as well.
    ASSERT_EQ(worker.next_line(), "\"Ready\"\n");
    worker.send_raw("not a snapshot\n");
    const auto status = worker.wait_end();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
  }
}

}  // namespace
}  // namespace quorvine::macos_menu_panel::worker
