// The application binary started headless, as a user would start it, with its own HOME and
// runtime folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "guard/subscription_task.hpp"
#include "kernel_standin/child_process.hpp"
#include "kernel_standin/socket_client.hpp"
#include "platform/service_management.hpp"
#include "store/storage.hpp"
#include "support/closed_release_hosts.hpp"
#include "support/free_port.hpp"
#include "support/netns.hpp"
#include "support/scripted_servers.hpp"
#include "support/stored_profile.hpp"
#include "support/temp_dir.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/restore.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPageLine = "Quorvine page: ";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Page {
  std::uint16_t port = 0;
  std::string secret;
};

// The page's event stream, read on a thread of its own.
class EventStream {
 public:
  EventStream(std::uint16_t port, httplib::Headers headers) {
    reader_ = std::thread([this, port, headers] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60s);
      client.Get("/events", headers, [this](const char* data, std::size_t length) {
        const std::lock_guard lock(mutex_);
        text_.append(data, length);
        return !stop_.load();
      });
    });
  }
  ~EventStream() {
    stop_ = true;
    reader_.join();
  }
  bool has(std::string_view part) {
    const std::lock_guard lock(mutex_);
    return text_.find(part) != std::string::npos;
  }
  bool wait_for(std::string_view part) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!has(part) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return has(part);
  }
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class AppBinaryTest : public ::testing::Test {
 protected:
  fs::path data() const { return home() / "Library/Application Support/com.nolbrek.pallidon"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path trace() const { return dir_.path() / "steps"; }

  // `own_machine`: HOME and the platform root are this test's; otherwise the caller's
  // environment (a NetworkMachine's) provides them.
  std::unique_ptr<test::ChildProcess> launch(
      std::vector<std::string> args = {}, bool own_machine = true,
      const std::vector<std::pair<std::string, std::string>>& extra_env = {},
      const fs::path& program = QUORVINE_APP_BINARY) {
    fs::create_directories(home());
    fs::create_directories(dir_.path() / "run");
    test::ChildOptions options;
    options.program = program.string();
    options.args = std::move(args);
    options.env = {{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                   {"QUORVINE_STEP_TRACE", trace().string()},
                   test::closed_release_hosts()};
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    if (own_machine) {
      options.env.emplace_back("HOME", home().string());
      options.env.emplace_back("QUORVINE_PLATFORM_ROOT", dir_.platform_root("platform").string());
    }
    return std::make_unique<test::ChildProcess>(options);
  }

  static Page page_of(test::ChildProcess& app) {
    const auto line = app.wait_for_line(kPageLine, 20s);
    EXPECT_TRUE(line) << app.errors();
    Page page;
    if (!line) {
      return page;
    }
    const std::string address = line->substr(line->find(kPageLine) + kPageLine.size());
    const auto colon = address.rfind(':');
    page.port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
    page.secret = address.substr(address.find('#') + 1);
    return page;
  }

  static httplib::Result invoke(const Page& page, const std::string& name, httplib::Headers headers,
                                const std::string& body = "{}",
                                std::chrono::seconds read_timeout = 20s) {
    httplib::Client client("127.0.0.1", page.port);
    client.set_read_timeout(read_timeout);
    return client.Post("/invoke/" + name, headers, body, "application/json");
  }

  // A command's reply, as opposed to its rejection (which also comes with status 200).
  static bool replied(const httplib::Result& result) {
    return result && result->status == 200 && result->get_header_value("Quorvine-Outcome") == "ok";
  }

  static httplib::Headers bearer(const Page& page) {
    return {{"Authorization", "Bearer " + page.secret}};
  }

  // Domain routing on for the stored profile's group, saved while the kernel is stopped; then the
  // kernel, in local mode. `limit` bounds each call.
  static void route_then_start(const Page& page, std::chrono::seconds limit) {
    const auto stored =
        nlohmann::json::parse(invoke(page, "domain_route_status", bearer(page))->body);
    const std::uint64_t revision = stored["document"]["revision"];
    const auto saved = invoke(page, "save_domain_route", bearer(page),
                              nlohmann::json{{"policy",
                                              {{"target", "Proxy"},
                                               {"tools", nlohmann::json::array()},
                                               {"customDomains", {"example.com"}}}},
                                             {"expectedRevision", revision}}
                                  .dump());
    ASSERT_TRUE(replied(saved)) << (saved ? saved->body : "no answer");
    const auto applied = invoke(page, "apply_domain_route", bearer(page),
                                nlohmann::json{{"enabled", true},
                                               {"expectedRevision", revision + 1},
                                               {"profileId", stored["profileId"]},
                                               {"profileRevision", stored["profileRevision"]},
                                               {"confirmed", true}}
                                    .dump(),
                                limit);
    ASSERT_TRUE(replied(applied)) << (applied ? applied->body : "no answer");
    const auto started = invoke(page, "start_active_profile", bearer(page), "{}", limit);
    ASSERT_TRUE(replied(started)) << (started ? started->body : "no answer");
  }

  static void quit(test::ChildProcess& app) {
    app.send_signal(SIGTERM);
    const auto status = app.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }

  std::vector<std::string> steps() const {
    std::vector<std::string> names;
    std::istringstream in(read_file(trace()));
    for (std::string line; std::getline(in, line);) {
      names.push_back(line);
    }
    return names;
  }

  test::TempDir dir_;
};

TEST_F(AppBinaryTest, FirstRunMarksTheSessionOpenAndQuitMarksItClean) {
  auto app = launch();
  const Page page = page_of(*app);
  const auto info = invoke(page, "app_info", bearer(page));
  ASSERT_TRUE(info);
  EXPECT_TRUE(replied(info));
  EXPECT_EQ(
      info->body,
      R"({"productName":"Quorvine","version":"0.7.54","targetOs":"macos","targetArch":"x86_64"})");
  const std::string state = read_file(data() / "state.json");
  EXPECT_NE(state.find("\"cleanShutdown\": false"), std::string::npos) << state;
  // The log's writer thread stores the entry a moment after it was recorded.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (read_file(data() / "app-log-v1.json").find("Quorvine 0.7.54 已启动（macos / x86_64）") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(read_file(data() / "app-log-v1.json").find("Quorvine 0.7.54 已启动（macos / x86_64）"),
            std::string::npos);

  quit(*app);
  EXPECT_NE(read_file(data() / "state.json").find("\"cleanShutdown\": true"), std::string::npos);
  const std::string log = read_file(data() / "app-log-v1.json");
  EXPECT_NE(log.find("应用退出：清理本次代理接管，保留最后的运行意图与网络模式"),
            std::string::npos);
  EXPECT_NE(log.find("lifecycle cleanup=completed"), std::string::npos);
  EXPECT_EQ(log.find(page.secret), std::string::npos);  // the secret is in no log
  // A clean previous exit leaves the system proxy alone.
  const auto names = steps();
  EXPECT_EQ(std::count(names.begin(), names.end(), "restore_system_proxy"), 1);  // the exit's
}

// From its start the application keeps the other processes of its user out: it is not dumpable
// (its /proc files are root's, though it runs as the user), so none of them may trace it, read
// its memory or copy its descriptors, the helper's connections among them.
TEST_F(AppBinaryTest, TheApplicationIsNotDumpable) {
  QUORVINE_REQUIRE_ROOT();
  constexpr uid_t kNobody = 65534;
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  for (const fs::path& owned : {home(), dir_.path() / "run", dir_.path() / "platform"}) {
    fs::create_directories(owned);
    ASSERT_EQ(::chown(owned.c_str(), kNobody, kNobody), 0);
  }
  std::ofstream(trace()).close();
  ASSERT_EQ(::chown(trace().c_str(), kNobody, kNobody), 0);
  auto app = launch({"--reuid=65534", "--regid=65534", "--clear-groups", "--", QUORVINE_APP_BINARY},
                    true, {}, "/usr/bin/setpriv");
  page_of(*app);
  const fs::path proc = "/proc/" + std::to_string(app->pid());
  struct stat process {};
  struct stat status {};
  ASSERT_EQ(::stat(proc.c_str(), &process), 0);
  ASSERT_EQ(::stat((proc / "status").c_str(), &status), 0);
  EXPECT_EQ(process.st_uid, kNobody) << "runs as the user";
  EXPECT_EQ(status.st_uid, 0U) << "dumpable";
  quit(*app);
}

TEST_F(AppBinaryTest, UncleanPreviousExitRestoresTheSystemProxyBeforeTheStateIsSaved) {
  fs::create_directories(data());
  std::ofstream(data() / "state.json")
      << R"({"schemaVersion":3,"activeProfileId":null,"activeRevisionId":null,)"
      << R"("systemProxySnapshotPresent":false,"cleanShutdown":false,"desiredRunning":false})";
  auto app = launch();
  page_of(*app);
  quit(*app);
  const auto names = steps();
  const auto restore = std::find(names.begin(), names.end(), "restore_system_proxy");
  const auto save = std::find(names.begin(), names.end(), "save_state");
  ASSERT_NE(restore, names.end());
  EXPECT_LT(restore, save);
}

TEST_F(AppBinaryTest, AScreeningFolderOfAKilledRunIsRemovedAtStart) {
  // What a run killed with the application leaves: every candidate's credentials.
  const fs::path stale = data() / "benchmarks" / ("openai-" + base::Uuid::v4().to_string());
  fs::create_directories(stale);
  std::ofstream(stale / "benchmark.yaml") << "proxies: [{name: a, password: hush}]\n";
  const fs::path other = data() / "benchmarks" / "keep-me";
  fs::create_directories(other);
  auto app = launch();
  page_of(*app);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
  quit(*app);
}

TEST_F(AppBinaryTest, UncleanExitGivesTheUsersProxySettingsBackAtStart) {
  constexpr std::uint16_t kMixedPort = 7890;
  test::NetworkMachine machine;  // HOME and the platform root of this process, inherited below
  machine.set_state(test::two_configured_services());
  machine.save_mixed_port(kMixedPort);
  const std::string original = machine.state_text();
  bool started = false;
  ASSERT_TRUE(
      system_proxy::enable_system_proxy_guarded(machine.app(), kMixedPort, std::nullopt, started)
          .ok());
  ASSERT_NE(machine.state_text(), original);
  // The previous run ended without its clean-up.
  std::ofstream(machine.data_dir() / "state.json")
      << R"({"schemaVersion":3,"activeProfileId":null,"activeRevisionId":null,)"
      << R"("systemProxySnapshotPresent":true,"cleanShutdown":false,"desiredRunning":false})";

  auto app = launch({}, /*own_machine=*/false);
  page_of(*app);
  EXPECT_EQ(machine.state_text(), original);
  quit(*app);
  EXPECT_EQ(machine.state_text(), original);
}

TEST_F(AppBinaryTest, UnreadableStateEndsSetUpWithStatus101) {
  fs::create_directories(data());
  std::ofstream(data() / "state.json") << "{ not json";
  auto app = launch();
  const auto status = app->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 101);
  EXPECT_NE(app->errors().find("set-up failed"), std::string::npos) << app->errors();
  EXPECT_EQ(app->output().find(kPageLine), std::string::npos);
}

TEST_F(AppBinaryTest, BridgeServesOnlyItsOwnPage) {
  auto app = launch();
  const Page page = page_of(*app);
  const std::string own_host = "127.0.0.1:" + std::to_string(page.port);
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no secret", {}, 403},
      {"wrong secret", {{"Authorization", "Bearer " + std::string(64, '0')}}, 403},
      {"secret without the scheme", {{"Authorization", page.secret}}, 403},
      {"foreign origin",
       {{"Authorization", "Bearer " + page.secret}, {"Origin", "http://evil.example"}},
       403},
      {"rebound host",
       {{"Authorization", "Bearer " + page.secret},
        {"Host", "evil.example:" + std::to_string(page.port)}},
       403},
      {"own origin",
       {{"Authorization", "Bearer " + page.secret}, {"Origin", "http://" + own_host}},
       200},
      {"no origin", {{"Authorization", "Bearer " + page.secret}}, 200},
  };
  for (const Case& c : cases) {
    const auto result = invoke(page, "app_lifecycle_status", c.headers);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_TRUE(result->body.empty()) << c.name;
    } else {
      EXPECT_EQ(result->body, R"({"generation":0,"phase":"open"})") << c.name;
    }
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin")) << c.name;
  }
  quit(*app);
}

