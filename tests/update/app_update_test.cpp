/*
 * Runs update checks, downloads and cancellations against a loopback HTTPS server that answers
 * under the release hosts' names. The fixture publishes a signed package with matching manifests
 * for every source; a test then rescripts some addresses, runs a check so that the session holds
 * candidates, downloads, and looks at the status, the session and the log. The order matters,
 * because a download takes the version and candidates the check left behind. Smaller tests cover
 * where a verified package is kept and how the reasons of failed sources are joined into one
 * message.
 */
#include "update/app_update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "store/app_log.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"
#include "update/download.hpp"
#include "update/minisign.hpp"

namespace quorvine::app_update {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tag must stay above the running version, which the expected status gives as 0.7.54, and must
// match the version in the paths below and the one download() asks for.
constexpr std::string_view kRelease =
    R"({"tag_name":"v0.7.55","draft":false,"prerelease":false,"assets":[{"name":"latest-quorvine.json"}]})";
constexpr std::string_view kGithubLookup = "/repos/nolbrek/quorvine/releases/latest";
constexpr std::string_view kAcceleratorLookup = "/api/update/github/latest";
constexpr std::string_view kGithubManifest =
    "/nolbrek/quorvine/releases/download/v0.7.55/latest-quorvine.json";
constexpr std::string_view kAcceleratorManifest = "/api/update/github/v0.7.55/latest-quorvine.json";
constexpr std::string_view kHkManifest = "/api/releases/quorvine/latest";
constexpr std::string_view kHkTaggedManifest = "/releases/quorvine/v0.7.55/latest-quorvine-hk.json";
constexpr std::string_view kGithubPackage =
    "/nolbrek/quorvine/releases/download/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz";
constexpr std::string_view kAcceleratorPackage =
    "/api/update/github/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz";
constexpr std::string_view kMirrorPackage =
    "/releases/quorvine/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz";

// Each of these names is redirected to the loopback server. A host the code contacts but this list
// lacks would be looked up for real, so a new host belongs here and in the server's certificate
// names.
constexpr const char* kHosts[] = {"api.github.com",       "github.com",
                                  "update.nolbrek.com",   "mirror.nolbrek.com",
                                  "download.nolbrek.com", "objects.githubusercontent.com"};

// A repeatable pattern: with seed 1 the bytes begin 1, 132, 12, the last from (2 * 131 + 1) % 251.
// Another seed gives other contents of the same length, which is how the forged package gets past
// the size check.
std::string package_bytes(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
  }
  return bytes;
}

// The release hosts, each under its own name, on one loopback HTTPS server; a package of 256 KiB
// signed with the test's own key.
class UpdateFlow : public ::testing::Test {
 public:  // the failure table arranges the fixture through a reference
  // The environment's functions read the fixture's own members, so a test can change the phase
  // after construction and the next operation sees it. The store is opened anew from the data
  // folder on each call, which is why settings have to be saved to take effect.
  UpdateFlow() {
    environment_.open_store = [this] {
      return storage::AppStorage::from_root(dir_.path() / "data");
    };
    environment_.runtime_phase = [this] { return phase_.load(); };
    environment_.lifecycle_word = [] { return std::uint64_t{0}; };
    environment_.announce_changed = [this] { ++announced_; };
    environment_.public_key = keys_.public_key_setting();
    // In libcurl's connect-to form, host:port:target:port, the connection goes to the loopback
    // server while the URL, the TLS server name and the certificate check keep the real host.
    for (const char* host : kHosts) {
      environment_.network.lookup.connect_to.push_back(
          std::string(host) + ":443:127.0.0.1:" + std::to_string(server_.port()));
    }
    // The client checks certificates against the throwaway authority, so verification stays
    // switched on in these tests.
    environment_.network.lookup.ca_bundle_path = ca_.ca_file().string();
    // Short limits let a failing transfer end within seconds. Tests that need a silent or slow
    // connection to last raise the limit that would otherwise end it first.
    environment_.network.lookup.connect_timeout = 2s;
    environment_.network.lookup.total_timeout = 4s;
    environment_.network.attempt_limit = 8s;
    environment_.network.manifest_limit = 4s;
    environment_.limits.stall = 2s;
    environment_.limits.budget = 30s;
    environment_.limits.retry_unit = 100ms;

    serve(kGithubLookup, std::string(kRelease));
    serve(kAcceleratorLookup, std::string(kRelease));
    publish(package_, keys_.sign(package_, "file:Quorvine_0.7.55_x64.app.tar.gz"));
  }

  ~UpdateFlow() override { server_.release(); }

  // A later call for the same path replaces the earlier answer. Tests depend on this: they break
  // single addresses after the constructor has made every source work.
  void serve(std::string_view path, std::string body, int status = 200) {
    test::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    server_.script(std::string(path), response);
  }

  // The size and digest are parameters, not taken from a body, so a test can publish a manifest
  // that disagrees with the package. The signature text is encoded in base64 once more for the
  // JSON.
  static std::string manifest(const std::string& package_url, const std::string& sha256,
                              std::uint64_t size, const std::string& signature) {
    return nlohmann::ordered_json{{"version", "0.7.55"},
                                  {"notes", "Fixes"},
                                  {"pub_date", "2026-12-01T00:00:00Z"},
                                  {"platforms",
                                   {{"darwin-x86_64",
                                     {{"signature", minisign::base64_encode(signature)},
                                      {"url", package_url},
                                      {"sha256", sha256},
                                      {"size", size}}}}}}
        .dump();
  }

