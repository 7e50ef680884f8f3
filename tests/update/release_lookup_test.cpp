/*
 * Tests how the tag of the latest stable GitHub release is read and how the local proxy's address
 * for an update is chosen. github_release_tag is pointed at a local HTTPS server through
 * ReleaseNetworkForTest: a test scripts an answer, runs a lookup and compares the tag or the
 * message, and in some tests also what the server or a proxy saw. The last test stands apart and
 * uses real storage in a temporary folder, with the kernel's phase supplied by a callback.
 */
#include "update/release_lookup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "checks/loopback_targets.hpp"
#include "store/record.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::app_update {
namespace {

constexpr std::string_view kLookupPath = "/repos/nolbrek/quorvine/releases/latest";
constexpr std::string_view kNotReady = "GitHub 当前稳定发行的更新清单尚未就绪";

std::string release_body(std::string_view fields) {
  return "{" + std::string(fields) + "}";
}

// The fields without the outer braces, which release_body adds.
constexpr std::string_view kStable =
    R"("tag_name":"v0.7.55","draft":false,"prerelease":false,)"
    R"("assets":[{"name":"Quorvine_0.7.55_x64.app.tar.gz"},{"name":"latest-quorvine.json"}])";

// The GitHub API host and the update API proxy played by one loopback HTTPS server.
class ReleaseLookup : public ::testing::Test {
 protected:
  // Short where a stall is waited out; an answer gets time to spare on a busy machine.
  static constexpr std::chrono::milliseconds kStallTimeout{400};
  static constexpr std::chrono::milliseconds kAnswerTimeout{10'000};

  // Both hosts' port 443 leads to the local server. The timeout bounds connecting and the whole
  // request alike, so a stall test that passes 400 ms waits about that long and no more.
  ReleaseNetworkForTest network(std::chrono::milliseconds timeout = kAnswerTimeout) const {
    ReleaseNetworkForTest network;
    network.ca_bundle_path = ca_.ca_file().string();
    for (const char* host : {"api.github.com", "update.nolbrek.com"}) {
      network.connect_to.push_back(std::string(host) +
                                   ":443:127.0.0.1:" + std::to_string(server_.port()));
    }
    network.connect_timeout = timeout;
    network.total_timeout = timeout;
    return network;
  }

  // Scripts the GitHub API path, shared by the direct and the local proxy source. The accelerator
  // asks another path and needs its own script.
  void answer(std::string body, int status = 200) {
    test::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    server_.script(std::string(kLookupPath), response);
  }

  Result<std::string> lookup(UpdateSource source = UpdateSource::Github,
                             const std::optional<std::string>& proxy = std::nullopt) const {
    return github_release_tag(source, proxy, {}, network());
  }

  test::TempDir ca_dir_;
  test::ThrowawayCa ca_{ca_dir_.path()};
  test::ScriptedServer server_{&ca_, "DNS:api.github.com,DNS:update.nolbrek.com"};
};

TEST_F(ReleaseLookup, ReadsTheTagOfTheLatestStableRelease) {
  answer(release_body(kStable));
  const auto tag = lookup();
  ASSERT_TRUE(tag.ok()) << tag.error().display();
  EXPECT_EQ(*tag, "v0.7.55");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].path, kLookupPath);
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "Quorvine");
  EXPECT_EQ(seen[0].headers.find("Accept")->second, "application/vnd.github+json");
  EXPECT_EQ(seen[0].headers.find("Host")->second, "api.github.com");
}

