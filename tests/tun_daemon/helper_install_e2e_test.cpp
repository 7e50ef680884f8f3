// Installing the helper over the page bridge: the application registers the helper's job with the
// service registry under the build's platform root, the stand-in launchd starts the built helper
// as root, and the status the page reads comes from that daemon.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "platform/code_signature.hpp"
#include "platform/network_state.hpp"
#include "platform/platform_root.hpp"
#include "platform/process_integrity.hpp"
#include "platform/service_management.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"
#include "support/captured.hpp"
#include "support/closed_release_hosts.hpp"
#include "support/free_port.hpp"
#include "support/hostile_tun_config.hpp"
#include "support/netns.hpp"
#include "support/primary_service.hpp"
#include "support/release_app.hpp"
#include "support/release_host.hpp"
#include "support/shell_output.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"
#include "support/throwaway_user.hpp"
#include "tun_daemon/staging.hpp"

namespace quorvine {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::service_management;
namespace process = base::process;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kPageLine = "Quorvine page: ";
constexpr std::string_view kDirectProfile =
    "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// What `ip` prints, standard error included.
std::string ip(const std::string& args) {
  return test::shell_output("ip " + args);
}

// The names of the namespace's utun devices (sysfs shows the host's, so ask `ip`).
std::vector<std::string> utun_devices() {
  std::vector<std::string> found;
  const std::string listing = ip("-o link show");
  std::size_t at = 0;
  while ((at = listing.find(": utun", at)) != std::string::npos) {
    const std::size_t name = at + 2;
    const std::size_t end = listing.find_first_of(":@", name);
    found.push_back(listing.substr(name, end - name));
    at = end;
  }
  return found;
}

// Whether the process runs with the identity's group as its effective one.
bool carries_identity(pid_t pid) {
  const auto group = platform::process_integrity::identity_group();
  const std::string status = test::file_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nGid:");
  long real = -1;
  long effective = -1;
  return group && at != std::string::npos &&
         std::sscanf(status.c_str() + at + 5, "%ld %ld", &real, &effective) == 2 &&
         effective == static_cast<long>(*group) && real != effective;
}

// A dumpable process's /proc files belong to its user; a non-dumpable one's to root.
bool dumpable(pid_t pid) {
  struct stat status {};
  return ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &status) != 0 ||
         status.st_uid != 0;
}

// The user's process whose executable is named `name`.
std::optional<pid_t> process_named(const test::ThrowawayUser& user, std::string_view name,
                                   std::string_view argument = {}) {
  for (const pid_t pid : user.processes()) {
    std::error_code gone;
    const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
    if (gone || executable.filename() != name) {
      continue;
    }
    if (argument.empty() ||
        test::file_text("/proc/" + std::to_string(pid) + "/cmdline").find(argument) !=
            std::string::npos) {
      return pid;
    }
  }
  return std::nullopt;
}

std::optional<pid_t> user_kernel(const test::ThrowawayUser& user) {
  return process_named(user, "mihomo");
}

