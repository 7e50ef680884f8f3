/*
 * Runs the client functions against a scripted helper process and checks both sides of the
 * exchange: the result the caller gets and the requests the helper recorded. A test hands `serve`
 * a JSON list of replies, then makes its calls, and the replies are used up in call order. The
 * fixture points the platform root at a temporary folder, so client and helper meet on a socket of
 * the test's own. The argument and descriptor tests at the end need neither helper nor root.
 */
#include "tun_client/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync.hpp"
#include "platform/platform_root.hpp"
#include "support/fake_tun_helper.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "tun_service/xpc.hpp"

namespace quorvine::tun_service::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// 64 characters is a length the client accepts; the zero-byte lease near the end has the same
// length, so only its content differs.
const std::string kLease(64, 'a');
const std::string kRefused = "TUN Helper 连接被拒绝或服务未运行";
const std::string kUnknownData = "TUN Helper 返回了未知数据";

// Values in the script are objects whose one key names the wire type, here a dictionary. A reply
// built without this wrapper, such as a bare `text("ok")`, stands for a message that is no
// dictionary.
json reply(json values) {
  return {{"dictionary", std::move(values)}};
}
// Adds status 0 to the caller's keys. The status goes in last because `ordered_json` keeps
// insertion order.
json success(json values = json::object()) {
  values["status"] = {{"int64", 0}};
  return reply(std::move(values));
}
json u64(std::uint64_t value) {
  return {{"uint64", value}};
}
json text(const std::string& value) {
  return {{"string", value}};
}
json flag(bool value) {
  return {{"bool", value}};
}

// Folds a result into one string so that a single comparison covers success and failure. An empty
// error stays "" and so remains distinct from the success marker, which the row with an empty
// message relies on.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? std::string("<success>") : result.error();
}

// The other fields keep their defaults, so comparing whole snapshots also shows that nothing but
// the pid was read.
RuntimeSnapshot with_pid(std::uint32_t pid) {
  RuntimeSnapshot snapshot;
  snapshot.pid = pid;
  return snapshot;
}

// Only whether the call succeeded, for a table of calls of different results.
template <typename T>
Result<base::Unit> outcome(const Result<T>& result) {
  if (!result) {
    return base::fail(result.error());
  }
  return base::Unit{};
}

// Counts the whole process's descriptors, including the one the directory iterator holds while it
// runs. That extra one is in every count, so two counts can be compared, but a single count is one
// too high.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A signed bundle whose helper is the scripted service, listening as root on the helper's
// socket under the test's platform root.
class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper's socket must be owned by root.
    QUORVINE_REQUIRE_ROOT();
    // Built here rather than as a plain member so that it comes after the root check. The helper
    // has to be copied in before `sign_all`, or it would have no signature matching its content.
    bundle_.emplace(dir_.path());
    bundle_->copy_executable("quorvine-tun-helper", test::fake_tun_helper_program());
    bundle_->sign_all();
  }

  fs::path socket() const {
    return platform::xpc::service_socket_path(dir_.platform_root("root"), protocol::kServiceName);
  }

  // Starts the scripted helper, by default the bundle's signed copy under the current user.
  // `emplace` destroys the helper of an earlier call, so a reference returned before is dead after
  // the next `serve`. Tests may script fewer replies than they make calls: they count on the last
  // one being given again.
  test::FakeTunHelper& serve(const json& replies, std::optional<uid_t> uid = std::nullopt,
                             std::optional<fs::path> executable = std::nullopt) {
    fs::create_directories(socket().parent_path());
    helper_.emplace(executable.value_or(bundle_->executable("quorvine-tun-helper")), socket(),
                    dir_.path() / "helper", replies, uid);
    return *helper_;
  }

  // Declaration order matters: `root_` is initialised from `dir_`, and destruction runs backwards,
  // so the helper goes first and the folder under it last.
  test::TempDir dir_;
  test::ScopedEnvironment root_{std::string(platform::kPlatformRootVariable),
                                (dir_.platform_root("root")).string()};
  std::optional<test::SignedBundle> bundle_;
  std::optional<test::FakeTunHelper> helper_;
};