TEST_F(AppBinaryTest, PageFilesComeWithoutTheSecretUnderTheirPolicy) {
  auto app = launch();
  const Page page = page_of(*app);
  httplib::Client client("127.0.0.1", page.port);
  client.set_read_timeout(20s);
  struct Case {
    const char* path;
    const char* content_type;
    const char* starts_with;
  };
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", "<!doctype html>"},
      {"/index.html", "text/html; charset=utf-8", "<!doctype html>"},
      {"/start.js", "text/javascript; charset=utf-8", ""},
      {"/app.js", "text/javascript; charset=utf-8", ""},
      {"/app.css", "text/css; charset=utf-8", ""},
      {"/icon.png", "image/png", "\x89PNG"},
      // Each language one file of data, its sources carried along: the script holds no catalog.
      {"/locales/en.json", "application/json; charset=utf-8", "{\"messages\":"},
      {"/locales/ar.json", "application/json; charset=utf-8", "{\"messages\":"},
      {"/locales/zh-Hans.json", "application/json; charset=utf-8", "{\"messages\":"},
  };
  for (const Case& c : cases) {
    const auto result = client.Get(c.path);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, 200) << c.path;
    EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type) << c.path;
    EXPECT_TRUE(result->body.starts_with(c.starts_with)) << c.path;
    EXPECT_FALSE(result->body.empty()) << c.path;
    // Scripts only from the bridge itself: no inline script and no eval; no framing; no sniffing.
    EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
              "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'")
        << c.path;
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
  }
  // Anything else needs the secret, and then is simply not there.
  const auto unknown = client.Get("/secret.txt");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 403);
  const auto unknown_with_secret = client.Get("/secret.txt", bearer(page));
  ASSERT_TRUE(unknown_with_secret);
  EXPECT_EQ(unknown_with_secret->status, 404);
  // The page's files, too, only under the bridge's own host name.
  const auto rebound =
      client.Get("/app.js", {{"Host", "evil.example:" + std::to_string(page.port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  quit(*app);
}

TEST_F(AppBinaryTest, PageTextFilesGoGzippedToBrowsersThatAcceptIt) {
  auto app = launch();
  const Page page = page_of(*app);
  httplib::Client raw("127.0.0.1", page.port);
  raw.set_read_timeout(20s);
  raw.set_decompress(false);
  httplib::Client inflating("127.0.0.1", page.port);
  inflating.set_read_timeout(20s);
  for (const char* path : {"/", "/app.js", "/app.css", "/locales/de.json"}) {
    const auto plain = raw.Get(path, {{"Accept-Encoding", "identity"}});
    const auto packed = raw.Get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    const auto unpacked = inflating.Get(path, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(plain && packed && unpacked) << path;
    EXPECT_FALSE(plain->has_header("Content-Encoding")) << path;
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip") << path;
    for (const auto* result : {&*plain, &*packed}) {
      EXPECT_EQ(result->status, 200) << path;
      EXPECT_EQ(result->get_header_value("Vary"), "Accept-Encoding") << path;
      EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff") << path;
      EXPECT_EQ(result->get_header_value("Cache-Control"), "no-cache") << path;
      EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
                plain->get_header_value("Content-Security-Policy"))
          << path;
    }
    EXPECT_TRUE(packed->body.starts_with("\x1f\x8b")) << path;
    EXPECT_LT(packed->body.size(), plain->body.size()) << path;
    EXPECT_EQ(unpacked->body, plain->body) << path;
  }
  // Only a weight above zero admits gzip; an explicit refusal wins over "*".
  struct Case {
    const char* accept_encoding;
    bool gzipped;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"br", false},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
  };
  for (const Case& c : cases) {
    const auto result = raw.Get("/app.js", {{"Accept-Encoding", c.accept_encoding}});
    ASSERT_TRUE(result) << c.accept_encoding;
    EXPECT_EQ(result->get_header_value("Content-Encoding"), c.gzipped ? "gzip" : "")
        << c.accept_encoding;
  }
  // The icon is already compressed: served as it is, and kept for the launch.
  const auto icon = raw.Get("/icon.png", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(icon);
  EXPECT_FALSE(icon->has_header("Content-Encoding"));
  EXPECT_FALSE(icon->has_header("Vary"));
  EXPECT_TRUE(icon->body.starts_with("\x89PNG"));
  quit(*app);
}

TEST_F(AppBinaryTest, RejectedCommandIsAnAnswerToldByItsHeader) {
  auto app = launch();
  const Page page = page_of(*app);
  const auto ok = invoke(page, "app_lifecycle_status", bearer(page));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Quorvine-Outcome"), "ok");
  for (const char* name : {"set_app_locale", "no_such_command", "bad%20name"}) {
    const auto rejected = invoke(page, name, bearer(page), R"({"preference":"xx"})");
    ASSERT_TRUE(rejected) << name;
    EXPECT_EQ(rejected->status, 200) << name;
    EXPECT_EQ(rejected->get_header_value("Quorvine-Outcome"), "rejected") << name;
    EXPECT_FALSE(rejected->body.empty()) << name;
  }
  quit(*app);
}

TEST_F(AppBinaryTest, TheRetiredRelayIsCleanedUpAtStartAndExitAndAnsweredOverTheBridge) {
  const std::string original = "model = \"o3\"\n";
  const std::string installed =
      "model = \"o3\"\nmodel_provider = \"lanefold\"\n[model_providers.lanefold]\n"
      "base_url = \"http://127.0.0.1:15731/v1\"\n";
  const fs::path codex = home() / ".codex";
  const fs::path folder = data() / "local-routing";
  const auto attach = [&] {
    fs::create_directories(codex);
    std::ofstream(codex / "config.toml") << installed;
    fs::create_directories(folder);
    std::ofstream(folder / "codex-lease.json") << nlohmann::json{
        {"configPath", (codex / "config.toml").string()},
        {"original", original},
        {"installed", installed},
        {"backupName", "codex-backup.toml"}}.dump();
  };
  attach();
  std::ofstream(folder / "settings.json")
      << R"({"schemaVersion":2,"revision":3,"enabled":true,"settings":{"listenPort":15800,)"
      << R"("mode":"native","upstream":"openai_api","outboundProxy":""},)"
      << R"("accessToken":"0123456789abcdef0123456789abcdef"})";

  auto app = launch({}, true, {{"CODEX_HOME", codex.string()}});
  const Page page = page_of(*app);
  // Set-up restored Codex and switched the relay off: nothing is left to clean up.
  const auto legacy = invoke(page, "legacy_route_status", bearer(page));
  ASSERT_TRUE(replied(legacy));
  EXPECT_EQ(legacy->body, "null");
  EXPECT_EQ(read_file(codex / "config.toml"), original);
  EXPECT_FALSE(fs::exists(folder / "codex-lease.json"));

  const auto status = invoke(page, "local_route_status", bearer(page));
  ASSERT_TRUE(replied(status));
  const auto snapshot = nlohmann::json::parse(status->body);
  EXPECT_EQ(snapshot["revision"], 4);
  EXPECT_EQ(snapshot["enabled"], false);
  EXPECT_EQ(snapshot["endpoint"], "http://127.0.0.1:15800");
  EXPECT_TRUE(snapshot["stability"].is_object());
  EXPECT_FALSE(snapshot.contains("accessToken"));

  const auto refused = invoke(page, "set_local_route_enabled", bearer(page),
                              R"({"enabled":true,"expectedRevision":4,"confirmed":true})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Quorvine-Outcome"), "rejected");
  EXPECT_NE(refused->body.find("旧模型中转已停用，请使用域名路由"), std::string::npos);
  const auto saved = invoke(page, "save_local_route", bearer(page),
                            R"({"settings":{"listenPort":16000,"mode":"native",)"
                            R"("upstream":"chatgpt","outboundProxy":""},"expectedRevision":4})");
  ASSERT_TRUE(replied(saved)) << (saved ? saved->body : "");
  EXPECT_EQ(nlohmann::json::parse(saved->body)["revision"], 5);

  // An attach found while running is undone at exit.
  attach();
  quit(*app);
  EXPECT_EQ(read_file(codex / "config.toml"), original);
  EXPECT_FALSE(fs::exists(folder / "codex-lease.json"));
  // These commands answer their refusals without a log entry.
  EXPECT_EQ(read_file(data() / "app-log-v1.json").find("旧模型中转已停用"), std::string::npos);
}

TEST_F(AppBinaryTest, SettingsAreReadAndSavedOverTheBridgeWithTheLoginItem) {
  auto app = launch();
  const Page page = page_of(*app);
  const auto read = invoke(page, "get_settings", bearer(page));
  ASSERT_TRUE(replied(read)) << (read ? read->body : "");
  auto settings = nlohmann::json::parse(read->body);
  EXPECT_FALSE(settings.contains("controllerSecret"));
  EXPECT_FALSE(settings["launchAtLogin"].get<bool>());

  // A record that is not a settings view is refused by the shell before anything is locked.
  const auto malformed =
      invoke(page, "update_settings", bearer(page), R"({"settings":{"theme":1}})");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->get_header_value("Quorvine-Outcome"), "rejected");
  EXPECT_NE(malformed->body.find("invalid args for command `update_settings`"), std::string::npos)
      << malformed->body;

  settings["launchAtLogin"] = true;
  settings["theme"] = "dark";
  const auto saved =
      invoke(page, "update_settings", bearer(page), nlohmann::json{{"settings", settings}}.dump());
  ASSERT_TRUE(replied(saved)) << (saved ? saved->body : "");
  const std::string stored = read_file(data() / "settings.json");
  EXPECT_NE(stored.find(R"("launchAtLogin": true)"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("theme": "dark")"), std::string::npos) << stored;
  // The login item: the launcher's agent, registered with the system's service registry.
  EXPECT_EQ(*platform::service_management::status(dir_.path() / "platform",
                                                  "com.nolbrek.pallidon.login.plist"),
            platform::service_management::kEnabled);
  const auto status = invoke(page, "get_startup_status", bearer(page));
  ASSERT_TRUE(replied(status)) << (status ? status->body : "");
  EXPECT_EQ(
      status->body,
      R"({"launchRequested":true,"registered":true,"systemAllows":true,"desiredRunning":false,)"
      R"("state":"registered","repairAvailable":true,"message":"已登记登录项，未发现系统禁用标记；实际登录运行仍以验收结果为准。"})");
  quit(*app);
}

// Removing the login item waits for the system's confirmation; the page's other commands are
// answered meanwhile.
TEST_F(AppBinaryTest, ALoginItemChangeWaitingForTheSystemLeavesThePageAnswered) {
  auto app = launch();
  const Page page = page_of(*app);
  const auto read = invoke(page, "get_settings", bearer(page));
  ASSERT_TRUE(replied(read)) << (read ? read->body : "");
  auto settings = nlohmann::json::parse(read->body);
  settings["launchAtLogin"] = true;
  ASSERT_TRUE(replied(invoke(page, "update_settings", bearer(page),
                             nlohmann::json{{"settings", settings}}.dump())));
  // The system now takes 12 s to confirm a removal (the application waits up to 15 s).
  ASSERT_TRUE(platform::service_management::update(dir_.path() / "platform",
                                                   [](platform::service_management::State& state) {
                                                     state.completion_delay_ms = 12'000;
                                                     return base::Status<std::string>{};
                                                   }));
  settings["launchAtLogin"] = false;
  std::atomic<bool> saved_done = false;
  std::thread save([&] {
    const auto saved = invoke(page, "update_settings", bearer(page),
                              nlohmann::json{{"settings", settings}}.dump(), 60s);
    EXPECT_TRUE(replied(saved)) << (saved ? saved->body : "");
    saved_done = true;
  });
  // Wait until the removal is under way, then ask the application for other things.
  const auto under_way = std::chrono::steady_clock::now() + 20s;
  while (platform::service_management::read(dir_.path() / "platform")->services.empty() == false &&
         std::chrono::steady_clock::now() < under_way && !saved_done) {
    const auto started = std::chrono::steady_clock::now();
    const auto info = invoke(page, "app_info", bearer(page));
    ASSERT_TRUE(replied(info)) << (info ? info->body : "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const auto traffic = invoke(page, "global_traffic_snapshot", bearer(page));
    ASSERT_TRUE(replied(traffic));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(saved_done) << "the removal did not wait for the system";
  save.join();
  EXPECT_EQ(*platform::service_management::status(dir_.path() / "platform",
                                                  "com.nolbrek.pallidon.login.plist"),
            platform::service_management::kNotRegistered);
  quit(*app);
}

TEST_F(AppBinaryTest, GlobalTrafficIsSampledWhileTheDisplayIsOnAndStopsWhenSwitchedOff) {
  // Ticks of 200 ms instead of a second.
  auto app = launch({}, true, {{"QUORVINE_TIME_SCALE", "0.2"}});
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));

  auto snapshot = [&] {
    const auto read = invoke(page, "global_traffic_snapshot", bearer(page));
    EXPECT_TRUE(replied(read)) << (read ? read->body : "");
    return read ? nlohmann::ordered_json::parse(read->body, nullptr, false)
                : nlohmann::ordered_json();
  };
  const auto well_formed = [](const nlohmann::ordered_json& body) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "uploadBytesPerSecond",
                                              "downloadBytesPerSecond", "sampledAt", "interfaces"}))
        << body.dump();
    EXPECT_TRUE(body["uploadBytesPerSecond"].is_number_unsigned()) << body.dump();
    EXPECT_TRUE(body["downloadBytesPerSecond"].is_number_unsigned()) << body.dump();
    EXPECT_TRUE(body["interfaces"].is_array()) << body.dump();
    for (const auto& name : body["interfaces"]) {
      EXPECT_NE(name, "lo") << body.dump();  // loopback never counts
    }
  };

  // The stored setting is on: the monitor samples, and `sampledAt` moves with each tick.
  auto first = snapshot();
  well_formed(first);
  EXPECT_TRUE(first["enabled"].get<bool>());
  std::string moved;
  std::string seen = first["sampledAt"].is_string() ? first["sampledAt"].get<std::string>() : "";
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (moved.empty() && std::chrono::steady_clock::now() < give_up) {
    const auto next = snapshot();
    if (next["sampledAt"].is_string()) {
      const auto at = next["sampledAt"].get<std::string>();
      if (!seen.empty() && at != seen) {
        well_formed(next);
        EXPECT_TRUE(base::parse_rfc3339(at).ok()) << at;
        moved = at;
      }
      seen = at;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(moved.empty()) << "sampledAt stayed " << seen;
  EXPECT_TRUE(events.wait_for(R"({"event":"global-traffic","payload":{"enabled":true,)"));

  // Switched off with the settings: one snapshot without rates, and no sample after it.
  const auto read = invoke(page, "get_settings", bearer(page));
  ASSERT_TRUE(replied(read));
  auto settings = nlohmann::json::parse(read->body);
  settings["showGlobalTraffic"] = false;
  ASSERT_TRUE(replied(invoke(page, "update_settings", bearer(page),
                             nlohmann::json{{"settings", settings}}.dump())));
  const auto off = snapshot();
  well_formed(off);
  EXPECT_FALSE(off["enabled"].get<bool>());
  EXPECT_EQ(off["uploadBytesPerSecond"], 0);
  EXPECT_EQ(off["downloadBytesPerSecond"], 0);
  EXPECT_TRUE(off["sampledAt"].is_string());
  EXPECT_TRUE(off["interfaces"].empty());
  EXPECT_TRUE(events.wait_for(R"({"event":"global-traffic","payload":{"enabled":false,)"));
  std::this_thread::sleep_for(600ms);  // three ticks
  EXPECT_EQ(snapshot(), off);
  quit(*app);
}

TEST_F(AppBinaryTest, FirstRunAsksForTheLanguageUntilOneIsSaved) {
  auto app = launch();
  const Page page = page_of(*app);
  const auto first = invoke(page, "app_locale", bearer(page));
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find(R"("preference":"system")"), std::string::npos) << first->body;
  EXPECT_NE(first->body.find(R"("selectionPending":true)"), std::string::npos) << first->body;
  const auto saved = invoke(page, "set_app_locale", bearer(page), R"({"preference":"en"})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->get_header_value("Quorvine-Outcome"), "ok") << saved->body;
  quit(*app);

  auto next = launch();
  const Page again = page_of(*next);
  const auto locale = invoke(again, "app_locale", bearer(again));
  ASSERT_TRUE(locale);
  EXPECT_EQ(locale->body,
            R"({"preference":"en","language":"en","formatLocale":"en","selectionPending":false})");
  quit(*next);
}

TEST_F(AppBinaryTest, SecondLaunchRevealsTheFirstAndEnds) {
  auto app = launch();
  const Page page = page_of(*app);

  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));
  // An autostart launch leaves the running instance alone.
  auto quiet = launch({"--autostart"});
  const auto quiet_status = quiet->wait(20s);
  ASSERT_TRUE(quiet_status);
  EXPECT_EQ(quiet_status->code, 0);

  auto second = launch();
  const auto status = second->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(events.wait_for(R"({"event":"navigate-view","payload":"overview"})"));
  // One reveal: the autostart launch sent nothing.
  const std::string stream = events.text();
  EXPECT_EQ(stream.find("navigate-view"), stream.rfind("navigate-view"));
  quit(*app);
}