  // Manifests of every source describing `body` with `signature`, and the body at every package
  // address.
  void publish(const std::string& body, const std::string& signature) {
    // The accelerator serves the same manifest as GitHub, with a github.com package address in it,
    // so its client has to derive its own download address. The manifests from hk name the mirror
    // instead.
    const std::string digest = base::sha256_hex(body);
    const std::string github = manifest("https://github.com" + std::string(kGithubPackage), digest,
                                        body.size(), signature);
    serve(kGithubManifest, github);
    serve(kAcceleratorManifest, github);
    const std::string hk = manifest("https://mirror.nolbrek.com" + std::string(kMirrorPackage),
                                    digest, body.size(), signature);
    serve(kHkManifest, hk);
    serve(kHkTaggedManifest, hk);
    serve(kGithubPackage, body);
    serve(kAcceleratorPackage, body);
    serve(kMirrorPackage, body);
  }

  // The proxy's port is saved before the phase turns to Running, so the phase is never Running
  // with the old port stored. If a step fails the phase stays Stopped.
  void kernel_running_behind(const test::RecordingProxy& proxy) {
    auto store = environment_.open_store();
    ASSERT_TRUE(store.ok());
    auto settings = store->settings();
    ASSERT_TRUE(settings.ok());
    settings->mixed_port = proxy.port();
    ASSERT_TRUE(store->save_settings(*settings).ok());
    phase_ = models::RuntimePhase::Running;
  }

  // Lets the recording proxy lead each release host to the loopback server, so a request answers
  // the same with or without the proxy.
  std::map<std::string, std::uint16_t> proxy_names() const {
    std::map<std::string, std::uint16_t> names;
    for (const char* host : kHosts) {
      names[host] = server_.port();
    }
    return names;
  }

  // A failed read marks the test as failed and goes on with a default record, so callers can use
  // the result without checking it.
  AppUpdateStatus read_status() {
    auto status = app_update_status(environment_, manager_);
    EXPECT_TRUE(status.ok());
    return status.ok() ? *status : AppUpdateStatus{};
  }

  // Runs a manual check that is expected to succeed. Tests call it before download() because it
  // fills the session's candidates; tests of a failing check call check_update themselves.
  AppUpdateStatus checked() {
    auto status = check_update(environment_, manager_, CheckTrigger::Manual);
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
    return status.ok() ? *status : AppUpdateStatus{};
  }

  // Names the version the fixture publishes. A download for a version other than the offered one
  // is refused.
  base::Result<AppUpdateStatus, AppErrorDto> download() {
    return download_app_update(environment_, manager_, "v0.7.55");
  }

  // Flushes first, so that lines still waiting to be written are part of the result.
  std::vector<std::string> log_lines() const {
    app_log::flush();
    std::vector<std::string> lines;
    for (const app_log::Entry& entry : journal_.entries()) {
      lines.push_back(entry.message);
    }
    return lines;
  }

  // The order of these members matters. The journal and the authority use the directory's path,
  // and the server takes the authority's address, so each must be built before the one that needs
  // it and is destroyed after it.
  test::TempDir dir_;
  app_log::ScopedJournalForTest journal_{(dir_.path() / "app-log-v1.json").string(), 3,
                                         base::Clock::system()};
  test::ThrowawayCa ca_{dir_.path()};
  // The certificate has to cover every name in kHosts, or the client would reject the connection
  // before a scripted answer is sent.
  test::ScriptedServer server_{
      &ca_,
      "DNS:api.github.com,DNS:github.com,DNS:update.nolbrek.com,DNS:mirror.nolbrek.com,"
      "DNS:download.nolbrek.com,DNS:objects.githubusercontent.com"};
  minisign::KeyPair keys_ = minisign::KeyPair::generate();
  std::string package_ = package_bytes(256 * 1024, 1);
  // Atomic, because operations started on another thread read the phase and count announcements
  // while the test runs.
  std::atomic<models::RuntimePhase> phase_{models::RuntimePhase::Stopped};
  std::atomic<int> announced_{0};
  UpdateEnvironment environment_;
  AppUpdateManager manager_;
};

// Resident memory of this process.
std::uint64_t resident_bytes() {
  // The second field of statm is the resident size in pages, hence the page size. If the file
  // cannot be read the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// A host that claims the largest package allowed, sends a few bytes and then nothing: the
// download's memory follows what arrived, not what was claimed.
TEST_F(UpdateFlow, AStalledDownloadHoldsOnlyWhatArrived) {
  constexpr std::uint64_t kClaimed = 256 * kMiB;
  const std::string signature = keys_.sign(package_, "file:Quorvine_0.7.55_x64.app.tar.gz");
  // The digest and signature fit the real 256 KiB package; the size alone is false, at 256 MiB.
  serve(kGithubManifest, manifest("https://github.com" + std::string(kGithubPackage),
                                  base::sha256_hex(package_), kClaimed, signature));
  test::ScriptedResponse stalled;
  stalled.body = package_;
  stalled.stall_after = 16;
  stalled.declare_length = false;  // as the claim stands, until more bytes than it arrive
  server_.script(std::string(kGithubPackage), stalled);
  checked();
  // Makes sure the false size reached the candidate. Without that the memory bound below would
  // prove nothing.
  ASSERT_EQ(manager_.with_session([](Session& s) { return s.candidates.at(0).size; }), kClaimed);
  environment_.limits.stall = 1500ms;
  (void)read_status();
  // Taken after the check and a first status read, so that what those allocate is not counted as
  // growth of the download.
  const std::uint64_t before = resident_bytes();
  auto running = std::async(std::launch::async, [this] { return download(); });
  std::uint64_t peak = before;
  // Samples every 10 ms while the download runs. The peak starts at the baseline, so the
  // subtraction below cannot go under zero.
  while (running.wait_for(10ms) != std::future_status::ready) {
    peak = std::max(peak, resident_bytes());
  }
  const auto failed = running.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "应用更新失败: GitHub 直连：下载暂时没有进展；请稍后重试。尚未开始安装，"
            "当前应用与代理保持运行");
  // Exactly the 16 bytes sent before the silence.
  EXPECT_EQ(read_status().attempts.at(0).received_bytes, 16U);
  std::cout << "stalled download grew by " << (peak - before) / 1024 << " KiB\n";
  // The bound lies far under the claimed 256 MiB, so reserving the claimed size and touching it
  // would fail here, while ordinary growth of the process has room.
  EXPECT_LT(peak - before, 16 * kMiB);
}