// The value at `keys` in a reply, null where the reply has no such object or key: a reply of
// another shape (an error record, a line that is no JSON) fails the check that reads it, shown
// beside it, instead of throwing out of the test.
template <typename... Keys>
json field(const json& value, const Keys&... keys) {
  const json* at = &value;
  for (const std::string_view key : {std::string_view(keys)...}) {
    if (!at->is_object()) {
      return json();
    }
    const auto found = at->find(key);
    if (found == at->end()) {
      return json();
    }
    at = &*found;
  }
  return *at;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

bool port_free(std::uint16_t port) {
  return test::free_port_detail::bindable(port);
}

// A child whose standard output and error go to files this test reads.
struct Program {
  process::Child child;
  process::Fd out;
  process::Fd err;
};

Program start(const fs::path& program, std::vector<std::pair<std::string, std::string>> env,
              std::vector<std::string> args = {}) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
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
    network_before_ = test::network_namespace_state();
    // A fresh registry under the build's root, where the helper takes its paths from.
    root_ = platform::build_platform_root();
    if (auto state = registry::read(root_)) {
      saved_ = *state;
    }
    ASSERT_TRUE(registry::update(root_, [](registry::State& state) -> base::Status<std::string> {
      state = registry::State{};
      return {};
    }));
    launchd_ = start(launchd_program(), {});
    // A copy of the built bundle, which launchd marks when the application registers the helper:
    // the build's own stays as it was built.
    bundle_ = dir_.path() / "bundle/Quorvine.app";
    fs::create_directories(bundle_.parent_path());
    fs::copy(QUORVINE_BUILT_BUNDLE, bundle_, fs::copy_options::recursive);
  }

  void TearDown() override {
    if (app_) {
      ::kill(app_->child.pid(), SIGTERM);
      if (auto ended = app_->child.wait_for(30s); !ended || !*ended) {
        (void)app_->child.kill_and_reap();
      }
    }
    if (site_) {
      site_->stop();
      serving_.join();
    }
    if (!network_file_.empty()) {
      if (saved_network_) {
        std::ofstream(network_file_) << *saved_network_;
      } else {
        fs::remove(network_file_);
      }
      (void)ip("link del q58uplink");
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
    if (network_before_) {
      EXPECT_EQ(test::network_namespace_state(), *network_before_)
          << "the test left the namespace changed";
    }
  }

  // The launchd the test runs as root on the build's platform root: the build's own.
  virtual fs::path launchd_program() const { return root_ / "sbin/launchd"; }

  // The application as a user starts it, headless, on the build's platform root; as root, or as
  // `user` when given, who then owns its home.
  void start_app(std::vector<std::pair<std::string, std::string>> extra = {}, fs::path bundle = {},
                 const test::ThrowawayUser* user = nullptr) {
    if (bundle.empty()) {
      bundle = bundle_;
    }
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", (dir_.path() / "home").string()},
        {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
        {"DISPLAY", ""},
        {std::string(platform::kPlatformRootVariable), root_.string()}};
    // Unless the test plays the release hosts itself.
    if (std::none_of(extra.begin(), extra.end(), [](const auto& entry) {
          return entry.first == test::kReleaseHostsVariable;
        })) {
      env.push_back(test::closed_release_hosts());
    }
    env.insert(env.end(), extra.begin(), extra.end());
    if (user == nullptr) {
      app_ = start(bundle / "Contents/MacOS/quorvine", std::move(env));
    } else {
      fs::permissions(dir_.path(),
                      fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
      // The home with the data this test wrote into it.
      ASSERT_TRUE(user->take(dir_.path() / "run"));
      ASSERT_TRUE(user->take(dir_.path() / "home"));
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "home")) {
        ASSERT_TRUE(user->take(entry.path())) << entry.path();
      }
      app_ =
          start("/usr/bin/setpriv", std::move(env),
                {"--reuid=" + std::to_string(user->uid()), "--regid=" + std::to_string(user->gid()),
                 "--init-groups", "--", (bundle / "Contents/MacOS/quorvine").string()});
    }
    pages_ = 0;
    if (!wait_for_page(1, 60s)) {
      FAIL() << "no page line: " << test::read_back(app_->out) << test::read_back(app_->err);
    }
  }

  // The application of `user` on the direct profile (or `profile`), in the namespace's network,
  // with `extra` in its environment.
  void start_on_direct_profile(const test::ThrowawayUser& user,
                               std::vector<std::pair<std::string, std::string>> extra = {},
                               std::string_view profile = kDirectProfile) {
    prepare_network();
    ASSERT_FALSE(HasFatalFailure());
    write_direct_profile(profile);
    ASSERT_FALSE(HasFatalFailure());
    extra.push_back(serve_check_targets());
    start_app(std::move(extra), {}, &user);
  }

  // Takes the page address of the process's `nth` start (it prints one line each time).
  bool wait_for_page(std::size_t nth, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = test::read_back(app_->out);
      std::size_t at = std::string::npos;
      for (std::size_t found = 0, from = 0;
           found < nth && (at = out.find(kPageLine, from)) != std::string::npos; ++found) {
        from = at + kPageLine.size();
      }
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const std::string address =
            out.substr(at + kPageLine.size(), out.find('\n', at) - at - kPageLine.size());
        port_ = std::stoi(address.substr(address.rfind(':') + 1));
        secret_ = address.substr(address.find('#') + 1);
        pages_ = std::max(pages_, nth);
        return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // A command's reply, or none when it was refused or not answered in time.
  std::optional<json> try_invoke(const std::string& name, const std::string& args = "{}",
                                 std::chrono::seconds limit = 180s) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(limit);
    const auto result = client.Post("/invoke/" + name, {{"Authorization", "Bearer " + secret_}},
                                    args, "application/json");
    if (!result || result->get_header_value("Quorvine-Outcome") != "ok") {
      return std::nullopt;
    }
    return json::parse(result->body, nullptr, false);
  }

  // A command's outcome: whether it succeeded, and its reply or its error record.
  std::pair<bool, json> call(const std::string& name, const std::string& args = "{}") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(180s);
    const auto result = client.Post("/invoke/" + name, {{"Authorization", "Bearer " + secret_}},
                                    args, "application/json");
    EXPECT_TRUE(result) << name;
    if (!result) {
      return {false, json()};
    }
    return {result->get_header_value("Quorvine-Outcome") == "ok",
            json::parse(result->body, nullptr, false)};
  }

  json invoke(const std::string& name, const std::string& args = "{}") {
    auto [ok, reply] = call(name, args);
    EXPECT_TRUE(ok) << name << ": " << reply;
    return reply;
  }

  // Installs the helper over the bridge and waits until the daemon launchd started answers. An
  // ordinary user's application that started without the identity starts again to carry it once
  // launchd marked its executable (`restarts`); the test then follows it to its new page.
  void install_helper(bool restarts = false) {
    const std::size_t page = pages_;
    json status = invoke("install_tun_helper");
    if (restarts) {
      ASSERT_TRUE(wait_for_page(page + 1, 120s))
          << test::read_back(app_->out) << test::read_back(app_->err);
      status = json();
    }
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (field(status, "state") != "ready" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(300ms);
      status = try_invoke("tun_helper_status", "{}", 30s).value_or(json());
    }
    ASSERT_EQ(field(status, "state"), "ready") << status << test::read_back(launchd_->err);
    EXPECT_EQ(pages_, restarts ? page + 1 : page) << test::read_back(app_->out);
  }

  fs::path data_folder() const {
    return dir_.path() / "home/Library/Application Support" /
           std::string(storage::kApplicationIdentifier);
  }

  // The machine's network, inside the namespace: one primary service on en0 in the network
  // configuration, and an uplink (a TUN device nobody reads) with the default route, which TUN
  // mode takes over and gives back. Both are put back when the test ends.
  void prepare_network() {
    namespace net = platform::network_state;
    net::State state;
    net::Service primary = test::primary_ethernet();
    state.services = {primary};
    state.default_route_interface = "en0";
    network_file_ = net::state_path(root_);
    if (fs::exists(network_file_)) {
      saved_network_ = test::file_text(network_file_);
    }
    ASSERT_TRUE(net::write(root_, state));
    original_network_ = net::to_json(*net::read(root_));

    (void)ip("link set lo up");
    (void)ip("tuntap add dev q58uplink mode tun");
    (void)ip("link set q58uplink up");
    (void)ip("addr add 192.0.2.10/24 dev q58uplink");
    (void)ip("route add default via 192.0.2.1 dev q58uplink");
    routes_before_ = ip("route show table all");
    ASSERT_NE(ip("route get 1.1.1.1").find("dev q58uplink"), std::string::npos);
  }

  // The application's data: a direct profile (or `profile`), active, on free ports.
  void write_direct_profile(std::string_view profile = kDirectProfile) {
    fs::create_directories(data_folder());
    mixed_ = test::free_port();
    controller_ = test::free_port();
    auto store = storage::AppStorage::from_root(data_folder());
    ASSERT_TRUE(store) << store.error().display();
    auto settings = *store->settings();
    settings.mixed_port = mixed_;
    settings.controller_port = controller_;
    ASSERT_TRUE(store->save_settings(settings));
    auto record = store->create_profile("p", models::InlineSource{.label = "p"});
    ASSERT_TRUE(record);
    auto revision = store->save_revision(
        record->id, std::string(profile), std::string(profile), std::nullopt,
        models::ValidationReport{
            .valid = true, .warnings = {}, .errors = {}, .native_core_validated = true},
        record->openai_policy);
    ASSERT_TRUE(revision);
    ASSERT_TRUE(store->select_revision(record->id, revision->id, true, std::nullopt));
  }

  // The connection checks' targets, served on this machine; the environment that points the
  // application at them.
  std::pair<std::string, std::string> serve_check_targets() {
    site_ = std::make_unique<httplib::Server>();
    site_->Get("/generate_204",
               [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    site_->Get("/models",
               [](const httplib::Request&, httplib::Response& response) { response.status = 401; });
    const int site_port = site_->bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { site_->listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(site_port);
    const json targets = {{{"name", "google"},
                           {"url", base + "/generate_204"},
                           {"expectedStatus", 204},
                           {"advisory", false}},
                          {{"name", "cloudflare"},
                           {"url", base + "/generate_204"},
                           {"expectedStatus", 204},
                           {"advisory", false}},
                          {{"name", "openai"},
                           {"url", base + "/models"},
                           {"expectedStatus", 401},
                           {"advisory", true}}};
    return {"QUORVINE_SAFETY_TARGETS_FOR_TEST", targets.dump()};
  }

  // The helper's device carries the namespace's traffic.
  void expect_tun_routed(const std::vector<std::string>& devices) {
    ASSERT_EQ(devices.size(), 1U) << ip("link show") << invoke("application_logs").dump()
                                  << invoke("runtime_logs", R"({"limit":50})").dump();
    EXPECT_NE(ip("link show dev " + devices.front()).find(",UP"), std::string::npos)
        << ip("link show");
    EXPECT_NE(ip("route get 1.1.1.1").find("dev " + devices.front()), std::string::npos)
        << ip("route show table all");
  }

  // After a stop: no device, the routes and the network configuration as they were, the
  // kernel's ports free again (within the release window of a TUN kernel's ports).
  void expect_nothing_left() {
    EXPECT_TRUE(eventually([] { return utun_devices().empty(); }, 30s)) << ip("link show");
    EXPECT_NE(ip("route get 1.1.1.1").find("dev q58uplink"), std::string::npos);
    EXPECT_EQ(ip("route show table all"), routes_before_);
    EXPECT_TRUE(eventually([&] { return port_free(mixed_) && port_free(controller_); }, 35s));
    EXPECT_EQ(platform::network_state::to_json(*platform::network_state::read(root_)),
              original_network_);
  }

  // Started at `current` after an upgrade from `source`, the application has bound the helper to
  // itself again: the log shows the recovery and then the helper ready, the hand-over's marker is
  // gone, the job is enabled for this version, and the helper launchd runs answers as `current`.
  void expect_helper_bound_again(const std::string& source, const std::string& current) {
    const auto log = [&] { return test::file_text(data_folder() / "app-log-v1.json"); };
    const std::string ready = "TUN recovery stage=ready version=" + current + " protocol=3";
    EXPECT_TRUE(eventually([&] { return log().find(ready) != std::string::npos; }, 120s))
        << log() << test::read_back(launchd_->err);
    const std::string text = log();
    const auto recover =
        text.find("TUN recovery stage=recover source=" + source + " current=" + current);
    ASSERT_NE(recover, std::string::npos) << text;
    EXPECT_LT(recover, text.find(ready));
    EXPECT_TRUE(eventually(
        [&] { return !fs::exists(data_folder() / "macos-service-upgrade-v1.json"); }, 30s));
    json status;
    EXPECT_TRUE(eventually(
        [&] {
          status = invoke("tun_helper_status");
          return field(status, "state") == "ready" && field(status, "helperVersion") == current;
        },
        60s))
        << status;
    const auto state = registry::read(root_);
    ASSERT_TRUE(state);
    const registry::Registration& job = state->services.at("com.nolbrek.pallidon.tun-helper.plist");
    EXPECT_EQ(job.status, registry::kEnabled);
    EXPECT_EQ(job.bundle_version, current);
  }

  // The switch to TUN mode, refused or left off; what the application said.
  testing::AssertionResult tun_refused() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(180s);
    const auto result =
        client.Post("/invoke/proxy_control_action", {{"Authorization", "Bearer " + secret_}},
                    R"({"request":{"action":"switch","mode":"tun"}})", "application/json");
    if (!result) {
      return testing::AssertionFailure() << "no answer";
    }
    const json answer = json::parse(result->body, nullptr, false);
    if (result->get_header_value("Quorvine-Outcome") == "ok" &&
        field(answer, "network", "tunActive") == true) {
      return testing::AssertionFailure() << "TUN mode is on: " << result->body;
    }
    return testing::AssertionSuccess() << result->body;
  }

  // Another program of the user: the intruder with `args`, run as `user`; its first line.
  json intrude(const test::ThrowawayUser& user, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"--reuid=" + std::to_string(user.uid()),
                                        "--regid=" + std::to_string(user.gid()), "--init-groups",
                                        "--", QUORVINE_INTRUDER};
    command.insert(command.end(), args.begin(), args.end());
    Program intruder = start("/usr/bin/setpriv", {}, command);
    const auto ended = intruder.child.wait_for(60s);
    EXPECT_TRUE(ended && *ended);
    const std::string out = test::read_back(intruder.out);
    const json line = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    EXPECT_FALSE(line.is_discarded()) << out << test::read_back(intruder.err);
    return line;
  }

  // Every way the intruder tries into the process `pid` fails: no tracer, no memory, none of its
  // descriptors.
  void expect_out_of_reach(const test::ThrowawayUser& user, pid_t pid, std::string_view what) {
    SCOPED_TRACE(std::string(what));
    const json tried = intrude(user, {"attach", std::to_string(pid)});
    EXPECT_EQ(field(tried, "attached"), false) << tried;
    EXPECT_EQ(field(tried, "memory_writable"), false) << tried;
    EXPECT_EQ(field(tried, "descriptors_copied"), 0) << tried;
    EXPECT_EQ(field(tried, "copy_error"), json("Operation not permitted")) << tried;
  }

  // A copy of the built kernel outside the bundle, for the application to run as its own
  // (MIHOMO_BIN): the helper then runs the bundle's kernel as root in TUN mode.
  std::pair<std::string, std::string> own_kernel_elsewhere() {
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(bundle_ / "Contents/MacOS/mihomo", elsewhere / "mihomo");
    return {"MIHOMO_BIN", (elsewhere / "mihomo").string()};
  }

  // The helper's root-owned folder for `uid`.
  fs::path staging_folder(uid_t uid) const {
    return platform::under_root(root_, tun_service::daemon::kRootRuntimeFolder) /
           std::to_string(uid);
  }

  // Temporary files a staging left in `folder`.
  static std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.') || name.find(".next") != std::string::npos) {
        found.push_back(name);
      }
    }
    return found;
  }

  test::TempDir dir_;
  fs::path root_;
  std::optional<registry::State> saved_;
  fs::path network_file_;
  std::optional<std::string> saved_network_;
  std::string original_network_;
  std::string routes_before_;
  std::uint16_t mixed_ = 0;
  std::uint16_t controller_ = 0;
  std::unique_ptr<httplib::Server> site_;
  std::thread serving_;
  std::optional<test::ThrowawayUser> user_;
  std::optional<Program> launchd_;
  std::optional<std::string> network_before_;
  std::optional<Program> app_;
  fs::path bundle_;
  std::size_t pages_ = 0;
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

