// The helper daemon end to end: the built helper runs as root in the test's own network
// namespace, and the application's client asks it from an unprivileged user.

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/controller_session.hpp"
#include "kernel/mihomo_api.hpp"
#include "kernel_app/runtime.hpp"
#include "platform/code_signature.hpp"
#include "platform/network_state.hpp"
#include "platform/platform_root.hpp"
#include "platform/process_integrity.hpp"
#include "platform/registry_service.hpp"
#include "platform/xpc.hpp"
#include "support/captured.hpp"
#include "support/free_port.hpp"
#include "support/hostile_tun_config.hpp"
#include "support/identity.hpp"
#include "support/line_reader.hpp"
#include "support/netns.hpp"
#include "support/port_squatter.hpp"
#include "support/primary_service.hpp"
#include "support/shell_output.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/throwaway_user.hpp"
#include "tun_daemon/daemon.hpp"
#include "tun_daemon/reload.hpp"
#include "tun_daemon/session.hpp"
#include "tun_daemon/staging.hpp"
#include "tun_service/protocol.hpp"
#include "tun_service/proxy_preferences.hpp"

namespace quorvine::tun_service::daemon {
namespace {

namespace fs = std::filesystem;
namespace net = platform::network_state;
namespace xpc = platform::xpc;
namespace signing = platform::code_signature;
using json = nlohmann::json;
using std::chrono::seconds;

constexpr uid_t kNobody = 65534;
const std::string kLeaseOne(64, '1');
const std::string kLeaseTwo(64, 'b');

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string shell(const std::string& command) {
  return test::shell_output(command);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

template <typename Condition>
bool eventually(Condition condition, seconds limit = seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

void copy_signed(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // A copy of a marked executable would keep its set-group-id mode with root's group.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(from.string() + ".signature", to.string() + ".signature",
                fs::copy_options::overwrite_existing);
  fs::permissions(to.string() + ".signature", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
}

// The tests' own signing key, which only the tests' helper, launchd and client trust.
std::string test_secret() {
  std::string secret = read_text(QUORVINE_TEST_SIGNING_KEY);
  secret.erase(secret.find_last_not_of(" \n") + 1);
  return secret;
}

signing::Identity test_identity(std::string identifier) {
  return signing::Identity{std::move(identifier), QUORVINE_TEST_TEAM, true, false};
}

// A bundle of the tests' helper, the built kernel and the client program as the application, each
// signed with the tests' key as the build signs its own.
void lay_out_test_bundle(const fs::path& macos) {
  fs::create_directories(macos);
  fs::copy_file(QUORVINE_TEST_HELPER, macos / "quorvine-tun-helper");
  fs::copy_file(fs::path(QUORVINE_BUILT_BUNDLE) / "Contents/MacOS/mihomo", macos / "mihomo");
  fs::copy_file(QUORVINE_E2E_CLIENT, macos / "quorvine");
  const std::string secret = test_secret();
  for (const auto& [name, identifier] :
       {std::pair<std::string, std::string>{"quorvine-tun-helper",
                                            "com.nolbrek.pallidon.tun-helper"},
        {"mihomo", "mihomo"},
        {"quorvine", "com.nolbrek.pallidon"}}) {
    ASSERT_TRUE(signing::sign_executable(macos / name, test_identity(identifier), secret)) << name;
    fs::permissions(macos / (name + ".signature"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
}

// The identity launchd gives the registering application: a copy of a signed client carries it
// only once marked.
void mark(const fs::path& executable) {
  const signing::TrustedKeyForTest key(QUORVINE_TEST_PUBLIC_KEY);
  const signing::TrustedTeamForTest team(QUORVINE_TEST_TEAM);
  const auto marked = test::mark_executable(executable);
  ASSERT_TRUE(marked) << marked.error();
}

gid_t identity_group() {
  const auto group = platform::process_integrity::identity_group();
  EXPECT_TRUE(group);
  return group.value_or(0);
}

// The supervisor's helper requests as the application makes them: each one the client program
// of `macos` run as nobody. It keeps only paths, so a heartbeat that outlives its test asks in
// vain.
class ClientProgramHelper final : public runtime::TunHelperHook {
 public:
  ClientProgramHelper(fs::path macos, fs::path folder)
      : macos_(std::move(macos)), folder_(std::move(folder)) {}

  base::Status<std::string> require_ready() override { return {}; }
  base::Result<runtime::HelperStart, std::string> start(std::string_view config,
                                                        std::string_view lease) override {
    const fs::path path = folder_ / "application-start.yaml";
    std::ofstream(path) << config;
    const json started = ask({"start", path.string(), std::string(lease)});
    if (started.value("ok", false) != true) {
      return base::fail(started.dump());
    }
    return runtime::HelperStart{.pid = started["pid"].get<std::uint32_t>(),
                                .version = std::nullopt,
                                .config_path = started.value("config_path", ""),
                                .controller_secret = started.value("controller_secret", ""),
                                .uid = 0};
  }
  base::Result<base::process::Fd, std::string> open_device(std::string_view, bool) override {
    return base::fail(std::string("not asked here"));
  }
  base::Status<std::string> heartbeat(std::string_view lease) override {
    return done(ask({"heartbeat", std::string(lease)}));
  }
  base::Status<std::string> set_device_route(std::string_view, std::uint32_t, bool) override {
    return base::fail(std::string("not asked here"));
  }
  base::Status<std::string> set_device_proxy(std::string_view,
                                             const std::optional<runtime::DeviceProxy>&) override {
    return base::fail(std::string("not asked here"));
  }
  base::Status<std::string> stop_lease(std::string_view lease) override {
    return done(ask({"stop_lease", std::string(lease)}));
  }
  base::Status<std::string> reload(std::string_view, std::string_view) override {
    return base::fail(std::string("not asked here"));
  }
  base::Status<std::string> set_mode(std::string_view, std::string_view) override {
    return base::fail(std::string("not asked here"));
  }
  base::Result<std::vector<runtime::TunRuntimeLog>, std::string> logs(std::size_t) override {
    return std::vector<runtime::TunRuntimeLog>{};
  }

 private:
  static base::Status<std::string> done(const json& reply) {
    if (reply.value("ok", false) != true) {
      return base::fail(reply.dump());
    }
    return {};
  }

  json ask(const std::vector<std::string>& args) const {
    auto out = base::process::anonymous_temp_file();
    if (!out) {
      return json();
    }
    auto reader = out->duplicate();
    if (!reader) {
      return json();
    }
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                    "--clear-groups", "--", (macos_ / "quorvine").string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"HOME", "/nonexistent"}};
    command.out = base::process::Output::file(std::move(*out));
    auto child = base::process::spawn(std::move(command));
    if (!child) {
      return json();
    }
    auto ended = child->wait_for(std::chrono::seconds(180));
    if (!ended || !*ended) {
      (void)child->kill_and_reap();
      return json();
    }
    return json::parse(test::read_back(*reader), nullptr, false);
  }

  fs::path macos_;
  fs::path folder_;
};

// The tests' helper in a bundle of the test's own, in a folder every user can read, with the
// client program as the application (signed with the tests' key, with the identity's mark) and an
// unsigned copy beside it.
class HelperDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVINE_REQUIRE_PRIVATE_NETWORK();
    network_before_ = test::network_namespace_state();
    fs::permissions(dir_.path(),
                    fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    macos_ = dir_.path() / "Quorvine.app/Contents/MacOS";
    lay_out_test_bundle(macos_);
    ASSERT_FALSE(HasFatalFailure());
    fs::copy_file(QUORVINE_E2E_CLIENT, macos_ / "quorvine-unsigned");
    mark(macos_ / "quorvine");
    std::ofstream(dir_.path() / "config.yaml") << test::accepted_tun_config(test::free_port());

    // The helper's network configuration lives under the build's platform root.
    state_file_ = net::state_path(platform::build_platform_root());
    if (fs::exists(state_file_)) {
      saved_state_ = read_text(state_file_);
    }
    net::State state;
    net::Service primary = test::primary_ethernet();
    primary.proxies = json::parse(R"({"HTTPEnable":1,"HTTPProxy":"10.0.0.8","HTTPPort":3128,
                                      "HTTPSEnable":0,"SOCKSEnable":0,"ExceptionsList":["a"]})");
    state.services = {primary};
    state.default_route_interface = "en0";
    ASSERT_TRUE(net::write(platform::build_platform_root(), state));
    original_state_ = net::to_json(*net::read(platform::build_platform_root()));
    start_daemon();
  }

  void TearDown() override {
    for (auto& child : kernels_) {
      (void)child.kill_and_reap();
    }
    if (daemon_) {
      (void)daemon_->kill_and_reap();
    }
    if (!state_file_.empty()) {
      if (saved_state_) {
        std::ofstream(state_file_) << *saved_state_;
      } else {
        fs::remove(state_file_);
      }
    }
    if (network_before_) {
      EXPECT_EQ(test::network_namespace_state(), *network_before_)
          << "the test left the namespace changed";
    }
  }

  void start_daemon() {
    auto log = base::process::anonymous_temp_file();
    ASSERT_TRUE(log);
    auto reader = log->duplicate();
    ASSERT_TRUE(reader);
    daemon_log_ = std::move(*reader);
    base::process::Command command;
    command.program = macos_ / "quorvine-tun-helper";
    command.err = base::process::Output::file(std::move(*log));
    command.die_with_parent = true;
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child) << child.error().message();
    daemon_ = std::move(*child);
    ASSERT_TRUE(eventually([&] {
      return contains(daemon_stderr(), "TUN Helper 已启动，协议版本 3");
    })) << daemon_stderr();
  }

  std::string daemon_stderr() const { return test::read_back(daemon_log_); }

  // A program of the bundle run as `uid` with `args`.
  base::process::Command as_user(uid_t uid, std::string_view program,
                                 const std::vector<std::string>& args) const {
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                    "--clear-groups", "--", (macos_ / std::string(program)).string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"HOME", "/nonexistent"}};
    return command;
  }