// The files this process writes may grow to `bytes` and no further while it lives, as on a disk
// that fills up: a write past it fails (EFBIG, the signal that would end the process ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
    // The signal is ignored before the limit is set; by default SIGXFSZ ends the process at the
    // first write past the limit.
    before_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit and keeps the hard one, so the destructor can raise it again without
    // special rights.
    const rlimit limited{bytes, before_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  // Undone in reverse order: the limit goes first, so no write can still meet it once the signal
  // has its old effect.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, before_signal_);
  }
  // A copy would restore the limit and the signal a second time, perhaps in the middle of another
  // object's scope.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*before_signal_)(int) = SIG_DFL;
};

// Where the file cannot take the whole package, the package stays in memory, whole: a file cut
// short is never kept in its place.
TEST(KeptPackage, StaysInMemoryWhereTheFileCannotTakeItAll) {
  const test::TempDir dir;
  const std::string bytes = package_bytes(10 * kMiB, 5);
  const KeptPackage kept = KeptPackage::in_memory(bytes);
  struct Case {
    const char* name;
    rlim_t limit;
    bool in_file;
  };
  // The package is 10 MiB. A limit of 16 MiB takes it whole, 5 MiB and 123 bytes cuts a write
  // short, 4 MiB lets earlier writes finish and fails the next one, and 0 fails the first.
  const Case cases[] = {
      {"room for all of it", 16 * kMiB, true},
      {"room for part of a step", 5 * kMiB + 123, false},
      {"room for one step exactly", 4 * kMiB, false},
      {"room for nothing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<KeptPackage> moved;
    {
      // The limit covers the whole process, so it is held for the move alone and is gone before
      // anything else is written or checked.
      const FileSizeLimit limit(c.limit);
      moved = kept.moved_to_file(dir.path(), std::stop_token());
    }
    EXPECT_EQ(moved.has_value(), c.in_file);
    // The move returns a new package and leaves the original usable. When it returns nothing, the
    // original in memory is what must still be complete; the same original also serves every case.
    const KeptPackage& now = moved ? *moved : kept;
    EXPECT_EQ(now.in_file(), c.in_file);
    const auto read = now.bytes();
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(base::sha256_hex((*read)->view()), base::sha256_hex(bytes));
    // Holds after a failed move too: no partial file is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the file has no name";
  }
}

// A verified package waits for its install in a file with no name, not in the process's memory,
// and reads back as it was verified.
TEST_F(UpdateFlow, AReadyPackageWaitsOutsideMemoryAndReadsBackTheSame) {
  // 48 MiB is well above the 8 MiB of growth allowed below, so a copy left in memory could not go
  // unnoticed.
  const std::string big = package_bytes(48 * kMiB, 3);
  // Replacing GitHub's manifest and package is enough: that source is asked first and answers, so
  // the others, which still describe the small package, do not come into play.
  serve(kGithubManifest,
        manifest("https://github.com" + std::string(kGithubPackage), base::sha256_hex(big),
                 big.size(), keys_.sign(big, "file:Quorvine_0.7.55_x64.app.tar.gz")));
  serve(kGithubPackage, big);
  checked();
  (void)read_status();
  const auto names = [this] {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "data")) {
      found.insert(entry.path().filename().string());
    }
    return found;
  };
  // Compared with the names after the download, this shows that the kept file never appears in the
  // data folder under a name.
  const std::set<std::string> named_before = names();
  const std::uint64_t before = resident_bytes();
  const auto ready = download();
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  // The package moves to its file once the answer is out, and the host frees its own copy of the
  // answer when it is done with the connection.
  const auto grown = [&] {
    // Resident memory can fall below the baseline, and the unsigned difference would then wrap to
    // a huge number, so it is held at 0.
    const std::uint64_t now = resident_bytes();
    return now > before ? now - before : 0;
  };
  const auto in_file = [this] {
    return manager_.with_session(
        [](Session& session) { return session.package && session.package->second.in_file(); });
  };
  const auto deadline = Clock::now() + 10s;
  // Waits until the package is in its file and memory has dropped, both at once. The deadline
  // turns a package that never moves into failed expectations instead of a hang.
  while ((!in_file() || grown() >= 8 * kMiB) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::cout << "ready package holds " << grown() / 1024 << " KiB\n";
  EXPECT_LT(grown(), 8 * kMiB);
  EXPECT_EQ(names(), named_before);
  manager_.with_session([&](Session& session) {
    ASSERT_TRUE(session.package);
    EXPECT_TRUE(session.package->second.in_file());
    // bytes() works wherever the package is kept; here it reads from the file, and the digest
    // shows that nothing was lost in the move.
    auto kept = session.package->second.bytes();
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(base::sha256_hex((*kept)->view()), base::sha256_hex(big));
  });
}

