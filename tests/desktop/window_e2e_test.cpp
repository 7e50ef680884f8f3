// The real application on a virtual X display: its window, in a child process, shows the page
// served by the bridge, the theme command reaches GTK, and the application outlives kills of the
// window process and of WebKit's web process, leaving no trace of the page's secret.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "desktop/tray_host.hpp"
#include "kernel_standin/child_process.hpp"
#include "menubar/macos_menu_panel_process.hpp"
#include "menubar/macos_menu_panel_worker.hpp"
#include "menubar/traffic_monitor_macos_layout.hpp"
#include "support/closed_release_hosts.hpp"
#include "support/identity.hpp"
#include "support/line_reader.hpp"
#include "support/temp_dir.hpp"
#include "x_windows.hpp"

namespace quorvine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPageLine = "Quorvine page: ";
constexpr int kWindowWidth = 1180;
constexpr int kWindowHeight = 780;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::optional<fs::path> find_xvfb() {
  for (const char* candidate : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (fs::exists(candidate)) {
      return fs::path(candidate);
    }
  }
  return std::nullopt;
}

// Every process below `root`, with its command name.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> (parent, name)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    table[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& [pid, info] : table) {
    for (pid_t up = info.first; up > 1;) {
      if (up == root) {
        found.emplace_back(pid, info.second);
        break;
      }
      const auto parent = table.find(up);
      up = parent == table.end() ? 0 : parent->second.first;
    }
  }
  return found;
}

// Luminance spread of the window's area: a blank or black capture has (almost) none.
double luminance_deviation(GdkPixbuf* shot) {
  const int width = gdk_pixbuf_get_width(shot);
  const int height = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  double sum = 0;
  double squares = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const double value = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      sum += value;
      squares += value * value;
    }
  }
  const double count = static_cast<double>(width) * height;
  const double mean = sum / count;
  return std::sqrt(std::max(0.0, squares / count - mean * mean));
}