  // Runs the client program as `uid` and reads its one line.
  json client(std::vector<std::string> args, std::string_view program = "quorvine",
              uid_t uid = kNobody) const {
    auto out = base::process::anonymous_temp_file();
    auto reader = out->duplicate();
    base::process::Command command = as_user(uid, program, args);
    command.out = base::process::Output::file(std::move(*out));
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child);
    auto ended = child->wait_for(std::chrono::seconds(180));
    EXPECT_TRUE(ended && *ended);
    const std::string text = test::read_back(*reader);
    const json parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }

  // A kernel process `uid` runs from `program`, kept until the test ends; with the identity the
  // application passes on to the kernel it gives the device, or without.
  pid_t kernel_as(const fs::path& program, uid_t uid, bool identity = true) {
    const fs::path work = dir_.path() / ("kernel-" + std::to_string(kernels_.size()));
    fs::create_directories(work);
    fs::permissions(work, fs::perms::all);
    std::ofstream(work / "config.yaml") << "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n";
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(uid),
                    "--rgid=" + std::to_string(uid),
                    "--egid=" + std::to_string(identity ? identity_group() : uid),
                    "--clear-groups",
                    "--",
                    program.string(),
                    "-d",
                    work.string(),
                    "-f",
                    (work / "config.yaml").string()};
    command.env = {{"HOME", work.string()}};
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child);
    const pid_t pid = child->pid();
    kernels_.push_back(std::move(*child));
    std::error_code error;
    EXPECT_TRUE(eventually([&] {
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program;
    }));
    return pid;
  }

  json primary_proxies() const {
    auto state = net::read(platform::build_platform_root());
    return json::parse(state->services.at(0).proxies->dump());
  }

  int daemon_descriptors() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd")) {
      ++count;
    }
    return count;
  }

  // What a client's connection holds in the daemon while it lasts: its socket and the peer's
  // process descriptor. At rest only the listening socket is left.
  int connection_descriptors() const {
    int sockets = 0;
    int processes = 0;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd", ignored)) {
      const std::string target = fs::read_symlink(entry.path(), ignored).string();
      sockets += target.starts_with("socket:") ? 1 : 0;
      processes += target == "anon_inode:[pidfd]" ? 1 : 0;
    }
    return std::max(sockets - 1, 0) + processes;
  }

  // A client move that runs on: its standard input and output are pipes the test holds.
  struct Running {
    base::process::Child child;
    base::process::Fd in;
    base::process::Fd out;
    test::LineReader lines;

    json next() {
      const std::string line = lines.next(out.get(), std::chrono::minutes(2));
      const json parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "no line: " << line;
      return parsed;
    }
    void go() { EXPECT_EQ(::write(in.get(), "go\n", 3), 3); }
  };

  Running run_as(uid_t uid, std::string_view program, const std::vector<std::string>& args) const {
    base::process::Command command = as_user(uid, program, args);
    command.out = base::process::Output::pipe();
    command.in_pipe = true;
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child);
    base::process::Fd in = child->take_stdin();
    base::process::Fd out = child->take_stdout();
    return Running{std::move(*child), std::move(in), std::move(out), {}};
  }

  // The value of a field of the daemon's /proc status ("VmRSS", "Threads").
  long daemon_status(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(daemon_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(std::string(field) + ":")) {
        return std::stol(line.substr(field.size() + 1));
      }
    }
    return -1;
  }

  // What a refused attempt must leave: no device in the namespace and no kernel of the daemon.
  void expect_nothing_started() const {
    EXPECT_FALSE(contains(shell("ip -o link show"), "utun")) << shell("ip -o link show");
    const fs::path tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
    for (const auto& task : fs::directory_iterator(tasks)) {
      EXPECT_EQ(read_text(task.path() / "children"), "") << "the daemon started a process";
    }
  }

  test::TempDir dir_;
  fs::path macos_;
  fs::path state_file_;
  std::optional<std::string> saved_state_;
  std::string original_state_;
  std::optional<base::process::Child> daemon_;
  base::process::Fd daemon_log_;
  std::vector<base::process::Child> kernels_;
  std::optional<std::string> network_before_;
};

// The helper refuses to start unless it is root and its application's signature can be read.
TEST(HelperDaemonStartTest, StartUpFailuresEndTheProcessWithStatusOne) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  const fs::path macos = dir.path() / "Quorvine.app/Contents/MacOS";
  lay_out_test_bundle(macos);
  ASSERT_FALSE(HasFatalFailure());
  // The application beside the helper, unsigned.
  fs::remove(macos / "quorvine.signature");
  struct Case {
    std::string name;
    uid_t uid;
    std::string expected;
  };
  for (const Case& c : {Case{"not_root", kNobody, "TUN Helper 必须由 launchd 以 root 运行"},
                        Case{"unsigned_application", 0, "读取主应用签名失败："}}) {
    SCOPED_TRACE(c.name);
    auto err = base::process::anonymous_temp_file();
    auto reader = err->duplicate();
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(c.uid), "--regid=" + std::to_string(c.uid),
                    "--clear-groups", "--", (macos / "quorvine-tun-helper").string()};
    command.err = base::process::Output::file(std::move(*err));
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child);
    auto ended = child->wait_for(seconds(30));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(**ended, (base::process::ExitStatus{true, 1}));
    char buffer[4096] = {};
    const ssize_t got = ::pread(reader->get(), buffer, sizeof buffer - 1, 0);
    EXPECT_TRUE(got > 0 && contains(std::string(buffer), c.expected)) << buffer;
  }
}