TEST_F(UpdateFlow, AFreshStatusIsTheDefaultRecord) {
  // The whole text is compared, so a renamed field, another order or a changed default fails here.
  EXPECT_EQ(record::write_compact(read_status()),
            R"({"taskId":"","message":null,"attempt":0,"maxAttempts":2,"errorKind":null,)"
            R"("phase":"idle","stage":"","networkPath":"待确定","attempts":[],"lastInstall":null,)"
            R"("retryInstall":false,"info":null,"noticeVersion":null,"downloadedBytes":0,)"
            R"("totalBytes":0,"error":null})");
}

TEST_F(UpdateFlow, ACheckOffersTheFirstSourceThatAnswers) {
  // Every source would answer, but the check stops at the first. That is why the channels below
  // list GitHub alone.
  const AppUpdateStatus status = checked();
  EXPECT_EQ(status.phase, "available");
  EXPECT_EQ(status.network_path, "GitHub 直连");
  EXPECT_EQ(status.task_id.size(), 36U);
  ASSERT_TRUE(status.info);
  EXPECT_EQ(
      record::write_compact(*status.info),
      R"({"currentVersion":"0.7.54","latestVersion":"v0.7.55","available":true,)"
      R"("ahead":false,"notes":"Fixes","publishedAt":"2026-12-01T00:00:00Z",)"
      R"("releaseUrl":"https://github.com/nolbrek/quorvine/releases/tag/v0.7.55",)"
      R"("source":"github","channels":[{"source":"github","version":"v0.7.55","error":null}]})");
  // A manual check raises no notice and sends no event.
  EXPECT_FALSE(status.notice_version);
  // The announcement goes with a notice from a background check; here the caller already gets the
  // status as its answer.
  EXPECT_EQ(announced_.load(), 0);
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "update task=" + status.task_id +
                              " source=Github phase=check result=version=0.7.55 "
                              "platform=darwin-x86_64");
}

TEST_F(UpdateFlow, FailedSourcesAreListedAndTheProxySourceSkippedWithoutAKernel) {
  // The two GitHub lookups fail in different ways, and the phase is Stopped, so the download
  // centre is the next source to be asked.
  serve(kGithubLookup, "{}", 404);
  serve(kAcceleratorLookup, "busy", 503);
  const AppUpdateStatus status = checked();
  EXPECT_EQ(status.network_path, "下载中心");
  ASSERT_TRUE(status.info);
  // Two failures and the answer. The source that goes through the local proxy has no entry at all,
  // so a skipped source cannot be taken for a failed one.
  ASSERT_EQ(status.info->channels.size(), 3U);
  EXPECT_EQ(status.info->channels[0].error, "应用更新失败: GitHub 发行查询返回 HTTP 404 Not Found");
  EXPECT_EQ(status.info->channels[1].source, UpdateSource::GithubAccelerator);
  EXPECT_EQ(status.info->channels[2].version, "v0.7.55");
  EXPECT_EQ(status.info->release_url, "https://download.nolbrek.com/projects/quorvine");
}

TEST_F(UpdateFlow, WithTheKernelRunningHkAnswersThroughTheLocalProxy) {
  serve(kGithubLookup, "{}", 404);
  serve(kAcceleratorLookup, "busy", 503);
  test::RecordingProxy proxy(proxy_names());
  // Both lookups already fail directly. The proxy leads to the same server, so GitHub through the
  // proxy gets the same 404 and the check moves on.
  kernel_running_behind(proxy);
  const AppUpdateStatus status = checked();
  EXPECT_EQ(status.network_path, "下载中心（Quorvine 代理）");
  // One more entry than with the kernel stopped: GitHub through the proxy now takes third place,
  // before the download centre.
  ASSERT_EQ(status.info->channels.size(), 4U);
  EXPECT_EQ(status.info->channels[2].source, UpdateSource::GithubProxy);
  // The proxy sees the GitHub lookup and then the download centre. The direct lookup and the
  // accelerator's do not pass through it.
  EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"CONNECT api.github.com:443",
                                                    "CONNECT download.nolbrek.com:443"}));
}

TEST_F(UpdateFlow, ACheckThatFindsNothingFailsWithTheJoinedReasons) {
  checked();  // an earlier offer and notice are cleared by the failure
  // With the kernel stopped these three are all the sources there are. Each fails in its own
  // words, so none of the reasons can be merged.
  serve(kGithubLookup, "{}", 404);
  serve(kAcceleratorLookup, "busy", 503);
  serve(kHkManifest, "gone", 404);
  // Called directly, because checked() expects success.
  const auto failed = check_update(environment_, manager_, CheckTrigger::Manual);
  ASSERT_FALSE(failed.ok());
  // Each source's reason, the update error's prefix said once for all of them.
  const std::string joined =
      "GitHub 发行查询返回 HTTP 404 Not Found；GitHub 发行查询返回 HTTP 503 Service "
      "Unavailable；下载中心 更新清单读取或验证未完成，请稍后重试";
  EXPECT_EQ(failed.error().code, "UPDATE_ERROR");
  EXPECT_EQ(failed.error().message, "应用更新失败: " + joined);
  const AppUpdateStatus status = read_status();
  EXPECT_EQ(status.phase, "failed");
  // The offer from the check above must not outlast the failure, or the page could offer a
  // download that the latest check did not confirm.
  EXPECT_FALSE(status.info);
  EXPECT_FALSE(status.notice_version);
  EXPECT_EQ(status.error, "应用更新失败: " + joined);
  // The log names the operation in the stage's place.
  EXPECT_EQ(log_lines().back(), "软件更新失败 [check] task=" + status.task_id +
                                    " kind=operation：应用更新失败: " + joined);
}

