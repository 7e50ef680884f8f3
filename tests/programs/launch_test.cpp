/*
 * Saves, launches, lists and deletes proxied programs with real processes, and reads /proc to see
 * what a started program was given. A launch takes a saved entry to a row in the manager's table,
 * unless an outdated revision, a stopped core, a busy guard, a closed port or a running instance
 * refuses it. The LaunchTest fixture keeps revision_ in step with the stored document, holds a
 * listener that makes the configured port answer, and ends the programs it has recorded. The last
 * tests check pending launches, the sorting of error texts and the cache of resolved bindings
 * without starting a program.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "bundles.hpp"
#include "programs/program_proxy.hpp"

namespace quorvine::program_proxy {
namespace {

namespace fs = std::filesystem;

// A process that is gone, or a file that cannot be opened, gives an empty string. The NUL bytes
// that end each argument and each environment entry are kept, and the tests match on them.
std::string proc_text(pid_t pid, std::string_view name) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The environment or command line of a started program: right after the start the new image may
// not have laid them out yet, so they are read once they are there.
std::string settled_proc_text(pid_t pid, std::string_view name) {
  std::string text = proc_text(pid, name);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // After 30 seconds an empty text is returned as it is, so it is the caller's comparison that
  // fails.
  while (text.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = proc_text(pid, name);
  }
  return text;
}

// Whether the process is gone or at least not left defunct.
bool reaped(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  // The program's name stands in parentheses and may hold spaces and parentheses itself, so the
  // last one is taken as its end. In 12 (a) b) Z 1 the state Z stands two characters after it.
  const std::size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.at(close + 2) != 'Z');
}

// The condition is tried at once and then about every 10 ms until 30 seconds have passed. It may
// run many times, so what it calls, such as a listing, has to bear repetition.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A socket listening on 127.0.0.1, standing in for the kernel's mixed port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address is zeroed, so the port is 0 and bind picks a free one; getsockname then writes
    // the chosen port back into the same structure. Tests running side by side therefore do not
    // compete for a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nothing ever accepts a connection. The system completes it from the queue, which is enough
    // for the port to answer without a server thread.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  // Sets fd_ to -1, so the destructor does nothing after an explicit close; the number may belong
  // to another file by then. port_ keeps its value and can still be asked for.
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Holds what a launch needs: the store, the manager, the guard and a port that answers. revision_
// mirrors the revision of the stored document and must move with each save, or the next launch is
// refused as outdated.
class LaunchTest : public test::AppFoldersTest {
 protected:
  LaunchTest() {
    fs::create_directories(store_root());
    store_.emplace(storage::AppStorage::from_root(store_root()).value());
    // Saves through store_, so it has to come after the emplace; listener_ is a member and is
    // already listening when this body runs.
    set_port(listener_.port());
    fs::create_directories(bin());
    // The attempts are kept outside the fixture, so they are cleared here to keep an earlier
    // test's launch from counting in this one.
    app_binding::macos::clear_attempts_for_test();
  }
  ~LaunchTest() override {
    // The programs do not end with the test: they sleep for 30 seconds. The destructor also runs
    // after a failed assertion, so they are stopped in that case too.
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
    }
  }

  fs::path store_root() const { return dir_.path() / "store"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  const storage::AppStorage& store() const { return *store_; }
  // The core's state is asked for through a callback, so a test can change core_running_ and the
  // next launch sees it. The callback holds this, so the result must not outlive the fixture.
  Services services() {
    return Services{manager_, [this] { return core_running_; }, {}, {}};
  }
  // Reads the stored settings and writes them back with another port, so the others stay as they
  // are. It returns void because ASSERT_TRUE needs that.
  void set_port(std::uint16_t port) {
    auto settings = store().settings().value();
    settings.mixed_port = port;
    ASSERT_TRUE(store().save_settings(settings).ok());
  }
  fs::path script(std::string_view name, std::string_view body) {
    const fs::path path = bin() / name;
    std::ofstream(path, std::ios::binary) << body;
    // The stream above is closed by the end of its statement. That matters on Linux, where a file
    // still open for writing cannot be executed.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Saves an entry and gives its id; the document's revision rises by one.
  base::Uuid save(ProgramInput input) {
    auto saved = save_proxy_program(store(), services(), input, revision_);
    EXPECT_TRUE(saved.ok()) << saved.error().display();
    ++revision_;
    // Relies on a new entry being the last one in the list.
    return saved.value().programs.back().id;
  }
  ProgramInput input(const fs::path& executable, ProgramProxyMode mode,
                     std::vector<std::string> arguments) const {
    ProgramInput in;
    in.name = "程序";
    in.executable = executable.string();
    in.mode = mode;
    in.arguments = std::move(arguments);
    return in;
  }
  // Launches with the fixture's current revision and records the process ids found in the returned
  // rows, so that the destructor can end them. A refused launch records nothing.
  Result<ProgramState> launch(const base::Uuid& id) {
    auto state = launch_proxy_program(store(), services(), guard_, id, revision_);
    if (state.ok()) {
      for (const auto& row : state.value().programs) {
        if (row.running_pid) {
          started_.push_back(static_cast<pid_t>(*row.running_pid));
        }
      }
    }
    return state;
  }
  // Gives a reference into state, so the caller has to keep the state in a variable for as long as
  // the row is used. An id that is not listed throws, which fails the test.
  const ProgramEntry& row_of(const ProgramState& state, const base::Uuid& id) {
    for (const auto& row : state.programs) {
      if (row.id == id) {
        return row;
      }
    }
    throw std::runtime_error("no row");
  }

  Listener listener_;
  // Optional because it is filled in the constructor's body, once the store's folder has been
  // created.
  std::optional<storage::AppStorage> store_;
  ProgramProxyManager manager_;
  user_rules::ConfigurationMutationGuard guard_;
  bool core_running_ = true;
  std::uint64_t revision_ = 0;
  std::vector<pid_t> started_;
};

// Ends each part with a NUL, the last one too, as /proc lays out a command line: sh and -c become
// sh, NUL, -c, NUL.
std::string nul_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    out += part;
    out += '\0';
  }
  return out;
}

TEST_F(LaunchTest, APlainProgramStartsThroughTheProxyAndIsTracked) {
  const fs::path tool = script("browser", "#!/bin/sh\nsleep 30\n");
  const base::Uuid id = save(input(tool, ProgramProxyMode::Chromium, {"--flag"}));

  auto state = launch(id);
  ASSERT_TRUE(state.ok()) << state.error().display();
  const ProgramEntry& row = row_of(state.value(), id);
  ASSERT_TRUE(row.running_pid);
  EXPECT_FALSE(row.launch_pending);
  EXPECT_TRUE(state.value().core_running);
  const auto pid = static_cast<pid_t>(*row.running_pid);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener_.port());
  EXPECT_EQ(state.value().proxy_endpoint, url);

  const std::string environ = settled_proc_text(pid, "environ");
  for (const auto& [name, value] : proxy_environment(listener_.port())) {
    // The NUL makes the value match to its end; without it, port 808 would also be found in 8080.
    EXPECT_NE(environ.find(name + "=" + value + '\0'), std::string::npos) << name;
  }
  EXPECT_NE(environ.find(std::string("NO_PROXY=localhost,127.0.0.1,::1") + '\0'),
            std::string::npos);
  // The system starts a script through the interpreter in its first line, so /bin/sh comes first
  // and the script's path second. The proxy switches of the Chromium mode stand before the entry's
  // own arguments.
  EXPECT_EQ(
      settled_proc_text(pid, "cmdline"),
      nul_joined({"/bin/sh", tool.string(), "--proxy-server=" + url, "--disable-quic", "--flag"}));
  // The entry names no working directory, so the program starts in the folder of its executable.
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd"), bin());

  // Started and alive: a second launch is refused by the table.
  auto again = launch(id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(again.error().text(), "此应用正在启动或已启动，请先核对运行状态，不必重复点击。");

  // Once it has ended, listing drops it and collects its exit status; it can start again.
  ::kill(pid, SIGKILL);
  // The signal may not have taken effect at the first listing, so the list is asked for again on
  // each try.
  ASSERT_TRUE(eventually([&] {
    auto listed = list_proxy_programs(store(), services(), false);
    return listed.ok() && !row_of(listed.value(), id).running_pid;
  }));
  // A process whose exit status nobody has collected would still be shown here, in state Z.
  EXPECT_TRUE(reaped(pid));
  {
    // The braces give the lock back before the launch below, which has to use the table itself.
    const std::lock_guard lock(manager_.table_mutex());
    EXPECT_TRUE(manager_.table().empty());
  }
  auto restarted = launch(id);
  ASSERT_TRUE(restarted.ok()) << restarted.error().display();
  EXPECT_NE(row_of(restarted.value(), id).running_pid, std::optional<std::uint32_t>(pid));

  // Deleting the entry leaves the program running.
  const auto running_pid = static_cast<pid_t>(*row_of(restarted.value(), id).running_pid);
  ASSERT_TRUE(delete_proxy_program(store(), services(), id, revision_).ok());
  // Signal 0 delivers nothing and just tells whether the process exists.
  EXPECT_EQ(::kill(running_pid, 0), 0);
}

TEST_F(LaunchTest, AProgramAlreadyRunningIsRefusedWithItsProcessId) {
  // A copy under a path of its own, because the lookup goes by the executable: other sleep
  // processes on the machine do not match it.
  const fs::path sleeper = bin() / "sleeper";
  fs::copy_file("/bin/sleep", sleeper);
  const base::Uuid id = save(input(sleeper, ProgramProxyMode::Environment, {"30"}));
  base::process::Command outside;
  outside.program = sleeper;
  outside.args = {"30"};
  auto child = base::process::spawn(std::move(outside));
  ASSERT_TRUE(child.ok());
  // Waits until the lookup finds the child, since a launch made earlier would have no reason to be
  // refused.
  ASSERT_TRUE(eventually([&] { return running_program(sleeper).has_value(); }));

  auto refused = launch(id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(refused.error().text(), "此应用仍在运行（PID " + std::to_string(child.value().pid()) +
                                        "）。请先自行退出，再从这里启动以应用代理设置。");
  EXPECT_TRUE(guard_.try_acquire(false).has_value());  // the permit was never left held
}

TEST_F(LaunchTest, RefusalsLaunchNothingAndLeaveTheTableAsItWas) {
  const fs::path tool = script("tool", "#!/bin/sh\nsleep 30\n");
  // The literal is split because E is a hex digit and would be drawn into the escape. The file
  // begins like an ELF binary but holds nothing that can be run, which gives the Exec format error
  // expected below.
  const fs::path broken = script("broken",
                                 "\x7f"
                                 "ELF-not-really");
  const base::Uuid plain = save(input(tool, ProgramProxyMode::Environment, {}));
  const base::Uuid unstartable = save(input(broken, ProgramProxyMode::Environment, {}));
  // Binding a port and then closing it gives a number on which nothing listens any more.
  Listener closed;
  const std::uint16_t closed_port = closed.port();
  closed.close();

  struct Case {
    std::string label;
    // Brings about the one condition the case is refused for; after takes it back, so that the
    // next case starts from a sound state.
    std::function<void()> before;
    base::Uuid id;
    std::string code;
    std::string text;
    std::function<void()> after = [] {};
  };
  // Declared outside the cases so that the permit stays held during the launch: one lambda fills
  // it and the other resets it.
  std::optional<user_rules::SharedPermit> held;
  const std::vector<Case> cases = {
      {"moved revision", [&] { ++revision_; }, plain, "STATE_CONFLICT",
       "程序清单已更新，请刷新列表后重试；编辑内容仍保留", [&] { --revision_; }},
      {"unknown entry", [] {}, base::Uuid::v4(), "INVALID_INPUT", "程序条目不存在"},
      {"kernel stopped", [&] { core_running_ = false; }, plain, "STATE_CONFLICT",
       "请先启动 Quorvine 本地核心，再启动应用。", [&] { core_running_ = true; }},
      {"guard busy", [&] { held = guard_.try_acquire(true); }, plain, "STATE_CONFLICT",
       "配置正在保存或切换，请完成后重试", [&] { held.reset(); }},
      {"port closed", [&] { set_port(closed_port); }, plain, "CORE_ERROR",
       "本地代理尚未就绪，请检查核心状态后重试；应用尚未启动。",
       [&] { set_port(listener_.port()); }},
      {"cannot start", [] {}, unstartable, "CORE_ERROR",
       "应用尚未启动，请刷新安装信息后重试。详情：Exec format error"},
  };
  for (const Case& one : cases) {
    one.before();
    auto refused = launch(one.id);
    // Has to come before the assertions: ASSERT_FALSE may leave the test, and the check of the
    // guard below needs the held permit to be given up.
    one.after();
    ASSERT_FALSE(refused.ok()) << one.label;
    EXPECT_EQ(refused.error().code(), one.code) << one.label;
    EXPECT_EQ(refused.error().text(), one.text) << one.label;
    // Looked at after each case, including the one that fails at the start itself. A row left
    // behind would make later launches of that entry be refused as already started.
    const std::lock_guard lock(manager_.table_mutex());
    EXPECT_TRUE(manager_.table().empty()) << one.label;
    EXPECT_TRUE(guard_.try_acquire(false).has_value()) << one.label;
  }
  EXPECT_FALSE(running_program(tool));

  // An entry of another platform is refused before anything runs.
  ProgramDocument document = programs(store()).value();
  ProxyProgram windows;
  windows.id = base::Uuid::v4();
  windows.name = "Windows";
  windows.binding =
      app_binding::AppBinding{app_binding::WindowsBinding{"Abc_0123456789abc", "App"}};
  document.programs.push_back(windows);
  ++document.revision;
  ASSERT_TRUE(save_programs(store(), document).ok());
  ++revision_;
  auto foreign = launch(windows.id);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "此条目属于其他平台，请重新选择本机应用。");
}

TEST_F(LaunchTest, ABoundApplicationIsOpenedWithTheProxyAndListedWithItsProcess) {
  // Running instances are looked up machine-wide by identifier, as the system does: an identifier
  // of this test's own and this process's keeps out the instances that other tests, or this test
  // in another run on the same machine, start beside it.
  test::make_bundle(applications() / "Tool.app",
                    test::app_values("com.example.launched.p" + std::to_string(::getpid())));
  // The executable given here does not count, as the binding decides: the row below names Tool in
  // the bundle. Tool is a copy of /bin/sleep, so the argument 30 keeps it running for the checks.
  ProgramInput bound = input("/bin/ls", ProgramProxyMode::Environment, {"30"});
  bound.binding = app_binding::AppBinding{
      app_binding::macos::bundle(applications() / "Tool.app", false).value().binding};
  const base::Uuid id = save(bound);

  auto state = launch(id);
  ASSERT_TRUE(state.ok()) << state.error().display();
  const ProgramEntry& row = row_of(state.value(), id);
  ASSERT_TRUE(row.running_pid);
  EXPECT_TRUE(row.available);
  EXPECT_EQ(row.executable, (applications() / "Tool.app/Contents/MacOS/Tool").string());
  const auto pid = static_cast<pid_t>(*row.running_pid);
  EXPECT_NE(settled_proc_text(pid, "environ")
                .find("ALL_PROXY=http://127.0.0.1:" + std::to_string(listener_.port()) + '\0'),
            std::string::npos);
  EXPECT_EQ(settled_proc_text(pid, "cmdline"),
            nul_joined({(applications() / "Tool.app/Contents/MacOS/Tool").string(), "30"}));

  // A bound application is looked up among the running ones, so this refusal names the process id,
  // unlike the table's refusal of a plain program in the first test.
  auto again = launch(id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "此应用仍在运行（PID " + std::to_string(pid) +
                                      "）。请先自行退出，再从这里启动以应用代理设置。");

  // A working directory is refused for a bound application.
  ProgramDocument document = programs(store()).value();
  document.programs.at(0).working_directory = bin().string();
  ++document.revision;
  ASSERT_TRUE(save_programs(store(), document).ok());
  ++revision_;
  ::kill(pid, SIGKILL);
  // While the instance runs, a launch is refused for that reason, so it has to be gone before the
  // refusal of the directory can show.
  ASSERT_TRUE(eventually([&] {
    return !app_binding::macos::running(
        *std::get_if<app_binding::DesktopBinding>(&bound.binding->form));
  }));
  auto with_folder = launch(id);
  ASSERT_FALSE(with_folder.ok());
  EXPECT_EQ(with_folder.error().text(),
            "此 macOS 应用采用系统原生工作目录，请先编辑并清空自定义目录。");
}

TEST_F(LaunchTest, AProgramDeletedWhileItIsLaunchedLeavesNoEntry) {
  const fs::path bundle = applications() / "Tool.app";
  test::make_bundle(bundle, test::app_values("com.example.tool"));
  ProgramInput bound = input("", ProgramProxyMode::Environment, {});
  bound.binding =
      app_binding::AppBinding{app_binding::macos::bundle(bundle, false).value().binding};
  const base::Uuid id = save(bound);
  // Stands in for the system's calls while this object lives, so no program is started. The lookup
  // gives an empty list, which keeps the launch from being refused as already running.
  app_binding::macos::SystemForTest system(
      {.urls_for_bundle_identifier = {},
       .running_with_bundle_identifier =
           [](std::string_view) { return std::vector<platform::workspace::RunningApplication>(); },
       .open_application =
           [&](const fs::path&, const platform::workspace::OpenConfiguration&,
               platform::workspace::CompletionHandler handler) {
             // The user deletes the entry while the system opens the application.
             EXPECT_TRUE(delete_proxy_program(store(), services(), id, revision_).ok());
             // The answer comes from another thread, so the launch has to wait for it. The thread
             // is detached and may outlast this callback, hence the copies of the handler and the
             // path.
             std::thread([handler, bundle] {
               handler(
                   platform::workspace::RunningApplication{::getpid(), false, bundle,
                                                           platform::workspace::now_seconds() + 1,
                                                           "com.example.tool"},
                   std::nullopt);
             }).detach();
           },
       .now = {},
       .on_main_thread = {}});
  auto state = launch(id);
  ASSERT_TRUE(state.ok()) << state.error().display();
  // The launch counts as a success, yet neither the returned list nor the table may bring the
  // deleted entry back.
  EXPECT_TRUE(state.value().programs.empty());
  const std::lock_guard lock(manager_.table_mutex());
  EXPECT_TRUE(manager_.table().empty());
}

TEST(RunningProgramTest, APendingLaunchFollowsItsAttempt) {
  auto failed = std::make_shared<app_binding::macos::LaunchStatus>();
  // Until its attempt is finished, a pending launch counts as alive and has the process id 0.
  RunningProgram pending = RunningProgram::pending(failed);
  EXPECT_TRUE(pending.alive());
  EXPECT_EQ(pending.pid(), 0U);
  // Writes the outcome into the status that pending shares, so pending changes without being
  // touched itself. An error text ends it.
  app_binding::macos::finish_attempt(failed, std::string("macOS 未完成应用启动：x（代码 1）"));
  EXPECT_FALSE(pending.alive());

  auto succeeded = std::make_shared<app_binding::macos::LaunchStatus>();
  RunningProgram confirmed = RunningProgram::pending(succeeded);
  // The process id is 2147483647, far above what Linux hands out, so no process can have it by
  // chance.
  app_binding::macos::finish_attempt(
      succeeded, app_binding::macos::RunningApplication{"com.example.gone", "/nowhere.app", 5,
                                                        std::numeric_limits<std::int32_t>::max()});
  EXPECT_FALSE(confirmed.alive());  // launched, but that instance no longer runs
  EXPECT_TRUE(confirmed.is_launched());
  EXPECT_EQ(confirmed.pid(), static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
  // Given neither an attempt nor a process, it counts as alive.
  EXPECT_TRUE(RunningProgram().alive());
}

TEST(DesktopReadErrorTest, TheRefusalTextNamesTheAvailability) {
  using app_binding::AppAvailability;
  const app_binding::AppBinding macos{app_binding::DesktopBinding{
      app_binding::MacosBinding{"macos", "a.b", "/Applications/A.app", std::nullopt}}};
  // The availability is worked out from the wording, so a changed message may change its class.
  // Looking for 重新关联 would not be enough: it also occurs in the first text, which means
  // NotInstalled, and in the last, which stays a ReadError.
  const std::vector<std::pair<std::string, AppAvailability>> cases = {
      {"未找到原关联的应用，请确认已安装或重新关联", AppAvailability::NotInstalled},
      {"应用身份或签名方式已变化，请重新关联", AppAvailability::NeedsRelink},
      {"应用签名已变化，请重新关联", AppAvailability::NeedsRelink},
      {"原安装位置未找到应用，请重新关联；原参数和代理设置已保留", AppAvailability::NeedsRelink},
      {"发现多个相同身份的应用，请重新关联并选择安装位置", AppAvailability::NeedsRelink},
      {"应用所在磁盘未连接，请连接磁盘后刷新；原设置已保留", AppAvailability::ReadError},
      {"应用签名信息已变化，请刷新或重新关联；启动前仍会完整核对身份", AppAvailability::ReadError},
  };
  for (const auto& [message, availability] : cases) {
    const auto resolution = desktop_read_error(macos, message);
    EXPECT_EQ(resolution.availability, availability) << message;
    EXPECT_EQ(resolution.detail, message);
    EXPECT_FALSE(resolution.application);
  }
  const app_binding::AppBinding linux_binding{app_binding::DesktopBinding{
      app_binding::LinuxBinding{"linux", "a.desktop", "/usr/share/a.desktop"}}};
  // The text begins like the NotInstalled case above, but for a Linux binding it is a ReadError.
  EXPECT_EQ(desktop_read_error(linux_binding, "未找到原关联的应用").availability,
            AppAvailability::ReadError);
  const auto windows = resolve_binding(
      app_binding::AppBinding{app_binding::WindowsBinding{"Abc_0123456789abc", "App"}});
  EXPECT_EQ(windows.availability, AppAvailability::UnsupportedLaunch);
  EXPECT_EQ(windows.detail, "此条目属于其他平台，原设置已保留。请重新选择本机应用。");
}

TEST_F(LaunchTest, TheProgramListResolvesABindingAtMostEveryThirtySeconds) {
  base::ManualClockForTest clock(base::Timestamp(std::chrono::seconds(1700000000)));
  // A manager of its own on the manual clock, so that the test can pass the 30 seconds without
  // waiting.
  ProgramProxyManager manager(clock);
  const fs::path bundle = applications() / "Signed.app";
  test::make_bundle(bundle, test::app_values("com.example.signed"));
  test::sign_bundle(bundle, test::team_identity("com.example.signed"), keys_);
  const app_binding::AppBinding binding{app_binding::macos::bundle(bundle, false).value().binding};

  auto first = resolve_display_binding(binding, manager, false);
  EXPECT_EQ(first.availability, app_binding::AppAvailability::Ready);
  ASSERT_TRUE(first.application);
  // From here on a fresh resolution would find nothing, which tells a cached answer from a new
  // one.
  fs::remove_all(bundle);
  EXPECT_EQ(resolve_display_binding(binding, manager, false).availability,
            app_binding::AppAvailability::Ready);  // from the cache
  // At 29 seconds the answer still holds; one second more makes exactly 30 and the binding is
  // resolved anew. The reads in between do not extend the time, or the entry would still be valid
  // then.
  clock.advance(std::chrono::seconds(29));
  EXPECT_TRUE(resolve_display_binding(binding, manager, false).application);
  clock.advance(std::chrono::seconds(1));
  const auto stale = resolve_display_binding(binding, manager, false);
  EXPECT_EQ(stale.availability, app_binding::AppAvailability::NotInstalled);
  EXPECT_EQ(stale.detail, "未找到原关联的应用，请确认已安装或重新关联");

  // The bundle is back, but the NotInstalled answer was cached as well and holds until it expires
  // or a new resolution is forced.
  test::make_bundle(bundle, test::app_values("com.example.signed"));
  test::sign_bundle(bundle, test::team_identity("com.example.signed"), keys_);
  EXPECT_EQ(resolve_display_binding(binding, manager, false).availability,
            app_binding::AppAvailability::NotInstalled);  // cached again
  // With true the binding is resolved anew although the cached answer has not expired; the clock
  // has not moved since it was stored.
  EXPECT_EQ(resolve_display_binding(binding, manager, true).availability,
            app_binding::AppAvailability::Ready);
}

TEST(ResolutionCacheTest, ItIsEmptiedOnceItHoldsMoreThanAHundredEntries) {
  ProgramProxyManager manager;
  const ApplicationResolution resolution{app_binding::AppAvailability::Ready, "就绪", {}};
  // Runs from 0 to 100 and so stores 101 entries. The last of them meets 100 entries, which is not
  // more than a hundred, so nothing is dropped yet.
  for (int i = 0; i <= 100; ++i) {
    manager.store_resolution("key" + std::to_string(i), resolution);
  }
  EXPECT_TRUE(manager.cached_resolution("key0"));  // 101 entries are kept
  // Meets 101 entries, so the cache is emptied as a whole before this one goes in: key0 and key100
  // are both gone and key101 is there.
  manager.store_resolution("key101", resolution);
  EXPECT_FALSE(manager.cached_resolution("key0"));
  EXPECT_FALSE(manager.cached_resolution("key100"));
  EXPECT_EQ(manager.cached_resolution("key101")->detail, "就绪");
}

}  // namespace
}  // namespace quorvine::program_proxy