TEST_F(HelperDaemonTest, RootRunSessionFromAnUnprivilegedClient) {
  const std::string config = (dir_.path() / "config.yaml").string();
  json status = client({"status"});
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["protocol_version"], 3);

  ASSERT_EQ(client({"prepare", config})["ok"], true);
  const json started = client({"start", config, kLeaseOne});
  ASSERT_EQ(started["ok"], true) << started << daemon_stderr();
  EXPECT_GT(started["pid"].get<int>(), 0);
  EXPECT_TRUE(contains(started["config_path"], "tun-runtime/65534/active.yaml"));
  status = client({"status"});
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], started["pid"]);

  EXPECT_EQ(client({"heartbeat", kLeaseOne})["ok"], true);
  const json logs = client({"logs", "50"});
  ASSERT_EQ(logs["ok"], true) << logs;
  EXPECT_TRUE(contains(logs["messages"].dump(), "特权 Mihomo 已启动")) << logs;
  // Another session cannot begin while this one runs.
  EXPECT_EQ(client({"open_device", kLeaseTwo, "0"})["error"],
            "TUN 正在运行，请先停止后再预检或启动新会话；当前连接未更改");
  // Another user is kept out.
  EXPECT_TRUE(contains(client({"status"}, "quorvine", 65533)["error"].dump(),
                       "另一个用户正在使用 TUN Helper"));

  const json unknown = client({"raw", "reboot"});
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_TRUE(contains(unknown["error"], "未知的 TUN Helper 操作")) << unknown;

  ASSERT_EQ(client({"stop_lease", kLeaseOne})["ok"], true);
  EXPECT_EQ(client({"status"})["running"], false);
}

// The root-run kernel's configuration changes only through the helper: a reload carrying any
// option the policy refuses is refused with its text before the kernel sees it, and the kernel's
// configuration, read back from it, stays as it was; a clean one, and the routing mode, get
// through. Its controller answers only the secret the helper gave the session: every
// configuration the kernel is handed, at its start and at a reload that names another secret and
// another controller, names the session's own.
TEST_F(HelperDaemonTest, TheRootKernelTakesOnlyWhatThePolicyAllowsFromItsSession) {
  const std::uint16_t port = test::free_port();
  const std::string accepted = test::accepted_tun_config(port);
  const auto write_config = [&](const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << text;
    return path.string();
  };
  const json started = client({"start", write_config("running.yaml", accepted), kLeaseOne});
  ASSERT_EQ(started["ok"], true) << started << daemon_stderr();
  const std::string secret = started["controller_secret"];
  EXPECT_EQ(secret.size(), 64U);
  httplib::Client kernel("127.0.0.1", port);
  const auto read_back = [&](const std::string& path) {
    const auto answer = kernel.Get(path, {{"Authorization", "Bearer " + secret}});
    EXPECT_TRUE(answer && answer->status == 200) << path;
    return answer ? json::parse(answer->body, nullptr, false) : json();
  };
  // What the kernel was handed names the session's controller and secret, and else what was sent.
  const auto expect_session_controller = [&](const json& config, std::string sent) {
    sent.replace(sent.find("secret: s3cret"), 14, "secret: \"" + secret + "\"");
    const auto handed = base::yaml::parse(config.value("text", ""));
    const auto wanted = base::yaml::parse(sent);
    ASSERT_TRUE(handed && wanted) << config;
    std::string handed_text;
    std::string wanted_text;
    ASSERT_TRUE(base::yaml::write_normalized(*handed, handed_text));
    ASSERT_TRUE(base::yaml::write_normalized(*wanted, wanted_text));
    EXPECT_EQ(handed_text, wanted_text);
  };
  ASSERT_TRUE(
      eventually([&] { return kernel.Get("/version").error() == httplib::Error::Success; }));
  const json before = read_back("/standin/config");
  expect_session_controller(before, accepted);
  for (const httplib::Headers& stranger :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer s3cret"}}}) {
    EXPECT_EQ(kernel.Get("/version", stranger)->status, 401);
  }

  for (const test::HostileTunConfig& option : test::refused_tun_options(accepted)) {
    SCOPED_TRACE(option.name);
    const json refused = client({"reload", write_config("refused.yaml", option.text), kLeaseOne});
    EXPECT_EQ(refused["ok"], false) << refused;
    EXPECT_EQ(refused.value("error", "").rfind(option.refusal_start, 0), 0U) << refused;
  }
  EXPECT_EQ(read_back("/standin/config"), before);

  // A reload naming the settings' own secret and another controller address: the kernel is
  // handed the session's, answers to it alone, and listens nowhere else.
  const std::uint16_t other_port = test::free_port();
  std::string elsewhere = accepted + "mode: global\n";
  elsewhere.replace(elsewhere.find("127.0.0.1:" + std::to_string(port)),
                    10 + std::to_string(port).size(), "127.0.0.1:" + std::to_string(other_port));
  elsewhere.replace(elsewhere.find("secret: s3cret"), 14, "secret: settings-secret");
  ASSERT_EQ(client({"reload", write_config("global.yaml", elsewhere), kLeaseOne})["ok"], true);
  const json reloaded = read_back("/standin/config");
  expect_session_controller(reloaded, accepted + "mode: global\n");
  EXPECT_EQ(reloaded["reloads"], 1);
  EXPECT_EQ(read_back("/configs")["mode"], "global");
  EXPECT_EQ(kernel.Get("/version", {{"Authorization", "Bearer settings-secret"}})->status, 401);
  EXPECT_TRUE(test::free_port_detail::bindable(other_port));
  ASSERT_EQ(client({"set_mode", kLeaseOne, "direct"})["ok"], true);
  EXPECT_EQ(read_back("/configs")["mode"], "direct");
  EXPECT_EQ(client({"set_mode", kLeaseOne, "Direct"})["error"], "无效的路由模式");
  // Only the session's own application, under its lease.
  EXPECT_EQ(client({"reload", write_config("again.yaml", accepted), kLeaseOne}, "quorvine",
                   65533)["error"],
            "TUN lease 已失效");
  EXPECT_EQ(client({"set_mode", kLeaseTwo, "rule"})["error"], "TUN lease 已失效");
  EXPECT_EQ(read_back("/standin/config")["reloads"], 1);

  ASSERT_EQ(client({"stop_lease", kLeaseOne})["ok"], true);
  EXPECT_EQ(client({"set_mode", kLeaseOne, "rule"})["error"], "TUN lease 已失效");
}