// Every release host refusing alike: each source's own words say that the connection was
// refused, in the application's words only (libcurl's English is the log's).
TEST_F(UpdateFlow, AFailureSharedByEverySourceIsToldInTheApplicationsWords) {
  // Sends every host to port 1 on the loopback address, where a refused connection is expected.
  // The old entries are cleared first so that they cannot lead to the scripted server.
  environment_.network.lookup.connect_to.clear();
  for (const char* host : kHosts) {
    environment_.network.lookup.connect_to.push_back(std::string(host) + ":443:127.0.0.1:1");
  }
  const auto failed = check_update(environment_, manager_, CheckTrigger::Manual);
  ASSERT_FALSE(failed.ok());
  // Three sources fail but two phrases remain: both GitHub sources give the same words, which are
  // said once.
  EXPECT_EQ(failed.error().message,
            "应用更新失败: GitHub 发行服务器拒绝连接；下载中心 更新服务器拒绝连接，请稍后重试");
}

TEST(FailedSources, SourcesThatFailAlikeAreNamedTogetherBeforeTheirOneReason) {
  const auto failed = [](UpdateSource source, std::string text) {
    return SourceOutcome{
        .source = source, .candidate = {}, .error = AppError::update(std::move(text))};
  };
  const std::string unreadable = " 更新清单读取或验证未完成，请稍后重试：";
  struct Case {
    const char* name;
    std::vector<SourceOutcome> outcomes;
    std::string told;
  };
  // A text reads as a reason, a full-width colon and a cause. A cause shared by all is told once
  // at the end; times such as "after 10 ms" and "after 0 ms" are taken out, which leaves "port 1:
  // refused" for both. When causes differ, each text stays whole.
  const Case cases[] = {
      {"the same reason under two names",
       {failed(UpdateSource::GithubAccelerator, "GitHub 加速代理" + unreadable + "timed out"),
        failed(UpdateSource::Hk, "下载中心" + unreadable + "timed out")},
       "GitHub 加速代理；下载中心" + unreadable + "timed out"},
      {"the same words without a name, said once",
       {failed(UpdateSource::Github, "GitHub 发行查询未完成：refused"),
        failed(UpdateSource::GithubAccelerator, "GitHub 发行查询未完成：refused")},
       "GitHub 发行查询未完成：refused"},
      {"one cause after different reasons, told after the last",
       {failed(UpdateSource::Github, "GitHub 发行查询未完成：refused"),
        failed(UpdateSource::Hk, "下载中心" + unreadable + "refused")},
       "GitHub 发行查询未完成；下载中心" + unreadable + "refused"},
      {"one cause after different times spent, told once without them",
       {failed(UpdateSource::Github,
               "GitHub 发行查询未完成：Failed to connect to 127.0.0.1 port 1 after 10 ms: refused"),
        failed(UpdateSource::Hk, "下载中心" + unreadable +
                                     "Failed to connect to 127.0.0.1 port 1 after 0 ms: refused")},
       "GitHub 发行查询未完成；下载中心" + unreadable +
           "Failed to connect to 127.0.0.1 port 1: refused"},
      {"different causes, each told",
       {failed(UpdateSource::Github, "GitHub 发行查询返回 HTTP 404 Not Found"),
        failed(UpdateSource::Hk, "下载中心" + unreadable + "refused")},
       "GitHub 发行查询返回 HTTP 404 Not Found；下载中心" + unreadable + "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed_sources_text(c.outcomes), c.told);
  }
}

TEST_F(UpdateFlow, NoticeRulesOfBackgroundAndManualChecks) {
  // A check in the background raises the notice and announces the change once; the manual check
  // that follows adds no announcement of its own to this rule.
  auto background = check_update(environment_, manager_, CheckTrigger::Periodic);
  ASSERT_TRUE(background.ok());
  EXPECT_EQ(background->notice_version, "v0.7.55");
  EXPECT_EQ(announced_.load(), 1);
  // A manual check keeps a notice that names the latest version.
  EXPECT_EQ(checked().notice_version, "v0.7.55");
  // Dismissing a version the notice does not name changes nothing, so a late click on an old
  // notice cannot hide a newer one.
  dismiss_app_update_notice(manager_, "v0.7.54");
  EXPECT_EQ(read_status().notice_version, "v0.7.55");
  dismiss_app_update_notice(manager_, "v0.7.55");
  EXPECT_FALSE(read_status().notice_version);
  // A dismissed version is not raised again in this process.
  EXPECT_FALSE(check_update(environment_, manager_, CheckTrigger::Periodic)->notice_version);
  // The initial check is skipped once any check has started, and changes nothing.
  const auto before = record::write_compact(read_status());
  // The comparison covers the whole record, task id included, so a skipped check must not even
  // begin a new task.
  EXPECT_EQ(record::write_compact(*check_update(environment_, manager_, CheckTrigger::Initial)),
            before);
}

TEST_F(UpdateFlow, OneOperationAtATime) {
  // The returned value holds the operation slot for as long as it lives, here until the test ends.
  auto held = manager_.begin();
  ASSERT_TRUE(held.ok());
  const auto refused = check_update(environment_, manager_, CheckTrigger::Manual);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
  EXPECT_EQ(refused.error().message, "状态冲突: 已有更新操作正在进行");
  // The refused check leaves no trace in the status; the operation that holds the slot would
  // otherwise have its status overwritten.
  EXPECT_EQ(read_status().phase, "idle");
}

TEST_F(UpdateFlow, AVerifiedDownloadIsKeptForTheInstall) {
  checked();
  const auto ready = download();
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ(ready->phase, "ready");
  EXPECT_EQ(ready->stage, "verified");
  EXPECT_EQ(ready->downloaded_bytes, package_.size());
  EXPECT_EQ(ready->total_bytes, package_.size());
  EXPECT_FALSE(ready->message);
  // One attempt: the first path delivered, so neither a retry nor another source was needed.
  ASSERT_EQ(ready->attempts.size(), 1U);
  const UpdateAttempt& attempt = ready->attempts[0];
  EXPECT_EQ(attempt.result, "更新签名与 SHA-256 验证通过");
  EXPECT_EQ(attempt.stage, "verified");
  EXPECT_EQ(attempt.received_bytes, package_.size());
  EXPECT_FALSE(attempt.error_kind);
  manager_.with_session([&](Session& session) {
    ASSERT_TRUE(session.package);
    // Read through bytes(), because at this moment the package may be in memory or already in its
    // file.
    auto kept = session.package->second.bytes();
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ((*kept)->view(), package_);
  });
  const auto lines = log_lines();
  // The elapsed time varies from run to run, so it is taken from the attempt. The byte count is
  // the package's 256 * 1024.
  EXPECT_EQ(lines.back(), "update task=" + ready->task_id +
                              " source=Github phase=verified attempt=1 elapsed_ms=" +
                              std::to_string(attempt.elapsed_ms) +
                              " bytes=262144 code=ok "
                              "http=None 更新签名与 SHA-256 验证通过 ");
  // The same version asked again is refused without touching the ready status.
  EXPECT_EQ(download_app_update(environment_, manager_, "v0.7.56").error().message,
            "应用更新失败: 更新版本已变化或不是新版本，请重新检查");
  EXPECT_EQ(read_status().phase, "ready");
}

// The package's redirects on the official asset host: three are followed, a fourth is refused
// as one too many, never as leaving the official addresses.
TEST_F(UpdateFlow, RedirectsOnTheAssetHostAreFollowedUpToTheirNumber) {
  // The number counts redirects. With 3, the package address and steps 1 and 2 each answer 302,
  // and step 3 sends the body. The second round scripts step 3 again, as a redirect to step 4.
  for (const int hops : {3, 4}) {
    SCOPED_TRACE(hops);
    const auto hop = [](int n) {
      return "https://objects.githubusercontent.com/release-asset/" + std::to_string(n);
    };
    test::ScriptedResponse first;
    first.status = 302;
    first.headers = {{"Location", hop(1)}};
    server_.script(std::string(kGithubPackage), first);
    for (int n = 1; n < hops; ++n) {
      test::ScriptedResponse next;
      next.status = 302;
      next.headers = {{"Location", hop(n + 1)}};
      server_.script("/release-asset/" + std::to_string(n), next);
    }
    serve("/release-asset/" + std::to_string(hops), package_);
    // Each round needs a fresh check, since the round before it ended with a finished download in
    // the session.
    checked();
    const auto answer = download();
    if (hops == 3) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_EQ(answer->phase, "ready");
      continue;
    }
    // The fourth target would serve the right package on the right host, so the number of
    // redirects is the sole reason for the refusal.
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "应用更新失败: 下载地址重定向次数过多；未开始安装");
    EXPECT_EQ(read_status().error_kind, "redirect");
  }
}

