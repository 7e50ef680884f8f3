// A process taking the system proxy over and back again is killed with SIGKILL at random moments;
// after each kill, one restore run must leave the network state exactly as it was at the start.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_root.hpp"
#include "standin_control.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/snapshot.hpp"

extern char** environ;

namespace quorvine::system_proxy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTrials = 300;
constexpr int kWorkers = 3;
constexpr std::uint16_t kPort = 7890;

// Two services on the default route, every protocol with a server of its own.
net::State crash_state() {
  net::State state;
  state.services = {
      test::service("C-1", "Wi-Fi", "en0", "192.168.1.2",
                    test::proxies({false, "corp.example", 3128}, {true, "corp.example", 3129},
                                  {false, "corp.example", 1080}, {"*.corp.example"},
                                  "http://wpad.example/p.pac", true, false)),
      test::service("C-2", "Wi-Fi Backup", "en0", "",
                    test::proxies({true, "lan.example", 80}, {false, "lan.example", 443},
                                  {true, "lan.example", 1080}, {}))};
  state.default_route_interface = "en0";
  return state;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One Mac of the test's own; the children it starts get its HOME and platform root.
class Box {
 public:
  Box() : root_(dir_.platform_root("root")), home_(dir_.path() / "home") {
    for (const auto& [macos, built] :
         {std::pair<std::string_view, const char*>{"/usr/sbin/networksetup", QUORVINE_NETWORKSETUP},
          {"/sbin/route", QUORVINE_ROUTE}}) {
      const fs::path link = platform::under_root(root_, macos);
      fs::create_directories(link.parent_path());
      fs::create_symlink(built, link);
    }
    EXPECT_TRUE(net::write(root_, crash_state()).ok());
    original_ = file_text(net::state_path(root_));
    auto store = storage::AppStorage::from_root(data_dir());
    EXPECT_TRUE(store.ok());
    auto settings = store->settings();
    settings->mixed_port = kPort;
    EXPECT_TRUE(store->save_settings(*settings).ok());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (!text.starts_with("HOME=") && !text.starts_with("QUORVINE_PLATFORM_ROOT=")) {
        environment_.emplace_back(text);
      }
    }
    environment_.push_back("HOME=" + home_.string());
    environment_.push_back("QUORVINE_PLATFORM_ROOT=" + root_.string());
  }

  fs::path data_dir() const {
    return home_ / "Library/Application Support" / std::string(storage::kApplicationIdentifier);
  }
  fs::path snapshot() const { return data_dir() / "runtime/system-proxy-snapshot.json"; }
  const fs::path& root() const { return root_; }
  bool unchanged() const { return file_text(net::state_path(root_)) == original_; }

  // Starts the cycler in a process group of its own (the group id is its process id).
  pid_t start(const std::vector<std::string>& args) const {
    std::vector<std::string> texts{QUORVINE_SYSTEM_PROXY_CYCLER};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
      argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_;
    std::vector<char*> envp;
    for (std::string& text : environment) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Waits for every process of the group that is ours to wait for: the cycler, and the tool it
  // was running, which this process adopts when the cycler dies.
  static void reap_group(pid_t group) {
    while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
    }
  }

  static int exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void reset() const {
    EXPECT_TRUE(net::write(root_, crash_state()).ok());
    std::error_code ignored;
    fs::remove(snapshot(), ignored);
  }

 private:
  test::TempDir dir_;
  fs::path root_;
  fs::path home_;
  std::string original_;
  std::vector<std::string> environment_;
};

struct Tally {
  std::atomic<int> trials{0};
  std::atomic<int> failures{0};
  std::atomic<int> with_document{0};  // the kill left a takeover in force to restore
  std::atomic<int> group_kills{0};    // the tool the cycler ran was killed with it
};

void run_worker(int trials, std::uint32_t seed, Tally& tally) {
  const Box box;
  const std::string port = std::to_string(kPort);
  // One clean cycle shows how long a cycle takes on this machine now.
  const auto started = Clock::now();
  ASSERT_EQ(Box::exit_code(box.start({"once", port})), 0);
  const auto cycle = Clock::now() - started;
  ASSERT_TRUE(box.unchanged());

  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(cycle).count() * 6 / 5);
  for (int trial = 0; trial < trials; ++trial) {
    platform_tools::clear_calls(box.root());
    const pid_t cycler = box.start({"cycle", port});
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    // Every other kill takes the tool it was running along; otherwise that tool runs to its end.
    const bool whole_group = trial % 2 == 0;
    ::kill(whole_group ? -cycler : cycler, SIGKILL);
    Box::reap_group(cycler);

    const bool document = snapshot_exists(box.snapshot());
    const int restored = Box::exit_code(box.start({"restore"}));
    const bool sound = restored == 0 && box.unchanged() && !snapshot_exists(box.snapshot());
    tally.trials += 1;
    tally.with_document += document ? 1 : 0;
    tally.group_kills += whole_group ? 1 : 0;
    if (!sound) {
      tally.failures += 1;
      ADD_FAILURE() << "trial " << trial << " (seed " << seed << "): restore exit " << restored
                    << ", state " << (box.unchanged() ? "original" : "changed") << ", document "
                    << (snapshot_exists(box.snapshot()) ? "left" : "gone");
      box.reset();
    }
  }
}

TEST(SystemProxyCrash, EveryKillIsUndoneByOneRestore) {
  // Tools left running by a killed cycler are adopted here, so each trial can wait for them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::uint32_t seed = std::random_device{}();
  Tally tally;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    const int share = kTrials / kWorkers + (worker < kTrials % kWorkers ? 1 : 0);
    workers.emplace_back(run_worker, share, seed + static_cast<std::uint32_t>(worker),
                         std::ref(tally));
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  std::printf(
      "system-proxy crash test: trials=%d failures=%d killed-with-document=%d "
      "killed-with-tool=%d seed=%u\n",
      tally.trials.load(), tally.failures.load(), tally.with_document.load(),
      tally.group_kills.load(), seed);
  RecordProperty("trials", tally.trials.load());
  RecordProperty("failures", tally.failures.load());
  EXPECT_EQ(tally.trials.load(), kTrials);
  EXPECT_EQ(tally.failures.load(), 0);
  // The kills must land inside takeovers and restores, not only between them.
  EXPECT_GT(tally.with_document.load(), kTrials / 10);
}

}  // namespace
}  // namespace quorvine::system_proxy