TEST_F(HelperClientTest, StatusRepliesReadAsSnapshotsOrFailures) {
  const struct {
    const char* name;
    json reply;
    // Empty means the call must fail with `error`. The rows fix the edges of the numbers: a pid of
    // 4294967295 is kept, while 0 and 2^32 both read as no pid, and a protocol version of 2^32 + 3
    // reads as 3, its low 32 bits.
    std::optional<RuntimeSnapshot> snapshot;
    // A nonzero status gives the helper's message, even an empty one, and a general text only when
    // there is no message. A status that is missing or not an int64 counts as unknown data, even
    // when its value is 0.
    std::string error;
  } cases[] = {
      {"every key",
       success({{"helper_version", text("0.7.54")},
                {"protocol_version", u64((1ULL << 32) + 3)},
                {"running", flag(true)},
                {"pid", u64(4294967295ULL)},
                {"version", text("Mihomo Meta v1.19.0")},
                {"config_path", text("/Library/x/config.yaml")},
                {"last_error", text("")}}),
       RuntimeSnapshot{"0.7.54", 3, true, 4294967295U, "Mihomo Meta v1.19.0",
                       "/Library/x/config.yaml", ""},
       ""},
      {"no snapshot keys", success(), RuntimeSnapshot{}, ""},
      {"pid 0", success({{"pid", u64(0)}, {"running", flag(false)}}), RuntimeSnapshot{}, ""},
      {"pid 2^32", success({{"pid", u64(1ULL << 32)}}), RuntimeSnapshot{}, ""},
      {"running as a string", success({{"running", text("true")}}), RuntimeSnapshot{}, ""},
      {"invalid UTF-8", success({{"version", {{"string_hex", "76ff"}}}}),
       RuntimeSnapshot{std::nullopt, 0, false, std::nullopt, "v\xEF\xBF\xBD", std::nullopt,
                       std::nullopt},
       ""},
      {"no status", reply({{"running", flag(true)}}), std::nullopt, kUnknownData},
      {"status of another type", reply({{"status", u64(0)}}), std::nullopt, kUnknownData},
      {"status 1 with an empty message", reply({{"status", {{"int64", 1}}}, {"message", text("")}}),
       std::nullopt, ""},
      {"status 1 with a message",
       reply({{"status", {{"int64", 1}}}, {"message", text("另一个用户正在使用 TUN Helper")}}),
       std::nullopt, "另一个用户正在使用 TUN Helper"},
      {"status 1 without a message", reply({{"status", {{"int64", 1}}}}), std::nullopt,
       "TUN Helper 执行失败"},
      {"status -1", reply({{"status", {{"int64", -1}}}}), std::nullopt, "TUN Helper 执行失败"},
      {"a string instead of a dictionary", text("ok"), std::nullopt, kUnknownData},
  };
  // Replies are queued in table order, and the second loop makes one call per row, so row n is
  // read from reply n. A call that sent two requests would shift every later row; the size check
  // after the loop would show it.
  json replies = json::array();
  for (const auto& row : cases) {
    replies.push_back(row.reply);
  }
  test::FakeTunHelper& helper = serve(replies);
  for (const auto& row : cases) {
    const auto read = status_sync();
    if (row.snapshot) {
      ASSERT_TRUE(read.ok()) << row.name << ": " << read.error();
      EXPECT_EQ(*read, *row.snapshot) << row.name;
    } else {
      EXPECT_EQ(error_of(read), row.error) << row.name;
    }
  }
  EXPECT_EQ(helper.requests().size(), std::size(cases));
  EXPECT_EQ(helper.requests().front(), json({{"op", text("status")}}));
}