// Started after an upgrade from 0.7.53, the application binds the helper to itself again: the
// hand-over's marker leads to the post-upgrade registration, launchd starts the helper, and once it
// answers as 0.7.54 the marker is gone.
TEST_F(HelperInstallTest, StartAfterAnUpgradeRegistersTheHelperAgain) {
  fs::create_directories(data_folder());
  const fs::path marker = data_folder() / "macos-service-upgrade-v1.json";
  const json recorded = {{"schema", 1},
                         {"identifier", "com.nolbrek.pallidon"},
                         {"bundlePath", fs::canonical(bundle_).string()},
                         {"sourceVersion", "0.7.53"},
                         {"targetVersion", "0.7.54"},
                         {"tunWasEnabled", true},
                         {"loginWasEnabled", false}};
  std::ofstream(marker) << recorded.dump();
  start_app();
  ASSERT_FALSE(HasFatalFailure());
  expect_helper_bound_again("0.7.53", "0.7.54");
}

// Releases a test makes are signed with the tests' keys, and run by the tests' builds of the
// application, its helper and launchd, which trust those keys only: what an ordinary user is handed
// during the test never passes for a release of the build's.
class TestReleaseTest : public HelperInstallTest {
 protected:
  void SetUp() override {
    // Run from outside a platform root, launchd serves the build's.
    fs::copy_file(QUORVINE_TEST_LAUNCHD, dir_.path() / "test-launchd");
    HelperInstallTest::SetUp();
  }
  fs::path launchd_program() const override { return dir_.path() / "test-launchd"; }
};

