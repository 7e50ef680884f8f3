// The real application on a virtual X display: its window shows the page served by the bridge,
// the theme command reaches GTK, and a killed web process is followed by a reload.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_standin/child_process.hpp"
#include "support/temp_dir.hpp"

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
    options.program = QUORVINE_APP_BINARY;
    options.env = {{"DISPLAY", display_},
                   {"HOME", (dir_.path() / "home").string()},
                   {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                   {"QUORVINE_PLATFORM_ROOT", (dir_.path() / "platform").string()},
                   {"QUORVINE_STEP_TRACE", trace().string()},
                   {"NO_AT_BRIDGE", "1"}};
    return std::make_unique<test::ChildProcess>(options);
  }

  fs::path trace() const { return dir_.path() / "steps"; }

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

  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> xvfb_;
  std::string display_;
};

TEST_F(DesktopWindow, ShowsThePageFollowsTheThemeAndReloadsAfterTheWebProcessDies) {
  auto app = launch();
  const auto line = app->wait_for_line(kPageLine, 30s);
  ASSERT_TRUE(line) << app->errors();
  const std::string address = line->substr(line->find(kPageLine) + kPageLine.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  const std::string secret = address.substr(address.find('#') + 1);
  ASSERT_TRUE(wait_for_count("window:load_finished", 1)) << app->errors();

  // The screenshot of the window's area, kept for a person to look at.
  ASSERT_EQ(setenv("DISPLAY", display_.c_str(), 1), 0);
  gdk_set_allowed_backends("x11");
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  GdkWindow* root = gdk_get_default_root_window();
  double deviation = 0;
  GdkPixbuf* shot = nullptr;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  do {
    if (shot != nullptr) {
      g_object_unref(shot);
      std::this_thread::sleep_for(200ms);
    }
    shot = gdk_pixbuf_get_from_window(root, 0, 0, kWindowWidth, kWindowHeight);
    ASSERT_NE(shot, nullptr);
    deviation = luminance_deviation(shot);
  } while (deviation < 10 && std::chrono::steady_clock::now() < give_up);
  fs::create_directories(QUORVINE_ARTIFACTS);
  const std::string saved = (fs::path(QUORVINE_ARTIFACTS) / "window.png").string();
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(shot, saved.c_str(), "png", &error, nullptr));
  g_object_unref(shot);
  EXPECT_GE(deviation, 10) << "the window looks blank; see " << saved;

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
  std::vector<pid_t> web;
  for (const auto& [pid, name] : descendants(app->pid())) {
    if (name.rfind("WebKitWebProces", 0) == 0) {
      web.push_back(pid);
    }
  }
  ASSERT_FALSE(web.empty()) << "no web process below the application";
  const std::size_t loads = count("window:load_finished");
  for (pid_t pid : web) {
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(wait_for_count("window:content_process_terminated", 1)) << app->errors();
  EXPECT_TRUE(wait_for_count("window:load_finished", loads + 1)) << app->errors();

  app->send_signal(SIGTERM);
  const auto status = app->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << app->errors();
}

}  // namespace
}  // namespace quorvine