TEST_F(HelperClientTest, OperationsSendTheirKeysInOrder) {
  // One success reply serves all the rows, since only what is sent matters here.
  test::FakeTunHelper& helper = serve(json::array({success()}));
  const struct {
    const char* name;
    std::function<Result<base::Unit>()> call;
    // The log limit is held between 1 and 2000: 0 goes out as 1, 5000 as 2000, and 7 unchanged.
    // Turning the proxy off still sends both proxy keys, with port 0 and an empty service.
    json sent;
  } cases[] = {
      {"prepare",
       [] { return prepare("mixed-port: 7890\n"); },
       {{"op", text("prepare")}, {"config", {{"data", "mixed-port: 7890\n"}}}}},
      {"stop", [] { return stop(); }, {{"op", text("stop")}}},
      {"stop_lease",
       [] { return stop_lease(kLease); },
       {{"op", text("stop_lease")}, {"lease", text(kLease)}}},
      {"heartbeat",
       [] { return heartbeat(kLease); },
       {{"op", text("heartbeat")}, {"lease", text(kLease)}}},
      {"logs 0", [] { return outcome(logs(0)); }, {{"op", text("logs")}, {"limit", u64(1)}}},
      {"logs 5000",
       [] { return outcome(logs(5000)); },
       {{"op", text("logs")}, {"limit", u64(2000)}}},
      {"logs 2000",
       [] { return outcome(logs(2000)); },
       {{"op", text("logs")}, {"limit", u64(2000)}}},
      {"logs 7", [] { return outcome(logs(7)); }, {{"op", text("logs")}, {"limit", u64(7)}}},
      {"set_device_route off",
       [] { return set_device_route(kLease, 4242, false); },
       {{"op", text("set_device_route")},
        {"lease", text(kLease)},
        {"pid", u64(4242)},
        {"running", flag(false)}}},
      {"set_device_proxy without a proxy",
       [] { return set_device_proxy(kLease, std::nullopt); },
       {{"op", text("set_device_proxy")},
        {"lease", text(kLease)},
        {"proxy_port", u64(0)},
        {"proxy_service", text("")}}},
      {"set_device_proxy",
       [] {
         return set_device_proxy(kLease, DeviceProxy{7890, "SVC-1"});
       },
       {{"op", text("set_device_proxy")},
        {"lease", text(kLease)},
        {"proxy_port", u64(7890)},
        {"proxy_service", text("SVC-1")}}},
      {"reload",
       [] { return reload(kLease, "mode: global\n"); },
       {{"op", text("reload")}, {"lease", text(kLease)}, {"config", {{"data", "mode: global\n"}}}}},
      {"set_mode",
       [] { return set_mode(kLease, "direct"); },
       {{"op", text("set_mode")}, {"lease", text(kLease)}, {"mode", text("direct")}}},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(error_of(row.call()), "<success>") << row.name;
    // `back()` on an empty list is undefined, so the test stops here if the request never arrived.
    ASSERT_FALSE(helper.requests().empty());
    // Compared in order: the keys go out in the order of the operation.
    EXPECT_EQ(helper.requests().back().dump(), row.sent.dump()) << row.name;
  }
}

TEST_F(HelperClientTest, StartNeedsAPidAndTheControllersSecret) {
  // The four replies leave out, in turn, the pid, the secret, the secret's content, and nothing.
  // The first does carry a secret, so its failure can only come from the pid.
  serve(json::array({success({{"running", flag(true)}, {"controller_secret", text("s")}}),
                     success({{"pid", u64(77)}}),
                     success({{"pid", u64(77)}, {"controller_secret", text("")}}),
                     success({{"pid", u64(77)},
                              {"version", text("v1")},
                              {"controller_secret", text("session secret")}})}));
  EXPECT_EQ(error_of(start("tun: {}\n", kLease)), "TUN Helper 启动后没有返回 PID");
  EXPECT_EQ(error_of(start("tun: {}\n", kLease)), "TUN Helper 启动后没有返回控制端密钥");
  EXPECT_EQ(error_of(start("tun: {}\n", kLease)), "TUN Helper 启动后没有返回控制端密钥");
  const auto started = start("tun: {}\n", kLease);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->pid, 77U);
  EXPECT_EQ(started->version, "v1");
  // The reply had no config path; a start result gives that as empty text, whereas a status
  // snapshot leaves the field unset.
  EXPECT_EQ(started->config_path, "");
  EXPECT_EQ(started->controller_secret, "session secret");
  // `start` sends the config before the lease, the reverse of `reload`.
  EXPECT_EQ(
      helper_->requests().back(),
      json({{"op", text("start")}, {"config", {{"data", "tun: {}\n"}}}, {"lease", text(kLease)}}));
}

TEST_F(HelperClientTest, LogsAreReadAsOneList) {
  const std::string entry =
      R"({"timestamp":"2026-01-02T03:04:05.123+08:00","level":"warn","source":"helper",)"
      R"("message":"m","extra":1})";
  // A missing list reads as empty, and a newline after the list is accepted, but other text after
  // it is not. Six replies match the six `logs` calls below.
  serve(json::array({success(), success({{"logs", text("[" + entry + "]\n")}}),
                     success({{"logs", text("{}")}}), success({{"logs", text("[] x")}}),
                     success({{"logs", text(R"([{"level":"info"}])")}}),
                     reply({{"status", {{"int64", 1}}}})}));
  const auto none = logs(10);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  const auto one = logs(10);
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->size(), 1U);
  // 03:04:05 at +08:00 is 19:04:05 UTC on the day before; the milliseconds survive. The entry's
  // unknown `extra` key does no harm.
  EXPECT_EQ(base::format_rfc3339(one->front().timestamp), "2026-01-01T19:04:05.123Z");
  EXPECT_EQ(one->front().level, "warn");
  EXPECT_EQ(one->front().source, "helper");
  EXPECT_EQ(one->front().message, "m");

  // These names only label the next three scripted replies; the calls themselves are identical.
  for (const char* bad : {"an object", "trailing text", "missing keys"}) {
    const std::string error = error_of(logs(10));
    EXPECT_TRUE(error.starts_with("解析 Helper 日志失败：")) << bad << ": " << error;
    EXPECT_NE(error.find("line 1"), std::string::npos) << bad << ": " << error;
  }
  // A failed status is reported as such, without the prefix used for log text that does not parse.
  EXPECT_EQ(error_of(logs(10)), "TUN Helper 执行失败");
}