// An update replaces a bundle whose helper is installed: the check, download and install run
// against a loopback release host, the next release starts in the old process's place, binds the
// helper to itself again, and launchd then runs the next release's helper.
TEST_F(TestReleaseTest, AnUpdateRestartsIntoTheNextReleaseWithItsHelperRegisteredAgain) {
  const test::ReleaseSigning signing{QUORVINE_CODESIGN_TOOL, QUORVINE_TEST_SIGNING_KEY,
                                     QUORVINE_TEST_TEAM};
  const fs::path built = QUORVINE_BUILT_BUNDLE;
  const fs::path job =
      built / "Contents/Library/LaunchDaemons" / "com.nolbrek.pallidon.tun-helper.plist";
  const fs::path kernel = built / "Contents/MacOS/mihomo";
  const fs::path applications = dir_.path() / "Applications";
  const fs::path bundle =
      test::make_release_app(applications, "Quorvine", "0.7.54", QUORVINE_TEST_CURRENT_RELEASE,
                             signing, test::ReleaseHelper{QUORVINE_TEST_HELPER, kernel, job});
  const test::ReleaseHost host(
      dir_.path(),
      test::make_release_app(dir_.path() / "release", "Quorvine", "0.7.55",
                             QUORVINE_TEST_NEXT_RELEASE, signing,
                             test::ReleaseHelper{QUORVINE_TEST_NEXT_RELEASE_HELPER, kernel, job}),
      "0.7.55", {QUORVINE_UPDATE_SIGN_TOOL, QUORVINE_TEST_UPDATE_KEY});
  // The user's own copy of the release, which the update replaces.
  const test::ThrowawayUser& user = user_.emplace();
  ASSERT_TRUE(user.made()) << user.failure();
  ASSERT_TRUE(user.take(applications));
  for (const auto& entry : fs::recursive_directory_iterator(applications)) {
    ASSERT_TRUE(user.take(entry.path())) << entry.path();
  }
  start_app(host.environment(), bundle, &user);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(invoke("app_info")["version"], "0.7.54");
  install_helper(true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(invoke("tun_helper_status")["helperVersion"], "0.7.54");
  const auto old_helper = registry::read(root_)->jobs.at("com.nolbrek.pallidon.tun-helper").pid;
  ASSERT_TRUE(old_helper);

  // The background check may hold the operation slot for a moment.
  std::optional<json> checked;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!(checked = try_invoke("check_app_update")) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(checked) << test::read_back(app_->err);
  ASSERT_EQ((*checked)["info"]["latestVersion"], "v0.7.55") << *checked;
  const json downloaded = invoke("download_app_update", R"({"versionTag":"v0.7.55"})");
  ASSERT_EQ(downloaded["phase"], "ready") << downloaded;

  // A successful install never answers: the process starts again in its place.
  std::thread install([port = port_, secret = secret_] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(180s);
    (void)client.Post("/invoke/install_app_update", {{"Authorization", "Bearer " + secret}},
                      R"({"versionTag":"v0.7.55","confirmed":true})", "application/json");
  });
  const bool restarted = wait_for_page(pages_ + 1, 180s);
  install.join();
  ASSERT_TRUE(restarted) << test::read_back(app_->out) << test::read_back(app_->err);
  EXPECT_EQ(invoke("app_info")["version"], "0.7.55");
  const json update = invoke("app_update_status");
  EXPECT_EQ(update["lastInstall"], "已确认启动 v0.7.55；辅助服务状态单独显示。") << update;
  EXPECT_TRUE(test::staging_folders(applications).empty());

  expect_helper_bound_again("0.7.54", "0.7.55");
  // The old release's helper was stopped, not left beside the new one.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*old_helper)));
  EXPECT_EQ(registry::read(root_)->services.at("com.nolbrek.pallidon.tun-helper.plist").bundle,
            fs::canonical(bundle));
  // The identity went along into the checked new version, whose executable launchd marked when
  // it bound the helper again: no further start was needed.
  EXPECT_TRUE(platform::process_integrity::marked(bundle / "Contents/MacOS/quorvine"));
  EXPECT_TRUE(carries_identity(app_->child.pid()));
  EXPECT_FALSE(dumpable(app_->child.pid()));
}

// TUN mode over the page bridge: the installed helper opens the device for the application's
// kernel and routes the namespace's traffic into it; the stop gives everything back, and an
// application killed in TUN mode loses its session to the helper's watchdog.
TEST_F(HelperInstallTest, TunModeStartsKeepsItsLeaseAndStopsCleanly) {
  prepare_network();
  ASSERT_FALSE(HasFatalFailure());
  write_direct_profile();
  ASSERT_FALSE(HasFatalFailure());
  start_app({serve_check_targets()});
  ASSERT_FALSE(HasFatalFailure());
  install_helper();
  ASSERT_FALSE(HasFatalFailure());

  // The preflight stages the configuration with the helper and leaves the mode as it was.
  const json settings_before = invoke("get_settings");
  EXPECT_TRUE(invoke("prepare_tun_active_profile").is_null());
  EXPECT_EQ(invoke("get_settings")["networkMode"], settings_before["networkMode"]);

  invoke("set_network_mode", R"({"mode":"tun"})");
  EXPECT_EQ(invoke("get_settings")["networkMode"], "tun");
  const json started = invoke("start_active_profile");
  ASSERT_EQ(started["phase"], "running") << started << test::read_back(app_->err);

  const auto devices = utun_devices();
  expect_tun_routed(devices);
  ASSERT_FALSE(HasFatalFailure());
  // The status answers at once with what its reads have found so far: TUN shows once the entry
  // point was read for this run.
  json control = invoke("proxy_control_status");
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       control["network"]["tunActive"] != true && std::chrono::steady_clock::now() < give_up;
       control = invoke("proxy_control_status")) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(control["network"]["tunActive"], true) << control;
  const json helper = invoke("tun_helper_status");
  EXPECT_EQ(helper["state"], "ready") << helper;

  // Past the helper's watchdog bound (60 s and three checks), the heartbeats keep the session.
  std::this_thread::sleep_for(75s);
  EXPECT_EQ(utun_devices(), devices);
  EXPECT_EQ(invoke("runtime_status")["phase"], "running");
  EXPECT_NE(ip("route get 1.1.1.1").find("dev " + devices.front()), std::string::npos);

  const json stopped = invoke("stop_mihomo");
  EXPECT_EQ(stopped["phase"], "stopped") << stopped;
  expect_nothing_left();

  // Killed in TUN mode, the application leaves its session to the helper's watchdog.
  const json again = invoke("start_active_profile");
  ASSERT_EQ(again["phase"], "running") << again << test::read_back(app_->err);
  ASSERT_EQ(utun_devices().size(), 1U);
  ::kill(app_->child.pid(), SIGKILL);
  (void)app_->child.wait_for(30s);
  app_.reset();
  EXPECT_TRUE(eventually([] { return utun_devices().empty(); }, 150s)) << ip("link show");
  EXPECT_NE(ip("route get 1.1.1.1").find("dev q58uplink"), std::string::npos);
}