TEST_F(ReleaseLookup, ReleaseDocumentRules) {
  struct Case {
    std::string name;
    std::string body;
    std::string_view error;
  };
  // The draft flag must be present and be JSON false: a missing key and the text "false" both mean
  // not ready. The manifest's name has to match to the letter, so Latest-Quorvine.json does not
  // count. A document that is not an object is told as one without an asset list.
  const Case cases[] = {
      {"no draft key",
       release_body(
           R"("tag_name":"v0.7.55","prerelease":false,"assets":[{"name":"latest-quorvine.json"}])"),
       kNotReady},
      {"draft",
       release_body(
           R"("tag_name":"v0.7.55","draft":true,"prerelease":false,"assets":[{"name":"latest-quorvine.json"}])"),
       kNotReady},
      {"draft as text",
       release_body(
           R"("tag_name":"v0.7.55","draft":"false","prerelease":false,"assets":[{"name":"latest-quorvine.json"}])"),
       kNotReady},
      {"prerelease",
       release_body(
           R"("tag_name":"v0.7.55","draft":false,"prerelease":true,"assets":[{"name":"latest-quorvine.json"}])"),
       kNotReady},
      {"manifest still uploading",
       release_body(
           R"("tag_name":"v0.7.55","draft":false,"prerelease":false,"assets":[{"name":"Quorvine_0.7.55_x64.app.tar.gz"},{"name":"Latest-Quorvine.json"}])"),
       kNotReady},
      {"assets not a list",
       release_body(R"("tag_name":"v0.7.55","draft":false,"prerelease":false,"assets":{})"),
       "GitHub 发行缺少工件列表"},
      {"assets missing", release_body(R"("tag_name":"v0.7.55","draft":false,"prerelease":false)"),
       "GitHub 发行缺少工件列表"},
      {"not an object", "[]", "GitHub 发行缺少工件列表"},
      {"not JSON", "<html>rate limited</html>", "GitHub 发行数据格式无效"},
      {"tag not text",
       release_body(
           R"("tag_name":755,"draft":false,"prerelease":false,"assets":[{"name":"latest-quorvine.json"}])"),
       "GitHub 发行标签无效"},
      {"tag without v",
       release_body(
           R"("tag_name":"0.7.55","draft":false,"prerelease":false,"assets":[{"name":"latest-quorvine.json"}])"),
       "发布标签必须以 v 开头"},
      {"tag with leading zero",
       release_body(
           R"("tag_name":"v01.2.3","draft":false,"prerelease":false,"assets":[{"name":"latest-quorvine.json"}])"),
       "版本号必须是严格的 X.Y.Z 稳定版本"},
  };
  for (const Case& c : cases) {
    answer(c.body);
    const auto tag = lookup();
    ASSERT_FALSE(tag.ok()) << c.name;
    EXPECT_EQ(tag.error().text(), c.error) << c.name;
  }
}

TEST_F(ReleaseLookup, StatusesAndTheSizeCap) {
  // Exactly 524288 bytes are read; one more is refused.
  std::string body = release_body(kStable);
  // Spaces after the closing brace are still valid JSON, so the padded body has the size of the
  // limit and the content of a good release. With one byte more, size is the sole reason to refuse
  // it.
  body.resize(kMaxLookupBodyBytes, ' ');
  answer(body);
  EXPECT_TRUE(lookup().ok());
  body.push_back(' ');
  answer(body);
  EXPECT_EQ(lookup().error().text(), "GitHub 发行数据超过大小限制");

  // Twice the cap, yet the status is what gets reported: for an error status the size does not
  // decide.
  answer(std::string(kMaxLookupBodyBytes * 2, 'x'), 404);
  EXPECT_EQ(lookup().error().text(), "GitHub 发行查询返回 HTTP 404 Not Found");

  test::ScriptedResponse moved;
  // The redirect is told as a status and not followed, even though it stays on the same host; the
  // loop below checks that no request for its target arrived.
  moved.status = 302;
  moved.headers = {{"Location", "https://api.github.com/elsewhere"}};
  server_.script(std::string(kLookupPath), moved);
  EXPECT_EQ(lookup().error().text(), "GitHub 发行查询返回 HTTP 302 Found");
  for (const auto& seen : server_.requests()) {
    EXPECT_NE(seen.path, "/elsewhere");
  }
}

TEST_F(ReleaseLookup, TransportFailures) {
  // Hides the fixture's lookup to use the short timeout, because the answers below stall on
  // purpose.
  const auto lookup = [this] {
    return github_release_tag(UpdateSource::Github, std::nullopt, {}, network(kStallTimeout));
  };
  test::ScriptedResponse cut;
  cut.body = release_body(kStable);
  cut.stall_after = 10;
  // The connection is dropped in the middle of the body, which has its own message, apart from the
  // stall further down that runs into the timeout.
  cut.cut_after_stall = true;
  server_.script(std::string(kLookupPath), cut);
  EXPECT_EQ(lookup().error().text(), "GitHub 发行读取未完成");

  test::ScriptedResponse stalled;
  stalled.body = release_body(kStable);
  stalled.stall_after = 10;
  server_.script(std::string(kLookupPath), stalled);
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = lookup();
  // 5 s is well above the 400 ms timeout and below the 10 s an ordinary lookup gets, so passing
  // shows which timeout ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  server_.release();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text(), "GitHub 发行查询未完成");

  ReleaseNetworkForTest closed = network();
  // The list is replaced, not extended, so the one mapping left leads to a port where nothing
  // listens.
  closed.connect_to = {"api.github.com:443:127.0.0.1:" + std::to_string(test::closed_port())};
  const auto refused = github_release_tag(UpdateSource::Github, std::nullopt, {}, closed);
  ASSERT_FALSE(refused.ok());
  // Told in the application's words: libcurl's stays in the log.
  EXPECT_EQ(refused.error().text(), "GitHub 发行服务器拒绝连接");

  // Without the test's CA the release host is not trusted.
  ReleaseNetworkForTest untrusted = network();
  // With no bundle named, the throwaway CA is unknown to TLS verification, and the lookup must
  // fail before an answer is read.
  untrusted.ca_bundle_path.clear();
  EXPECT_EQ(github_release_tag(UpdateSource::Github, std::nullopt, {}, untrusted).error().text(),
            "GitHub 发行查询未完成");
}