// A process that holds the controller's port before the session's kernel starts (another user who
// guessed it) is never handed the session's secret: the kernel cannot listen there itself, so the
// start is refused and stopped, and the application, which would wait for the controller with the
// secret from the start's reply, never gets one.
TEST_F(HelperDaemonTest, AControllerPortAnotherProcessHoldsNeverGetsTheSessionsSecret) {
  httplib::Server squatter;
  std::mutex mutex;
  std::vector<std::string> seen;
  squatter.set_pre_routing_handler([&](const httplib::Request& asked, httplib::Response& answer) {
    const std::lock_guard lock(mutex);
    seen.push_back(asked.method + " " + asked.path + " " + asked.get_header_value("Authorization"));
    answer.status = 204;
    return httplib::Server::HandlerResponse::Handled;
  });
  const int port = squatter.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { squatter.listen_after_bind(); });
  std::string config = test::accepted_tun_config(static_cast<std::uint16_t>(port));
  const fs::path path = dir_.path() / "squatted.yaml";
  std::ofstream(path) << config;
  const json started = client({"start", path.string(), kLeaseOne});
  EXPECT_EQ(started.value("error", ""), kControllerTakenText) << started << daemon_stderr();
  EXPECT_FALSE(started.contains("controller_secret")) << started;
  EXPECT_EQ(client({"status"})["running"], false) << "the refused start's kernel still runs";
  EXPECT_NE(client({"reload", path.string(), kLeaseOne})["ok"], true);
  squatter.stop();
  serving.join();
  const std::lock_guard lock(mutex);
  EXPECT_EQ(seen, std::vector<std::string>{});
}

// A kernel that takes its controller's port only after its first provider download (as a kernel
// does that loads its providers before it serves its controller): another user's program that
// takes the port meanwhile, waiting to be asked with the secret and to give the port up again,
// is asked by nobody, since the start answers only once the kernel itself listens.
TEST_F(HelperDaemonTest, AKernelThatListensLateNeverServesASecretAnotherProcessTook) {
  httplib::Server provider;
  provider.Get("/slow", [](const httplib::Request&, httplib::Response& answer) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    answer.set_content("proxies: []\n", "text/yaml");
  });
  const int provider_port = provider.bind_to_any_port("127.0.0.1");
  ASSERT_GT(provider_port, 0);
  std::thread providing([&] { provider.listen_after_bind(); });
  const std::uint16_t port = test::free_port();
  std::string config = test::accepted_tun_config(port);
  config += "proxy-providers:\n  slow:\n    type: http\n    url: http://127.0.0.1:" +
            std::to_string(provider_port) + "/slow\n    path: ./slow-" +
            std::to_string(provider_port) + ".yaml\n    interval: 0\n";
  const fs::path path = dir_.path() / "late.yaml";
  std::ofstream(path) << config;

  // The squatter runs as a user of its own, and gives the port up once it was asked once (reset,
  // so that no closing state keeps the port from the kernel) or after 20 s.
  const std::string squat = R"(
import socket, struct, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(4)
listener.settimeout(20)
print("listening", flush=True)
try:
    connection, _ = listener.accept()
except socket.timeout:
    sys.exit(0)
connection.settimeout(5)
asked = b""
while b"\r\n\r\n" not in asked:
    asked += connection.recv(4096)
body = b'{"meta":true,"version":"v1.19.0"}'
connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                   + str(len(body)).encode() + b"\r\n\r\n" + body)
connection.close()
listener.close()
for line in asked.decode().split("\r\n"):
    if line.lower().startswith("authorization:"):
        print(line.split(":", 1)[1].strip(), flush=True)
)";
  auto squatter_out = base::process::anonymous_temp_file();
  ASSERT_TRUE(squatter_out);
  auto squatter_reader = squatter_out->duplicate();
  ASSERT_TRUE(squatter_reader);
  json started;
  std::thread starting([&] { started = client({"start", path.string(), kLeaseOne}); });
  // Once the kernel runs (and loads its provider), the squatter takes the port.
  const bool running = eventually([&] { return client({"status"})["running"] == true; });
  base::process::Command squat_command;
  squat_command.program = "/usr/bin/setpriv";
  const uid_t stranger = kNobody - 1;
  squat_command.args = {"--reuid=" + std::to_string(stranger),
                        "--regid=" + std::to_string(stranger),
                        "--clear-groups",
                        "--",
                        "/usr/bin/python3",
                        "-c",
                        squat,
                        std::to_string(port)};
  squat_command.out = base::process::Output::file(std::move(*squatter_out));
  auto squatter = base::process::spawn(std::move(squat_command));
  ASSERT_TRUE(squatter);
  const bool squatted =
      eventually([&] { return contains(test::read_back(*squatter_reader), "listening"); });
  starting.join();
  std::string secret;
  if (started["ok"] == true) {
    // What the application's session start does with the reply: wait for the controller, asking
    // with the secret the reply carries.
    secret = started.value("controller_secret", "");
    const auto session = mihomo_api::open_controller_session(
        {port, secret, nullptr, mihomo_api::session_kernel(started.value("pid", 0U), /*uid=*/0)});
    auto application = mihomo_api::MihomoApiClient::build_client(port, secret);
    ASSERT_TRUE(application);
    (void)application->wait_ready(std::chrono::milliseconds(3000));
    mihomo_api::close_controller_session(session);
  }
  (void)squatter->kill_and_reap();
  const std::string squatter_said = test::read_back(*squatter_reader);
  (void)client({"stop_lease", kLeaseOne});
  provider.stop();
  providing.join();
  ASSERT_TRUE(running) << started << daemon_stderr();
  ASSERT_TRUE(squatted) << squatter_said;
  EXPECT_EQ(squatter_said, "listening\n")
      << "a process that is not the session's kernel was asked"
      << (!secret.empty() && contains(squatter_said, secret) ? " with the session's secret" : "");
  EXPECT_EQ(started.value("error", ""), kControllerTakenText) << started;
}

