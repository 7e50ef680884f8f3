/*
 * Runs the child side of the status menu: it turns snapshots from standard input into menu rows
 * and a status item, and writes events to standard output. The calling thread takes the first
 * snapshot, builds the toolkit and the menu, announces Ready and then stays in the toolkit's loop.
 * A reader thread leaves later snapshots in a one-place slot, and posted work applies them on the
 * main thread, so the rows change there alone. Openings, closings and clicks go the other way,
 * from the toolkit's handlers into MenuState, which holds the event sink.
 */
#include "menubar/macos_menu_panel_worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "menubar/macos_menu_panel_menu.hpp"
#include "menubar/macos_menu_panel_process.hpp"
#include "menubar/traffic_monitor_macos_layout.hpp"
#include "menubar/traffic_monitor_macos_title.hpp"
#include "store/i18n.hpp"

namespace quorvine::macos_menu_panel::worker {
namespace {

constexpr std::string_view kCollectingTraffic = "正在采集流量…";
constexpr std::string_view kTrafficOff = "流量显示已关闭";
constexpr std::string_view kAccessibleLabel = "Quorvine 快捷菜单";
constexpr std::string_view kProductName = "Quorvine";

// On Linux the first thread's id equals the process id.
bool on_main_thread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// Ends the process from any thread without unwinding what the main thread still uses.
[[noreturn]] void end_quietly() {
  // _Exit skips the flushing of streams as well as destructors, so buffered output has to go
  // first.
  std::fflush(stdout);
  std::_Exit(0);
}

// The headless toolkit's main thread: a queue of work run in order, forever.
class HeadlessToolkit final : public Toolkit {
 public:
  base::Status<std::string> install(Handlers handlers) override {
    handlers_ = std::move(handlers);
    return {};
  }
  void draw(const menu::MenuState&) override {}
  base::Status<std::string> apply_title(const std::string&, const std::string&) override {
    if (const char* refuse = std::getenv(kNoTitleVariableForTest);
        refuse != nullptr && *refuse != '\0') {
      return base::fail(std::string("the headless status item shows no title"));
    }
    return {};
  }
  void clear_title(const std::string&) override {}
  base::Status<std::string> apply_bitmap(const traffic_monitor::macos_layout::RgbaImage& bitmap,
                                         const std::string&) override {
    // Nothing is shown; the conversion is run for its result, so a bitmap that cannot become a
    // status image fails here too.
    if (auto image = traffic_monitor::macos_title::status_image(bitmap, bitmap.template_image);
        !image) {
      return base::fail(std::move(image).error());
    }
    return {};
  }
  void set_accessible_label(const std::string&) override {}
  void uninstall() override { handlers_ = {}; }

  void post(std::function<void()> work) override {
    {
      const std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

  void run() override {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !work_.empty(); });
        // Moved out and run after the lock is released, so the work itself can call post without
        // deadlock.
        work = std::move(work_.front());
        work_.pop_front();
      }
      work();
    }
  }

  void open_menu() override {
    if (handlers_.will_open) {
      handlers_.will_open();
    }
  }
  void close_menu() override {
    if (handlers_.did_close) {
      handlers_.did_close();
    }
  }
  void click(int row_tag) override {
    if (handlers_.clicked) {
      handlers_.clicked(row_tag);
    }
  }

 private:
  Handlers handlers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
};

// What the worker holds once the menu stands; main thread only, except the frame slot.
struct Worker {
  std::unique_ptr<Toolkit> toolkit;
  std::unique_ptr<menu::MenuState> menu;
  std::mutex frame_mutex;
  std::optional<process::Snapshot> frame;  // under frame_mutex
  std::mutex traffic_mutex;
  std::optional<Traffic> last_traffic;  // under traffic_mutex
  std::filesystem::path rows_file;      // test-only
  std::string item_for_test;            // what the item shows, for the rows file
};

void activate(const std::string& language) {
  i18n::activate(i18n::resolve_preference(language));
}

// Test-only: the rows as the toolkit draws them, one per line.
void write_rows(const Worker& worker) {
  if (worker.rows_file.empty() || !worker.menu) {
    return;
  }
  std::string text;
  for (const menu::Slot& slot : menu::layout()) {
    if (slot.tag == 0) {
      continue;
    }
    const menu::Row& row = worker.menu->row(slot.tag);
    text += fmt::format("{}\t{}\t{}\t{}\t{}\n", row.tag, row.enabled ? 1 : 0, row.checked ? 1 : 0,
                        row.hidden ? 1 : 0, row.title);
  }
  text += "item\t" + worker.item_for_test + "\n";
  // Written beside the target and renamed over it, so a reader of the rows file does not meet one
  // still being written.
  const std::filesystem::path partial = worker.rows_file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ignored;
  std::filesystem::rename(partial, worker.rows_file, ignored);
}