TEST_F(AppBinaryTest, RuntimeFolderOthersCouldUseIsRefusedAndNothingStarts) {
  const fs::path folder = dir_.path() / "run/quorvine";
  struct Case {
    const char* name;
    fs::perms mode;
    bool foreign_owner;
  };
  const std::vector<Case> cases = {
      {"world-writable", fs::perms::all, false},
      {"group-writable", fs::perms::owner_all | fs::perms::group_all, false},
      {"another user's", fs::perms::owner_all, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder);
    fs::permissions(folder, c.mode);
    if (c.foreign_owner) {
      if (::geteuid() != 0) {
        if (test::root_tests_required()) {
          ADD_FAILURE() << c.name << ": needs root to give the folder away";
        } else {
          std::cout << "[  SKIPPED ] " << c.name << ": needs root to give the folder away\n";
        }
        continue;
      }
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    auto app = launch();
    const auto status = app->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_NE(status->code, 0);
    EXPECT_NE(app->errors().find("must be a folder of this user with mode 0700"), std::string::npos)
        << app->errors();
    EXPECT_FALSE(fs::exists(folder / "instance.sock"));
    EXPECT_FALSE(fs::exists(data() / "state.json"));
    fs::remove_all(folder);
  }
}

TEST_F(AppBinaryTest, SilentClientOnTheInstanceSocketDelaysNoSecondLaunch) {
  constexpr auto kMessageTimeout = 1s;
  auto app = launch();
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));
  // Connects and never sends: the running instance must not wait on it.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_.path() / "run/quorvine/instance.sock").string();
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  auto second = launch();
  const auto status = second->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  const auto handed = std::chrono::steady_clock::now();
  EXPECT_TRUE(events.wait_for(R"({"event":"navigate-view","payload":"overview"})"));
  EXPECT_LT(std::chrono::steady_clock::now() - handed, kMessageTimeout);
  // The silent client itself is let go once its time is up.
  pollfd closed{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&closed, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);
  quit(*app);
}

// Serves `server` (bound already) on a thread of its own until it goes, also when an assertion
// ends the test early.
class Serving {
 public:
  explicit Serving(httplib::Server& server)
      : server_(server), thread_([&server] { server.listen_after_bind(); }) {
    // A stop before the listening began would be lost.
    while (!server.is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Serving() {
    server_.stop();
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  httplib::Server& server_;
  std::thread thread_;
};

// A profile stored before the launch, on free ports, with one rule: everything goes direct. Its
// one revision is current; the state names it active when `active`.
void store_profile(const fs::path& data, models::ProfileSource source, bool active,
                   base::Uuid* id = nullptr, std::string_view kProfile = test::kDirectProfile) {
  const base::Uuid stored = test::store_profile(data, std::move(source), active, kProfile);
  if (id != nullptr) {
    *id = stored;
  }
}

void store_active_profile(const fs::path& data) {
  store_profile(data, models::InlineSource{.label = "direct"}, true);
}

TEST_F(AppBinaryTest, StartedProfileCarriesTrafficUntilStopped) {
  store_active_profile(data());
  ASSERT_FALSE(HasFatalFailure());
  const std::uint16_t mixed_port = storage::AppStorage::from_root(data())->settings()->mixed_port;
  httplib::Server site;
  site.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello through the kernel", "text/plain");
  });
  const int site_port = site.bind_to_any_port("127.0.0.1");
  const Serving serving(site);

  auto app = launch();
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));

  const auto started = invoke(page, "start_active_profile", bearer(page));
  ASSERT_TRUE(started);
  ASSERT_TRUE(replied(started)) << started->body;
  const auto status = invoke(page, "runtime_status", bearer(page));
  ASSERT_TRUE(status);
  const auto running = nlohmann::json::parse(status->body);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["phase"], "running");
  EXPECT_TRUE(running["pid"].is_number_integer());
  EXPECT_EQ(running["pid"], nlohmann::json::parse(started->body)["pid"]);

  httplib::Client through("127.0.0.1", static_cast<int>(site_port));
  through.set_proxy("127.0.0.1", mixed_port);
  const auto answer = through.Get("/hello");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hello through the kernel");

  const auto stopped = invoke(page, "stop_mihomo", bearer(page));
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(replied(stopped)) << stopped->body;
  EXPECT_TRUE(events.wait_for(R"({"event":"proxy-stop-finished","payload":true})"));
  const auto after = nlohmann::json::parse(invoke(page, "runtime_status", bearer(page))->body);
  EXPECT_EQ(after["state"], "stopped");
  EXPECT_TRUE(after["pid"].is_null());
  EXPECT_FALSE(through.Get("/hello")) << "no kernel listens on the mixed port any more";
  quit(*app);
}

TEST_F(AppBinaryTest, ProxyControlStatusAnswersWhilePageReadsCrowdTheGuard) {
  store_active_profile(data());
  ASSERT_FALSE(HasFatalFailure());
  auto app = launch();
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));
  const auto started = invoke(page, "start_active_profile", bearer(page));
  ASSERT_TRUE(started);
  ASSERT_TRUE(replied(started)) << started->body;

  // While the status menu's own observation still runs, a read answers the last published
  // snapshot (serial 0, or one taken while the kernel was starting, on a loaded machine): ask
  // until one published after the start is seen.
  nlohmann::json observed;
  const auto read_by = std::chrono::steady_clock::now() + 30s;
  do {
    const auto first = invoke(page, "proxy_control_status", bearer(page));
    ASSERT_TRUE(first);
    ASSERT_TRUE(replied(first)) << first->body;
    observed = nlohmann::json::parse(first->body);
    if (observed["network"]["state"] == "local_only") {
      break;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < read_by);
  EXPECT_EQ(observed["network"]["state"], "local_only") << observed.dump();
  const std::uint64_t serial = observed["serial"];
  EXPECT_GE(serial, 1U);
  EXPECT_TRUE(events.wait_for(R"({"event":"proxy-control-state","payload":{"serial":)" +
                              std::to_string(serial) + ","));

  // Twelve page reads and three status reads at once, as a page refresh fires them.
  const std::vector<std::string> page_reads = {
      "runtime_status",      "system_proxy_status",       "probe_mihomo",
      "get_user_rules",      "get_session_resume_status", "app_info",
      "runtime_status",      "system_proxy_status",       "probe_mihomo",
      "get_manual_outbound", "application_logs",          "runtime_status"};
  struct Answer {
    std::string name;
    bool replied = false;
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Answer> answers(page_reads.size() + 3);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    answers[i].name = i < page_reads.size() ? page_reads[i] : "proxy_control_status";
    callers.emplace_back([&, i] {
      const auto begun = std::chrono::steady_clock::now();
      const auto result = invoke(page, answers[i].name, bearer(page));
      answers[i].took = std::chrono::steady_clock::now() - begun;
      answers[i].replied = replied(result);
      answers[i].body = result ? result->body : "no answer";
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.name);
    EXPECT_TRUE(answer.replied) << answer.body;
    EXPECT_EQ(answer.body.find("状态读取繁忙"), std::string::npos) << answer.body;
    // Two guarded reads, each within its slot wait and result limit.
    EXPECT_LT(answer.took, 2 * (2s + 10s));
    if (answer.name == "proxy_control_status") {
      EXPECT_EQ(nlohmann::json::parse(answer.body)["network"]["state"], "local_only")
          << answer.body;
    }
  }

  const auto stopped = invoke(page, "stop_mihomo", bearer(page));
  ASSERT_TRUE(replied(stopped));
  const auto closed =
      nlohmann::json::parse(invoke(page, "proxy_control_status", bearer(page))->body);
  EXPECT_EQ(closed["network"]["state"], "closed");
  EXPECT_TRUE(closed["canStart"]);
  quit(*app);
}

// How many lines of the stand-in kernel's request log are exactly `request`.
std::size_t requests_of(const fs::path& log, std::string_view request) {
  std::istringstream lines(read_file(log));
  std::size_t found = 0;
  for (std::string line; std::getline(lines, line);) {
    found += line == request ? 1 : 0;
  }
  return found;
}

TEST_F(AppBinaryTest, AHungRuleReadHoldsNoWorkerAndEveryCallerAnswersAtItsDeadline) {
  store_profile(data(), models::InlineSource{.label = "groups"}, true, nullptr,
                "proxies: []\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
                "rules:\n  - MATCH,DIRECT\n");
  ASSERT_FALSE(HasFatalFailure());
  // The application's limits run at half speed, so that the controller's read below certainly
  // outlasts the calls made beside it on a loaded machine.
  constexpr int kScale = 2;
  constexpr auto kDeadline = kScale * 3s;  // the live rule check's limit
  const fs::path requests = dir_.path() / "requests.log";
  auto app = launch({}, true,
                    {{"QUORVINE_TIME_SCALE", std::to_string(kScale)},
                     {"MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules=delay:60000"},
                     {"MIHOMO_STANDIN_REQUEST_LOG", requests.string()}});
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));

  route_then_start(page, kScale * 20s);
  ASSERT_FALSE(HasFatalFailure());

  // The controller's observation meets the hung rule list first and holds its read.
  std::thread observing(
      [&] { EXPECT_TRUE(replied(invoke(page, "proxy_control_status", bearer(page), "{}", 60s))); });
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (requests_of(requests, "GET /rules") == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(requests_of(requests, "GET /rules"), 1U);

  // More callers than the application has workers, so that a wait that keeps its worker shows.
  const std::size_t callers = std::max<std::size_t>(20, std::thread::hardware_concurrency() + 4);
  const std::size_t configs_before = requests_of(requests, "GET /configs");
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> answered_at;
  std::vector<std::string> verifications;
  std::vector<std::thread> polls;
  for (std::size_t i = 0; i < callers; ++i) {
    polls.emplace_back([&] {
      const auto answer = invoke(page, "domain_route_status", bearer(page), "{}", 60s);
      const auto at = std::chrono::steady_clock::now();
      const std::string verification =
          replied(answer) ? nlohmann::json::parse(answer->body)["verification"].get<std::string>()
                          : (answer ? answer->body : "no answer");
      const std::lock_guard hold(mutex);
      answered_at.push_back(at);
      verifications.push_back(verification);
    });
  }
  const auto answered = [&] {
    const std::lock_guard hold(mutex);
    return answered_at.size();
  };
  // Every caller at work: each reads the kernel's running configuration for its entry point.
  while (requests_of(requests, "GET /configs") < configs_before + callers &&
         std::chrono::steady_clock::now() < give_up + 30s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered(), 0U) << "a caller answered before every caller had begun";

  // Meanwhile the controller's status answers at once: its observation is in flight.
  const auto status = invoke(page, "proxy_control_status", bearer(page));
  EXPECT_TRUE(replied(status)) << (status ? status->body : "no answer");
  EXPECT_EQ(answered(), 0U) << "the status waited for the callers' reads";

  for (std::thread& poll : polls) {
    poll.join();
  }
  observing.join();
  ASSERT_EQ(answered_at.size(), callers);
  for (const std::string& verification : verifications) {
    EXPECT_EQ(verification, "unavailable");
  }
  // One round: each answered at the deadline of the one shared read, none after a second wait.
  const auto [first, last] = std::minmax_element(answered_at.begin(), answered_at.end());
  EXPECT_LT(*last - *first, kDeadline / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*last - *first).count() << " ms";
  EXPECT_EQ(requests_of(requests, "GET /rules"), 1U) << "one read shared by every caller";
  quit(*app);
}

TEST_F(AppBinaryTest, ProxyControlStatusPolledAloneAnswersAtOnceWhileTheRuleListHangs) {
  store_profile(data(), models::InlineSource{.label = "groups"}, true, nullptr,
                "proxies: []\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
                "rules:\n  - MATCH,DIRECT\n");
  ASSERT_FALSE(HasFatalFailure());
  const fs::path requests = dir_.path() / "requests.log";
  auto app = launch({}, true,
                    {{"MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules=delay:60000"},
                     {"MIHOMO_STANDIN_REQUEST_LOG", requests.string()}});
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));
  route_then_start(page, 20s);
  ASSERT_FALSE(HasFatalFailure());

  // Polled alone, one answer at a time, across the live rule check's deadline and into the next
  // check, which joins the read still hanging: each answer comes at once, and the route row,
  // never answered, is shown as being checked throughout. The answers are timed once the first
  // check has ended, past the start's own aftermath, while the next one hangs.
  std::vector<std::chrono::steady_clock::duration> took;
  std::vector<std::string> labels;
  // The status's own observation begins the first check.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (requests_of(requests, "GET /rules") == 0 && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(replied(invoke(page, "proxy_control_status", bearer(page))));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(requests_of(requests, "GET /rules"), 1U);
  constexpr auto kRuleCheck = 3s;  // the live rule check's limit
  const auto first_ended = std::chrono::steady_clock::now() + kRuleCheck;
  const auto until = first_ended + 2 * kRuleCheck;
  while (std::chrono::steady_clock::now() < until) {
    const auto now = std::chrono::steady_clock::now();
    const bool checked = now > first_ended;
    // Timed across the moment the next check joins the read still hanging.
    const bool timed = checked && now < first_ended + 1s;
    const auto begun = std::chrono::steady_clock::now();
    const auto answer = invoke(page, "proxy_control_status", bearer(page));
    if (timed) {
      took.push_back(std::chrono::steady_clock::now() - begun);
    }
    ASSERT_TRUE(replied(answer)) << (answer ? answer->body : "no answer");
    const auto snapshot = nlohmann::json::parse(answer->body);
    EXPECT_EQ(snapshot["network"]["state"], "local_only") << answer->body;
    if (snapshot["route"].is_object() && checked) {
      labels.push_back(snapshot["route"]["label"]);
    }
    std::this_thread::sleep_for(200ms);
  }
  std::string times;
  for (const auto& each : took) {
    times += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(each).count()) +
             " ms ";
  }
  EXPECT_FALSE(took.empty());
  for (const auto& each : took) {
    EXPECT_LT(each, 100ms) << times;
  }
  // No check answered: the row is shown as being checked, never as the time-out's verdict.
  EXPECT_FALSE(labels.empty());
  for (const std::string& label : labels) {
    EXPECT_EQ(label, "路由 · 核对中") << ::testing::PrintToString(labels);
  }
  EXPECT_TRUE(events.has(R"("route":{"active":)")) << "the late answer is published";
  quit(*app);
}