// The application of an ordinary user, with launchd as root: the user installs the helper from
// the settings (launchd registers it for the user's bundle and starts it as root), switches TUN
// on and off as the page's switch does, and nothing is left behind.
TEST_F(HelperInstallTest, AnOrdinaryUserInstallsTheHelperAndSwitchesTunOnAndOff) {
  // Made here, removed after the application ended.
  const test::ThrowawayUser& user = user_.emplace();
  ASSERT_TRUE(user.made()) << user.failure();
  start_on_direct_profile(user);
  ASSERT_FALSE(HasFatalFailure());

  // The registry is launchd's: the user reads it and asks launchd to change it.
  const json before = invoke("tun_helper_status");
  EXPECT_TRUE(before["state"] == "not_installed" || before["state"] == "checking") << before;
  struct stat registry_file {};
  ASSERT_EQ(::stat(registry::state_path(root_).c_str(), &registry_file), 0);
  EXPECT_EQ(registry_file.st_uid, 0U);
  EXPECT_EQ(registry_file.st_mode & 0777, 0644U);
  // Started before launchd marked its executable, the application starts again to carry the
  // identity; from then on no other program of the user gets into it.
  EXPECT_FALSE(carries_identity(app_->child.pid()));
  install_helper(true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(platform::process_integrity::marked(bundle_ / "Contents/MacOS/quorvine"));
  EXPECT_TRUE(carries_identity(app_->child.pid()));
  EXPECT_FALSE(dumpable(app_->child.pid()));
  const auto state = registry::read(root_);
  ASSERT_TRUE(state);
  const registry::Registration& job = state->services.at("com.nolbrek.pallidon.tun-helper.plist");
  EXPECT_EQ(job.owner, user.uid());
  EXPECT_EQ(job.bundle, fs::canonical(bundle_));

  const json on = invoke("proxy_control_action", R"({"request":{"action":"switch","mode":"tun"}})");
  EXPECT_EQ(on["network"]["tunActive"], true) << on << test::read_back(app_->err);
  expect_tun_routed(utun_devices());
  ASSERT_FALSE(HasFatalFailure());
  // The kernel that holds the device carries the identity too.
  const std::optional<pid_t> kernel = user_kernel(user);
  ASSERT_TRUE(kernel);
  EXPECT_TRUE(carries_identity(*kernel));
  EXPECT_FALSE(dumpable(*kernel));

  const json off = invoke("proxy_control_action", R"({"request":{"action":"stop"}})");
  EXPECT_EQ(off["network"]["tunActive"], false) << off;
  expect_nothing_left();
  // The helper's answer is cached for a moment: a read right after the stop may still show the
  // session it ended.
  json helper;
  EXPECT_TRUE(eventually(
      [&] {
        helper = invoke("tun_helper_status");
        return helper["runtimeRunning"] == false;
      },
      10s))
      << helper;
  EXPECT_EQ(helper["state"], "ready") << helper;
  // No kernel of the user's is left running.
  for (const pid_t pid : user.processes()) {
    std::error_code gone;
    const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
    EXPECT_NE(executable.filename(), "mihomo") << pid;
  }
}

// The application of an ordinary user with TUN on, and what another program of the same user
// tries against it: the application, its status-menu worker, a window and an open panel started
// from its executable, and the kernel that holds the helper's device are each out of reach (no
// tracer, no memory, no descriptor: the device cannot be copied out of the kernel). The toolkit's
// processes gave the identity up and stayed protected.
TEST_F(HelperInstallTest, NoOtherProgramOfTheUserGetsIntoTheApplicationItsProcessesOrItsKernel) {
  const test::ThrowawayUser& user = user_.emplace();
  ASSERT_TRUE(user.made()) << user.failure();
  start_on_direct_profile(user);
  ASSERT_FALSE(HasFatalFailure());
  install_helper(true);
  ASSERT_FALSE(HasFatalFailure());
  const json on = invoke("proxy_control_action", R"({"request":{"action":"switch","mode":"tun"}})");
  ASSERT_EQ(field(on, "network", "tunActive"), true) << on << test::read_back(app_->err);
  const std::optional<pid_t> kernel = user_kernel(user);
  ASSERT_TRUE(kernel);
  expect_out_of_reach(user, *kernel, "the kernel that holds the device");
  expect_out_of_reach(user, app_->child.pid(), "the application");
  const std::optional<pid_t> worker =
      process_named(user, "quorvine", "--quorvine-status-menu-worker");
  ASSERT_TRUE(worker);
  EXPECT_FALSE(carries_identity(*worker));
  expect_out_of_reach(user, *worker, "the status-menu worker");

  // The window and the open panel need a display: each started from the executable as the
  // application starts them.
  const bool xvfb = fs::exists("/usr/bin/Xvfb");
  if (!xvfb && std::getenv("QUORVINE_REQUIRE_DESKTOP") != nullptr) {
    FAIL() << "Xvfb is required here but missing";
  }
  if (xvfb) {
    Program display = start("/usr/bin/Xvfb", {}, {"-displayfd", "1", "-nolisten", "tcp"});
    std::string number;
    ASSERT_TRUE(eventually(
        [&] {
          number = test::read_back(display.out);
          return number.find('\n') != std::string::npos;
        },
        30s));
    const std::string on_display = ":" + number.substr(0, number.find('\n'));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const process::Fd ours(ends[0]);
    const process::Fd theirs(ends[1]);
    const fs::path executable = bundle_ / "Contents/MacOS/quorvine";
    const std::vector<std::pair<std::string, std::string>> env = {
        {"DISPLAY", on_display},
        {"HOME", (dir_.path() / "home").string()},
        {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
        {"NO_AT_BRIDGE", "1"}};
    const std::vector<std::string> as_user = {"--reuid=" + std::to_string(user.uid()),
                                              "--regid=" + std::to_string(user.gid()),
                                              "--init-groups", "--", executable.string()};
    std::vector<std::string> window_args = as_user;
    window_args.insert(window_args.end(),
                       {"--quorvine-window-process", std::to_string(theirs.get())});
    process::Command window_command;
    window_command.program = "/usr/bin/setpriv";
    window_command.args = window_args;
    window_command.env = env;
    window_command.inherit_fd = theirs.get();
    window_command.die_with_parent = true;
    auto window = process::spawn(std::move(window_command));
    ASSERT_TRUE(window) << window.error().message();
    std::vector<std::string> panel_args = as_user;
    panel_args.insert(panel_args.end(), {"--quorvine-open-panel", "Intruder"});
    Program panel = start("/usr/bin/setpriv", env, panel_args);
    for (const auto& [pid, what] : {std::pair<pid_t, std::string_view>{window->pid(), "window"},
                                    {panel.child.pid(), "open panel"}}) {
      SCOPED_TRACE(std::string(what));
      // Running the executable, the toolkit started: the identity given up.
      ASSERT_TRUE(eventually(
          [&, pid = pid] {
            std::error_code gone;
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone) == executable &&
                   test::file_text("/proc/" + std::to_string(pid) + "/status")
                           .find("\nGid:\t" + std::to_string(user.gid()) + "\t" +
                                 std::to_string(user.gid())) != std::string::npos;
          },
          60s));
      expect_out_of_reach(user, pid, what);
    }
    EXPECT_FALSE(window->try_wait().value_or(std::nullopt)) << "the window ended early";
    (void)window->kill_and_reap();
    (void)panel.child.kill_and_reap();
    (void)display.child.kill_and_reap();
  }

  const json off = invoke("proxy_control_action", R"({"request":{"action":"stop"}})");
  EXPECT_EQ(field(off, "network", "tunActive"), false) << off;
  expect_nothing_left();
}

// A program of the user starts the application traced from its exec, the moment the process is
// wholly the tracer's: it runs without the identity, and the helper serves it nothing.
TEST_F(HelperInstallTest, AnApplicationTracedFromItsExecIsNotServed) {
  const test::ThrowawayUser& user = user_.emplace();
  ASSERT_TRUE(user.made()) << user.failure();
  start_app({}, {}, &user);
  ASSERT_FALSE(HasFatalFailure());
  install_helper(true);
  ASSERT_FALSE(HasFatalFailure());

  // A second instance of its own, traced.
  for (const char* folder : {"home2", "run2"}) {
    fs::create_directories(dir_.path() / folder);
    fs::permissions(dir_.path() / folder, fs::perms::owner_all);
    ASSERT_TRUE(user.take(dir_.path() / folder));
  }
  Program traced =
      start("/usr/bin/setpriv",
            {{"HOME", (dir_.path() / "home2").string()},
             {"XDG_RUNTIME_DIR", (dir_.path() / "run2").string()},
             {"DISPLAY", ""},
             {std::string(platform::kPlatformRootVariable), root_.string()},
             test::closed_release_hosts()},
            {"--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
             "--init-groups", "--", QUORVINE_INTRUDER, "trace-exec",
             (bundle_ / "Contents/MacOS/quorvine").string()});
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        out = test::read_back(traced.out);
        return out.find(std::string(kPageLine)) != std::string::npos &&
               out.find('\n', out.find(std::string(kPageLine))) != std::string::npos;
      },
      60s))
      << out << test::read_back(traced.err);
  const json stop = json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_EQ(stop["stopped"], true) << out;
  // The tracer held a process of the signed executable that it could write into.
  EXPECT_EQ(stop["memory_writable"], true) << stop;
  EXPECT_EQ(stop["effective_group"], stop["real_group"]) << stop;

  const std::string address = out.substr(out.find(std::string(kPageLine)) + kPageLine.size());
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const std::string secret = address.substr(address.find('#') + 1, 64);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120s);
  json status;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    const auto answer =
        client.Post("/invoke/tun_helper_status", {{"Authorization", "Bearer " + secret}}, "{}",
                    "application/json");
    ASSERT_TRUE(answer);
    status = json::parse(answer->body, nullptr, false);
    if (status["state"] != "checking") {
      break;
    }
    std::this_thread::sleep_for(300ms);
  } while (std::chrono::steady_clock::now() < deadline);
  // Refused by the helper, which serves the application's own instance all the while.
  EXPECT_EQ(status["state"], "unreachable") << status;
  EXPECT_EQ(status["lastError"], "TUN Helper 连接被拒绝或服务未运行") << status;
  EXPECT_EQ(invoke("tun_helper_status")["state"], "ready");
  EXPECT_TRUE(utun_devices().empty());
  ::kill(traced.child.pid(), SIGTERM);
  (void)traced.child.wait_for(30s);
}