// After every change of the rows: the toolkit draws them.
void redraw(Worker& worker) {
  worker.toolkit->draw(*worker.menu);
  write_rows(worker);
}

// One line of a text for the rows file.
std::string one_line(std::string text) {
  for (char& c : text) {
    // Line feeds and tabs separate records and fields in the rows file, so a title with the lines
    // A and B becomes A|B.
    c = c == '\n' ? '|' : c == '\t' ? ' ' : c;
  }
  return text;
}

// The traffic line and the item: the two-line title, or the rates drawn into its image where it
// cannot show a title.
void render_traffic(Worker& worker, const Traffic& traffic) {
  namespace title = traffic_monitor::macos_title;
  if (!traffic.enabled) {
    worker.toolkit->clear_title(std::string(kProductName));
    worker.item_for_test = "image\t" + std::string(kProductName);
    worker.menu->set_traffic_label(i18n::text(kTrafficOff));
    worker.menu->refresh_traffic();
    return;
  }
  const auto up = title::format_rate(traffic.upload);
  const auto down = title::format_rate(traffic.download);
  worker.menu->set_traffic_label(
      fmt::format("↑ {} {}      ↓ {} {}", up.number, up.long_unit, down.number, down.long_unit));
  const std::string tooltip = title::tooltip(traffic.upload, traffic.download);
  const std::string text = title::title(traffic.upload, traffic.download);
  if (worker.toolkit->apply_title(text, tooltip)) {
    worker.item_for_test = "title\t" + one_line(text) + "\t" + one_line(tooltip);
  } else {
    // The plain image and the tooltip are set first, so they remain if apply_bitmap fails.
    worker.toolkit->clear_title(tooltip);
    worker.item_for_test = "image\t" + one_line(tooltip);
    const auto bitmap = traffic_monitor::render_macos_tray_icon(traffic.upload, traffic.download);
    if (worker.toolkit->apply_bitmap(bitmap, tooltip)) {
      worker.item_for_test =
          fmt::format("bitmap\t{}x{}\t{}", bitmap.width, bitmap.height, one_line(tooltip));
    }
  }
  worker.menu->refresh_traffic();
}

// The caller holds traffic_mutex, since last_traffic is the worker's own field. The language is
// switched first because the texts looked up further down depend on it.
void apply_snapshot(Worker& worker, const process::Snapshot& snapshot,
                    std::optional<Traffic>& last_traffic) {
  if (snapshot.locale != i18n::active().language) {
    activate(snapshot.locale);
    worker.toolkit->set_accessible_label(i18n::text(kAccessibleLabel));
    worker.menu->render(!menu::menu_visible());
  }
  worker.menu->apply_controls(snapshot.controls);
  // Snapshots repeat the traffic whatever has changed, so equal values are skipped and the title
  // or bitmap is not made again. The first snapshot finds last_traffic empty and is drawn in any
  // case.
  if (!last_traffic || *last_traffic != snapshot.traffic) {
    last_traffic = snapshot.traffic;
    render_traffic(worker, snapshot.traffic);
  }
  if (snapshot.rejection) {
    worker.menu->apply_rejection(*snapshot.rejection);
  }
  redraw(worker);
}

// The reader thread: a burst of snapshots becomes the newest one, carrying forward a refusal
// not yet applied, and costs one block on the main thread.
void read_snapshots(Worker& worker) {
  for (;;) {
    auto received = process::receive(stdin);
    if (!received || !*received) {
      end_quietly();
    }
    process::Snapshot snapshot = std::move(**received);
    bool was_empty = false;
    {
      const std::lock_guard lock(worker.frame_mutex);
      // Work is posted only when the slot was empty, since a block already queued will take
      // whatever stands there. If A, B and C arrive before the main thread runs, A posts and C is
      // applied, and a refusal in A survives if B and C carry none.
      was_empty = !worker.frame.has_value();
      if (!snapshot.rejection && worker.frame) {
        snapshot.rejection = std::move(worker.frame->rejection);
      }
      worker.frame = std::move(snapshot);
    }
    if (was_empty) {
      worker.toolkit->post([&worker] {
        std::optional<process::Snapshot> taken;
        {
          const std::lock_guard lock(worker.frame_mutex);
          taken.swap(worker.frame);
        }
        if (!on_main_thread() || !taken) {
          return;
        }
        const std::lock_guard lock(worker.traffic_mutex);
        apply_snapshot(worker, *taken, worker.last_traffic);
      });
    }
  }
}