TEST_F(AppBinaryTest, NodeChoicesOverTheBridgeWhileTheListIsPolledFiftyTimesASecond) {
  const std::string node = "🇺🇸 a/b ../configs?x=";
  store_profile(data(), models::InlineSource{.label = "groups"}, true, nullptr,
                "proxies:\n"
                "  - {name: \"" +
                    node +
                    "\", type: http, server: 203.0.113.7, port: 443}\n"
                    "proxy-groups:\n"
                    "  - {name: Proxy, type: select, proxies: [DIRECT, \"" +
                    node +
                    "\"]}\n"
                    "rules:\n  - MATCH,Proxy\n");
  ASSERT_FALSE(HasFatalFailure());
  const models::AppSettings settings = *storage::AppStorage::from_root(data())->settings();
  auto app = launch();
  const Page page = page_of(*app);
  ASSERT_TRUE(replied(invoke(page, "start_active_profile", bearer(page))));
  // The start's connection check records its verdict under the configuration permit; a switch
  // at that moment is refused as busy by design. The switches below wait for the verdict.
  const auto checked_by = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto feedback = invoke(page, "connection_feedback", bearer(page));
    ASSERT_TRUE(replied(feedback)) << (feedback ? feedback->body : "no answer");
    const auto snapshot = nlohmann::json::parse(feedback->body);
    if (snapshot["health"] != "checking" && snapshot["retrying"] != true) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), checked_by) << feedback->body;
    std::this_thread::sleep_for(20ms);
  }

  const auto listed = invoke(page, "get_proxies", bearer(page));
  ASSERT_TRUE(replied(listed)) << (listed ? listed->body : "no answer");
  const auto scope = nlohmann::json::parse(listed->body);
  EXPECT_EQ(scope["proxies"]["Proxy"]["now"], "DIRECT");
  const auto chosen = invoke(page, "select_proxy", bearer(page),
                             nlohmann::json{{"group", "Proxy"},
                                            {"proxy", node},
                                            {"profileId", scope["profileId"]},
                                            {"revisionId", scope["revisionId"]},
                                            {"modeRevision", scope["modeRevision"]}}
                                 .dump());
  ASSERT_TRUE(replied(chosen)) << (chosen ? chosen->body : "no answer");
  EXPECT_EQ(nlohmann::json::parse(chosen->body)["now"], node);
  // The kernel itself now uses the node for the group.
  httplib::Client kernel("127.0.0.1", settings.controller_port);
  const auto group =
      kernel.Get("/proxies/Proxy", {{"Authorization", "Bearer " + settings.controller_secret}});
  ASSERT_TRUE(group);
  EXPECT_EQ(nlohmann::json::parse(group->body)["now"], node);
  const auto details =
      invoke(page, "get_current_node_details", bearer(page), R"({"group":" Proxy "})");
  ASSERT_TRUE(replied(details)) << (details ? details->body : "no answer");
  const auto route = nlohmann::json::parse(details->body);
  EXPECT_EQ(route["routeChain"], (nlohmann::json{"Proxy", node}));
  EXPECT_EQ(route["maskedServer"], "203.0.•••.•••");

  // The page polls the list while the user switches the proxy mode back and forth.
  std::atomic<bool> polling{true};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (polling.load()) {
      (void)invoke(page, "get_proxies", bearer(page));
      polls.fetch_add(1);
      std::this_thread::sleep_for(20ms);
    }
  });
  for (const char* mode : {"ai", "manual", "ai", "manual", "ai", "manual"}) {
    SCOPED_TRACE(mode);
    const auto current = invoke(page, "get_manual_outbound", bearer(page));
    ASSERT_TRUE(replied(current));
    const auto switched = invoke(
        page, "set_manual_outbound", bearer(page),
        nlohmann::json{{"mode", mode},
                       {"expectedRevision", nlohmann::json::parse(current->body)["revision"]},
                       {"confirmed", true}}
            .dump());
    ASSERT_TRUE(switched);
    EXPECT_TRUE(replied(switched)) << switched->body;
    EXPECT_EQ(switched->body.find("配置正在保存或切换"), std::string::npos) << switched->body;
  }
  polling.store(false);
  poller.join();
  EXPECT_GT(polls.load(), 6);
  quit(*app);
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(AppBinaryTest, NetworkModeSwitchesOverTheBridgeAndAFailedSwitchPutsEverythingBack) {
  test::NetworkMachine machine;  // HOME and the platform root of this process, inherited below
  machine.set_state(test::two_configured_services());
  store_active_profile(machine.data_dir());
  ASSERT_FALSE(HasFatalFailure());
  const std::string original = machine.state_text();
  // Every switch runs many network tools, each under its own time limit; on a loaded machine the
  // tools are slow, so the application's limits are stretched rather than the outcome left to load.
  constexpr int kScale = 4;
  auto app = launch({}, /*own_machine=*/false, {{"QUORVINE_TIME_SCALE", std::to_string(kScale)}});
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));
  constexpr std::string_view kStateEvent = R"("event":"proxy-control-state")";

  // Two events per action and one from the follow-up observation.
  auto act = [&](const std::string& request, bool succeeds) {
    const std::size_t before = count_of(events.text(), kStateEvent);
    // The answer comes within the application's stretched limits, so the wait is stretched too.
    const auto done = invoke(page, "proxy_control_action", bearer(page),
                             R"({"request":)" + request + "}", kScale * 20s);
    EXPECT_TRUE(done);
    EXPECT_EQ(replied(done), succeeds) << (done ? done->body : "no answer");
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (count_of(events.text(), kStateEvent) < before + 3 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(count_of(events.text(), kStateEvent), before + 3);
    return done ? nlohmann::json::parse(done->body) : nlohmann::json();
  };

  EXPECT_EQ(act(R"({"action":"start","mode":"manual"})", true)["network"]["state"], "local_only");
  EXPECT_EQ(machine.state_text(), original);
  EXPECT_EQ(act(R"({"action":"switch","mode":"system_proxy"})", true)["network"]["state"],
            "system_proxy");
  EXPECT_NE(machine.state_text(), original);
  EXPECT_EQ(act(R"({"action":"switch","mode":"manual"})", true)["network"]["state"], "local_only");
  EXPECT_EQ(machine.state_text(), original);

  // A takeover failing halfway: the previous mode keeps running and the settings come back.
  machine.set_faults({{.args = {"-setsecurewebproxy"}, .exit_code = 1, .stderr_text = "denied"}});
  const auto failed = act(R"({"action":"switch","mode":"system_proxy"})", false);
  EXPECT_EQ(failed["code"], "PLATFORM_ERROR") << failed.dump();
  machine.set_faults({});
  EXPECT_EQ(machine.state_text(), original);
  const auto status =
      nlohmann::json::parse(invoke(page, "proxy_control_status", bearer(page))->body);
  EXPECT_EQ(status["network"]["state"], "local_only");

  EXPECT_EQ(act(R"({"action":"stop"})", true)["network"]["state"], "closed");
  EXPECT_EQ(machine.state_text(), original);
  quit(*app);
  EXPECT_EQ(machine.state_text(), original);
}

// The status menu's rows as its headless worker draws them, clicked through its control pipe.
class StatusMenuRows {
 public:
  explicit StatusMenuRows(const fs::path& folder)
      : control_(folder / "menu-control"), rows_(folder / "menu-rows") {
    ::mkfifo(control_.c_str(), 0600);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"QUORVINE_STATUS_MENU_CONTROL_FOR_TEST", control_.string()},
            {"QUORVINE_STATUS_MENU_ROWS_FOR_TEST", rows_.string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  // Every row as the worker drew it last.
  std::string rows() const { return read_file(rows_); }

  // The row's "enabled\tchecked\thidden\ttitle", or empty before the worker drew it.
  std::string row(int row_tag) const {
    std::istringstream in(read_file(rows_));
    const std::string lead = std::to_string(row_tag) + "\t";
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(lead)) {
        return line.substr(lead.size());
      }
    }
    return {};
  }

  // Waits until the row reads `state` ("enabled\tchecked", as the worker drew it last).
  bool becomes(int row_tag, std::string_view state) const {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!row(row_tag).starts_with(state)) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void click(int row_tag) const { control("click " + std::to_string(row_tag)); }
  void open() const { control("open"); }
  void close() const { control("close"); }

 private:
  void control(const std::string& line) const {
    std::ofstream fifo(control_);
    fifo << line << '\n';
  }

 public:
 private:
  fs::path control_;
  fs::path rows_;
};

TEST_F(AppBinaryTest, StatusMenuClicksStartSwitchAndStopTheProxyAndQuit) {
  constexpr int kSystemProxyRow = 3;
  constexpr int kStartRow = 7;
  constexpr int kStopRow = 8;
  constexpr int kQuitRow = 11;
  test::NetworkMachine machine;  // HOME and the platform root of this process, inherited below
  machine.set_state(test::two_configured_services());
  store_active_profile(machine.data_dir());
  ASSERT_FALSE(HasFatalFailure());
  const std::string original = machine.state_text();
  constexpr int kScale = 4;  // many network tools per switch; stretched for a loaded machine
  const StatusMenuRows menu(dir_.path());
  auto env = menu.env();
  env.emplace_back("QUORVINE_TIME_SCALE", std::to_string(kScale));
  auto app = launch({}, /*own_machine=*/false, env);
  const Page page = page_of(*app);

  // The network state once it reads `wanted` with no action under way, or as it stands when
  // it never does.
  auto network_reaches = [&](const std::string& wanted) -> std::string {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    std::string state;
    for (;;) {
      const auto read = invoke(page, "proxy_control_status", bearer(page));
      const auto status =
          read ? nlohmann::json::parse(read->body, nullptr, false) : nlohmann::json();
      if (status.is_object()) {
        state = status["network"]["state"].get<std::string>();
        if (state == wanted && status["busy"].is_null()) {
          return state;
        }
      }
      if (std::chrono::steady_clock::now() > give_up) {
        return state;
      }
      std::this_thread::sleep_for(20ms);
    }
  };

  // Each click waits for its row to be offered again, as a user would see it.
  ASSERT_TRUE(menu.becomes(kStartRow, "1\t")) << menu.row(kStartRow);
  menu.click(kStartRow);
  EXPECT_EQ(network_reaches("local_only"), "local_only");
  EXPECT_EQ(machine.state_text(), original);

  ASSERT_TRUE(menu.becomes(kSystemProxyRow, "1\t0")) << menu.row(kSystemProxyRow);
  menu.click(kSystemProxyRow);  // ticked: the system proxy
  EXPECT_EQ(network_reaches("system_proxy"), "system_proxy");
  EXPECT_NE(machine.state_text(), original);

  ASSERT_TRUE(menu.becomes(kSystemProxyRow, "1\t1")) << menu.row(kSystemProxyRow);
  menu.click(kSystemProxyRow);  // unticked: a stop
  EXPECT_EQ(network_reaches("closed"), "closed");
  EXPECT_EQ(machine.state_text(), original);

  ASSERT_TRUE(menu.becomes(kStartRow, "1\t")) << menu.row(kStartRow);
  menu.click(kStartRow);  // the mode last used
  EXPECT_EQ(network_reaches("system_proxy"), "system_proxy");
  EXPECT_NE(machine.state_text(), original);

  ASSERT_TRUE(menu.becomes(kStopRow, "1\t")) << menu.row(kStopRow);
  menu.click(kStopRow);
  EXPECT_EQ(network_reaches("closed"), "closed");
  EXPECT_EQ(machine.state_text(), original);

  menu.click(kQuitRow);
  const auto status = app->wait(kScale * 30s);
  ASSERT_TRUE(status) << app->errors();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << app->errors();
  EXPECT_EQ(machine.state_text(), original);
}

// The status menu's route switch, clicked as a user does: from the menu as it was first drawn,
// and from a menu opened before the status changed under it.
TEST_F(AppBinaryTest, StatusMenuTurnsRoutingOffAndOnAsThePageDoes) {
  constexpr int kRouteConfirmRow = 13;
  store_profile(data(), models::InlineSource{.label = "groups"}, true, nullptr,
                "proxies: []\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
                "rules:\n  - MATCH,DIRECT\n");
  ASSERT_FALSE(HasFatalFailure());
  const StatusMenuRows menu(dir_.path());
  const fs::path requests = dir_.path() / "requests.log";
  auto env = menu.env();
  env.emplace_back("MIHOMO_STANDIN_REQUEST_LOG", requests.string());
  auto app = launch({}, true, env);
  const Page page = page_of(*app);
  ASSERT_TRUE(replied(invoke(page, "set_app_locale", bearer(page), R"({"preference":"zh-Hans"})")));
  route_then_start(page, 60s);
  ASSERT_FALSE(HasFatalFailure());

  const fs::path document = data() / "local-routing/domains.json";
  const auto routing_becomes = [&](bool enabled) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto stored = nlohmann::json::parse(read_file(document), nullptr, false);
      if (stored.is_object() && stored["enabled"] == enabled) {
        return true;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  };

  // The row offered, as the page's polls of the status keep the menu current.
  const auto offered = [&](std::string_view row) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!menu.row(kRouteConfirmRow).starts_with(row)) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      (void)invoke(page, "proxy_control_status", bearer(page));
      std::this_thread::sleep_for(200ms);
    }
    return true;
  };

  // Off, from the menu as it stands.
  ASSERT_TRUE(offered("1\t0\t0\t确认关闭路由")) << menu.rows();
  menu.open();
  {
    const std::size_t reads = requests_of(requests, "GET /configs");
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (requests_of(requests, "GET /configs") < reads + 2 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
  }
  menu.click(kRouteConfirmRow);
  EXPECT_TRUE(routing_becomes(false)) << menu.rows();
  menu.close();

  // On, from a menu opened first, while observations keep changing the status under it.
  ASSERT_TRUE(offered("1\t0\t0\t确认开启路由")) << menu.rows();
  menu.open();
  const std::size_t reads = requests_of(requests, "GET /configs");
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (requests_of(requests, "GET /configs") < reads + 2 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(menu.becomes(kRouteConfirmRow, "1\t0\t0\t确认开启路由")) << menu.rows();
  menu.click(kRouteConfirmRow);
  EXPECT_TRUE(routing_becomes(true)) << menu.rows();
  menu.close();
  quit(*app);
}

// The connection-feedback events of the stream, in the order they were sent.
std::vector<nlohmann::json> feedback_events(const std::string& text) {
  constexpr std::string_view kLead = "data: ";
  std::vector<nlohmann::json> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kLead)) {
      continue;
    }
    const auto event = nlohmann::json::parse(line.substr(kLead.size()), nullptr, false);
    if (event.is_object() && event["event"] == "connection-feedback") {
      found.push_back(event["payload"]);
    }
  }
  return found;
}