// The root kernel killed, and another user takes its controller's port right after: the
// application, reading on as the page's polling does, sends that port nothing (no request carries
// the session's secret, no answer of the stranger is taken) and shows the kernel as stopped.
TEST_F(HelperDaemonTest, AKilledRootKernelsPortTakenByAnotherUserIsAskedNothing) {
  const test::ThrowawayUser stranger;
  ASSERT_TRUE(stranger.made()) << stranger.failure();
  const std::uint16_t port = test::free_port();
  const std::string config = test::accepted_tun_config(port);
  runtime::MihomoRuntime application;
  application.register_tun_helper(std::make_shared<ClientProgramHelper>(macos_, dir_.path()));
  const runtime::AppHandle app{.resource_dir = std::nullopt,
                               .app_data_dir = dir_.path() / "application-data"};
  const auto started = application.start_tun(app, config);
  ASSERT_TRUE(started) << started.error().display() << daemon_stderr();
  ASSERT_EQ(started->phase, runtime::RuntimePhase::Running);
  ASSERT_TRUE(started->pid);
  const auto kernel = static_cast<pid_t>(*started->pid);
  const auto reads = [&] {
    auto client = mihomo_api::MihomoApiClient::build_client(port, "settings-secret");
    return client && client->get("version").ok();
  };
  ASSERT_TRUE(reads()) << "the kernel itself is not asked";
  const auto kept = mihomo_api::MihomoApiClient::build_client(port, "settings-secret");
  ASSERT_TRUE(kept && kept->get("configs"));

  // The stranger waits for the port, and binds it the moment the kernel's listener is gone.
  const test::PortSquatter squatter(stranger.uid(), stranger.gid(), port);
  ASSERT_TRUE(squatter.told("binding")) << squatter.said();
  ASSERT_EQ(::kill(kernel, SIGKILL), 0);
  ASSERT_TRUE(squatter.told("listening")) << squatter.said();
  int answered = 0;
  for (int round = 0; round < 20; ++round) {
    answered += reads() ? 1 : 0;
    answered += kept->get("configs").ok() ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const runtime::RuntimeStatus status = application.status(&app);
  (void)application.stop(&app);
  EXPECT_EQ(answered, 0) << "an answer of the stranger was taken as the kernel's";
  EXPECT_EQ(status.state, "stopped");
  EXPECT_EQ(status.phase, runtime::RuntimePhase::Crashed);
  const std::string said = squatter.said();
  EXPECT_EQ(said.find("asked"), std::string::npos) << said;
  EXPECT_NE(said.find("silent"), std::string::npos) << "the stranger was never reached: " << said;
}

TEST_F(HelperDaemonTest, DelegatedDeviceWithRouteAndProxy) {
  const json opened = client({"open_device", kLeaseTwo, "0"});
  ASSERT_EQ(opened["ok"], true) << opened << daemon_stderr();
  // The application's own kernel takes its configuration from the application.
  EXPECT_EQ(client({"set_mode", kLeaseTwo, "rule"})["error"],
            "TUN 内核不由 Helper 运行，无法转发配置");
  const std::string device = opened["device"];
  EXPECT_TRUE(device.starts_with("utun"));
  EXPECT_TRUE(contains(shell("ip -o -4 addr show dev " + device), "198.18.0.1/30"));

  // Kernels the session must not take: one from elsewhere, one of another user.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(macos_ / "mihomo", elsewhere / "mihomo");
  const pid_t foreign = kernel_as(elsewhere / "mihomo", kNobody);
  const pid_t roots = kernel_as(macos_ / "mihomo", 0);
  const pid_t ours = kernel_as(macos_ / "mihomo", kNobody);
  // The bundle's kernel started without the identity: any program of its user could copy the
  // device out of it.
  const pid_t exposed = kernel_as(macos_ / "mihomo", kNobody, false);
  EXPECT_EQ(client({"set_device_route", kLeaseTwo, std::to_string(foreign), "1"})["error"],
            "TUN 核心不属于当前签名应用");
  EXPECT_EQ(client({"set_device_route", kLeaseTwo, std::to_string(exposed), "1"})["error"],
            "TUN 核心不属于当前签名应用");
  EXPECT_TRUE(contains(daemon_stderr(), "does not run with the group")) << daemon_stderr();
  EXPECT_EQ(client({"set_device_route", kLeaseTwo, std::to_string(roots), "1"})["error"],
            "TUN 核心进程身份无法确认");
  EXPECT_EQ(client({"set_device_proxy", kLeaseTwo, "7890", "A"})["error"],
            "TUN 接口所用的核心尚未就绪");

  const json routed = client({"set_device_route", kLeaseTwo, std::to_string(ours), "1"});
  ASSERT_EQ(routed["ok"], true) << routed << daemon_stderr();
  const json status = client({"status"});
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], ours);
  EXPECT_TRUE(contains(shell("ip route get 1.1.1.1"), "dev " + device));
  // The session's kernel cannot change under it.
  EXPECT_EQ(client({"set_device_route", kLeaseTwo, std::to_string(foreign), "1"})["error"],
            "TUN 核心不属于当前签名应用");

  const json proxied = client({"set_device_proxy", kLeaseTwo, "7890", "A"});
  ASSERT_EQ(proxied["ok"], true) << proxied << daemon_stderr();
  EXPECT_TRUE(proxy_preferences::matches_loopback(primary_proxies(), 7890));

  ASSERT_EQ(client({"stop_lease", kLeaseTwo})["ok"], true);
  EXPECT_EQ(net::to_json(*net::read(platform::build_platform_root())), original_state_);
  EXPECT_TRUE(contains(shell("ip link show dev " + device), "does not exist"));
  EXPECT_FALSE(contains(shell("ip route get 1.1.1.1"), "dev " + device));
}

// The device goes only to the bundle's signed kernel: a process at the kernel's place, of the
// user, with the identity, whose file is not the content signed there is refused, as the helper
// reads it through the file the process runs.
TEST_F(HelperDaemonTest, AKernelWhoseFileIsNotItsSignedContentGetsNoRoute) {
  const json opened = client({"open_device", kLeaseTwo, "0"});
  ASSERT_EQ(opened["ok"], true) << opened << daemon_stderr();
  // Changed after it was signed, its signature left beside it.
  std::ofstream(macos_ / "mihomo", std::ios::app | std::ios::binary) << '\n';
  const pid_t changed = kernel_as(macos_ / "mihomo", kNobody);
  EXPECT_EQ(client({"set_device_route", kLeaseTwo, std::to_string(changed), "1"})["error"],
            "TUN 核心不属于当前签名应用");
  EXPECT_TRUE(contains(daemon_stderr(), "does not run its signed content")) << daemon_stderr();
  // No kernel was bound to the session.
  EXPECT_EQ(client({"set_device_proxy", kLeaseTwo, "7890", "A"})["error"],
            "TUN 接口所用的核心尚未就绪");
  ASSERT_EQ(client({"stop_lease", kLeaseTwo})["ok"], true);
}

TEST_F(HelperDaemonTest, AnUnsignedClientIsRefusedAtConnect) {
  const json refused = client({"status"}, "quorvine-unsigned");
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_TRUE(eventually([&] {
    return contains(daemon_stderr(), "拒绝未通过签名约束的 XPC 客户端：OSStatus -67050");
  })) << daemon_stderr();
  // The signed client still gets through.
  EXPECT_EQ(client({"status"})["ok"], true);
}

// The signed program's socket used by other code: an unsigned program that sent its request and
// then started the signed one in its place (tried often: it is a race), a forked child of the
// signed program while it runs and after it ended, and a program the signed one started in its
// place. None gets an answer, and nothing starts.
TEST_F(HelperDaemonTest, ASocketKeptAcrossAForkOrAnExecServesNoOne) {
  const std::string socket =
      xpc::service_socket_path(platform::build_platform_root(), protocol::kServiceName).string();
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    int tries;
  };
  for (const Case& c :
       {Case{"unsigned_program_execs_the_signed_one",
             "quorvine-unsigned",
             {"exec_race", socket, (macos_ / "quorvine").string(), kLeaseTwo},
             12},
        Case{"child_of_the_running_signed_program", "quorvine", {"fork_send", kLeaseTwo}, 1},
        Case{"child_after_the_signed_program_exited", "quorvine", {"fork_exit_send", kLeaseTwo}, 1},
        Case{"signed_program_execs_an_unsigned_one",
             "quorvine",
             {"exec_send", (macos_ / "quorvine-unsigned").string(), kLeaseTwo},
             1}}) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.tries; ++i) {
      Running move = run_as(kNobody, c.program, c.args);
      const json outcome = move.next();
      EXPECT_EQ(outcome["granted"], false) << outcome << daemon_stderr();
      EXPECT_EQ(outcome["device_fd"], false) << outcome;
      // What was sent before the check is never read: the socket is let in not at all.
      EXPECT_FALSE(contains(outcome["frames"].dump(), "ready")) << outcome;
    }
  }
  expect_nothing_started();
  EXPECT_TRUE(contains(daemon_stderr(), "not from the checked process")) << daemon_stderr();
  EXPECT_TRUE(contains(daemon_stderr(), "quorvine-unsigned")) << daemon_stderr();
  EXPECT_EQ(client({"status"})["ok"], true);
}