TEST_F(HelperClientTest, DeviceRouteMismatchResetsTheStatusProbe) {
  // The probe keeps its answer between calls, so it is cleared at both ends of the test to keep
  // other tests' answers out and this one's from leaking.
  probe().reset();
  // In order: the cached answer with pid 1, a route reply with the wrong pid (4243 for 4242), one
  // without a pid, the fresh probe with pid 2, and a matching route reply.
  serve(json::array({success({{"pid", u64(1)}}),
                     success({{"running", flag(true)}, {"pid", u64(4243)}}),
                     success({{"running", flag(true)}}), success({{"pid", u64(2)}}),
                     success({{"running", flag(true)}, {"pid", u64(4242)}})}));
  // With an age limit of one minute this answer would still be fresh at the second read. Getting
  // pid 2 there therefore proves that the mismatch cleared it.
  const auto cached = probe().read(kStatusProbeWait, 1min);
  ASSERT_EQ(cached, lifecycle::ProbeRead<RuntimeSnapshot>(with_pid(1)));
  EXPECT_EQ(error_of(set_device_route(kLease, 4242, true)), "辅助服务未确认当前核心的 TUN 路由");
  EXPECT_EQ(error_of(set_device_route(kLease, 4242, true)), "辅助服务未确认当前核心的 TUN 路由");
  // Asked again instead of the cached answer.
  EXPECT_EQ(probe().read(kStatusProbeWait, 1min),
            lifecycle::ProbeRead<RuntimeSnapshot>(with_pid(2)));
  EXPECT_EQ(error_of(set_device_route(kLease, 4242, true)), "<success>");
  EXPECT_EQ(helper_->requests().size(), 5U);
  probe().reset();
}

TEST_F(HelperClientTest, OpenDeviceReturnsAnOwnedDescriptor) {
  // The test never creates this file: the helper makes it when it opens the scripted descriptor,
  // and the inode comparison below shows that the same file arrived.
  const fs::path device = dir_.path() / "utun-device";
  serve(json::array({success({{"device_fd", {{"fd", device.string()}}}}), success()}));
  const auto opened = open_device(kLease, true);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_GE(opened->get(), 3);
  EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat received {};
  struct stat expected {};
  ASSERT_EQ(::fstat(opened->get(), &received), 0);
  ASSERT_EQ(::stat(device.c_str(), &expected), 0);
  EXPECT_EQ(received.st_ino, expected.st_ino);
  EXPECT_EQ(helper_->requests().back(),
            json({{"op", text("open_device")}, {"lease", text(kLease)}, {"ipv6", flag(true)}}));
  // A success status alone is not enough: the second reply has no descriptor, so the call fails.
  EXPECT_EQ(error_of(open_device(kLease, false)), "辅助服务没有返回 TUN 接口描述符");
}