TEST_F(AppBinaryTest, ConnectionFeedbackFollowsASystemProxyStartAndARefusedTakeover) {
  test::NetworkMachine machine;  // HOME and the platform root of this process, inherited below
  machine.set_state(test::two_configured_services());
  store_active_profile(machine.data_dir());
  ASSERT_FALSE(HasFatalFailure());
  {
    auto store = storage::AppStorage::from_root(machine.data_dir());
    auto settings = *store->settings();
    settings.network_mode = models::NetworkMode::SystemProxy;
    ASSERT_TRUE(store->save_settings(settings));
  }
  // The connection checks' targets, reached through the kernel's mixed port.
  httplib::Server site;
  site.Get("/generate_204",
           [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  site.Get("/models",
           [](const httplib::Request&, httplib::Response& response) { response.status = 401; });
  const int site_port = site.bind_to_any_port("127.0.0.1");
  const Serving serving(site);
  const std::string base = "http://127.0.0.1:" + std::to_string(site_port);
  const nlohmann::json targets = {
      {{"name", "google"},
       {"url", base + "/generate_204"},
       {"expectedStatus", 204},
       {"advisory", false}},
      {{"name", "cloudflare"},
       {"url", base + "/generate_204"},
       {"expectedStatus", 204},
       {"advisory", false}},
      {{"name", "openai"}, {"url", base + "/models"}, {"expectedStatus", 401}, {"advisory", true}}};
  constexpr int kScale = 4;  // the network tools are slow on a loaded machine
  auto app = launch({}, /*own_machine=*/false,
                    {{"QUORVINE_TIME_SCALE", std::to_string(kScale)},
                     {"QUORVINE_SAFETY_TARGETS_FOR_TEST", targets.dump()}});
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));

  const auto started =
      invoke(page, "start_active_profile", bearer(page), "{}", kScale * std::chrono::seconds(20));
  ASSERT_TRUE(started);
  ASSERT_TRUE(replied(started)) << started->body;
  EXPECT_TRUE(events.wait_for(R"("health":"healthy")")) << events.text();
  std::vector<std::string> shown;
  for (const auto& snapshot : feedback_events(events.text())) {
    const std::string step =
        snapshot["phase"].get<std::string>() + "/" + snapshot["health"].get<std::string>();
    if (shown.empty() || shown.back() != step) {
      shown.push_back(step);
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"validating/unchecked", "starting/unchecked",
                                             "applying/unchecked", "enabled/unchecked",
                                             "enabled/checking", "enabled/healthy"}));
  const auto current =
      nlohmann::json::parse(invoke(page, "connection_feedback", bearer(page))->body);
  EXPECT_EQ(current["health"], "healthy") << current.dump();
  EXPECT_EQ(current["checks"].size(), 3U);

  // The next start meets a system that refuses the proxy settings.
  const auto stopped =
      invoke(page, "stop_mihomo", bearer(page), "{}", kScale * std::chrono::seconds(20));
  ASSERT_TRUE(stopped && replied(stopped)) << (stopped ? stopped->body : "no answer");
  machine.set_faults({{.args = {"-setsecurewebproxy"}, .exit_code = 1, .stderr_text = "denied"}});
  const auto refused =
      invoke(page, "start_active_profile", bearer(page), "{}", kScale * std::chrono::seconds(20));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(replied(refused));
  EXPECT_TRUE(events.wait_for(R"("phase":"failed")")) << events.text();
  const auto failed =
      nlohmann::json::parse(invoke(page, "connection_feedback", bearer(page))->body);
  EXPECT_EQ(failed["phase"], "failed") << failed.dump();
  EXPECT_EQ(failed["issue"], nlohmann::json::parse(refused->body)["userMessage"]);

  // The same refusal met by a switch from the stopped local mode: the controller puts the mode
  // back, and the failure still shows until the next operation.
  machine.set_faults({});
  const auto manual = invoke(page, "set_network_mode", bearer(page), R"({"mode":"manual"})",
                             kScale * std::chrono::seconds(20));
  ASSERT_TRUE(manual && replied(manual)) << (manual ? manual->body : "no answer");
  machine.set_faults({{.args = {"-setsocksfirewallproxystate", "Wi-Fi", "on"},
                       .exit_code = 1,
                       .stderr_text = "denied"}});
  const auto switched = invoke(page, "proxy_control_action", bearer(page),
                               R"({"request":{"action":"switch","mode":"system_proxy"}})",
                               kScale * std::chrono::seconds(20));
  ASSERT_TRUE(switched);
  EXPECT_FALSE(replied(switched)) << switched->body;
  const auto after_switch =
      nlohmann::json::parse(invoke(page, "connection_feedback", bearer(page))->body);
  EXPECT_EQ(after_switch["phase"], "failed") << after_switch.dump();
  EXPECT_EQ(after_switch["issue"], nlohmann::json::parse(switched->body)["userMessage"]);
  EXPECT_EQ(nlohmann::json::parse(invoke(page, "get_settings", bearer(page))->body)["networkMode"],
            "manual");
  machine.set_faults({});
  quit(*app);
}

TEST_F(AppBinaryTest, SubscriptionIsListedEditedAndActivatedOverTheBridge) {
  base::Uuid profile_id;
  store_profile(data(),
                models::RemoteSubscriptionSource{.url = "https://sub.example/s?token=secret",
                                                 .user_agent = "clash.meta"},
                false, &profile_id);
  ASSERT_FALSE(HasFatalFailure());
  const std::string id_arg = R"({"profileId":")" + profile_id.to_string() + R"("})";

  auto app = launch();
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));

  const auto none = invoke(page, "get_active_profile", bearer(page));
  ASSERT_TRUE(replied(none));
  EXPECT_EQ(none->body, "null");
  const auto rows = invoke(page, "list_subscriptions", bearer(page));
  ASSERT_TRUE(replied(rows)) << rows->body;
  const auto listed = nlohmann::json::parse(rows->body);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["profile"]["source"]["host"], "sub.example");
  EXPECT_EQ(listed[0]["revisionCount"], 1);
  EXPECT_TRUE(listed[0]["summary"].is_object());
  EXPECT_EQ(rows->body.find("secret"), std::string::npos);

  const auto read = invoke(page, "read_subscription_edit", bearer(page), id_arg);
  ASSERT_TRUE(replied(read)) << read->body;
  auto edit = nlohmann::json::parse(read->body);
  edit["displayName"] = "Home";
  const auto saved = invoke(page, "save_subscription_edit", bearer(page),
                            nlohmann::json{{"input", edit}, {"confirmed", true}}.dump());
  ASSERT_TRUE(replied(saved)) << saved->body;
  EXPECT_EQ(nlohmann::json::parse(saved->body)["displayName"], "Home");
  EXPECT_NE(nlohmann::json::parse(saved->body)["expectedRevision"], edit["expectedRevision"]);
  const auto stale = invoke(page, "save_subscription_edit", bearer(page),
                            nlohmann::json{{"input", edit}, {"confirmed", true}}.dump());
  ASSERT_TRUE(stale);
  EXPECT_FALSE(replied(stale));
  EXPECT_EQ(nlohmann::json::parse(stale->body)["code"], "STATE_CONFLICT");

  const auto activated = invoke(page, "activate_profile", bearer(page), id_arg);
  ASSERT_TRUE(replied(activated)) << activated->body;
  EXPECT_EQ(nlohmann::json::parse(activated->body)["profile"]["displayName"], "Home");
  const auto active = invoke(page, "get_active_profile", bearer(page));
  ASSERT_TRUE(replied(active));
  EXPECT_EQ(nlohmann::json::parse(active->body)["profile"]["id"], profile_id.to_string());
  quit(*app);
}

TEST_F(AppBinaryTest, TheOpenAiPolicyRunStartsOverTheBridgeAndReportsItsEnd) {
  constexpr std::string_view kIdleTask =
      R"({"outlet":null,"running":false,"profileId":null,"phase":"idle","completed":0,)"
      R"("total":0,"message":"尚未运行 OpenAI 节点筛选","startedAt":null,"finishedAt":null,)"
      R"("error":null,"result":null,"diagnostics":null})";
  test::ScriptedServer provider;
  test::ScriptedResponse subscription;
  subscription.headers = {{"Content-Type", "text/yaml"}};
  subscription.body =
      "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [node-a]}\nrules:\n  - MATCH,Proxy\n";
  provider.script("/s", subscription);
  auto app = launch();
  const Page page = page_of(*app);
  const auto idle = invoke(page, "get_openai_policy_task", bearer(page));
  ASSERT_TRUE(replied(idle));
  EXPECT_EQ(idle->body, kIdleTask);

  // The add form's own request.
  const nlohmann::json request = {{"displayName", "Home"},
                                  {"url", provider.url("/s")},
                                  {"userAgent", "clash.meta"},
                                  {"generateOpenai", true},
                                  {"activateAfterImport", false},
                                  {"taskId", base::Uuid::v4().to_string()},
                                  {"download", {{"path", "follow_core"}}}};
  const auto imported = invoke(page, "create_subscription_profile", bearer(page), request.dump());
  ASSERT_TRUE(replied(imported)) << imported->body;
  const auto result = nlohmann::json::parse(imported->body);
  EXPECT_EQ(result["created"], true);
  EXPECT_EQ(result["openAiGeneration"], "failed");
  // Generation needs the AI mode: the refusal says so, as no retry would help.
  EXPECT_EQ(result["openAiError"],
            "STATE_CONFLICT：自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。");

  // The AI policy needs the AI proxy mode, switched as the page switches it.
  const auto mode = invoke(page, "get_manual_outbound", bearer(page));
  ASSERT_TRUE(replied(mode));
  const auto switched =
      invoke(page, "set_manual_outbound", bearer(page),
             nlohmann::json{{"mode", "ai"},
                            {"confirmed", true},
                            {"expectedRevision", nlohmann::json::parse(mode->body)["revision"]}}
                 .dump());
  ASSERT_TRUE(replied(switched)) << switched->body;
  const auto started = invoke(page, "start_openai_policy_generation", bearer(page),
                              nlohmann::json{{"profileId", result["profile"]["id"]}}.dump());
  ASSERT_TRUE(replied(started)) << started->body;
  const auto begun = nlohmann::json::parse(started->body);
  EXPECT_EQ(begun["phase"], "preparing");
  EXPECT_EQ(begun["running"], true);

  // The node's name claims no region: the run ends failed with the counts, polled as the page
  // polls it.
  nlohmann::json done;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    const auto polled = invoke(page, "get_openai_policy_task", bearer(page));
    ASSERT_TRUE(replied(polled));
    done = nlohmann::json::parse(polled->body);
  } while (done["running"] == true && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
  EXPECT_EQ(done["phase"], "failed");
  EXPECT_NE(done["error"].get<std::string>().find("地区条件排除 1 个"), std::string::npos)
      << done.dump();
  EXPECT_EQ(done["diagnostics"]["excludedRegion"], 1);
  const auto cancelled = invoke(page, "cancel_openai_policy_generation", bearer(page));
  ASSERT_TRUE(replied(cancelled));
  EXPECT_EQ(nlohmann::json::parse(cancelled->body), done) << "nothing runs, nothing changes";

  // The per-profile stability switch stays paused, whatever is asked.
  const nlohmann::json profile_id = result["profile"]["id"];
  const auto stability = invoke(page, "set_openai_stability", bearer(page),
                                nlohmann::json{{"enabled", true},
                                               {"profileId", profile_id},
                                               {"revisionId", base::Uuid::v4().to_string()},
                                               {"confirmed", true}}
                                    .dump());
  ASSERT_TRUE(stability);
  EXPECT_EQ(stability->get_header_value("Quorvine-Outcome"), "rejected");
  const auto refusal = nlohmann::json::parse(stability->body);
  EXPECT_EQ(refusal["code"], "STATE_CONFLICT");
  EXPECT_NE(
      refusal["message"].get<std::string>().find("增强稳定灾备暂时停用；基础 Fallback 保持可用"),
      std::string::npos);
  // The policy is switched off through a new revision, for a profile that is not active.
  const auto disabled = invoke(page, "disable_openai_policy", bearer(page),
                               nlohmann::json{{"profileId", profile_id}}.dump());
  ASSERT_TRUE(replied(disabled)) << disabled->body;
  const auto policy = nlohmann::json::parse(disabled->body);
  EXPECT_EQ(policy["enabled"], false);
  EXPECT_EQ(policy["autoMaintain"], false);
  quit(*app);
}

TEST_F(AppBinaryTest, RunningProfileChangesModeAndIsDeletedOverTheBridge) {
  base::Uuid profile_id;
  store_profile(data(), models::InlineSource{.label = "direct"}, true, &profile_id);
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = profile_id.to_string();
  auto app = launch();
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));
  ASSERT_TRUE(replied(invoke(page, "start_active_profile", bearer(page))));

  const auto changed = invoke(page, "set_profile_routing_mode", bearer(page),
                              nlohmann::json{{"profileId", id}, {"mode", "global"}}.dump());
  ASSERT_TRUE(replied(changed)) << (changed ? changed->body : "no answer");
  EXPECT_EQ(nlohmann::json::parse(changed->body)["profile"]["routingMode"], "global");
  const auto ai = invoke(page, "set_profile_routing_mode", bearer(page),
                         nlohmann::json{{"profileId", id}, {"mode", "ai"}}.dump());
  ASSERT_TRUE(ai);
  EXPECT_FALSE(replied(ai)) << "not a routing mode";
  const auto settings = *storage::AppStorage::from_root(data())->settings();
  httplib::Client controller("127.0.0.1", settings.controller_port);
  const auto configs =
      controller.Get("/configs", {{"Authorization", "Bearer " + settings.controller_secret}});
  ASSERT_TRUE(configs);
  EXPECT_EQ(nlohmann::json::parse(configs->body)["mode"], "global") << "the kernel switched";

  const auto unconfirmed = invoke(page, "delete_profile", bearer(page),
                                  nlohmann::json{{"profileId", id}, {"confirmed", false}}.dump());
  ASSERT_TRUE(unconfirmed);
  EXPECT_FALSE(replied(unconfirmed));
  EXPECT_EQ(nlohmann::json::parse(unconfirmed->body)["code"], "INVALID_INPUT");
  const auto deleted = invoke(page, "delete_profile", bearer(page),
                              nlohmann::json{{"profileId", id}, {"confirmed", true}}.dump());
  ASSERT_TRUE(replied(deleted)) << (deleted ? deleted->body : "no answer");
  EXPECT_EQ(deleted->body, "null");
  EXPECT_TRUE(events.wait_for(R"({"event":"proxy-stop-finished","payload":true})"));
  const auto status = nlohmann::json::parse(invoke(page, "runtime_status", bearer(page))->body);
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(invoke(page, "get_active_profile", bearer(page))->body, "null");
  EXPECT_EQ(invoke(page, "list_profiles", bearer(page))->body, "[]");
  quit(*app);
}

TEST_F(AppBinaryTest, KernelProbeAndResumeStatusAnswerWithoutAKernelExecutable) {
  // The application alone, away from the bundle's kernel, with nothing on PATH.
  const fs::path bare = dir_.path() / "bare/MacOS";
  fs::create_directories(bare);
  fs::create_directories(dir_.path() / "empty");
  fs::copy_file(QUORVINE_APP_BINARY, bare / "quorvine");
  auto app = launch({}, true, {{"MIHOMO_BIN", ""}, {"PATH", (dir_.path() / "empty").string()}},
                    bare / "quorvine");
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));

  const auto probe = invoke(page, "probe_mihomo", bearer(page));
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->status, 200) << probe->body;
  EXPECT_EQ(probe->body,
            R"({"available":false,"path":null,"version":null,"message":"未找到 Mihomo sidecar"})");

  // A manual stop takes control from any automatic resume and says so.
  const auto stopped = invoke(page, "stop_mihomo", bearer(page));
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->status, 200) << stopped->body;
  const std::string manual =
      R"({"unexpectedExit":false,"phase":"idle","message":"当前运行状态由手动操作控制。"})";
  EXPECT_TRUE(events.wait_for(R"({"event":"session-resume-status","payload":)" + manual + "}"));
  const auto status = invoke(page, "get_session_resume_status", bearer(page));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(status->body, manual);
  quit(*app);
}