TEST_F(UpdateFlow, A404MovesToTheNextPathWhichDownloadsItsOwnAddress) {
  checked();
  serve(kGithubPackage, "gone", 404);
  const auto ready = download();
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  // The 404 is not retried on the same path; the second attempt belongs to the next source.
  ASSERT_EQ(ready->attempts.size(), 2U);
  EXPECT_EQ(ready->attempts[0].error_kind, "http");
  EXPECT_EQ(ready->attempts[0].http_status, 404);
  EXPECT_EQ(ready->attempts[0].result, "下载服务返回 HTTP 404");
  EXPECT_EQ(ready->attempts[0].detail, "Download request failed with status: 404 Not Found");
  EXPECT_EQ(ready->attempts[1].source, UpdateSource::GithubAccelerator);
  EXPECT_EQ(ready->network_path, "GitHub 加速代理");
  EXPECT_EQ(ready->info->source, UpdateSource::GithubAccelerator);
  // The accelerator's manifest names a github.com address, yet the request must go to the
  // accelerator's own path. Following the manifest literally would meet the same 404 again.
  const auto requests = server_.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const test::SeenRequest& seen) {
    return seen.path == kAcceleratorPackage;
  }));
  // The candidates shrink to the source that delivered, in step with the source shown in the
  // status.
  manager_.with_session([](Session& session) {
    ASSERT_EQ(session.candidates.size(), 1U);
    EXPECT_EQ(session.candidates[0].source, UpdateSource::GithubAccelerator);
  });
  const auto lines = log_lines();
  // Searched for among all lines, because the successful second attempt is logged after it.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("source=Github phase=download attempt=1") != std::string::npos &&
           line.find(
               "code=http http=Some(404) 下载服务返回 HTTP 404 Download request failed with "
               "status: 404 Not Found") != std::string::npos;
  }));
}