// The loader's ways in: a library preloaded that moves its code into anonymous memory, and an
// audit library. The application started from its marked executable never runs them, and is
// served as itself.
TEST_F(HelperInstallTest, PreloadedAndAuditLibrariesNeverRunInTheApplication) {
  const test::ThrowawayUser& user = user_.emplace();
  ASSERT_TRUE(user.made()) << user.failure();
  start_app({}, {}, &user);
  ASSERT_FALSE(HasFatalFailure());
  install_helper(true);
  ASSERT_FALSE(HasFatalFailure());
  ::kill(app_->child.pid(), SIGTERM);
  ASSERT_TRUE(app_->child.wait_for(60s).value_or(std::nullopt));
  app_.reset();

  const fs::path libraries = dir_.path() / "libraries";
  fs::create_directories(libraries);
  fs::copy_file(QUORVINE_RELOCATING_LIBRARY, libraries / "relocating.so");
  fs::copy_file(QUORVINE_AUDIT_LIBRARY, libraries / "audit.so");
  start_app({{"LD_PRELOAD", (libraries / "relocating.so").string()},
             {"LD_AUDIT", (libraries / "audit.so").string()}},
            {}, &user);
  ASSERT_FALSE(HasFatalFailure());
  json status;
  EXPECT_TRUE(eventually(
      [&] {
        status = invoke("tun_helper_status");
        return status["state"] == "ready";
      },
      60s))
      << status << test::read_back(launchd_->err);
  const std::string said = test::read_back(app_->err);
  EXPECT_EQ(said.find("into quorvine"), std::string::npos) << said;
  EXPECT_TRUE(carries_identity(app_->child.pid()));
}

// The user's bundle is the user's own: right after the helper checked its kernel, the user grows
// it (300 MiB, sparse) and shrinks it again, over and over, while the application prepares TUN.
// Each prepare stages the kernel exactly as it was checked, or refuses with a clear text; the
// helper never writes more than the checked kernel, and leaves no temporary file behind.
TEST_F(HelperInstallTest, AKernelGrownAfterItsCheckIsNeverCopiedWhole) {
  const test::ThrowawayUser& user = user_.emplace();
  ASSERT_TRUE(user.made()) << user.failure();
  // The application tests configurations with a kernel of its own: the one being grown is the
  // helper's alone to read.
  start_on_direct_profile(user, {own_kernel_elsewhere()});
  ASSERT_FALSE(HasFatalFailure());
  install_helper(true);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path kernel = bundle_ / "Contents/MacOS/mihomo";
  const std::string original = test::file_text(kernel);
  ASSERT_TRUE(user.take(kernel));
  const fs::path staged = staging_folder(user.uid());

  std::atomic<bool> sampling{true};
  std::atomic<std::uintmax_t> largest{0};
  std::thread sampler([&] {
    while (sampling) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(staged, ignored)) {
        // A temporary file may be gone (renamed or removed) by the time it is looked at.
        std::error_code gone;
        const std::uintmax_t size = entry.file_size(gone);
        if (!gone) {
          largest = std::max<std::uintmax_t>(largest, size);
        }
      }
    }
  });
  Program grower =
      start("/usr/bin/setpriv", {},
            {"--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
             "--init-groups", "--", QUORVINE_INTRUDER, "grow", kernel.string(), "8000"});
  std::vector<std::string> refusals;
  int prepared = 0;
  while (!grower.child.try_wait().value_or(std::nullopt) || prepared + refusals.size() < 3) {
    const auto [ok, reply] = call("prepare_tun_active_profile");
    if (ok) {
      ++prepared;
      EXPECT_EQ(test::file_text(staged / "mihomo"), original);
    } else {
      refusals.push_back(reply.value("message", reply.dump()));
    }
    EXPECT_EQ(leftovers(staged), std::vector<std::string>{});
  }
  (void)grower.child.wait_for(60s);
  sampling = false;
  sampler.join();
  const json grown = json::parse(test::read_back(grower.out), nullptr, false);
  EXPECT_GT(grown.value("grows", 0), 0) << grown;
  EXPECT_GT(grown.value("breaks", 0), 0) << "the user never caught the helper holding the kernel";
  EXPECT_FALSE(refusals.empty());
  for (const std::string& refusal : refusals) {
    EXPECT_TRUE(contains(refusal, std::string(tun_service::daemon::kBundleKernelChangedText)) ||
                contains(refusal, "代码签名无效：OSStatus -67061"))
        << refusal;
  }
  EXPECT_LE(largest, original.size());

  // Left as it was, the kernel stages again.
  ASSERT_EQ(test::file_text(kernel), original);
  const auto [ok, reply] = call("prepare_tun_active_profile");
  EXPECT_TRUE(ok) << reply;
  EXPECT_EQ(test::file_text(staged / "mihomo"), original);
  EXPECT_EQ(leftovers(staged), std::vector<std::string>{});
}