TEST_F(AppBinaryTest, RuntimeStatusShowsAKernelThatEndedOnItsOwnAsCrashed) {
  store_active_profile(data());
  ASSERT_FALSE(HasFatalFailure());
  auto app = launch({}, true, {{"MIHOMO_STANDIN_CRASH_AFTER_MS", "1500"}});
  const Page page = page_of(*app);
  const auto started = invoke(page, "start_active_profile", bearer(page));
  ASSERT_TRUE(started);
  ASSERT_TRUE(replied(started)) << started->body;
  nlohmann::json status;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  do {
    std::this_thread::sleep_for(50ms);
    status = nlohmann::json::parse(invoke(page, "runtime_status", bearer(page))->body);
  } while (status["phase"] != "crashed" && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(status["phase"], "crashed");
  EXPECT_EQ(status["state"], "stopped");
  quit(*app);
}

// A subscription provider on 127.0.0.1 that holds every request: it answers after `answer_after`
// (none: never) or once released, and notes each request as it arrives.
class HoldingProvider {
 public:
  explicit HoldingProvider(std::optional<std::chrono::milliseconds> answer_after)
      : answer_after_(answer_after) {
    // Every held request keeps a thread of the server.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_.Get(R"(/sub/\d+)", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      ++arrivals_;
      const auto released = [this] { return released_; };
      if (answer_after_) {
        released_cv_.wait_for(lock, *answer_after_, released);
      } else {
        released_cv_.wait(lock, released);
      }
      response.set_content("proxies: []\nrules:\n  - MATCH,DIRECT\n", "text/yaml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~HoldingProvider() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(std::size_t number) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/sub/" + std::to_string(number);
  }
  std::size_t arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }
  // The number of requests once no new one has come for `quiet`.
  std::size_t settled_arrivals(std::size_t at_least, std::chrono::milliseconds quiet) const {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    std::size_t seen = arrivals();
    auto last_change = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up &&
           (seen < at_least || std::chrono::steady_clock::now() - last_change < quiet)) {
      std::this_thread::sleep_for(10ms);
      if (const std::size_t now = arrivals(); now != seen) {
        seen = now;
        last_change = std::chrono::steady_clock::now();
      }
    }
    return seen;
  }

 private:
  static constexpr std::size_t kThreads = 96;
  const std::optional<std::chrono::milliseconds> answer_after_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::size_t arrivals_ = 0;
};

// Remote profiles stored before the launch, one per provider address.
std::vector<base::Uuid> store_remote_profiles(const fs::path& data, const HoldingProvider& provider,
                                              std::size_t count) {
  std::vector<base::Uuid> ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    store_profile(
        data, models::RemoteSubscriptionSource{.url = provider.url(i), .user_agent = "clash.meta"},
        false, &ids[i]);
  }
  return ids;
}

// Starts `refresh_profile` for each profile, each call on a thread of its own, and keeps the
// replies.
class Refreshes {
 public:
  // With `task_ids`, each call names its task.
  Refreshes(const Page& page, const std::vector<base::Uuid>& ids,
            const std::vector<base::Uuid>& task_ids = {})
      : replies_(ids.size()) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::string body = R"({"profileId":")" + ids[i].to_string() + '"';
      if (i < task_ids.size()) {
        body += R"(,"taskId":")" + task_ids[i].to_string() + '"';
      }
      body += '}';
      callers_.emplace_back([this, page, body, i] {
        httplib::Client client("127.0.0.1", page.port);
        client.set_read_timeout(120s);
        const auto result =
            client.Post("/invoke/refresh_profile", {{"Authorization", "Bearer " + page.secret}},
                        body, "application/json");
        const std::lock_guard lock(mutex_);
        replies_[i] = result ? std::optional<std::string>(result->body) : std::nullopt;
      });
    }
  }
  // Every call's reply body; none for a call that got no answer.
  std::vector<std::optional<std::string>> join() {
    for (std::thread& caller : callers_) {
      caller.join();
    }
    callers_.clear();
    return replies_;
  }
  ~Refreshes() { (void)join(); }

 private:
  std::mutex mutex_;
  std::vector<std::optional<std::string>> replies_;
  std::vector<std::thread> callers_;
};

// Pins the threads this thread starts (and the processes it spawns) to the first two cores it may
// use, while it lives.
class OnTwoCores {
 public:
  OnTwoCores() {
    ::sched_getaffinity(0, sizeof(previous_), &previous_);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &previous_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    ::sched_setaffinity(0, sizeof(two), &two);
  }
  ~OnTwoCores() { ::sched_setaffinity(0, sizeof(previous_), &previous_); }
  OnTwoCores(const OnTwoCores&) = delete;
  OnTwoCores& operator=(const OnTwoCores&) = delete;

 private:
  cpu_set_t previous_;
};

TEST_F(AppBinaryTest, StopAndStatusAnswerAtOnceWhileSixteenSlowRefreshesRunOnTwoCores) {
  constexpr std::size_t kSlowRefreshes = 16;
  // The downloads are held until the test ends: a command that waited for them would get no
  // answer at all.
  HoldingProvider provider(std::nullopt);
  const auto ids = store_remote_profiles(data(), provider, kSlowRefreshes);
  store_active_profile(data());
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<test::ChildProcess> app;
  {
    const OnTwoCores pinned;
    app = launch();
  }
  const Page page = page_of(*app);
  EventStream events(page.port, bearer(page));
  ASSERT_TRUE(events.wait_for(": ready"));
  const auto started = invoke(page, "start_active_profile", bearer(page));
  ASSERT_TRUE(started);
  ASSERT_TRUE(replied(started)) << started->body;
  const pid_t kernel = nlohmann::json::parse(started->body)["pid"].get<pid_t>();
  ASSERT_EQ(::kill(kernel, 0), 0);

  Refreshes refreshes(page, ids);
  ASSERT_EQ(provider.settled_arrivals(kSlowRefreshes, 0ms), kSlowRefreshes);
  // The first stop ends the running kernel, the second finds none.
  for (const char* name : {"stop_mihomo", "runtime_status", "stop_mihomo", "runtime_status"}) {
    SCOPED_TRACE(name);
    const auto answer = invoke(page, name, bearer(page));
    ASSERT_TRUE(answer) << "no answer while the refreshes are held";
    EXPECT_TRUE(replied(answer)) << answer->body;
    const auto status = nlohmann::json::parse(answer->body);
    EXPECT_EQ(status["state"], "stopped") << status.dump();
    EXPECT_TRUE(status["pid"].is_null()) << status.dump();
  }
  EXPECT_TRUE(events.wait_for(R"({"event":"proxy-stop-finished","payload":true})"));
  // Reaped by the application, so no longer there at all.
  EXPECT_NE(::kill(kernel, 0), 0) << "the kernel still runs";
  EXPECT_EQ(provider.arrivals(), kSlowRefreshes);
  quit(*app);
}

// The last phase each refresh task reached, by task id, from the application log.
std::map<std::string, std::string> last_refresh_phases(const std::string& log) {
  static const std::regex line(
      R"(subscription task=([0-9a-f-]{36}) operation=refresh phase=(\w+))");
  std::map<std::string, std::string> phases;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    phases[(*it)[1]] = (*it)[2];
  }
  return phases;
}

TEST_F(AppBinaryTest, QuitCancelsEveryStalledDownloadAtOnceAndStartsNoNewOne) {
  constexpr std::size_t kCalls = 40;
  constexpr auto kExitLimit = 2s;
  HoldingProvider provider(std::nullopt);
  const auto ids = store_remote_profiles(data(), provider, kCalls);
  ASSERT_FALSE(HasFatalFailure());
  auto app = launch();
  const Page page = page_of(*app);
  Refreshes refreshes(page, ids);
  // The downloads that began, once no new one comes; the task registry turns the calls past its
  // limit away.
  const std::size_t in_flight = provider.settled_arrivals(16, 500ms);

  const auto signalled = std::chrono::steady_clock::now();
  app->send_signal(SIGTERM);
  const auto status = app->wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(took, kExitLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
  EXPECT_EQ(provider.arrivals(), in_flight) << "a download began after the signal";

  // Each call was refused: cancelled in flight, or turned away as the application ended.
  std::size_t cancelled_calls = 0;
  for (const auto& reply : refreshes.join()) {
    if (!reply) {
      continue;  // queued in the bridge when the process ended
    }
    const auto record = nlohmann::json::parse(*reply);
    ASSERT_TRUE(record.contains("code")) << *reply;
    if (record["code"] == "SUBSCRIPTION_ERROR") {
      EXPECT_NE(reply->find("订阅任务已取消"), std::string::npos) << *reply;
      ++cancelled_calls;
    } else {
      EXPECT_EQ(record["code"], "STATE_CONFLICT") << *reply;
    }
  }
  // Under load a task may be admitted but not yet have reached the server when the signal
  // comes: it is cancelled all the same, and never sends its request.
  EXPECT_GE(cancelled_calls, in_flight);
  const auto phases = last_refresh_phases(read_file(data() / "app-log-v1.json"));
  EXPECT_EQ(phases.size(), cancelled_calls);
  for (const auto& [id, phase] : phases) {
    EXPECT_EQ(phase, "Cancelled") << id;
  }
  // Nothing was left running: the exit counts as clean.
  EXPECT_NE(read_file(data() / "state.json").find("\"cleanShutdown\": true"), std::string::npos);
  EXPECT_NE(read_file(data() / "app-log-v1.json").find("lifecycle cleanup=completed"),
            std::string::npos);
}

// Timing under load from other local processes, labelled apart.
class BridgeReliabilityTest : public AppBinaryTest {
 protected:
  // The median time `name` takes over `calls` calls, each on a new connection.
  static std::chrono::microseconds median_call(const Page& page, const std::string& name,
                                               int calls) {
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < calls; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      const auto answer = invoke(page, name, bearer(page));
      took.push_back(std::chrono::steady_clock::now() - begun);
      EXPECT_TRUE(replied(answer)) << name;
    }
    std::sort(took.begin(), took.end());
    return std::chrono::duration_cast<std::chrono::microseconds>(took[took.size() / 2]);
  }
};

TEST_F(BridgeReliabilityTest, CommandsAnswerWhileHundredsOfIdleAndTricklingConnectionsAreOpen) {
  constexpr std::size_t kIdle = 1000;
  constexpr std::size_t kTrickling = 200;
  constexpr auto kTrickleEvery = 2s;
  constexpr auto kAnswerLimit = 100ms;
  // This process holds every connection; the application holds what it chooses to.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  auto app = launch();
  const Page page = page_of(*app);
  const std::string host = "127.0.0.1:" + std::to_string(page.port);
  std::vector<test::SocketFd> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(test::connect_loopback(page.port));
    ASSERT_TRUE(idle.back().valid());
  }
  std::vector<test::SocketFd> trickling;
  for (std::size_t i = 0; i < kTrickling; ++i) {
    trickling.push_back(test::connect_loopback(page.port));
    ASSERT_TRUE(trickling.back().valid());
    (void)test::send_all(trickling.back().get(),
                         "POST /invoke/app_info HTTP/1.1\r\nHost: " + host + "\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (const test::SocketFd& connection : trickling) {
        (void)test::send_all(connection.get(), "X-Slow: 1\r\n");  // refused once let go
      }
      for (auto waited = 0ms; !done && waited < kTrickleEvery; waited += 10ms) {
        std::this_thread::sleep_for(10ms);
      }
    }
  });
  const auto median = median_call(page, "app_info", 20);
  done = true;
  trickle.join();
  EXPECT_LT(median, kAnswerLimit) << median.count() << " µs";
  std::cout << "[ FIGURE   ] app_info median with " << kIdle << " idle and " << kTrickling
            << " trickling connections: " << median.count() << " µs\n";
  quit(*app);
}