// The download's failures, each from a fresh check.
TEST_F(UpdateFlow, DownloadFailuresAreClassifiedAndRecorded) {
  // The same length as the real package but other contents, so the size check passes and the
  // digest or the signature has to catch it.
  const std::string forged = package_bytes(package_.size(), 2);
  // The status and its attempts are checked separately because they can differ: a failure between
  // two downloads sets the status's kind without adding an attempt.
  struct Case {
    std::string what;
    std::function<void(UpdateFlow&)> arrange;
    std::string error;       // the page's message
    std::string error_kind;  // of the status
    std::vector<std::string> attempt_kinds;
    std::string last_stage;
  };
  const std::string signature_failed = "应用更新失败: 更新文件签名验证未通过；未开始安装";
  const Case cases[] = {
      {"a 503 on hk is tried twice",
       [](UpdateFlow& flow) {
         // With both GitHub lookups failing, the download centre is the one candidate. Its 503 is
         // tried again up to the limit of two attempts, which gives two "http" entries.
         flow.serve(kGithubLookup, "{}", 404);
         flow.serve(kAcceleratorLookup, "{}", 404);
         flow.serve(kMirrorPackage, "busy", 503);
       },
       "应用更新失败: 下载中心：下载服务返回 HTTP "
       "503；请稍后重试。尚未开始安装，当前应用与代理保持运行",
       "http",
       {"http", "http"},
       "download"},
      {"a stall ends the download",
       [](UpdateFlow& flow) {
         test::ScriptedResponse stalled;
         stalled.body = flow.package_;
         // Some bytes arrive before the silence, so the kind is "idle", for a transfer that
         // started and then stopped.
         stalled.stall_after = 1000;
         flow.server_.script(std::string(kGithubPackage), stalled);
       },
       "应用更新失败: GitHub "
       "直连：下载暂时没有进展；请稍后重试。尚未开始安装，当前应用与代理保持运行",
       "idle",
       {"idle"},
       "download"},
      {"a Content-Length other than the size",
       [](UpdateFlow& flow) { flow.serve(kGithubPackage, flow.package_ + "x"); },
       "应用更新失败: 更新包大小与发布清单不符；未开始安装",
       "integrity",
       {"integrity"},
       "verify"},
      {"a body whose SHA-256 differs, signed by our key",
       [&forged](UpdateFlow& flow) {
         // The digest is that of the real package, while the size and the signature fit the forged
         // body being served. The digest is therefore the one check that can fail.
         const std::string digest = base::sha256_hex(flow.package_);
         flow.serve(kGithubManifest, manifest("https://github.com" + std::string(kGithubPackage),
                                              digest, forged.size(), flow.keys_.sign(forged, "c")));
         flow.serve(kGithubPackage, forged);
       },
       "应用更新失败: 更新包 SHA-256 校验失败，请重新下载；未执行安装",
       "integrity",
       {"integrity"},
       "verify"},
      {"a bad signature",
       [&forged](UpdateFlow& flow) {
         // The reverse case: size and digest fit the served body, and the signature alone belongs
         // to other contents.
         flow.serve(kGithubManifest, manifest("https://github.com" + std::string(kGithubPackage),
                                              base::sha256_hex(flow.package_), flow.package_.size(),
                                              flow.keys_.sign(forged, "c")));
       },
       signature_failed,
       "signature",
       {"signature"},
       "verify"},
      {"a signature by another key",
       [](UpdateFlow& flow) {
         // A correct signature over the right bytes, but made with a new key and not the one the
         // environment was given.
         flow.serve(kGithubManifest,
                    manifest("https://github.com" + std::string(kGithubPackage),
                             base::sha256_hex(flow.package_), flow.package_.size(),
                             minisign::KeyPair::generate().sign(flow.package_, "c")));
       },
       signature_failed,
       "signature",
       {"signature"},
       "verify"},
      {"a redirect out of the asset origins",
       [](UpdateFlow& flow) {
         // The target is one of the release hosts and serves the right package. It is refused all
         // the same, because a GitHub download may not be redirected there.
         test::ScriptedResponse away;
         away.status = 302;
         away.headers = {{"Location", "https://mirror.nolbrek.com" + std::string(kMirrorPackage)}};
         flow.server_.script(std::string(kGithubPackage), away);
       },
       "应用更新失败: 下载地址被重定向到官方发布地址以外；未开始安装",
       "redirect",
       {"redirect"},
       "download"},
      {"a later path offering another package",
       [](UpdateFlow& flow) {
         // The first path fails, and the second offers the same version and size with another
         // digest. It is turned down before any download, so the attempts show just the 404 while
         // the status says "identity".
         flow.serve(kGithubPackage, "gone", 404);
         flow.serve(kAcceleratorManifest,
                    manifest("https://github.com" + std::string(kGithubPackage),
                             std::string(64, 'a'), flow.package_.size(), "x"));
       },
       "应用更新失败: 备用路径的更新包与已核对版本不一致；请重新检查更新",
       "identity",
       {"http"},
       "recovering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Scripts from the case before are still in place, so every source is made to work again
    // first. Then the case arranges its failure, and the check comes last because several cases
    // change the manifest it reads.
    serve(kGithubLookup, std::string(kRelease));
    serve(kAcceleratorLookup, std::string(kRelease));
    publish(package_, keys_.sign(package_, "c"));
    c.arrange(*this);
    ASSERT_EQ(checked().phase, "available");
    const auto failed = download();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.error);
    const AppUpdateStatus status = read_status();
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.error_kind, c.error_kind);
    EXPECT_EQ(status.stage, c.last_stage);
    std::vector<std::string> kinds;
    for (const UpdateAttempt& attempt : status.attempts) {
      kinds.push_back(attempt.error_kind.value_or("ok"));
    }
    EXPECT_EQ(kinds, c.attempt_kinds);
    // A package that failed in any of these ways must not be left where an install would find it.
    manager_.with_session([](Session& session) { EXPECT_FALSE(session.package); });
  }
}

