// Installing the helper over the page bridge: the application registers the helper's job with the
// service registry under the build's platform root, the stand-in launchd starts the built helper
// as root, and the status the page reads comes from that daemon.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "platform/platform_root.hpp"
#include "platform/service_management.hpp"
#include "support/captured.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quorvine {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::service_management;
namespace process = base::process;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kPageLine = "Quorvine page: ";

// A child whose standard output and error go to files this test reads.
struct Program {
  process::Child child;
  process::Fd out;
  process::Fd err;
};

Program start(const fs::path& program, std::vector<std::pair<std::string, std::string>> env) {
  process::Command command;
  command.program = program;
  command.env = std::move(env);
  command.die_with_parent = true;
  auto files = process::capture_to_files(command);
  EXPECT_TRUE(files);
  auto child = process::spawn(std::move(command));
  EXPECT_TRUE(child) << child.error().message();
  return Program{std::move(*child), std::move(files->out), std::move(files->err)};
}

class HelperInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVINE_REQUIRE_PRIVATE_NETWORK();
    // A fresh registry under the build's root, where the helper takes its paths from.
    root_ = platform::build_platform_root();
    if (auto state = registry::read(root_)) {
      saved_ = *state;
    }
    ASSERT_TRUE(registry::update(root_, [](registry::State& state) -> base::Status<std::string> {
      state = registry::State{};
      return {};
    }));
    launchd_ = start(root_ / "sbin/launchd", {});
  }

  void TearDown() override {
    if (app_) {
      ::kill(app_->child.pid(), SIGTERM);
      if (auto ended = app_->child.wait_for(30s); !ended || !*ended) {
        (void)app_->child.kill_and_reap();
      }
    }
    if (launchd_) {
      // launchd stops the helper it started.
      ::kill(launchd_->child.pid(), SIGTERM);
      if (auto ended = launchd_->child.wait_for(30s); !ended || !*ended) {
        (void)launchd_->child.kill_and_reap();
      }
    }
    if (saved_) {
      (void)registry::update(root_, [&](registry::State& state) -> base::Status<std::string> {
        state = *saved_;
        return {};
      });
    }
  }

  // The application as a user starts it, headless, on the build's platform root.
  void start_app() {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    app_ = start(fs::path(QUORVINE_BUILT_BUNDLE) / "Contents/MacOS/quorvine",
                 {{"HOME", (dir_.path() / "home").string()},
                  {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                  {"DISPLAY", ""},
                  {std::string(platform::kPlatformRootVariable), root_.string()}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string out;
    while (std::chrono::steady_clock::now() < deadline) {
      out = test::read_back(app_->out);
      if (const auto at = out.find(kPageLine);
          at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const std::string address =
            out.substr(at + kPageLine.size(), out.find('\n', at) - at - kPageLine.size());
        port_ = std::stoi(address.substr(address.rfind(':') + 1));
        secret_ = address.substr(address.find('#') + 1);
        return;
      }
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "no page line: " << out << test::read_back(app_->err);
  }

  json invoke(const std::string& name) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120s);
    const auto result = client.Post("/invoke/" + name, {{"Authorization", "Bearer " + secret_}},
                                    "{}", "application/json");
    EXPECT_TRUE(result);
    if (!result) {
      return json();
    }
    EXPECT_EQ(result->get_header_value("Quorvine-Outcome"), "ok") << result->body;
    return json::parse(result->body, nullptr, false);
  }

  test::TempDir dir_;
  fs::path root_;
  std::optional<registry::State> saved_;
  std::optional<Program> launchd_;
  std::optional<Program> app_;
  int port_ = 0;
  std::string secret_;
};

TEST_F(HelperInstallTest, InstalledHelperAnswersTheStatusAsReady) {
  start_app();
  const json before = invoke("tun_helper_status");
  // Its first answer may still wait for the installation check.
  EXPECT_TRUE(before["state"] == "not_installed" || before["state"] == "checking") << before;

  const json installed = invoke("install_tun_helper");
  ASSERT_TRUE(installed.is_object()) << installed;
  auto state = registry::read(root_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->services.at("com.nolbrek.pallidon.tun-helper.plist").status, registry::kEnabled);

  // The daemon launchd started answers; on a loaded machine perhaps after the install returned.
  json status = installed;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (status["state"] != "ready" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    status = invoke("tun_helper_status");
  }
  ASSERT_EQ(status["state"], "ready") << status << test::read_back(launchd_->err);
  EXPECT_EQ(status["protocolVersion"], 3);
  EXPECT_EQ(status["helperVersion"], "0.7.54");
  EXPECT_EQ(status["runtimeRunning"], false);
  EXPECT_EQ(status["message"], "辅助服务已通过身份核对，可以启动 TUN");
  // launchd runs the helper as root.
  state = registry::read(root_);
  const auto pid = state->jobs.at("com.nolbrek.pallidon.tun-helper").pid;
  ASSERT_TRUE(pid);
  struct stat owner {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(*pid)).c_str(), &owner), 0);
  EXPECT_EQ(owner.st_uid, 0U);

  // Its registration gone, launchd stops it.
  ASSERT_TRUE(registry::update(root_, [](registry::State& current) -> base::Status<std::string> {
    current.services.clear();
    return {};
  }));
  const auto stop_deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists("/proc/" + std::to_string(*pid)) &&
         std::chrono::steady_clock::now() < stop_deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
}

}  // namespace
}  // namespace quorvine