TEST_F(BridgeReliabilityTest, ShortCommandsAnswerWhileDownloadsStallAndReadsHangOnTheKernel) {
  constexpr std::size_t kStalledDownloads = 40;
  constexpr std::size_t kHungReads = 60;
  constexpr auto kAnswerLimit = 200ms;
  HoldingProvider provider(std::nullopt);
  const auto ids = store_remote_profiles(data(), provider, kStalledDownloads);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<base::Uuid> task_ids;
  for (std::size_t i = 0; i < kStalledDownloads; ++i) {
    task_ids.push_back(base::Uuid::v4());
  }
  // The kernel's version query never ends: every probe waits on it.
  auto app = launch({}, true, {{"MIHOMO_STANDIN_VERSION_MODE", "hang"}});
  const Page page = page_of(*app);
  Refreshes refreshes(page, ids, task_ids);
  const std::size_t stalled = provider.settled_arrivals(subscription_task::kMaxTasks, 300ms);
  std::vector<std::thread> probes;
  std::atomic<std::size_t> probes_answered{0};
  for (std::size_t i = 0; i < kHungReads; ++i) {
    probes.emplace_back([&page, &probes_answered] {
      (void)invoke(page, "probe_mihomo", bearer(page));
      ++probes_answered;
    });
  }
  std::this_thread::sleep_for(300ms);  // the probes are in, four of them on the hung kernel

  // A task the registry took (the calls past its limit were turned away).
  std::string cancel_args;
  for (const base::Uuid& task : task_ids) {
    const std::string args = R"({"taskId":")" + task.to_string() + R"("})";
    if (replied(invoke(page, "subscription_task_status", bearer(page), args))) {
      cancel_args = args;
      break;
    }
  }
  ASSERT_FALSE(cancel_args.empty());
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, std::string>>{{"app_info", "{}"},
                                                        {"cancel_subscription_task", cancel_args},
                                                        {"stop_mihomo", "{}"},
                                                        {"app_info", "{}"}}) {
    SCOPED_TRACE(name);
    const auto begun = std::chrono::steady_clock::now();
    const auto answer = invoke(page, name, bearer(page), args);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(answer);
    EXPECT_TRUE(replied(answer)) << answer->body;
    EXPECT_LT(took, kAnswerLimit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ(stalled, subscription_task::kMaxTasks);
  EXPECT_EQ(probes_answered.load(), 0U) << "the kernel did not hang";
  quit(*app);
  for (std::thread& probe : probes) {
    probe.join();
  }
}

// Crashes of the kernel and of the application itself in system-proxy mode: a hundred and thirty
// of them under the reliability label.
// What a kill trial sees of the session at one moment.
struct Look {
  std::string phase;            // the resume phase; empty when the read was refused
  std::optional<bool> running;  // none when runtime_status answered no state
  std::optional<int> pid;
  bool document = false;    // the snapshot document is there
  bool given_back = false;  // the network state is the user's, as before the takeover

  bool restoring() const {
    return phase.empty() || phase == "pending" || phase == "restoring" ||
           phase == "waiting_network";
  }
  // The kernel runs with the proxy taken over, or is down with the proxy given back, and no
  // restart is under way. A kernel said to run without its process is not taken at its word.
  bool settled() const {
    if (restoring() || !running) {
      return false;
    }
    return *running ? pid && document && !given_back : given_back;
  }
  // The machine points at a port no kernel serves.
  bool dead_port() const { return running == false && !given_back; }

  std::string text() const {
    return "resume " + (phase.empty() ? std::string("?") : phase) + ", kernel " +
           (!running   ? std::string("?")
            : *running ? "running " + std::to_string(pid.value_or(0))
                       : std::string("down")) +
           ", proxy " +
           (given_back ? "given back"
            : document ? "taken over"
                       : "changed") +
           (document ? ", document" : "");
  }
  friend bool operator==(const Look&, const Look&) = default;
};

// One trial's story: every change it saw, with the time since it began.
class Story {
 public:
  explicit Story(std::string opening) : text_(std::move(opening)) {}
  void saw(const Look& look) {
    if (last_ && *last_ == look) {
      return;
    }
    last_ = look;
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun_);
    text_ += "\n  +" + std::to_string(at.count()) + " ms: " + look.text();
  }
  void note(const std::string& line) { text_ += "\n  " + line; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  std::optional<Look> last_;
};

class AppReliabilityTest : public AppBinaryTest {
 protected:
  void kill_the_kernel(int trials);
  void kill_the_application(int trials);

  // Two services with every proxy off, the active profile and system-proxy mode stored; Wi-Fi
  // with `wifi_bypass`.
  void prepare(test::NetworkMachine& machine,
               const std::vector<std::string>& wifi_bypass = {"*.local"}) {
    net::State quiet;
    for (const auto& [id, name, device, address] :
         {std::tuple{"A1B2C3D4-0001", "Wi-Fi", "en0", "192.168.1.20"},
          std::tuple{"A1B2C3D4-0002", "USB 10/100/1000 LAN", "en7", "10.1.2.3"}}) {
      quiet.services.push_back(test::service(
          id, name, device, address,
          test::proxies(
              {false, "proxy.example", 3128}, {false, "proxy.example", 3129},
              {false, "proxy.example", 1080},
              quiet.services.empty() ? wifi_bypass : std::vector<std::string>{"*.local"})));
    }
    machine.set_state(quiet);
    store_active_profile(machine.data_dir());
    ASSERT_FALSE(HasFatalFailure());
    auto store = storage::AppStorage::from_root(machine.data_dir());
    auto settings = store->settings().value();
    settings.network_mode = models::NetworkMode::SystemProxy;
    settings.restore_last_session = true;
    ASSERT_TRUE(store->save_settings(settings).ok());
  }

  // At the design's own time: the kernel's and the system commands' bounds in full, and the
  // restarts after 2, 8 and 30 s.
  std::unique_ptr<test::ChildProcess> launch_in(const test::NetworkMachine&) {
    return launch({}, /*own_machine=*/false);
  }

  // A reply as an object; anything else (no answer, a bare value) as an empty one.
  static nlohmann::json json_of(const Page& page, const std::string& name,
                                const std::string& body = "{}",
                                std::chrono::seconds read_timeout = 20s) {
    const auto answer = invoke(page, name, bearer(page), body, read_timeout);
    auto parsed = answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }

  // The network state word of a controller reply; empty for an error record.
  static std::string network_state(const nlohmann::json& reply) {
    const auto network = reply.find("network");
    return network != reply.end() && network->is_object() ? network->value("state", "")
                                                          : std::string();
  }

  // One look at the session a kill trial judges.
  static Look look_at(const Page& page, const test::NetworkMachine& machine,
                      const std::string& original) {
    Look seen;
    seen.phase = json_of(page, "get_session_resume_status").value("phase", "");
    const auto runtime = json_of(page, "runtime_status");
    if (runtime.contains("state") && runtime["state"].is_string()) {
      seen.running = runtime["state"] == "running";
    }
    if (runtime.contains("pid") && runtime["pid"].is_number_integer()) {
      seen.pid = runtime["pid"].get<int>();
    }
    seen.document = fs::exists(machine.snapshot_path());
    seen.given_back = machine.state_text() == original;
    return seen;
  }

  // The stories of the trials so far, with what the application says now.
  static std::string told(const std::vector<Story>& stories, const Page& page) {
    std::string text;
    for (const Story& trial : stories) {
      text += trial.text() + "\n";
    }
    return text + "resume: " + json_of(page, "get_session_resume_status").dump() +
           "\napplication log: " + json_of(page, "application_logs").dump() +
           "\nkernel log: " + json_of(page, "runtime_logs", R"({"limit":60})").dump();
  }

  // A controller action runs real child processes (the kernel, the network tools): its reply is
  // waited for as long as they may take on a loaded machine.
  static constexpr std::chrono::seconds kActionReply = 120s;

  static bool user_start(const Page& page) {
    const auto started =
        json_of(page, "proxy_control_action", R"({"request":{"action":"start"}})", kActionReply);
    EXPECT_EQ(network_state(started), "system_proxy")
        << started.dump() << "\nsystem proxy: " << json_of(page, "system_proxy_status").dump();
    return network_state(started) == "system_proxy";
  }
};

// Whether a kernel working in `folder` still runs (one that has ended but is not reaped yet
// counts as ended).
bool kernel_runs_in(const fs::path& folder) {
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (fs::read_symlink(entry.path() / "exe", ignored).filename() != "mihomo" ||
        read_file(entry.path() / "cmdline").find(folder.string()) == std::string::npos) {
      continue;
    }
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      continue;
    }
    return true;
  }
  return false;
}

// SIGKILLs of the kernel at random moments in system-proxy mode: each time the kernel comes back
// with the proxy taken over again, or supervision pauses with the user's settings given back.
// Each trial is judged once supervision has settled, and a failure tells every trial's story.
void AppReliabilityTest::kill_the_kernel(int trials) {
  test::NetworkMachine machine;
  prepare(machine);
  ASSERT_FALSE(HasFatalFailure());
  const std::string original = machine.state_text();
  auto app = launch_in(machine);
  const Page page = page_of(*app);
  auto json_of = [&](const std::string& name, const std::string& body = "{}") {
    return AppReliabilityTest::json_of(page, name, body);
  };
  auto user_start = [&] { return AppReliabilityTest::user_start(page); };
  const auto look = [&] { return look_at(page, machine, original); };
  std::vector<Story> stories;
  const auto story = [&] { return told(stories, page); };
  ASSERT_TRUE(user_start());

  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> moment(0, 300);
  int restarted = 0;
  int paused = 0;
  int unsettled = 0;
  int dead_port = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const auto before = json_of("runtime_status");
    ASSERT_TRUE(before["pid"].is_number_integer())
        << "trial " << trial << ": " << before.dump() << "\n"
        << story();
    const int pid = before["pid"].get<int>();
    const int wait_ms = moment(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    stories.emplace_back("trial " + std::to_string(trial) + ": killed " + std::to_string(pid) +
                         " " + std::to_string(wait_ms) + " ms after reading it");
    Story& told = stories.back();

    // Past the longest restart delay, with room for a loaded machine: supervision has settled
    // when the restarted kernel runs with the proxy taken over, or it paused with the proxy
    // given back.
    enum class Outcome { None, Restarted, Paused } outcome = Outcome::None;
    Look seen;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      seen = look();
      told.saw(seen);
      if (!seen.settled() || seen.pid == pid) {
        continue;
      }
      if (*seen.running && seen.phase == "restored") {
        outcome = Outcome::Restarted;
        break;
      }
      if (!*seen.running && seen.phase == "paused") {
        outcome = Outcome::Paused;
        break;
      }
    }
    told.note(outcome == Outcome::Restarted ? "restarted"
              : outcome == Outcome::Paused  ? "paused"
                                            : "unsettled");
    if (outcome == Outcome::None && seen.dead_port()) {
      ++dead_port;
      told.note("left pointing at a dead port");
    }
    switch (outcome) {
      case Outcome::Restarted:
        ++restarted;
        break;
      case Outcome::Paused:
        ++paused;
        // The user starts again, which also renews the restart budget.
        ASSERT_TRUE(user_start()) << "trial " << trial << "\n" << story();
        break;
      case Outcome::None:
        ++unsettled;
        ASSERT_TRUE(user_start()) << "trial " << trial << "\n" << story();
        break;
    }
  }
  std::cout << "reliability: " << trials << " SIGKILL trials in system-proxy mode: " << restarted
            << " restarted, " << paused << " paused with the proxy given back, " << unsettled
            << " unsettled, " << dead_port << " left pointing at a dead port\n";
  RecordProperty("dead_port_trials", dead_port);
  EXPECT_EQ(dead_port, 0) << story();
  EXPECT_EQ(unsettled, 0) << story();
  EXPECT_GT(paused, 0) << "the budget of three restarts is used up now and then\n" << story();

  EXPECT_EQ(network_state(json_of("proxy_control_action", R"({"request":{"action":"stop"}})")),
            "closed")
      << story();
  EXPECT_EQ(machine.state_text(), original) << story();
  quit(*app);
  EXPECT_EQ(machine.state_text(), original);
}

// SIGKILLs of the application at random moments in system-proxy mode: no kernel outlives it,
// and the next start restores the session or pauses with the user's settings given back.
void AppReliabilityTest::kill_the_application(int trials) {
  constexpr std::string_view kPortInUse = "代理端口正在被使用";
  test::NetworkMachine machine;
  prepare(machine);
  ASSERT_FALSE(HasFatalFailure());
  const std::string original = machine.state_text();
  auto app = launch_in(machine);
  Page page = page_of(*app);
  ASSERT_TRUE(user_start(page));

  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> moment(0, 1500);
  int restored = 0;
  int paused = 0;
  int unsettled = 0;
  int left_kernels = 0;
  int port_in_use = 0;
  int dead_port = 0;
  std::vector<Story> stories;
  const auto story = [&] { return told(stories, page); };
  for (int trial = 0; trial < trials; ++trial) {
    const int wait_ms = moment(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    app->send_signal(SIGKILL);
    ASSERT_TRUE(app->wait(30s)) << "trial " << trial << "\n" << story();
    stories.emplace_back("trial " + std::to_string(trial) + ": killed the application " +
                         std::to_string(wait_ms) + " ms in");
    Story& trial_story = stories.back();
    // The kernel ends with the application; on a loaded machine a moment later.
    const auto ended_by = std::chrono::steady_clock::now() + 30s;
    while (kernel_runs_in(machine.data_dir()) && std::chrono::steady_clock::now() < ended_by) {
      std::this_thread::sleep_for(20ms);
    }
    if (kernel_runs_in(machine.data_dir())) {
      ++left_kernels;
      trial_story.note("a kernel outlived the application");
    }

    app = launch_in(machine);
    page = page_of(*app);
    // Settled: the session restored with the proxy taken over, or paused with it given back.
    enum class Outcome { None, Restored, Paused } outcome = Outcome::None;
    Look seen;
    bool told_port_in_use = false;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (outcome == Outcome::None && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
      if (!told_port_in_use &&
          json_of(page, "get_session_resume_status").value("message", "").find(kPortInUse) !=
              std::string::npos) {
        told_port_in_use = true;
        ++port_in_use;
        trial_story.note("told the port is in use");
      }
      seen = look_at(page, machine, original);
      trial_story.saw(seen);
      if (!seen.settled()) {
        continue;
      }
      if (*seen.running && seen.phase == "restored") {
        outcome = Outcome::Restored;
      } else if (!*seen.running && seen.phase == "paused") {
        outcome = Outcome::Paused;
      }
    }
    trial_story.note(outcome == Outcome::Restored ? "restored"
                     : outcome == Outcome::Paused ? "paused"
                                                  : "unsettled");
    if (outcome == Outcome::None && seen.dead_port()) {
      ++dead_port;
      trial_story.note("left pointing at a dead port");
    }
    switch (outcome) {
      case Outcome::Restored:
        ++restored;
        break;
      case Outcome::Paused:
        ++paused;
        ASSERT_TRUE(user_start(page)) << "trial " << trial << "\n" << story();
        break;
      case Outcome::None:
        ++unsettled;
        ASSERT_TRUE(user_start(page)) << "trial " << trial << "\n" << story();
        break;
    }
  }
  std::cout << "reliability: " << trials
            << " SIGKILLs of the application in system-proxy mode: " << restored << " restored, "
            << paused << " paused with the proxy given back, " << unsettled << " unsettled, "
            << left_kernels << " kernels outliving the application, " << port_in_use
            << " told the port is in use, " << dead_port << " left pointing at a dead port\n";
  RecordProperty("left_kernels", left_kernels);
  RecordProperty("dead_port_trials", dead_port);
  EXPECT_EQ(left_kernels, 0) << story();
  EXPECT_EQ(port_in_use, 0) << story();
  EXPECT_EQ(dead_port, 0) << story();
  EXPECT_EQ(unsettled, 0) << story();

  EXPECT_EQ(
      network_state(json_of(page, "proxy_control_action", R"({"request":{"action":"stop"}})")),
      "closed")
      << story();
  quit(*app);
  EXPECT_EQ(machine.state_text(), original);
}

// The user changes Wi-Fi's proxy settings while the application or its kernel is down; every
// restore afterwards leaves that change as it is and gives back only the LAN, still as the
// takeover left it.
class AppUsersProxyTest : public AppReliabilityTest {
 protected:
  using Change = test::UserProxyChange;

  // Makes the change; the network state the user expects from now on: theirs on Wi-Fi, the
  // LAN's as before the takeover.
  static std::string make(const test::NetworkMachine& machine, const Change& change,
                          const std::string& original) {
    EXPECT_TRUE(net::update(machine.root(), [&](net::State& state) -> base::Status<std::string> {
                  change.edit(*state.services[0].proxies);
                  return {};
                }).ok());
    net::State expected = net::from_json(original).value();
    expected.services[0] = machine.state().services[0];
    return net::to_json(expected);
  }

  // The application started on `machine` in system-proxy mode, the proxy taken over by the
  // user's start.
  struct Session {
    std::string original;  // the network state before the takeover
    std::uint16_t port = 0;
    std::unique_ptr<test::ChildProcess> app;
    Page page;
    bool started = false;
  };
  Session start_session(test::NetworkMachine& machine,
                        const std::vector<std::string>& wifi_bypass = {"*.local"}) {
    Session session;
    prepare(machine, wifi_bypass);
    if (HasFatalFailure()) {
      return session;
    }
    session.original = machine.state_text();
    session.port = storage::AppStorage::from_root(machine.data_dir())->settings()->mixed_port;
    session.app = launch_in(machine);
    session.page = page_of(*session.app);
    session.started = user_start(session.page);
    return session;
  }

  // The resume status once it reads `phase`; the last one read otherwise.
  static nlohmann::json resume_once(const Page& page, std::string_view phase) {
    nlohmann::json resume;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    do {
      std::this_thread::sleep_for(50ms);
      resume = json_of(page, "get_session_resume_status");
    } while (resume.value("phase", "") != phase && std::chrono::steady_clock::now() < give_up);
    return resume;
  }

  static std::string pointing_text(std::string_view services, std::uint16_t port) {
    return std::string(services) + " 仍指向已停止的核心（127.0.0.1:" + std::to_string(port) + "）";
  }

  // Each change on Wi-Fi's own bypass list, and the switch-offs also on a list that already
  // holds what a takeover adds (a switch-off then equals a state on the takeover's way), there
  // with the document as this build writes it and as an older one did (`older_document`: without
  // the record of the finished takeover). SOCKS switched off also with the mixed port changed
  // while the proxy was down (`port_changed`): the old port stays the application's.
  struct Case {
    Change change;
    std::vector<std::string> wifi_bypass;
    bool older_document = false;
    bool port_changed = false;
    std::string name() const {
      return std::string(change.name) +
             (wifi_bypass.size() > 1 ? ", the bypass list already complete" : "") +
             (older_document ? ", an older document" : "") +
             (port_changed ? ", the mixed port changed" : "");
    }
  };
  static std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Change& change : test::user_proxy_changes()) {
      all.push_back({change, {"*.local"}});
      if (std::string_view(change.name) == "SOCKS switched off") {
        all.push_back({change, {"*.local"}, false, true});
      }
    }
    for (const bool older_document : {false, true}) {
      for (const Change& change : test::user_proxy_changes()) {
        if (std::string_view(change.name).find("switched off") != std::string_view::npos) {
          all.push_back({change, test::complete_bypass(), older_document});
        }
      }
    }
    return all;
  }

  // The network state `expected` once the user has started and stopped again: a takeover saves
  // no protocol pointing at this application's own endpoint as the user's.
  static std::string after_start_and_stop(const std::string& expected, std::uint16_t port) {
    return net::to_json(test::own_endpoint_switched_off(net::from_json(expected).value(), port));
  }

  // The user starts, then stops: every service given back, nothing left on the port, and no
  // claim that the settings changed.
  static void start_then_stop(const Page& page, const test::NetworkMachine& machine,
                              const std::string& expected) {
    ASSERT_TRUE(user_start(page));
    const auto stopped = json_of(page, "proxy_control_action", R"({"request":{"action":"stop"}})");
    EXPECT_EQ(network_state(stopped), "closed") << stopped.dump();
    EXPECT_EQ(machine.state_text(), expected);
  }

  // Kills the application and waits for its kernel to end with it.
  static void kill_application(test::ChildProcess& app, const test::NetworkMachine& machine) {
    app.send_signal(SIGKILL);
    ASSERT_TRUE(app.wait(30s));
    const auto ended_by = std::chrono::steady_clock::now() + 30s;
    while (kernel_runs_in(machine.data_dir()) && std::chrono::steady_clock::now() < ended_by) {
      std::this_thread::sleep_for(20ms);
    }
  }

  // The user's change to the network services; the network state expected from now on: Wi-Fi as
  // before the takeover, the LAN gone or, renamed, as the takeover left it.
  static std::string change_services(const test::NetworkMachine& machine,
                                     const test::ServiceChange& change,
                                     const std::string& original) {
    EXPECT_TRUE(net::update(machine.root(), [&](net::State& state) -> base::Status<std::string> {
                  change.edit(state);
                  return {};
                }).ok());
    net::State expected = net::from_json(original).value();
    expected.services.resize(1);
    if (change.renamed) {
      expected.services.push_back(machine.state().services.back());
    }
    return net::to_json(expected);
  }

  // What the application tells of the LAN gone, and of a renamed one still pointing at the port.
  static std::string missing_text(const test::ServiceChange& change, std::uint16_t port) {
    return change.renamed ? fmt::format(fmt::runtime(system_proxy::kMissingAndPointingText),
                                        "USB 10/100/1000 LAN", *change.renamed, port)
                          : fmt::format(fmt::runtime(system_proxy::kMissingServicesText),
                                        "USB 10/100/1000 LAN");
  }
};