TEST_F(HelperClientTest, RepliesAfterTheBoundAreDropped) {
  const base::TimeScaleForTest scale(0.05);  // the 5 s bound becomes 250 ms
  const fs::path device = dir_.path() / "late-device";
  // The helper is a process of its own and its delay is not scaled: 700 ms against a bound of 250
  // ms makes this reply late.
  serve(json::array(
      {{{"delay_ms", 700},
        {"dictionary", {{"status", {{"int64", 0}}}, {"device_fd", {{"fd", device.string()}}}}}}}));
  // Taken once the helper runs, so that descriptors held for it belong to the baseline. The inner
  // block then closes the connection before the second count.
  const std::size_t before = open_descriptors();
  {
    auto connection = detail::open_pinned_connection();
    ASSERT_TRUE(connection.ok()) << connection.error();
    const auto started = std::chrono::steady_clock::now();
    platform::xpc::Dictionary message;
    message.set_string("op", "open_device");
    // The handler duplicates the descriptor into an `Fd`. When the reply comes after the caller
    // has given up, that `Fd` must still be closed, or the count at the end stays one higher.
    const auto late = send_bounded<Fd>(**connection, std::move(message), kReplyBound,
                                       [](ReplyObject object) -> Result<Fd> {
                                         if (auto* reply = std::get_if<Dictionary>(&object)) {
                                           return reply->dup_fd("device_fd");
                                         }
                                         return base::fail(std::string("no reply"));
                                       });
    EXPECT_EQ(error_of(late), std::string(kReplyTimedOut));
    // Below the 700 ms delay, so the caller returned on its bound and not on the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 650ms);
    // The connection stays open until the reply came and the handler dropped it.
    std::this_thread::sleep_for(900ms);
  }
  // The connection may be torn down on another thread, so the count is polled for up to 5 s
  // instead of being read once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (open_descriptors() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(helper_->requests().size(), 1U);
}

TEST_F(HelperClientTest, LongOperationsWaitLonger) {
  const base::TimeScaleForTest scale(0.02);  // 135 s becomes 2.7 s, 5 s becomes 100 ms
  // A delay of 1000 ms lies between the two scaled bounds, 100 ms and 2.7 s, so each call shows
  // which bound it uses. The second reply serves `reload`, `set_mode` and `status_sync` alike.
  serve(json::array({{{"delay_ms", 1000},
                      {"dictionary",
                       {{"status", {{"int64", 0}}},
                        {"pid", u64(9)},
                        {"controller_secret", text("session secret")}}}},
                     {{"delay_ms", 1000}, {"dictionary", {{"status", {{"int64", 0}}}}}}}));
  EXPECT_EQ(start("tun: {}\n", kLease).value_or(StartResult{}).pid, 9U);
  // The root kernel's own changes wait for the kernel as well.
  EXPECT_EQ(error_of(reload(kLease, "mode: global\n")), "<success>");
  EXPECT_EQ(error_of(set_mode(kLease, "global")), "<success>");
  // The same delayed reply that the two calls above waited for; a status request has the short
  // bound and gives up.
  EXPECT_EQ(error_of(status_sync()), std::string(kReplyTimedOut));
}

TEST_F(HelperClientTest, UntrustedServicesGetNothing) {
  // A copy of the service outside the bundle, unsigned; and a signed copy deleted once running.
  const fs::path unsigned_copy = dir_.path() / "elsewhere" / "quorvine-tun-helper";
  fs::create_directories(unsigned_copy.parent_path());
  fs::copy_file(test::fake_tun_helper_program(), unsigned_copy);
  const fs::path deleted_copy = dir_.path() / "deleted" / "quorvine-tun-helper";
  fs::create_directories(deleted_copy.parent_path());
  fs::copy_file(test::fake_tun_helper_program(), deleted_copy);
  // Signed with the bundle's own key and the helper's identity, so that the deletion is all that
  // sets this copy apart.
  ASSERT_TRUE(platform::code_signature::sign_executable(
                  deleted_copy, test::SignedBundle::identity_of("quorvine-tun-helper"),
                  bundle_->keys().secret_hex)
                  .ok());
  // Others get search permission only. The helper run as user 65534 needs it to reach its files
  // below this folder.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  const struct {
    const char* name;
    // Called inside the loop because the fixture holds one helper at a time. The lambdas spell out
    // their return type, as a deduced one would be a copy instead of a reference.
    std::function<test::FakeTunHelper&()> start;
  } cases[] = {
      {"another user",
       [&]() -> test::FakeTunHelper& { return serve(json::array({success()}), 65534); }},
      {"unsigned executable",
       [&]() -> test::FakeTunHelper& {
         return serve(json::array({success()}), std::nullopt, unsigned_copy);
       }},
      {"deleted executable",
       [&]() -> test::FakeTunHelper& {
         // The order is needed: the file must exist to be started, and is removed only while its
         // process runs.
         test::FakeTunHelper& helper = serve(json::array({success()}), std::nullopt, deleted_copy);
         fs::remove(deleted_copy);
         return helper;
       }},
  };
  for (const auto& row : cases) {
    test::FakeTunHelper& helper = row.start();
    EXPECT_EQ(error_of(status_sync()), kRefused) << row.name;
    EXPECT_EQ(error_of(heartbeat(kLease)), kRefused) << row.name;
    // The refusal has to come before anything is sent, so even the lease in `heartbeat` never
    // reaches such a service.
    EXPECT_TRUE(helper.requests().empty()) << row.name;
  }
}