TEST_F(ReleaseLookup, AcceleratorAsksTheUpdateApiProxy) {
  test::ScriptedResponse response;
  response.body = release_body(kStable);
  server_.script("/api/update/github/latest", response);
  const auto tag = lookup(UpdateSource::GithubAccelerator);
  ASSERT_TRUE(tag.ok()) << tag.error().display();
  EXPECT_EQ(*tag, "v0.7.55");
  EXPECT_EQ(server_.requests().at(0).headers.find("Host")->second, "update.nolbrek.com");
}

TEST_F(ReleaseLookup, ProxySourceGoesThroughTheLocalProxyOnly) {
  answer(release_body(kStable));
  test::RecordingProxy proxy({{"api.github.com", server_.port()}});
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  // An environment proxy is never used, for any source.
  test::RecordingProxy environment_proxy({{"api.github.com", server_.port()}});
  const std::string environment_address =
      "http://127.0.0.1:" + std::to_string(environment_proxy.port());
  // libcurl takes its proxy from these variables when none is set, so they are in place for all
  // lookups of this test.
  test::ScopedEnvironment https_proxy("HTTPS_PROXY", environment_address);
  test::ScopedEnvironment all_proxy("ALL_PROXY", environment_address);

  const auto tag = github_release_tag(UpdateSource::GithubProxy, address, {}, network());
  ASSERT_TRUE(tag.ok()) << tag.error().display();
  EXPECT_EQ(*tag, "v0.7.55");
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{"CONNECT api.github.com:443"});

  // The direct source ignores the local proxy it is handed.
  EXPECT_TRUE(lookup(UpdateSource::Github, address).ok());
  // Still the one connection from before, so the direct lookup did not add another.
  EXPECT_EQ(proxy.seen().size(), 1U);
  EXPECT_TRUE(environment_proxy.seen().empty());

  // Without an address the source fails instead of going out directly; the second address fails
  // for its unclosed IPv6 bracket.
  EXPECT_EQ(lookup(UpdateSource::GithubProxy, std::nullopt).error().text(),
            "Quorvine 本地代理未运行");
  EXPECT_EQ(lookup(UpdateSource::GithubProxy, "http://[::1").error().text(), "本地代理地址无效");
}

TEST(ProxyForUpdate, TheSavedPortWhileTheKernelRuns) {
  test::TempDir home;
  auto storage = storage::AppStorage::from_root(home.path() / "data");
  ASSERT_TRUE(storage.ok()) << storage.error().display();
  auto settings = storage->settings();
  ASSERT_TRUE(settings.ok());
  settings->mixed_port = 17890;
  ASSERT_TRUE(storage->save_settings(*settings).ok());

  using models::RuntimePhase;
  // Just Running yields an address, made from the saved mixed_port, here 17890. The other phases,
  // Starting and Stopping among them, succeed with an empty optional, which is no error.
  for (const RuntimePhase phase :
       {RuntimePhase::Uninitialized, RuntimePhase::Stopped, RuntimePhase::Validating,
        RuntimePhase::Starting, RuntimePhase::Running, RuntimePhase::Stopping,
        RuntimePhase::Crashed, RuntimePhase::Recovering}) {
    const auto proxy = proxy_for_update(*storage, [phase] { return phase; });
    ASSERT_TRUE(proxy.ok()) << record::spelling(phase);
    if (phase == RuntimePhase::Running) {
      EXPECT_EQ(*proxy, "http://127.0.0.1:17890");
    } else {
      EXPECT_EQ(*proxy, std::nullopt) << record::spelling(phase);
    }
  }

  // Settings that cannot be read fail the answer, and the kernel is not asked.
  std::ofstream(storage->root() / "settings.json") << "{not json";
  bool asked = false;
  const auto broken = proxy_for_update(*storage, [&] {
    asked = true;
    return RuntimePhase::Running;
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display(), storage->settings().error().display());
  // The callback would have said Running, so asked staying false shows that the settings are read
  // before the phase.
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace quorvine::app_update