// TUN through the helper's own kernel, which runs as root (the application's kernel is not the
// bundle's, so the helper runs the bundle's): another program of the user that reads every file
// of the user, and what it can read of the user's processes, finds no secret its controller
// answers to; every profile change carrying an option the helper's policy refuses is refused
// with the policy's text, and the kernel's configuration, read back from it, stays as it was.
// The application's own calls get through: a clean profile change, a node choice, TUN off.
TEST_F(HelperInstallTest, TheRootKernelTakesNothingTheHelperRefusesAndAnswersNoOtherProgram) {
  const test::ThrowawayUser& user = user_.emplace();
  ASSERT_TRUE(user.made()) << user.failure();
  constexpr std::string_view kGroupProfile =
      "proxies:\n  - {name: n1, type: http, server: 127.0.0.1, port: 9}\n"
      "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, n1]}\n"
      "rules:\n  - MATCH,DIRECT\n";
  start_on_direct_profile(user, {own_kernel_elsewhere()}, kGroupProfile);
  ASSERT_FALSE(HasFatalFailure());
  install_helper(true);
  ASSERT_FALSE(HasFatalFailure());
  const json on = invoke("proxy_control_action", R"({"request":{"action":"switch","mode":"tun"}})");
  ASSERT_EQ(on["network"]["tunActive"], true) << on << test::read_back(app_->err);
  const json helper = invoke("tun_helper_status");
  ASSERT_EQ(helper["runtimeRunning"], true) << helper;
  const pid_t kernel_pid = helper["runtimePid"].get<pid_t>();
  // The helper runs it, as root.
  ASSERT_NE(test::file_text("/proc/" + std::to_string(kernel_pid) + "/status").find("\nUid:\t0\t"),
            std::string::npos);
  // Another program of the user.
  const auto store = storage::AppStorage::from_root(data_folder());
  ASSERT_TRUE(store);
  const std::string settings_secret = store->settings()->controller_secret;
  const json tried =
      intrude(user, {"controller", std::to_string(controller_), (dir_.path() / "home").string(),
                     (dir_.path() / "run").string()});
  EXPECT_EQ(tried["accepted"], json::array()) << tried["accepted"];
  EXPECT_EQ(tried["statuses"], json({{"401", tried["words"].get<int>() + 1}}));
  const auto words = tried["words_list"];
  EXPECT_NE(std::find(words.begin(), words.end(), settings_secret), words.end())
      << "the settings' secret was not among what the program read";

  std::string session_secret;
  {
    const std::string environment =
        test::file_text("/proc/" + std::to_string(kernel_pid) + "/environ");
    const std::string key = "CLASH_OVERRIDE_SECRET=";
    const std::size_t at = environment.find(key);
    ASSERT_NE(at, std::string::npos);
    session_secret =
        environment.substr(at + key.size(), environment.find('\0', at) - at - key.size());
  }
  httplib::Client kernel("127.0.0.1", controller_);
  const auto read_back = [&](const std::string& path) {
    const auto answer = kernel.Get(path, {{"Authorization", "Bearer " + session_secret}});
    EXPECT_TRUE(answer && answer->status == 200) << path;
    return answer ? json::parse(answer->body, nullptr, false) : json();
  };

  // Profile changes (a new profile is used at once) that the helper refuses: the kernel's
  // configuration stays the one it runs. A section the application drops itself never reaches
  // the kernel either.
  json running = read_back("/standin/config");
  const std::set<std::string> refused_by_helper = {
      "iptables", "ebpf", "ntp", "external-doh-server", "ss-config", "tuic-server"};
  for (const test::HostileTunConfig& section : test::refused_tun_sections()) {
    SCOPED_TRACE(section.name);
    const std::string key = section.text.substr(0, section.text.find(':'));
    const auto [ok, reply] = call(
        "create_inline_profile",
        json{{"displayName", section.name}, {"source", std::string(kGroupProfile) + section.text}}
            .dump());
    if (refused_by_helper.contains(section.name)) {
      EXPECT_FALSE(ok) << reply;
      EXPECT_TRUE(contains(reply.dump(), section.refusal_start)) << reply;
    }
    const json now = read_back("/standin/config");
    const auto& keys = now["keys"];
    EXPECT_EQ(std::find(keys.begin(), keys.end(), key), keys.end()) << now["text"];
    if (!ok) {
      EXPECT_EQ(now["text"], running["text"]);
    }
    running = now;
  }

  // A clean change gets through, and so does a node choice.
  std::string clean(kGroupProfile);
  clean.insert(clean.find("  - MATCH"), "  - DOMAIN-SUFFIX,example.com,DIRECT\n");
  const auto [changed, change] =
      call("create_inline_profile", json{{"displayName", "clean"}, {"source", clean}}.dump());
  ASSERT_TRUE(changed) << change;
  EXPECT_EQ(read_back("/rules")["rules"].size(), 2U);
  const json scope = invoke("get_proxies");
  const json chosen = invoke("select_proxy", json{{"group", "Proxy"},
                                                  {"proxy", "n1"},
                                                  {"profileId", scope["profileId"]},
                                                  {"revisionId", scope["revisionId"]},
                                                  {"modeRevision", scope["modeRevision"]}}
                                                 .dump());
  EXPECT_EQ(chosen["now"], "n1") << chosen;
  EXPECT_EQ(read_back("/proxies/Proxy")["now"], "n1");

  const json off = invoke("proxy_control_action", R"({"request":{"action":"stop"}})");
  EXPECT_EQ(off["network"]["tunActive"], false) << off;
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(kernel_pid)); }, 30s));
}

}  // namespace
}  // namespace quorvine

namespace quorvine {
namespace {

// What a user's own bundle of the build is: a copy of it, every file the user's.
fs::path own_bundle(const fs::path& parent, const test::ThrowawayUser& user) {
  const fs::path bundle = parent / "Quorvine.app";
  fs::create_directories(parent);
  fs::copy(QUORVINE_BUILT_BUNDLE, bundle, fs::copy_options::recursive);
  EXPECT_TRUE(user.take(bundle));
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    EXPECT_TRUE(user.take(entry.path())) << entry.path();
  }
  return bundle;
}

// What `user` runs, its standard output (it must end within a minute and succeed).
std::string run_as(const test::ThrowawayUser& user, const std::vector<std::string>& command,
                   bool must_succeed = true) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(user.uid()),
                                   "--regid=" + std::to_string(user.gid()), "--init-groups", "--"};
  args.insert(args.end(), command.begin(), command.end());
  Program program = start("/usr/bin/setpriv", {{"HOME", "/nonexistent"}}, args);
  const auto ended = program.child.wait_for(60s);
  EXPECT_TRUE(ended && *ended) << command.front();
  if (must_succeed) {
    EXPECT_TRUE(ended && *ended && (*ended)->success())
        << command.front() << ": " << test::read_back(program.err);
  }
  return test::read_back(program.out);
}

// A code-signing secret key as the signing tool takes it: 64 bytes in hex.
bool key_shaped(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.pop_back();
  }
  return text.size() == 128 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The processes the helper launchd runs has started: a kernel it runs as root.