TEST_F(AppUsersProxyTest, AChangeMadeWhileTheApplicationWasKilledOutlivesItsRestartStopAndQuit) {
  for (const Case& row : cases()) {
    const auto& [change, wifi_bypass, older_document, port_changed] = row;
    SCOPED_TRACE(row.name());
    test::NetworkMachine machine;
    auto [original, port, app, first_page, started] = start_session(machine, wifi_bypass);
    ASSERT_TRUE(started);
    kill_application(*app, machine);
    ASSERT_FALSE(HasFatalFailure());
    if (older_document) {
      test::as_older_document(machine.snapshot_path());
    }
    const std::string expected = make(machine, change, original);
    if (port_changed) {
      machine.save_mixed_port(test::free_port());
    }

    app = launch_in(machine);
    const Page page = page_of(*app);
    // The session to restore was in system-proxy mode: it waits for the user instead.
    const auto resume = resume_once(page, "paused");
    EXPECT_EQ(resume.value("phase", ""), "paused") << resume.dump();
    const std::string message = resume.value("message", "");
    EXPECT_NE(message.find("系统代理已变化，保留当前设置"), std::string::npos) << message;
    EXPECT_EQ(message.find(pointing_text("USB 10/100/1000 LAN", port)), std::string::npos)
        << message;
    EXPECT_EQ(message.find(pointing_text("Wi-Fi", port)) != std::string::npos,
              change.still_pointing)
        << message;
    EXPECT_NE(json_of(page, "runtime_status")["state"], "running");
    EXPECT_EQ(machine.state_text(), expected);

    // While Wi-Fi still points at the stopped kernel, the stop names it again.
    const auto stopped = json_of(page, "proxy_control_action", R"({"request":{"action":"stop"}})");
    if (change.still_pointing) {
      EXPECT_NE(stopped.dump().find(pointing_text("Wi-Fi", port)), std::string::npos)
          << stopped.dump();
    } else {
      EXPECT_EQ(network_state(stopped), "closed") << stopped.dump();
    }
    EXPECT_EQ(machine.state_text(), expected);
    // The port the takeover was made for stays the application's: the next start saves nothing
    // on it as the user's, whatever the mixed port is now.
    const std::string after = after_start_and_stop(expected, port);
    start_then_stop(page, machine, after);
    quit(*app);
    EXPECT_EQ(machine.state_text(), after);
  }
}

TEST_F(AppUsersProxyTest, AChangeMadeBeforeTheKernelCrashedOutlivesTheUsersStopAndQuit) {
  // The user stops first, or, where the crash release kept the document (a protocol still points
  // at the port), starts again at once: that takeover keeps the document and saves afresh what
  // the user changed.
  for (const bool start_first : {false, true}) {
    for (const Case& row : cases()) {
      const auto& [change, wifi_bypass, older_document, port_changed] = row;
      // The port is changed once the user has stopped: a crashed kernel's takeover holds it.
      if (start_first && (!change.still_pointing || port_changed)) {
        continue;
      }
      SCOPED_TRACE(row.name() + (start_first ? ", started again at once" : ""));
      test::NetworkMachine machine;
      auto [original, port, app, page, started] = start_session(machine, wifi_bypass);
      ASSERT_TRUE(started);
      if (older_document) {
        test::as_older_document(machine.snapshot_path());
      }
      const std::string expected = make(machine, change, original);
      const auto before = json_of(page, "runtime_status");
      ASSERT_TRUE(before["pid"].is_number_integer()) << before.dump();
      ASSERT_EQ(::kill(before["pid"].get<int>(), SIGKILL), 0);

      // Nothing is restored or restarted over the user's change; the LAN, still on the port, is
      // named.
      const auto resume = resume_once(page, "paused");
      EXPECT_EQ(resume.value("phase", ""), "paused") << resume.dump();
      EXPECT_NE(resume.value("message", "").find("USB 10/100/1000 LAN"), std::string::npos)
          << resume.dump();
      EXPECT_NE(json_of(page, "runtime_status")["state"], "running");
      EXPECT_TRUE(fs::exists(machine.snapshot_path()));

      if (!start_first) {
        // The user's stop gives the LAN back and leaves Wi-Fi, naming it while it still points
        // at the stopped kernel.
        const auto stopped =
            json_of(page, "proxy_control_action", R"({"request":{"action":"stop"}})");
        if (change.still_pointing) {
          EXPECT_EQ(stopped.value("code", ""), "STATE_CONFLICT") << stopped.dump();
          EXPECT_NE(stopped.dump().find(pointing_text("Wi-Fi", port)), std::string::npos)
              << stopped.dump();
        } else {
          EXPECT_EQ(network_state(stopped), "closed") << stopped.dump();
        }
        EXPECT_EQ(machine.state_text(), expected);
      }
      if (port_changed) {
        // Allowed with the kernel stopped, as the user does it from the settings.
        auto settings = json_of(page, "get_settings");
        settings["mixedPort"] = test::free_port();
        const auto saved = invoke(page, "update_settings", bearer(page),
                                  nlohmann::json{{"settings", settings}}.dump());
        ASSERT_TRUE(replied(saved)) << (saved ? saved->body : "");
      }
      const std::string after = after_start_and_stop(expected, port);
      start_then_stop(page, machine, after);
      quit(*app);
      EXPECT_EQ(machine.state_text(), after);
    }
  }
}

// A saved service removed or renamed while the application was killed, or after its kernel
// crashed: Wi-Fi is given back, nothing restarts over the changed network, and the user is told
// why. A renamed service still on the port stays recorded: it is named with the port it really
// points at, also when the mixed port was changed meanwhile (while the application was down, or
// from the settings once it runs again), and the stop switches it off; no later start saves it as
// the user's, so nothing is left on either port after the stop and the exit. After a crash the
// port is changed once the user has stopped: the crashed session holds it until then.
TEST_F(AppUsersProxyTest,
       AServiceGoneWhileTheApplicationOrItsKernelWasDownIsNamedAndTheRestGivenBack) {
  enum class PortChange { None, WhileDown, AfterRelaunch };
  for (const bool application_killed : {true, false}) {
    for (const test::ServiceChange& change : test::service_changes()) {
      for (const PortChange port_change :
           {PortChange::None, PortChange::WhileDown, PortChange::AfterRelaunch}) {
        if ((port_change != PortChange::None && !change.renamed) ||
            (port_change == PortChange::WhileDown && !application_killed)) {
          continue;
        }
        SCOPED_TRACE(std::string(application_killed ? "application killed, " : "kernel killed, ") +
                     change.name +
                     (port_change == PortChange::WhileDown       ? ", port changed while down"
                      : port_change == PortChange::AfterRelaunch ? ", port changed after"
                                                                 : ""));
        test::NetworkMachine machine;
        auto [original, port, app, page, started] = start_session(machine);
        ASSERT_TRUE(started);
        std::string expected;
        if (application_killed) {
          kill_application(*app, machine);
          ASSERT_FALSE(HasFatalFailure());
          expected = change_services(machine, change, original);
          if (port_change == PortChange::WhileDown) {
            machine.save_mixed_port(test::free_port());
          }
          app = launch_in(machine);
          page = page_of(*app);
        } else {
          expected = change_services(machine, change, original);
          const auto before = json_of(page, "runtime_status");
          ASSERT_TRUE(before["pid"].is_number_integer()) << before.dump();
          ASSERT_EQ(::kill(before["pid"].get<int>(), SIGKILL), 0);
        }

        const auto resume = resume_once(page, "paused");
        EXPECT_EQ(resume.value("phase", ""), "paused") << resume.dump();
        EXPECT_NE(resume.value("message", "").find(missing_text(change, port)), std::string::npos)
            << resume.dump();
        EXPECT_NE(json_of(page, "runtime_status")["state"], "running");
        EXPECT_EQ(machine.state_text(), expected);
        EXPECT_EQ(fs::exists(machine.snapshot_path()), change.renamed.has_value());
        // From the settings, as the user does it: once the session is stopped after a crash.
        const auto change_port = [&] {
          auto settings = json_of(page, "get_settings");
          settings["mixedPort"] = test::free_port();
          const auto saved = invoke(page, "update_settings", bearer(page),
                                    nlohmann::json{{"settings", settings}}.dump());
          ASSERT_TRUE(replied(saved)) << (saved ? saved->body : "");
        };
        if (port_change == PortChange::AfterRelaunch && application_killed) {
          change_port();
          ASSERT_FALSE(HasFatalFailure());
        }

        // The stop switches off a renamed service left on the port; the next start and stop keep
        // it so.
        const std::string after = after_start_and_stop(expected, port);
        const auto stopped =
            json_of(page, "proxy_control_action", R"({"request":{"action":"stop"}})", kActionReply);
        EXPECT_EQ(network_state(stopped), "closed") << stopped.dump();
        EXPECT_EQ(stopped.value("detail", ""), "") << stopped.dump();
        EXPECT_EQ(machine.state_text(), after);
        if (port_change == PortChange::AfterRelaunch && !application_killed) {
          change_port();
          ASSERT_FALSE(HasFatalFailure());
        }
        ASSERT_TRUE(user_start(page));
        const auto again =
            json_of(page, "proxy_control_action", R"({"request":{"action":"stop"}})", kActionReply);
        EXPECT_EQ(network_state(again), "closed") << again.dump();
        // Nothing untrue is told of the renamed service: the application set it itself.
        EXPECT_EQ(again.value("detail", ""), "") << again.dump();
        EXPECT_EQ(machine.state_text(), after);
        quit(*app);
        EXPECT_EQ(machine.state_text(), after);
      }
    }
  }
}

// In every run at a size that fits it; in full under the reliability label.
class AppKillTest : public AppReliabilityTest {};

TEST_F(AppKillTest, KernelKilledAtRandomInSystemProxyModeComesBackOrGivesTheProxyBack) {
  kill_the_kernel(10);
}

TEST_F(AppReliabilityTest, KernelKilledAtRandomInSystemProxyModeComesBackOrGivesTheProxyBack) {
  kill_the_kernel(100);
}

TEST_F(AppKillTest, ApplicationKilledAtRandomInSystemProxyModeLeavesNoKernel) {
  kill_the_application(10);
}

TEST_F(AppReliabilityTest, ApplicationKilledAtRandomInSystemProxyModeLeavesNoKernel) {
  kill_the_application(30);
}

}  // namespace
}  // namespace quorvine::shell