// Test-only: scripted opening, closing and clicks, done through the toolkit as a user would.
void read_control(Worker& worker, const std::string& path) {
  // Opened for writing too: on Linux this does not wait for a writer, and the descriptor's own
  // writing end keeps read from reporting an end when a script closes the pipe.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  std::string pending;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      worker.toolkit->post([&worker, line] {
        if (line == "open") {
          worker.toolkit->open_menu();
        } else if (line == "close") {
          worker.toolkit->close_menu();
        } else if (line.rfind("click ", 0) == 0) {
          // 6 is the length of the word and its space, so "click 12" gives tag 12; atoi gives 0
          // where no number follows.
          worker.toolkit->click(std::atoi(line.c_str() + 6));
        }
      });
    }
  }
}

}  // namespace

bool is_worker(int argc, char** argv) {
  // The null test must come before the string_view, which cannot be built from a null pointer.
  return argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == process::kWorkerSwitch;
}

// The first snapshot supplies the language before any text is looked up, and the other threads
// start only after it has been applied, so the set-up has the worker state to itself. SIGPIPE is
// ignored so that a closed output shows up as an error from send.
base::Status<std::string> run_worker(const ToolkitFactory& make_toolkit) {
  ::signal(SIGPIPE, SIG_IGN);
  auto first = process::receive(stdin);
  if (!first) {
    return base::fail(first.error());
  }
  if (!*first) {
    return {};
  }
  const process::Snapshot snapshot = std::move(**first);
  if (!on_main_thread()) {
    return base::fail(std::string("status menu main thread"));
  }
  activate(snapshot.locale);

  // Lives until the process ends; the reader and control threads borrow it.
  static Worker worker;
  // A menu still held by the static worker means an earlier call got through; a second one is
  // refused, not put in its place.
  if (worker.menu) {
    return base::fail(std::string("已登记状态项"));
  }
  auto toolkit = make_toolkit();
  if (!toolkit) {
    return base::fail(std::move(toolkit).error());
  }
  worker.toolkit = std::move(*toolkit);
  if (const char* rows = std::getenv(kRowsVariableForTest); rows != nullptr && *rows != '\0') {
    worker.rows_file = rows;
  }
  auto sink = [](const Event& event) {
    if (!process::send(stdout, event)) {
      end_quietly();
    }
  };
  worker.menu = std::make_unique<menu::MenuState>(
      sink, [](std::function<void()> work) { worker.toolkit->post(std::move(work)); });
  worker.menu->set_traffic_label(snapshot.traffic.enabled ? i18n::text(kCollectingTraffic)
                                                          : i18n::text(kTrafficOff));
  // Each handler changes the MenuState first and redraws after, so the toolkit and the rows file
  // show the result of the action.
  auto installed = worker.toolkit->install(Toolkit::Handlers{
      .will_open =
          [] {
            worker.menu->menu_needs_update();
            worker.menu->menu_will_open();
            redraw(worker);
          },
      .did_close =
          [] {
            worker.menu->menu_did_close();
            redraw(worker);
          },
      .clicked =
          [](int row_tag) {
            (void)worker.menu->select(row_tag);
            redraw(worker);
          },
  });
  if (!installed) {
    // Dropped so that the check above does not take this failed attempt for a standing menu.
    worker.menu.reset();
    return installed;
  }
  worker.menu->render(true);
  worker.toolkit->set_accessible_label(i18n::text(kAccessibleLabel));
  {
    const std::lock_guard lock(worker.traffic_mutex);
    apply_snapshot(worker, snapshot, worker.last_traffic);
  }
  // Sent after the first draw, so the rows are in place when Ready arrives.
  if (auto ready = process::send(stdout, Event{event::Ready{}}); !ready) {
    return ready;
  }
  // The thread goes on with the same stdin stream, so bytes already buffered by the first receive
  // are not lost.
  std::thread(read_snapshots, std::ref(worker)).detach();
  if (const char* control = std::getenv(kControlVariableForTest);
      control != nullptr && *control != '\0') {
    std::thread(read_control, std::ref(worker), std::string(control)).detach();
  }
  // The headless loop does not return, so its process ends through end_quietly; the lines after
  // this serve toolkits whose loop ends.
  worker.toolkit->run();
  worker.menu->uninstall();
  worker.toolkit->uninstall();
  return {};
}

int run_worker_entry(const ToolkitFactory& toolkit) {
  if (auto ran = run_worker(toolkit); !ran) {
    std::cerr << "macOS status menu worker: " << ran.error() << '\n';
  }
  // The supervising side does not look at the status: it notices the end of standard output and
  // applies its restart policy.
  return 0;
}

Toolkit::~Toolkit() = default;

std::unique_ptr<Toolkit> headless_toolkit() {
  return std::make_unique<HeadlessToolkit>();
}

}  // namespace quorvine::macos_menu_panel::worker
