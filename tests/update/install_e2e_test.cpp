// The built application, installed as a signed bundle at 0.7.54, checks a loopback release host,
// downloads the signed package of its next release, installs it and starts again as 0.7.55.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel_standin/child_process.hpp"
#include "support/package_archive.hpp"
#include "support/release_app.hpp"
#include "support/release_host.hpp"
#include "support/signed_bundle.hpp"
#include "support/stored_profile.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::app_update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPageLine = "Quorvine page: ";

const test::ReleaseSigning kSigning{QUORVINE_CODESIGN_TOOL, QUORVINE_SIGNING_KEY,
                                    QUORVINE_SIGNING_TEAM};

struct Page {
  std::uint16_t port = 0;
  std::string secret;
};

// The page address of the `nth` start of the process (1: the first).
std::optional<Page> page_of(test::ChildProcess& app, std::size_t nth, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string output = app.output();
    std::size_t at = std::string::npos;
    std::size_t found = 0;
    for (std::size_t from = 0; (from = output.find(kPageLine, from)) != std::string::npos;
         from += kPageLine.size()) {
      if (++found == nth) {
        at = from;
        break;
      }
    }
    const std::size_t end = at == std::string::npos ? at : output.find('\n', at);
    if (end != std::string::npos) {
      const std::string address = output.substr(at + kPageLine.size(), end - at - kPageLine.size());
      Page page;
      const std::size_t hash = address.find('#');
      const std::size_t colon = address.rfind(':', hash);
      page.port =
          static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1, hash - colon - 1)));
      page.secret = address.substr(hash + 1);
      return page;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// What the last command that failed answered, for the failure's message.
std::string last_refusal;

// A command's reply body, or none when it was rejected (or not answered in time).
std::optional<nlohmann::json> invoke(const Page& page, const std::string& name,
                                     const nlohmann::json& args = nlohmann::json::object(),
                                     std::chrono::seconds limit = 60s) {
  httplib::Client client("127.0.0.1", page.port);
  client.set_read_timeout(limit);
  auto result = client.Post("/invoke/" + name, {{"Authorization", "Bearer " + page.secret}},
                            args.dump(), "application/json");
  if (!result || result->status != 200 || result->get_header_value("Quorvine-Outcome") != "ok") {
    last_refusal = result ? std::to_string(result->status) + " " + result->body
                          : httplib::to_string(result.error());
    return std::nullopt;
  }
  return nlohmann::json::parse(result->body, nullptr, false);
}

// How the bundle installed at `bundle` starts: a home, a runtime folder and a platform root (with
// the copy tool) of its own under `dir`, the stand-in kernel, and `host` for its releases.
test::ChildOptions installed_app(const fs::path& dir, const fs::path& bundle,
                                 const test::ReleaseHost& host) {
  const fs::path platform_root = dir / "platform";
  fs::create_directories(platform_root / "usr" / "bin");
  fs::copy_file(QUORVINE_DITTO, platform_root / "usr" / "bin" / "ditto");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  test::ChildOptions options;
  options.program = (bundle / "Contents" / "MacOS" / "quorvine").string();
  options.env = {{"HOME", (dir / "home").string()},
                 {"XDG_RUNTIME_DIR", (dir / "run").string()},
                 {"QUORVINE_PLATFORM_ROOT", platform_root.string()},
                 {"MIHOMO_BIN", QUORVINE_STANDIN_PATH}};
  for (auto& variable : host.environment()) {
    options.env.push_back(std::move(variable));
  }
  return options;
}

// The update check; the background check may hold the operation slot for a moment.
std::optional<nlohmann::json> check(const Page& page) {
  std::optional<nlohmann::json> checked;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!(checked = invoke(page, "check_app_update")) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
  }
  return checked;
}