// The helper's job in the bundle's property list, naming `program` as its BundleProgram.
void write_helper_job(const fs::path& bundle, const std::string& program) {
  const fs::path daemons = bundle / "Contents/Library/LaunchDaemons";
  fs::create_directories(daemons);
  std::ofstream(daemons / "com.nolbrek.pallidon.tun-helper.plist")
      << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
      << "<key>Label</key><string>com.nolbrek.pallidon.tun-helper</string>"
      << "<key>BundleProgram</key><string>" << program << "</string></dict></plist>\n";
}

// The test's bundle made whole: its Info.plist and helper job, the unsigned copy moved out, and
// the bundle signed with the tests' key as the application's.
void sign_test_bundle(const fs::path& bundle) {
  test::write_info_plist(bundle / "Contents/Info.plist", "com.nolbrek.pallidon", "quorvine",
                         "0.7.54");
  write_helper_job(bundle, "Contents/MacOS/quorvine-tun-helper");
  ASSERT_TRUE(signing::sign_bundle(bundle, test_identity("com.nolbrek.pallidon"), test_secret()));
}

// launchd's registry service reads a request only once it checked who asks: a registration an
// unsigned program queued before it started the signed one in its place is refused, even when the
// check finds the signed program running; so is one a forked child of the signed program writes
// after the ready line (every message must come from the checked process). The signed program
// asking as the application does is answered.
TEST_F(HelperDaemonTest, TheRegistryServiceTakesOnlyWhatTheCheckedProcessSendsAfterItsCheck) {
  namespace registry = platform::service_management;
  // This process serves the registry as launchd does, trusting what the tests sign.
  const signing::TrustedKeyForTest key(QUORVINE_TEST_PUBLIC_KEY);
  const signing::TrustedTeamForTest team(QUORVINE_TEST_TEAM);
  const fs::path root = dir_.path() / "launchd-root";
  const std::string plist = "com.nolbrek.pallidon.tun-helper.plist";
  const fs::path unsigned_program = dir_.path() / "quorvine-unsigned";
  fs::rename(macos_ / "quorvine-unsigned", unsigned_program);
  sign_test_bundle(dir_.path() / "Quorvine.app");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(registry::own_registry(root));
  auto listener = registry::listen_service(root);
  ASSERT_TRUE(listener) << listener.error();

  // The connection waits in the listener's backlog until the signed program runs in its place
  // and has made itself non-dumpable (its /proc files then become root's).
  base::process::Command racing;
  racing.program = "/usr/bin/setpriv";
  racing.args = {"--reuid=65534",
                 "--regid=65534",
                 "--clear-groups",
                 "--",
                 unsigned_program.string(),
                 "registry_exec_race",
                 registry::service_socket_path(root).string(),
                 plist,
                 (macos_ / "quorvine").string()};
  racing.out = base::process::Output::pipe();
  auto child = base::process::spawn(std::move(racing));
  ASSERT_TRUE(child);
  base::process::Fd race_out = child->take_stdout();
  Running race{std::move(*child), {}, std::move(race_out), {}};
  const fs::path process = "/proc/" + std::to_string(race.child.pid());
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    struct stat status {};
    return fs::read_symlink(process / "exe", error) == macos_ / "quorvine" &&
           ::stat((process / "status").c_str(), &status) == 0 && status.st_uid == 0;
  }));

  // Outlives every connection's thread, as launchd's own flag does.
  static std::atomic<bool> stop;
  stop = false;
  std::thread serving([&root, listening = std::move(*listener)]() mutable {
    registry::serve(root, std::move(listening), stop);
  });
  struct StopServing {
    std::thread& thread;
    ~StopServing() {
      stop = true;
      thread.join();
    }
  } stop_serving{serving};

  const json outcome = race.next();
  EXPECT_EQ(outcome["ok"], false) << outcome;
  EXPECT_TRUE(contains(outcome.dump(), "before the caller was checked")) << outcome;
  EXPECT_FALSE(registry::read(root)->services.contains(plist));

  // Let in, then a child of the signed program writes the request.
  const json forked =
      run_as(kNobody, "quorvine", {"registry_fork_after_ready", root.string(), plist}).next();
  EXPECT_EQ(forked["ok"], false) << forked;
  EXPECT_FALSE(registry::read(root)->services.contains(plist));

  Running asked = run_as(kNobody, "quorvine", {"registry_ask", root.string(), plist});
  EXPECT_EQ(asked.next()["ok"], true);
  const auto state = registry::read(root);
  ASSERT_TRUE(state && state->services.contains(plist));
  EXPECT_EQ(state->services.at(plist).owner, kNobody);
  EXPECT_EQ(state->services.at(plist).bundle, dir_.path() / "Quorvine.app");
}

// The signed program let in and then changed under its connection: its executable deleted or
// replaced (by a validly signed copy, even), or a tracer attached to it. Its next request is
// refused, and nothing starts.
TEST_F(HelperDaemonTest, TheApplicationChangedAfterItWasLetInIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& executable, pid_t pid)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"executable_deleted", [](const fs::path& executable, pid_t) { fs::remove(executable); },
       "deleted executable"},
      {"executable_replaced",
       [&](const fs::path& executable, pid_t) {
         copy_signed(macos_ / "quorvine", dir_.path() / "replacement");
         fs::rename(dir_.path() / "replacement", executable);
       },
       "deleted executable"},
      {"traced",
       [](const fs::path&, pid_t pid) {
         ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno);
       },
       "traced by process"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = "quorvine-" + c.name;
    copy_signed(macos_ / "quorvine", macos_ / program);
    mark(macos_ / program);
    Running move = run_as(kNobody, program, {"hold", kLeaseTwo});
    const json first = move.next();
    ASSERT_EQ(first["status_ok"], true) << first << daemon_stderr();
    c.change(macos_ / program, first["pid"].get<pid_t>());
    move.go();
    const json outcome = move.next();
    EXPECT_EQ(outcome["granted"], false) << outcome << daemon_stderr();
    EXPECT_EQ(outcome["device_fd"], false) << outcome;
    EXPECT_TRUE(contains(daemon_stderr(), c.reason)) << daemon_stderr();
  }
  expect_nothing_started();
}