TEST_F(UpdateFlow, CancelEndsARunningDownloadAtOnce) {
  checked();
  test::ScriptedResponse stalled;
  stalled.body = package_;
  // Enough bytes for the progress to show in the status, then silence, so the cancellation meets a
  // connection that is open and waiting.
  stalled.stall_after = 4096;
  server_.script(std::string(kGithubPackage), stalled);
  // Raised so that the stall limit cannot end the download before the cancellation does.
  environment_.limits.stall = 60s;
  // The first status read of a process takes the operation slot for a moment to confirm the
  // install receipt; done here, it cannot turn the download below away as busy.
  (void)read_status();
  auto running = std::async(std::launch::async, [this] { return download(); });
  const auto deadline = Clock::now() + 20s;
  // Waits for the first bytes, because a cancellation sent before the transfer starts would not
  // show that a running one can be stopped.
  while (read_status().downloaded_bytes == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(read_status().downloaded_bytes, 0U) << record::write_compact(read_status());
  const auto asked = Clock::now();
  cancel_app_update(manager_);
  const auto ended = running.wait_for(10s);
  // Measured before the assertion, so the time covers the wait alone.
  const auto took = Clock::now() - asked;
  ASSERT_EQ(ended, std::future_status::ready);
  // A 50 ms watch; a silent connection is left behind rather than waited for. The bound leaves
  // room for a loaded machine.
  EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::cout << "cancel took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  const auto failed = running.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "应用更新失败: 下载已取消");
  const AppUpdateStatus status = read_status();
  // "cancelled" is a phase of its own, apart from "failed", and the attempt is recorded with the
  // same kind.
  EXPECT_EQ(status.phase, "cancelled");
  ASSERT_EQ(status.attempts.size(), 1U);
  EXPECT_EQ(status.attempts[0].error_kind, "cancelled");
  ASSERT_TRUE(status.info);  // the same release can be downloaded again

  // A cancel outside a download changes nothing.
  cancel_app_update(manager_);
  EXPECT_EQ(read_status().phase, "cancelled");
}

TEST_F(UpdateFlow, ClosingTheApplicationEndsASilentCheck) {
  test::ScriptedResponse stalled;
  stalled.body = std::string(kRelease);
  // The lookup answers with five bytes and then goes silent, which leaves the check waiting for
  // the rest.
  stalled.stall_after = 5;
  server_.script(std::string(kGithubLookup), stalled);
  // Both limits are raised well beyond the ten seconds waited below, so an end within that time
  // must come from close() and not from a timeout.
  environment_.network.lookup.total_timeout = 60s;
  environment_.network.attempt_limit = 60s;
  auto running = std::async(std::launch::async, [this] {
    return check_update(environment_, manager_, CheckTrigger::Manual);
  });
  const auto deadline = Clock::now() + 20s;
  // The server must have seen the request first, so that close() meets a check already in
  // progress.
  while (server_.requests().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  manager_.close();
  // libcurl notices the stop of a silent connection within about a second.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // get() also takes the result out of the finished thread before the status is read.
  EXPECT_FALSE(running.get().ok());
  EXPECT_EQ(read_status().phase, "cancelled");
  // Nothing begun while closing downloads anything.
  EXPECT_TRUE(manager_.cancel_requested().load());
}

TEST_F(UpdateFlow, TheBudgetEndsASlowDownloadWithoutAnAttemptRecord) {
  checked();
  test::ScriptedResponse slow;
  slow.body = package_;
  // At 1024 bytes every 50 ms the 256 pieces would take about 12.8 s against a budget of 600 ms.
  // Bytes keep coming, so the 2 s stall limit is not what ends it.
  slow.piece = 1024;
  slow.pause = 50ms;  // steady progress, far too slow for the budget
  server_.script(std::string(kGithubPackage), slow);
  // Lowered after the check, so the short budget applies to the download under test.
  environment_.limits.budget = 600ms;
  const auto failed = download();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "应用更新失败: 本次下载等待时间已到，请稍后重试；当前应用与代理保持运行");
  const AppUpdateStatus status = read_status();
  EXPECT_EQ(status.error_kind, "budget");
  // The budget belongs to the download as a whole, so running out of it is recorded in the status
  // and not against a source.
  EXPECT_TRUE(status.attempts.empty());
}

TEST_F(UpdateFlow, HkDownloadsThroughTheLocalProxyWhileTheKernelRuns) {
  // Both GitHub lookups fail, also through the proxy, which leads to the same server. That leaves
  // the download centre as the source of the offer.
  serve(kGithubLookup, "{}", 404);
  serve(kAcceleratorLookup, "{}", 404);
  test::RecordingProxy proxy(proxy_names());
  kernel_running_behind(proxy);
  ASSERT_EQ(checked().info->source, UpdateSource::Hk);
  const auto ready = download();
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ(ready->network_path, "下载中心（Quorvine 代理）");
  const auto seen = proxy.seen();
  // Exactly one tunnel to the mirror: the package came through the proxy, and it was not fetched
  // twice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "CONNECT mirror.nolbrek.com:443"), 1);
}

}  // namespace
}  // namespace quorvine::app_update