// The window processes below `root` (the application's children started with their flag).
std::vector<pid_t> window_processes(pid_t root) {
  std::vector<pid_t> found;
  for (const auto& [pid, name] : descendants(root)) {
    const std::string arguments = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (arguments.find("--quorvine-window-process") != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// The status-menu workers below `root`.
std::vector<pid_t> status_menu_workers(pid_t root) {
  std::vector<pid_t> found;
  for (const auto& [pid, name] : descendants(root)) {
    const std::string arguments = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (arguments.find("--quorvine-status-menu-worker") != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> found;
  for (const auto& [pid, name] : descendants(root)) {
    if (name.rfind("WebKitWebProces", 0) == 0) {
      found.push_back(pid);
    }
  }
  return found;
}

// The shared objects a process has mapped whose path names one of the toolkit's libraries.
std::vector<std::string> toolkit_mappings(pid_t pid) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of("/proc/" + std::to_string(pid) + "/maps")) {
    for (const char* word : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore",
                             "quorvine-desktop", "appindicator"}) {
      if (line.find(word) != std::string::npos) {
        found.push_back(line.substr(line.rfind(' ') + 1));
      }
    }
  }
  return found;
}

// Files under `root` whose bytes contain `secret`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& secret) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) {
      break;
    }
    if (it->is_regular_file(error) && read_file(it->path()).find(secret) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Processes whose arguments or environment hold `secret`.
std::vector<std::string> processes_holding(const std::string& secret) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    for (const char* part : {"cmdline", "environ"}) {
      if (read_file(entry.path() / part).find(secret) != std::string::npos) {
        found.push_back(name + "/" + part);
      }
    }
  }
  return found;
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = find_xvfb();
    if (!xvfb) {
      if (std::getenv("QUORVINE_REQUIRE_DESKTOP") != nullptr) {
        FAIL() << "Xvfb is required here but missing";
      }
      GTEST_SKIP() << "Xvfb is not installed: the desktop window is not tested";
    }
    test::ChildOptions options;
    options.program = xvfb->string();
    options.args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
    xvfb_ = std::make_unique<test::ChildProcess>(options);
    const auto number = xvfb_->wait_for_line("", 20s);
    ASSERT_TRUE(number) << xvfb_->errors();
    display_ = ":" + std::to_string(std::stoi(*number));
  }

  std::unique_ptr<test::ChildProcess> launch() {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    test::ChildOptions options;
    options.program = binary_.string();
    options.env = {{"DISPLAY", display_},
                   {"HOME", (dir_.path() / "home").string()},
                   {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                   {"QUORVINE_PLATFORM_ROOT", dir_.platform_root("platform").string()},
                   {"QUORVINE_STEP_TRACE", trace().string()},
                   test::closed_release_hosts(),
                   {"NO_AT_BRIDGE", "1"}};
    return std::make_unique<test::ChildProcess>(options);
  }

  fs::path trace() const { return dir_.path() / "steps"; }

  // The address the application printed, once its window has loaded the page.
  std::string start(test::ChildProcess& app) {
    const auto line = app.wait_for_line(kPageLine, 30s);
    if (!line) {
      ADD_FAILURE() << app.errors();
      return {};
    }
    EXPECT_TRUE(wait_for_count("window:load_finished", 1)) << app.errors();
    return line->substr(line->find(kPageLine) + kPageLine.size());
  }

  // A capture of the window's area, saved as `name` among the artefacts; its luminance spread.
  double screenshot(const std::string& name) {
    return capture(name, GdkRectangle{0, 0, kWindowWidth, kWindowHeight}, 30s);
  }

  // A capture of `area` of the display, saved as `name` among the artefacts; its luminance
  // spread, taken again for up to `patience` while it looks blank.
  double capture(const std::string& name, GdkRectangle area, std::chrono::seconds patience) {
    // GDK starts once per process; each test's display is opened on its own.
    static const bool started = [this] {
      gdk_set_allowed_backends("x11");
      return setenv("DISPLAY", display_.c_str(), 1) == 0 && gdk_init_check(nullptr, nullptr);
    }();
    GdkDisplay* display = started ? gdk_display_open(display_.c_str()) : nullptr;
    if (display == nullptr) {
      ADD_FAILURE() << "no GDK on " << display_;
      return 0;
    }
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = nullptr;
    double deviation = 0;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    do {
      if (shot != nullptr) {
        g_object_unref(shot);
        std::this_thread::sleep_for(200ms);
      }
      shot = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
      if (shot == nullptr) {
        ADD_FAILURE() << "no capture of " << display_;
        gdk_display_close(display);
        return 0;
      }
      deviation = luminance_deviation(shot);
    } while (deviation < 10 && std::chrono::steady_clock::now() < give_up);
    fs::create_directories(QUORVINE_ARTIFACTS);
    const std::string saved = (fs::path(QUORVINE_ARTIFACTS) / name).string();
    EXPECT_TRUE(gdk_pixbuf_save(shot, saved.c_str(), "png", nullptr, nullptr)) << saved;
    g_object_unref(shot);
    gdk_display_close(display);
    return deviation;
  }

  // Where the recovery alert is shown on the display: the topmost mapped dialog. None while no
  // alert is mapped.
  std::optional<GdkRectangle> alert_area() const {
    const auto area = test::topmost_dialog(display_);
    if (!area) {
      return std::nullopt;
    }
    return GdkRectangle{area->x, area->y, area->width, area->height};
  }

  // One kill at a random moment: the window process, WebKit's web process, or a replacement
  // window process while it is still starting. What was killed, for a failure's story.
  std::string kill_something(test::ChildProcess& app, std::mt19937& random) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(random)));
    const int choice = std::uniform_int_distribution<int>(0, 2)(random);
    const std::vector<pid_t> web = web_processes(app.pid());
    std::vector<pid_t> windows = window_processes(app.pid());
    const auto named = [](const char* what, const std::vector<pid_t>& pids) {
      std::string text = what;
      for (pid_t pid : pids) {
        text += " " + std::to_string(pid);
      }
      return text;
    };
    if (choice == 0 && !web.empty()) {
      for (pid_t pid : web) {
        ::kill(pid, SIGKILL);
      }
      return named("web processes", web);
    }
    for (pid_t pid : windows) {
      ::kill(pid, SIGKILL);
    }
    if (choice != 2) {
      return named("window processes", windows);
    }
    // The replacement, caught during its launch.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    std::vector<pid_t> next;
    while (std::chrono::steady_clock::now() < give_up) {
      next = window_processes(app.pid());
      std::erase_if(next, [&](pid_t pid) {
        return std::find(windows.begin(), windows.end(), pid) != windows.end();
      });
      if (!next.empty()) {
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    const std::vector<pid_t> next_web = web_processes(app.pid());
    for (pid_t pid : next_web) {
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : next) {
      ::kill(pid, SIGKILL);
    }
    return named("window processes", windows) + named(", then web processes", next_web) +
           named(" and the starting window process", next);
  }

  // The steps the application went through, for a failure's story.
  std::string steps() const {
    std::string text;
    for (const std::string& line : lines_of(trace())) {
      text += line + "\n";
    }
    return text;
  }

  // `kills` kills; the application lives through each, and afterwards the window comes back or
  // the recovery alert shows. A screenshot of the recovery is kept as `shot`.
  void survive_kills(test::ChildProcess& app, const std::string& address, int kills,
                     const std::string& shot) {
    std::mt19937 random(std::random_device{}());
    std::string killed;
    for (int trial = 0; trial < kills; ++trial) {
      killed += "kill " + std::to_string(trial) + ": " + kill_something(app, random) + "\n";
      ASSERT_TRUE(app.running()) << "trial " << trial << ": " << app.errors();
    }
    // What the user sees once the kills are over, whichever kill brought it: the recovery alert
    // up (asked, not answered, in a window process that runs) and drawn, or else the page back (a
    // load after the last kill, in a window process that runs) and drawn. An alert an earlier
    // kill raised may still be up, over a window whose page is gone.
    const std::size_t loads = count("window:load_finished");
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    bool judged = false;
    std::string seen;
    while (!judged && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(500ms);
      if (window_processes(app.pid()).empty()) {
        seen = "no window process";
      } else if (count("window:alert") > count("window:alert_answered")) {
        const std::optional<GdkRectangle> alert = alert_area();
        const double spread = alert ? capture(shot, *alert, 0s) : 0;
        seen = alert ? "the alert up, drawn with a spread of " + std::to_string(spread)
                     : "the alert asked, not yet mapped";
        judged = spread >= 10;
      } else if (count("window:load_finished") > loads) {
        const double spread = capture(shot, GdkRectangle{0, 0, kWindowWidth, kWindowHeight}, 0s);
        seen = "the page back, drawn with a spread of " + std::to_string(spread);
        judged = spread >= 10;
      } else {
        seen = "neither the page back nor an alert up";
      }
    }
    EXPECT_TRUE(judged) << seen << "\n" << killed << "steps:\n" << steps() << app.errors();
    EXPECT_TRUE(app.running()) << app.errors();

    // The core answers its page all along.
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10s);
    const auto info = client.Post(
        "/invoke/app_info",
        httplib::Headers{{"Authorization", "Bearer " + address.substr(address.find('#') + 1)}},
        "{}", "application/json");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get_header_value("Quorvine-Outcome"), "ok") << info->body;
  }

  void quit(test::ChildProcess& app) {
    app.send_signal(SIGTERM);
    const auto status = app.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << app.errors();
  }

  std::size_t count(std::string_view step) const {
    const auto lines = lines_of(trace());
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), step));
  }

  bool wait_for_count(std::string_view step, std::size_t at_least) const {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (count(step) < at_least && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
    }
    return count(step) >= at_least;
  }

  // Runs a copy of the bundle whose executable carries the identity's mark, as launchd leaves it
  // once the application registered the helper.
  void use_marked_copy() {
    const fs::path built = fs::path(QUORVINE_APP_BINARY).parent_path().parent_path().parent_path();
    const fs::path copy = dir_.path() / "bundle" / built.filename();
    fs::create_directories(copy.parent_path());
    fs::copy(built, copy, fs::copy_options::recursive);
    binary_ = copy / "Contents/MacOS" / fs::path(QUORVINE_APP_BINARY).filename();
    const auto marked = test::mark_executable(binary_);
    ASSERT_TRUE(marked) << marked.error();
  }

  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> xvfb_;
  std::string display_;
  fs::path binary_ = QUORVINE_APP_BINARY;
};