// Libraries the loader would put into the signed program (preloaded from anywhere, the bundle's
// own folder included; one that moves its code into anonymous memory; an audit library): started
// from the marked file, the loader ignores them all and the program is served as itself. A signed
// copy without the mark runs them, and is refused for what they left, as is one without any and
// a marked program that made itself dumpable again.
TEST_F(HelperDaemonTest, ForeignCodeOrADumpableProgramIsRefusedAtConnect) {
  const fs::path outside = dir_.path() / "preload.so";
  const fs::path in_bundle = macos_ / "libpreload.so";
  const fs::path relocating = dir_.path() / "relocating.so";
  const fs::path audit = dir_.path() / "audit.so";
  for (const auto& [from, to] : {std::pair<fs::path, fs::path>{QUORVINE_PRELOAD_LIBRARY, outside},
                                 {QUORVINE_PRELOAD_LIBRARY, in_bundle},
                                 {QUORVINE_RELOCATING_LIBRARY, relocating},
                                 {QUORVINE_AUDIT_LIBRARY, audit}}) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }
  copy_signed(macos_ / "quorvine", macos_ / "quorvine-unmarked");
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::pair<std::string, fs::path>> library;  // variable, library
    std::string announced;  // what the library says once it ran; empty: it never runs
    std::string reason;     // why the helper refused; empty: served
  };
  const std::string preloaded = "quorvine test library preloaded";
  const std::string relocated = "quorvine test library relocated";
  const std::string audited = "quorvine test audit library loaded";
  const std::pair<std::string, fs::path> preload_outside{"LD_PRELOAD", outside.string()};
  const std::pair<std::string, fs::path> preload_bundle{"LD_PRELOAD", in_bundle.string()};
  const std::pair<std::string, fs::path> preload_relocating{"LD_PRELOAD", relocating.string()};
  const std::pair<std::string, fs::path> audit_library{"LD_AUDIT", audit.string()};
  const std::vector<std::string> status = {"status"};
  for (const Case& c :
       {Case{"marked_preloaded", "quorvine", status, preload_outside, "", ""},
        Case{"marked_preloaded_from_the_bundle", "quorvine", status, preload_bundle, "", ""},
        Case{"marked_relocating", "quorvine", status, preload_relocating, "", ""},
        Case{"marked_audited", "quorvine", status, audit_library, "", ""},
        Case{"unmarked_preloaded", "quorvine-unmarked", status, preload_outside, preloaded,
             "foreign code from " + outside.string()},
        Case{"unmarked_preloaded_from_the_bundle", "quorvine-unmarked", status, preload_bundle,
             preloaded, "foreign code from " + in_bundle.string()},
        Case{"unmarked_relocating", "quorvine-unmarked", status, preload_relocating, relocated,
             "code from anonymous memory"},
        Case{"unmarked_audited", "quorvine-unmarked", status, audit_library, audited,
             "foreign code from " + audit.string()},
        Case{"unmarked", "quorvine-unmarked", status, std::nullopt, "",
             "does not run with the group quorvine-signed"},
        Case{"marked_dumpable",
             "quorvine",
             {"--dumpable", "status"},
             std::nullopt,
             "",
             "is dumpable"}}) {
    SCOPED_TRACE(c.name);
    auto err = base::process::anonymous_temp_file();
    auto reader = err->duplicate();
    base::process::Command command = as_user(kNobody, c.program, c.args);
    if (c.library) {
      command.env.emplace_back(c.library->first, c.library->second.string());
    }
    auto out = base::process::anonymous_temp_file();
    auto out_reader = out->duplicate();
    command.out = base::process::Output::file(std::move(*out));
    command.err = base::process::Output::file(std::move(*err));
    const std::string log_before = daemon_stderr();
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child);
    auto ended = child->wait_for(seconds(60));
    ASSERT_TRUE(ended && *ended);
    const std::string text = test::read_back(*out_reader);
    const std::string said = test::read_back(*reader);
    const json outcome = json::parse(text, nullptr, false);
    ASSERT_FALSE(outcome.is_discarded()) << text << said;
    // The libraries name the program they ran in (setpriv, which starts the client, runs them too).
    for (const std::string& announcement : {preloaded, relocated, audited}) {
      EXPECT_EQ(contains(said, announcement + " into " + c.program), announcement == c.announced)
          << said;
    }
    const std::string log = daemon_stderr().substr(log_before.size());
    if (c.reason.empty()) {
      EXPECT_EQ(outcome["ok"], true) << outcome << log;
    } else {
      EXPECT_EQ(outcome["ok"], false) << outcome;
      EXPECT_EQ(outcome["error"], "TUN Helper 连接被拒绝或服务未运行") << outcome;
      EXPECT_TRUE(contains(log, c.reason)) << log;
    }
  }
  expect_nothing_started();
}

// Another process copies the signed program's connected socket (pidfd_getfd): a process of the
// same user may not (the program is not dumpable), and what root sends on its copy is refused
// as not the checked process's. Nothing starts.
TEST_F(HelperDaemonTest, ABorrowedConnectionServesNoOne) {
  Running holder = run_as(kNobody, "quorvine", {"hold", kLeaseTwo});
  const json held = holder.next();
  ASSERT_EQ(held["status_ok"], true) << held << daemon_stderr();
  const std::vector<std::string> target = {"borrow", std::to_string(held["pid"].get<int>()),
                                           std::to_string(held["fd"].get<int>()), kLeaseTwo};
  const json same_user = client(target, "quorvine-unsigned");
  EXPECT_EQ(same_user["borrowed"], false) << same_user;
  const json root = client(target, "quorvine-unsigned", 0);
  ASSERT_EQ(root["borrowed"], true) << root;
  EXPECT_EQ(root["granted"], false) << root << daemon_stderr();
  EXPECT_EQ(root["device_fd"], false) << root;
  EXPECT_TRUE(contains(daemon_stderr(), "not from the checked process")) << daemon_stderr();
  // The connection is gone for its owner too.
  holder.go();
  EXPECT_EQ(holder.next()["granted"], false);
  expect_nothing_started();
}

// While one user's session runs, another user's requests, its lease included, are refused and
// leave the session as it was.
TEST_F(HelperDaemonTest, AnotherUsersRequestsLeaveTheSessionAlone) {
  constexpr uid_t kOtherUser = 65533;
  const json opened = client({"open_device", kLeaseTwo, "0"});
  ASSERT_EQ(opened["ok"], true) << opened << daemon_stderr();
  const std::string device = opened["device"];
  const pid_t kernel = kernel_as(macos_ / "mihomo", kOtherUser);
  const std::string config = (dir_.path() / "config.yaml").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c :
       {Case{{"open_device", kLeaseOne, "0"}, "另一个用户正在使用 TUN Helper"},
        Case{{"start", config, kLeaseOne}, "另一个用户正在使用 TUN Helper"},
        Case{{"stop"}, "另一个用户正在使用 TUN Helper"},
        Case{{"stop_lease", kLeaseTwo}, "TUN 会话已变化，已忽略旧会话的停止请求"},
        Case{{"heartbeat", kLeaseTwo}, "TUN lease 已失效"},
        Case{{"set_device_route", kLeaseTwo, std::to_string(kernel), "1"}, "TUN lease 已失效"},
        Case{{"set_device_proxy", kLeaseTwo, "7890", "A"}, "TUN lease 已失效"}}) {
    SCOPED_TRACE(c.args.front());
    const json refused = client(c.args, "quorvine", kOtherUser);
    EXPECT_EQ(refused["ok"], false) << refused;
    EXPECT_EQ(refused["error"], c.error) << refused;
  }
  EXPECT_TRUE(contains(shell("ip link show dev " + device), device));
  EXPECT_EQ(client({"heartbeat", kLeaseTwo})["ok"], true);
  ASSERT_EQ(client({"stop_lease", kLeaseTwo})["ok"], true);
  expect_nothing_started();
}