TEST(InstallEndToEnd, TheApplicationRestartsIntoItsNextRelease) {
  const test::TempDir dir;
  const fs::path applications = dir.path() / "Applications";
  const fs::path bundle =
      test::make_release_app(applications, "Quorvine", "0.7.54", QUORVINE_APP_BINARY, kSigning);
  const fs::path release = dir.path() / "release";
  const test::ReleaseHost host(
      dir.path(),
      test::make_release_app(release, "Quorvine", "0.7.55", QUORVINE_NEXT_RELEASE_BINARY, kSigning),
      "0.7.55", {QUORVINE_UPDATE_SIGN_TOOL, QUORVINE_UPDATE_KEY});
  // A profile on free ports whose kernel runs when the install begins.
  const fs::path data =
      dir.path() / "home" / "Library" / "Application Support" / "com.nolbrek.pallidon";
  test::store_profile(data, models::InlineSource{.label = "direct"}, true);
  test::ChildProcess app(installed_app(dir.path(), bundle, host));
  const auto first = page_of(app, 1, 30s);
  ASSERT_TRUE(first) << app.errors();
  EXPECT_EQ((*invoke(*first, "app_info"))["version"], "0.7.54");
  // Work of the start-up may hold the configuration for a moment on a busy machine; the
  // application says so (STATE_CONFLICT) and the start is tried again, as the page offers.
  std::optional<nlohmann::json> started;
  const auto start_by = std::chrono::steady_clock::now() + 60s;
  while (!(started = invoke(*first, "start_active_profile")) &&
         last_refusal.find("STATE_CONFLICT") != std::string::npos &&
         std::chrono::steady_clock::now() < start_by) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(started) << last_refusal << "\n" << app.errors();
  const pid_t kernel = (*started)["pid"].get<pid_t>();
  ASSERT_EQ(::kill(kernel, 0), 0);

  const auto checked = check(*first);
  ASSERT_TRUE(checked) << app.errors();
  ASSERT_EQ((*checked)["info"]["latestVersion"], "v0.7.55") << checked->dump();
  const auto downloaded = invoke(*first, "download_app_update", {{"versionTag", "v0.7.55"}});
  ASSERT_TRUE(downloaded) << app.errors();
  ASSERT_EQ((*downloaded)["phase"], "ready") << downloaded->dump();

  // A successful install never answers: the process starts again in its place.
  std::thread install([page = *first] {
    (void)invoke(page, "install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}},
                 120s);
  });
  const auto second = page_of(app, 2, 120s);
  install.join();
  ASSERT_TRUE(second) << app.output() << app.errors();
  EXPECT_EQ((*invoke(*second, "app_info"))["version"], "0.7.55");
  // The install stopped the kernel before the bundle was replaced.
  EXPECT_NE(::kill(kernel, 0), 0);
  const auto status = invoke(*second, "app_update_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["lastInstall"], "已确认启动 v0.7.55；辅助服务状态单独显示。")
      << status->dump();
  EXPECT_TRUE(test::staging_folders(applications).empty());
  // The old process logged its stages and its exit before the new one started.
  const fs::path log = dir.path() / "home" / "Library" / "Application Support" /
                       "com.nolbrek.pallidon" / "app-log-v1.json";
  std::string log_text;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    std::ifstream in(log);
    log_text.assign(std::istreambuf_iterator<char>(in), {});
    if (log_text.find("Quorvine 0.7.55 已启动") != std::string::npos) {
      break;
    }
  }
  for (const std::string_view line :
       {"软件更新 v0.7.55：等待重启", "lifecycle cleanup=completed", "Quorvine 0.7.55 已启动"}) {
    EXPECT_NE(log_text.find(line), std::string::npos) << line;
  }
  std::ifstream plist(bundle / "Contents" / "Info.plist");
  const std::string plist_text{std::istreambuf_iterator<char>(plist), {}};
  EXPECT_NE(plist_text.find("<string>0.7.55</string>"), std::string::npos);
  EXPECT_EQ(host.package_requests(), 1U);

  app.send_signal(SIGTERM);
  const auto ended = app.wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

// Hostile releases, each signed with the update key: every install refuses the package before it
// stops anything, so the kernel the user started runs on with the system proxy set to it, and
// nothing is left beside the bundle.
TEST(InstallEndToEnd, ARefusedPackageLeavesTheProxyRunning) {
  const test::TempDir dir;
  const fs::path applications = dir.path() / "Applications";
  const fs::path bundle =
      test::make_release_app(applications, "Quorvine", "0.7.54", QUORVINE_APP_BINARY, kSigning);
  const fs::path release = dir.path() / "release";
  const fs::path changed =
      test::make_release_app(release, "Quorvine", "0.7.55", QUORVINE_NEXT_RELEASE_BINARY, kSigning);
  std::ofstream(changed / "Contents" / "MacOS" / "added-after-signing") << "x";
  test::ReleaseHost host(dir.path(), changed, "0.7.55",
                         {QUORVINE_UPDATE_SIGN_TOOL, QUORVINE_UPDATE_KEY});
  const fs::path data =
      dir.path() / "home" / "Library" / "Application Support" / "com.nolbrek.pallidon";
  test::store_profile(data, models::InlineSource{.label = "direct"}, true);
  // The system proxy stand-ins, with one network service whose proxies are off.
  const fs::path platform_root = dir.path() / "platform";
  for (const auto& [place, tool] :
       {std::pair{"usr/sbin/networksetup", QUORVINE_NETWORKSETUP},
        std::pair{"sbin/route", QUORVINE_ROUTE}, std::pair{"usr/sbin/netstat", QUORVINE_NETSTAT}}) {
    fs::create_directories((platform_root / place).parent_path());
    fs::create_symlink(tool, platform_root / place);
  }
  const fs::path network_state =
      platform_root / "Library/Preferences/SystemConfiguration/quorvine-network-state.json";
  fs::create_directories(network_state.parent_path());
  nlohmann::json proxies = {{"ExceptionsList", nlohmann::json::array()},
                            {"ProxyAutoConfigEnable", 0},
                            {"ProxyAutoConfigURLString", ""},
                            {"ProxyAutoDiscoveryEnable", 0}};
  for (const std::string protocol : {"HTTP", "HTTPS", "SOCKS"}) {
    proxies[protocol + "Enable"] = 0;
    proxies[protocol + "Proxy"] = "";
    proxies[protocol + "Port"] = 0;
  }
  const nlohmann::json service = {{"id", "A1B2C3D4-0001"},
                                  {"name", "Wi-Fi"},
                                  {"hardwarePort", "Wi-Fi"},
                                  {"device", "en0"},
                                  {"enabled", true},
                                  {"ipv4", "192.168.1.20"},
                                  {"ipv6", ""},
                                  {"proxies", proxies}};
  std::ofstream(network_state) << nlohmann::json{
      {"services", nlohmann::json::array({service})},
      {"defaultRouteInterface",
       "en0"}}.dump(2);
  const auto read_network = [&] {
    std::ifstream in(network_state);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };

  test::ChildProcess app(installed_app(dir.path(), bundle, host));
  const auto page = page_of(app, 1, 30s);
  ASSERT_TRUE(page) << app.errors();
  // The proxy on, as the system proxy.
  std::optional<nlohmann::json> started;
  const auto start_by = std::chrono::steady_clock::now() + 60s;
  while (!(started = invoke(*page, "proxy_control_action",
                            {{"request", {{"action", "start"}, {"mode", "system_proxy"}}}})) &&
         last_refusal.find("STATE_CONFLICT") != std::string::npos &&
         std::chrono::steady_clock::now() < start_by) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(started) << last_refusal << "\n" << app.errors();
  const auto running = invoke(*page, "runtime_status");
  ASSERT_TRUE(running && (*running)["pid"].is_number()) << last_refusal;
  const pid_t kernel = (*running)["pid"].get<pid_t>();
  const std::string network_on = read_network();
  ASSERT_EQ(nlohmann::json::parse(network_on)["services"][0]["proxies"]["HTTPEnable"], 1)
      << network_on;

  using Kind = test::ArchiveEntry::Kind;
  const std::string unsafe = "应用更新失败: 更新包含有不安全或不支持的条目：";
  const test::ArchiveEntry top{Kind::Folder, "Quorvine.app", ""};
  struct Case {
    const char* name;
    std::string package;  // empty: the bundle changed after it was signed
    std::string message;
  };
  const Case cases[] = {
      {"a bundle changed after it was signed", "",
       "应用更新失败: 应用包完整性检查未通过：应用包内的文件被修改、缺失或多出（OSStatus -67054）"
       "；安装前已拒绝此更新包，尚未停止代理"},
      {"a name with ..", test::gzip_tar({top, {Kind::File, "../x", "x"}}),
       unsafe + "../x；安装前已拒绝此更新包，尚未停止代理"},
      {"an absolute link", test::gzip_tar({top, {Kind::Symlink, "Quorvine.app/etc", "/etc"}}),
       unsafe + "Quorvine.app/etc；安装前已拒绝此更新包，尚未停止代理"},
      {"a hard link out",
       test::gzip_tar({top, {Kind::Hardlink, "Quorvine.app/h", "../../outside"}}),
       unsafe + "Quorvine.app/h；安装前已拒绝此更新包，尚未停止代理"},
      {"a file that unpacks to 256 MiB",
       test::gzip_tar({top, {Kind::File, "Quorvine.app/filler", "", 256ULL << 20}}),
       "应用更新失败: 更新包超出大小或文件数量限制；安装前已拒绝此更新包，尚未停止代理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.package.empty()) {
      host.offer(c.package);
    }
    const auto checked = check(*page);
    ASSERT_TRUE(checked) << last_refusal << app.errors();
    ASSERT_EQ((*checked)["info"]["latestVersion"], "v0.7.55") << checked->dump();
    const auto downloaded = invoke(*page, "download_app_update", {{"versionTag", "v0.7.55"}});
    ASSERT_TRUE(downloaded) << last_refusal;
    ASSERT_EQ((*downloaded)["phase"], "ready") << downloaded->dump();
    ASSERT_FALSE(
        invoke(*page, "install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}}));
    const auto refusal = nlohmann::json::parse(last_refusal.substr(last_refusal.find('{')));
    EXPECT_EQ(refusal["message"], c.message);
    EXPECT_TRUE(test::staging_folders(applications).empty());
    // The kernel the user started is the one that runs, and the system proxy stays on it.
    EXPECT_EQ(::kill(kernel, 0), 0);
    EXPECT_EQ(read_network(), network_on);
    const auto runtime = invoke(*page, "runtime_status");
    ASSERT_TRUE(runtime) << last_refusal;
    EXPECT_EQ((*runtime)["state"], "running") << runtime->dump();
    EXPECT_EQ((*runtime)["pid"], kernel) << runtime->dump();
    const auto status = invoke(*page, "app_update_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["stage"], "preflight") << status->dump();
  }
  EXPECT_EQ((*invoke(*page, "app_info"))["version"], "0.7.54");
  std::ifstream plist(bundle / "Contents" / "Info.plist");
  const std::string plist_text{std::istreambuf_iterator<char>(plist), {}};
  EXPECT_NE(plist_text.find("<string>0.7.54</string>"), std::string::npos);
  app.send_signal(SIGTERM);
  const auto ended = app.wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace quorvine::app_update