TEST_F(HelperClientTest, NoPeerCheckMeansNoRequest) {
  test::FakeTunHelper& helper = serve(json::array({success()}));
  // Takes the peer requirement function away until the end of the scope. The helper itself is the
  // properly signed one, so the missing function is the only cause of the failures.
  const xpc::PeerRequirementFunctionForTest missing(nullptr);
  EXPECT_EQ(error_of(status_sync()), "设置 TUN Helper 身份校验失败：OSStatus -1");
  EXPECT_EQ(error_of(stop()), "设置 TUN Helper 身份校验失败：OSStatus -1");
  EXPECT_TRUE(helper.requests().empty());
}

TEST_F(HelperClientTest, NoServiceIsARefusalNotATimeOut) {
  // Nothing was served, so there is no socket to connect to; the text must be the refusal, not
  // `kReplyTimedOut`.
  EXPECT_EQ(error_of(status_sync()), kRefused);
}

TEST_F(HelperClientTest, AnUnsignedHelperBesideTheApplicationStopsEveryRequest) {
  // Done after `SetUp` signed everything. The expected text is the signature error rather than
  // `kRefused`, which tells this check on the bundle's file from the one on the running peer.
  fs::remove(fs::path(bundle_->executable("quorvine-tun-helper").string() + ".signature"));
  test::FakeTunHelper& helper = serve(json::array({success()}));
  EXPECT_EQ(error_of(status_sync()), "代码签名无效：OSStatus -67062");
  EXPECT_TRUE(helper.requests().empty());
}

// Checks made before any connection: no helper is needed.
TEST(HelperClientArguments, TextsWithAZeroByteAreRefusedBeforeConnecting) {
  // 32 + 1 + 31 characters make the usual 64, so a length check alone would let this through, as
  // would code that stopped at the zero byte without comparing lengths.
  const std::string lease = std::string(32, 'a') + std::string(1, '\0') + std::string(31, 'a');
  const std::string bad_lease = "TUN lease 格式无效";
  EXPECT_EQ(error_of(start("x", lease)), bad_lease);
  EXPECT_EQ(error_of(stop_lease(lease)), bad_lease);
  EXPECT_EQ(error_of(heartbeat(lease)), bad_lease);
  EXPECT_EQ(error_of(open_device(lease, false)), bad_lease);
  EXPECT_EQ(error_of(set_device_route(lease, 1, true)), bad_lease);
  EXPECT_EQ(error_of(set_device_proxy(lease, DeviceProxy{1, "a"})), bad_lease);
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would end
  // after "a". The lease is valid here so that the check reaches the service name.
  EXPECT_EQ(error_of(set_device_proxy(kLease, DeviceProxy{1, std::string("a\0b", 3)})),
            "网络服务标识无效");
}

TEST(HelperClientArguments, ADescriptorOnAStandardStreamIsMovedUp) {
  // Close standard output for a moment so that the next descriptor lands on 1.
  Fd saved(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved.valid());
  ::close(1);
  // `open` returns the lowest free number, which is 1 while standard input is open.
  Fd landed(::open("/dev/null", O_RDONLY));
  const int landed_on = landed.get();
  auto owned = own_device_descriptor(std::move(landed));
  // Read before `dup2` puts standard output back, since afterwards 1 is open again whatever
  // happened to the moved descriptor.
  const bool one_closed = ::fcntl(1, F_GETFD) < 0;
  ::dup2(saved.get(), 1);
  // The checks wait until standard output is restored: an earlier return would leave it closed,
  // and the test framework prints there.
  ASSERT_EQ(landed_on, 1);
  ASSERT_TRUE(owned.ok()) << owned.error();
  EXPECT_GE(owned->get(), 3);
  EXPECT_EQ(::fcntl(owned->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(one_closed);

  // Opened without `O_CLOEXEC`, so the flag checked below must have been set by
  // `own_device_descriptor`. A number already at 3 or above is kept, not duplicated.
  Fd high(::open("/dev/null", O_RDONLY));
  const int number = high.get();
  auto kept = own_device_descriptor(std::move(high));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->get(), number);
  EXPECT_EQ(::fcntl(kept->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

}  // namespace
}  // namespace quorvine::tun_service::client