// 500 idle and 100 trickling connections (each announcing a whole configuration) of two other
// users: the application is answered within its reply bound, the daemon's memory grows by less than
// 50 MB, and neither flood gets all its connections served nor a thread each.
TEST_F(HelperDaemonTest, AFloodOfIdleAndTricklingConnectionsLeavesRoomForTheApplication) {
  constexpr long kRssGrowthLimitKb = 50L * 1024L;
  constexpr long kReplyBoundMs = 5000;
  constexpr int kTrickling = 100;
  constexpr long kThreadLimit = 200;
  ASSERT_EQ(client({"status"})["ok"], true);
  const long before = daemon_status("VmRSS");
  ASSERT_GT(before, 0);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_rss{before};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_rss = std::max(peak_rss.load(), daemon_status("VmRSS"));
      peak_threads = std::max(peak_threads.load(), daemon_status("Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Running idle = run_as(65533, "quorvine", {"flood", "idle", "500"});
  Running trickle = run_as(65532, "quorvine", {"flood", "trickle", std::to_string(kTrickling)});
  const json idle_setup = idle.next();
  const json trickle_setup = trickle.next();
  EXPECT_EQ(idle_setup["connected"], 500) << idle_setup;
  // Some got in, not all.
  EXPECT_GE(trickle_setup["let_in"].get<int>(), 1) << trickle_setup;
  EXPECT_LT(trickle_setup["let_in"].get<int>(), kTrickling) << trickle_setup;
  for (int i = 0; i < 5; ++i) {
    const json status = client({"status"});
    EXPECT_EQ(status["ok"], true) << status << daemon_stderr();
    EXPECT_LT(status["elapsed_ms"].get<long>(), kReplyBoundMs) << status;
  }
  sampling = false;
  sampler.join();
  EXPECT_LT(peak_rss - before, kRssGrowthLimitKb) << "from " << before << " kB to " << peak_rss;
  EXPECT_LT(peak_threads.load(), kThreadLimit);
}

// 16 connections whose signature files are padded to 16 MiB, and 16 checked connections that
// each send a whole configuration at once: the helper's memory grows by less than 50 MB and comes
// back within 5 MB once they ended; each padded client is refused.
TEST_F(HelperDaemonTest, PaddedSignaturesAndFullFramesStayWithinTheMemoryBound) {
  constexpr long kGrowthLimitKb = 50L * 1024L;
  constexpr long kReturnLimitKb = 5L * 1024L;
  constexpr int kConnections = 16;
  copy_signed(macos_ / "quorvine", macos_ / "quorvine-padded");
  {
    std::ofstream padded(macos_ / "quorvine-padded.signature", std::ios::app);
    padded << std::string(16U * 1024U * 1024U, ' ');
  }
  ASSERT_EQ(client({"status"})["ok"], true);
  const long before = daemon_status("VmRSS");
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), daemon_status("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> padded;
  std::vector<json> refused(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    padded.emplace_back([&, i] { refused[i] = client({"status"}, "quorvine-padded"); });
  }
  const json frames = client({"full_frames", std::to_string(kConnections)});
  for (auto& thread : padded) {
    thread.join();
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(frames["replies"], kConnections) << frames << daemon_stderr();
  for (const json& outcome : refused) {
    EXPECT_EQ(outcome["ok"], false) << outcome;
  }
  EXPECT_LT(peak - before, kGrowthLimitKb) << "from " << before << " kB to " << peak << " kB";
  EXPECT_TRUE(eventually([&] { return daemon_status("VmRSS") - before < kReturnLimitKb; }))
      << "from " << before << " kB to " << daemon_status("VmRSS") << " kB";
  expect_nothing_started();
}

// A copy of the signed program grown to 64 GiB (sparse) beside its copied signature file is refused
// by its size, before a byte of it is hashed: the refusal comes at once and costs the helper no
// more than a moment of processor time.
TEST_F(HelperDaemonTest, AHugeExecutableIsRefusedBeforeItIsHashed) {
  copy_signed(macos_ / "quorvine", macos_ / "quorvine-huge");
  ::truncate((macos_ / "quorvine-huge").c_str(), 64LL * 1024 * 1024 * 1024);
  const auto cpu = [&] {
    std::istringstream fields(read_text("/proc/" + std::to_string(daemon_->pid()) + "/stat"));
    std::string field;
    long ticks = 0;
    for (int i = 1; fields >> field; ++i) {
      if (i == 14 || i == 15) {
        ticks += std::stol(field);
      }
    }
    return ticks;
  };
  const long cpu_before = cpu();
  const auto started = std::chrono::steady_clock::now();
  const json refused = client({"status"}, "quorvine-huge");
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(20));
  EXPECT_LT(cpu() - cpu_before, ::sysconf(_SC_CLK_TCK)) << "the helper read the executable";
  EXPECT_TRUE(eventually([&] { return contains(daemon_stderr(), "larger than any signed"); }))
      << daemon_stderr();
  EXPECT_EQ(client({"status"})["ok"], true);
}

// A configuration by which the root kernel would change the system beyond its device and routes
// is refused with the policy's text, and nothing starts.
TEST_F(HelperDaemonTest, ConfigurationsThatChangeTheSystemAreRefused) {
  const std::string accepted = test::accepted_tun_config();
  struct Case {
    std::string extra;
    std::string error;
  };
  for (const Case& c :
       {Case{"iptables:\n  enable: true\n", "特权 TUN 配置禁止修改系统设置：iptables.enable"},
        Case{"ebpf:\n  redirect-to-tun: [lo]\n",
             "特权 TUN 配置禁止修改系统设置：ebpf.redirect-to-tun"}}) {
    SCOPED_TRACE(c.error);
    std::ofstream(dir_.path() / "system.yaml") << accepted << c.extra;
    const json refused = client({"start", (dir_.path() / "system.yaml").string(), kLeaseOne});
    EXPECT_EQ(refused["ok"], false) << refused;
    EXPECT_EQ(refused["error"], c.error) << refused;
  }
  const fs::path tun_config = dir_.path() / "table.yaml";
  std::string with_table = accepted;
  with_table.replace(with_table.find("tun:\n"), 5, "tun:\n  iproute2-table-index: 254\n");
  std::ofstream(tun_config) << with_table;
  EXPECT_EQ(client({"start", tun_config.string(), kLeaseOne})["error"],
            "特权 TUN 配置禁止修改系统设置：tun.iproute2-table-index");
  expect_nothing_started();
}

TEST_F(HelperDaemonTest, ConcurrentClientsGetWellFormedRepliesWithoutLeaks) {
  ASSERT_EQ(client({"status"})["ok"], true);
  // Counted at rest: the first client's connection may still be closing on a loaded machine.
  ASSERT_TRUE(eventually([&] { return connection_descriptors() == 0; }))
      << connection_descriptors() << " descriptors of connections";
  const int before = daemon_descriptors();
  constexpr int kClients = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::vector<json> results(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { results[i] = client({"status_loop", std::to_string(kEach)}); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const json& result : results) {
    EXPECT_EQ(result["good"], kEach) << result;
  }
  // Each connection's descriptor goes with its client.
  EXPECT_TRUE(eventually([&] { return daemon_descriptors() == before; }))
      << before << " before, " << daemon_descriptors() << " after";
}

TEST_F(HelperDaemonTest, ASilentClientLosesItsSessionToTheWatchdog) {
  const json opened = client({"open_device", kLeaseTwo, "0"});
  ASSERT_EQ(opened["ok"], true) << opened;
  const std::string device = opened["device"];
  // No heartbeat: 60 s overdue, then three checks over at least 8 s.
  ASSERT_TRUE(
      eventually([&] { return contains(shell("ip link show dev " + device), "does not exist"); },
                 seconds(150)));
  // The status never waits for the watchdog, which may still hold the session's lock (giving the
  // proxy back) after the device went: it tells the end once the watchdog is through.
  json status;
  EXPECT_TRUE(eventually([&] {
    status = client({"status"});
    return status["last_error"] == "TUN 控制端心跳超时，已安全停止内核";
  })) << status;
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(client({"heartbeat", kLeaseTwo})["error"], "TUN 控制端心跳超时，已安全停止内核");
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