// The real, effective, saved and file-system group of a process ("Gid:" of its status).
std::string groups_of(pid_t pid) {
  for (const std::string& line : lines_of("/proc/" + std::to_string(pid) + "/status")) {
    if (line.starts_with("Gid:")) {
      return line.substr(4);
    }
  }
  return {};
}

// The long run, labelled apart.
class WindowReliabilityTest : public DesktopWindow {};

TEST_F(DesktopWindow, ShowsThePageFollowsTheThemeAndReloadsAfterTheWebProcessDies) {
  auto app = launch();
  const std::string address = start(*app);
  ASSERT_FALSE(address.empty());
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  const std::string secret = address.substr(address.find('#') + 1);

  // The screenshot of the window's area, kept for a person to look at.
  EXPECT_GE(screenshot("window.png"), 10) << "the window looks blank";

  // The theme command over the bridge changes GTK's dark preference.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30s);
  const httplib::Headers headers{{"Authorization", "Bearer " + secret}};
  for (const auto& [theme, step] :
       {std::pair{"dark", "window:prefers_dark=1"}, std::pair{"light", "window:prefers_dark=0"},
        std::pair{"purple", "window:prefers_dark=1"}}) {
    const std::size_t before = count(step);
    const auto answer =
        client.Post("/invoke/set_app_theme", headers, std::string(R"({"theme":")") + theme + "\"}",
                    "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_header_value("Quorvine-Outcome"), "ok") << answer->body;
    EXPECT_NE(answer->body.find(std::string("\"theme\":\"") + theme + "\""), std::string::npos);
    EXPECT_EQ(count(step), before + 1) << theme;
  }

  // The web process killed: the window notices and loads the page again.
  const std::vector<pid_t> web = web_processes(app->pid());
  ASSERT_FALSE(web.empty()) << "no web process below the application";
  const std::size_t loads = count("window:load_finished");
  for (pid_t pid : web) {
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(wait_for_count("window:content_process_terminated", 1)) << app->errors();
  EXPECT_TRUE(wait_for_count("window:load_finished", loads + 1)) << app->errors();

  quit(*app);
}

}  // namespace
}  // namespace quorvine