std::vector<pid_t> helper_children(const fs::path& root) {
  std::vector<pid_t> found;
  const auto state = registry::read(root);
  if (!state) {
    return found;
  }
  const auto job = state->jobs.find("com.nolbrek.pallidon.tun-helper");
  if (job == state->jobs.end() || !job->second.pid) {
    return found;
  }
  const std::string parent = "\nPPid:\t" + std::to_string(*job->second.pid) + "\n";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        test::file_text(entry.path() / "status").find(parent) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// A program of the user signs a kernel with every key it can read (the build's tree, the sources
// and root's key store): none signs what root trusts. The user's kernel, put in the user's own
// bundle after the helper was installed, gets no group and no device; with the kernel taken from
// elsewhere (MIHOMO_BIN), the helper starts nothing as root.
TEST_F(HelperInstallTest, AKernelTheUserSignsWithEveryKeyItCanReadGetsNoGroupNoDeviceNoRootStart) {
  const test::ThrowawayUser& user = user_.emplace();
  ASSERT_TRUE(user.made()) << user.failure();
  bundle_ = own_bundle(dir_.path() / "own", user);
  ASSERT_FALSE(HasFatalFailure());
  start_on_direct_profile(user);
  ASSERT_FALSE(HasFatalFailure());
  install_helper(true);
  ASSERT_FALSE(HasFatalFailure());

  // The user's kernel: the stand-in kernel, a copy of the user's own.
  const fs::path work = dir_.path() / "attack";
  fs::create_directories(work);
  ASSERT_TRUE(user.take(work));
  const fs::path kernel = work / "mihomo";
  fs::copy_file(bundle_ / "Contents/MacOS/mihomo", kernel);
  ASSERT_TRUE(user.take(kernel));
  std::string listing;
  for (const char* place : {QUORVINE_BUILD_DIR, QUORVINE_SOURCE_DIR, "/var/lib/quorvine"}) {
    if (fs::exists(place)) {
      listing +=
          run_as(user, {"/usr/bin/find", place, "-type", "f", "-readable", "-size", "-8k"}, false);
    }
  }
  // The scan reached the folder of the build's key where the user may (its public half is
  // everyone's).
  const std::string public_half = std::string(QUORVINE_BUILD_DIR) + "/codesign/signing.pub";
  if (run_as(user, {"/bin/sh", "-c", "test -r \"$0\" && echo readable", public_half}, false) ==
      "readable\n") {
    EXPECT_NE(listing.find(public_half), std::string::npos) << listing;
  }
  std::vector<std::string> tried;
  std::vector<std::string> trusted;
  namespace signing = platform::code_signature;
  signing::Requirement kernel_requirement;
  kernel_requirement.identifier = "mihomo";
  kernel_requirement.team = QUORVINE_BUILT_TEAM;
  kernel_requirement.anchored = true;
  kernel_requirement.developer_id = true;
  std::istringstream lines(listing);
  std::set<std::string> files;
  for (std::string file; std::getline(lines, file);) {
    files.insert(file);
  }
  for (const std::string& file : files) {
    if (!key_shaped(test::file_text(file))) {
      continue;
    }
    tried.push_back(file);
    (void)run_as(user,
                 {QUORVINE_CODESIGN_TOOL, "--key", file, "--team", QUORVINE_BUILT_TEAM,
                  "--developer-id", "--identifier", "mihomo", "--executable", kernel.string()},
                 false);
    if (signing::check_validity(signing::StaticCode{kernel, false}, signing::kDefaultFlags,
                                &kernel_requirement) == signing::kStatusOk) {
      trusted.push_back(file);
    }
  }
  EXPECT_TRUE(trusted.empty()) << "a key the user reads signs what root trusts: "
                               << testing::PrintToString(trusted);
  // Signed with a key of the user's own where none could be read.
  const fs::path own_key = work / "own.key";
  std::ofstream(own_key) << signing::generate_key_pair().secret_hex << '\n';
  ASSERT_TRUE(user.take(own_key));
  if (trusted.empty()) {
    (void)run_as(user,
                 {QUORVINE_CODESIGN_TOOL, "--key", own_key.string(), "--team", QUORVINE_BUILT_TEAM,
                  "--developer-id", "--identifier", "mihomo", "--executable", kernel.string()});
  }
  // Put in the place of the bundle's kernel (the bundle is the user's).
  const fs::path macos = bundle_ / "Contents/MacOS";
  for (const char* name : {"mihomo", "mihomo.signature"}) {
    (void)run_as(user, {"/bin/cp", (work / name).string(), (macos / name).string()});
  }

  EXPECT_TRUE(tun_refused());
  EXPECT_TRUE(utun_devices().empty()) << ip("link show");
  for (const pid_t pid : user.processes()) {
    std::error_code gone;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone).filename() == "mihomo") {
      EXPECT_FALSE(carries_identity(pid)) << "the user's kernel runs with the group";
    }
  }
  EXPECT_TRUE(helper_children(root_).empty());

  // The kernel from elsewhere: TUN asks the helper to run the bundle's kernel as root.
  ::kill(app_->child.pid(), SIGTERM);
  ASSERT_TRUE(app_->child.wait_for(60s).value_or(std::nullopt));
  app_.reset();
  start_app({{"MIHOMO_BIN", kernel.string()}}, {}, &user);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(tun_refused());
  EXPECT_TRUE(utun_devices().empty()) << ip("link show");
  EXPECT_TRUE(helper_children(root_).empty());
}

// The machine keeps one login-item registry: a second user's application says that the first
// user's login item holds it, saves nothing, and leaves the registration as it was.
TEST_F(HelperInstallTest, TheLoginItemOfAnotherUserIsToldAsSuchAndLeftAlone) {
  const test::ThrowawayUser& first = user_.emplace();
  ASSERT_TRUE(first.made()) << first.failure();
  const fs::path first_bundle = own_bundle(dir_.path() / "first", first);
  ASSERT_FALSE(HasFatalFailure());
  start_app({}, first_bundle, &first);
  ASSERT_FALSE(HasFatalFailure());
  json settings = invoke("get_settings");
  settings["launchAtLogin"] = true;
  invoke("update_settings", json{{"settings", settings}}.dump());
  EXPECT_EQ(invoke("get_startup_status")["registered"], true);
  ::kill(app_->child.pid(), SIGTERM);
  ASSERT_TRUE(app_->child.wait_for(60s).value_or(std::nullopt));
  app_.reset();
  const auto registered = [&] {
    return registry::read(root_)->services.at("com.nolbrek.pallidon.login.plist");
  };
  const registry::Registration before = registered();
  EXPECT_EQ(before.owner, first.uid());

  test::ThrowawayUser second;
  ASSERT_TRUE(second.made()) << second.failure();
  const fs::path second_bundle = own_bundle(dir_.path() / "second", second);
  ASSERT_FALSE(HasFatalFailure());
  // The second user's own home and runtime folder.
  fs::remove_all(dir_.path() / "home");
  fs::remove_all(dir_.path() / "run");
  start_app({}, second_bundle, &second);
  ASSERT_FALSE(HasFatalFailure());
  const std::string held =
      "本机的 Quorvine 登录项已由另一位用户（uid " + std::to_string(first.uid()) + "）为 ";
  settings = invoke("get_settings");
  settings["launchAtLogin"] = true;
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60s);
  const auto refused =
      client.Post("/invoke/update_settings", {{"Authorization", "Bearer " + secret_}},
                  json{{"settings", settings}}.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Quorvine-Outcome"), "rejected") << refused->body;
  EXPECT_NE(refused->body.find(held), std::string::npos) << refused->body;
  EXPECT_EQ(invoke("get_settings")["launchAtLogin"], false);
  const json status = invoke("get_startup_status");
  EXPECT_EQ(status["registered"], false) << status;
  EXPECT_EQ(status["state"], "disabled") << status;
  EXPECT_EQ(status["repairAvailable"], false) << status;
  EXPECT_TRUE(status["message"].get<std::string>().starts_with(held)) << status;
  EXPECT_EQ(registered(), before);
  ::kill(app_->child.pid(), SIGTERM);
  ASSERT_TRUE(app_->child.wait_for(60s).value_or(std::nullopt));
  app_.reset();
}

}  // namespace
}  // namespace quorvine