namespace quorvine {
namespace {

// The page's reload after its web process died cannot finish (every new web process is held
// stopped), so the recovery alert comes up after its 12 s. When the page then loads after all,
// the alert goes away by itself, unanswered, and no other comes.
// Started from the marked executable, the application carries the identity; its window process
// gives it up before the toolkit starts (which refuses set-id processes) and shows the page.
TEST_F(DesktopWindow, AMarkedApplicationShowsItsWindowFromAProcessWithoutTheIdentity) {
  use_marked_copy();
  ASSERT_FALSE(HasFatalFailure());
  const std::string group = std::to_string(*platform::process_integrity::identity_group());
  auto app = launch();
  ASSERT_FALSE(start(*app).empty());
  EXPECT_EQ(groups_of(app->pid()), "\t0\t" + group + "\t" + group + "\t" + group);
  std::optional<pid_t> window;
  for (const auto& [pid, name] : descendants(app->pid())) {
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--quorvine-window-process") !=
        std::string::npos) {
      window = pid;
    }
  }
  ASSERT_TRUE(window);
  EXPECT_EQ(groups_of(*window), "\t0\t0\t0\t0");
  EXPECT_GE(screenshot("window-marked.png"), 10) << "the window looks blank";
  quit(*app);
}

TEST_F(DesktopWindow, TheRecoveryAlertGoesAwayWhenThePageLoadsAgain) {
  auto app = launch();
  const std::string address = start(*app);
  ASSERT_FALSE(address.empty());
  const std::size_t alerts = count("window:alert");
  std::vector<pid_t> held;
  // A replacement that loads the page before it is caught wins the race; the kill is repeated.
  for (int attempt = 0; attempt < 5 && count("window:alert") == alerts; ++attempt) {
    for (pid_t pid : held) {
      ::kill(pid, SIGCONT);
    }
    held.clear();
    const std::vector<pid_t> old = web_processes(app->pid());
    ASSERT_FALSE(old.empty()) << "no web process below the application";
    const std::size_t loads = count("window:load_finished");
    for (pid_t pid : old) {
      ::kill(pid, SIGKILL);
    }
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (count("window:alert") == alerts && count("window:load_finished") == loads &&
           std::chrono::steady_clock::now() < give_up) {
      for (pid_t pid : web_processes(app->pid())) {
        if (std::find(old.begin(), old.end(), pid) == old.end() &&
            std::find(held.begin(), held.end(), pid) == held.end()) {
          ::kill(pid, SIGSTOP);
          held.push_back(pid);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(count("window:alert"), alerts + 1) << app->errors();
  EXPECT_EQ(count("window:alert_answered"), 0U);

  const std::size_t loads = count("window:load_finished");
  for (pid_t pid : held) {
    ::kill(pid, SIGCONT);
  }
  EXPECT_TRUE(wait_for_count("window:load_finished", loads + 1)) << app->errors();
  EXPECT_TRUE(wait_for_count("window:alert_dismissed", 1)) << app->errors();
  // Answered only once the alert has been taken down in the window process.
  EXPECT_TRUE(wait_for_count("window:alert_answered", 1)) << app->errors();
  EXPECT_EQ(count("window:alert"), alerts + 1);
  EXPECT_GE(screenshot("recovered-under-the-alert.png"), 10) << "the window looks blank";
  quit(*app);
}

TEST_F(DesktopWindow, TheWindowRunsApartAndLeavesNoTraceOfTheSecret) {
  auto app = launch();
  const std::string address = start(*app);
  ASSERT_FALSE(address.empty());
  const std::string secret = address.substr(address.find('#') + 1);
  ASSERT_GE(secret.size(), 16U);

  // GTK and WebKit live in the window process only.
  const auto windows = window_processes(app->pid());
  ASSERT_EQ(windows.size(), 1U);
  EXPECT_EQ(toolkit_mappings(app->pid()), std::vector<std::string>{});
  EXPECT_FALSE(toolkit_mappings(windows.front()).empty());
  EXPECT_EQ(processes_holding(secret), std::vector<std::string>{});
  // The status menu runs in its worker on the display too, drawn with the toolkit; no tray.
  std::vector<pid_t> workers;
  const auto drawn_by = std::chrono::steady_clock::now() + 30s;
  do {
    workers = status_menu_workers(app->pid());
    if (workers.size() == 1 && !toolkit_mappings(workers.front()).empty()) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < drawn_by);
  ASSERT_EQ(workers.size(), 1U) << app->errors();
  EXPECT_FALSE(toolkit_mappings(workers.front()).empty());
  EXPECT_EQ(count("build_tray"), 0U);

  // A few kills, one of them of a replacement during its launch.
  survive_kills(*app, address, 3, "recovery.png");
  EXPECT_EQ(processes_holding(secret), std::vector<std::string>{});
  quit(*app);
  EXPECT_EQ(files_holding(dir_.path() / "home", secret), std::vector<std::string>{});
  EXPECT_EQ(files_holding(dir_.path() / "run", secret), std::vector<std::string>{});
}

TEST_F(WindowReliabilityTest, FiftyKillsAtRandomMomentsNeverEndTheApplication) {
  auto app = launch();
  const std::string address = start(*app);
  ASSERT_FALSE(address.empty());
  survive_kills(*app, address, 50, "reliability-recovery.png");
  quit(*app);
}

}  // namespace
}  // namespace quorvine

namespace quorvine {
namespace {

// A display that is named but cannot be opened: the window process gives up, and the application
// runs on as it does headless.
// The open panel runs in a copy of the executable: under a display it waits for the user's
// choice; without one it answers that it could not be shown.
TEST_F(DesktopWindow, TheOpenPanelWaitsForTheUserUnderADisplay) {
  test::ChildOptions options;
  options.program = QUORVINE_APP_BINARY;
  options.args = {"--quorvine-open-panel", "选择要代理启动的应用"};
  options.env = {{"DISPLAY", display_}, {"HOME", dir_.path().string()}, {"NO_AT_BRIDGE", "1"}};
  test::ChildProcess panel(options);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::string maps;
  while (maps.find("libgtk-3") == std::string::npos && panel.running() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in("/proc/" + std::to_string(panel.pid()) + "/maps");
    maps.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(maps.find("libgtk-3"), std::string::npos) << panel.errors();
  EXPECT_TRUE(panel.running()) << panel.errors();
  EXPECT_EQ(panel.output(), "");  // no answer before the user gives one
}

TEST(UnopenableDisplay, TheOpenPanelAnswersThatItWasNotShown) {
  test::TempDir dir;
  test::ChildOptions options;
  options.program = QUORVINE_APP_BINARY;
  options.args = {"--quorvine-open-panel", "选择要代理启动的应用"};
  options.env = {{"DISPLAY", ":65000"}, {"HOME", dir.path().string()}};
  test::ChildProcess panel(options);
  const auto line = panel.wait_for_line("shown", 30s);
  ASSERT_TRUE(line) << panel.errors();
  EXPECT_EQ(*line, R"({"path":null,"response":0,"shown":false})");
}

TEST(UnopenableDisplay, LeavesTheApplicationRunningWithoutAWindow) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "run");
  test::ChildOptions options;
  options.program = QUORVINE_APP_BINARY;
  options.env = {{"DISPLAY", ":65000"},
                 {"HOME", (dir.path() / "home").string()},
                 {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                 {"QUORVINE_PLATFORM_ROOT", dir.platform_root("platform").string()},
                 test::closed_release_hosts()};
  test::ChildProcess app(options);
  const auto line = app.wait_for_line(kPageLine, 30s);
  ASSERT_TRUE(line) << app.errors();
  const std::string address = line->substr(line->find(kPageLine) + kPageLine.size());
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (app.errors().find("running without one") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(app.errors().find("running without one"), std::string::npos) << app.errors();
  ASSERT_TRUE(app.running()) << app.errors();
  EXPECT_TRUE(window_processes(app.pid()).empty());

  httplib::Client client(
      "127.0.0.1", static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  const auto info = client.Post(
      "/invoke/app_info",
      httplib::Headers{{"Authorization", "Bearer " + address.substr(address.find('#') + 1)}}, "{}",
      "application/json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get_header_value("Quorvine-Outcome"), "ok") << info->body;
  app.send_signal(SIGTERM);
  const auto status = app.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << app.errors();
}

}  // namespace
}  // namespace quorvine

namespace quorvine {
namespace {

namespace bp = base::process;
namespace panel = macos_menu_panel;

// The status-menu worker on the display: snapshots in, events out, scripted opening and clicks
// through its control pipe.
class StatusMenuOnDisplay : public DesktopWindow {
 protected:
  void spawn_worker(const std::string& display,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    ::mkfifo(control_.c_str(), 0600);
    env.insert(env.end(), {{"DISPLAY", display},
                           {"HOME", (dir_.path() / "home").string()},
                           {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                           {"NO_AT_BRIDGE", "1"},
                           {panel::worker::kControlVariableForTest, control_.string()}});
    bp::Command command{.program = binary_,
                        .args = {std::string(panel::process::kWorkerSwitch)},
                        .env = std::move(env),
                        .out = bp::Output::pipe(),
                        .err = bp::Output::pipe(),
                        .in_pipe = true,
                        .inherit_fd = {},
                        .die_with_parent = true,
                        .own_process_group = false,
                        .working_directory = {},
                        .keep_identity = false,
                        .program_fd = {}};
    auto child = bp::spawn(std::move(command));
    ASSERT_TRUE(child.ok());
    worker_.emplace(std::move(child).value());
    in_ = worker_->take_stdin();
    out_ = worker_->take_stdout();
    err_ = worker_->take_stderr();
  }

  // The row `label` of the menu the host reads, once `holds` is true of it: the menu is exported
  // on a bus connection of its own, which may come after the item's.
  static std::optional<test::TrayHost::MenuItem> exported_row(
      test::TrayHost& host, const std::string& label,
      const std::function<bool(const test::TrayHost::MenuItem&)>& holds) {
    std::optional<test::TrayHost::MenuItem> found;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    do {
      found.reset();
      for (const auto& item : host.layout().value_or(std::vector<test::TrayHost::MenuItem>{})) {
        if (item.label == label) {
          found = item;
        }
      }
      if (found && holds(*found)) {
        return found;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < give_up);
    ADD_FAILURE() << "the exported menu never showed the expected row " << label << ": "
                  << host.error();
    return found;
  }

  void control(const std::string& line) {
    std::ofstream fifo(control_);
    fifo << line << '\n';
  }

  // The next line the worker writes, or an empty text when none comes in time.
  std::string next_line() { return lines_.next(out_.get(), 30s); }

  std::string standard_error() {
    std::string text;
    char chunk[1024];
    ssize_t got = 0;
    while ((got = ::read(err_.get(), chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }

  fs::path control_ = dir_.path() / "menu-control";
  std::optional<bp::Child> worker_;
  bp::Fd in_;
  bp::Fd out_;
  bp::Fd err_;
  test::LineReader lines_;
};

panel::process::Snapshot idle_snapshot() {
  panel::Controls controls;
  controls.serial = 1;
  controls.action_serial = 1;
  controls.status = "本机代理已开启";
  controls.can_switch = true;
  controls.can_start = true;
  controls.can_stop = true;
  controls.tun_supported = true;
  controls.detail = "代理已启动，连接检查通过";
  controls.route = panel::RouteRow{
      .token = {.enabled = true, .revision = 2, .profile = {}, .profile_revision = {}},
      .label = "路由 · 已关闭",
      .message = "",
      .can_toggle = true,
      .active = false,
      .domains = 12,
      .target = "AI"};
  return panel::process::Snapshot{.locale = "zh-Hans",
                                  .controls = controls,
                                  .traffic = {.enabled = true, .upload = 1536, .download = 20480},
                                  .rejection = {}};
}

TEST_F(StatusMenuOnDisplay, TheOpenMenuIsDrawnAndAClickedRowSendsItsCommand) {
  spawn_worker(display_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(panel::process::send(in_.get(), idle_snapshot()));
  ASSERT_EQ(next_line(), "\"Ready\"\n");
  EXPECT_FALSE(toolkit_mappings(worker_->pid()).empty()) << "the worker draws with the toolkit";

  control("open");
  EXPECT_EQ(next_line(), "{\"Visible\":true}\n");
  EXPECT_GE(screenshot("status-menu.png"), 10) << "the open menu looks blank";

  // "启动代理" chosen: the menu goes, then the command follows with the controls' action serial.
  control("click 7");
  EXPECT_EQ(next_line(), "{\"Visible\":false}\n");
  const auto event = panel::process::decode_event(next_line());
  ASSERT_TRUE(event.ok());
  ASSERT_TRUE(std::holds_alternative<panel::event::Command>(*event));
  const panel::MenuCommand& command = std::get<panel::event::Command>(*event).command;
  EXPECT_EQ(command.action, panel::Action{panel::action::Start{}});
  EXPECT_EQ(command.action_serial, 1U);

  // Pending now: a second toggling row gives nothing, the window row still does.
  control("click 6");
  control("click 10");
  const auto window = panel::process::decode_event(next_line());
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(std::holds_alternative<panel::event::Command>(*window));
  EXPECT_EQ(std::get<panel::event::Command>(*window).command.action,
            panel::Action{panel::action::OpenWindow{}});

  in_.reset();
  const auto status = worker_->wait_for(30s);
  ASSERT_TRUE(status.ok() && status.value());
  EXPECT_TRUE(status.value()->success()) << status.value()->text();
}

// The worker of the marked executable gives the identity up first: the toolkit runs, and the
// session bus its item registers on is found as for any process of the user.
TEST_F(StatusMenuOnDisplay, AMarkedWorkerGivesTheIdentityUpAndRegistersItsItem) {
  use_marked_copy();
  ASSERT_FALSE(HasFatalFailure());
  test::TrayHost host(dir_.path() / "bus");
  ASSERT_EQ(host.error(), "");
  spawn_worker(display_, {{"DBUS_SESSION_BUS_ADDRESS", host.address()}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(panel::process::send(in_.get(), idle_snapshot()));
  ASSERT_EQ(next_line(), "\"Ready\"\n") << standard_error();
  EXPECT_EQ(groups_of(worker_->pid()), "\t0\t0\t0\t0");
  EXPECT_TRUE(host.wait_for_item(60s)) << standard_error();
  in_.reset();
  const auto status = worker_->wait_for(30s);
  ASSERT_TRUE(status.ok() && status.value());
}

// A display named but not there: the worker cannot show its item and says so, so that its
// supervisor gives up and the tray takes over.
TEST_F(StatusMenuOnDisplay, AnUnopenableDisplayIsAStartUpFailure) {
  spawn_worker(":65000");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(panel::process::send(in_.get(), idle_snapshot()));
  const auto status = worker_->wait_for(30s);
  ASSERT_TRUE(status.ok() && status.value());
  EXPECT_TRUE(status.value()->success());
  EXPECT_EQ(next_line(), "");
  EXPECT_EQ(standard_error(), "macOS status menu worker: 菜单栏按钮不可用\n");
}

// With no status-notifier host on the display the item cannot show a title: the traffic is drawn
// into its image, which follows the snapshots. The image the item shows is kept as an artefact.
TEST_F(StatusMenuOnDisplay, WithoutAHostForTitlesTheItemShowsTheTrafficBitmap) {
  spawn_worker(display_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(panel::process::send(in_.get(), idle_snapshot()));
  ASSERT_EQ(next_line(), "\"Ready\"\n");
  const fs::path folder = dir_.path() / "run" / "quorvine-status-menu";
  // The latest image the item was given: the newer of its two files.
  auto shown = [&]() -> std::optional<fs::path> {
    std::optional<fs::path> newest;
    for (const char* name :
         {"quorvine-status-menu-traffic-a.png", "quorvine-status-menu-traffic-b.png"}) {
      if (fs::exists(folder / name) &&
          (!newest || fs::last_write_time(folder / name) > fs::last_write_time(*newest))) {
        newest = folder / name;
      }
    }
    return newest;
  };
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!shown() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  const auto first = shown();
  ASSERT_TRUE(first) << "no traffic image in " << folder;
  const auto width = traffic_monitor::macos_layout::brand_icon().width + 88;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(first->c_str(), &error);
  ASSERT_NE(image, nullptr) << (error != nullptr ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(image), static_cast<int>(width));
  EXPECT_EQ(gdk_pixbuf_get_height(image), 44);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
  // Nothing tints it here: the white drawing comes with a dark rim, so it reads on a light panel.
  int white = 0;
  int dark = 0;
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* pixel = pixels + y * gdk_pixbuf_get_rowstride(image) + x * 4;
      if (pixel[3] >= 200) {
        white += pixel[0] >= 230 ? 1 : 0;
        dark += pixel[0] <= 48 ? 1 : 0;
      }
    }
  }
  EXPECT_GT(white, 0);
  EXPECT_GT(dark, white / 2) << "the traffic image has no dark rim";
  g_object_unref(image);
  fs::create_directories(QUORVINE_ARTIFACTS);
  fs::copy_file(*first, fs::path(QUORVINE_ARTIFACTS) / "status-item-traffic-bitmap.png",
                fs::copy_options::overwrite_existing);

  // A new sample draws a new image in the other file.
  auto snapshot = idle_snapshot();
  snapshot.traffic = {.enabled = true, .upload = 2'000'000, .download = 512};
  ASSERT_TRUE(panel::process::send(in_.get(), snapshot));
  const auto redrawn_by = std::chrono::steady_clock::now() + 30s;
  while (shown() == first && std::chrono::steady_clock::now() < redrawn_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(shown(), first);
  in_.reset();
  const auto status = worker_->wait_for(30s);
  ASSERT_TRUE(status.ok() && status.value());
}

// A status-notifier host on a bus of the test's own: the worker's item registers with it, and the
// host opens, closes and clicks the exported menu as a panel does. The worker reports the menu's
// opening and closing; while the menu is open it keeps what it showed (a toggle whose state
// changed meanwhile is refused), and reopened it shows the newest state.
TEST_F(StatusMenuOnDisplay, TheHostOpensClosesAndClicksTheExportedMenu) {
  test::TrayHost host(dir_.path() / "bus");
  ASSERT_EQ(host.error(), "");
  spawn_worker(display_, {{"DBUS_SESSION_BUS_ADDRESS", host.address()}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(panel::process::send(in_.get(), idle_snapshot()));
  ASSERT_EQ(next_line(), "\"Ready\"\n");
  if (!host.wait_for_item(60s)) {
    in_.reset();
    (void)worker_->wait_for(30s);
    FAIL() << "the item never registered with the watcher: " << standard_error();
  }
  ASSERT_TRUE(host.menu_path()) << host.error();

  // The exported row of the system proxy toggle, once the host reads `holds` of it.
  auto system_proxy_row = [&](const std::function<bool(const test::TrayHost::MenuItem&)>& holds) {
    return exported_row(host, "系统代理", holds);
  };
  const auto off = system_proxy_row([](const auto& row) { return row.toggle_state == 0; });
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->enabled);

  ASSERT_TRUE(host.send_event(0, "opened")) << host.error();
  EXPECT_EQ(next_line(), "{\"Visible\":true}\n");
  // The system proxy comes on while the menu is open: the checkmark follows, the toggle is
  // refused, since the user saw it off.
  auto changed = idle_snapshot();
  changed.controls.serial = 2;
  changed.controls.system_proxy = true;
  ASSERT_TRUE(panel::process::send(in_.get(), changed));
  const auto frozen = system_proxy_row([](const auto& row) { return row.toggle_state == 1; });
  ASSERT_TRUE(frozen);
  EXPECT_FALSE(frozen->enabled);

  ASSERT_TRUE(host.send_event(0, "closed")) << host.error();
  EXPECT_EQ(next_line(), "{\"Visible\":false}\n");
  ASSERT_TRUE(host.send_event(0, "opened")) << host.error();
  EXPECT_EQ(next_line(), "{\"Visible\":true}\n");
  const auto reopened = system_proxy_row([](const auto& row) { return row.enabled; });
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->toggle_state, 1);

  // "刷新状态" clicked in the host's menu: its command follows.
  int refresh = -1;
  for (const auto& item : host.layout().value_or(std::vector<test::TrayHost::MenuItem>{})) {
    refresh = item.label == "刷新状态" ? item.id : refresh;
  }
  ASSERT_GT(refresh, 0);
  ASSERT_TRUE(host.send_event(refresh, "clicked")) << host.error();
  const auto event = panel::process::decode_event(next_line());
  ASSERT_TRUE(event.ok());
  ASSERT_TRUE(std::holds_alternative<panel::event::Command>(*event));
  EXPECT_EQ(std::get<panel::event::Command>(*event).command.action,
            panel::Action{panel::action::Refresh{}});
  ASSERT_TRUE(host.send_event(0, "closed")) << host.error();
  EXPECT_EQ(next_line(), "{\"Visible\":false}\n");

  in_.reset();
  const auto status = worker_->wait_for(30s);
  ASSERT_TRUE(status.ok() && status.value());
  EXPECT_TRUE(status.value()->success()) << status.value()->text();
}

// On a busy machine the indicator can see the watcher before its session bus has come, and the
// library then never registers the item. The worker notices and makes the item again: the host
// gets it, and its menu opens as ever.
TEST_F(StatusMenuOnDisplay, AnItemThatSawTheWatcherBeforeItsBusIsMadeAgain) {
  test::TrayHost host(dir_.path() / "bus");
  ASSERT_EQ(host.error(), "");
  spawn_worker(display_, {{"DBUS_SESSION_BUS_ADDRESS", host.address()},
                          {"LD_PRELOAD", QUORVINE_LATE_SESSION_BUS}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(panel::process::send(in_.get(), idle_snapshot()));
  ASSERT_EQ(next_line(), "\"Ready\"\n");
  const bool registered = host.wait_for_item(60s);
  if (registered) {
    ASSERT_TRUE(host.menu_path()) << host.error();
    ASSERT_TRUE(exported_row(host, "系统代理", [](const auto&) { return true; }));
    ASSERT_TRUE(host.send_event(0, "opened")) << host.error();
    EXPECT_EQ(next_line(), "{\"Visible\":true}\n");
    ASSERT_TRUE(host.send_event(0, "closed")) << host.error();
    EXPECT_EQ(next_line(), "{\"Visible\":false}\n");
  }
  in_.reset();
  const auto status = worker_->wait_for(30s);
  const std::string errors = standard_error();
  EXPECT_TRUE(registered) << "the item never registered with the watcher: " << errors;
  // The fault was met, not missed.
  EXPECT_NE(errors.find("made again"), std::string::npos) << errors;
  ASSERT_TRUE(status.ok() && status.value());
  EXPECT_TRUE(status.value()->success()) << status.value()->text();
}

}  // namespace
}  // namespace quorvine
